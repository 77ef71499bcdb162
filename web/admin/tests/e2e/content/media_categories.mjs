// The media library and the categories screen in the browser, against the
// real server: upload, refusal of a large file, rename and alt text, search,
// delete; categories added, edited with every field, searched and deleted.
import { closeSync, mkdtempSync, openSync, rmSync, ftruncateSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

// A valid 1×1 PNG.
const PIXEL = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
)

const isUpload = (r) => r.url().endsWith('/api/admin/media/upload') && r.method() === 'POST'

async function mediaList(ctx) {
  return (await ctx.api('GET', '/admin/media?page=1&page_size=20', undefined, ctx.adminToken)).json?.data?.items || []
}

async function categoryList(ctx) {
  return (await ctx.api('GET', '/admin/terms?taxonomy=category', undefined, ctx.adminToken)).json?.data || []
}

const noSidewaysScroll = (page) => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)

// The shared alert or confirmation, over any dialog of the screen.
const sharedDialog = (page) => page.locator('.overlay:not(.modal-frame) .dialog')

async function media(ctx) {
  const { base, check } = ctx
  const page = await ctx.newPage({
    storageState: ctx.adminState,
    viewport: { width: 1280, height: 900 },
    permissions: ['clipboard-read', 'clipboard-write'],
  })
  const uploads = []
  page.on('request', (r) => {
    if (isUpload(r)) uploads.push(r)
  })
  await page.goto(base + '/admin/media')
  await page.locator('[data-action="upload"]').waitFor()
  const fileInput = page.locator('input[type="file"][name="file"]')
  check((await fileInput.getAttribute('multiple')) !== null, 'the media upload takes several files at once')

  // Upload by the button's file input.
  const uploaded = page.waitForResponse((r) => isUpload(r.request()))
  await fileInput.setInputFiles({ name: 'e2e-pixel.png', mimeType: 'image/png', buffer: PIXEL })
  const answer = await (await uploaded).json()
  const id = answer?.data?.id
  await page.locator(`.media-tile[data-id="${id}"]`, { hasText: 'e2e-pixel.png' }).waitFor()
  const listed = (await mediaList(ctx)).find((m) => m.id === id)
  check(
    listed?.file_name === 'e2e-pixel.png' && /^\/uploads\//.test(listed.url) && listed.width === 1 && listed.height === 1,
    'an uploaded PNG shows in the grid and GET /admin/media lists it (1×1, under /uploads/)',
  )
  const today = await page.evaluate(() => {
    const d = new Date()
    const p = (n) => String(n).padStart(2, '0')
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
  })
  const dayHead = await page.locator('.media-day', { has: page.locator(`.media-tile[data-id="${id}"]`) }).locator('.media-day-head').textContent()
  check(dayHead.trim() === today, `the new upload sits under today's day heading (${dayHead.trim()})`)

  // A file over the limit is refused in the browser. A sparse file on disk:
  // the browser reads the path itself, no 33 MB go through the driver.
  const hugeDir = mkdtempSync(join(tmpdir(), 'nabix-media-e2e-'))
  const huge = join(hugeDir, 'huge.png')
  const fd = openSync(huge, 'w')
  ftruncateSync(fd, 33 * 1024 * 1024)
  closeSync(fd)
  const before = uploads.length
  await fileInput.setInputFiles(huge)
  await sharedDialog(page).filter({ hasText: 'huge.png' }).waitFor()
  const refusal = await sharedDialog(page).textContent()
  check(uploads.length === before, 'a 33 MB file is not sent to the server')
  check(refusal.includes('"huge.png" is too large') && refusal.includes('32 MB'), 'the refusal names the file and the 32 MB limit')
  await sharedDialog(page).locator('.btn.primary').click()
  await sharedDialog(page).waitFor({ state: 'detached' })
  rmSync(hugeDir, { recursive: true, force: true })

  // Details: rename, alt text, facts, copy.
  await page.click(`.media-tile[data-id="${id}"]`)
  const dialog = page.locator('.modal-frame .dialog')
  await dialog.locator('input[name="file_name"]').waitFor()
  const facts = await dialog.locator('.media-facts').textContent()
  check(facts.includes('1 × 1') && facts.includes('image/png') && facts.includes(today), 'the detail dialog shows dimensions, type and date')
  await dialog.locator('[data-action="copy-url"]').click()
  await dialog.locator('[data-action="copy-url"]', { hasText: 'Copied' }).waitFor()
  const copied = await page.evaluate(() => navigator.clipboard.readText())
  check(copied === base + listed.url, `copy URL puts the full address on the clipboard (${copied})`)
  await dialog.locator('input[name="file_name"]').fill('e2e renamed')
  await dialog.locator('input[name="alt_text"]').fill('A single pixel')
  const put = page.waitForResponse((r) => r.url().endsWith(`/api/admin/media/${id}`) && r.request().method() === 'PUT')
  await dialog.locator('[data-action="save"]').click()
  const putBody = (await put).request().postDataJSON()
  check(putBody.file_name === 'e2e renamed' && putBody.alt_text === 'A single pixel', 'saving sends PUT {file_name, alt_text}')
  // The server keeps the extension of a name given without one.
  await page.locator(`.media-tile[data-id="${id}"]`, { hasText: 'e2e renamed.png' }).waitFor()
  check((await dialog.locator('input[name="file_name"]').inputValue()) === 'e2e renamed.png', 'the dialog shows the name the server kept')
  const renamed = (await mediaList(ctx)).find((m) => m.id === id)
  check(renamed?.file_name === 'e2e renamed.png' && renamed.alt_text === 'A single pixel', 'the rename and alt text persist')
  await page.keyboard.press('Escape')
  await dialog.waitFor({ state: 'detached' })
  check(true, 'Escape closes the detail dialog')

  // Search by alt text, and a search that finds nothing.
  const search = page.locator('input[name="keyword"]')
  let searched = page.waitForResponse((r) => r.url().includes('/api/admin/media?') && r.url().includes('keyword=single+pixel'))
  await search.fill('single pixel')
  await searched
  await page.locator(`.media-tile[data-id="${id}"]`).waitFor()
  check(true, 'a search by alt text sends keyword= and finds the file')
  searched = page.waitForResponse((r) => r.url().includes('keyword=no-such-media'))
  await search.fill('no-such-media')
  await search.press('Enter')
  await searched
  await page.locator('.empty', { hasText: 'No media matches "no-such-media"' }).waitFor()
  check(true, 'a search without a match says so')
  searched = page.waitForResponse((r) => r.url().includes('/api/admin/media?') && !r.url().includes('keyword='))
  await search.fill('')
  await search.press('Enter')
  await searched

  // A file dropped anywhere on the screen is uploaded; then deleted after
  // confirmation.
  const second = page.waitForResponse((r) => isUpload(r.request()))
  const dropped = await page.evaluateHandle((b64) => {
    const dt = new DataTransfer()
    dt.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'e2e-delete.png', { type: 'image/png' }))
    return dt
  }, PIXEL.toString('base64'))
  await page.dispatchEvent('.media-library .screen-head h1', 'drop', { dataTransfer: dropped })
  const doomed = (await (await second).json()).data.id
  await page.locator(`.media-tile[data-id="${doomed}"]`, { hasText: 'e2e-delete.png' }).waitFor()
  check(true, 'a file dropped on the screen beside the upload zone is uploaded')
  await page.click(`.media-tile[data-id="${doomed}"]`)
  await dialog.locator('[data-action="delete"]').click()
  await sharedDialog(page).filter({ hasText: 'e2e-delete.png' }).waitFor()
  const deleted = page.waitForResponse((r) => r.url().endsWith(`/api/admin/media/${doomed}`) && r.request().method() === 'DELETE')
  await sharedDialog(page).locator('.btn.primary').click()
  await deleted
  await page.locator(`.media-tile[data-id="${doomed}"]`).waitFor({ state: 'detached' })
  const after = await mediaList(ctx)
  check(!after.some((m) => m.id === doomed) && after.some((m) => m.id === id), 'delete, once confirmed, removes the file from the grid and the library')

  const shot = join(ctx.outDir, 'media.png')
  await page.screenshot({ path: shot, fullPage: true })
  console.log('media screenshot: ' + shot)

  await page.setViewportSize({ width: 390, height: 844 })
  await page.click(`.media-tile[data-id="${id}"]`)
  await dialog.locator('input[name="file_name"]').waitFor()
  check(await noSidewaysScroll(page), 'at 390 px the media screen and its dialog do not scroll sideways')
  await page.context().close()
}

async function categories(ctx) {
  const { base, check } = ctx
  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  await page.goto(base + '/admin/categories')
  const form = page.locator('form.category-add')
  await form.locator('input[name="name"]').waitFor()
  check((await form.locator('select[name="lang"]').inputValue()) === 'zh-CN', "the add form starts with the site's default language zh-CN")

  const termPost = () => page.waitForResponse((r) => r.url().endsWith('/api/admin/terms') && r.request().method() === 'POST')
  // A parent in English, then a child under it.
  await form.locator('input[name="name"]').fill('E2E News')
  await form.locator('input[name="slug"]').fill('e2e-news')
  await form.locator('select[name="lang"]').selectOption('en')
  await form.locator('textarea[name="description"]').fill('Stories from the test')
  let posted = termPost()
  await form.locator('[data-action="save"]').click()
  let res = await posted
  const parentBody = res.request().postDataJSON()
  const parentId = (await res.json()).data.id
  check(
    JSON.stringify(parentBody) ===
      JSON.stringify({ name: 'E2E News', slug: 'e2e-news', lang: 'en', description: 'Stories from the test', parent_id: null, taxonomy: 'category' }),
    'adding sends POST /admin/terms {name, slug, lang, description, parent_id, taxonomy "category"}',
  )
  await page.locator(`tr[data-id="${parentId}"]`).waitFor()
  const stored = (await categoryList(ctx)).find((t) => t.id === parentId)
  check(stored?.name === 'E2E News' && stored.lang === 'en' && stored.taxonomy === 'category', 'GET /admin/terms?taxonomy=category returns the added category')

  await form.locator('input[name="name"]').fill('E2E Child')
  await form.locator('select[name="parent"]').selectOption(String(parentId))
  posted = termPost()
  await form.locator('[data-action="save"]').click()
  res = await posted
  const childId = (await res.json()).data.id
  check(res.request().postDataJSON().parent_id === parentId, 'a parent chosen in the add form is sent as parent_id')
  await page.locator(`tr[data-id="${childId}"]`).waitFor()
  const childIndent = await page.locator(`tr[data-id="${childId}"] td:nth-child(2)`).textContent()
  check(childIndent.includes('— E2E Child'), 'the child is listed under its parent')

  // The public category page.
  const href = await page.locator(`tr[data-id="${parentId}"] [data-action="view"]`).getAttribute('href')
  const publicPage = await ctx.fetchRaw(ctx.port, href)
  check(href === '/en/category/e2e-news' && publicPage.status === 200, `the view link opens the public category page (${href}: ${publicPage.status})`)

  // Editing sends every field; the parent choice leaves out the item and its descendants.
  await page.locator(`tr[data-id="${parentId}"] [data-action="edit"]`).click()
  const dialog = page.locator('.category-dialog')
  await dialog.locator('input[name="name"]').waitFor()
  const offered = await dialog.locator('select[name="parent"] option').evaluateAll((os) => os.map((o) => o.value))
  check(!offered.includes(String(parentId)) && !offered.includes(String(childId)), 'the edit dialog offers neither the category nor its child as parent')
  await dialog.locator('input[name="name"]').fill('E2E World')
  await dialog.locator('textarea[name="description"]').fill('')
  const putParent = page.waitForResponse((r) => r.url().endsWith(`/api/admin/terms/${parentId}`) && r.request().method() === 'PUT')
  await dialog.locator('[data-action="save"]').click()
  const parentPut = (await putParent).request().postDataJSON()
  check(
    JSON.stringify(parentPut) === JSON.stringify({ name: 'E2E World', slug: 'e2e-news', lang: 'en', description: '', parent_id: null }),
    'the edit sends PUT with all of name, slug, lang, description and parent_id: ' + JSON.stringify(parentPut),
  )
  await dialog.waitFor({ state: 'detached' })
  await page.locator(`tr[data-id="${parentId}"]`, { hasText: 'E2E World' }).waitFor()

  await page.locator(`tr[data-id="${childId}"] [data-action="edit"]`).click()
  await dialog.locator('input[name="name"]').waitFor()
  check((await dialog.locator('select[name="parent"]').inputValue()) === String(parentId), "the edit dialog starts with the category's parent")
  await dialog.locator('textarea[name="description"]').fill('Only the description changes')
  const putChild = page.waitForResponse((r) => r.url().endsWith(`/api/admin/terms/${childId}`) && r.request().method() === 'PUT')
  await dialog.locator('[data-action="save"]').click()
  await putChild
  await dialog.waitFor({ state: 'detached' })
  const edited = await categoryList(ctx)
  const parentNow = edited.find((t) => t.id === parentId)
  const childNow = edited.find((t) => t.id === childId)
  check(
    parentNow?.name === 'E2E World' && parentNow.description === '' && childNow?.parent_id === parentId && childNow.description === 'Only the description changes',
    'after the edits the server holds the new name, the cleared description and the kept parent',
  )

  // Search by the server.
  const searched = page.waitForResponse((r) => r.url().includes('/api/admin/terms?taxonomy=category&search=Child'))
  await page.locator('input[name="keyword"]').fill('Child')
  await searched
  await page.locator(`tr[data-id="${parentId}"]`).waitFor({ state: 'detached' })
  check(await page.locator(`tr[data-id="${childId}"]`).isVisible(), 'the search box filters the list by the server\'s search')
  await page.locator('input[name="keyword"]').fill('')
  await page.locator(`tr[data-id="${parentId}"]`).waitFor()

  const shot = join(ctx.outDir, 'categories.png')
  await page.screenshot({ path: shot, fullPage: true })
  console.log('categories screenshot: ' + shot)
  await page.setViewportSize({ width: 390, height: 844 })
  check(await noSidewaysScroll(page), 'at 390 px the categories screen does not scroll sideways')
  await page.setViewportSize({ width: 1280, height: 900 })

  // Single delete, after confirmation.
  await form.locator('input[name="name"]').fill('E2E Single')
  posted = termPost()
  await form.locator('[data-action="save"]').click()
  const singleId = (await (await posted).json()).data.id
  await page.locator(`tr[data-id="${singleId}"] [data-action="delete"]`).click()
  await sharedDialog(page).filter({ hasText: 'E2E Single' }).waitFor()
  const single = page.waitForResponse((r) => r.url().endsWith(`/api/admin/terms/${singleId}`) && r.request().method() === 'DELETE')
  await sharedDialog(page).locator('.btn.primary').click()
  await single
  await page.locator(`tr[data-id="${singleId}"]`).waitFor({ state: 'detached' })
  check(!(await categoryList(ctx)).some((t) => t.id === singleId), 'a confirmed delete removes the category')

  // Bulk delete of the parent and its child.
  await page.locator(`tr[data-id="${parentId}"] input[name="selected"]`).check()
  await page.locator(`tr[data-id="${childId}"] input[name="selected"]`).check()
  await page.locator('[data-action="delete-selected"]').click()
  await sharedDialog(page).filter({ hasText: 'Delete 2 categories?' }).waitFor()
  await sharedDialog(page).locator('.btn.primary').click()
  await page.locator(`tr[data-id="${childId}"]`).waitFor({ state: 'detached' })
  await page.locator(`tr[data-id="${parentId}"]`).waitFor({ state: 'detached' })
  const left = await categoryList(ctx)
  check(!left.some((t) => t.id === parentId || t.id === childId), 'the bulk delete removes both chosen categories')
  await page.context().close()
}

// A viewer's writes are refused in the browser: nothing is sent.
async function viewer(ctx) {
  const { base, check } = ctx
  ctx.addUser('media-viewer', 'viewer')
  const page = await ctx.newPage({ storageState: await ctx.sessionFor('media-viewer'), viewport: { width: 1280, height: 900 } })
  const writes = []
  page.on('request', (r) => {
    if (r.url().includes('/api/admin/') && r.method() !== 'GET') writes.push(r.method() + ' ' + r.url())
  })
  await page.goto(base + '/admin/media')
  await page.locator('[data-action="upload"]').waitFor()
  await page.locator('input[type="file"][name="file"]').setInputFiles({ name: 'viewer.png', mimeType: 'image/png', buffer: PIXEL })
  await sharedDialog(page).filter({ hasText: 'A read-only account cannot change content.' }).waitFor()
  await sharedDialog(page).locator('.btn.primary').click()
  await page.goto(base + '/admin/categories')
  await page.locator('.category-list .data-table, .category-list .empty').first().waitFor()
  check((await page.locator('form.category-add').count()) === 0, 'a viewer gets no form to add a category')
  check(writes.length === 0, "a viewer's upload shows the read-only notice and sends nothing" + (writes.length ? ': ' + writes.join() : ''))
  await page.context().close()
}

export default async function (ctx) {
  await media(ctx)
  await categories(ctx)
  await viewer(ctx)
}
