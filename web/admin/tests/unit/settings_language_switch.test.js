import { describe, expect, it, vi } from 'vitest'
import en from '../../src/i18n/en.js'
import { translate } from '../../src/i18n/index.js'
import { confirmLanguageSwitch, countOtherLanguages, languageSwitchMessage } from '../../src/screens/settings/language_switch.js'

const t = (key, params) => translate(en, key, params, 'en')

// The published rows of a site whose content is in Simplified Chinese, with
// a few English items and one in a language the site has no prefix for.
const rows = [
  ...Array.from({ length: 5 }, () => ({ type: 'post', lang: 'zh-CN' })),
  { type: 'page', lang: 'zh-CN' },
  { type: 'page', lang: 'zh-CN' },
  { type: 'post', lang: 'en' },
  { type: 'page', lang: 'en' },
  { type: 'post', lang: 'pt' },
]

// GET /admin/posts/summary over `rows`: the total the filters match.
function summaryOf(list) {
  return vi.fn(async (path) => {
    const q = new URL(path, 'http://site').searchParams
    expect(q.get('status')).toBe('published')
    const total = list.filter((r) => r.type === q.get('type') && (!q.has('lang') || r.lang === q.get('lang'))).length
    return { total, page: 1, page_size: 1, items: [] }
  })
}

const SITE = ['zh', 'zh-CN', 'en']

describe('countOtherLanguages', () => {
  it('counts the published posts and pages outside the new language, by prefix', async () => {
    expect(await countOtherLanguages(summaryOf(rows), 'en', SITE)).toEqual({
      total: 8,
      byLang: [{ lang: 'zh-CN', count: 7 }],
      unlisted: 1,
    })
    expect(await countOtherLanguages(summaryOf(rows), 'zh', SITE)).toEqual({
      total: 10,
      byLang: [
        { lang: 'zh-CN', count: 7 },
        { lang: 'en', count: 2 },
      ],
      unlisted: 1,
    })
  })

  it('rejects an answer without a total', async () => {
    await expect(countOtherLanguages(async () => ({ items: [] }), 'en', SITE)).rejects.toThrow()
  })
})

describe('languageSwitchMessage', () => {
  it('names the count and where the items still answer', () => {
    const counts = { total: 8, byLang: [{ lang: 'zh-CN', count: 7 }], unlisted: 1 }
    expect(languageSwitchMessage(counts, 'English', t)).toBe(
      '8 published posts and pages are in another language than English. The home page and its menus list only English, ' +
        'so they will no longer show there; they still answer under /zh-cn/ (7), no language prefix (1). Save anyway?',
    )
    expect(languageSwitchMessage({ total: 1, byLang: [{ lang: 'en', count: 1 }], unlisted: 0 }, '简体中文', t)).toContain(
      '1 published post or page is in another language than 简体中文',
    )
  })

  it('is empty when nothing is left out, and warns without a number when uncounted', () => {
    expect(languageSwitchMessage({ total: 0, byLang: [], unlisted: 0 }, 'English', t)).toBe('')
    expect(languageSwitchMessage(null, 'English', t)).toContain('could not be counted')
  })
})

describe('confirmLanguageSwitch', () => {
  const base = { stored: 'zh-CN', languages: SITE, label: 'English', t }

  it('asks before a switch that leaves items out, and goes on only when confirmed', async () => {
    for (const answer of [true, false]) {
      const confirm = vi.fn(async () => answer)
      expect(await confirmLanguageSwitch({ ...base, lang: 'en', get: summaryOf(rows), confirm })).toBe(answer)
      expect(confirm).toHaveBeenCalledTimes(1)
      const asked = confirm.mock.calls[0][0]
      expect(asked.tone).toBe('warning')
      expect(asked.title).toBe(en.settings.general.languageSwitch.title)
      expect(asked.message).toContain('8 published posts and pages')
      expect(asked.message).toContain('/zh-cn/ (7)')
    }
  })

  it('does not ask when the language stays or nothing is left out', async () => {
    const confirm = vi.fn(async () => false)
    const get = summaryOf(rows)
    expect(await confirmLanguageSwitch({ ...base, lang: 'zh-CN', get, confirm })).toBe(true)
    expect(get).not.toHaveBeenCalled()
    const onlyChinese = rows.filter((r) => r.lang === 'zh-CN')
    expect(await confirmLanguageSwitch({ ...base, stored: 'en', lang: 'zh-CN', get: summaryOf(onlyChinese), confirm })).toBe(true)
    expect(confirm).not.toHaveBeenCalled()
  })

  it('still asks when the counts cannot be read', async () => {
    const confirm = vi.fn(async () => false)
    const get = async () => {
      throw new Error('Failed to count posts')
    }
    expect(await confirmLanguageSwitch({ ...base, lang: 'en', get, confirm })).toBe(false)
    expect(confirm.mock.calls[0][0].message).toContain('could not be counted')
  })
})
