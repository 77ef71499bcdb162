// The editor's panels in the browser: inserting from each category (a
// heading, a buttons block with a javascript: link, a table, an audio block
// from the stubbed file repository, a pattern), the outline flagging a
// skipped level and the counts following the text, the list view, the quick
// style, the alert block only while quenda is active, and an image uploaded
// to the media library picked into a post.
import { join } from 'node:path'
import { installPlugin, pluginCall } from '../plugins.mjs'
import { asDocument, nodesOf } from './documents.mjs'

const PNG_1x1 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
)

// The file repository as its list call answers (the server does not serve
// it yet).
const REPOSITORY = {
  total: 2,
  page: 1,
  page_size: 20,
  items: [
    { id: 11, file_name: 'theme-song.mp3', slug: 'theme-song', file_size: 3145728, mime_type: 'audio/mpeg', category: 'other', description: '' },
    { id: 12, file_name: 'setup-1.2.zip', slug: '', file_size: 2048, mime_type: 'application/zip', category: 'installers', description: 'The installer' },
  ],
}

async function storedPost(ctx, id) {
  return (await ctx.api('GET', `/admin/posts/${id}`, undefined, ctx.adminToken)).json?.data?.post ?? {}
}

export default async function (ctx) {
  const { base, check } = ctx
  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  const repositoryCalls = []
  await page.route('**/api/admin/files?**', (route) => {
    repositoryCalls.push(new URL(route.request().url()).search)
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ code: 0, data: REPOSITORY }) })
  })
  const canvas = page.locator('.canvas .ProseMirror')
  const words = () => page.locator('.outline [data-count="words"]').textContent()
  const form = (key) => page.locator(`.inserter-dialog[data-form="${key}"]`)

  await page.goto(base + '/admin/posts/create')
  await canvas.waitFor()
  await page.fill('input[name="title"]', 'Panels flow post')
  check((await page.locator('.inserter [data-block="alert"]').count()) === 0, 'without quenda the inserter offers no alert block')

  // Text: a paragraph typed, then a heading from the inserter.
  await canvas.click()
  await page.keyboard.type('One two three')
  await page.waitForFunction(() => document.querySelector('.outline [data-count="words"]')?.textContent === '3')
  check(true, 'the word count follows the typed text (3)')
  await page.click('.inserter [data-block="heading"]')
  await page.keyboard.type('Overview')
  await canvas.locator('h2', { hasText: 'Overview' }).waitFor()
  await page.keyboard.press('Enter')
  await page.keyboard.type('#### Details')
  await canvas.locator('h4', { hasText: 'Details' }).waitFor()
  await page.locator('.outline .outline-item.skipped[data-level="4"]').waitFor()
  check(
    (await page.locator('.outline .outline-item[data-level="2"]:not(.skipped)').count()) === 1,
    'the outline lists the h2 as it is and flags the h4 after it as a skipped level',
  )
  check((await words()) === '5', `the counts take the headings in (${await words()} words)`)
  const characters = await page.locator('.outline [data-count="characters"]').textContent()
  check(characters === String('One two threeOverviewDetails'.length), `characters are counted (${characters})`)

  // Design: buttons with a javascript: link, a table, a pattern.
  await page.click('.inserter [data-block="buttons"]')
  await form('buttons').locator('input[name="text"]').fill('Sign up <now>')
  await form('buttons').locator('input[name="url"]').fill('javascript:alert(document.cookie)')
  await form('buttons').locator('[role="alert"]').waitFor()
  check(true, 'the buttons form flags a javascript: link at once')
  await form('buttons').locator('[data-action="confirm"]').click()
  await canvas.locator('.html-block .nb-button', { hasText: 'Sign up <now>' }).waitFor()
  check(true, 'the buttons block shows in the canvas')
  await page.click('.inserter [data-block="table"]')
  await form('table').locator('input[name="rows"]').fill('2')
  await form('table').locator('[data-action="confirm"]').click()
  await canvas.locator('table th').first().waitFor()
  check((await canvas.locator('table tr').count()) === 2 && (await canvas.locator('table th').count()) === 3, 'a 2 × 3 table with a header row is inserted')
  await page.click('.inserter [data-pattern="faq"]')
  await canvas.locator('.html-block details summary').first().waitFor()
  check(true, 'the questions-and-answers pattern inserts its heading and accordion')

  // Media: an audio block from the repository; audio files only.
  await page.click('.inserter [data-block="audio"]')
  await form('audio').locator('input[name="repository_file"]').first().waitFor()
  const offered = await form('audio').locator('.repository-name').allTextContents()
  check(offered.length === 1 && offered[0] === 'theme-song.mp3', `the audio block offers the repository's audio files (${offered.join(', ')})`)
  check(repositoryCalls[0] === '?page=1&page_size=20', `the repository is asked for page 1 of 20 (${repositoryCalls[0]})`)
  await form('audio').locator('input[name="repository_file"]').first().check()
  await form('audio').locator('[data-action="confirm"]').click()
  await canvas.locator('.html-block audio').waitFor()
  await page.screenshot({ path: join(ctx.outDir, 'editor-tools.png'), fullPage: true })

  // The list view names the blocks in order and selects one.
  await page.click('.editor-side.left [role="tab"]:nth-child(2)')
  const types = await page.locator('.list-view-block').evaluateAll((els) => els.map((e) => e.dataset.type))
  check(
    JSON.stringify(types.slice(0, 4)) === JSON.stringify(['paragraph', 'heading', 'heading', 'htmlBlock']) && types.includes('table'),
    `the list view shows the top-level blocks in order (${types.join(', ')})`,
  )
  await page.locator('.list-view-block').first().click()
  // Another block may still be the current one for a moment: wait for the first.
  const selected = await page
    .waitForFunction(() => document.querySelector('.list-view-block')?.getAttribute('aria-current') === 'true')
    .then(() => true, () => false)
  check(selected, 'a click in the list view selects that block')

  // Quick style on the first paragraph.
  await page.click('.inspector [data-tab="block"]')
  await page.locator('.block-inspector [role="note"]').waitFor()
  check((await page.locator('.block-inspector-type').getAttribute('data-type')) === 'paragraph', 'the inspector shows the selected paragraph')
  await page.fill('.block-inspector input[name="font_size"]', '20px')
  await page.selectOption('.block-inspector select[name="text_align"]', 'center')
  await page.click('.block-inspector [data-action="apply-style"]')
  await canvas.locator('.html-block > div[style*="font-size: 20px"]').waitFor()
  check(true, 'an applied style shows the paragraph in its styled div')
  await page.screenshot({ path: join(ctx.outDir, 'editor-tools-inspector.png'), fullPage: true })

  await page.click('[data-action="save-draft"]')
  await page.waitForURL(/\/admin\/posts\/edit\/\d+$/)
  const postId = Number(page.url().match(/edit\/(\d+)$/)[1])
  const stored = await storedPost(ctx, postId)
  const nodes = nodesOf(asDocument(stored.content_json))
  const htmlBlocks = nodes.filter((n) => n.type === 'htmlBlock').map((n) => n.attrs?.html ?? '')
  const levels = nodes.filter((n) => n.type === 'heading').map((n) => n.attrs?.level)
  check(levels.includes(2) && levels.includes(4), `the saved document holds the h2 and the h4 (${levels.join(', ')})`)
  const buttons = htmlBlocks.find((h) => h.includes('nb-buttons')) ?? ''
  check(
    buttons.includes('Sign up &lt;now&gt;') && !/javascript:/i.test(stored.content_json ?? '') && !/javascript:/i.test(stored.content_html ?? ''),
    'the saved buttons block escapes its text and holds no javascript: anywhere: ' + buttons,
  )
  check(nodes.some((n) => n.type === 'table') && nodes.filter((n) => n.type === 'tableHeader').length === 3, 'the saved document holds the table')
  check(htmlBlocks.some((h) => h.includes('<audio controls preload="metadata" src="/d/theme-song"')), 'the audio block plays the file at its /d/ address')
  check(
    htmlBlocks.includes('<div style="font-size: 20px; text-align: center"><p>One two three</p></div>'),
    'the styled paragraph is saved as an HTML block holding its styled div',
  )
  check((stored.content_html ?? '').includes('<div style="font-size: 20px; text-align: center"><p>One two three</p></div>'), 'the site shows the styled div')
  await page.context().close()

  // ---- With quenda active, the alert block ----
  {
    await installPlugin(ctx, 'quenda')
    const quenda = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
    await quenda.goto(base + '/admin/posts/create')
    await quenda.locator('.canvas .ProseMirror').waitFor()
    await quenda.locator('.inserter [data-block="alert"]').waitFor()
    check(true, 'with quenda active the inserter offers the alert block')
    await quenda.click('.inserter [data-block="alert"]')
    await quenda.locator('.canvas .ProseMirror .alert-box').waitFor()
    check(true, 'the alert entry inserts an alert box')
    await quenda.context().close()
    await pluginCall(ctx.api, ctx.adminToken, 'POST', '/quenda/disable')
  }

  // ---- An image uploaded on /admin/media, picked in the editor ----
  {
    const shot = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
    await shot.goto(base + '/admin/media')
    const uploaded = shot.waitForResponse((r) => r.url().endsWith('/api/admin/media/upload') && r.request().method() === 'POST')
    await shot.setInputFiles('.upload-zone input[type="file"]', { name: 'panels-pick.png', mimeType: 'image/png', buffer: PNG_1x1 })
    const record = (await (await uploaded).json())?.data ?? {}
    check(/^\/uploads\//.test(record.url ?? ''), `the PNG is uploaded on /admin/media (${record.url})`)

    await shot.goto(base + '/admin/posts/create')
    const editorCanvas = shot.locator('.canvas .ProseMirror')
    await editorCanvas.waitFor()
    await shot.fill('input[name="title"]', 'Picked image post')

    // Too large for the library: refused before anything is sent.
    let sent = 0
    shot.on('request', (r) => {
      if (r.url().endsWith('/api/admin/media/upload')) sent++
    })
    await shot.click('.inserter [data-action="insert-image"]')
    // Made in the page: sending 32 MB through the driver takes longer than the test should.
    await shot.locator('.inserter-dialog[data-form="image"] input[type="file"]').evaluate((input) => {
      const files = new DataTransfer()
      files.items.add(new File([new Uint8Array(32 * 1024 * 1024 + 1)], 'huge.png', { type: 'image/png' }))
      input.files = files.files
      input.dispatchEvent(new Event('change', { bubbles: true }))
    })
    await shot.locator('.dialog-message', { hasText: 'huge.png' }).waitFor()
    check(sent === 0, 'an image over 32 MB is refused in the browser with its name, and nothing is sent')
    await shot.locator('.dialog', { has: shot.locator('.dialog-message', { hasText: 'huge.png' }) }).locator('.btn.primary').click()

    await shot.click('.inserter-dialog[data-form="image"] [data-action="pick-media"]')
    await shot.locator(`.modal-frame .media-tile[data-id="${record.id}"]`).click()
    await shot.click('.modal-frame [data-action="confirm"]')
    await editorCanvas.locator(`img[src="${record.url}"]`).waitFor()
    check(true, 'the picked image shows in the canvas')
    await shot.click('[data-action="save-draft"]')
    await shot.waitForURL(/\/admin\/posts\/edit\/\d+$/)
    const imageId = Number(shot.url().match(/edit\/(\d+)$/)[1])
    const image = nodesOf(asDocument((await storedPost(ctx, imageId)).content_json)).find((n) => n.type === 'image')
    check(image?.attrs?.src === record.url, `the saved post holds an image node whose src is ${record.url} (${image?.attrs?.src})`)
    await shot.context().close()
  }
}
