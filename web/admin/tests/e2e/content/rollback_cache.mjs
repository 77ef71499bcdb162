// A rollback of a published post reaches the public site: the post is
// published, edited and rolled back in the browser, and the public page,
// cached in between, is read after each step.

export default async function (ctx) {
  const { base, check } = ctx
  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  const canvas = page.locator('.canvas .ProseMirror')
  // What an anonymous visitor gets, with the cache's verdict.
  const visit = async (path) => {
    const r = await fetch(base + path)
    return { cache: r.headers.get('x-cache'), text: await r.text() }
  }

  await page.goto(base + '/admin/posts/create')
  await canvas.waitFor()
  await page.fill('input[name="title"]', 'Rollback reaches the site')
  await canvas.click()
  await page.keyboard.type('The first wording of the rollback post.')
  await page.click('[data-action="publish"]')
  await page.waitForURL(/\/admin\/posts\/edit\/\d+$/)
  const id = Number(page.url().match(/edit\/(\d+)$/)[1])
  const path = (await ctx.api('GET', `/admin/posts/${id}`, undefined, ctx.adminToken)).json?.data?.post?.permalink || `/?p=${id}`

  await page.locator('.revisions li').first().waitFor()
  await canvas.click()
  await page.keyboard.press('Control+a')
  await page.keyboard.type('The second wording of the rollback post.')
  const updated = page.waitForResponse((r) => r.url() === base + `/api/admin/posts/${id}` && r.request().method() === 'PUT')
  await page.click('[data-action="publish"]')
  check((await updated).ok(), 'the edit of the published post is saved')
  await visit(path)
  const cached = await visit(path)
  check(
    cached.cache === 'HIT' && cached.text.includes('second wording'),
    `the public page serves the edited text from the cache (X-Cache: ${cached.cache})`,
  )

  await page.locator('.revisions li').nth(1).waitFor()
  const flushed = page.waitForRequest((r) => r.url() === base + '/api/admin/cache/flush' && r.method() === 'POST')
  const rolledBack = page.waitForResponse((r) => /\/revisions\/\d+\/rollback$/.test(r.url()))
  await page.locator('.revisions [data-action="rollback"]').last().click()
  await page.click('.dialog .btn.primary')
  check((await rolledBack).ok(), 'the oldest revision is rolled back')
  await flushed
  await page.waitForFunction(() => document.querySelector('.canvas .ProseMirror').textContent.includes('first wording'))
  const after = await visit(path)
  check(
    after.text.includes('first wording') && !after.text.includes('second wording'),
    `after a rollback in the editor the next visitor reads the restored text (X-Cache: ${after.cache})`,
  )
  await page.context().close()
}
