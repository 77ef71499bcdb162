// States the screens tell one way and plainly: whether AI can answer, an
// untranslated copy, no release server, the permalink structure in use, a
// draft's "View", the saved site title, and no write-only controls for a
// viewer. Runs first of the site flows, before any permalink is saved.
export default async function clearStates(ctx) {
  const { base, check } = ctx
  const call = (method, path, body) => ctx.api(method, path, body, ctx.adminToken)
  const page = await ctx.newPage({ storageState: ctx.adminState })
  const dialog = page.locator('.overlay > .dialog')
  const closeDialog = async () => {
    await dialog.locator('.btn.primary').click()
    await dialog.waitFor({ state: 'hidden' })
  }

  // ---- The permalink structure the site uses ----
  const before = (await call('GET', '/admin/options')).json.data
  const published = (await call('GET', '/admin/posts/summary?page=1&page_size=100&status=published')).json.data.items
  check(!('permalink_structure' in before) && published.length > 0, 'the site never saved a permalink structure and has published posts')
  await page.goto(base + '/admin/settings?tab=permalinks')
  await page.locator('input[name="permalink_preset"][value="plain"]:checked').waitFor()
  check(true, 'the permalinks tab shows the plain structure the site uses')
  const posted = page.waitForRequest((r) => r.url() === base + '/api/admin/options' && r.method() === 'POST')
  await page.click('.permalinks-form [data-action="save"]')
  const saved = (await posted).postDataJSON()
  await closeDialog()
  const after = (await call('GET', '/admin/posts/summary?page=1&page_size=100&status=published')).json.data.items
  const moved = after.filter((p) => published.find((q) => q.id === p.id)?.permalink !== p.permalink)
  check(
    saved.permalink_structure === '' && moved.length === 0,
    `Save without a change keeps the structure "" and moves no post (${moved.length} moved)`,
  )
  await call('POST', '/admin/options', { permalink_structure: before.permalink_structure ?? '' })

  // ---- The top bar follows a saved title at once ----
  await page.goto(base + '/admin/settings?tab=general')
  await page.fill('input[name="site_title"]', 'Renamed Site')
  await page.click('.general-form [data-action="save"]')
  await closeDialog()
  await page.locator('.topbar .site-title', { hasText: 'Renamed Site' }).waitFor()
  check(true, 'the top bar shows the saved site title without a reload')
  await call('POST', '/admin/options', { site_title: before.site_title })

  // ---- AI status, told as the server judges it ----
  const ai = (await call('GET', '/admin/settings/ai')).json
  await page.goto(base + '/admin/settings?tab=ai')
  const status = page.locator('.ai-tab [data-ai-status]')
  await status.waitFor()
  const want = ai.ai_enabled ? 'on' : ai.data.enabled ? 'noKey' : 'off'
  check(
    (await status.getAttribute('data-ai-status')) === want && (want === 'on') === (await status.textContent()).includes('AI is on'),
    `the AI tab says "${want}" as the server judges a call (ai_enabled ${ai.ai_enabled}, switched on ${ai.data.enabled})`,
  )

  // ---- No release server ----
  const feed = (await call('GET', '/admin/updates/status')).json.data
  if (feed.release_url === '' && !feed.is_dev) {
    for (const path of ['/admin/plugins/store', '/admin/themes/store']) {
      const checks = []
      const watch = (r) => r.url().endsWith('/api/admin/updates/check') && checks.push(r.url())
      page.on('request', watch)
      await page.goto(base + path)
      const note = page.locator('.store-screen .no-release-server')
      await note.waitFor()
      await page.waitForLoadState('networkidle')
      page.off('request', watch)
      check(
        (await note.textContent()).includes('no release server configured') &&
          (await page.locator('.store-screen .tool-error').count()) === 0 &&
          checks.length === 0,
        `${path} says in plain words that no release server is configured, with no red error and no check`,
      )
    }
  }

  // ---- "View" of a translation draft, and the untranslated copy ----
  const source = (
    await call('POST', '/admin/posts', {
      title: 'Clear source',
      slug: 'clear-source',
      lang: 'zh-CN',
      status: 'published',
      content_raw: 'Source words',
    })
  ).json.data
  await page.goto(base + '/admin/posts')
  const row = page.locator(`.post-list tr[data-id="${source.id}"]`)
  await row.locator('[data-row-action="translate"]').click()
  await page.selectOption('.translate-dialog select[name="target_lang"]', 'en')
  await page.click('.translate-dialog [data-action="confirm"]')
  await page.waitForURL(/\/admin\/posts\/edit\/\d+$/)
  const draftId = Number(page.url().match(/edit\/(\d+)$/)[1])
  const draft = (await call('GET', `/admin/posts/${draftId}`)).json.data.post
  if (!ai.ai_enabled) {
    await dialog.waitFor()
    check(
      draft.title === '[EN] Clear source' && (await dialog.textContent()).includes('untranslated copy in English'),
      'with AI off, "Translate" tells the owner that an untranslated copy was made',
    )
    await closeDialog()
  }
  await page.goto(base + '/admin/posts')
  const popup = page.waitForEvent('popup')
  await page.locator(`.post-list tr[data-id="${draftId}"] [data-row-action="view"]`).click()
  const tab = await popup
  await tab.waitForURL(/_preview_token=/)
  await tab.waitForLoadState()
  const shown = new URL(tab.url())
  const text = await tab.content()
  check(
    shown.pathname === '/' && shown.searchParams.get('p') === String(draftId) && shown.searchParams.get('lang') === 'en' &&
      text.includes('[EN] Clear source'),
    `"View" on the translation draft opens its own preview, not the original: ${shown.pathname}?p=${shown.searchParams.get('p')}`,
  )
  await tab.close()
  for (const id of [draftId, source.id]) await call('DELETE', `/admin/posts/${id}`)
  await page.context().close()

  // ---- Write-only controls ----
  ctx.addUser('clear-viewer', 'viewer')
  const screens = [
    ['/admin/', ['.topbar .menu-button:not(:has(.user-button))', '.topbar .flush-cache']],
    ['/admin/posts', ['a.btn.primary[href="/admin/posts/create"]']],
    ['/admin/pages', ['a.btn.primary[href="/admin/pages/create"]']],
    ['/admin/categories', ['form.category-add']],
    ['/admin/themes', ['[data-action="new-theme"]']],
    ['/admin/plugins', ['[data-action="reload"]']],
  ]
  for (const [who, state] of [
    ['an administrator', ctx.adminState],
    ['a viewer', await ctx.sessionFor('clear-viewer')],
  ]) {
    const p = await ctx.newPage({ storageState: state })
    const seen = []
    for (const [path, selectors] of screens) {
      await p.goto(base + path)
      await p.locator('.content > *').first().waitFor()
      await p.waitForLoadState('networkidle')
      for (const sel of selectors) if ((await p.locator(sel).count()) > 0) seen.push(sel)
    }
    const all = screens.flatMap(([, s]) => s)
    if (who === 'a viewer') check(seen.length === 0, 'a viewer sees no control that only writes' + (seen.length ? ': ' + seen.join(' | ') : ''))
    else check(seen.length === all.length, 'an administrator sees every write control: ' + seen.length + ' of ' + all.length)
    await p.context().close()
  }
}
