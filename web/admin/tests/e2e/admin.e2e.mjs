// The administration application as a new user meets it: the built server
// in a temporary folder, Debian's Chromium driven by playwright-core.
//   node admin.e2e.mjs <nabix executable> <folder for the screenshot and figures>
import { spawn, execFileSync } from 'node:child_process'
import { createCipheriv, createHash, randomBytes } from 'node:crypto'
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { request as httpRequest } from 'node:http'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { contentFlows } from './content/index.mjs'
import { siteFixtures, siteFlows } from './site/index.mjs'
import { pluginCall, writePlugin } from './plugins.mjs'

const [binary, outDir] = process.argv.slice(2)
if (!binary || !outDir) {
  console.error('usage: admin.e2e.mjs <nabix> <output folder>')
  process.exit(2)
}
mkdirSync(outDir, { recursive: true })

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]
const JWT_SECRET = randomBytes(24).toString('hex')
const ADMIN = { username: 'admin', password: 'first-admin-pw' }
const TOTP_SECRET = 'JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP'

let failures = 0
function check(cond, what) {
  if (cond) {
    console.log('ok   ' + what)
  } else {
    failures++
    console.log('FAIL ' + what)
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

// One raw HTTP exchange (no automatic decompression): status, headers and
// the body's bytes.
function fetchRaw(port, path, { method = 'GET', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: '127.0.0.1', port, path, method, headers }, (res) => {
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }))
    })
    req.on('error', reject)
    req.end()
  })
}

async function waitForHealth(port, child) {
  const deadline = Date.now() + 20000
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error('server exited with ' + child.exitCode)
    try {
      if ((await fetchRaw(port, '/health')).status === 200) return
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error('server did not answer /health')
}

function sql(db, statement) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, statement], { encoding: 'utf8' }).trim()
}

// The stored form of a TOTP secret, as the server encrypts it.
function encryptSecret(passPhrase, plain) {
  const key = createHash('sha256').update('qelvo-mfa1:' + passPhrase).digest()
  const nonce = randomBytes(12)
  const cipher = createCipheriv('aes-256-gcm', key, nonce)
  const body = Buffer.concat([cipher.update(plain, 'utf8'), cipher.final()])
  return 'enc:' + Buffer.concat([nonce, body, cipher.getAuthTag()]).toString('base64')
}

function b64url(obj) {
  return Buffer.from(JSON.stringify(obj)).toString('base64url')
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'nabix-admin-e2e-'))
  const port = await freePort()
  const base = `http://127.0.0.1:${port}`
  // One JSON call to /api…, answered as { status, json, text }.
  const api = async (method, path, body, token) => {
    const headers = {}
    if (body !== undefined) headers['Content-Type'] = 'application/json'
    if (token) headers.Authorization = 'Bearer ' + token
    const res = await fetch(base + '/api' + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) })
    const text = await res.text()
    let json = null
    try {
      json = JSON.parse(text)
    } catch {
      // not JSON
    }
    return { status: res.status, json, text }
  }
  const db = join(dir, 'data', 'cms.db')
  // Two plugin pages the server loads at start: one renders, one's module is missing.
  writePlugin(dir, 'demo')
  writePlugin(dir, 'broken')
  for (const fixture of siteFixtures) fixture(dir)
  const child = spawn(binary, [], {
    cwd: dir,
    env: { PATH: process.env.PATH, PORT: String(port), TZ: 'UTC', JWT_SECRET },
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  let serverLog = ''
  child.stderr.on('data', (d) => (serverLog += d))
  let browser
  const scriptErrors = []
  try {
    await waitForHealth(port, child)

    // ---- Served from the executable ----
    const index = await fetchRaw(port, '/admin/')
    const html = index.body.toString('utf8')
    check(index.status === 200 && index.headers['cache-control'] === 'no-cache', '/admin/ is the index with Cache-Control: no-cache')
    check(/<html lang="zh-CN">/.test(html), 'the page has lang="zh-CN"')
    check(html.includes('<title>Orvane 管理系统</title>'), 'the title is "Orvane 管理系统"')
    check((html.match(/rel="stylesheet"/g) || []).length === 1, 'exactly one style sheet')
    const deep = await fetchRaw(port, '/admin/posts/12')
    check(deep.status === 200 && deep.body.equals(index.body), '/admin/posts/12 answers the same index.html')
    const script = html.match(/src="(\/admin\/assets\/[^"]+\.js)"/)?.[1]
    const asset = await fetchRaw(port, script, { method: 'HEAD', headers: { 'Accept-Encoding': 'gzip, deflate, br' } })
    check(
      asset.status === 200 &&
        asset.headers['cache-control'] === 'public, max-age=31536000, immutable' &&
        asset.headers['content-encoding'] === 'gzip' &&
        asset.headers.vary === 'Accept-Encoding',
      `${script} is immutable and gzip-compressed when asked`,
    )

    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS })
    const watch = (page) => {
      page.on('pageerror', (e) => scriptErrors.push(String(e)))
      page.on('console', (m) => {
        // Calls to endpoints of later screens answer 404; that is not a script error.
        if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) scriptErrors.push(m.text())
      })
      return page
    }
    const newPage = async (options = {}) => {
      const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1280, height: 800 }, ...options })
      context.setDefaultTimeout(30000)
      return watch(await context.newPage())
    }
    const storage = (page, key) => page.evaluate((k) => localStorage.getItem(k), key)

    // ---- First load, measured in a browser that has nothing cached ----
    {
      const page = await newPage({ locale: 'pt-BR' })
      let bytes = 0
      let bodyBytes = 0
      page.on('requestfinished', async (r) => {
        const sizes = await r.sizes().catch(() => null)
        if (sizes) {
          bytes += sizes.responseBodySize + sizes.responseHeadersSize
          bodyBytes += sizes.responseBodySize
        }
      })
      await page.goto(base + '/admin/login', { waitUntil: 'networkidle' })
      await page.locator('input[name="password_confirm"]').waitFor()
      check((await page.getAttribute('html', 'lang')) === 'zh-CN', 'a browser in pt-BR starts in Chinese')
      check(await page.getByText('首次设置').isVisible(), 'a fresh site shows the setup form')
      const figure = `first load of /admin/login: ${bytes} bytes with headers, ${bodyBytes} bytes of bodies (gzip)`
      writeFileSync(join(outDir, 'admin-first-load.txt'), figure + '\n')
      // The editor's packages and the whole icon set (each well over this)
      // load later, with the screens and plugins that use them.
      check(bodyBytes < 150000, `the sign-in page's first load stays under 150 KB of compressed bodies (${bodyBytes})`)
      console.log(figure)
      await page.context().close()
    }
    {
      const page = await newPage({ locale: 'en-GB' })
      await page.goto(base + '/admin/login')
      await page.getByRole('heading', { name: 'First-run setup' }).waitFor()
      check((await page.getAttribute('html', 'lang')) === 'en', 'a browser in en-GB starts in English')
      check((await storage(page, 'nabix_admin_lang')) === null, 'the start language is not stored')
      await page.context().close()
    }

    // ---- First-run setup ----
    const page = await newPage()
    const setupPosts = []
    page.on('request', (r) => {
      if (r.url().endsWith('/api/auth/setup')) setupPosts.push(r)
    })
    await page.goto(base + '/admin/')
    await page.waitForURL(base + '/admin/login')
    await page.fill('input[name="site_title"]', 'E2E Site')
    await page.fill('input[name="username"]', ADMIN.username)
    await page.fill('input[name="email"]', 'admin@example.test')
    await page.fill('input[name="password"]', ADMIN.password)
    await page.fill('input[name="password_confirm"]', ADMIN.password + 'x')
    await page.click('button[type="submit"]')
    await page.getByText('两次输入的密码不一致').waitFor()
    check(setupPosts.length === 0, 'a mismatched confirmation is refused in the browser, nothing sent')
    check(
      (await page.getAttribute('input[name="password"]', 'autocomplete')) === 'new-password' &&
        (await page.getAttribute('input[name="username"]', 'autocomplete')) === 'username',
      'setup fields carry name and autocomplete',
    )
    await page.fill('input[name="password_confirm"]', ADMIN.password)
    await page.click('button[type="submit"]')
    await page.waitForURL(base + '/admin/')
    await page.locator('.sidebar .menu-group').first().waitFor()
    check(sql(db, "SELECT role FROM users WHERE username='admin'") === 'admin', 'setup created the administrator')
    check((await page.locator('.site-title').textContent()).trim() === 'E2E Site', 'the top bar shows the site title')
    const adminGroups = await page.locator('.sidebar .menu-group').evaluateAll((els) => els.map((e) => e.dataset.group))
    check(
      adminGroups.join() === 'dashboard,posts,pages,assets,appearance,plugins,users,tools,settings',
      'the menu shows its groups in order: ' + adminGroups.join(),
    )

    await page.reload()
    await page.locator('.sidebar .menu-group').first().waitFor()
    check(page.url() === base + '/admin/', 'a reload keeps the session')

    // ---- Language switch ----
    await page.selectOption('.topbar select[name="language"]', 'en')
    await page.locator('.sidebar .menu-item[data-key="dashboard"]', { hasText: 'Dashboard' }).waitFor()
    check((await storage(page, 'nabix_admin_lang')) === 'en', 'switching to English stores "en"')
    check((await page.getAttribute('html', 'lang')) === 'en', 'switching to English sets <html lang>')

    // ---- Quick jump ----
    await page.keyboard.press('Control+k')
    const jump = page.locator('input[name="quick_jump"]')
    await jump.waitFor()
    const search = page.waitForRequest((r) => r.url() === base + '/api/admin/posts?page=1&page_size=5&keyword=hello%20world')
    await jump.fill('hello world')
    check((await search.catch(() => null)) !== null, 'the quick jump searches posts with page=1&page_size=5&keyword=…')
    await page.keyboard.press('Escape')
    await jump.waitFor({ state: 'hidden' })
    check(true, 'Escape closes the quick jump')
    await page.keyboard.press('Control+k')
    await jump.fill('categor')
    await page.locator('.quick-jump-item', { hasText: 'Categories' }).waitFor()
    await page.keyboard.press('Enter')
    await page.waitForURL(base + '/admin/categories')
    check(true, 'the quick jump offers the menu pages and opens one')

    // ---- Globals and plugin UI (the server's own plugins demo and broken) ----
    const globals = await page.evaluate(() => ({
      vue: typeof window.Vue?.defineComponent === 'function' && typeof window.Vue?.h === 'function',
      router: typeof window.VueRouter?.createRouter === 'function',
      iconsNotYet: window.LucideVueNext === undefined,
      nabix: typeof window.Nabix?.api?.get === 'function' && window.Nabix.i18n.languages.length === 7,
      hook: window.__NABIX_I18N__?.locale === 'en' && window.__NABIX_I18N__.t('menu.posts') === 'Posts',
    }))
    check(Object.values(globals).every(Boolean), 'four globals are set, the icon set waits for a plugin: ' + JSON.stringify(globals))
    const activeUI = page.waitForResponse((r) => r.url() === base + '/api/admin/plugins/active-ui')
    await page.reload()
    const activeIds = ((await (await activeUI).json())?.data ?? []).map((p) => p.id)
    check(activeIds.join() === 'broken,demo', 'the server lists its active plugins for the menu: ' + activeIds.join())
    await page.locator('.menu-item[data-key="plugin:demo"]', { hasText: 'Demo page' }).waitFor()
    const moduleAnswer = page.waitForResponse((r) => r.url().startsWith(base + '/plugins/demo/ui/dist/index.js?_t='))
    await page.click('.menu-item[data-key="plugin:demo"]')
    await page.locator('.demo-plugin', { hasText: 'demo en' }).waitFor()
    check(true, 'a plugin page loads its module through window.Vue and gets the bridge')
    check(
      (await moduleAnswer).headers()['content-type'] === 'application/javascript; charset=utf-8',
      "the module comes from the plugin's ui folder as JavaScript",
    )
    check(
      await page.evaluate(() => window.LucideVueNext != null && Object.keys(window.LucideVueNext).length > 1000),
      'the whole icon set is window.LucideVueNext once a plugin module loads',
    )
    await page.click('.menu-item[data-key="plugin:broken"]')
    await page.locator('.slot-error', { hasText: 'Failed to load plugin UI' }).waitFor()
    check((await page.locator('.slot-error').textContent()).includes('/plugins/broken/ui/gone.js'), 'a module that fails to load shows the error box with its URL')
    await page.goto(base + '/admin/plugins/absent')
    await page.getByText('The plugin "absent" is not active.').waitFor()
    check(true, 'a plugin that is not active shows the disabled notice')
    // The later screens run without plugins.
    const token = await storage(page, 'token')
    for (const id of ['demo', 'broken']) await pluginCall(api, token, 'POST', `/${id}/disable`)

    await page.goto(base + '/admin/')
    await page.locator('.sidebar .menu-group').first().waitFor()
    const shot = join(outDir, 'admin-layout.png')
    await page.screenshot({ path: shot, fullPage: true })
    console.log('layout screenshot: ' + shot)

    // ---- The frame on a phone, on a desktop and collapsed (Chinese) ----
    {
      const frame = await newPage({ storageState: await page.context().storageState(), viewport: { width: 390, height: 844 } })
      await frame.goto(base + '/admin/')
      await frame.evaluate(() => localStorage.setItem('nabix_admin_lang', 'zh'))
      await frame.reload()
      await frame.locator('.sidebar .menu-group').first().waitFor({ state: 'attached' })
      const sidebar = frame.locator('.sidebar')
      const noHorizontalScroll = () => frame.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)
      const entries = await frame
        .locator('.sidebar .menu-item')
        .evaluateAll((els) => els.map((e) => ({ key: e.dataset.key, href: e.getAttribute('href') })))
      const groupLinks = await frame
        .locator('.sidebar .menu-group')
        .evaluateAll((els) => els.map((e) => ({ group: e.dataset.group, href: e.querySelector('.menu-group-title').getAttribute('href') })))
      const keys = entries.map((e) => e.key)
      check(
        groupLinks.length === 9 && ['dashboard', 'categories', 'files', 'studio', 'profile', 'tools:apis', 'settings:scheduler', 'updates'].every((k) => keys.includes(k)),
        `the administrator's menu holds every group and entry: ${keys.length} entries in ${groupLinks.length} groups`,
      )
      const shotAt = async (name) => {
        const file = join(outDir, name)
        await frame.screenshot({ path: file, fullPage: true })
        console.log('frame screenshot: ' + file)
      }

      // Phone
      check(await noHorizontalScroll(), 'at 390 px the page does not scroll sideways')
      check(!(await sidebar.isVisible()), 'at 390 px the menu drawer is closed by default')
      const contentWidth = (await frame.locator('.content').boundingBox()).width
      check(Math.abs(contentWidth - 390) < 1, `at 390 px the content takes the width (${contentWidth} px)`)
      const offScreen = await frame.locator('.topbar').evaluate((bar) =>
        [...bar.querySelectorAll('button, a, select')]
          .filter((el) => el.getClientRects().length > 0)
          .filter((el) => {
            const r = el.getBoundingClientRect()
            return r.left < 0 || r.right > window.innerWidth
          })
          .map((el) => el.className || el.tagName),
      )
      check(offScreen.length === 0, 'at 390 px every top-bar control is on screen' + (offScreen.length ? ': ' + offScreen.join() : ''))
      await shotAt('admin-phone.png')
      await frame.click('.drawer-toggle')
      await sidebar.waitFor({ state: 'visible' })
      await frame.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().left === 0)
      check(await noHorizontalScroll(), 'at 390 px the open drawer does not scroll the page sideways')
      await shotAt('admin-phone-menu.png')
      await frame.mouse.click(380, 420)
      await sidebar.waitFor({ state: 'hidden' })
      check(frame.url() === base + '/admin/', 'a tap outside the drawer closes it and stays on the page')
      // A screen is measured once the calls its opening made have answered:
      // a list or a select is only as wide as what came back.
      const pending = new Set()
      frame.on('request', (r) => r.url().includes('/api/') && pending.add(r))
      frame.on('requestfinished', (r) => pending.delete(r))
      frame.on('requestfailed', (r) => pending.delete(r))
      const nextFrame = () => frame.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))))
      const settled = async () => {
        await nextFrame()
        for (let i = 0; pending.size > 0 && i < 600; i++) await frame.waitForTimeout(50)
        await nextFrame()
      }
      // Every menu entry (each tools and settings tab among them), in Chinese
      // and then in English, whose texts run longest.
      for (const lang of ['zh', 'en']) {
        if (lang !== 'zh') {
          await frame.evaluate((code) => localStorage.setItem('nabix_admin_lang', code), lang)
          await frame.goto(base + '/admin/')
          await frame.locator('.sidebar .menu-group').first().waitFor({ state: 'attached' })
        }
        const phoneMissed = []
        for (const { key, href } of entries) {
          await frame.click('.drawer-toggle')
          await sidebar.waitFor({ state: 'visible' })
          await frame.click(`.sidebar .menu-item[data-key="${key}"]`)
          await frame.waitForURL(base + href)
          await sidebar.waitFor({ state: 'hidden' })
          await settled()
          if (!(await noHorizontalScroll())) {
            phoneMissed.push(`${key} (${await frame.evaluate(() => document.documentElement.scrollWidth)} px)`)
          }
        }
        check(phoneMissed.length === 0, `at 390 px in ${lang} every menu entry opens from the drawer, which then closes, and no screen is wider than the phone` + (phoneMissed.length ? ': ' + phoneMissed.join() : ''))
      }
      await frame.evaluate(() => localStorage.setItem('nabix_admin_lang', 'zh'))

      // Desktop
      await frame.setViewportSize({ width: 1280, height: 900 })
      await frame.goto(base + '/admin/')
      await sidebar.waitFor({ state: 'visible' })
      check(await noHorizontalScroll(), 'at 1280 px the page does not scroll sideways')
      check(!(await frame.locator('.drawer-toggle').isVisible()), 'at 1280 px the menu shows without a drawer button')
      for (const { key, href } of entries) {
        await frame.click(`.sidebar .menu-item[data-key="${key}"]`)
        await frame.waitForURL(base + href)
      }
      check(true, 'at 1280 px every menu entry opens its route')
      await frame.goto(base + '/admin/')
      await sidebar.waitFor({ state: 'visible' })
      await shotAt('admin-desktop.png')

      // Collapsed
      await frame.click('.collapse-toggle')
      await frame.locator('.layout.collapsed').waitFor()
      check((await sidebar.boundingBox()).width < 80, 'collapsed, the menu is a narrow strip')
      check(await noHorizontalScroll(), 'collapsed at 1280 px the page does not scroll sideways')
      const untitled = []
      for (const { group, href } of groupLinks) {
        const link = frame.locator(`.sidebar .menu-group[data-group="${group}"] .menu-group-title`)
        const title = await link.getAttribute('title')
        if (!(await link.isVisible()) || !title) untitled.push(group)
        await link.click()
        await frame.waitForURL(base + href)
      }
      check(untitled.length === 0, 'collapsed, every group icon is visible with a tooltip' + (untitled.length ? ': ' + untitled.join() : ''))
      check(true, "collapsed, every group icon opens its group's first entry")
      await frame.mouse.move(700, 600)
      const openFlyouts = await frame.locator('.sidebar .menu-items').evaluateAll((els) => els.filter((e) => e.getClientRects().length > 0).length)
      check(openFlyouts === 0, `collapsed, a group's entries close when the pointer leaves it (${openFlyouts} left open)`)
      for (const { key, href } of entries) {
        const group = frame.locator('.sidebar .menu-group', { has: frame.locator(`.menu-item[data-key="${key}"]`) })
        await group.locator('.menu-group-title').hover()
        await frame.click(`.sidebar .menu-item[data-key="${key}"]`)
        await frame.waitForURL(base + href)
      }
      check(true, 'collapsed, every menu entry opens from its group')
      // A reload would expand the menu again: navigate inside the page.
      await frame.click('.sidebar .menu-group[data-group="dashboard"] .menu-group-title')
      await frame.waitForURL(base + '/admin/')
      await frame.locator('.sidebar .menu-group[data-group="tools"] .menu-group-title').hover()
      await frame.locator('.sidebar .menu-item[data-key="tools:db"]').waitFor()
      await shotAt('admin-collapsed.png')

      // The tab title
      await frame.goto(base + '/admin/posts')
      await frame.waitForFunction(() => document.title === '全部文章 - Orvane 管理系统')
      check(true, 'the tab title names the screen in Chinese')
      await frame.selectOption('.topbar select[name="language"]', 'en')
      await frame.waitForFunction(() => document.title === 'All posts - Orvane Administration')
      check(true, 'a language change retranslates the tab title')
      await frame.click('.sidebar .menu-group[data-group="assets"] .menu-group-title')
      await frame.waitForFunction(() => document.title === 'Media library - Orvane Administration')
      check(true, 'a navigation changes the tab title')
      await frame.context().close()
    }

    // ---- The content screens ----
    {
      const adminToken = (await api('POST', '/auth/login', ADMIN)).json.token
      const ctx = {
        base,
        port,
        db,
        outDir,
        check,
        sql,
        fetchRaw,
        newPage,
        storage,
        // A signed-in administrator in English.
        adminState: await page.context().storageState(),
        adminToken,
        // The site's folder (plugins/ is found there).
        siteDir: dir,
        // One JSON call to /api…, answered as { status, json, text }.
        api,
        // A user with the administrator's password, added once.
        addUser(username, role) {
          sql(
            db,
            `INSERT OR IGNORE INTO users (username, password_hash, email, display_name, role, active, totp_enabled,
               totp_secret, totp_last_used_step, totp_recovery_codes, created_at, updated_at)
             SELECT '${username}', password_hash, '${username}@example.test', '${username}', '${role}', 1, 0, '', 0, '',
               created_at, updated_at FROM users WHERE username = 'admin'`,
          )
        },
        // The storage state of a browser signed in as `username`.
        async sessionFor(username, lang = 'en') {
          const reply = (await api('POST', '/auth/login', { username, password: ADMIN.password })).json
          const localStorage = [
            { name: 'token', value: reply.token },
            { name: 'user', value: JSON.stringify(reply.user) },
            { name: 'nabix_admin_lang', value: lang },
          ]
          return { cookies: [], origins: [{ origin: base, localStorage }] }
        },
      }
      for (const flow of contentFlows) await flow(ctx)
      for (const flow of siteFlows) await flow(ctx)
    }

    // ---- Sign-out, and a wrong password ----
    await page.click('.user-button')
    await page.click('.sign-out')
    await page.waitForURL(base + '/admin/login')
    check((await storage(page, 'token')) === null && (await storage(page, 'user')) === null, 'sign-out clears token and user')
    await page.fill('input[name="username"]', ADMIN.username)
    await page.fill('input[name="password"]', 'not-the-password')
    check((await page.getAttribute('input[name="password"]', 'autocomplete')) === 'current-password', 'the password field is current-password')
    await page.click('button[type="submit"]')
    await page.getByText('Invalid username or password').waitFor()
    check(page.url() === base + '/admin/login', 'a wrong password shows "Invalid username or password" and stays')

    // ---- A viewer ----
    sql(
      db,
      `INSERT INTO users (username, password_hash, email, display_name, role, active, totp_enabled,
         totp_secret, totp_last_used_step, totp_recovery_codes, created_at, updated_at)
       SELECT 'reader', password_hash, 'reader@example.test', 'Reader', 'viewer', 1, 0, '', 0, '',
         created_at, updated_at FROM users WHERE username = 'admin'`,
    )
    await page.fill('input[name="username"]', 'reader')
    await page.fill('input[name="password"]', ADMIN.password)
    await page.click('button[type="submit"]')
    await page.waitForURL(base + '/admin/')
    await page.locator('.sidebar .menu-group').first().waitFor()
    const viewerLinks = await page.locator('.sidebar .menu-item').evaluateAll((els) => els.map((e) => e.dataset.key))
    check(
      !viewerLinks.some((k) => ['users', 'theme-store', 'plugin-store', 'updates'].includes(k) || k.startsWith('tools:')) &&
        viewerLinks.includes('profile'),
      'the menu hides administrator entries from a viewer',
    )
    await page.goto(base + '/admin/tools')
    await page.waitForURL(base + '/admin/users/profile')
    check(true, 'a viewer is sent from /admin/tools to /admin/users/profile')
    await page.click('.user-button')
    await page.click('.sign-out')
    await page.waitForURL(base + '/admin/login')

    // ---- Two-factor sign-in ----
    sql(db, `UPDATE users SET totp_enabled = 1, totp_secret = '${encryptSecret(JWT_SECRET, TOTP_SECRET)}' WHERE username = 'admin'`)
    await page.fill('input[name="username"]', ADMIN.username)
    await page.fill('input[name="password"]', ADMIN.password)
    await page.click('button[type="submit"]')
    const code = page.locator('input[name="code"]')
    await code.waitFor()
    check((await code.getAttribute('autocomplete')) === 'one-time-code', 'the second step asks for a one-time code')
    await page.click('.switch-code')
    check((await code.getAttribute('autocomplete')) === 'off', 'the second step switches to a recovery code')
    await page.click('.switch-code')
    await code.fill('12345')
    await page.click('button[type="submit"]')
    await page.locator('.form-error').waitFor()
    check((await page.locator('.form-error').textContent()).includes('Invalid verification code'), 'a wrong code is refused with the server message')
    await code.fill(execFileSync('oathtool', ['--totp', '-b', TOTP_SECRET], { encoding: 'utf8' }).trim())
    await page.click('button[type="submit"]')
    await page.waitForURL(base + '/admin/')
    await page.locator('.sidebar .menu-group').first().waitFor()
    check((await storage(page, 'token')) !== null, 'a correct oathtool code signs in')
    await page.context().close()

    // ---- Tokens that cannot serve ----
    const now = Math.floor(Date.now() / 1000)
    const header = b64url({ alg: 'HS256', typ: 'JWT' })
    const tokens = {
      garbage: 'not-a-token',
      expired: `${header}.${b64url({ user_id: 1, role: 'admin', exp: now - 60 })}.c2ln`,
      'wrongly signed': `${header}.${b64url({ user_id: 1, role: 'admin', exp: now + 3600 })}.c2ln`,
    }
    for (const [kind, token] of Object.entries(tokens)) {
      const p = await newPage()
      await p.goto(base + '/admin/login')
      await p.evaluate((t) => {
        localStorage.setItem('token', t)
        localStorage.setItem('user', JSON.stringify({ id: 1, username: 'admin', role: 'admin' }))
        localStorage.setItem('nabix_admin_lang', 'en')
      }, token)
      let loginLoads = 0
      p.on('request', (r) => {
        if (r.resourceType() === 'document' && new URL(r.url()).pathname === '/admin/login') loginLoads++
      })
      await p.goto(base + '/admin/posts')
      await p.waitForURL(base + '/admin/login')
      await p.locator('input[name="username"]').waitFor()
      await p.waitForLoadState('networkidle')
      check(
        (await storage(p, 'token')) === null && (await storage(p, 'user')) === null && (await storage(p, 'nabix_admin_lang')) === 'en',
        `a ${kind} token lands on /admin/login with storage cleared`,
      )
      // The unreadable and expired tokens never leave the browser; the
      // server's 401s to the parallel calls of the layout redirect once.
      const want = kind === 'wrongly signed' ? 1 : 0
      check(loginLoads === want, `a ${kind} token loads /admin/login ${want} time(s) (saw ${loginLoads})`)
      await p.context().close()
    }

    check(scriptErrors.length === 0, 'the console shows no script error' + (scriptErrors.length ? ': ' + scriptErrors.join(' | ') : ''))
  } finally {
    if (browser) await browser.close().catch(() => {})
    child.kill('SIGTERM')
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)))
    if (failures > 0) console.log(serverLog.split('\n').slice(-30).join('\n'))
    rmSync(dir, { recursive: true, force: true })
  }
  if (failures > 0) {
    console.log(`${failures} check(s) failed`)
    process.exit(1)
  }
  console.log('all checks passed')
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
