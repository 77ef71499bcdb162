// The guide is written in Chinese and English; the other interface
// languages show the English one.
const LOADERS = {
  zh: () => import('./guide_zh.js'),
  en: () => import('./guide_en.js'),
}

// The language the guide is shown in for an interface language.
export function guideLanguage(locale) {
  return locale === 'zh' ? 'zh' : 'en'
}

export async function loadGuide(locale) {
  const lang = guideLanguage(locale)
  const mod = await LOADERS[lang]()
  return { lang, guide: mod.default }
}

// A text of the guide as parts, `backticks` marking code:
// "Use `t()` here" → [{ code: false, text: 'Use ' }, { code: true, text: 't()' }, { code: false, text: ' here' }].
// An unmatched backtick is kept as text.
export function inlineParts(text) {
  const value = String(text ?? '')
  const out = []
  let rest = value
  while (rest !== '') {
    const open = rest.indexOf('`')
    const close = open < 0 ? -1 : rest.indexOf('`', open + 1)
    if (open < 0 || close < 0) {
      out.push({ code: false, text: rest })
      break
    }
    if (open > 0) out.push({ code: false, text: rest.slice(0, open) })
    if (close > open + 1) out.push({ code: true, text: rest.slice(open + 1, close) })
    rest = rest.slice(close + 1)
  }
  return out
}
