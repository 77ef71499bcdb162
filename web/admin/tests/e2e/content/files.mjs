// The file repository screen against stubs of its calls, in the reply
// shapes the server gives: list, upload, edit, delete, statistics and bans.
import { join } from 'node:path'

const SLUG_TAKEN = '该自定义下载标识（Slug）已被占用，请使用其他名称'
// What the English interface shows for it.
const SLUG_TAKEN_SHOWN = 'This download slug is taken; choose another'

function fixtureFiles() {
  const row = (id, file_name, ext, category, extra = {}) => ({
    id, file_name, file_path: `/uploads/files/2026/12/${id}${ext}`, stored_name: `${id}${ext}`, slug: '', category, ext,
    mime_type: 'application/octet-stream', file_size: 1024 * id * 700, sha256: 'a'.repeat(64), download_count: id * 3,
    description: '', author_id: 1, created_at: `2026-12-1${id}T09:0${id}:00Z`, updated_at: `2026-12-1${id}T09:0${id}:00Z`, ...extra,
  })
  return [
    row(4, 'notes.bin', '', 'other'),
    row(3, 'manual.pdf', '.pdf', 'document', { description: 'User manual' }),
    row(2, 'patch-2.1.1.zip', '.zip', 'archive', { description: 'Fixes the installer' }),
    row(1, 'Setup-2.1.exe', '.exe', 'package', { slug: 'setup', description: 'Windows installer' }),
  ]
}

// The multipart parts of a request body: name → { filename, value }.
function multipartParts(body) {
  const parts = {}
  for (const m of body.matchAll(/name="([^"]+)"(?:; filename="([^"]*)")?\r\n(?:Content-Type: [^\r\n]*\r\n)?\r\n([\s\S]*?)\r\n--/g)) {
    parts[m[1]] = { filename: m[2], value: m[3] }
  }
  return parts
}

function timeline(period) {
  const count = { hour: 24, month: 12 }[period] ?? 30
  return Array.from({ length: count }, (_, i) => ({
    time: `t${i}`, label: period === 'hour' ? `${String(i).padStart(2, '0')}:00` : `L${i}`,
    downloads: (i * 7) % 11, blocked: i % 5 === 0 ? 2 : 0, interrupted: i % 4 === 0 ? 1 : 0,
  }))
}

// Installs the stubs on `page`; returns the calls seen and the stores.
async function stubRepository(page) {
  const files = fixtureFiles()
  const bans = [{ id: 1, ip: '198.51.100.9', reason: 'old', banned_by: 1, expires_at: '2026-01-01T00:00:00Z', created_at: '2025-12-01T00:00:00Z', updated_at: '2025-12-01T00:00:00Z' }]
  const calls = []
  let nextFile = 10
  let nextBan = 2
  await page.route('**/api/admin/files**', async (route) => {
    const request = route.request()
    const url = new URL(request.url())
    const path = url.pathname.replace(/^\/api/, '')
    const method = request.method()
    const raw = request.postDataBuffer()
    const call = { method, path, search: url.search, params: url.searchParams, body: raw ? raw.toString('utf8') : '' }
    calls.push(call)
    const reply = (data, status = 200, message = 'ok') =>
      route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(status === 200 ? { code: 0, message, data } : { code: status, message }) })

    if (method === 'GET' && path === '/admin/files') {
      const category = url.searchParams.get('category') || 'all'
      const q = (url.searchParams.get('q') || '').toLowerCase()
      const size = Number(url.searchParams.get('page_size')) || 20
      const pageNo = Number(url.searchParams.get('page')) || 1
      const hits = files.filter(
        (f) => (category === 'all' || f.category === category) && (q === '' || [f.file_name, f.description, f.slug].some((v) => v.toLowerCase().includes(q))),
      )
      return reply({ total: hits.length, page: pageNo, page_size: size, items: hits.slice((pageNo - 1) * size, pageNo * size) })
    }
    if (method === 'POST' && path === '/admin/files/upload') {
      const parts = multipartParts(call.body)
      const slug = parts.slug?.value ?? ''
      if (slug !== '' && files.some((f) => f.slug === slug)) return reply(null, 400, SLUG_TAKEN)
      const name = parts.file?.filename ?? ''
      const ext = name.includes('.') ? name.slice(name.lastIndexOf('.')).toLowerCase() : ''
      const row = { ...fixtureFiles()[0], id: nextFile++, file_name: name, ext, slug, category: parts.category?.value || 'other', description: parts.description?.value ?? '', download_count: 0, created_at: '2026-12-16T12:00:00Z' }
      files.unshift(row)
      return reply(row, 200, 'File uploaded successfully')
    }
    const one = path.match(/^\/admin\/files\/(\d+)$/)
    if (one && method === 'PUT') {
      const f = files.find((x) => x.id === Number(one[1]))
      const body = JSON.parse(call.body)
      if (body.slug && files.some((x) => x.slug === body.slug && x.id !== f.id)) return reply(null, 400, SLUG_TAKEN)
      for (const k of ['file_name', 'description', 'category']) if (body[k]) f[k] = body[k].trim()
      f.slug = body.slug
      return reply(null, 200, 'File updated successfully')
    }
    if (one && method === 'DELETE') {
      files.splice(files.findIndex((x) => x.id === Number(one[1])), 1)
      return reply(null, 200, 'File deleted successfully')
    }
    if (method === 'GET' && path === '/admin/files/stats') {
      const period = url.searchParams.get('period') || 'day'
      const fileId = Number(url.searchParams.get('file_id')) || 0
      return reply({
        summary: { total_downloads: 128, today_downloads: 5, month_downloads: 40, blocked_downloads: 6, interrupted_downloads: 3, cached_304_downloads: 2, banned_ips_count: bans.length, avg_duration_ms: 840 },
        timeline: timeline(period),
        top_ips: [
          { ip: '203.0.113.7', total_requests: 60, downloads: 50, interrupted: 4, blocked: 6, cached_304: 0, file_count: 3, avg_duration_ms: 900, last_download_at: '2026-12-16 11:58:00', is_banned: false },
          { ip: '198.51.100.9', total_requests: 12, downloads: 0, interrupted: 0, blocked: 12, cached_304: 0, file_count: 1, avg_duration_ms: 0, last_download_at: '2026-12-15 08:00:00', is_banned: bans.some((b) => b.ip === '198.51.100.9'), ban_reason: 'old' },
        ],
        top_files: fileId ? [] : [{ file_id: 1, file_name: 'Setup-2.1.exe', category: 'package', count: 90, avg_duration_ms: 700 }],
        period,
        file_id: fileId,
      })
    }
    if (method === 'GET' && path === '/admin/files/bans') return reply(bans)
    if (method === 'POST' && path === '/admin/files/bans') {
      const body = JSON.parse(call.body)
      bans.unshift({ id: nextBan++, ip: body.ip, reason: body.reason || '异常高频下载或恶意刷流量', banned_by: 1, expires_at: body.duration_days > 0 ? '2099-01-01T00:00:00Z' : null, created_at: '2026-12-16T12:00:00Z', updated_at: '2026-12-16T12:00:00Z' })
      return reply(null, 200, `IP ${body.ip} 已成功加入封禁黑名单`)
    }
    const ban = path.match(/^\/admin\/files\/bans\/(\d+)$/)
    if (ban && method === 'DELETE') {
      const i = bans.findIndex((b) => b.id === Number(ban[1]))
      const [gone] = bans.splice(i, 1)
      return reply(null, 200, `已成功为 IP ${gone.ip} 解除封禁`)
    }
    return reply(null, 404, 'not stubbed: ' + method + ' ' + path)
  })
  return { files, bans, calls }
}

export default async function (ctx) {
  const { base, check } = ctx
  const page = await ctx.newPage({ storageState: ctx.adminState, viewport: { width: 1280, height: 900 } })
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base })
  const { calls, files } = await stubRepository(page)
  const rows = page.locator('.files-table tbody tr[data-id]')
  const rowNames = () => page.locator('.files-table tbody tr[data-id] .file-name').allTextContents()
  const sharedDialog = page.locator('.overlay > .dialog:not(.files-edit)')
  const since = (n) => calls.slice(n)

  // ---- The list, the search and the category tabs ----
  const firstList = page.waitForRequest((r) => r.url().includes('/api/admin/files?'))
  await page.goto(base + '/admin/files')
  check(new URL((await firstList).url()).search === '?page=1&page_size=20', 'the file list asks for page=1&page_size=20 without category or q')
  await rows.first().waitFor()
  check((await rows.count()) === 4, 'the file list shows the stubbed files')
  const setupRow = page.locator('.files-table tr[data-id="1"]')
  const setupText = await setupRow.textContent()
  check(
    ['Setup-2.1.exe', 'EXE', 'Installers', '700 KB', 'Windows installer', '2026-12-11'].every((s) => setupText.includes(s)),
    'a row shows name and format, category, size, notes, downloads and upload time: ' + setupText.replace(/\s+/g, ' ').trim(),
  )

  const searched = page.waitForRequest((r) => r.url().includes('/api/admin/files?') && r.url().includes('q='))
  await page.fill('input[name="keyword"]', ' installer ')
  await page.press('input[name="keyword"]', 'Enter')
  const searchUrl = new URL((await searched).url())
  check(searchUrl.searchParams.get('q') === 'installer' && !searchUrl.searchParams.has('keyword'), 'the search text reaches the server as q: ' + searchUrl.search)
  await page.waitForFunction(() => document.querySelectorAll('.files-table tbody tr[data-id]').length === 2)
  check((await rowNames()).join() === 'patch-2.1.1.zip,Setup-2.1.exe', 'the stubbed reply filters the list to the matching files')

  await page.fill('input[name="keyword"]', '')
  await page.press('input[name="keyword"]', 'Enter')
  await page.waitForFunction(() => document.querySelectorAll('.files-table tbody tr[data-id]').length === 4)
  const tabbed = page.waitForRequest((r) => r.url().includes('/api/admin/files?') && r.url().includes('category='))
  await page.click('.category-tabs [data-category="archive"]')
  const tabUrl = new URL((await tabbed).url())
  check(tabUrl.searchParams.get('category') === 'archive' && !tabUrl.searchParams.has('q'), 'the "Patches and archives" tab sends category=archive: ' + tabUrl.search)
  await page.waitForFunction(() => document.querySelectorAll('.files-table tbody tr[data-id]').length === 1)
  check((await rowNames()).join() === 'patch-2.1.1.zip', 'the tab shows only that category')

  // ---- Upload of several files, one failing ----
  const before = calls.length
  await page.setInputFiles('input[name="files"]', [
    { name: 'tool-3.0.tar.gz', mimeType: 'application/gzip', buffer: Buffer.from('gzip bytes') },
    { name: 'readme.txt', mimeType: 'text/plain', buffer: Buffer.from('read me') },
  ])
  await page.selectOption('.upload-panel select[name="category"]', 'archive')
  await page.fill('.upload-panel textarea[name="description"]', 'Nightly build')
  await page.fill('.queue li[data-file="tool-3.0.tar.gz"] input[name="slug"]', ' /tool-nightly/ ')
  await page.fill('.queue li[data-file="readme.txt"] input[name="slug"]', 'setup')
  await page.click('[data-action="upload"]')
  await sharedDialog.waitFor()
  const uploads = since(before).filter((c) => c.method === 'POST' && c.path === '/admin/files/upload')
  const parts = uploads.map((c) => multipartParts(c.body))
  check(
    uploads.length === 2 &&
      parts[0].file?.filename === 'tool-3.0.tar.gz' && parts[0].file.value === 'gzip bytes' &&
      parts[0].category?.value === 'archive' && parts[0].slug?.value === 'tool-nightly' && parts[0].description?.value === 'Nightly build' &&
      parts[1].file?.filename === 'readme.txt' && parts[1].slug?.value === 'setup',
    'each file is one multipart upload with file, category, slug and description: ' + JSON.stringify(parts.map((p) => Object.fromEntries(Object.entries(p).map(([k, v]) => [k, v.filename ?? v.value])))),
  )
  const alertText = await sharedDialog.textContent()
  check(alertText.includes('readme.txt') && alertText.includes(SLUG_TAKEN_SHOWN), 'a failed upload names the file and the server message: ' + alertText)
  await sharedDialog.locator('.btn.primary').click()
  const states = await page.locator('.queue li .queue-state').allTextContents()
  check(states[0] === 'Uploaded' && states[1].includes(SLUG_TAKEN_SHOWN), 'each file shows its own result: ' + states.join(' | '))
  await page.locator('.files-table .file-name', { hasText: 'tool-3.0.tar.gz' }).waitFor()
  check(true, 'the list reloads with the uploaded file')

  // ---- Public links ----
  await page.click('.category-tabs [data-category="all"]')
  await page.waitForFunction(() => document.querySelectorAll('.files-table tbody tr[data-id]').length === 5)
  const copied = async (id) => {
    await page.click(`.files-table tr[data-id="${id}"] [data-action="copy-link"]`)
    await page.locator(`.files-table tr[data-id="${id}"] .copied`, { hasText: 'Copied' }).waitFor()
    return page.evaluate(() => navigator.clipboard.readText())
  }
  const bySlug = await copied(1)
  const byId = await copied(2)
  check(bySlug === base + '/d/setup' && byId === base + '/d/2', `the copied link is /d/ + slug, else id: ${bySlug}, ${byId}`)

  // ---- Edit ----
  await page.click('.files-table tr[data-id="2"] [data-action="edit"]')
  const editDialog = page.locator('.files-edit')
  await editDialog.waitFor()
  check((await editDialog.locator('input[name="file_name"]').inputValue()) === 'patch-2.1.1.zip', 'the edit dialog opens with the file name')
  await editDialog.locator('input[name="file_name"]').fill('patch-2.1.2.zip')
  await editDialog.locator('select[name="category"]').selectOption('package')
  await editDialog.locator('input[name="slug"]').fill('setup')
  await editDialog.locator('[data-action="confirm"]').click()
  await sharedDialog.waitFor()
  check((await sharedDialog.textContent()).includes(SLUG_TAKEN_SHOWN), 'a refused edit shows the server message above the dialog')
  await sharedDialog.locator('.btn.primary').click()
  check((await editDialog.locator('input[name="file_name"]').inputValue()) === 'patch-2.1.2.zip', 'the edit dialog stays open with what was typed')
  await editDialog.locator('input[name="slug"]').fill(' /patch/ ')
  await editDialog.locator('textarea[name="description"]').fill('')
  const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/admin/files/2'))
  await editDialog.locator('[data-action="confirm"]').click()
  const putBody = JSON.parse((await put).postData())
  check(
    JSON.stringify(putBody) === JSON.stringify({ file_name: 'patch-2.1.2.zip', category: 'package', description: ' ', slug: 'patch' }),
    'edit sends file_name, category, description (a blank clears it) and slug: ' + JSON.stringify(putBody),
  )
  await editDialog.waitFor({ state: 'detached' })
  await page.locator('.files-table tr[data-id="2"] .file-name', { hasText: 'patch-2.1.2.zip' }).waitFor()
  check(files.find((f) => f.id === 2).description === '', 'the list shows the saved name, the notes cleared')

  // ---- Delete ----
  let sent = calls.length
  await page.click('.files-table tr[data-id="3"] [data-action="delete"]')
  await sharedDialog.waitFor()
  check((await sharedDialog.textContent()).includes('manual.pdf'), 'delete asks first, naming the file')
  await sharedDialog.locator('.btn:not(.primary)').click()
  await sharedDialog.waitFor({ state: 'detached' })
  check(!since(sent).some((c) => c.method === 'DELETE'), 'a cancelled delete sends nothing')
  await page.click('.files-table tr[data-id="3"] [data-action="delete"]')
  const del = page.waitForRequest((r) => r.method() === 'DELETE')
  await sharedDialog.locator('.btn.primary').click()
  check(new URL((await del).url()).pathname === '/api/admin/files/3', 'a confirmed delete sends DELETE /admin/files/3')
  await page.locator('.files-table tr[data-id="3"]').waitFor({ state: 'detached' })
  check(true, 'the deleted file leaves the list')
  await page.screenshot({ path: join(ctx.outDir, 'files.png'), fullPage: true })
  console.log('files screenshot: ' + join(ctx.outDir, 'files.png'))

  // ---- Statistics ----
  const statsReq = (pred) => page.waitForRequest((r) => r.url().includes('/api/admin/files/stats?') && pred(new URL(r.url()).searchParams))
  let stats = statsReq(() => true)
  await page.click('[data-view="stats"]')
  await stats
  await page.locator('.chart .bar').first().waitFor()
  stats = statsReq((p) => p.get('period') === 'month')
  await page.click('[data-period="month"]')
  await stats
  await page.waitForFunction(() => document.querySelectorAll('.chart .bar').length === 12)
  stats = statsReq((p) => p.get('period') === 'day')
  await page.click('[data-period="day"]')
  const dayParams = (await stats).url()
  await page.waitForFunction(() => document.querySelectorAll('.chart .bar').length === 30)
  check(new URL(dayParams).search === '?period=day', 'the period switch sends period=day and shows 30 bars')
  stats = statsReq((p) => p.get('period') === 'hour' && p.get('date') === '2026-12-01')
  await page.click('[data-period="hour"]')
  await page.fill('input[name="date"]', '2026-12-01')
  await stats
  await page.waitForFunction(() => document.querySelectorAll('.chart .bar').length === 24)
  check(true, 'the hourly view sends period=hour&date=… and shows 24 bars')
  check(
    (await page.locator('[data-summary="total_downloads"] dd').textContent()).trim() === '128' &&
      (await page.locator('.top-ips tr[data-ip="203.0.113.7"]').textContent()).includes('60'),
    'the summary and the top addresses show the reply',
  )
  await page.click('[data-view="files"]')
  stats = statsReq((p) => p.get('file_id') === '1')
  await page.click('.files-table tr[data-id="1"] [data-action="stats"]')
  await stats
  await page.locator('.file-filter', { hasText: 'Setup-2.1.exe' }).waitFor()
  check(true, "a row's statistics button limits the figures with file_id")
  await page.locator('.file-filter .btn').click()
  await page.locator('.file-filter .badge').waitFor({ state: 'detached' })

  // ---- Bans ----
  sent = calls.length
  await page.fill('input[name="ip"]', '10.0.0.0/8')
  await page.click('[data-action="ban"]')
  await page.locator('.bans-panel .form-error').waitFor()
  check(!since(sent).some((c) => c.method === 'POST') && (await page.inputValue('input[name="ip"]')) === '10.0.0.0/8', 'a range is refused in the browser, nothing sent, the text kept')
  await page.fill('input[name="ip"]', ' 2001:DB8:0:0::1 ')
  await page.fill('input[name="reason"]', 'scraper')
  await page.fill('input[name="duration_days"]', '7')
  const banPost = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/admin/files/bans'))
  await page.click('[data-action="ban"]')
  const banBody = JSON.parse((await banPost).postData())
  check(JSON.stringify(banBody) === JSON.stringify({ ip: '2001:db8::1', reason: 'scraper', duration_days: 7 }), 'a ban sends the canonical address, reason and days: ' + JSON.stringify(banBody))
  await page.locator('.bans tr[data-ip="2001:db8::1"]').waitFor()
  check((await page.locator('.bans tr[data-ip="198.51.100.9"]').textContent()).includes('Expired'), 'the ban list shows the new ban and marks an expired one')
  await page.click('.top-ips tr[data-ip="203.0.113.7"] [data-action="ban-ip"]')
  check((await page.inputValue('input[name="ip"]')) === '203.0.113.7', "a top address's Ban button fills in the ban form")
  const banId = await page.locator('.bans tr[data-ip="2001:db8::1"]').getAttribute('data-ban')
  await page.click('.bans tr[data-ip="2001:db8::1"] [data-action="delete"]')
  await sharedDialog.waitFor()
  const unban = page.waitForRequest((r) => r.method() === 'DELETE')
  await sharedDialog.locator('.btn.primary').click()
  check(new URL((await unban).url()).pathname === `/api/admin/files/bans/${banId}`, 'lifting a ban asks, then sends DELETE /admin/files/bans/{id}')
  await page.locator('.bans tr[data-ip="2001:db8::1"]').waitFor({ state: 'detached' })
  check(true, 'the lifted ban leaves the list')
  await page.screenshot({ path: join(ctx.outDir, 'files-stats.png'), fullPage: true })
  console.log('files statistics screenshot: ' + join(ctx.outDir, 'files-stats.png'))

  // ---- On a phone ----
  await page.setViewportSize({ width: 390, height: 844 })
  const noSideways = () => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)
  check(await noSideways(), 'at 390 px the statistics do not scroll the page sideways')
  await page.click('[data-view="files"]')
  await rows.first().waitFor()
  check(await noSideways(), 'at 390 px the file table scrolls inside its frame, not the page')
  await page.screenshot({ path: join(ctx.outDir, 'files-phone.png'), fullPage: true })
  console.log('files phone screenshot: ' + join(ctx.outDir, 'files-phone.png'))
  await page.context().close()

  // ---- A viewer, and a list that fails ----
  ctx.addUser('files-viewer', 'viewer')
  const viewer = await ctx.newPage({ storageState: await ctx.sessionFor('files-viewer'), viewport: { width: 1280, height: 900 } })
  const seen = await stubRepository(viewer)
  await viewer.goto(base + '/admin/files')
  await viewer.locator('.files-table tr[data-id="1"]').waitFor()
  await viewer.click('.files-table tr[data-id="1"] [data-action="delete"]')
  await viewer.locator('.overlay > .dialog', { hasText: 'read-only' }).waitFor()
  check(!seen.calls.some((c) => c.method !== 'GET'), "a viewer's delete shows the read-only notice and sends nothing")
  await viewer.locator('.overlay > .dialog .btn.primary').click()
  await viewer.unrouteAll()
  await viewer.route('**/api/admin/files?*', (route) =>
    route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ code: 500, message: 'Failed to list files', error: 'disk I/O error' }) }),
  )
  await viewer.click('.category-tabs [data-category="document"]')
  await viewer.locator('.load-error', { hasText: 'Failed to list files: disk I/O error' }).waitFor()
  check((await viewer.locator('.files-table tbody tr[data-id]').count()) === 0, 'a failed list shows the server message in place of the rows')
  await viewer.context().close()
}
