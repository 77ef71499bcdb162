// The screens on a phone (390 × 844): the editor's canvas first with
// the block panel behind a button, lists as cards with their actions in
// view, and the top bar in one row.

const noSideways = (page) => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)

export default async function (ctx) {
  const { base, check } = ctx
  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 390, height: 844 } })

  // ---- The editor ----
  await page.goto(base + '/admin/posts/create')
  const canvas = page.locator('.canvas .ProseMirror')
  await canvas.waitFor()
  const panel = page.locator('.editor-side.left')
  const canvasTop = (await canvas.boundingBox()).y
  check(canvasTop < 422 && !(await panel.isVisible()), `at 390 px the canvas starts in the upper half (${Math.round(canvasTop)} px down) with the block panel closed`)
  await page.click('[data-action="open-inserter"]')
  await panel.waitFor()
  const box = await panel.boundingBox()
  check(box.x === 0 && box.width === 390 && (await noSideways(page)), 'the button opens the block panel over the page')
  await panel.locator('.inserter-entry[data-block="heading"]').click()
  await panel.waitFor({ state: 'hidden' })
  await page.locator('.canvas .ProseMirror h2').waitFor()
  check(true, 'picking a block inserts it and closes the panel')
  await page.click('[data-action="open-inserter"]')
  await page.click('[data-action="close-inserter"]')
  await panel.waitFor({ state: 'hidden' })
  check(true, 'the block panel closes from its own button')

  // ---- Lists: each row a card, its actions on screen ----
  // The file repository's own flow stubs its list: one real file here.
  const form = new FormData()
  form.append('file', new Blob(['a file for the phone list']), 'phone-list.txt')
  const upload = await fetch(base + '/api/admin/files/upload', { method: 'POST', headers: { Authorization: 'Bearer ' + ctx.adminToken }, body: form })
  if (!upload.ok) throw new Error('uploading a file failed: ' + (await upload.text()))
  const lists = [
    '/admin/posts', '/admin/pages', '/admin/users', '/admin/categories', '/admin/files',
    '/admin/tools?tab=redirects', '/admin/tools?tab=rootfiles', '/admin/tools?tab=apis',
  ]
  const wrong = []
  for (const path of lists) {
    await page.goto(base + path)
    const row = page.locator('.list-table tbody tr[data-id]').first()
    const shown = await row.waitFor().then(() => true, () => false)
    if (!shown) {
      await page.screenshot({ path: ctx.outDir + '/phone-list-missing.png', fullPage: true })
      wrong.push(path + ': no row')
      continue
    }
    const shape = await row.evaluate((tr) => {
      const r = tr.getBoundingClientRect()
      const actions = [...tr.querySelectorAll('.row-actions a, .row-actions button')]
      const hidden = actions.filter((a) => {
        const b = a.getBoundingClientRect()
        return b.width === 0 || b.left < r.left || b.right > r.right || b.bottom > r.bottom
      })
      return {
        card: getComputedStyle(tr).display === 'flex' && getComputedStyle(tr.closest('table').tHead).display === 'none',
        inView: r.left >= 0 && r.right <= window.innerWidth,
        actions: actions.length,
        hidden: hidden.length,
      }
    })
    if (path === '/admin/posts') await page.screenshot({ path: ctx.outDir + '/posts-phone.png' })
    if (!shape.card || !shape.inView || shape.actions === 0 || shape.hidden > 0 || !(await noSideways(page))) wrong.push(path + ' ' + JSON.stringify(shape))
  }
  check(wrong.length === 0, 'at 390 px each list row is a card with all its actions in view' + (wrong.length ? ': ' + wrong.join('; ') : ''))

  // ---- The top bar ----
  const bar = await page.locator('.topbar').evaluate((el) => {
    const controls = [...el.querySelectorAll(':scope > *')].filter((c) => c.getClientRects().length > 0 && !c.classList.contains('spacer'))
    const tops = controls.map((c) => c.getBoundingClientRect()).map((r) => r.top + r.height / 2)
    return { height: el.getBoundingClientRect().height, spread: Math.max(...tops) - Math.min(...tops), n: controls.length }
  })
  check(bar.height < 60 && bar.spread < 4, `at 390 px the top bar is one row: ${bar.n} controls, ${Math.round(bar.height)} px high`)
  await page.context().close()
}
