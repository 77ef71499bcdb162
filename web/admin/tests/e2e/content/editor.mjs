// The block editor against the real server: writing and publishing a post,
// opening stored HTML safely, keeping a plugin's block, a page's default
// slug, and a viewer's refused publish.
import { join } from 'node:path'

// The nodes of a document, depth first.
function nodesOf(doc) {
  const out = []
  const walk = (n) => {
    if (!n || typeof n !== 'object') return
    out.push(n)
    for (const c of Array.isArray(n.content) ? n.content : []) walk(c)
  }
  walk(doc)
  return out
}

function asDocument(value) {
  return typeof value === 'string' ? JSON.parse(value) : value
}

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

  // ---- At 390 px ----
  await page.setViewportSize({ width: 390, height: 844 })
  await page.locator('[data-action="publish"]').waitFor()
  check(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'at 390 px the editor does not scroll sideways')
  await page.screenshot({ path: join(ctx.outDir, 'editor-phone.png'), fullPage: true })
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
}
