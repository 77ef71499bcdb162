// The site toolbox and the update screens. The toolbox runs against the real
// server; the calls that change the host or need what the test site lacks
// are stubbed in the server's reply shapes: kernel apply and roll-back (they
// tune the host's kernel as root, so they never reach the server), the AI
// log audit (no AI engine), and the update check, core update, manual
// update and package install (no release feed).
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

const json = (data) => ({ contentType: 'application/json', body: JSON.stringify({ code: 0, data }) })
const message = (status, text) => ({ status, contentType: 'application/json', body: JSON.stringify({ code: status === 200 ? 0 : status, message: text }) })
const bodyOf = (request) => {
  try {
    return JSON.parse(request.postData() || 'null')
  } catch {
    return null
  }
}

// The shared alert and confirmation, not the toolbox's own edit dialog.
const SHARED = '.overlay:not(.tool-overlay):not(.restart-wait) > .dialog'

// A check answer as the server gives it (POST /admin/updates/check).
const CHECK = {
  signature_verified: true,
  key_id: 'k1',
  platform: 'linux/amd64',
  core: {
    version: 'v9.9.9',
    published_at: '2026-12-01T00:00:00Z',
    changelog: '- faster pages\n- fixes',
    has_update: true,
    artifact: { url: 'https://updates.example.test/nabix-linux-amd64.tar.gz', sha256: 'ab'.repeat(32) },
  },
  themes: [
    { id: 'aurora', name: 'Aurora', version: '1.2.0', local_version: '', installed: false, active: false, has_update: false, description: 'A bright theme', changelog: '', url: 'https://u.test/aurora.zip', sha256: 'cd'.repeat(32) },
    { id: 'default', name: 'Default', version: '9.0.0', local_version: '1.0.0', installed: true, active: true, has_update: true, description: '', changelog: 'new layout', url: 'https://u.test/default.zip', sha256: 'ef'.repeat(32) },
  ],
  plugins: [
    { id: 'seo-kit', name: 'SEO kit', version: '0.3.0', local_version: '', installed: false, active: false, has_update: false, description: 'Meta tags', changelog: '', url: 'https://u.test/seo.zip', sha256: '12'.repeat(32) },
  ],
}

const REPORT = {
  scanned_at: '2026-12-16 09:00:00',
  scanned_files: ['手动提交的日志片段'],
  total_lines: 3,
  report: {
    risk_level: 'high', score: 35, intrusion_suspected: true, summary: 'Repeated failed root logins from one address.',
    findings: [{ title: 'SSH brute force', severity: 'critical', category: 'ssh', evidence: '203.0.113.9 failed 400 times', recommendation: 'Block the address and disable root login.' }],
    recommended_commands: ['last -n 20'],
  },
}

// Waits for something the server does in the background. The bound only
// keeps a broken server from hanging the suite; it is not what passes.
async function waitUntil(what, test) {
  for (let i = 0; i < 3000; i++) {
    if (await test()) return
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error('never happened: ' + what)
}

async function toolbox(ctx) {
  const { base, check, api, adminToken, port } = ctx
  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  const shared = page.locator(SHARED)
  const editor = page.locator('.tool-dialog')
  let posted = []
  page.on('request', (r) => {
    if (r.method() !== 'GET' && r.url().includes('/api/admin/')) posted.push({ method: r.method(), path: new URL(r.url()).pathname, body: bodyOf(r) })
  })

  // ---- Redirects: a rule added here answers its 301 ----
  await page.goto(base + '/admin/tools?tab=redirects')
  await page.locator('.tool-tabs [data-tab="redirects"][aria-selected="true"]').waitFor()
  check(true, 'the toolbox opens the tab named by ?tab=redirects')
  await page.click('.redirects-tab [data-action="create"]')
  await page.fill('.tool-dialog input[name="source_path"]', '/admin/old')
  await page.fill('.tool-dialog input[name="target_url"]', '/e2e-new')
  posted = []
  await page.click('.tool-dialog [data-action="save"]')
  await editor.locator('.tool-error', { hasText: 'never pass through redirects' }).waitFor()
  check(posted.length === 0, 'a rule for a path the redirect filter never sees is refused in the browser, nothing sent')
  await page.fill('.tool-dialog input[name="source_path"]', 'e2e-old/')
  await page.selectOption('.tool-dialog select[name="status_code"]', '301')
  await page.fill('.tool-dialog input[name="note"]', 'moved in e2e')
  await page.click('.tool-dialog [data-action="save"]')
  await page.locator('.redirect-rules tr[data-source="/e2e-old"]').waitFor()
  const sent = posted.find((c) => c.path === '/api/admin/tools/redirects')
  check(
    sent && sent.body.source_path === '/e2e-old' && sent.body.target_url === '/e2e-new' && sent.body.status_code === 301 && sent.body.enabled === true && !('id' in sent.body) && !('hits' in sent.body),
    'the new rule is posted cleaned, with status 301, enabled, without id or hits: ' + JSON.stringify(sent?.body),
  )
  const followed = await ctx.fetchRaw(port, '/e2e-old')
  check(followed.status === 301 && followed.headers.location === '/e2e-new', `the rule answers GET /e2e-old with 301 to /e2e-new (got ${followed.status} ${followed.headers.location})`)

  // The 404 monitor: a missed path becomes a 301 rule in two clicks.
  await ctx.fetchRaw(port, '/e2e-missing-page')
  await waitUntil('the miss is logged', async () =>
    ((await api('GET', '/admin/tools/not-found-logs', undefined, adminToken)).json?.data ?? []).some((m) => m.path === '/e2e-missing-page'),
  )
  await page.click('.redirects-tab [data-action="refresh"]')
  const missRow = page.locator('.not-found-log tr[data-path="/e2e-missing-page"]')
  await missRow.waitFor()
  await missRow.locator('[data-action="prefill"]').click()
  check(
    (await page.inputValue('.tool-dialog input[name="source_path"]')) === '/e2e-missing-page' &&
      (await page.inputValue('.tool-dialog select[name="status_code"]')) === '301' &&
      (await page.inputValue('.tool-dialog input[name="target_url"]')) === '',
    'the 404 monitor prefills a 301 rule for the missed path',
  )
  await page.fill('.tool-dialog input[name="target_url"]', '/')
  await page.click('.tool-dialog [data-action="save"]')
  await page.locator('.redirect-rules tr[data-source="/e2e-missing-page"]').waitFor()
  check((await ctx.fetchRaw(port, '/e2e-missing-page')).status === 301, 'the prefilled rule answers the missed path with 301')

  // Disabling a rule stops it, and its hits stay.
  const oldRule = async () => (await api('GET', '/admin/tools/redirects', undefined, adminToken)).json.data.find((r) => r.source_path === '/e2e-old')
  await waitUntil('the followed rule counts its hit', async () => (await oldRule()).hits === 1)
  const hitsBefore = 1
  await page.click('.redirect-rules tr[data-source="/e2e-old"] [data-action="toggle"]')
  await page.locator('.redirect-rules tr[data-source="/e2e-old"] .badge.off').waitFor()
  const disabled = await oldRule()
  check(disabled.enabled === false && disabled.hits === hitsBefore, `a disabled rule keeps its hits (${disabled.hits})`)
  check((await ctx.fetchRaw(port, '/e2e-old')).status !== 301, 'a disabled rule no longer redirects')
  await page.screenshot({ path: join(ctx.outDir, 'tools-redirects.png'), fullPage: true })

  // ---- Database: figures from the server, a hot backup, the index ----
  await page.click('.tool-tabs [data-tab="db"]')
  await page.waitForURL(base + '/admin/tools?tab=db')
  await page.locator('.db-stats [data-fact="posts"] dd').waitFor()
  const stats = (await api('GET', '/admin/tools/db-stats', undefined, adminToken)).json.data
  const shownPosts = (await page.locator('.db-stats [data-fact="posts"] dd').textContent()).trim()
  check(shownPosts === String(stats.posts_count) && stats.posts_count > 0, `the db tab shows the server's post count (${shownPosts})`)
  check((await page.locator('.db-path code').textContent()).trim() === stats.db_path, 'the db tab shows the database file')
  const download = page.waitForEvent('download')
  await page.click('.db-tab [data-action="backup"]')
  const backup = await download
  const backupFile = join(ctx.siteDir, 'e2e-backup.db')
  await backup.saveAs(backupFile)
  check(/^nabix-backup-\d{8}_\d{6}\.db$/.test(backup.suggestedFilename()), 'the backup is saved under the server\'s name: ' + backup.suggestedFilename())
  check(readFileSync(backupFile).subarray(0, 16).toString('latin1') === 'SQLite format 3\0', 'the downloaded backup is an SQLite database, bytes intact')
  await page.click('.db-tab [data-action="run"]')
  const rebuilt = page.waitForResponse((r) => r.url().endsWith('/api/admin/tools/fts-rebuild'))
  await shared.locator('.btn.primary').click()
  const indexed = (await (await rebuilt).json()).data.indexed_count
  await page.locator('.fts-result').waitFor()
  check((await page.locator('.fts-result').textContent()).trim() === `${indexed} posts indexed`, `the full-text rebuild reports the server's count (${indexed})`)
  await page.screenshot({ path: join(ctx.outDir, 'tools-db.png'), fullPage: true })

  // ---- Root files ----
  await page.click('.tool-tabs [data-tab="rootfiles"]')
  await page.click('.rootfiles-tab [data-action="create"]')
  await page.fill('.tool-dialog input[name="filename"]', 'bad name.txt')
  posted = []
  await page.click('.tool-dialog [data-action="save"]')
  await editor.locator('.tool-error').waitFor()
  check(posted.length === 0, 'a root file name the server would refuse is refused in the browser')
  await page.fill('.tool-dialog input[name="filename"]', 'e2e-verify.txt')
  await page.fill('.tool-dialog textarea[name="content"]', 'verification-e2e')
  await page.click('.tool-dialog [data-action="save"]')
  await page.locator('.root-files tr[data-name="e2e-verify.txt"]').waitFor()
  const served = await ctx.fetchRaw(port, '/e2e-verify.txt')
  check(served.status === 200 && served.body.toString() === 'verification-e2e', 'a saved root file is published at the site root')
  await page.click('.root-files tr[data-name="e2e-verify.txt"] [data-action="edit"]')
  check(await page.locator('.tool-dialog input[name="filename"]').evaluate((el) => el.readOnly), 'an existing root file keeps its name: the field is read-only')
  await page.click('.tool-dialog button:has-text("Cancel")')
  await page.click('.root-files tr[data-name="e2e-verify.txt"] [data-action="toggle"]')
  await page.locator('.root-files tr[data-name="e2e-verify.txt"] .badge.off').waitFor()
  // The public site then answers the path itself, without the file.
  const unserved = await ctx.fetchRaw(port, '/e2e-verify.txt')
  check(!unserved.body.toString().includes('verification-e2e'), `a disabled root file is no longer served (${unserved.status})`)

  // ---- Clean-up: an orphan upload found and removed ----
  const uploads = join(ctx.siteDir, 'data', 'uploads', 'e2e')
  mkdirSync(uploads, { recursive: true })
  const orphan = join(uploads, 'orphan-e2e.txt')
  writeFileSync(orphan, 'nobody links to me')
  await page.click('.tool-tabs [data-tab="cleanup"]')
  await page.click('.cleanup-tab [data-action="scan"]')
  const orphanRow = page.locator('.orphans tr[data-path="/uploads/e2e/orphan-e2e.txt"]')
  await orphanRow.waitFor()
  await orphanRow.locator('input[type="checkbox"]').check()
  posted = []
  await page.click('.cleanup-tab [data-action="delete"]')
  await shared.locator('.btn.primary').click()
  await page.locator('.clean-result').waitFor()
  const clean = posted.find((c) => c.path === '/api/admin/tools/orphan-media/clean')
  check(clean && JSON.stringify(clean.body) === JSON.stringify({ paths: ['/uploads/e2e/orphan-e2e.txt'] }), 'the clean-up sends the selected paths: ' + JSON.stringify(clean?.body))
  check(!existsSync(orphan), 'the selected orphan is gone from the upload folder')
  const gone = '/uploads/e2e/gone-e2e.png'
  await api('POST', '/admin/posts', { title: 'Links to a gone image', slug: 'gone-image-e2e', status: 'published', content_html: `<p><img src="${gone}" alt=""></p>` }, adminToken)
  posted = []
  await page.check('.cleanup-tab input[name="check_external"]')
  await page.click('.cleanup-tab [data-action="run"]')
  await page.locator('.links-summary').waitFor()
  const links = posted.find((c) => c.path === '/api/admin/tools/broken-links')
  check(links?.body?.check_external === true, 'the broken-link scan sends check_external')
  const goneRow = page.locator('.broken-links tr', { hasText: gone })
  check((await goneRow.textContent()).includes('The media file does not exist'), "a broken link's reason shows in English: " + (await goneRow.textContent()))

  // ---- Kernel: the real report; apply and roll-back stubbed ----
  const kernelCalls = []
  await page.route('**/api/admin/tools/kernel/apply', (route) => {
    kernelCalls.push({ path: 'apply', body: bodyOf(route.request()) })
    route.fulfill(json({ applied_count: 12, skipped: ['net.ipv4.tcp_congestion_control'], conf_path: '/etc/sysctl.d/99-orvane-concurrency.conf', output: 'net.core.somaxconn = 65535' }))
  })
  await page.route('**/api/admin/tools/kernel/rollback', (route) => {
    kernelCalls.push({ path: 'rollback', body: bodyOf(route.request()) })
    route.fulfill(json({ restored_count: 12 }))
  })
  await page.click('.tool-tabs [data-tab="kernel"]')
  await page.locator('.kernel-params tbody tr').first().waitFor()
  const real = (await api('GET', '/admin/tools/kernel/inspect', undefined, adminToken)).json.data
  check(
    (await page.locator('[data-action="apply"]').isDisabled()) === !real.can_apply,
    `the apply button follows the server's can_apply (${real.can_apply}: ${real.can_apply_reason})`,
  )
  // The host's answer, made appliable, so the buttons can be pressed against the stubs.
  await page.route('**/api/admin/tools/kernel/inspect**', async (route) => {
    const answer = await (await route.fetch()).json()
    answer.data = { ...answer.data, can_apply: true, can_apply_reason: '', has_backup: true, backup_time: '2026-12-16T09:00:00Z' }
    route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) })
  })
  await page.click('.kernel-tab [data-action="refresh"]')
  await page.waitForFunction(() => !document.querySelector('.kernel-tab [data-action="apply"]').disabled)
  // The server names its profiles in Chinese; the English interface shows them in English.
  const profileName = { high_concurrency: 'High-concurrency web, recommended (2–8 cores)', balanced: 'Balanced (1–2 cores, little memory)', extreme: 'Maximum throughput (large-memory proxies, load tests)' }[real.active_profile]
  check(
    real.profiles.find((p) => p.id === real.active_profile).name !== profileName &&
      (await page.locator('.kernel-tab select[name="profile"] option:checked').textContent()).startsWith(profileName) &&
      (await page.locator('.kernel-params tr[data-key="net.core.somaxconn"]').textContent()).includes('Accept queue limit'),
    'the kernel tab shows the server\'s profile and setting names in English',
  )
  await page.click('.kernel-tab [data-action="apply"]')
  // The dialog opens after the click returns.
  await page.locator(SHARED, { hasText: profileName }).waitFor()
  const applyText = await shared.textContent()
  check(applyText.includes(profileName) && applyText.includes(real.active_profile), 'apply asks first, naming the profile: ' + applyText)
  await shared.locator('button:has-text("Cancel")').click()
  check(kernelCalls.length === 0, 'a cancelled apply sends nothing')
  await page.click('.kernel-tab [data-action="apply"]')
  await shared.locator('.btn.primary').click()
  await page.locator('.kernel-outcome', { hasText: '12 settings applied' }).waitFor()
  check(kernelCalls[0]?.path === 'apply' && kernelCalls[0].body?.profile === real.active_profile, 'apply posts {profile}: ' + JSON.stringify(kernelCalls[0]?.body))
  const inspected = page.waitForResponse((r) => r.url().includes('/kernel/inspect?profile=balanced'))
  await page.selectOption('.kernel-tab select[name="profile"]', 'balanced')
  await inspected
  await page.waitForFunction(() => !document.querySelector('.kernel-tab [data-action="rollback"]').disabled)
  await page.click('.kernel-tab [data-action="rollback"]')
  await page.locator(SHARED, { hasText: 'balanced' }).waitFor()
  check((await shared.textContent()).includes('balanced'), 'roll-back asks first, naming the profile')
  await shared.locator('.btn.primary').click()
  await page.locator('.kernel-outcome', { hasText: '12 settings restored' }).waitFor()
  check(kernelCalls[1]?.path === 'rollback', 'roll-back posts to the stub')
  await page.click('.kernel-tab [data-action="copy-script"]')
  await page.locator('.kernel-script').waitFor()
  check((await page.locator('.kernel-script').textContent()).includes('balanced'), 'the script of the chosen profile is shown for copying')
  const scriptDownload = page.waitForEvent('download')
  await page.click('.kernel-tab [data-action="download-script"]')
  check((await scriptDownload).suggestedFilename() === 'orvane-kernel-balanced.sh', 'the script downloads by fetch under the server\'s file name')
  await page.screenshot({ path: join(ctx.outDir, 'tools-kernel.png'), fullPage: true })
  await page.unroute('**/api/admin/tools/kernel/inspect**')

  // ---- Security: the real sources; the AI audit stubbed, cancelled once ----
  const scans = []
  let holdScan = true
  await page.route('**/api/admin/tools/security/ai-scan', (route) => {
    scans.push(bodyOf(route.request()))
    if (holdScan) return // left hanging: the browser cancels it
    route.fulfill(json(REPORT))
  })
  await page.click('.tool-tabs [data-tab="security"]')
  await page.locator('.log-sources tbody tr').first().waitFor()
  const info = (await api('GET', '/admin/tools/security/logs-info', undefined, adminToken)).json.data
  check((await page.locator('.log-sources tbody tr').count()) === info.sources.length, `the security tab lists the server's ${info.sources.length} log sources`)
  check(
    (await page.locator('.log-sources tr[data-path="/var/log/auth.log"]').textContent()).includes('Authentication and SSH log (auth.log)'),
    "the security tab names the server's log sources in English",
  )
  posted = []
  await page.click('.security-tab [data-action="run"]')
  await page.locator('.security-tab .tool-error', { hasText: 'Pick at least one' }).waitFor()
  check(!posted.some((c) => c.path.endsWith('/ai-scan')), 'an audit with nothing to read is refused in the browser')
  await page.fill('.security-tab textarea[name="custom_log"]', 'Failed password for root from 203.0.113.9')
  await page.fill('.security-tab input[name="max_lines"]', '50')
  await page.click('.security-tab [data-action="run"]')
  await waitUntil('the scan reaches the stub', () => scans.length === 1)
  await page.click('.security-tab [data-action="cancel"]')
  await page.locator('.scan-cancelled').waitFor()
  check(
    scans[0]?.custom_log === 'Failed password for root from 203.0.113.9' && scans[0].max_lines === 50 && scans[0].lang === 'en' && Array.isArray(scans[0].sources),
    'the audit posts sources, custom_log, max_lines and lang: ' + JSON.stringify(scans[0]),
  )
  check(!(await page.locator('.security-tab [data-action="cancel"]').isVisible()), 'a cancelled audit stops waiting')
  holdScan = false
  await page.click('.security-tab [data-action="run"]')
  await page.locator('.security-report .risk[data-risk="high"]').waitFor()
  const reportText = await page.locator('.security-report').textContent()
  check(reportText.includes('SSH brute force') && reportText.includes('Intrusion suspected') && reportText.includes('last -n 20'), 'the report shows risk, findings and commands')
  await page.screenshot({ path: join(ctx.outDir, 'tools-security.png'), fullPage: true })

  // ---- Custom APIs ----
  await page.click('.tool-tabs [data-tab="apis"]')
  await page.click('.apis-tab [data-action="create"]')
  await page.fill('.tool-dialog input[name="path"]', '/api/e2e/info')
  await page.fill('.tool-dialog textarea[name="body"]', '{"version": "1.0",}')
  await editor.locator('.body-check.tool-error').waitFor()
  posted = []
  await page.click('.tool-dialog [data-action="save"]')
  await editor.locator('[role="alert"]', { hasText: 'not well-formed JSON' }).waitFor()
  check(posted.length === 0, 'a JSON body that does not parse is refused in the browser, nothing sent')
  await page.fill('.tool-dialog textarea[name="body"]', '{"version": "1.0"}')
  await page.click('.tool-dialog [data-action="save"]')
  await page.locator('.custom-apis tr[data-path="/api/e2e/info"]').waitFor()
  const endpoint = await ctx.fetchRaw(port, '/api/e2e/info')
  check(endpoint.status === 200 && endpoint.body.toString() === '{"version": "1.0"}', 'the custom endpoint answers its body')
  await page.click('.apis-tab [data-action="create"]')
  await page.fill('.tool-dialog input[name="path"]', '/api/e2e/info/')
  await page.fill('.tool-dialog textarea[name="body"]', '{}')
  await page.click('.tool-dialog [data-action="save"]')
  await editor.locator('[role="alert"]', { hasText: 'This API path already exists' }).waitFor()
  check((await page.inputValue('.tool-dialog input[name="path"]')) === '/api/e2e/info/', "a second endpoint for the same path shows the server's message in English and keeps the form")
  await page.screenshot({ path: join(ctx.outDir, 'tools-apis.png') })
  await page.click('.tool-dialog button:has-text("Cancel")')

  // The old route of the custom endpoints lands on this tab.
  await page.goto(base + '/admin/custom-apis')
  await page.waitForURL(base + '/admin/tools?tab=apis')
  await page.locator('.custom-apis tr[data-path="/api/e2e/info"]').waitFor()
  check(true, '/admin/custom-apis opens the toolbox on its apis tab')
  await page.context().close()

  // ---- Roles: the toolbox and the updates are for administrators ----
  ctx.addUser('e2e-viewer', 'viewer')
  ctx.addUser('e2e-editor', 'editor')
  for (const [user, path] of [['e2e-viewer', '/admin/tools'], ['e2e-editor', '/admin/tools?tab=db'], ['e2e-editor', '/admin/updates']]) {
    const other = await ctx.newPage({ storageState: await ctx.sessionFor(user) })
    await other.goto(base + path)
    await other.waitForURL(base + '/admin/users/profile')
    check(true, `${user.slice(4)} is sent from ${path} to the profile`)
    await other.context().close()
  }
}

// The feed a production build with a release server would name.
const FEED = 'https://releases.example.test/api/releases/latest'

async function updates(ctx) {
  const { base, check, api, adminToken } = ctx
  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  const shared = page.locator(SHARED)
  const calls = []
  const record = (route) => calls.push({ path: new URL(route.request().url()).pathname, body: bodyOf(route.request()), raw: route.request().postData() || '' })

  // ---- The real status, and the real check's refusal without a feed ----
  const status = (await api('GET', '/admin/updates/status', undefined, adminToken)).json.data
  await page.goto(base + '/admin/updates')
  await page.locator('.update-status [data-fact="version"] dd').waitFor()
  check((await page.locator('.update-status [data-fact="version"] dd').textContent()).trim() === status.version, `the update screen shows the installed version ${status.version}`)
  check((await page.locator('input[name="release_url"]').count()) === (status.is_dev ? 1 : 0), 'the feed address field shows only in a development build')
  // A build that names no feed: the screen says so instead of the server's
  // "invalid release URL", and asks nothing.
  if (status.release_url === '' && !status.is_dev) {
    const checks = []
    page.on('request', (r) => r.url().endsWith('/api/admin/updates/check') && checks.push(r))
    const note = page.locator('.check-card .no-release-server')
    await note.waitFor()
    check(
      (await note.textContent()).includes('no release server configured') &&
        (await page.locator('.check-card [data-action="check"]').isDisabled()) &&
        (await page.locator('.check-error').count()) === 0 && checks.length === 0,
      'without a release server the update screen says so in plain words and asks nothing',
    )
  } else {
    const realCheck = (await api('POST', '/admin/updates/check', { release_url: '' }, adminToken)).json
    if (realCheck.code !== 0) {
      await page.click('.check-card [data-action="check"]')
      await page.locator('.check-error').waitFor()
      check((await page.locator('.check-error').textContent()).includes(realCheck.message), 'a check the server refuses shows its message: ' + realCheck.message)
    }
  }

  // ---- A production build checks its own feed (stubbed) ----
  await page.route('**/api/admin/updates/check', (route) => {
    record(route)
    route.fulfill(json(CHECK))
  })
  await page.route('**/api/admin/updates/config', (route) => {
    record(route)
    route.fulfill(message(200, 'saved'))
  })
  await page.route('**/api/admin/updates/status', async (route) => {
    const answer = await (await route.fetch()).json()
    answer.data = { ...answer.data, is_dev: false, release_url: FEED }
    route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) })
  })
  await page.reload()
  await page.click('.check-card [data-action="check"]')
  await page.locator('.core-release[data-has-update="yes"]').waitFor()
  check(calls.map((c) => c.path).join() === '/api/admin/updates/check' && calls[0].body.release_url === '', 'a production build checks with an empty release_url and saves no feed: ' + JSON.stringify(calls.map((c) => [c.path, c.body])))
  const coreText = await page.locator('.core-release').textContent()
  check(coreText.includes('v9.9.9') && coreText.includes('signature verified (k1)') && coreText.includes('faster pages'), 'the check shows the core release, its signature and change log')
  const packageIds = await page.locator('.packages tr[data-id]').evaluateAll((els) => els.map((e) => e.closest('table').dataset.kind + ':' + e.dataset.id))
  check(packageIds.join() === 'theme:aurora,theme:default,plugin:seo-kit', 'the check lists the theme and plugin packages: ' + packageIds.join())
  await page.screenshot({ path: join(ctx.outDir, 'updates.png'), fullPage: true })

  // The manual update: a digest that is not SHA-256 stays in the browser.
  await page.route('**/api/admin/updates/apply-manual', (route) => {
    record(route)
    route.fulfill(json({ sha256: 'ab'.repeat(32), restarting: true }))
  })
  await page.setInputFiles('.manual-card input[name="file"]', { name: 'nabix-linux-amd64.tar.gz', mimeType: 'application/gzip', buffer: Buffer.from('package bytes') })
  await page.fill('.manual-card input[name="expected_sha256"]', 'abc')
  calls.length = 0
  await page.click('.manual-card [data-action="upload"]')
  await page.locator('.manual-card .tool-error', { hasText: '64 hexadecimal' }).waitFor()
  check(calls.length === 0, 'a malformed SHA-256 is refused before the upload')

  // The core update: after the answer the screen polls /health, and reloads
  // once the server was down and answers again.
  await page.route('**/api/admin/updates/apply-core', (route) => {
    record(route)
    route.fulfill(json({ version: 'v9.9.9', restarting: true }))
  })
  let healthPolls = 0
  await page.route(base + '/health', (route) => {
    healthPolls++
    if (healthPolls <= 2) return route.abort('connectionrefused')
    route.continue()
  })
  calls.length = 0
  await page.click('[data-action="apply-core"]')
  await shared.locator('.btn.primary').click()
  await page.locator('.restart-wait').waitFor()
  const reloaded = page.waitForEvent('load')
  await reloaded
  check(calls[0]?.path === '/api/admin/updates/apply-core' && calls[0].body.release_url === '', 'the core update posts an empty release_url in a production build')
  check(healthPolls === 3, `the screen polled /health until the restarted server answered, then reloaded (${healthPolls} polls)`)
  await page.unroute(base + '/health')

  // The manual upload posts the file and the digest as form data.
  await page.locator('.manual-card').waitFor()
  await page.setInputFiles('.manual-card input[name="file"]', { name: 'nabix-linux-amd64.tar.gz', mimeType: 'application/gzip', buffer: Buffer.from('package bytes') })
  await page.fill('.manual-card input[name="expected_sha256"]', ' ' + 'AB'.repeat(32) + ' ')
  calls.length = 0
  await page.click('.manual-card [data-action="upload"]')
  await shared.locator('.btn.primary').click()
  await page.locator('.restart-wait').waitFor()
  const form = calls[0]?.raw ?? ''
  check(
    calls[0]?.path === '/api/admin/updates/apply-manual' && /name="file"; filename="nabix-linux-amd64.tar.gz"/.test(form) && form.includes('package bytes') &&
      new RegExp('name="expected_sha256"\\r\\n\\r\\n' + 'ab'.repeat(32)).test(form),
    'the manual update is form data with the file and the digest, lower-cased',
  )
  await page.context().close()

  // ---- A development build saves the typed feed first ----
  const dev = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  const devCalls = []
  await dev.route('**/api/admin/updates/status', async (route) => {
    const answer = await (await route.fetch()).json()
    answer.data = { ...answer.data, is_dev: true, release_url: '' }
    route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) })
  })
  for (const name of ['config', 'check']) {
    await dev.route('**/api/admin/updates/' + name, (route) => {
      devCalls.push([name, bodyOf(route.request())])
      route.fulfill(name === 'check' ? json(CHECK) : message(200, 'saved'))
    })
  }
  await dev.goto(base + '/admin/updates')
  await dev.fill('input[name="release_url"]', 'http://127.0.0.1:9/api/releases/latest')
  await dev.click('.check-card [data-action="check"]')
  await dev.locator('.core-release').waitFor()
  const feed = 'http://127.0.0.1:9/api/releases/latest'
  check(
    JSON.stringify(devCalls) === JSON.stringify([['config', { release_url: feed }], ['check', { release_url: feed }]]),
    'a development build saves the typed feed, then checks it: ' + JSON.stringify(devCalls),
  )
  await dev.context().close()

  // ---- The stores ----
  const store = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  const installs = []
  await store.route('**/api/admin/updates/status', async (route) => {
    const answer = await (await route.fetch()).json()
    answer.data = { ...answer.data, is_dev: false, release_url: FEED }
    route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) })
  })
  await store.route('**/api/admin/updates/check', (route) => route.fulfill(json(CHECK)))
  await store.route('**/api/admin/updates/apply-package', (route) => {
    const body = bodyOf(route.request())
    installs.push(body)
    route.fulfill(json({ product_type: body.product_type, product_id: body.product_id, version: '1.2.0' }))
  })
  await store.goto(base + '/admin/themes/store')
  await store.locator('.packages[data-kind="theme"] tr[data-id="aurora"]').waitFor()
  check((await store.locator('.packages tr[data-id]').count()) === 2, 'the theme store lists the feed\'s themes only')
  check(
    (await store.locator('tr[data-id="default"] [data-action="update"]').count()) === 1 && (await store.locator('tr[data-id="aurora"] [data-action="install"]').count()) === 1,
    'an installed theme with a newer version offers update, a new one install',
  )
  await store.screenshot({ path: join(ctx.outDir, 'theme-store.png'), fullPage: true })
  await store.click('tr[data-id="aurora"] [data-action="install"]')
  await store.locator(SHARED, { hasText: 'Aurora 1.2.0' }).locator('.btn.primary').click()
  await store.locator(SHARED, { hasText: 'is installed' }).waitFor()
  check(
    JSON.stringify(installs[0]) === JSON.stringify({ product_type: 'theme', product_id: 'aurora', site_domain: '127.0.0.1', release_url: '' }),
    'installing posts product_type, product_id, the site\'s host name and release_url: ' + JSON.stringify(installs[0]),
  )
  await store.locator(SHARED).locator('.btn.primary').click()
  await store.goto(base + '/admin/plugins/store')
  await store.locator('.packages[data-kind="plugin"] tr[data-id="seo-kit"]').waitFor()
  check((await store.locator('.packages tr[data-id]').count()) === 1, 'the plugin store lists the feed\'s plugins only')
  await store.context().close()
}

export default async function (ctx) {
  await toolbox(ctx)
  await updates(ctx)
}
