import { beforeEach, describe, expect, it } from 'vitest'
import { i18n, initLocale, languages, normalizeLanguage, setLocale, startLanguage, t, translate } from '../../src/i18n/index.js'
import de from '../../src/i18n/de.js'
import en from '../../src/i18n/en.js'
import es from '../../src/i18n/es.js'
import fr from '../../src/i18n/fr.js'
import ja from '../../src/i18n/ja.js'
import ko from '../../src/i18n/ko.js'
import zh from '../../src/i18n/zh.js'

describe('normalizeLanguage', () => {
  it.each([
    ['', 'zh'],
    [undefined, 'zh'],
    ['zh', 'zh'],
    ['zh-TW', 'zh'],
    ['zh-Hans-CN', 'zh'],
    ['en', 'en'],
    ['en-GB', 'en'],
    ['EN-us', 'en'],
    ['ja-JP', 'ja'],
    ['ko', 'ko'],
    ['de-AT', 'de'],
    ['fr-CA', 'fr'],
    ['es-419', 'es'],
    ['pt-BR', 'zh'],
    ['it', 'zh'],
    ['garbage', 'zh'],
  ])('%s gives %s', (input, want) => {
    expect(normalizeLanguage(input)).toBe(want)
  })
})

describe('translate', () => {
  const messages = { a: { b: 'B {name} and {name}, {missing}' }, only: { here: 'here' } }
  it('looks up the chosen language, then Chinese, then shows the key', () => {
    expect(translate(messages, 'only.here')).toBe('here')
    expect(translate(messages, 'login.signIn')).toBe(zh.login.signIn)
    expect(translate(messages, 'no.such.key')).toBe('no.such.key')
    expect(translate(messages, 'a')).toBe('a') // a group is not a text
  })
  it('replaces placeholders it has values for', () => {
    expect(translate(messages, 'a.b', { name: 'x' })).toBe('B x and x, {missing}')
  })
})

// Every key path of an object, as dotted keys.
function keys(obj, prefix = '') {
  return Object.entries(obj).flatMap(([k, v]) =>
    v && typeof v === 'object' ? keys(v, prefix + k + '.') : [prefix + k],
  )
}

describe('languages', () => {
  it('are the seven, in order, and each has every Chinese key', () => {
    expect(languages.map((l) => l.code)).toEqual(['zh', 'en', 'ja', 'ko', 'de', 'fr', 'es'])
    const want = keys(zh).sort()
    for (const [code, messages] of Object.entries({ en, ja, ko, de, fr, es })) {
      expect(keys(messages).sort(), code).toEqual(want)
    }
  })
})

describe('setLocale', () => {
  beforeEach(() => localStorage.clear())

  it('stores the choice, sets the page language and switches the texts at once', async () => {
    expect(await setLocale('en-GB')).toBe('en')
    expect(localStorage.getItem('nabix_admin_lang')).toBe('en')
    expect(document.documentElement.lang).toBe('en')
    expect(i18n.locale).toBe('en')
    expect(t('login.signIn')).toBe(en.login.signIn)

    await setLocale('zh')
    expect(document.documentElement.lang).toBe('zh-CN')
    expect(t('login.signIn')).toBe(zh.login.signIn)
  })

  it('starts from the stored choice, else the browser language, without storing', async () => {
    localStorage.setItem('nabix_admin_lang', 'fr')
    expect(startLanguage()).toBe('fr')
    localStorage.clear()
    expect(startLanguage()).toBe(normalizeLanguage(navigator.language))
    await initLocale()
    expect(localStorage.getItem('nabix_admin_lang')).toBeNull()
  })
})
