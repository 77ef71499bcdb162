// The site's content languages, as opposed to the application's interface
// languages (i18n): the languages a post, page or category may have, in the
// configured order, and the one a new item gets, the option
// "default_language" as the site stores it, which is also the language the
// home page lists. Both come from GET /admin/languages.
import { reactive } from 'vue'
import { api } from './api.js'

// What is offered until the server answers, or when it cannot: the seeded
// option and the configuration's default languages.
export const FALLBACK_LANGUAGE = 'zh-CN'
export const FALLBACK_SUPPORTED = ['zh', 'zh-CN', 'en', 'ja', 'ko', 'de', 'fr', 'es']

// Each language under its own name. "zh" and "zh-CN" differ in name, so
// that a select tells them apart.
const OWN_NAMES = {
  zh: '中文',
  'zh-CN': '简体中文',
  'zh-TW': '繁體中文',
  en: 'English',
  ja: '日本語',
  ko: '한국어',
  de: 'Deutsch',
  fr: 'Français',
  es: 'Español',
}

// The language's name in itself: from the table, else from the browser's
// language data ("pt" gives "português"), else the code.
export function languageName(code) {
  const c = String(code ?? '').trim()
  if (OWN_NAMES[c]) return OWN_NAMES[c]
  try {
    const name = new Intl.DisplayNames([c], { type: 'language' }).of(c)
    if (name && name !== c) return name
  } catch {
    // not a language tag the browser knows
  }
  return c
}

// The answer of GET /admin/languages as { defaultLanguage, supported }:
// texts trimmed, blanks and repeats left out, order kept.
export function readSiteLanguages(data) {
  const list = Array.isArray(data?.supported_langs) ? data.supported_langs : []
  const supported = []
  for (const item of list) {
    const code = typeof item === 'string' ? item.trim() : ''
    if (code !== '' && !supported.includes(code)) supported.push(code)
  }
  const def = typeof data?.default_language === 'string' ? data.default_language.trim() : ''
  return { defaultLanguage: def || FALLBACK_LANGUAGE, supported: supported.length > 0 ? supported : [...FALLBACK_SUPPORTED] }
}

// The last answer; screens render their choices from it.
export const siteLanguages = reactive({ defaultLanguage: FALLBACK_LANGUAGE, supported: [...FALLBACK_SUPPORTED], loaded: false })

let pending = null

// Asks the server again (the default changes when the general settings are
// saved); calls made while one is running share it. Resolves to
// siteLanguages, which keeps its last answer when the call fails.
export function loadSiteLanguages() {
  if (!pending) {
    pending = api
      .get('/admin/languages')
      .then((data) => {
        Object.assign(siteLanguages, readSiteLanguages(data), { loaded: true })
      })
      .catch(() => {})
      .then(() => {
        pending = null
        return siteLanguages
      })
  }
  return pending
}

// The choices of a language select: every supported language in order,
// then each of `keep` (an item's stored language) that is not among them,
// so that editing never changes a language unasked.
export function languageChoices(supported, ...keep) {
  const codes = [...supported]
  for (const code of keep) {
    const c = String(code ?? '').trim()
    if (c !== '' && !codes.includes(c)) codes.push(c)
  }
  return codes.map((code) => ({ code, name: languageName(code) }))
}
