// The settings screen against the real server: the general form, the
// permalink rule, code injection, the page cache, the scheduler (a cron
// plugin written for it), the AI profiles, a viewer's read-only forms and
// the cloud binding. Stubbed: POST /api/admin/cloud/oauth/start after the
// real one was refused (this build names no cloud host, so the server
// refuses every cloud address), once naming a foreign host and once the
// cloud address typed; the cloud centre's sign-in page; and POST
// /api/admin/cloud/oauth/callback, which would exchange the code at the
// cloud centre.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

const TITLE = 'Settings Flow Site'
const HOOK = '<meta name="settings-flow-hook" content="on">'
const SECRET_KEY = 'sk-settings-flow-7890'
const JOB = 'plugin:ticker:tick'

// A plugin whose one cron job does nothing, once a year.
function writeTicker(siteDir) {
  const folder = join(siteDir, 'plugins', 'ticker')
  mkdirSync(folder, { recursive: true })
  const manifest = { id: 'ticker', name: 'Ticker', version: '1.0.0', permissions: ['cron'], cron: [{ schedule: '@yearly', handler: 'tick' }] }
  writeFileSync(join(folder, 'plugin.json'), JSON.stringify(manifest))
  writeFileSync(join(folder, 'backend.js'), 'function tick() { return true }\n')
}

export default async function settings(ctx) {
  const { base, check, outDir } = ctx
  const call = (method, path, body) => ctx.api(method, path, body, ctx.adminToken)
  const options = async () => (await call('GET', '/admin/options')).json.data
  const before = await options()
  const aiBefore = (await call('GET', '/admin/settings/ai')).json.data
  const page = await ctx.newPage({ storageState: ctx.adminState })
  const dialog = page.locator('.overlay > .dialog')
  const closeDialog = async () => {
    await dialog.locator('.btn.primary').click()
    await dialog.waitFor({ state: 'hidden' })
  }
  const optionsPost = () => page.waitForRequest((r) => r.url() === base + '/api/admin/options' && r.method() === 'POST')
  // The home page as a visitor gets it.
  const home = async () => (await ctx.fetchRaw(ctx.port, '/')).body.toString('utf8')

  // ---- General ----
  await page.goto(base + '/admin/settings')
  const title = page.locator('input[name="site_title"]')
  await title.waitFor()
  check((await page.locator('.settings-tabs .tab.current').getAttribute('data-tab')) === 'general', '/admin/settings opens the general tab')
  check((await title.inputValue()) === before.site_title, 'the general form shows the stored site title')
  await title.fill(TITLE)
  let posted = optionsPost()
  await page.click('[data-action="save"]')
  const general = (await posted).postDataJSON()
  await dialog.getByText('Settings saved.').waitFor()
  await closeDialog()
  const generalKeys = ['site_title', 'site_description', 'site_logo', 'site_favicon', 'admin_email', 'default_language', 'site_icp', 'site_copyright',
    'show_on_front', 'page_on_front', 'page_for_posts', 'page_on_front_by_lang', 'page_for_posts_by_lang', 'not_found_action']
  check(
    Object.keys(general).sort().join() === [...generalKeys].sort().join() &&
      typeof general.page_on_front === 'number' && typeof general.page_for_posts === 'number' &&
      Object.values(general.page_on_front_by_lang).every((v) => typeof v === 'number'),
    'the general save posts the whole set of general keys, page ids as numbers: ' + Object.keys(general).join(),
  )
  check((await options()).site_title === TITLE, 'the new site title is in GET /api/admin/options')
  await page.screenshot({ path: join(outDir, 'settings-general.png'), fullPage: true })

  // ---- Code injection ----
  await page.click('.settings-tabs [data-tab="hooks"]')
  await page.waitForURL(base + '/admin/settings?tab=hooks')
  await page.fill('textarea[name="hook_head_scripts"]', HOOK)
  posted = optionsPost()
  await page.click('[data-action="save"]')
  const hooks = (await posted).postDataJSON()
  await closeDialog()
  check(hooks.hook_head_scripts === HOOK && Object.keys(hooks).sort().join() === 'hook_footer_scripts,hook_head_scripts', 'the hooks tab posts its two keys')

  // ---- Page cache: emptied here, so "/" is rendered with the new options ----
  await page.click('.settings-tabs [data-tab="cache"]')
  await page.locator('[data-figure="total_pages"]').waitFor()
  await page.click('[data-action="flush"]')
  await dialog.getByText('Page cache cleared successfully').waitFor()
  await closeDialog()
  check((await page.locator('[data-figure="total_pages"] dd').textContent()).trim() === '0', 'after the flush the cache tab shows no cached page')
  const html = await home()
  const homeTitle = html.match(/<title>([^<]*)<\/title>/)?.[1] ?? ''
  check(homeTitle.includes(TITLE), `the <title> of "/" holds the new site title (${homeTitle})`)
  check(html.includes(HOOK), 'the head code is in the page "/"')

  // ---- Permalinks ----
  await page.click('.settings-tabs [data-tab="permalinks"]')
  await page.locator('[data-preset="custom"] input').check()
  const structure = page.locator('input[name="permalink_structure"]')
  await structure.fill('/blog/%postname%/')
  await page.locator('[data-normalized]', { hasText: '/blog/%postname%' }).waitFor()
  posted = optionsPost()
  await page.click('[data-action="save"]')
  const permalinks = (await posted).postDataJSON()
  await closeDialog()
  check(permalinks.permalink_structure === '/blog/%postname%', 'the custom structure /blog/%postname%/ is posted without its trailing slash')
  check((await options()).permalink_structure === '/blog/%postname%', 'GET /api/admin/options holds /blog/%postname%')
  check((await structure.inputValue()) === '/blog/%postname%', 'the form then shows the structure as saved')
  await page.screenshot({ path: join(outDir, 'settings-permalinks.png'), fullPage: true })

  // ---- Scheduler ----
  writeTicker(ctx.siteDir)
  for (const [method, path] of [['POST', '/reload'], ['POST', '/ticker/enable']]) {
    const r = await call(method, '/admin/plugins' + path)
    if (r.json?.code !== 0) throw new Error(`${method} /admin/plugins${path}: ${r.status} ${r.text}`)
  }
  await page.click('.settings-tabs [data-tab="scheduler"]')
  const row = page.locator(`.jobs-table tr[data-id="${JOB}"]`)
  await row.waitFor()
  check((await row.textContent()).includes('@yearly') && (await row.textContent()).includes('plugin:ticker'), 'the scheduler tab lists the plugin job with its schedule and owner')
  await row.locator('[data-action="run"]').click()
  await dialog.getByText('任务已触发异步执行').waitFor()
  await closeDialog()
  // The run goes on in the background: wait for the job to report it.
  let job = null
  for (let i = 0; i < 2400; i++) {
    job = (await call('GET', '/admin/scheduler/jobs')).json.data.find((j) => j.id === JOB)
    if (job.run_count >= 1 && !job.running) break
    await new Promise((r) => setTimeout(r, 50))
  }
  check(job.run_count === 1 && job.last_status === 'success', `"run now" ran the job once (${job.run_count}, ${job.last_status})`)
  await page.click('[data-action="refresh"]')
  await row.locator('[data-state]', { hasText: 'Success' }).waitFor()
  check((await row.locator('[data-counts]').textContent()).includes('✓ 1'), 'the refreshed row shows one successful run')
  await page.screenshot({ path: join(outDir, 'settings-scheduler.png'), fullPage: true })
  await call('POST', '/admin/plugins/ticker/disable')
  await call('DELETE', '/admin/plugins/ticker')

  // ---- AI profiles (one PUT with the whole configuration) ----
  {
    // A stored key, so the screen has a masked one to send back.
    const withKey = structuredClone(aiBefore)
    withKey.profiles.find((p) => p.id === 'deepseek-chat').api_key = SECRET_KEY
    const stored = await call('PUT', '/admin/settings/ai', withKey)
    if (stored.json?.code !== 0) throw new Error('PUT /admin/settings/ai: ' + stored.text)
  }
  const served = (await call('GET', '/admin/settings/ai')).json.data
  const masked = served.profiles.find((p) => p.id === 'deepseek-chat').api_key
  check(masked.includes('****') && !masked.includes('settings-flow'), 'the server shows the stored key masked: ' + masked)
  await page.click('.settings-tabs [data-tab="ai"]')
  const deepseek = page.locator('.profiles-table tr[data-profile="deepseek-chat"]')
  await deepseek.waitFor()
  check((await page.locator('.profiles-table tr[data-profile]').count()) === served.profiles.length, 'the AI tab lists every profile')
  await page.selectOption('select[name="new_profile_kind"]', 'ollama')
  await page.click('[data-action="create"]')
  await page.locator('.profile-editor input[name="default_model"]').fill('llama3')
  await deepseek.locator('[data-action="activate"]').click()
  await page.locator('[data-unsaved]').waitFor()
  const put = page.waitForRequest((r) => r.url() === base + '/api/admin/settings/ai' && r.method() === 'PUT')
  await page.click('[data-action="save"]')
  const sent = (await put).postDataJSON()
  await dialog.getByText('AI configuration updated successfully').waitFor()
  await closeDialog()
  const sentDeepseek = sent.profiles.find((p) => p.id === 'deepseek-chat')
  const added = sent.profiles.at(-1)
  check(
    sent.active_id === 'deepseek-chat' && sent.provider === 'deepseek' && sent.default_model === sentDeepseek.default_model &&
      sent.base_url === sentDeepseek.base_url,
    'switching sends the new active_id with the top level of that profile',
  )
  check(
    sent.profiles.length === served.profiles.length + 1 && added.provider === 'ollama' && added.default_model === 'llama3' &&
      sent.profiles.slice(0, -1).every((p, i) => p.id === served.profiles[i].id && p.api_key === served.profiles[i].api_key),
    'the one PUT carries every profile, the added one included, and each key as it came',
  )
  const after = (await call('GET', '/admin/settings/ai')).json.data
  check(after.active_id === 'deepseek-chat' && after.provider === 'deepseek' && after.profiles.length === served.profiles.length + 1, 'GET /api/admin/settings/ai reports the switched profile')
  check(ctx.sql(ctx.db, "SELECT value_json FROM options WHERE key = 'site_ai_config'").includes(SECRET_KEY), 'the stored key survived the masked round trip')
  await deepseek.locator('[data-active]').waitFor()
  check(true, 'the switched profile is marked active')

  // ---- Cloud binding ----
  const panel = page.locator('.cloud-panel')
  await panel.locator('[data-bound]').waitFor()
  const status = (await call('GET', '/admin/cloud/status')).json.data
  check((await panel.locator('[data-bound]').textContent()).trim() === 'Not bound' && (await panel.textContent()).includes(status.site_id), 'the cloud panel shows the status and the site id')
  const cloudField = panel.locator('input[name="cloud_url"]')
  check((await cloudField.inputValue()) === status.cloud_url, `the cloud address field starts with the address in use (${JSON.stringify(status.cloud_url)})`)
  await page.screenshot({ path: join(outDir, 'settings-ai.png'), fullPage: true })

  // A build that names no official cloud host (the default) has no address
  // to bind to: the panel says so in plain words, instead of the server's
  // "invalid release URL", and offers no binding. With a host, the real
  // start would send the browser to it: not here.
  if (status.cloud_url === '') {
    const note = panel.locator('.no-release-server')
    check(
      (await note.textContent()).includes('no release server configured') &&
        (await panel.locator('[data-action="bind"]').isDisabled()) &&
        (await panel.locator('[data-action="bind-code"]').isDisabled()),
      'without a release server the cloud panel says so and its binding buttons wait for an address',
    )
  }

  // From here the start is stubbed with the answers a build with a cloud
  // host would give.
  const CLOUD = 'https://cloud.example.test'
  await cloudField.fill(CLOUD + '/')
  const starts = []
  let authorizeUrl = 'https://evil.example/admin/cloud-auth?state=s1'
  await page.route('**/api/admin/cloud/oauth/start', (route) => {
    starts.push(route.request().postDataJSON())
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ code: 0, data: { authorize_url: authorizeUrl, state: 's1', site_id: status.site_id } }) })
  })
  const foreign = []
  await page.route('https://evil.example/**', (route) => {
    foreign.push(route.request().url())
    return route.abort()
  })
  await panel.locator('[data-action="bind"]').click()
  await dialog.getByText('https://evil.example/admin/cloud-auth').waitFor()
  await closeDialog()
  check(foreign.length === 0 && page.url() === base + '/admin/settings?tab=ai', 'an authorize_url on another host shows an error and is not followed')
  check(
    starts[0]?.callback_url === base + '/admin/settings?tab=ai' && starts[0]?.cloud_url === CLOUD,
    'the start sends this settings page as callback_url and the cloud address in use',
  )

  // The cloud centre's page sends the browser back with code and state.
  authorizeUrl = `${CLOUD}/admin/cloud-auth?${new URLSearchParams({ callback_url: starts[0].callback_url, site_id: status.site_id, state: 's1' })}`
  const visited = []
  await page.route(CLOUD + '/**', (route) => {
    const at = new URL(route.request().url())
    visited.push(at.pathname)
    const back = new URL(at.searchParams.get('callback_url'))
    back.searchParams.set('code', 'flow-code')
    back.searchParams.set('state', at.searchParams.get('state'))
    return route.fulfill({ status: 302, headers: { Location: back.href } })
  })
  let callbackBody = null
  await page.route('**/api/admin/cloud/oauth/callback', (route) => {
    callbackBody = route.request().postDataJSON()
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ code: 0, data: { email: 'owner@example.test', plan: 'pro' } }) })
  })
  await panel.locator('[data-action="bind"]').click()
  await dialog.getByText('owner@example.test').waitFor()
  check(visited.join() === '/admin/cloud-auth', 'an https authorize_url on the cloud address in use is followed')
  check(
    callbackBody?.code === 'flow-code' && callbackBody?.state === 's1' && callbackBody?.cloud_url === CLOUD,
    'back from the cloud centre the screen posts code, state and cloud_url to the callback',
  )
  await closeDialog()
  check(!page.url().includes('code=') && !page.url().includes('state='), 'the code and state are taken out of the address')
  await page.context().close()

  // ---- A viewer ----
  ctx.addUser('settings-viewer', 'viewer')
  const viewer = await ctx.newPage({ storageState: await ctx.sessionFor('settings-viewer') })
  const notEditable = []
  for (const tab of ['general', 'permalinks', 'hooks']) {
    await viewer.goto(`${base}/admin/settings?tab=${tab}`)
    await viewer.locator('.settings-form').waitFor()
    const fields = viewer.locator('.settings-form input, .settings-form select, .settings-form textarea')
    const enabled = await fields.evaluateAll((els) => els.filter((e) => !e.matches(':disabled')).map((e) => e.name))
    const saves = await viewer.locator('[data-action="save"]').count()
    if ((await fields.count()) === 0 || enabled.length > 0 || saves > 0) notEditable.push(`${tab}: ${enabled.join()} ${saves}`)
    if (tab === 'general') {
      check((await viewer.locator('input[name="site_title"]').inputValue()) === TITLE, "a viewer's general form shows the stored values")
      await viewer.screenshot({ path: join(outDir, 'settings-viewer.png'), fullPage: true })
    }
  }
  check(notEditable.length === 0, 'a viewer sees the general, permalink and hooks forms read-only, without a save button' + (notEditable.length ? ': ' + notEditable.join(' | ') : ''))
  await viewer.goto(`${base}/admin/settings?tab=ai`)
  await viewer.locator('.profiles-table').waitFor()
  check((await viewer.locator('[data-action="save"]').count()) === 0 && (await viewer.locator('.cloud-panel').count()) === 0, 'a viewer sees the AI tab without a save button or the cloud panel')
  await viewer.context().close()

  // Leave the site as the flow found it.
  await call('POST', '/admin/options', {
    site_title: before.site_title,
    permalink_structure: before.permalink_structure ?? '',
    hook_head_scripts: before.hook_head_scripts ?? '',
  })
  await call('PUT', '/admin/settings/ai', aiBefore)
  await call('POST', '/admin/cache/flush')
}
