// The dashboard, the post list and the page list against the real server,
// with the server's own plugin glance on the dashboard; system health and
// translation are stubbed.
import { join } from 'node:path'
import { installPlugin, pluginCall } from '../plugins.mjs'

const reply = (data) => ({ contentType: 'application/json', body: JSON.stringify({ code: 0, data }) })
const HEALTH = {
  os: 'linux', arch: 'amd64', hostname: 'e2e-host', num_cpu: 4, num_tasks: 17,
  mem_alloc_mb: 10.5, mem_sys_mb: 30, uptime_seconds: 3725, db_size_bytes: 1048576, wal_size_bytes: 0,
}

export default async function (ctx) {
  const { base, check, api, adminToken } = ctx
  const query = (url) => new URL(url).search
  const noSideways = (page) => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)

  // ---- Content through the API ----
  const create = async (body) => {
    const r = await api('POST', '/admin/posts', { lang: 'en', status: 'published', content_raw: 'text', ...body }, adminToken)
    if (r.status !== 200) throw new Error('creating ' + body.title + ': ' + r.text)
    return r.json.data
  }
  const posts = []
  for (let i = 1; i <= 16; i++) {
    const n = String(i).padStart(2, '0')
    posts.push(await create({ title: `List post ${n}`, slug: `list-post-${n}`, status: i % 4 === 0 ? 'draft' : 'published' }))
  }
  const zebra = await create({ title: 'Zebra crossing', slug: 'zebra-crossing' })
  const doomed = await create({ title: 'Delete me soon', slug: 'delete-me-soon' })
  const translateSource = posts[15]

  // ---- Dashboard ----
  await installPlugin(ctx, 'glance')
  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  await page.route('**/api/admin/tools/system-health', (route) => route.fulfill(reply(HEALTH)))
  const latestCall = page.waitForRequest((r) => r.url().includes('/api/admin/posts/summary'))
  await page.goto(base + '/admin/')
  check(query((await latestCall).url()) === '?page=1&page_size=5', 'the dashboard asks for the five latest posts with page=1&page_size=5')
  await page.locator('.latest-list li').first().waitFor()
  const newest = (await api('GET', '/admin/posts/summary?page=1&page_size=5', undefined, adminToken)).json.data.items
  const shown = await page.locator('.latest-list li').evaluateAll((els) => els.map((e) => Number(e.dataset.id)))
  check(shown.length === 5 && shown.join() === newest.map((p) => p.id).join(), `the dashboard lists the five latest posts (${shown.join()})`)
  const health = Object.fromEntries(
    await page.locator('[data-health]').evaluateAll((els) => els.map((e) => [e.dataset.health, e.querySelector('dd').textContent.trim()])),
  )
  check(
    health.host === 'e2e-host' && health.cores === '4' && health.tasks === '17' && health.uptime === '1h 2m' &&
      health.memory === '10.5 MB / 30.0 MB' && health.database === '1.0 MB',
    'the dashboard shows the site health: ' + JSON.stringify(health),
  )
  await page.waitForFunction(() => /^\d+$/.test(document.querySelector('[data-figure="hits"]')?.textContent.trim() ?? ''))
  check(true, 'the dashboard shows the page-cache hits')
  await page.locator('.glance-widget', { hasText: 'widget here' }).waitFor()
  check(true, 'a plugin\'s "dashboard.widget" slot shows on the dashboard')
  await pluginCall(api, adminToken, 'POST', '/glance/disable')
  await page.screenshot({ path: join(ctx.outDir, 'dashboard.png'), fullPage: true })

  // Quick draft: an empty title is refused here, a titled one lands.
  let draftPosts = 0
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/admin/posts')) draftPosts++
  })
  await page.click('[data-action="save-draft"]')
  await page.getByText('Enter a title for the draft.').waitFor()
  check(draftPosts === 0, 'a quick draft without a title is refused in the browser, nothing sent')
  await page.fill('[data-panel="quick-draft"] input[name="title"]', 'Quick idea')
  await page.fill('[data-panel="quick-draft"] textarea', 'First line\nSecond line')
  const saved = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/admin/posts'))
  await page.click('[data-action="save-draft"]')
  const draftId = (await (await saved).json()).data.id
  const draft = (await api('GET', `/admin/posts/${draftId}`, undefined, adminToken)).json.data.post
  check(
    /^draft-\d{13}$/.test(draft.slug) && draft.status === 'draft' && draft.lang === 'zh-CN' && draft.title === 'Quick idea',
    `the quick draft lands as a draft in the site's default language zh-CN with slug ${draft.slug}`,
  )
  await page.locator(`.latest-list li[data-id="${draftId}"]`).waitFor()
  check((await page.inputValue('[data-panel="quick-draft"] input[name="title"]')) === '', 'after the quick draft the form is empty and the latest list shows it')

  // One failing panel leaves the others working.
  await page.unroute('**/api/admin/tools/system-health')
  await page.route('**/api/admin/tools/system-health', (route) =>
    route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ code: 500, message: 'health is down' }) }),
  )
  await page.reload()
  await page.locator('[data-panel="health"] .panel-error', { hasText: 'health is down' }).waitFor()
  await page.locator('.latest-list li').first().waitFor()
  check(true, 'a failing health call shows its error in its panel while the latest posts still show')
  await page.context().close()

  // A viewer's quick draft sends nothing.
  ctx.addUser('lists-viewer', 'viewer')
  {
    const viewer = await ctx.newPage({ storageState: await ctx.sessionFor('lists-viewer'), viewport: { width: 1280, height: 900 } })
    let sent = 0
    viewer.on('request', (r) => {
      if (r.method() !== 'GET' && r.url().includes('/api/admin/posts')) sent++
    })
    await viewer.goto(base + '/admin/')
    await viewer.fill('[data-panel="quick-draft"] input[name="title"]', 'Not allowed')
    await viewer.click('[data-action="save-draft"]')
    await viewer.locator('.dialog', { hasText: 'A read-only account cannot change content.' }).waitFor()
    check(sent === 0, "a viewer's quick draft shows the read-only notice and sends no request")
    await viewer.click('.dialog button.primary')
    await viewer.goto(base + '/admin/posts')
    const row = viewer.locator(`tr[data-id="${zebra.id}"]`)
    for (const action of ['[data-action="delete"]', '[data-row-action="translate"]']) {
      await row.locator(action).click()
      await viewer.locator('.dialog', { hasText: 'A read-only account cannot change content.' }).waitFor()
      await viewer.click('.dialog button.primary')
      await viewer.locator('.dialog').waitFor({ state: 'hidden' })
    }
    check(sent === 0 && (await api('GET', `/admin/posts/${zebra.id}`, undefined, adminToken)).status === 200, "a viewer's delete and translate show the read-only notice and send nothing")
    await viewer.context().close()
  }

  // ---- Post list ----
  const list = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  const rows = () => list.locator('.post-list tbody tr[data-id]')
  const summaryCall = (pred = () => true) =>
    list.waitForRequest((r) => r.url().includes('/api/admin/posts/summary') && pred(query(r.url())))
  const firstCall = summaryCall()
  await list.goto(base + '/admin/posts')
  check(query((await firstCall).url()) === '?page=1&page_size=15', 'the post list asks for page=1&page_size=15')
  const total = (await api('GET', '/admin/posts/summary?page=1&page_size=1', undefined, adminToken)).json.data.total
  await list.waitForFunction((n) => document.querySelectorAll('.post-list tbody tr[data-id]').length === n, Math.min(15, total))
  check(total > 15, `the post list shows 15 of ${total} posts on page 1`)
  await list.screenshot({ path: join(ctx.outDir, 'posts.png'), fullPage: true })

  const source = list.locator(`tr[data-id="${translateSource.id}"]`)
  const sourceInfo = (await api('GET', '/admin/posts/summary?page=1&page_size=100', undefined, adminToken)).json.data.items.find((p) => p.id === translateSource.id)
  check(
    (await source.locator('[data-row-action="view"]').getAttribute('href')) === sourceInfo.permalink &&
      (await source.locator('[data-row-action="view"]').getAttribute('target')) === '_blank',
    `view opens the permalink ${sourceInfo.permalink} in a new tab`,
  )
  check(
    (await source.locator('[data-row-action="studio"]').getAttribute('href')) === `/admin/studio/default?mode=post&id=${translateSource.id}` &&
      (await source.locator('[data-row-action="edit"]').getAttribute('href')) === `/admin/posts/edit/${translateSource.id}`,
    'edit and studio link to the editor and to the studio on the active theme',
  )

  const second = summaryCall((q) => q.startsWith('?page=2&'))
  await list.click('.pager button:has-text("Next")')
  check(query((await second).url()) === '?page=2&page_size=15', 'the next page asks for page=2&page_size=15')
  await list.waitForFunction((n) => document.querySelectorAll('.post-list tbody tr[data-id]').length === n, total - 15)
  check(true, `page 2 shows the other ${total - 15}`)

  const drafts = (await api('GET', '/admin/posts/summary?page=1&page_size=100&status=draft', undefined, adminToken)).json.data.total
  const byStatus = summaryCall((q) => q.includes('status=draft'))
  await list.selectOption('.post-list select[name="status"]', 'draft')
  check(query((await byStatus).url()) === '?page=1&page_size=15&status=draft', 'the status filter asks for page=1&page_size=15&status=draft')
  await list.waitForFunction((n) => document.querySelectorAll('.post-list tbody tr[data-id]').length === n, drafts)
  const badges = await rows().locator('.badge').allTextContents()
  check(badges.length === drafts && badges.every((b) => b.trim() === 'Draft'), `the status filter shows the ${drafts} drafts only`)

  const byLang = summaryCall((q) => q.includes('lang=zh-CN'))
  await list.selectOption('.post-list select[name="lang"]', 'zh-CN')
  check(query((await byLang).url()) === '?page=1&page_size=15&status=draft&lang=zh-CN', 'the language filter adds the exact code: lang=zh-CN')
  await list.locator(`tr[data-id="${draftId}"]`).waitFor()
  await list.waitForFunction(() => document.querySelectorAll('.post-list tbody tr[data-id]').length === 1)
  check(true, 'draft and zh-CN together show the quick draft alone')
  await list.selectOption('.post-list select[name="lang"]', '')
  await list.selectOption('.post-list select[name="status"]', '')

  const byKeyword = summaryCall((q) => q.includes('keyword='))
  await list.fill('.post-list input[name="keyword"]', 'Zebra')
  await list.press('.post-list input[name="keyword"]', 'Enter')
  check(query((await byKeyword).url()) === '?page=1&page_size=15&keyword=Zebra', 'the keyword search asks for keyword=Zebra')
  await list.waitForFunction((id) => {
    const found = [...document.querySelectorAll('.post-list tbody tr[data-id]')]
    return found.length === 1 && found[0].dataset.id === String(id)
  }, zebra.id)
  check(true, 'the keyword search shows the one matching post')

  // Delete: cancelled first, then confirmed.
  await list.fill('.post-list input[name="keyword"]', 'Delete me')
  await list.press('.post-list input[name="keyword"]', 'Enter')
  const doomedRow = list.locator(`tr[data-id="${doomed.id}"]`)
  await doomedRow.waitFor()
  let deletes = 0
  list.on('request', (r) => {
    if (r.method() === 'DELETE') deletes++
  })
  await doomedRow.locator('[data-action="delete"]').click()
  await list.locator('.dialog', { hasText: 'Delete "Delete me soon"?' }).waitFor()
  await list.click('.dialog button:has-text("Cancel")')
  await list.locator('.dialog').waitFor({ state: 'hidden' })
  check(deletes === 0, 'a cancelled delete sends nothing')
  await doomedRow.locator('[data-action="delete"]').click()
  const deleted = list.waitForResponse((r) => r.request().method() === 'DELETE' && r.url().endsWith(`/api/admin/posts/${doomed.id}`))
  await list.click('.dialog button.primary')
  check((await deleted).status() === 200, 'a confirmed delete sends DELETE /api/admin/posts/{id}')
  await doomedRow.waitFor({ state: 'detached' })
  check((await api('GET', `/admin/posts/${doomed.id}`, undefined, adminToken)).status === 404, 'the deleted post is gone from the list and the server')

  // Translation: cancelled while it runs, then answered by the stub.
  await list.fill('.post-list input[name="keyword"]', '')
  await list.press('.post-list input[name="keyword"]', 'Enter')
  await source.waitFor()
  let held = null
  await list.route('**/api/admin/posts/*/translate', (route) => {
    held = route
  })
  await source.locator('[data-row-action="translate"]').click()
  await list.selectOption('.translate-dialog select[name="target_lang"]', 'ja')
  const pending = list.waitForRequest((r) => r.url().endsWith(`/api/admin/posts/${translateSource.id}/translate`))
  await list.click('.translate-dialog [data-action="confirm"]')
  await pending
  await list.click('.translate-dialog button:has-text("Cancel")')
  await list.locator('.dialog', { hasText: 'The translation was cancelled.' }).waitFor()
  check(list.url() === base + '/admin/posts', 'a translation cancelled while it runs says so and stays on the list')
  await list.click('.dialog button.primary')
  await held?.abort().catch(() => {})
  await list.unroute('**/api/admin/posts/*/translate')

  const target = posts[1]
  let translateBody = null
  await list.route('**/api/admin/posts/*/translate', (route) => {
    translateBody = route.request().postDataJSON()
    route.fulfill(reply({ ...target, lang: 'ja' }))
  })
  await source.locator('[data-row-action="translate"]').click()
  await list.selectOption('.translate-dialog select[name="target_lang"]', 'ja')
  await list.click('.translate-dialog [data-action="confirm"]')
  await list.waitForURL(base + `/admin/posts/edit/${target.id}`)
  check(JSON.stringify(translateBody) === '{"target_lang":"ja"}', 'translate posts {"target_lang":"ja"} and opens /posts/edit/{new id}')
  await list.context().close()

  // ---- Page list ----
  const about = await create({ type: 'page', title: 'About us', slug: 'about-us', menu_order: 1 })
  const team = await create({ type: 'page', title: 'Our team', slug: 'our-team', parent_id: about.id })
  const contact = await create({ type: 'page', title: 'Contact', slug: 'contact', menu_order: 2 })
  const loopA = await create({ type: 'page', title: 'Loop A', slug: 'loop-a', menu_order: 3 })
  const loopB = await create({ type: 'page', title: 'Loop B', slug: 'loop-b', menu_order: 4 })
  const saveOptions = await api('POST', '/admin/options', { page_on_front: contact.id, page_for_posts_by_lang: { en: about.id } }, adminToken)
  check(saveOptions.status === 200, 'the front page and the English posts page are set through POST /admin/options')
  // Stored data the editor would refuse: two pages each other's parent.
  ctx.sql(ctx.db, `UPDATE posts SET parent_id = ${loopB.id} WHERE id = ${loopA.id}; UPDATE posts SET parent_id = ${loopA.id} WHERE id = ${loopB.id}`)

  const pagesTab = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  const pageCall = pagesTab.waitForRequest((r) => r.url().includes('/api/admin/posts/summary'))
  await pagesTab.goto(base + '/admin/pages')
  check(query((await pageCall).url()) === '?type=page&all=true', 'the page list asks for type=page&all=true')
  await pagesTab.locator(`.page-list tr[data-id="${loopB.id}"]`).waitFor()
  const order = await pagesTab
    .locator('.page-list tbody tr[data-id]')
    .evaluateAll((els) => els.map((e) => ({ id: Number(e.dataset.id), depth: Number(e.dataset.depth), flag: e.querySelector('[data-flag]')?.dataset.flag })))
  const at = (id) => order.findIndex((r) => r.id === id)
  check(
    at(team.id) === at(about.id) + 1 && order[at(team.id)].depth === 1 && order[at(about.id)].depth === 0,
    'the page list shows the child page right under its parent, indented',
  )
  check(
    [loopA.id, loopB.id].every((id) => order[at(id)]?.depth === 0 && order[at(id)]?.flag === 'loop') && order.length >= 5,
    'a parent loop in stored data still renders, both pages at the top level, flagged',
  )
  const badgeOf = (id) => pagesTab.locator(`.page-list tr[data-id="${id}"] [data-badge]`).allTextContents()
  check((await badgeOf(contact.id)).map((s) => s.trim()).join() === 'Front page', 'the front page carries its badge')
  check((await badgeOf(about.id)).map((s) => s.trim()).join() === 'Posts page (en)', 'the English posts page carries its badge with the language')
  check(
    (await pagesTab.locator(`.page-list tr[data-id="${about.id}"] [data-row-action="studio"]`).getAttribute('href')) ===
      `/admin/studio/default?mode=page&id=${about.id}`,
    'a page opens in the studio in page mode',
  )
  await pagesTab.screenshot({ path: join(ctx.outDir, 'pages.png'), fullPage: true })

  let pageTranslate = null
  await pagesTab.route('**/api/admin/posts/*/translate', (route) => {
    pageTranslate = route.request().url()
    route.fulfill(reply({ ...contact, lang: 'de' }))
  })
  await pagesTab.locator(`.page-list tr[data-id="${team.id}"] [data-row-action="translate"]`).click()
  await pagesTab.selectOption('.translate-dialog select[name="target_lang"]', 'de')
  await pagesTab.click('.translate-dialog [data-action="confirm"]')
  await pagesTab.waitForURL(base + `/admin/pages/edit/${contact.id}`)
  check(pageTranslate?.endsWith(`/api/admin/posts/${team.id}/translate`), 'AI translate of a page opens /pages/edit/{new id}')
  await pagesTab.context().close()

  // ---- The three screens on a phone ----
  {
    const phone = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 390, height: 844 } })
    const wide = []
    for (const [path, ready] of [['/admin/', '.latest-list li'], ['/admin/posts', '.post-list tbody tr[data-id]'], ['/admin/pages', '.page-list tbody tr[data-id]']]) {
      await phone.goto(base + path)
      await phone.locator(ready).first().waitFor()
      if (!(await noSideways(phone))) wide.push(path)
    }
    check(wide.length === 0, 'at 390 px the dashboard and both lists do not scroll sideways' + (wide.length ? ': ' + wide.join() : ''))
    await phone.context().close()
  }

  // Later flows meet ordinary data again.
  ctx.sql(ctx.db, `UPDATE posts SET parent_id = NULL WHERE id IN (${loopA.id}, ${loopB.id})`)
  await api('POST', '/admin/options', { page_on_front: 0, page_for_posts_by_lang: {} }, adminToken)
}
