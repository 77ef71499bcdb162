// Small things a new owner notices: the application's icon on the first
// load, counts in the singular, and e-mail addresses that wrap only
// between their parts.

// Where a wrapped element's text starts a new line: each character whose
// box sits lower than the one before it, with the text before and after.
function lineBreaks(el) {
  const text = el.textContent
  const breaks = []
  let top = null
  let offset = 0
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
  for (let node; (node = walker.nextNode()); ) {
    for (let i = 0; i < node.length; i++, offset++) {
      const range = document.createRange()
      range.setStart(node, i)
      range.setEnd(node, i + 1)
      const box = range.getBoundingClientRect()
      if (top !== null && box.top > top + 2) breaks.push([text.slice(0, offset), text.slice(offset)])
      top = box.top
    }
  }
  return breaks
}

export default async function (ctx) {
  const { base, check, api, adminToken } = ctx

  // ---- The icon: named by the page, served from the application ----
  {
    const page = await ctx.newPage({ locale: 'en-GB' })
    const missing = []
    page.on('response', (r) => {
      if (r.status() === 404) missing.push(new URL(r.url()).pathname)
    })
    await page.goto(base + '/admin/login', { waitUntil: 'networkidle' })
    const icon = await page.evaluate(() => document.querySelector('link[rel="icon"]')?.href ?? '')
    const served = icon.startsWith(base + '/admin/') ? await fetch(icon) : null
    check(
      served?.status === 200 && served.headers.get('content-type').startsWith('image/svg+xml') && (await served.text()).includes('<svg'),
      `the page names its icon, served from the application (${icon})`,
    )
    check(!missing.includes('/favicon.ico'), 'the first load asks for no /favicon.ico' + (missing.length ? ': 404 for ' + missing.join() : ''))
    await page.context().close()
  }

  // ---- Counts and addresses in the user list ----
  const email = 'averyverylongmailboxname.fortestingpurposes@mail.somelongdomainname.example.test'
  const made = await api('POST', '/admin/users', { username: 'wrapping-mail', email, display_name: 'Wrapping mail', role: 'viewer', password: 'wrapping-pw-1' }, adminToken)
  if (made.status !== 200) throw new Error('adding the user failed: ' + made.text)
  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 390, height: 844 } })
  await page.goto(base + '/admin/users')
  await page.locator('.total').waitFor()
  await page.fill('input[name="keyword"]', 'wrapping-mail')
  await page.press('input[name="keyword"]', 'Enter')
  await page.locator('.total', { hasText: /^\s*1 user\s*$/ }).waitFor()
  check(true, 'one user found is "1 user"')
  const cell = page.locator('.users-table tr[data-username="wrapping-mail"] .email')
  const breaks = await cell.evaluate(lineBreaks)
  const inWord = breaks.filter(([before, after]) => !before.endsWith('@') && !after.startsWith('.'))
  check(
    breaks.length > 0 && inWord.length === 0 && (await cell.textContent()) === email,
    `at 390 px a long address wraps after "@" or before "." only: ${breaks.map(([b]) => b.length).join(',')}` +
      (inWord.length ? ' — in a word at ' + inWord.map(([b, a]) => b.slice(-4) + '|' + a.slice(0, 4)).join(' ') : ''),
  )
  await page.context().close()
}
