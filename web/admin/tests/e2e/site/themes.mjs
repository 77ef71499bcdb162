// The themes screen, the theme documentation and the studio against the
// real server: a second theme, copied from the repository's default theme
// before the server starts, is activated on the themes screen, edited in the
// studio and seen at "/". No call is stubbed.
import { cpSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

const SECOND = { id: 'e2e-second', name: 'E2E Second Theme' }
// Printed by index.html's hero from the second theme's [config].
const BADGE = 'Second theme at work'
const MARKER = 'Edited in the studio 42'

// The site folder gets themes/<SECOND.id>: the default theme with its own
// name, description and hero badge.
export function secondThemeFixture(siteDir) {
  const source = fileURLToPath(new URL('../../../../../themes/default/', import.meta.url))
  const target = join(siteDir, 'themes', SECOND.id)
  cpSync(source, target, { recursive: true })
  const manifest = join(target, 'theme.toml')
  const text = readFileSync(manifest, 'utf8')
    .replace(/^name = .*$/m, `name = "${SECOND.name}"`)
    .replace(/^description = .*$/m, 'description = "A copy of the default theme for the browser tests."')
    .replace(/^hero_badge = .*$/m, `hero_badge = "${BADGE}"`)
  if (!text.includes(BADGE) || !text.includes(SECOND.name)) throw new Error('the default theme.toml changed shape')
  writeFileSync(manifest, text)
}

export default async function (ctx) {
  const { base, check, api, adminToken } = ctx
  const home = async () => (await fetch(base + '/')).text()
  const themesOf = async () => (await api('GET', '/admin/themes', undefined, adminToken)).json.data
  const noSideways = (page) => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)

  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1440, height: 900 } })

  // ---- Themes screen: cards and activation ----
  await page.goto(base + '/admin/themes')
  const card = (id) => page.locator(`.theme-card[data-theme-id="${id}"]`)
  await card(SECOND.id).waitFor()
  check(
    (await card('default').locator('[data-badge="active"]').count()) === 1 && (await card(SECOND.id).locator('[data-badge="active"]').count()) === 0,
    'the themes screen shows both themes with the default one active',
  )
  const secondText = await card(SECOND.id).textContent()
  check(
    secondText.includes(SECOND.name) && secondText.includes('A copy of the default theme') && secondText.includes('Orvane Team'),
    'a theme card shows its name, description and author',
  )
  check(!(await home()).includes(BADGE), '"/" does not render the second theme before it is activated')
  await page.screenshot({ path: join(ctx.outDir, 'themes.png'), fullPage: true })

  const activation = page.waitForRequest((r) => r.url() === base + '/api/admin/themes/activate' && r.method() === 'POST')
  await card(SECOND.id).locator('[data-action="activate"]').click()
  check((await activation).postDataJSON()?.theme === SECOND.id, 'activate posts {theme} with the theme id')
  await card(SECOND.id).locator('[data-badge="active"]').waitFor()
  const listed = await themesOf()
  check(
    listed.find((row) => row.id === SECOND.id)?.active === true && listed.find((row) => row.id === 'default')?.active === false,
    'after activation GET /api/admin/themes reports the second theme active',
  )
  check((await home()).includes(BADGE), '"/" renders the second theme once it is active')
  check((await card('default').locator('[data-action="activate"]').count()) === 1, 'the theme no longer active offers activation again')

  // ---- Create from the starter ----
  const creates = []
  page.on('request', (r) => {
    if (r.url() === base + '/api/admin/themes/create') creates.push(r)
  })
  await page.click('[data-action="new-theme"]')
  for (const bad of ['Bad_Theme', 'default']) {
    await page.fill('input[name="id"]', bad)
    await page.click('[data-action="create"]')
    await page.locator('[data-error="id"]').waitFor()
  }
  check(creates.length === 0, 'an id with capitals or an underscore, or one already installed, is refused in the browser and nothing is sent')
  await page.fill('input[name="id"]', 'e2e-made')
  await page.fill('input[name="name"]', 'Made in the browser')
  await page.fill('textarea[name="description"]', 'Created by the themes screen')
  await page.fill('input[name="author"]', 'E2E')
  await page.click('[data-action="create"]')
  await page.waitForURL(base + '/admin/themes/studio/e2e-made')
  check(
    creates.length === 1 &&
      JSON.stringify(creates[0].postDataJSON()) === JSON.stringify({ id: 'e2e-made', name: 'Made in the browser', description: 'Created by the themes screen', author: 'E2E' }),
    'create posts id, name, description and author, then opens the studio on the new theme',
  )
  await page.locator('[data-notice="inactive"]').waitFor()
  check(
    (await page.locator('[data-notice="inactive"]').textContent()).includes(SECOND.name),
    'the studio on a theme that is not active says the preview shows the active theme',
  )
  const made = (await themesOf()).find((row) => row.id === 'e2e-made')
  check(made?.name === 'Made in the browser' && made?.version === '1.0.0' && made?.active === false, 'the new theme is installed, version 1.0.0, not active')

  // ---- Studio on the active second theme ----
  const tokenAnswer = page.waitForResponse((r) => r.url() === base + '/api/admin/studio/preview-token')
  const explorerList = (type) => page.waitForResponse((r) => r.url() === base + `/api/admin/posts?type=${type}&page=1&page_size=20`)
  const explorerLists = Promise.all([explorerList('page'), explorerList('post')])
  await page.goto(base + '/admin/studio/' + SECOND.id)
  const token = (await (await tokenAnswer).json()).data.preview_token
  const frame = page.locator('iframe.preview-frame')
  await frame.waitFor()
  const src = new URL(await frame.getAttribute('src'))
  check(
    src.origin === base && src.pathname === '/' && src.searchParams.get('_studio_preview') === SECOND.id &&
      /^\d+$/.test(src.searchParams.get('_t') ?? '') && src.searchParams.get('_preview_token') === token,
    'the preview shows "/" on the site\'s origin with _studio_preview, _t and the preview token',
  )
  check((await page.locator('[data-notice="inactive"]').count()) === 0, 'the studio on the active theme shows no inactive-theme notice')
  await page.locator('[data-quick-link]').first().waitFor()
  const links = await page.locator('[data-quick-link]').evaluateAll((els) => els.map((e) => e.dataset.quickLink))
  check(links.join() === 'header,footer,base,style', 'the quick links name the header, footer, base layout and style sheet: ' + links.join())
  await explorerLists
  check(true, 'the explorer asks for pages and posts with page=1&page_size=20')

  // More posts than one page: the explorer loads the next on demand.
  const postTotal = (await api('GET', '/admin/posts?type=post&page=1&page_size=1', undefined, adminToken)).json.data.total
  if (postTotal > 20) {
    const more = page.waitForRequest((r) => r.url() === base + '/api/admin/posts?type=post&page=2&page_size=20')
    await page.click('[data-more="post"]')
    await more
    await page.waitForFunction((n) => document.querySelectorAll('[data-list="post"] [data-item-id]').length === n, Math.min(postTotal, 40))
    check(true, `the explorer loads the second page of posts on demand (${postTotal} posts)`)
  } else {
    await page.waitForFunction((n) => document.querySelectorAll('[data-list="post"] [data-item-id]').length === n, postTotal)
    check((await page.locator('[data-more="post"]').count()) === 0, 'the explorer offers no more posts when all are listed')
  }

  // A snapshot before the edit, shown in the server's order with its time.
  await page.click('[data-tab="history"]')
  await page.fill('[data-history="snapshots"] input[name="note"]', 'before the e2e edit')
  const snapshotPost = page.waitForResponse((r) => r.url() === base + `/api/admin/themes/${SECOND.id}/snapshots` && r.request().method() === 'POST')
  await page.click('[data-history="snapshots"] [data-action="create"]')
  const snapshotId = (await (await snapshotPost).json()).data.snapshot_id
  const snapshotRow = page.locator(`[data-history="snapshots"] li[data-id="${snapshotId}"]`)
  await snapshotRow.waitFor()
  check(
    /before the e2e edit/.test(await snapshotRow.textContent()) && /\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(await snapshotRow.textContent()),
    'a snapshot taken with a note is listed with its note and time stamp',
  )

  // Edit views/index.html in the code tab and save it.
  await page.click('.tree-row.file[data-path="views/index.html"]')
  const editor = page.locator('.code-editor[data-path="views/index.html"] .cm-content')
  await editor.waitFor()
  await editor.click()
  await page.keyboard.press('Control+Home')
  await page.keyboard.press('ArrowDown')
  await page.keyboard.press('ArrowDown')
  await page.keyboard.press('End')
  await page.keyboard.press('Enter')
  await page.keyboard.type(MARKER)
  await page.locator('[data-doc="file:views/index.html"] [data-unsaved]').waitFor()
  check(true, 'an edit marks the open file unsaved')

  // Leaving with unsaved changes asks first; staying keeps the edit.
  await page.click('.sidebar .menu-item[data-key="themes"]')
  await page.locator('.dialog', { hasText: 'unsaved changes' }).waitFor()
  await page.click('.dialog .btn:not(.primary)')
  check(page.url() === base + '/admin/studio/' + SECOND.id, 'leaving the studio with unsaved changes asks, and cancelling stays')

  const save = page.waitForRequest((r) => r.url() === base + `/api/admin/themes/${SECOND.id}/file` && r.method() === 'POST')
  await page.click('.doc-toolbar [data-action="save"]')
  const saved = await save
  const savedBody = saved.postDataJSON()
  const lines = String(savedBody?.content ?? '').split('\n')
  check(
    savedBody?.path === 'views/index.html' && lines[2] === '{% block content %}' && lines[3] === MARKER,
    'save posts {path, content} with the typed line in its place',
  )
  check((await (await saved.response()).json()).message === 'File saved successfully', 'the server saved the file')
  await page.locator('[data-doc="file:views/index.html"] [data-unsaved]').waitFor({ state: 'detached' })
  check(true, 'after saving the file is no longer marked unsaved')
  check((await home()).includes(MARKER), 'saving views/index.html in the studio changes "/"')
  await page.click('[data-tab="preview"]')
  await page.frameLocator('iframe.preview-frame').getByText(MARKER).waitFor()
  check(true, 'the preview refreshes after the save and shows the change')
  await page.screenshot({ path: join(ctx.outDir, 'studio.png') })

  // A template that does not compile is refused, and the file stays.
  await page.click('[data-tab="code"]')
  await editor.click()
  await page.keyboard.press('Control+End')
  await page.keyboard.type('{% endfor')
  const badSave = page.waitForResponse((r) => r.url() === base + `/api/admin/themes/${SECOND.id}/file` && r.request().method() === 'POST')
  await page.click('.doc-toolbar [data-action="save"]')
  const refused = await badSave
  await page.locator('.dialog').waitFor()
  const shownError = await page.locator('.dialog .dialog-message').textContent()
  check(refused.status() === 400 && shownError === (await refused.json()).message, 'a view that does not compile is refused with the server\'s message: ' + shownError)
  await page.click('.dialog .btn.primary')
  check((await page.locator('[data-doc="file:views/index.html"] [data-unsaved]').count()) === 1, 'the refused edit stays in the editor, marked unsaved')
  check((await home()).includes(MARKER), 'the site keeps the last good view')

  // Restore the snapshot: confirmed, the theme and the editor go back.
  await page.click('[data-tab="history"]')
  const restore = page.waitForRequest((r) => r.url() === base + `/api/admin/themes/${SECOND.id}/snapshots/restore`)
  await snapshotRow.locator('[data-action="restore"]').click()
  await page.locator('.dialog', { hasText: snapshotId }).waitFor()
  await page.click('.dialog .btn.primary')
  check((await restore).postDataJSON()?.snapshot_id === snapshotId, 'restore posts the snapshot id after a confirmation')
  await page.locator('[data-doc="file:views/index.html"] [data-unsaved]').waitFor({ state: 'detached' })
  await page.click('[data-tab="code"]')
  await page.waitForFunction((m) => !document.querySelector('.code-editor[data-path="views/index.html"] .cm-content').textContent.includes(m), MARKER)
  check(!(await home()).includes(MARKER), 'after the restore "/" is as it was, and so is the open file')

  // A second file from the quick links: typing and undoing it clears the
  // mark once typing pauses; closing the file removes its editor.
  await page.click('[data-quick-link="header"]')
  const header = page.locator('.code-editor[data-path="views/layouts/header.html"] .cm-content')
  await header.waitFor()
  check((await page.locator('.code-editor .cm-editor').count()) === 2, 'each open file has its own editor')
  await header.click()
  await page.keyboard.press('Control+End')
  await page.keyboard.type('x')
  const headerMark = page.locator('[data-doc="file:views/layouts/header.html"] [data-unsaved]')
  await headerMark.waitFor()
  await page.keyboard.press('Backspace')
  await headerMark.waitFor({ state: 'detached' })
  check(true, 'typing back to the saved text clears the unsaved mark')
  await page.click('[data-doc="file:views/layouts/header.html"] .doc-close')
  await page.locator('.code-editor[data-path="views/layouts/header.html"]').waitFor({ state: 'detached' })
  check((await page.locator('.code-editor .cm-editor').count()) === 1, 'closing a file removes its editor')

  // Preview widths.
  await page.click('[data-tab="preview"]')
  for (const [device, width] of [['tablet', 768], ['mobile', 375]]) {
    await page.click(`[data-device="${device}"]`)
    await page.waitForFunction((w) => document.querySelector('iframe.preview-frame').getBoundingClientRect().width === w, width)
  }
  check(true, 'the preview switches to the 768 and 375 pixel widths')
  await page.click('[data-device="desktop"]')

  // ---- Page mode: permalink, inspector, HTML save, copilot ----
  const created = await api(
    'POST', '/admin/posts',
    { title: 'Studio page', slug: 'studio-page', type: 'page', status: 'published', lang: 'en', content_html: '<p>First block</p>\n<p>Second block</p>' },
    adminToken,
  )
  const studioPage = created.json.data
  await page.goto(base + `/admin/studio/${SECOND.id}?mode=page&id=${studioPage.id}`)
  await page.locator('[data-role="mode"]', { hasText: 'Studio page' }).waitFor()
  const pageSrc = new URL(await page.locator('iframe.preview-frame').getAttribute('src'))
  const studioParams = ['_studio_preview', '_t', '_preview_token'].map((k) => pageSrc.searchParams.get(k))
  for (const k of ['_studio_preview', '_t', '_preview_token']) pageSrc.searchParams.delete(k)
  check(
    pageSrc.origin === base && pageSrc.pathname + pageSrc.search === studioPage.permalink && studioParams.every(Boolean),
    `page mode previews the page at its permalink (${studioPage.permalink}) with the studio's parameters`,
  )
  const preview = page.frameLocator('iframe.preview-frame')
  await preview.getByText('Second block').waitFor()

  await page.click('[data-action="inspect"]')
  await preview.getByText('Second block').click()
  await page.locator('.target-note').waitFor()
  check(
    (await page.locator('.target-note code').textContent()) === '.prose > p:nth-of-type(2)',
    'with the inspector on, a click inside .prose targets that block by its selector',
  )
  await preview.locator('.site-header .brand').click()
  await page.locator('.target-note').waitFor({ state: 'detached' })
  check(page.url().includes('/admin/studio/'), 'a click on the shared layout targets nothing and does not navigate')
  await preview.getByText('Second block').click()
  await page.locator('.target-note').waitFor()

  // The copilot: without an AI provider the server refuses, and the panel
  // shows its message; the request names the page and the block.
  await page.click('[data-tab="copilot"]')
  const direct = await api('POST', `/admin/themes/${SECOND.id}/copilot`, { prompt: 'probe' }, adminToken)
  const copilotCall = page.waitForRequest((r) => r.url() === base + `/api/admin/themes/${SECOND.id}/copilot`)
  await page.fill('textarea[name="prompt"]', 'Make this block bolder')
  await page.click('[data-action="send"]')
  const asked = (await copilotCall).postDataJSON()
  check(
    asked.prompt === 'Make this block bolder' && asked.mode === 'page' && asked.page_id === studioPage.id && asked.apply === true &&
      asked.target_block_html === '<p>Second block</p>' && asked.target_block_selector === '.prose > p:nth-of-type(2)' && Array.isArray(asked.images),
    'the copilot is asked with the prompt, mode, page id, apply and the targeted block',
  )
  await page.locator('[data-copilot="error"]').waitFor()
  const copilotText = (await page.locator('[data-copilot="error"]').textContent()).trim()
  check(
    direct.status >= 400 && copilotText === direct.json.message,
    `without an AI provider the copilot panel shows the server's message (${direct.status} "${copilotText}")`,
  )
  await page.screenshot({ path: join(ctx.outDir, 'studio-copilot.png') })
  await page.click('[data-action="inspect"]')

  // The page's HTML in the code tab, saved through PUT /admin/posts/{id}.
  await page.click('[data-tab="code"]')
  const pageEditor = page.locator(`.code-editor[data-path*="Studio page"] .cm-content`)
  await pageEditor.waitFor()
  await pageEditor.click()
  await page.keyboard.press('Control+End')
  await page.keyboard.type(' and a third')
  const put = page.waitForRequest((r) => r.url() === base + `/api/admin/posts/${studioPage.id}` && r.method() === 'PUT')
  await page.keyboard.press('Control+s')
  const putBody = (await put).postDataJSON()
  check(
    putBody.content_html.endsWith('<p>Second block</p> and a third') && putBody.content_json?.content?.[0]?.attrs?.html === putBody.content_html,
    'Ctrl+S saves the page HTML through PUT /admin/posts/{id} with its one-block document',
  )
  await page.locator(`[data-doc="content:${studioPage.id}"] [data-unsaved]`).waitFor({ state: 'detached' })
  const publicPage = await (await fetch(base + studioPage.permalink)).text()
  check(publicPage.includes('and a third'), 'the saved HTML is on the public page')

  // Revisions of the page, with rollback.
  await page.click('[data-tab="history"]')
  const revisions = (await api('GET', `/admin/posts/${studioPage.id}/revisions`, undefined, adminToken)).json.data
  await page.locator(`[data-history="revisions"] li[data-id="${revisions[0].id}"]`).waitFor()
  const listedRevisions = await page.locator('[data-history="revisions"] li[data-id]').evaluateAll((els) => els.map((e) => e.dataset.id))
  check(listedRevisions.join() === revisions.map((r) => String(r.id)).join(), 'page mode lists the page\'s revisions in the server\'s order')
  await page.screenshot({ path: join(ctx.outDir, 'studio-page.png') })
  const first = revisions[revisions.length - 1]
  const rollback = page.waitForRequest((r) => r.url() === base + `/api/admin/posts/${studioPage.id}/revisions/${first.id}/rollback`)
  // The page cache hears nothing of a rollback; the preview, kept out of
  // it by _studio_preview, shows the restored text.
  const refreshed = page.waitForResponse((r) => r.url().startsWith(base + studioPage.permalink + '?') && r.url().includes('_studio_preview=') && r.request().resourceType() === 'document')
  await page.locator(`[data-history="revisions"] li[data-id="${first.id}"] [data-action="restore"]`).click()
  await page.click('.dialog .btn.primary')
  await rollback
  const after = await (await refreshed).text()
  await page.click('[data-tab="code"]')
  await page.waitForFunction(() => !document.querySelector('.code-editor[data-path*="Studio page"] .cm-content').textContent.includes('and a third'))
  check(after.includes('Second block') && !after.includes('and a third'), 'a confirmed rollback restores the first revision in the editor and the refreshed preview')

  // ---- Theme documentation ----
  await page.goto(base + '/admin/themes/docs')
  await page.getByRole('heading', { name: 'Folder layout and theme.toml' }).waitFor()
  const docText = await page.locator('.docs-content').textContent()
  check(
    docText.includes('/themes/active/editor-style.css') && docText.includes('.prose') && docText.includes('hook_head()'),
    'the theme documentation shows the guide in English',
  )
  check(await noSideways(page), 'the theme documentation does not scroll sideways')
  await page.screenshot({ path: join(ctx.outDir, 'theme-docs.png'), fullPage: true })
  for (const [lang, heading, fallback] of [['zh', '目录结构与 theme.toml', false], ['ja', 'Folder layout and theme.toml', true]]) {
    const other = await ctx.newPage({ storageState: await ctx.sessionFor('admin', lang) })
    await other.goto(base + '/admin/themes/docs')
    await other.getByRole('heading', { name: heading }).waitFor()
    check(
      (await other.locator('[data-notice="fallback"]').count()) === (fallback ? 1 : 0),
      `in ${lang} the guide is shown in ${fallback ? 'English, saying so' : 'Chinese'}`,
    )
    await other.context().close()
  }

  await page.context().close()

  // On a phone the studio's panes stack and nothing scrolls sideways.
  const phone = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 390, height: 844 } })
  await phone.goto(base + '/admin/themes')
  await phone.locator(`.theme-card[data-theme-id="${SECOND.id}"]`).waitFor()
  check(await noSideways(phone), 'at 390 px the themes screen does not scroll sideways')
  await phone.goto(base + '/admin/studio/' + SECOND.id)
  await phone.locator('[data-quick-link]').first().waitFor()
  await phone.locator('iframe.preview-frame').waitFor()
  check(await noSideways(phone), 'at 390 px the studio does not scroll sideways')
  await phone.click('[data-device="mobile"]')
  check(await noSideways(phone), 'at 390 px the 375-pixel preview fits without scrolling the page sideways')
  await phone.screenshot({ path: join(ctx.outDir, 'studio-phone.png'), fullPage: true })
  await phone.context().close()

  await copilotAnswers(ctx, studioPage)

  // Later flows see the site with its default theme.
  await api('POST', '/admin/themes/activate', { theme: 'default' }, adminToken)
}

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64')

// What the studio does with a copilot answer that changed something. The
// server answers so only with an AI provider, so these answers are stubbed,
// in the reply's shape; everything else is the real server.
async function copilotAnswers(ctx, studioPage) {
  const { base, check, api, adminToken } = ctx
  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1440, height: 900 } })
  const style = (await api('GET', `/admin/themes/${SECOND.id}/file?path=assets/css/style.css`, undefined, adminToken)).json.data.content
  const asked = []
  const answers = []
  await page.route(`**/api/admin/themes/${SECOND.id}/copilot`, (route) => {
    asked.push(route.request().postDataJSON())
    route.fulfill({ contentType: 'application/json', body: JSON.stringify({ code: 0, data: answers.shift() }) })
  })

  // Theme mode: images alone ask the default prompt; a changed file opens
  // in the code tab with its diff in the reply.
  await page.goto(base + '/admin/studio/' + SECOND.id)
  const frame = page.locator('iframe.preview-frame')
  await frame.waitFor()
  const stampBefore = new URL(await frame.getAttribute('src')).searchParams.get('_t')
  const picker = page.locator('input[name="reference_image"]')
  await picker.setInputFiles(Array.from({ length: 4 }, (_, i) => ({ name: `ref${i}.png`, mimeType: 'image/png', buffer: PNG })))
  await page.locator('.copilot-panel .notice').waitFor()
  check((await page.locator('.copilot-panel .thumbs li').count()) === 3, 'the copilot takes at most three reference images and says so')
  answers.push({
    explanation: 'Links are darker now.',
    changes: [{ path: 'assets/css/style.css', action: 'modify', original_content: style, content: style + '\n.e2e-dark { color: #111; }\n' }],
    snapshot_id: 'snap_20261216_120000',
    applied: true,
  })
  await page.click('[data-action="send"]')
  await page.locator('[data-copilot="assistant"]').waitFor()
  const themeAsk = asked[0]
  check(
    themeAsk.prompt === 'Restyle the theme to match the reference images.' && themeAsk.mode === 'theme' && !('page_id' in themeAsk) &&
      themeAsk.images.length === 3 && themeAsk.images.every((i) => /^image\//.test(i.mime_type) && i.data.length > 0 && Object.keys(i).length === 2),
    'images alone send the theme mode\'s default prompt with three shrunk images as mime_type and data',
  )
  const reply = page.locator('[data-copilot="assistant"]').last()
  check((await reply.textContent()).includes('Links are darker now.'), 'the reply shows the explanation')
  const diff = reply.locator('[data-diff-path="assets/css/style.css"]')
  await diff.locator('summary').click()
  check(
    (await diff.locator('.diff-line.add').allTextContents()).join('\n').includes('.e2e-dark { color: #111; }') &&
      (await diff.locator('.diff-line.del').count()) === 0 && (await diff.locator('.diff-line.skip').count()) === 1,
    'the reply shows the changed file with a diff of before and after',
  )
  await page.waitForFunction((old) => new URL(document.querySelector('iframe.preview-frame').src).searchParams.get('_t') !== old, stampBefore)
  check(true, 'the preview refreshes after an applied answer')
  await page.click('[data-tab="code"]')
  const styleEditor = page.locator('.code-editor[data-path="assets/css/style.css"] .cm-content')
  await styleEditor.waitFor()
  // CodeMirror draws only the lines in view: go to the end first.
  await styleEditor.click()
  await page.keyboard.press('Control+End')
  await styleEditor.locator('.cm-line', { hasText: '.e2e-dark { color: #111; }' }).waitFor()
  check(
    (await page.locator('[data-doc="file:assets/css/style.css"] [data-unsaved]').count()) === 0,
    'the changed file opens in the code tab with the new text, not marked unsaved (the server wrote it)',
  )

  // Page mode: the page change replaces the page's HTML in its editor.
  await page.goto(base + `/admin/studio/${SECOND.id}?mode=page&id=${studioPage.id}`)
  await page.locator('[data-role="mode"]', { hasText: 'Studio page' }).waitFor()
  await page.click('[data-tab="code"]')
  const pageEditor = page.locator('.code-editor[data-path*="Studio page"] .cm-content')
  await pageEditor.waitFor()
  const beforeHtml = await page.evaluate(async (id) => {
    const r = await fetch('/api/admin/posts/' + id, { headers: { Authorization: 'Bearer ' + localStorage.getItem('token') } })
    return (await r.json()).data.post.content_html
  }, studioPage.id)
  answers.push({
    explanation: 'Rebuilt the page.',
    changes: [],
    page_change: { id: studioPage.id, title: 'Studio page rebuilt', slug: 'studio-page', permalink: '/studio-page', content_html: '<section><p>Rebuilt</p></section>' },
    snapshot_id: 'rev_99',
    applied: true,
  })
  await page.fill('textarea[name="prompt"]', 'Rebuild it')
  await page.click('[data-action="send"]')
  await page.locator('[data-copilot="assistant"]').waitFor()
  check(asked[1]?.mode === 'page' && asked[1]?.page_id === studioPage.id && asked[1]?.prompt === 'Rebuild it', 'page mode asks for its page')
  await page.waitForFunction(() => document.querySelector('.code-editor[data-path*="Studio page"] .cm-content')?.textContent.includes('Rebuilt'))
  const pageDiff = page.locator('[data-copilot="assistant"] details').last()
  await pageDiff.locator('summary').click()
  check(
    (await pageDiff.locator('.diff-line.add').textContent()).includes('<section><p>Rebuilt</p></section>') &&
      (await pageDiff.locator('.diff-line.del').allTextContents()).join('\n').includes(beforeHtml.split('\n')[0]),
    'a page change replaces the HTML in the editor and shows its diff against the HTML the studio had',
  )
  check((await page.locator('[data-role="mode"]').textContent()).includes('Studio page rebuilt'), 'the page\'s new title shows in the studio')
  await page.screenshot({ path: join(ctx.outDir, 'studio-copilot-diff.png') })
  await page.context().close()
}
