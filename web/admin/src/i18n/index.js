// Interface languages: Chinese is built in, every other language is its own
// chunk, loaded on first use. The locale is reactive, so a switch changes
// every text at once without a reload.
import { reactive } from 'vue'
import zh from './zh.js'

export const STORAGE_KEY = 'nabix_admin_lang'

// In the order the language switcher shows them.
export const languages = [
  { code: 'zh', name: '简体中文' },
  { code: 'en', name: 'English' },
  { code: 'ja', name: '日本語' },
  { code: 'ko', name: '한국어' },
  { code: 'de', name: 'Deutsch' },
  { code: 'fr', name: 'Français' },
  { code: 'es', name: 'Español' },
]

const loaders = {
  en: () => import('./en.js'),
  ja: () => import('./ja.js'),
  ko: () => import('./ko.js'),
  de: () => import('./de.js'),
  fr: () => import('./fr.js'),
  es: () => import('./es.js'),
}

// The page's lang attribute for a code; the page itself starts as zh-CN.
const htmlLang = { zh: 'zh-CN' }

// A language code or browser language reduced to one of ours, by prefix:
// "en-GB" is "en"; anything unknown ("pt-BR") or empty is "zh".
export function normalizeLanguage(value) {
  const v = String(value ?? '').trim().toLowerCase()
  if (v === '' || v.startsWith('zh')) return 'zh'
  for (const { code } of languages) {
    if (v.startsWith(code)) return code
  }
  return 'zh'
}

function lookup(messages, key) {
  let node = messages
  for (const part of key.split('.')) {
    if (node == null || typeof node !== 'object') return undefined
    node = node[part]
  }
  return typeof node === 'string' ? node : undefined
}

// The end of the braced text that opens at `open`, or -1.
function closing(text, open) {
  let depth = 0
  for (let i = open; i < text.length; i++) {
    if (text[i] === '{') depth++
    else if (text[i] === '}' && --depth === 0) return i
  }
  return -1
}

// "{n, plural, =0 {none} one {# file} other {# files}}": the form for
// params.n, "#" standing for the number. An exact "=N" wins, then the
// category the language's plural rules give, then "other". A block whose
// number is missing or that does not parse stays as written.
function plurals(text, params, lang) {
  const head = /\{(\w+), *plural, */g
  let out = ''
  let from = 0
  for (let m; (m = head.exec(text)); ) {
    const end = closing(text, m.index)
    const n = Number(params[m[1]])
    if (end < 0 || !Object.prototype.hasOwnProperty.call(params, m[1]) || !Number.isFinite(n)) continue
    const forms = {}
    const body = text.slice(head.lastIndex, end)
    let i = 0
    let ok = true
    while (ok && i < body.length) {
      const sel = /^\s*(=\d+|\w+)\s*\{/.exec(body.slice(i))
      if (!sel) {
        ok = /^\s*$/.test(body.slice(i))
        break
      }
      const open = i + sel[0].length - 1
      const close = closing(body, open)
      if (close < 0) ok = false
      else forms[sel[1]] = body.slice(open + 1, close)
      i = close + 1
    }
    if (!ok || forms.other === undefined) continue
    const form = forms['=' + n] ?? forms[new Intl.PluralRules(lang).select(n)] ?? forms.other
    out += text.slice(from, m.index) + form.replace(/#/g, String(n))
    from = end + 1
    head.lastIndex = end + 1
  }
  return out + text.slice(from)
}

// The text of `key` in `messages` (the language `lang`), else in Chinese,
// else the key itself, with plural blocks resolved and "{name}" replaced by
// params.name.
export function translate(messages, key, params, lang = 'zh') {
  let text = lookup(messages, key)
  if (text === undefined) {
    text = lookup(zh, key) ?? key
    lang = 'zh'
  }
  if (params) {
    text = plurals(text, params, lang)
    text = text.replace(/\{(\w+)\}/g, (whole, name) =>
      Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
    )
  }
  return text
}

const state = reactive({ locale: 'zh', messages: { zh } })

export function t(key, params) {
  return translate(state.messages[state.locale], key, params, state.locale)
}

function storage() {
  try {
    return window.localStorage
  } catch {
    return null
  }
}

async function apply(code) {
  if (!state.messages[code]) {
    const mod = await loaders[code]()
    state.messages[code] = mod.default
  }
  state.locale = code
  document.documentElement.lang = htmlLang[code] ?? code
  return code
}

// Chooses a language: stores it, sets the page's language and switches the
// texts. Resolves with the normalised code.
export async function setLocale(value) {
  const code = normalizeLanguage(value)
  await apply(code)
  storage()?.setItem(STORAGE_KEY, code)
  return code
}

// The start language: the stored choice, else the browser's language.
export function startLanguage() {
  const stored = storage()?.getItem(STORAGE_KEY)
  return normalizeLanguage(stored || (typeof navigator !== 'undefined' ? navigator.language : ''))
}

// Loads the start language before the first render, without storing it.
export function initLocale() {
  return apply(startLanguage())
}

export const i18n = {
  get locale() {
    return state.locale
  },
  t,
  setLocale,
  languages,
}
