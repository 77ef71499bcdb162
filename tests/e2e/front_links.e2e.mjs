// The public site as a visitor meets it: a post whose title holds URL-reserved
// characters is reached from its card on the home page, in Debian's Chromium.
//   node front_links.e2e.mjs <nabix executable> <admin app folder>
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdtempSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const [binary, adminDir] = process.argv.slice(2)
if (!binary || !adminDir) {
  console.error('usage: front_links.e2e.mjs <nabix> <web/admin folder>')
  process.exit(2)
}
// playwright-core is installed with the administration application.
const { chromium } = createRequire(join(adminDir, 'package.json'))('playwright-core')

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
const TITLE = "What's new? 50% off / now #1"

let failures = 0
function check(cond, what) {
  console.log((cond ? 'ok   ' : 'FAIL ') + what)
  if (!cond) failures++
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

async function waitForHealth(base, child) {
  for (;;) {
    if (child.exitCode !== null) throw new Error('server exited with ' + child.exitCode)
    try {
      if ((await fetch(base + '/health')).status === 200) return
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50))
  }
}

async function api(base, token, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: 'Bearer ' + token } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await res.text()
  if (res.status >= 300) throw new Error(`${method} ${path}: ${res.status} ${text}`)
  return JSON.parse(text)
}

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'nabix-front-e2e-'))
  const port = await freePort()
  const base = `http://127.0.0.1:${port}`
  const child = spawn(binary, [], {
    cwd: dir,
    env: {
      PATH: process.env.PATH,
      PORT: String(port),
      TZ: 'UTC',
      JWT_SECRET: randomBytes(24).toString('hex'),
      DEFAULT_LANG: 'en',
      NABIX_ADMIN_USER: 'admin',
      NABIX_ADMIN_PASSWORD: 'front-e2e-pw',
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  let serverLog = ''
  child.stderr.on('data', (d) => (serverLog += d))
  let browser
  try {
    await waitForHealth(base, child)
    const login = await api(base, null, 'POST', '/api/auth/login', { username: 'admin', password: 'front-e2e-pw' })
    const token = login.token ?? login.data?.token
    const created = await api(base, token, 'POST', '/api/admin/posts', {
      type: 'post',
      status: 'published',
      title: TITLE,
      lang: 'en',
      content_html: '<p>Reserved characters in the title.</p>',
    })
    const post = created.data ?? created
    check(!/[/?#%]/.test(post.slug), `the generated slug holds none of / ? # % (${post.slug})`)

    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_FLAGS })
    const page = await browser.newPage()
    for (const structure of ['', '/%postname%', '/%year%/%monthnum%/%postname%/', '/%category%/%postname%.html']) {
      await api(base, token, 'POST', '/api/admin/options', { permalink_structure: structure })
      const home = await page.goto(base + '/')
      check(home.status() === 200, `[${structure}] the home page answers 200`)
      const card = page.getByRole('link', { name: TITLE }).first()
      check((await card.count()) === 1, `[${structure}] the home page has a link named by the title`)
      const [answer] = await Promise.all([page.waitForNavigation(), card.click()])
      check(answer && answer.status() === 200, `[${structure}] its link answers 200 (${page.url()})`)
      check((await page.title()).includes(TITLE), `[${structure}] the page reached is the post`)
    }
  } finally {
    if (browser) await browser.close()
    child.kill('SIGTERM')
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)))
    rmSync(dir, { recursive: true, force: true })
  }
  if (failures > 0) {
    console.log(serverLog.slice(-4000))
    process.exit(1)
  }
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
