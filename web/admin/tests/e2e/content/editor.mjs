// The block editor against the real server: writing and publishing a post,
// opening stored HTML safely, keeping a plugin's block, a page's default
// slug, and a viewer's refused publish.
import { join } from 'node:path'
import { installPlugin, pluginCall } from '../plugins.mjs'
import { asDocument, nodesOf } from './documents.mjs'

export default async function (ctx) {
  const { base, check } = ctx
  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  const canvas = page.locator('.canvas .ProseMirror')

  // ---- Write and publish a post ----
  await page.goto(base + '/admin/posts/create')
  await canvas.waitFor()
  await page.fill('input[name="title"]', 'Editor flow post')
  await canvas.click()
  await page.keyboard.type('## Getting started')
  await page.keyboard.press('Enter')
  await page.keyboard.type('- first item')
  await page.keyboard.press('Enter')
  await page.keyboard.type('second item')
  await page.keyboard.press('Enter')
  await page.keyboard.press('Enter')
  await page.keyboard.type('Read https://example.com/guide for more.')
  await page.locator('.canvas .ProseMirror a[href="https://example.com/guide"]').waitFor()
  const termsAsked = page.waitForRequest((r) => r.url().endsWith('/api/admin/terms?taxonomy=category&lang=zh-CN'))
  await page.fill('input[name="new_category"]', 'Editor guides')
  await page.click('.add-category button')
  await termsAsked
  await page.locator('.categories label', { hasText: 'Editor guides' }).locator('input:checked').waitFor()
  await page.screenshot({ path: join(ctx.outDir, 'editor.png'), fullPage: true })
  await page.click('[data-action="publish"]')
  await page.waitForURL(/\/admin\/posts\/edit\/\d+$/)
  const postId = Number(page.url().match(/edit\/(\d+)$/)[1])
  check(postId > 0, `publishing a new post lands on /admin/posts/edit/${postId}`)

  const stored = (await ctx.api('GET', `/admin/posts/${postId}`, undefined, ctx.adminToken)).json?.data?.post ?? {}
  const nodes = nodesOf(asDocument(stored.content_json))
  const heading = nodes.find((n) => n.type === 'heading')
  const list = nodes.find((n) => n.type === 'bulletList')
  const items = nodes.filter((n) => n.type === 'listItem')
  const link = nodes.flatMap((n) => n.marks ?? []).find((m) => m.type === 'link')
  check(
    heading?.attrs?.level === 2 && list && items.length === 2 && link?.attrs?.href === 'https://example.com/guide',
    'the saved content_json holds a level-2 heading, a bulletList of two listItems and a link mark',
  )
  check(!link?.attrs?.target && !link?.attrs?.rel, 'a typed link carries no target or rel')
  const html = stored.content_html ?? ''
  check(
    html.includes('<h2 id="getting-started">Getting started</h2>') &&
      html.includes('<ul><li><p>first item</p></li><li><p>second item</p></li></ul>') &&
      html.includes('<a href="https://example.com/guide">https://example.com/guide</a>'),
    'the server compiled content_html with <h2 id=…>, <ul><li> and the link: ' + html,
  )
  check(
    (stored.terms ?? []).some((x) => x.name === 'Editor guides' && x.taxonomy === 'category'),
    'a category added inline is ticked and saved with the post',
  )
  check(stored.status === 'published' && /^post-\d+$/.test(stored.slug ?? ''), `an empty slug became post-<ms> (${stored.slug})`)
  const summary = (await ctx.api('GET', '/admin/posts/summary?page=1&page_size=50', undefined, ctx.adminToken)).json?.data
  const listed = (summary?.items ?? []).find((p) => p.id === postId)
  check(listed?.title === 'Editor flow post', 'the published post is in the summary list')
  const address = new URL(listed?.permalink || '/', base)
  const path = address.pathname + address.search
  const site = await ctx.fetchRaw(ctx.port, path)
  const body = site.body.toString('utf8')
  check(
    site.status === 200 && body.includes('Getting started') && body.includes('<li><p>first item</p></li>'),
    `its permalink ${path} answers 200 with the heading and the list`,
  )

  // The saved post reopens as its blocks.
  await page.reload()
  await page.locator('.canvas .ProseMirror h2', { hasText: 'Getting started' }).waitFor()
  check((await page.locator('.canvas .ProseMirror ul > li').count()) === 2, 'the saved post reopens as its heading and list blocks')
  const editUrl = page.url()
  await page.click('[data-action="preview"]')
  await page.click('.preview a[href="https://example.com/guide"]')
  await page.click('[data-action="preview"]')
  await page.locator('.canvas .ProseMirror h2').waitFor()
  check(page.url() === editUrl, 'a link clicked in the preview leaves the editor open')

  // ---- Stored HTML opens without running its handlers ----
  const unsafeHtml = '<p>stored text</p><img src="x" onerror="window.__pwned = 1">'
  const unsafe = await ctx.api('POST', '/admin/posts', { title: 'Unsafe HTML', slug: 'unsafe-html', content_html: unsafeHtml }, ctx.adminToken)
  const unsafeId = unsafe.json?.data?.id
  const imageSettled = () =>
    page.waitForFunction(() => [...document.querySelectorAll('.editor-canvas img')].every((img) => img.complete) && document.querySelector('.editor-canvas img'))
  await page.goto(base + `/admin/posts/edit/${unsafeId}`)
  await page.locator('.canvas .html-block', { hasText: 'stored text' }).waitFor()
  await imageSettled()
  check((await page.evaluate(() => window.__pwned)) === undefined, 'a post stored with <img onerror> opens in the editor without running the handler')
  await page.click('[data-action="preview"]')
  await page.locator('.preview', { hasText: 'stored text' }).waitFor()
  await imageSettled()
  check((await page.evaluate(() => window.__pwned)) === undefined, 'its preview shows the evaluated HTML without running the handler')
  await page.click('[data-action="preview"]')
  await page.locator('.canvas').waitFor()
  const unsafeSave = page.waitForResponse((r) => r.url().endsWith(`/api/admin/posts/${unsafeId}`) && r.request().method() === 'PUT')
  await page.click('[data-action="save-draft"]')
  await unsafeSave
  const unsafeStored = asDocument((await ctx.api('GET', `/admin/posts/${unsafeId}`, undefined, ctx.adminToken)).json?.data?.post?.content_json)
  check(
    unsafeStored?.content?.length === 1 && unsafeStored.content[0].type === 'htmlBlock' && unsafeStored.content[0].attrs?.html === unsafeHtml,
    'saved again, the HTML block keeps the stored HTML unchanged',
  )

  // ---- A plugin's block survives an edit of the title ----
  const pluginNode = {
    type: 'quendaGallery',
    attrs: { ids: [3, 1, 2], layout: 'grid', ratio: 1.5, caption: null },
    content: [{ type: 'text', text: 'caption', marks: [{ type: 'bold' }] }],
  }
  const pluginDoc = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'intro' }] }, pluginNode] }
  const withPlugin = await ctx.api('POST', '/admin/posts', { title: 'Plugin block', slug: 'plugin-block', content_json: pluginDoc }, ctx.adminToken)
  const pluginId = withPlugin.json?.data?.id
  await page.goto(base + `/admin/posts/edit/${pluginId}`)
  await page.locator('.canvas .kept-node', { hasText: 'quendaGallery' }).waitFor()
  await page.fill('input[name="title"]', 'Plugin block, edited')
  const pluginSave = page.waitForResponse((r) => r.url().endsWith(`/api/admin/posts/${pluginId}`) && r.request().method() === 'PUT')
  await page.click('[data-action="save-draft"]')
  await pluginSave
  const pluginStored = (await ctx.api('GET', `/admin/posts/${pluginId}`, undefined, ctx.adminToken)).json?.data?.post
  check(
    pluginStored?.title === 'Plugin block, edited' && JSON.stringify(asDocument(pluginStored.content_json)?.content?.[1]) === JSON.stringify(pluginNode),
    'a node of an unknown type is saved back as it was after an edit of the title',
  )

  // ---- Revisions and rollback ----
  await page.locator('.revisions li').first().waitFor()
  const rollbackDone = page.waitForResponse((r) => /\/revisions\/\d+\/rollback$/.test(r.url()))
  await page.fill('input[name="title"]', 'Unsaved title')
  await page.locator('.revisions [data-action="rollback"]').last().click()
  await page.locator('.dialog', { hasText: 'unsaved changes' }).waitFor()
  await page.click('.dialog .btn.primary')
  check((await rollbackDone).ok(), 'restoring a revision warns about unsaved changes and calls rollback')
  // Revisions hold the document; the reload drops the unsaved title.
  await page.waitForFunction(() => document.querySelector('input[name="title"]').value === 'Plugin block, edited')
  await page.locator('.canvas .kept-node', { hasText: 'quendaGallery' }).waitFor()
  check(true, 'after a rollback the editor reloads the item from the server')

  // ---- A page saved with an empty slug ----
  await page.goto(base + '/admin/pages/create')
  await page.locator('.canvas .ProseMirror').waitFor()
  await page.fill('input[name="title"]', 'A page without a slug')
  await page.locator('.canvas .ProseMirror').click()
  await page.keyboard.type('Page text')
  const created = page.waitForRequest((r) => r.url().endsWith('/api/admin/posts') && r.method() === 'POST')
  await page.click('[data-action="save-draft"]')
  const sent = (await created).postDataJSON()
  await page.waitForURL(/\/admin\/pages\/edit\/\d+$/)
  const pageId = Number(page.url().match(/edit\/(\d+)$/)[1])
  const storedPage = (await ctx.api('GET', `/admin/posts/${pageId}`, undefined, ctx.adminToken)).json?.data?.post
  check(
    /^page-\d{13}$/.test(sent.slug) && storedPage?.slug === sent.slug && storedPage?.type === 'page',
    `a page saved with an empty slug gets ${sent.slug} and the screen shows /admin/pages/edit/${pageId}`,
  )
  check(
    sent.type === 'page' && sent.meta?._page_template === 'default' && sent.parent_id === null && Array.isArray(sent.term_ids) &&
      sent.term_ids.length === 0 && !('content_html' in sent) && sent.content_json?.type === 'doc',
    'the page body carries type, template, parent, order, no terms and the document without HTML',
  )

  // The parent choice leaves out the page and its descendants.
  const child = (await ctx.api('POST', '/admin/posts', { title: 'Child page', slug: 'child-page', type: 'page', parent_id: pageId }, ctx.adminToken)).json?.data
  const other = (await ctx.api('POST', '/admin/posts', { title: 'Other page', slug: 'other-page', type: 'page' }, ctx.adminToken)).json?.data
  await page.reload()
  await page.locator('select[name="parent_id"] option', { hasText: 'Other page' }).waitFor({ state: 'attached' })
  const parents = await page.locator('select[name="parent_id"] option').allTextContents()
  check(
    !parents.some((x) => x.includes('A page without a slug') || x.includes('Child page')) && parents.some((x) => x.includes('Other page')),
    'the parent choice leaves out the page itself and its child: ' + parents.join(' | '),
  )
  await page.selectOption('select[name="parent_id"]', { label: 'Other page' })
  const parentSave = page.waitForResponse((r) => r.url().endsWith(`/api/admin/posts/${pageId}`) && r.request().method() === 'PUT')
  await page.click('[data-action="save-draft"]')
  const parentSaved = await parentSave
  check(
    parentSaved.request().postDataJSON().parent_id === other.id && (await parentSaved.json()).data?.parent_id === other.id && child.parent_id === pageId,
    'a chosen parent is sent as parent_id and saved',
  )

  // A page opened on a post's path moves to its own.
  await page.goto(base + `/admin/posts/edit/${pageId}`)
  await page.waitForURL(base + `/admin/pages/edit/${pageId}`)
  await page.locator('select[name="template"]').waitFor()
  check(true, "a page opened on a post's editor path moves to the page editor")

  // ---- At 390 px ----
  await page.setViewportSize({ width: 390, height: 844 })
  await page.reload()
  await page.locator('.canvas .ProseMirror', { hasText: 'Page text' }).waitFor()
  check(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'at 390 px the editor does not scroll sideways')
  await page.screenshot({ path: join(ctx.outDir, 'editor-phone.png'), fullPage: true })

  // ---- Leaving with unsaved changes asks first ----
  await page.locator('.canvas .ProseMirror').click()
  await page.keyboard.press('End')
  await page.keyboard.type(' and more')
  const pagePath = page.url()
  await page.click('.editor-top .back')
  await page.locator('.dialog', { hasText: 'unsaved changes will be lost' }).waitFor()
  await page.click('.dialog .btn:not(.primary)')
  await page.locator('.dialog').waitFor({ state: 'detached' })
  check(page.url() === pagePath && (await page.locator('.canvas .ProseMirror').textContent()).includes('and more'), 'leaving with unsaved changes asks, and cancelling stays with them')
  await page.click('.editor-top .back')
  await page.click('.dialog .btn.primary')
  await page.waitForURL(base + '/admin/pages')
  check(true, 'confirming the question leaves the editor')
  await page.context().close()

  // ---- A viewer's publish sends nothing ----
  ctx.addUser('viewer1', 'viewer')
  const viewer = await ctx.newPage({ storageState: await ctx.sessionFor('viewer1'), viewport: { width: 1280, height: 900 } })
  const writes = []
  viewer.on('request', (r) => {
    if (['POST', 'PUT'].includes(r.method()) && new URL(r.url()).pathname.startsWith('/api/admin/posts')) writes.push(r.method() + ' ' + r.url())
  })
  for (const path of ['/admin/posts/create', `/admin/posts/edit/${postId}`]) {
    await viewer.goto(base + path)
    await viewer.locator('.canvas .ProseMirror').waitFor()
    await viewer.fill('input[name="title"]', 'Viewer title')
    await viewer.click('[data-action="publish"]')
    await viewer.locator('.dialog', { hasText: 'A read-only account cannot change content.' }).waitFor()
    await viewer.click('.dialog .btn.primary')
  }
  check(writes.length === 0, "a viewer's publish shows the read-only notice and sends no request" + (writes.length ? ': ' + writes.join() : ''))
  await viewer.context().close()

  // ---- The server's plugin quenda in the inspector; translation and failures stubbed ----
  await installPlugin(ctx, 'quenda')
  const stubbed = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  const json = (data) => ({ contentType: 'application/json', body: JSON.stringify({ code: 0, data }) })
  await stubbed.goto(base + `/admin/posts/edit/${pluginId}`)
  await stubbed.locator('.canvas .kept-node').waitFor()
  await stubbed.click('.inspector [data-tab="plugin:quenda"]')
  await stubbed.click('.seo-panel')
  const metaSave = stubbed.waitForResponse((r) => r.url().endsWith(`/api/admin/posts/${pluginId}`) && r.request().method() === 'PUT')
  await stubbed.click('[data-action="save-draft"]')
  await metaSave
  const meta = (await ctx.api('GET', `/admin/posts/${pluginId}`, undefined, ctx.adminToken)).json?.data?.post?.meta
  check(meta?.seo_title === `From Plugin block, edited #${pluginId}`, 'a plugin tab in the inspector gets the item and sets its meta, which the save sends')
  await pluginCall(ctx.api, ctx.adminToken, 'POST', '/quenda/disable')

  await stubbed.click('.inspector [data-tab="document"]')
  const translateBodies = []
  const held = []
  await stubbed.route('**/api/admin/posts/*/translate', (route) => {
    translateBodies.push(route.request().postDataJSON())
    // The first call is held until the page cancels it; the second answers.
    if (translateBodies.length === 1) held.push(route)
    else route.fulfill(json({ id: postId, title: 'Editor flow post', lang: 'en' }))
  })
  await stubbed.selectOption('select[name="target_lang"]', 'ja')
  await stubbed.click('[data-action="translate"]')
  await stubbed.click('[data-action="cancel-translate"]')
  await stubbed.locator('.dialog', { hasText: 'The translation was cancelled.' }).waitFor()
  await stubbed.click('.dialog .btn.primary')
  check(held.length === 1 && translateBodies[0]?.target_lang === 'ja', 'a translation sends target_lang and, cancelled, says so')
  await stubbed.click('[data-action="translate"]')
  await stubbed.waitForURL(base + `/admin/posts/edit/${postId}`)
  check(true, 'a finished translation opens the new draft in the editor')

  await stubbed.locator('.canvas .ProseMirror h2').waitFor()
  await stubbed.route(`**/api/admin/posts/${postId}`, (route) =>
    route.request().method() === 'PUT'
      ? route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ code: 500, message: 'Database is locked' }) })
      : route.continue(),
  )
  await stubbed.click('[data-action="save-draft"]')
  await stubbed.locator('.dialog', { hasText: 'Database is locked' }).waitFor()
  await stubbed.click('.dialog .btn.primary')
  check(true, "a failed save shows the server's message")
  await stubbed.unroute(`**/api/admin/posts/${postId}`)
  await stubbed.route(`**/api/admin/posts/${postId}`, (route) => (route.request().method() === 'PUT' ? route.abort() : route.continue()))
  await stubbed.click('[data-action="publish"]')
  await stubbed.locator('.dialog', { hasText: 'Publish failed' }).waitFor()
  await stubbed.click('.dialog .btn.primary')
  await stubbed.route('**/api/admin/posts/preview-html', (route) => route.abort())
  await stubbed.click('[data-action="preview"]')
  await stubbed.locator('.dialog', { hasText: 'Failed to generate preview' }).waitFor()
  await stubbed.click('.dialog .btn.primary')
  check(true, 'without an answer, publish and preview show "Publish failed" and "Failed to generate preview"')

  // An item that does not load cannot be saved over.
  await stubbed.goto(base + '/admin/posts/edit/999999')
  await stubbed.locator('.dialog', { hasText: 'Post not found' }).waitFor()
  await stubbed.click('.dialog .btn.primary')
  check(
    (await stubbed.locator('[data-action="publish"]').isDisabled()) && (await stubbed.locator('[data-action="save-draft"]').isDisabled()),
    "an item that fails to load shows the server's message and offers no save",
  )
  await stubbed.goto(base + `/admin/posts/edit/${postId}`)
  await stubbed.locator('.canvas .ProseMirror h2').waitFor()

  const anyWrite = []
  stubbed.on('request', (r) => {
    if (['POST', 'PUT'].includes(r.method()) && new URL(r.url()).pathname.startsWith('/api/admin/posts')) anyWrite.push(r.url())
  })
  await stubbed.fill('input[name="title"]', '   ')
  await stubbed.click('[data-action="save-draft"]')
  await stubbed.locator('.dialog', { hasText: 'Enter a title before saving.' }).waitFor()
  await stubbed.click('.dialog .btn.primary')
  check(anyWrite.length === 0, 'an empty title is refused in the browser, nothing sent')
  await stubbed.context().close()
}
