// The installed plugins, users and profile screens against the real server:
// plugins switched with their dependencies, accounts made and signed in
// with, and two-factor sign-in enrolled with codes from oathtool.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'

// Two plugins, one depending on the other; the dependent one has a menu
// page, so the frame's menu shows whether it is active.
const FIXTURE_PLUGINS = {
  'people-base': {
    id: 'people-base', name: 'People Base', version: '2.0.1', author: 'Base Author',
    description: 'Shared storage for the add-on.', permissions: ['storage', 'http'],
  },
  'people-addon': {
    id: 'people-addon', name: 'People Add-on', version: '0.3.0', author: 'Addon Author',
    description: 'Adds a page.', dependencies: ['people-base'], backend_script: 'main.js',
    ui: { slots: [{ type: 'admin.menu', title: 'Addon page' }] },
  },
}

function writeFixturePlugin(siteDir, id) {
  const manifest = FIXTURE_PLUGINS[id]
  const folder = join(siteDir, 'plugins', id)
  const files = { 'plugin.json': JSON.stringify(manifest), [manifest.backend_script || 'backend.js']: '' }
  for (const [name, content] of Object.entries(files)) {
    mkdirSync(dirname(join(folder, name)), { recursive: true })
    writeFileSync(join(folder, name), content)
  }
}

function totp(secret, offset = '') {
  const args = ['--totp', '-b', secret]
  if (offset) args.push('-N', offset)
  return execFileSync('oathtool', args, { encoding: 'utf8' }).trim()
}

async function pluginsFlow(ctx) {
  const { base, check, api } = ctx
  const listed = async () => {
    const r = await api('GET', '/admin/plugins', undefined, ctx.adminToken)
    return Object.fromEntries((r.json?.data ?? []).map((p) => [p.id, p.is_active]))
  }
  for (const id of Object.keys(FIXTURE_PLUGINS)) writeFixturePlugin(ctx.siteDir, id)

  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  const card = (id) => page.locator(`.plugin-card[data-plugin="${id}"]`)
  const menuItem = page.locator('.sidebar .menu-item[data-key="plugin:people-addon"]')
  await page.goto(base + '/admin/plugins')
  await card('demo').waitFor()
  check(!(await card('people-base').count()), 'plugin folders added after the start are not listed before a reload')

  const reloaded = page.waitForResponse((r) => r.url() === base + '/api/admin/plugins/reload' && r.request().method() === 'POST')
  await page.click('[data-action="reload"]')
  check((await reloaded).status() === 200, 'reload all sends POST /admin/plugins/reload')
  await card('people-addon').waitFor()
  await page.locator('.notice', { hasText: 'Plugins reloaded successfully' }).waitFor()
  await menuItem.waitFor()
  check(true, "after the reload the list shows the new plugins and the frame's menu their page")

  const addon = card('people-addon')
  const facts = {
    title: await addon.locator('h2').textContent(),
    version: await addon.locator('.version').textContent(),
    description: await addon.locator('.description').textContent(),
    text: await addon.locator('.facts').textContent(),
    dependencies: await addon.locator('[data-dependency]').allTextContents(),
    permissions: await card('people-base').locator('[data-permission]').allTextContents(),
    entry: await card('people-base').locator('.facts').textContent(),
  }
  check(
    facts.title === 'People Add-on' && facts.version === 'v0.3.0' && facts.description === 'Adds a page.' &&
      facts.text.includes('Addon Author') && facts.text.includes('main.js') && facts.dependencies.join() === 'people-base' &&
      facts.permissions.join() === 'storage,http' && facts.entry.includes('backend.js'),
    'a plugin shows name, version, author, description, permissions, dependencies and entry script: ' + JSON.stringify(facts),
  )

  // Switching the base off takes the add-on with it.
  const off = page.waitForResponse((r) => r.url() === base + '/api/admin/plugins/people-base/toggle')
  await card('people-base').locator('[data-action="toggle"]').click()
  const offAnswer = await (await off).json()
  const offNotice = page.locator('.notice', { hasText: "Plugin 'people-base' disabled" })
  await offNotice.waitFor()
  check(
    offAnswer.message.startsWith("插件 'people-base' 已停用") && (await offNotice.textContent()).includes('were disabled too: people-addon'),
    'the toggle shows the answer, in English, naming the plugin switched along: ' + (await offNotice.textContent()),
  )
  await page.locator('.plugin-card[data-plugin="people-addon"][data-active="false"]').waitFor()
  let states = await listed()
  check(states['people-base'] === false && states['people-addon'] === false, 'GET /api/admin/plugins reports both off: ' + JSON.stringify(states))
  await menuItem.waitFor({ state: 'detached' })
  check(true, "the add-on's menu page leaves the frame without a reload")

  // Switching the add-on on brings its dependency back first.
  await card('people-addon').locator('[data-action="toggle"]').click()
  const onNotice = page.locator('.notice', { hasText: "Plugin 'people-addon' enabled" })
  await onNotice.waitFor()
  check((await onNotice.textContent()).includes('people-base'), 'enabling the add-on names its dependency enabled first: ' + (await onNotice.textContent()))
  await page.locator('.plugin-card[data-plugin="people-base"][data-active="true"]').waitFor()
  states = await listed()
  check(states['people-base'] === true && states['people-addon'] === true, 'GET /api/admin/plugins reports both on: ' + JSON.stringify(states))
  await menuItem.waitFor()
  check(true, "the add-on's menu page comes back without a reload")

  const shownFor = async (filter) => {
    await page.click(`[data-filter="${filter}"]`)
    await page.locator(`[data-filter="${filter}"][aria-selected="true"]`).waitFor()
    return (await page.locator('.plugin-card').evaluateAll((els) => els.map((e) => e.dataset.plugin))).join()
  }
  const filtered = { active: await shownFor('active'), inactive: await shownFor('inactive'), all: await shownFor('all') }
  const ids = Object.keys(states).sort()
  const want = { active: ids.filter((k) => states[k]).join(), inactive: ids.filter((k) => !states[k]).join(), all: ids.join() }
  check(
    JSON.stringify(filtered) === JSON.stringify(want) && want.active === 'people-addon,people-base' && want.inactive !== '',
    'the filters show active, inactive and all plugins: ' + JSON.stringify(filtered),
  )
  await page.screenshot({ path: join(ctx.outDir, 'plugins.png'), fullPage: true })
  console.log('plugins screenshot: ' + join(ctx.outDir, 'plugins.png'))

  // Uninstall asks first.
  const dialog = page.locator('.overlay > .dialog')
  let deletes = 0
  page.on('request', (r) => {
    if (r.method() === 'DELETE') deletes++
  })
  await card('people-addon').locator('[data-action="delete"]').click()
  await dialog.waitFor()
  check((await dialog.textContent()).includes('People Add-on'), 'uninstall asks first, naming the plugin')
  await dialog.locator('.btn:not(.primary)').click()
  await dialog.waitFor({ state: 'detached' })
  check(deletes === 0, 'a cancelled uninstall sends nothing')
  await card('people-addon').locator('[data-action="delete"]').click()
  const removed = page.waitForResponse((r) => r.request().method() === 'DELETE')
  await dialog.locator('.btn.primary').click()
  check(new URL((await removed).url()).pathname === '/api/admin/plugins/people-addon', 'a confirmed uninstall sends DELETE /admin/plugins/people-addon')
  await page.locator('.notice', { hasText: "Plugin 'people-addon' uninstalled" }).waitFor()
  await card('people-addon').waitFor({ state: 'detached' })
  await menuItem.waitFor({ state: 'detached' })
  states = await listed()
  check(
    !('people-addon' in states) && !existsSync(join(ctx.siteDir, 'plugins', 'people-addon')),
    'the uninstalled plugin leaves the list, the server and its folder: ' + JSON.stringify(states),
  )
  await page.context().close()

  // A viewer sees the list and changes nothing.
  ctx.addUser('people-viewer', 'viewer')
  const viewer = await ctx.newPage({ storageState: await ctx.sessionFor('people-viewer') })
  const sent = []
  viewer.on('request', (r) => {
    if (r.method() !== 'GET' && r.url().includes('/api/admin/plugins')) sent.push(r.url())
  })
  await viewer.goto(base + '/admin/plugins')
  await viewer.locator('.plugin-card[data-plugin="people-base"] [data-action="toggle"]').click()
  await viewer.locator('.overlay > .dialog', { hasText: 'read-only' }).waitFor()
  check(sent.length === 0, "a viewer's toggle shows the read-only notice and sends nothing")
  await viewer.context().close()

  // The later screens run without the fixture.
  await api('DELETE', '/admin/plugins/people-base', undefined, ctx.adminToken)
}

async function usersFlow(ctx) {
  const { base, check, api, sql, db } = ctx
  ctx.addUser('people-editor', 'editor')
  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  const row = (name) => page.locator(`.users-table tr[data-username="${name}"]`)
  const dialog = page.locator('.user-dialog')
  const posts = []
  page.on('request', (r) => {
    if (r.url().startsWith(base + '/api/admin/users') && r.method() !== 'GET') posts.push({ method: r.method(), url: r.url(), body: r.postData() })
  })
  const listCall = (pred) => page.waitForRequest((r) => r.method() === 'GET' && r.url().startsWith(base + '/api/admin/users?') && pred(new URL(r.url()).searchParams))
  let listed = listCall(() => true)
  await page.goto(base + '/admin/users')
  const first = new URL((await listed).url())
  check(first.searchParams.get('page') === '1' && first.searchParams.get('page_size') === '20', 'the list asks for page=1&page_size=20: ' + first.search)
  await row('admin').waitFor()
  const adminRow = {
    text: await row('admin').textContent(),
    toggle: await row('admin').locator('[data-action="toggle"]').count(),
    del: await row('admin').locator('[data-action="delete"]').count(),
  }
  check(adminRow.text.includes('admin@example.test') && adminRow.text.includes('Administrator') && adminRow.text.includes('Active'), 'a row shows user name, e-mail, role and status')
  check(adminRow.toggle === 0 && adminRow.del === 0, 'the signed-in account has no disable or delete button')

  // ---- A new account ----
  await page.click('[data-action="create"]')
  await dialog.waitFor()
  await dialog.locator('input[name="username"]').fill('casey')
  await dialog.locator('input[name="display_name"]').fill('Casey Doe')
  await dialog.locator('input[name="email"]').fill('casey@example.test')
  check((await dialog.locator('select[name="role"]').inputValue()) === 'viewer', 'a new account starts as a viewer')
  await dialog.locator('input[name="password"]').fill('abcde')
  await dialog.locator('[data-action="save"]').click()
  await dialog.locator('.form-error', { hasText: 'at least 6' }).waitFor()
  check(posts.length === 0, 'a five-character password is refused in the browser, nothing sent')
  await dialog.locator('input[name="password"]').fill('casey-pass-1')
  const created = page.waitForRequest((r) => r.method() === 'POST' && r.url() === base + '/api/admin/users')
  await dialog.locator('[data-action="save"]').click()
  const createdBody = JSON.parse((await created).postData())
  check(
    JSON.stringify(createdBody) === JSON.stringify({ username: 'casey', email: 'casey@example.test', display_name: 'Casey Doe', role: 'viewer', password: 'casey-pass-1' }),
    'create sends username, email, display_name, role and password: ' + JSON.stringify({ ...createdBody, password: '…' }),
  )
  await dialog.waitFor({ state: 'detached' })
  await row('casey').waitFor()
  const signIn = await api('POST', '/auth/login', { username: 'casey', password: 'casey-pass-1' })
  check(signIn.status === 200 && typeof signIn.json?.token === 'string' && signIn.json.user?.role === 'viewer', 'the new account signs in through POST /api/auth/login')

  // A taken user name is the server's word, shown in the dialog.
  await page.click('[data-action="create"]')
  await dialog.locator('input[name="username"]').fill('casey')
  await dialog.locator('input[name="email"]').fill('other@example.test')
  await dialog.locator('input[name="password"]').fill('casey-pass-2')
  await dialog.locator('[data-action="save"]').click()
  await dialog.locator('.form-error', { hasText: 'The user name or e-mail address already exists' }).waitFor()
  check(true, "a taken user name shows the server's message in the interface's language in the open dialog")
  await dialog.locator('.btn:not(.primary)').click()

  // ---- An editor stays an editor ----
  await page.reload()
  await row('people-editor').locator('[data-action="edit"]').click()
  await dialog.waitFor()
  check(
    (await dialog.locator('select[name="role"]').inputValue()) === 'editor' && (await dialog.locator('input[name="username"]').isDisabled()),
    "an editor's dialog shows the role as editor, the user name fixed",
  )
  await dialog.locator('input[name="display_name"]').fill('Pat Editor')
  const edited = page.waitForRequest((r) => r.method() === 'PUT')
  await dialog.locator('[data-action="save"]').click()
  const editBody = JSON.parse((await edited).postData())
  await dialog.waitFor({ state: 'detached' })
  check(!('role' in editBody) && !('password' in editBody) && editBody.display_name === 'Pat Editor', 'saving an unchanged role sends no role and no password: ' + JSON.stringify(editBody))
  await row('people-editor').locator('td', { hasText: 'Pat Editor' }).waitFor()
  check(sql(db, "SELECT role FROM users WHERE username='people-editor'") === 'editor', 'the editor keeps the editor role')

  // ---- A changed role is sent ----
  await row('casey').locator('[data-action="edit"]').click()
  await dialog.locator('select[name="role"]').selectOption('admin')
  const promoted = page.waitForRequest((r) => r.method() === 'PUT')
  await dialog.locator('[data-action="save"]').click()
  check(JSON.parse((await promoted).postData()).role === 'admin', 'a changed role is sent')
  await row('casey').locator('.role[data-role="admin"]').waitFor()

  // ---- Role filter and search ----
  listed = listCall((p) => p.get('role') === 'admin')
  await page.selectOption('select[name="role_filter"]', 'admin')
  await listed
  await row('people-editor').waitFor({ state: 'detached' })
  const roles = await page.locator('.users-table .role').evaluateAll((els) => els.map((e) => e.dataset.role))
  check(roles.length >= 2 && roles.every((r) => r === 'admin'), 'the administrator filter sends role=admin and lists administrators: ' + roles.join())
  await page.selectOption('select[name="role_filter"]', 'all')
  listed = listCall((p) => p.get('keyword') === 'casey')
  await page.fill('input[name="keyword"]', 'casey')
  await page.press('input[name="keyword"]', 'Enter')
  await listed
  await page.waitForFunction(() => [...document.querySelectorAll('.users-table tr[data-username]')].every((r) => r.dataset.username === 'casey'))
  check(true, 'the search sends keyword=… and lists the matching account')

  // ---- Status, two-factor reset, delete ----
  await row('casey').locator('[data-action="toggle"]').click()
  await row('casey').locator('.status[data-active="false"]').waitFor()
  const refused = await api('POST', '/auth/login', { username: 'casey', password: 'casey-pass-1' })
  check(refused.status !== 200 && refused.json?.message === 'Account is disabled', 'a disabled account cannot sign in: ' + refused.json?.message)
  await row('casey').locator('[data-action="toggle"]').click()
  await row('casey').locator('.status[data-active="true"]').waitFor()

  sql(db, "UPDATE users SET totp_enabled = 1 WHERE username = 'casey'")
  await page.press('input[name="keyword"]', 'Enter')
  await row('casey').locator('.totp[data-totp="true"]').waitFor()
  await row('casey').locator('[data-action="reset-2fa"]').click()
  const confirm = page.locator('.overlay > .dialog')
  await confirm.waitFor()
  check((await confirm.textContent()).includes('casey'), 'resetting two-factor sign-in asks first, naming the account')
  const reset = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/reset-2fa'))
  await confirm.locator('.btn.primary').click()
  await reset
  await row('casey').locator('.totp[data-totp="false"]').waitFor()
  check(sql(db, "SELECT totp_enabled FROM users WHERE username='casey'") === '0', 'the reset switches it off for the account')

  await row('casey').locator('[data-action="delete"]').click()
  await confirm.waitFor()
  const deleted = page.waitForRequest((r) => r.method() === 'DELETE')
  await confirm.locator('.btn.primary').click()
  await deleted
  await row('casey').waitFor({ state: 'detached' })
  check(sql(db, "SELECT count(*) FROM users WHERE username='casey'") === '0', 'a confirmed delete removes the account')

  await page.fill('input[name="keyword"]', '')
  await page.press('input[name="keyword"]', 'Enter')
  await row('people-editor').waitFor()
  await page.screenshot({ path: join(ctx.outDir, 'users.png'), fullPage: true })
  console.log('users screenshot: ' + join(ctx.outDir, 'users.png'))
  await page.context().close()
}

// Over IPv6 loopback: the sign-in limits count wrong passwords per client
// address, and the ones this flow ends with block its address for a while;
// ::1 is not the address every other flow signs in from.
async function profileFlow(ctx) {
  const { check, api, sql, db } = ctx
  const base = ctx.base.replace('127.0.0.1', '[::1]')
  const reachable = await fetch(base + '/health').then((r) => r.ok, () => false)
  if (!reachable) throw new Error(`the two-factor flow needs the server on IPv6 loopback: ${base}/health does not answer`)
  const USER = 'people-2fa'
  const PASSWORD = 'second-factor-pw'
  ctx.addUser(USER, 'viewer')
  const id = sql(db, `SELECT id FROM users WHERE username='${USER}'`)
  const set = await api('PUT', '/admin/users/' + id, { password: PASSWORD }, ctx.adminToken)
  if (set.status !== 200) throw new Error('setting the password failed: ' + set.text)
  const login = async () => (await api('POST', '/auth/login', { username: USER, password: PASSWORD })).json
  const signedIn = await login()
  const localStorage = [
    { name: 'token', value: signedIn.token },
    { name: 'user', value: JSON.stringify(signedIn.user) },
    { name: 'nabix_admin_lang', value: 'en' },
  ]
  const page = await ctx.newPage({ storageState: { cookies: [], origins: [{ origin: base, localStorage }] }, viewport: { width: 1280, height: 1000 } })
  const elsewhere = []
  page.on('request', (r) => {
    if (!r.url().startsWith(base + '/') && !r.url().startsWith('data:')) elsewhere.push(r.url())
  })
  const stored = (key) => page.evaluate((k) => window.localStorage.getItem(k), key)
  const panel = page.locator('.two-factor')
  const message = panel.locator('.form-ok, .form-error')
  const status = async () => (await api('GET', '/admin/users/me/2fa', undefined, signedIn.token)).json?.data

  await page.goto(base + '/admin/users/profile')
  await page.locator('.profile-screen .username', { hasText: USER }).waitFor()
  check((await page.locator('.profile-screen .role').textContent()).trim() === 'Viewer', 'the profile shows the user name and role')

  // ---- Account and password ----
  await page.fill('.account-form input[name="display_name"]', 'Two Factor')
  const saved = page.waitForRequest((r) => r.method() === 'PUT' && r.url() === base + '/api/admin/users/me')
  await page.click('.account-form [data-action="save"]')
  const savedBody = JSON.parse((await saved).postData())
  await page.locator('.user-button', { hasText: 'Two Factor' }).waitFor()
  check(
    JSON.stringify(savedBody) === JSON.stringify({ display_name: 'Two Factor', email: USER + '@example.test' }) &&
      JSON.parse(await stored('user')).display_name === 'Two Factor',
    'a viewer saves the own display name; the stored user and the top bar follow: ' + JSON.stringify(savedBody),
  )
  let puts = 0
  page.on('request', (r) => {
    if (r.method() === 'PUT') puts++
  })
  await page.fill('input[name="current_password"]', PASSWORD)
  await page.fill('input[name="new_password"]', 'brand-new-pw')
  await page.fill('input[name="confirm_password"]', 'brand-new-pX')
  await page.click('.password-form [data-action="save"]')
  await page.locator('.password-form .form-error', { hasText: 'do not match' }).waitFor()
  check(puts === 0, 'an unconfirmed new password is refused in the browser, nothing sent')
  await page.fill('input[name="current_password"]', 'not-my-password')
  await page.fill('input[name="confirm_password"]', 'brand-new-pw')
  await page.click('.password-form [data-action="save"]')
  await page.locator('.password-form .form-error', { hasText: 'The current password is wrong.' }).waitFor()
  check(
    page.url() === base + '/admin/users/profile' && (await stored('token')) === signedIn.token,
    'a wrong current password shows its message in English and keeps the session',
  )

  // ---- Setup: the QR code is drawn here ----
  check((await panel.getAttribute('data-state')) === 'off', 'the panel starts with two-factor sign-in off')
  const setupAnswer = page.waitForResponse((r) => r.url() === base + '/api/admin/users/me/2fa/setup')
  await page.click('[data-action="setup-2fa"]')
  const setup = (await (await setupAnswer).json()).data
  const qr = panel.locator('img.qr')
  await qr.waitFor()
  await page.waitForFunction(() => document.querySelector('.two-factor img.qr')?.complete)
  const drawn = await qr.evaluate((img) => ({ src: img.src.slice(0, 22), width: img.naturalWidth, height: img.naturalHeight }))
  check(drawn.src === 'data:image/png;base64,' && drawn.width === 180 && drawn.height === 180, 'setup shows a 180-pixel QR image drawn in the browser: ' + JSON.stringify(drawn))
  const secret = await panel.locator('.secret').getAttribute('data-secret')
  check(
    secret === setup.secret && (await panel.locator('.secret').textContent()).replace(/\s/g, '') === setup.secret &&
      (await panel.locator('.issuer strong').textContent()) === setup.issuer && setup.issuer === 'E2E Site',
    'the secret for manual entry and the issuer are shown',
  )
  check(elsewhere.length === 0, 'the provisioning address goes to no other host' + (elsewhere.length ? ': ' + elsewhere.join() : ''))
  await page.screenshot({ path: join(ctx.outDir, 'profile-2fa-setup.png'), fullPage: true })
  console.log('profile screenshot with the QR code: ' + join(ctx.outDir, 'profile-2fa-setup.png'))

  // ---- Enable ----
  let enables = 0
  page.on('request', (r) => {
    if (r.url().endsWith('/2fa/enable')) enables++
  })
  const code = panel.locator('input[name="code"]')
  check((await code.getAttribute('autocomplete')) === 'one-time-code', 'the code field is a one-time-code field')
  await panel.locator('input[name="password"]').fill(PASSWORD)
  await code.fill('12345')
  await page.click('[data-action="enable-2fa"]')
  await panel.locator('.form-error', { hasText: 'six-digit' }).waitFor()
  check(enables === 0, 'a code that is not six digits is refused in the browser, nothing sent')
  await code.fill(totp(secret))
  await page.click('[data-action="enable-2fa"]')
  const codes = panel.locator('.recovery-codes li code')
  await panel.locator('.recovery-codes').waitFor()
  const firstCodes = await codes.allTextContents()
  check(firstCodes.length === 8 && firstCodes.every((c) => /^[A-Z0-9]{4}-[A-Z0-9]{4}$/.test(c)), 'enabling shows eight recovery codes: ' + firstCodes.length)
  await panel.locator('.badge.totp[data-totp="true"]').waitFor()
  let now = await status()
  check(now?.totp_enabled === true && now.recovery_codes_remaining === 8, 'GET /api/admin/users/me/2fa reports it on with 8 codes: ' + JSON.stringify(now))
  const second = await login()
  check(second?.requires_2fa === true && typeof second.challenge_token === 'string' && !second.token, 'sign-in now asks for the second step')
  const kept = JSON.stringify(await page.evaluate(() => ({ ...window.localStorage })))
  check(
    JSON.parse(await stored('user')).totp_enabled === true && !firstCodes.some((c) => kept.includes(c)),
    'the stored user is refreshed and holds none of the recovery codes',
  )
  await page.screenshot({ path: join(ctx.outDir, 'profile-2fa-codes.png'), fullPage: true })
  console.log('profile screenshot with the recovery codes: ' + join(ctx.outDir, 'profile-2fa-codes.png'))
  const download = page.waitForEvent('download')
  await panel.locator('[data-action="download-codes"]').click()
  const file = await download
  const text = readFileSync(await file.path(), 'utf8')
  check(
    file.suggestedFilename() === `recovery-codes-${USER}.txt` && firstCodes.every((c) => text.includes(c + '\n')),
    'the codes download as a text file: ' + file.suggestedFilename(),
  )
  await panel.locator('[data-action="confirm"]').click()
  await panel.locator('.recovery-codes').waitFor({ state: 'detached' })
  check(true, 'the codes are gone once saved')

  // ---- New recovery codes: a code of the next step, since this one is spent ----
  await panel.locator('input[name="password"]').fill(PASSWORD)
  await code.fill(totp(secret, 'now + 30 seconds'))
  await page.click('[data-action="recovery-codes"]')
  await panel.locator('.form-ok', { hasText: 'New recovery codes' }).waitFor()
  const newCodes = await codes.allTextContents()
  check(newCodes.length === 8 && !newCodes.some((c) => firstCodes.includes(c)), 'new recovery codes replace the old ones')
  await panel.locator('[data-action="confirm"]').click()

  // ---- Disable with a recovery code, then enrol again ----
  await panel.locator('input[name="password"]').fill(PASSWORD)
  await code.fill(newCodes[0].toLowerCase())
  await page.click('[data-action="disable-2fa"]')
  await panel.locator('.badge.totp[data-totp="false"]').waitFor()
  now = await status()
  check(
    now?.totp_enabled === false && JSON.parse(await stored('user')).totp_enabled === false && typeof (await login())?.token === 'string',
    'a recovery code turns it off; the stored user follows and sign-in takes the password alone',
  )
  await page.click('[data-action="setup-2fa"]')
  await qr.waitFor()
  const secret2 = await panel.locator('.secret').getAttribute('data-secret')
  await panel.locator('input[name="password"]').fill(PASSWORD)
  await code.fill(totp(secret2))
  await page.click('[data-action="enable-2fa"]')
  await panel.locator('.recovery-codes').waitFor()
  await panel.locator('[data-action="confirm"]').click()
  check(secret2 !== secret && (await status())?.totp_enabled === true, 'a second setup brings a new secret and enables again')

  // ---- A wrong password: the server's message, the session kept; then 429 ----
  const attempt = async () => {
    await panel.locator('input[name="password"]').fill('wrong-password')
    await code.fill('000000')
    const answer = page.waitForResponse((r) => r.url() === base + '/api/admin/users/me/2fa/disable')
    await page.click('[data-action="disable-2fa"]')
    const r = await answer
    return { status: r.status(), message: (await r.json()).message }
  }
  const firstTry = await attempt()
  await panel.locator('.form-error', { hasText: 'The password is wrong.' }).waitFor()
  check(
    firstTry.message === '当前登录密码校验失败' && firstTry.status === 401 && page.url() === base + '/admin/users/profile' && (await stored('token')) === signedIn.token,
    'a wrong password answers 401 with its message shown in English, and the session stays: ' + JSON.stringify(firstTry),
  )
  const seen = [firstTry.status]
  // The sign-in limits decide when; a bound keeps a broken limiter from
  // looping for ever.
  while (seen.at(-1) !== 429 && seen.length < 40) seen.push((await attempt()).status)
  await panel.locator('.form-error', { hasText: 'Too many failed attempts' }).waitFor()
  check(
    seen.at(-1) === 429 && seen.slice(0, -1).every((s) => s === 401) && (await stored('token')) === signedIn.token,
    `repeated wrong passwords get 429, shown, the session kept (${seen.length - 1} answered 401 first)`,
  )
  check((await status())?.totp_enabled === true, 'the refused attempts leave two-factor sign-in on')
  await page.screenshot({ path: join(ctx.outDir, 'profile-2fa-on.png'), fullPage: true })
  console.log('profile screenshot with two-factor sign-in on: ' + join(ctx.outDir, 'profile-2fa-on.png'))
  await page.context().close()
}

export default async function people(ctx) {
  await pluginsFlow(ctx)
  await usersFlow(ctx)
  await profileFlow(ctx)
}
