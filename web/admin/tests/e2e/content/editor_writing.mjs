// Writing in the editor as an owner does: the format bar over selected text
// (bold, italic, inline code, a link added, edited and removed, Ctrl+K in
// the canvas), saving with Ctrl+S and the note each save leaves, the
// browser's question before unsaved work is lost, and a table reshaped from
// its own bar; each checked in what the server stores and compiles.

import { asDocument, nodesOf } from './documents.mjs'

// Each text node's text with the types of its marks, and the link's attributes.
function markedTexts(doc) {
  return nodesOf(doc)
    .filter((n) => n.type === 'text')
    .map((n) => ({ text: n.text, marks: (n.marks ?? []).map((m) => m.type), link: (n.marks ?? []).find((m) => m.type === 'link')?.attrs }))
}

async function storedPost(ctx, id) {
  return (await ctx.api('GET', `/admin/posts/${id}`, undefined, ctx.adminToken)).json?.data?.post ?? {}
}

export default async function (ctx) {
  const { base, check } = ctx
  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  const canvas = page.locator('.canvas .ProseMirror')
  const bar = page.locator('.format-bar')
  const note = page.locator('.save-note')
  const saveAnswer = (method) =>
    page.waitForResponse((r) => new URL(r.url()).pathname.startsWith('/api/admin/posts') && r.request().method() === method && !r.url().includes('preview'))

  // Selects `text` in the canvas the way a drag of the mouse does (the
  // browser's selection, which the editor follows); `collapse` puts the
  // cursor in its middle instead.
  const select = (text, collapse = false) =>
    page.evaluate(
      ({ text, collapse }) => {
        const root = document.querySelector('.canvas .ProseMirror')
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT)
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const at = n.data.indexOf(text)
          if (at < 0) continue
          const range = document.createRange()
          if (collapse) {
            range.setStart(n, at + 1)
            range.setEnd(n, at + 1)
          } else {
            range.setStart(n, at)
            range.setEnd(n, at + text.length)
          }
          root.focus()
          const sel = window.getSelection()
          sel.removeAllRanges()
          sel.addRange(range)
          return true
        }
        return false
      },
      { text, collapse },
    )

  // ---- The format bar ----
  await page.goto(base + '/admin/posts/create')
  await canvas.waitFor()
  await page.fill('input[name="title"]', 'Formatting flow post')
  await canvas.click()
  await page.keyboard.type('Bold then italic then code then link then plain.')
  check((await bar.count()) === 0, 'with nothing selected the format bar does not show')
  for (const [word, mark, tag] of [
    ['Bold', 'bold', 'strong'],
    ['italic', 'italic', 'em'],
    ['code', 'code', 'code'],
  ]) {
    await select(word)
    await bar.waitFor()
    await bar.locator(`[data-format="${mark}"]`).click()
    await canvas.locator(tag, { hasText: word }).waitFor()
    const pressed = await bar
      .locator(`[data-format="${mark}"][aria-pressed="true"]`)
      .waitFor()
      .then(() => true, () => false)
    check(pressed, `selected text made ${mark} from the format bar shows the button pressed`)
  }

  // Ctrl+K in the canvas opens the link control, not the quick jump.
  await select('link')
  await bar.waitFor()
  await page.keyboard.press('Control+k')
  const address = bar.locator('input[name="link_href"]')
  await address.waitFor()
  check(
    (await page.locator('input[name="quick_jump"]').count()) === 0 && (await address.evaluate((el) => el === document.activeElement)),
    'Ctrl+K in the canvas opens the link control with the address field focused, and no quick jump',
  )
  await address.fill('javascript:alert(1)')
  await address.press('Enter')
  await bar.locator('.link-error').waitFor()
  check((await canvas.locator('a').count()) === 0, 'an address the site would drop is refused with a message')
  await address.fill('example.com/docs')
  await bar.locator('input[name="link_new_tab"]').check()
  await address.press('Enter')
  await canvas.locator('a[href="https://example.com/docs"][target="_blank"]', { hasText: 'link' }).waitFor()
  check(true, 'a link to a bare host name opening in a new tab is added to the selected word')

  // Elsewhere Ctrl+K stays the quick jump's.
  await page.click('input[name="title"]')
  await page.keyboard.press('Control+k')
  await page.locator('input[name="quick_jump"]').waitFor()
  await page.keyboard.press('Escape')
  await page.locator('input[name="quick_jump"]').waitFor({ state: 'detached' })
  check(true, 'Ctrl+K outside the canvas opens the quick jump')

  // Ctrl+S saves a new item as a draft, says so, and opens its edit path.
  const created = saveAnswer('POST')
  await page.keyboard.press('Control+s')
  const createdSent = (await created).request().postDataJSON()
  await page.waitForURL(/\/admin\/posts\/edit\/\d+$/)
  const postId = Number(page.url().match(/edit\/(\d+)$/)[1])
  await note.filter({ hasText: 'Draft saved' }).waitFor()
  check(createdSent.status === 'draft', 'Ctrl+S saves a new post as a draft and the edit screen says "Draft saved"')

  let stored = await storedPost(ctx, postId)
  const texts = markedTexts(asDocument(stored.content_json))
  const marksOf = (word) => texts.find((x) => x.text === word)
  check(
    marksOf('Bold')?.marks.join() === 'bold' &&
      marksOf('italic')?.marks.join() === 'italic' &&
      marksOf('code')?.marks.join() === 'code' &&
      marksOf('link')?.link?.href === 'https://example.com/docs' &&
      marksOf('link')?.link?.target === '_blank',
    'content_json holds bold, italic and code marks and a link mark with href and target _blank: ' + JSON.stringify(texts),
  )
  check(
    stored.content_html?.includes(
      '<p><strong>Bold</strong> then <em>italic</em> then <code>code</code> then ' +
        '<a href="https://example.com/docs" target="_blank" rel="noopener noreferrer">link</a> then plain.</p>',
    ),
    'the server compiles them to <strong>, <em>, <code> and a link with rel="noopener noreferrer": ' + stored.content_html,
  )

  // The cursor in a link offers it for editing, filled in.
  await canvas.locator('a', { hasText: 'link' }).waitFor()
  await select('link', true)
  await bar.waitFor()
  await bar.locator('[data-format="link"]').click()
  await address.waitFor()
  check(
    (await address.inputValue()) === 'https://example.com/docs' && (await bar.locator('input[name="link_new_tab"]').isChecked()),
    'the link control opens on an existing link with its address and new-tab choice',
  )
  await address.fill('/about')
  await bar.locator('input[name="link_new_tab"]').uncheck()
  await bar.locator('[data-action="apply-link"]').click()
  await canvas.locator('a[href="/about"]:not([target])', { hasText: 'link' }).waitFor()
  check((await canvas.locator('a').count()) === 1, 'editing the whole link changes its address and drops the new tab')
  const edited = saveAnswer('PUT')
  await page.keyboard.press('Control+s')
  check((await edited).request().postDataJSON().status === 'draft', 'Ctrl+S on a draft saves a draft')
  await note.filter({ hasText: 'Draft saved' }).waitFor()
  stored = await storedPost(ctx, postId)
  check(stored.content_html?.includes('then <a href="/about">link</a> then'), 'the edited link is stored as <a href="/about">: ' + stored.content_html)

  await select('link', true)
  await bar.waitFor()
  await page.keyboard.press('Control+k')
  await bar.locator('[data-action="remove-link"]').click()
  await canvas.locator('a').waitFor({ state: 'detached' })
  check((await canvas.textContent()).includes('then link then'), 'removing the link keeps its text')

  // Publishing and updating say so; Ctrl+S on a published post updates it.
  const published = saveAnswer('PUT')
  await page.click('[data-action="publish"]')
  await published
  await note.filter({ hasText: 'Published' }).waitFor()
  stored = await storedPost(ctx, postId)
  check(stored.status === 'published' && !stored.content_html?.includes('<a '), 'Publish shows "Published"; the stored post has no link left')
  await canvas.click()
  await page.keyboard.press('Control+End')
  await page.keyboard.type(' More.')
  const updated = saveAnswer('PUT')
  await page.keyboard.press('Control+s')
  check((await updated).request().postDataJSON().status === 'published', 'Ctrl+S on a published post sends an update that keeps it published')
  await note.filter({ hasText: 'Updated' }).waitFor()
  check((await storedPost(ctx, postId)).content_html?.includes('More.'), 'the update says "Updated" and is stored')

  // ---- Unsaved work and the tab closing ----
  await canvas.click()
  await page.keyboard.press('Control+End')
  await page.keyboard.type(' Unsaved.')
  const firstEvent = (p) =>
    Promise.race([p.waitForEvent('dialog').then((d) => ({ dialog: d })), p.waitForEvent('close').then(() => ({ closed: true }))])
  let outcome = firstEvent(page)
  await page.close({ runBeforeUnload: true })
  let seen = await outcome
  check(seen.dialog?.type() === 'beforeunload', 'closing the tab with unsaved changes asks first')
  if (seen.dialog) await seen.dialog.dismiss()
  check(!page.isClosed() && (await canvas.textContent()).includes('Unsaved.'), 'staying keeps the unsaved text')
  await page.keyboard.press('Control+s')
  await note.filter({ hasText: 'Updated' }).waitFor()
  await page.locator('.unsaved').waitFor({ state: 'detached' })
  outcome = firstEvent(page)
  await page.close({ runBeforeUnload: true })
  seen = await outcome
  if (seen.dialog) await seen.dialog.accept()
  check(seen.closed === true, 'once saved, the tab closes without a question')
  await page.context().close()

  // ---- A table reshaped from its bar ----
  const tab = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  const tcanvas = tab.locator('.canvas .ProseMirror')
  const tbar = tab.locator('.table-bar')
  const cell = (r, c) => tcanvas.locator(`table tr:nth-child(${r}) > :nth-child(${c})`)
  const shape = () =>
    tcanvas.locator('table').evaluate((t) => [...t.rows].map((row) => [...row.cells].map((c) => c.tagName.toLowerCase()).join(' ')).join(' / '))
  const act = async (r, c, action) => {
    await cell(r, c).click()
    await tbar.waitFor()
    await tbar.locator(`[data-table="${action}"]`).click()
  }
  const typeIn = async (r, c, text) => {
    await cell(r, c).click()
    await tab.keyboard.type(text)
  }
  await tab.goto(base + '/admin/posts/create')
  await tcanvas.waitFor()
  await tab.fill('input[name="title"]', 'Table flow post')
  // A line before the table, which the table's bar must leave clickable.
  await tcanvas.click()
  await tab.keyboard.type('Line above')
  await tab.keyboard.press('Enter')
  await tab.click('.inserter [data-block="table"]')
  const form = tab.locator('.inserter-dialog[data-form="table"]')
  await form.locator('input[name="rows"]').fill('2')
  await form.locator('input[name="cols"]').fill('2')
  await form.locator('[data-action="confirm"]').click()
  await tcanvas.locator('table th').first().waitFor()
  await typeIn(1, 1, 'Name')
  await typeIn(1, 2, 'Size')
  await typeIn(2, 1, 'a')
  await typeIn(2, 2, '1')

  const steps = []
  const step = async (what, r, c, action, want) => {
    await act(r, c, action)
    await tab.waitForFunction(
      (want) =>
        [...document.querySelector('.canvas .ProseMirror table').rows].map((row) => [...row.cells].map((x) => x.tagName.toLowerCase()).join(' ')).join(' / ') ===
        want,
      want,
    ).catch(() => {})
    const got = await shape()
    steps.push(got === want ? null : `${what}: ${got}`)
  }
  await step('row below', 2, 2, 'addRowAfter', 'th th / td td / td td')
  await typeIn(3, 1, 'b')
  await typeIn(3, 2, '2')
  await step('column right', 1, 2, 'addColumnAfter', 'th th th / td td td / td td td')
  await typeIn(1, 3, 'Note')
  await step('remove row', 2, 1, 'deleteRow', 'th th th / td td td')
  await step('column left', 1, 1, 'addColumnBefore', 'th th th th / td td td td')
  await step('remove column', 1, 1, 'deleteColumn', 'th th th / td td td')
  await step('row above', 2, 1, 'addRowBefore', 'th th th / td td td / td td td')
  await step('remove that row', 2, 1, 'deleteRow', 'th th th / td td td')
  await step('header row off', 2, 1, 'toggleHeaderRow', 'td td td / td td td')
  check(steps.every((s) => s === null), 'the table bar adds and removes rows and columns and switches the header row: ' + steps.filter(Boolean).join(' | '))
  // With the bar shown, the centre of the line above is the line, not the bar.
  await cell(1, 1).click()
  await tbar.waitFor()
  const above = await tcanvas.locator('p', { hasText: 'Line above' }).evaluate((p) => {
    const range = document.createRange()
    range.selectNodeContents(p)
    const r = range.getBoundingClientRect()
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
    return { line: p.contains(hit), hit: hit ? hit.className || hit.tagName : 'nothing' }
  })
  check(above.line, `with the table bar shown, the line above the table takes its clicks (hit: ${above.hit})`)
  // The bar follows the editor's state on its next render: wait for it.
  const headerOff = await tbar
    .locator('[data-table="toggleHeaderRow"][aria-pressed="false"]')
    .waitFor({ timeout: 10000 })
    .then(() => true)
    .catch(() => false)
  check(headerOff, 'the header-row button shows the header off')

  const tableSave = tab.waitForResponse((r) => r.url().endsWith('/api/admin/posts') && r.request().method() === 'POST')
  await tab.click('[data-action="save-draft"]')
  await tableSave
  await tab.waitForURL(/\/admin\/posts\/edit\/\d+$/)
  const tableId = Number(tab.url().match(/edit\/(\d+)$/)[1])
  const body = '<tr><td><p>b</p></td><td><p>2</p></td><td><p><br /></p></td></tr></tbody></table>'
  let html = (await storedPost(ctx, tableId)).content_html ?? ''
  check(
    html.includes('<table class="pm-table"><tbody><tr><td><p>Name</p></td><td><p>Size</p></td><td><p>Note</p></td></tr>' + body),
    'the reshaped table without a header row compiles to plain cells: ' + html,
  )
  await tcanvas.locator('table').waitFor()
  await act(1, 1, 'toggleHeaderRow')
  await tcanvas.locator('table tr:first-child > th').first().waitFor()
  const headerSave = tab.waitForResponse((r) => r.url().endsWith(`/api/admin/posts/${tableId}`) && r.request().method() === 'PUT')
  await tab.click('[data-action="save-draft"]')
  await headerSave
  html = (await storedPost(ctx, tableId)).content_html ?? ''
  check(
    html.includes('<table class="pm-table"><tbody><tr><th><p>Name</p></th><th><p>Size</p></th><th><p>Note</p></th></tr>' + body),
    'with the header row switched on again the first row compiles to <th> cells: ' + html,
  )
  await tab.context().close()
}
