import { describe, expect, it } from 'vitest'
import en from '../../src/i18n/en.js'
import { translate } from '../../src/i18n/index.js'
import { isQuickJumpKey, matchPages, postsOf } from '../../src/quick_jump.js'
import { buildMenu } from '../../src/screens.js'

describe('isQuickJumpKey', () => {
  const key = (k, mods = {}) => ({ key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods })
  it.each([
    ['Ctrl+K on Linux', key('k', { ctrlKey: true }), 'Linux x86_64', true],
    ['Ctrl+K with caps lock', key('K', { ctrlKey: true }), 'Win32', true],
    ['Cmd+K on macOS', key('k', { metaKey: true }), 'MacIntel', true],
    ['Ctrl+K on macOS', key('k', { ctrlKey: true }), 'MacIntel', false],
    ['Cmd+K on Linux', key('k', { metaKey: true }), 'Linux x86_64', false],
    ['Ctrl+Shift+K', key('K', { ctrlKey: true, shiftKey: true }), 'Linux x86_64', false],
    ['K alone', key('k'), 'Linux x86_64', false],
    ['Ctrl+J', key('j', { ctrlKey: true }), 'Linux x86_64', false],
  ])('%s', (_, e, platform, want) => {
    expect(isQuickJumpKey(e, platform)).toBe(want)
  })
})

describe('matchPages', () => {
  const menu = buildMenu({ isAdmin: false })
  const tEn = (k) => translate(en, k)
  it('filters the menu pages by their text in the current language', () => {
    expect(matchPages(menu, 'categ', tEn).map((p) => p.to.path)).toEqual(['/categories'])
    expect(matchPages(menu, 'CATEG', tEn)).toHaveLength(1)
    expect(matchPages(menu, '分类', tEn)).toEqual([])
    expect(matchPages(menu, '', tEn).length).toBe(menu.flatMap((g) => g.items).length)
  })
  it('leaves out what the menu leaves out', () => {
    expect(matchPages(menu, 'kernel', tEn)).toEqual([])
    expect(matchPages(buildMenu({ isAdmin: true }), 'kernel', tEn)[0].to).toEqual({ path: '/tools', query: { tab: 'kernel' } })
  })
})

describe('postsOf', () => {
  it.each([
    [[{ id: 1 }], [{ id: 1 }]],
    [{ items: [{ id: 2 }], total: 1 }, [{ id: 2 }]],
    [{ list: [{ id: 3 }] }, [{ id: 3 }]],
    [{ code: 0 }, []],
    [null, []],
    ['not json', []],
  ])('%j', (data, want) => {
    expect(postsOf(data)).toEqual(want)
  })
})
