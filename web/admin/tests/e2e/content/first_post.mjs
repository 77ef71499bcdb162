// A new owner's first post, on the site as setup left it: published with
// the editor's defaults it shows on the home page, which lists the posts of
// the site's default language; the same once the site is switched to
// English. Every language field starts from that default and offers every
// configured language under its own name.
const SUPPORTED = ['zh', 'zh-CN', 'en', 'ja', 'ko', 'de', 'fr', 'es']
const OWN_NAMES = ['中文', '简体中文', 'English', '日本語', '한국어', 'Deutsch', 'Français', 'Español']

export default async function (ctx) {
  const { base, check } = ctx
  const page = await ctx.newPage({ storageState: ctx.adminState })
  const canvas = page.locator('.canvas .ProseMirror')
  const created = []
  const options = async (select) =>
    select.locator('option').evaluateAll((els) => els.map((o) => ({ value: o.value, text: o.textContent.trim() })))
  const home = async () => (await ctx.fetchRaw(ctx.port, '/')).body.toString('utf8')

  // Add new post, title and text, Publish: nothing else touched.
  async function publishFirstPost(title, text) {
    await canvas.waitFor()
    await page.fill('input[name="title"]', title)
    await canvas.click()
    await page.keyboard.type(text)
    await page.click('[data-action="publish"]')
    await page.waitForURL(/\/admin\/posts\/edit\/\d+$/)
    const id = Number(page.url().match(/edit\/(\d+)$/)[1])
    created.push(id)
    return (await ctx.api('GET', `/admin/posts/${id}`, undefined, ctx.adminToken)).json?.data?.post ?? {}
  }

  const stored = (await ctx.api('GET', '/admin/options', undefined, ctx.adminToken)).json?.data?.default_language
  check(stored === 'zh-CN', `a fresh site's default language is "zh-CN" (${stored})`)
  const langs = (await ctx.api('GET', '/admin/languages', undefined, ctx.adminToken)).json?.data
  check(
    langs?.default_language === 'zh-CN' && JSON.stringify(langs?.supported_langs) === JSON.stringify(SUPPORTED),
    'GET /api/admin/languages answers the stored default and the configured languages: ' + JSON.stringify(langs),
  )
  check(!(await home()).includes('First post'), 'before it, the home page does not list the post')

  // ---- The site as setup left it ----
  await page.goto(base + '/admin/posts/create')
  const editorLang = page.locator('.doc-tab select[name="lang"]')
  await page.waitForFunction(() => document.querySelector('.doc-tab select[name="lang"]')?.value === 'zh-CN')
  const offered = await options(editorLang)
  check(
    JSON.stringify(offered.map((o) => o.value)) === JSON.stringify(SUPPORTED) &&
      JSON.stringify(offered.map((o) => o.text)) === JSON.stringify(OWN_NAMES),
    'the editor offers every configured language, zh-CN included, under its own name: ' + JSON.stringify(offered),
  )
  const first = await publishFirstPost('First post', 'Hello from the first post.')
  check(first.lang === 'zh-CN' && first.status === 'published', `a post published with the defaults is in the site's language (${first.lang})`)
  const zhHome = await home()
  check(zhHome.includes('First post') && !zhHome.includes('暂无文章') && !zhHome.includes('No posts found'), '"/" lists the first post')

  // Quick draft and the category form start from the same default.
  await page.goto(base + '/admin/categories')
  await page.waitForFunction(() => document.querySelector('.category-add select[name="lang"]')?.value === 'zh-CN')
  check(true, 'the category form starts with the site default zh-CN')

  // ---- Switched to English ----
  await page.goto(base + '/admin/settings?tab=general')
  const general = page.locator('select[name="default_language"]')
  await page.waitForFunction(() => document.querySelector('select[name="default_language"]')?.value === 'zh-CN')
  const generalChoices = (await options(general)).map((o) => o.value)
  check(JSON.stringify(generalChoices) === JSON.stringify(SUPPORTED), 'the general settings offer the configured languages: ' + generalChoices.join())
  await general.selectOption('en')
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/admin/options') && r.request().method() === 'POST')
  await page.click('.general-form [data-action="save"]')
  // The Chinese post leaves the home page: the screen says so first, with
  // the count and where it still answers.
  const warning = page.locator('.dialog.tone-warning .dialog-message')
  await warning.waitFor()
  const warned = await warning.innerText()
  check(/\d/.test(warned) && warned.includes('/zh-cn/'), 'the language switch asks first with the count: ' + warned)
  await page.click('.dialog .dialog-actions .btn.primary')
  check((await saved).ok(), 'the general settings save the default language en')
  await page.click('.dialog .dialog-actions .btn.primary')
  // Inside the application, without a reload: the top bar's New menu.
  await page.click('.topbar .menu-button .btn:not(.user-button)')
  await page.click('.topbar .dropdown a[href="/admin/posts/create"]')
  await page.waitForURL(base + '/admin/posts/create')
  await page.waitForFunction(() => document.querySelector('.doc-tab select[name="lang"]')?.value === 'en')
  const english = await publishFirstPost('First English post', 'Hello in English.')
  check(english.lang === 'en', `after the switch a post published with the defaults is in English (${english.lang})`)
  const enHome = await home()
  check(enHome.includes('First English post') && !enHome.includes('No posts found'), '"/" lists the English post once the site is English')
  // The Chinese post still answers under its prefix, also as the app writes
  // the code.
  await page.goto(base + '/zh-CN/')
  check(page.url() === base + '/zh-cn/', 'the prefix /zh-CN/ is sent to /zh-cn/: ' + page.url())
  check((await page.content()).includes('First post'), '/zh-cn/ lists the Chinese post')

  await page.goto(base + '/admin/')
  const quick = page.waitForResponse((r) => r.url().endsWith('/api/admin/posts') && r.request().method() === 'POST')
  await page.fill('.quick-draft input[name="title"]', 'Quick English idea')
  await page.click('.quick-draft [data-action="save-draft"]')
  const draft = (await (await quick).json())?.data ?? {}
  if (draft.id) created.push(draft.id)
  check(draft.lang === 'en', `the quick draft takes the site's new default (${draft.lang})`)
  await page.goto(base + '/admin/categories')
  await page.waitForFunction(() => document.querySelector('.category-add select[name="lang"]')?.value === 'en')
  check(true, 'the category form starts with the new default en')

  // The later flows start from the site as setup left it.
  for (const id of created) await ctx.api('DELETE', `/admin/posts/${id}`, undefined, ctx.adminToken)
  await ctx.api('POST', '/admin/options', { default_language: 'zh-CN' }, ctx.adminToken)
  await page.context().close()
}
