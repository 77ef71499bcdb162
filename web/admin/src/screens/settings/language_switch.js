// What a change of the site's default language leaves out: the home page,
// its lists and menus show only posts and pages whose language is exactly
// the default, so those in any other language answer only under their own
// language's prefix ("/zh-cn/"), which the site's links write in lower case.

const TYPES = ['post', 'page']

// The number of published items of `type` (in `lang` exactly, when given)
// that GET /admin/posts/summary counts; `get` is api.get.
async function publishedTotal(get, type, lang) {
  let path = `/admin/posts/summary?type=${type}&status=published&page=1&page_size=1`
  if (lang) path += `&lang=${encodeURIComponent(lang)}`
  const total = Number((await get(path))?.total)
  if (!Number.isInteger(total) || total < 0) throw new Error('no total in the post list')
  return total
}

// The published posts and pages outside `lang`: { total, byLang, unlisted }.
// byLang holds each of `languages` (the site's, in order) other than `lang`
// that has some, as { lang, count }; unlisted is the rest, in languages the
// site has no prefix for. Rejects when a count cannot be read.
export async function countOtherLanguages(get, lang, languages) {
  const others = languages.filter((code) => code !== lang)
  const counts = await Promise.all(
    TYPES.map((type) => Promise.all([publishedTotal(get, type, ''), publishedTotal(get, type, lang), ...others.map((code) => publishedTotal(get, type, code))])),
  )
  let total = 0
  const per = others.map(() => 0)
  for (const [all, own, ...each] of counts) {
    total += all - own
    each.forEach((n, i) => (per[i] += n))
  }
  const byLang = others.map((code, i) => ({ lang: code, count: per[i] })).filter((entry) => entry.count > 0)
  const listed = byLang.reduce((sum, entry) => sum + entry.count, 0)
  return { total, byLang, unlisted: Math.max(0, total - listed) }
}

// The address prefix under which a language's items keep answering.
export function languagePrefix(code) {
  return `/${String(code).toLowerCase()}/`
}

// The confirmation's text for `counts` (from countOtherLanguages, or null
// when they could not be read) and the new language's shown name; '' when
// nothing would be left out. `t` is the i18n function.
export function languageSwitchMessage(counts, languageLabel, t) {
  if (!counts) return t('settings.general.languageSwitch.uncounted', { lang: languageLabel })
  if (counts.total === 0) return ''
  const places = counts.byLang.map((entry) => t('settings.general.languageSwitch.place', { prefix: languagePrefix(entry.lang), n: entry.count }))
  if (counts.unlisted > 0) places.push(t('settings.general.languageSwitch.unprefixed', { n: counts.unlisted }))
  return t('settings.general.languageSwitch.message', { n: counts.total, lang: languageLabel, places: places.join(', ') })
}

// Whether a general save that sets the default language `lang` (was
// `stored`) may go on: true at once when it stays or leaves nothing out;
// otherwise what `confirm` (confirmDialog) answers to the warning. `label`
// is the new language's shown name; `get`, `languages` and `t` as above.
export async function confirmLanguageSwitch({ lang, stored, languages, label, get, confirm, t }) {
  if (lang === stored) return true
  let counts = null
  try {
    counts = await countOtherLanguages(get, lang, languages)
  } catch {
    // Unknown counts still warn, without a number.
  }
  const message = languageSwitchMessage(counts, label, t)
  if (message === '') return true
  return confirm({
    title: t('settings.general.languageSwitch.title'),
    message,
    tone: 'warning',
    confirmText: t('settings.general.languageSwitch.confirm'),
  })
}
