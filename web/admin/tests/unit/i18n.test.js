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

describe('plural forms', () => {
  const messages = {
    files: '{n, plural, =0 {no files} one {# file} other {# files}} in {where}',
    links: '{n, plural, one {# link} other {# links}} in {posts, plural, one {# post} other {# posts}}',
    broken: '{n, plural, one {# file}',
    fr: '{n, plural, one {# fichier} other {# fichiers}}',
  }
  it.each([
    ['files', { n: 0, where: 'all' }, 'en', 'no files in all'],
    ['files', { n: 1, where: 'all' }, 'en', '1 file in all'],
    ['files', { n: 2, where: 'all' }, 'en', '2 files in all'],
    ['links', { n: 1, posts: 3 }, 'en', '1 link in 3 posts'],
    ['links', { n: 5, posts: 1 }, 'en', '5 links in 1 post'],
    // French counts 0 and 1 alike; a missing form ("many") takes "other".
    ['fr', { n: 0 }, 'fr', '0 fichier'],
    ['fr', { n: 1000000 }, 'fr', '1000000 fichiers'],
    // Japanese has one form only.
    ['fr', { n: 1 }, 'ja', '1 fichiers'],
    // Without its number, or unparsable, the block stays as written.
    ['files', { where: 'all' }, 'en', '{n, plural, =0 {no files} one {# file} other {# files}} in all'],
    ['broken', { n: 1 }, 'en', '{n, plural, one {# file}'],
  ])('%s with %j in %s', (key, params, lang, want) => {
    expect(translate(messages, key, params, lang)).toBe(want)
  })

  it('has "1 file" and "1 user" in every language that inflects, and more than one', async () => {
    const want = {
      en: ['1 file', '2 files', '1 user', '2 users'],
      de: ['1 Datei', '2 Dateien', '1 Benutzer', '2 Benutzer'],
      fr: ['1 fichier', '2 fichiers', '1 utilisateur', '2 utilisateurs'],
      es: ['1 archivo', '2 archivos', '1 usuario', '2 usuarios'],
    }
    for (const [code, texts] of Object.entries(want)) {
      await setLocale(code)
      expect([t('files.total', { n: 1 }), t('files.total', { n: 2 }), t('users.total', { n: 1 }), t('users.total', { n: 2 })], code).toEqual(texts)
    }
    // A text missing in the language falls back to Chinese, with Chinese rules.
    expect(translate({}, 'files.total', { n: 1 }, 'en')).toBe(translate(zh, 'files.total', { n: 1 }, 'zh'))
    await setLocale('zh')
  })

  it('leaves no plural block unresolved in any language', () => {
    for (const [code, messages] of Object.entries({ zh, en, ja, ko, de, fr, es })) {
      for (const key of keys(messages)) {
        const text = translate(messages, key, {}, code)
        if (!text.includes(', plural,')) continue
        const params = Object.fromEntries([...text.matchAll(/\{(\w+)(?:, plural,)?/g)].map((m) => [m[1], 1]))
        for (const n of [0, 1, 2, 5]) {
          for (const name of Object.keys(params)) params[name] = n
          expect(translate(messages, key, params, code), `${code} ${key}`).not.toMatch(/plural|#/)
        }
      }
    }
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
