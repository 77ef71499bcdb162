import { describe, expect, it } from 'vitest'
import { createBody, studioPath, studioTheme, themeIdProblem, themeRows } from '../../src/screens/themes/theme_logic.js'
import { guideLanguage, inlineParts } from '../../src/screens/themes/docs/guide.js'
import en from '../../src/screens/themes/docs/guide_en.js'
import zh from '../../src/screens/themes/docs/guide_zh.js'

describe('themeIdProblem', () => {
  const installed = ['default', 'dark-site']
  it.each([
    ['lower-case letters, digits and hyphens', 'my-theme-2', ''],
    ['one letter', 'a', ''],
    ['surrounding blanks are trimmed', '  blog  ', ''],
    ['empty', '', 'themes.idRequired'],
    ['blanks only', '   ', 'themes.idRequired'],
    ['missing', undefined, 'themes.idRequired'],
    ['capitals', 'MyTheme', 'themes.idRule'],
    ['an underscore (the server takes it, the form does not)', 'my_theme', 'themes.idRule'],
    ['a slash', 'a/b', 'themes.idRule'],
    ['dots', '..', 'themes.idRule'],
    ['an inner blank', 'my theme', 'themes.idRule'],
    ['a non-ASCII letter', 'thème', 'themes.idRule'],
    ['an installed id', 'default', 'themes.idTaken'],
    ['an installed id with blanks', ' dark-site ', 'themes.idTaken'],
  ])('%s', (_, id, want) => {
    expect(themeIdProblem(id, installed)).toBe(want)
  })
})

describe('createBody', () => {
  it('sends the four fields trimmed, empty ones as empty texts', () => {
    expect(createBody({ id: ' shop ', name: ' Shop ', description: '', author: undefined })).toEqual({
      id: 'shop', name: 'Shop', description: '', author: '',
    })
  })
})

describe('studioTheme', () => {
  it.each([
    ['the active theme', [{ id: 'default', active: false }, { id: 'shop', active: true }], 'shop'],
    ['none active: default when installed', [{ id: 'a' }, { id: 'default' }], 'default'],
    ['none active, no default: the first', [{ id: 'a' }, { id: 'b' }], 'a'],
    ['an empty list', [], ''],
    ['not a list', { id: 'x' }, ''],
    ['rows without an id are skipped', [{ name: 'no id', active: true }, { id: 'b' }], 'b'],
  ])('%s', (_, rows, want) => {
    expect(studioTheme(rows)).toBe(want)
  })

  it('keeps the server order and drops malformed rows', () => {
    expect(themeRows([{ id: 'z' }, null, 'x', { id: '' }, { id: 'a' }]).map((r) => r.id)).toEqual(['z', 'a'])
  })

  it('escapes the id into the studio path', () => {
    expect(studioPath('my-theme')).toBe('/themes/studio/my-theme')
    expect(studioPath('a b')).toBe('/themes/studio/a%20b')
  })
})

describe('the guide', () => {
  it.each([
    ['zh', 'zh'],
    ['en', 'en'],
    ['ja', 'en'],
    ['ko', 'en'],
    ['de', 'en'],
    ['fr', 'en'],
    ['es', 'en'],
  ])('the %s interface shows the %s guide', (locale, want) => {
    expect(guideLanguage(locale)).toBe(want)
  })

  it.each([
    ['plain text', 'no code here', [{ code: false, text: 'no code here' }]],
    ['code in the middle', 'use `t()` here', [{ code: false, text: 'use ' }, { code: true, text: 't()' }, { code: false, text: ' here' }]],
    ['code at both ends', '`a` and `b`', [{ code: true, text: 'a' }, { code: false, text: ' and ' }, { code: true, text: 'b' }]],
    ['an unmatched backtick stays text', 'a ` b', [{ code: false, text: 'a ` b' }]],
    ['markup is text, not HTML', '`<div class="prose">`', [{ code: true, text: '<div class="prose">' }]],
    ['empty', '', []],
  ])('inlineParts: %s', (_, text, want) => {
    expect(inlineParts(text)).toEqual(want)
  })

  it('has the same sections in Chinese and English, each with every kind of block well formed', () => {
    expect(zh.sections.map((s) => s.id)).toEqual(en.sections.map((s) => s.id))
    for (const guide of [zh, en]) {
      for (const s of guide.sections) {
        expect(s.title, s.id).toBeTruthy()
        for (const b of s.blocks) {
          const kinds = ['p', 'list', 'code', 'table'].filter((k) => k in b)
          expect(kinds, s.id).toHaveLength(1)
          if (b.table) for (const row of b.table.rows) expect(row, s.id).toHaveLength(b.table.head.length)
          for (const text of [b.p, ...(b.list ?? []), ...(b.table?.rows.flat() ?? [])].filter(Boolean)) {
            // An odd number of backticks would print one as text.
            expect((text.match(/`/g) ?? []).length % 2, `${s.id}: ${text}`).toBe(0)
          }
        }
      }
    }
  })

  it('names the editor style contract and the topics the screen promises', () => {
    for (const guide of [zh, en]) {
      const all = JSON.stringify(guide)
      expect(all).toContain('/themes/active/editor-style.css')
      expect(all).toContain('.prose')
      expect(all).toContain('theme.toml')
      for (const name of ['hook_head()', 'hook_footer()', 'theme_asset(path)', 'seo.head_html', 'locales/<lang>.toml']) expect(all).toContain(name)
    }
  })
})
