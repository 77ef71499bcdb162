import { describe, expect, it, vi } from 'vitest'

const get = vi.fn()
vi.mock('../../src/api.js', () => ({ api: { get: (...a) => get(...a) } }))

const { FALLBACK_SUPPORTED, languageChoices, languageName, loadSiteLanguages, readSiteLanguages, siteLanguages } = await import(
  '../../src/site_languages.js'
)

describe('languageName', () => {
  it.each([
    ['zh', '中文'],
    ['zh-CN', '简体中文'],
    ['en', 'English'],
    ['ja', '日本語'],
    ['de', 'Deutsch'],
    // Any other tag in its own language, as the browser names it.
    ['pt', 'português'],
    ['it', 'italiano'],
    // Not a language tag: the code itself.
    ['not a tag', 'not a tag'],
  ])('%s is %s', (code, want) => {
    expect(languageName(code)).toBe(want)
  })

  it('tells every default language apart', () => {
    const names = FALLBACK_SUPPORTED.map(languageName)
    expect(new Set(names).size).toBe(names.length)
  })
})

describe('readSiteLanguages', () => {
  it.each([
    [
      'the answer as the site stores it, in its order',
      { default_language: 'zh-CN', supported_langs: ['zh', 'zh-CN', 'en'] },
      { defaultLanguage: 'zh-CN', supported: ['zh', 'zh-CN', 'en'] },
    ],
    [
      'texts trimmed, blanks and repeats and non-texts left out',
      { default_language: ' en ', supported_langs: [' en', '', 'en', 3, 'ja'] },
      { defaultLanguage: 'en', supported: ['en', 'ja'] },
    ],
    ['nothing readable: the seeded default and the default languages', null, { defaultLanguage: 'zh-CN', supported: FALLBACK_SUPPORTED }],
  ])('%s', (_, data, want) => {
    expect(readSiteLanguages(data)).toEqual(want)
  })
})

describe('languageChoices', () => {
  it('lists the site languages in order, then a kept one outside them, each named', () => {
    expect(languageChoices(['zh-CN', 'en'], 'pt', 'en', '', null)).toEqual([
      { code: 'zh-CN', name: '简体中文' },
      { code: 'en', name: 'English' },
      { code: 'pt', name: 'português' },
    ])
  })
})

describe('loadSiteLanguages', () => {
  it('asks again on each call and shares a running call', async () => {
    let answer
    get.mockImplementation(() => new Promise((resolve) => (answer = resolve)))
    const first = loadSiteLanguages()
    const second = loadSiteLanguages()
    answer({ default_language: 'en', supported_langs: ['en', 'zh-CN'] })
    expect(await first).toBe(await second)
    expect(get.mock.calls).toEqual([['/admin/languages']])
    expect(siteLanguages).toMatchObject({ defaultLanguage: 'en', supported: ['en', 'zh-CN'], loaded: true })

    get.mockImplementation(async () => ({ default_language: 'ja', supported_langs: ['ja'] }))
    expect((await loadSiteLanguages()).defaultLanguage).toBe('ja')
    expect(get.mock.calls.length).toBe(2)
  })

  it('keeps the last answer when a call fails', async () => {
    get.mockImplementation(async () => ({ default_language: 'ko', supported_langs: ['ko', 'en'] }))
    await loadSiteLanguages()
    get.mockImplementation(() => Promise.reject(new Error('offline')))
    expect(await loadSiteLanguages()).toMatchObject({ defaultLanguage: 'ko', supported: ['ko', 'en'] })
  })
})
