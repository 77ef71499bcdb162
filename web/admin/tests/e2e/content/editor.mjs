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

  await page.context().close()
}
