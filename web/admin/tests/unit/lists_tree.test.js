import { describe, expect, it } from 'vitest'
import { pageTemplate, pageTree, staticPageBadges } from '../../src/screens/pages/page_tree.js'

const page = (id, parent_id = null, menu_order = 0) => ({ id, parent_id, menu_order, title: 'p' + id })
// "id:depth" per row, with "!" for an orphan and "@" for a loop member.
const shape = (pages) =>
  pageTree(pages).map((r) => `${r.page.id}:${r.depth}${r.orphan ? '!' : ''}${r.loop ? '@' : ''}`)

describe('pageTree', () => {
  it.each([
    ['empty', [], []],
    ['top level by menu order, then id', [page(3, null, 2), page(1, null, 5), page(2, 0, 2)], ['2:0', '3:0', '1:0']],
    [
      'children under their parent, siblings by menu order',
      [page(1), page(2, 1, 2), page(3, 1, 1), page(4, 3), page(5)],
      ['1:0', '3:1', '4:2', '2:1', '5:0'],
    ],
    ['a child listed before its parent', [page(9, 7), page(7)], ['7:0', '9:1']],
    ['a missing parent: the child at the top, flagged', [page(1), page(2, 40)], ['1:0', '2:0!']],
    ['an orphan keeps its own children', [page(2, 40), page(3, 2)], ['2:0!', '3:1']],
    ['a page its own parent', [page(1, 1)], ['1:0@']],
    ['a loop of two', [page(1, 2), page(2, 1)], ['1:0@', '2:0@']],
    [
      'a loop of three with a child hanging off it and an ordinary page',
      [page(1, 3, 2), page(2, 1, 1), page(3, 2, 3), page(4, 2), page(5)],
      ['5:0', '2:0@', '4:1', '1:0@', '3:0@'],
    ],
    ['a chain that leads into a loop is not part of it', [page(1, 2), page(2, 1), page(3, 1), page(4, 3)], ['1:0@', '3:1', '4:2', '2:0@']],
    ['ids and parents as text', [{ id: '2', parent_id: '1', menu_order: '0' }, { id: '1', parent_id: null }], ['1:0', '2:1']],
  ])('%s', (_, pages, want) => {
    expect(shape(pages)).toEqual(want)
  })

  it('lists every page once and ends on a large loop', () => {
    const n = 2000
    const pages = Array.from({ length: n }, (_, i) => page(i + 1, ((i + 1) % n) + 1))
    const rows = pageTree(pages)
    expect(rows).toHaveLength(n)
    expect(new Set(rows.map((r) => r.page.id)).size).toBe(n)
    expect(rows.every((r) => r.loop && r.depth === 0)).toBe(true)
  })

  it('skips rows that are not pages', () => {
    expect(shape([null, { title: 'no id' }, page(1)])).toEqual(['1:0'])
    expect(pageTree(undefined)).toEqual([])
  })
})

describe('staticPageBadges', () => {
  const front = (langs = []) => ({ kind: 'front', langs })
  const posts = (langs = []) => ({ kind: 'posts', langs })
  it.each([
    ['no options', {}, 5, []],
    ['the site-wide front page as a number', { page_on_front: 5 }, 5, [front()]],
    ['the site-wide front page as text', { page_on_front: '5' }, 5, [front()]],
    ['another page', { page_on_front: 6, page_for_posts: '7' }, 5, []],
    ['0 is no choice', { page_on_front: 0, page_for_posts: '0' }, 0, []],
    ['the posts page', { page_for_posts: 5 }, 5, [posts()]],
    ['by language as an object', { page_on_front_by_lang: { en: 5, ja: 5, de: 6 } }, 5, [front(['en', 'ja'])]],
    ['by language as JSON text', { page_for_posts_by_lang: '{"fr":"5"}' }, 5, [posts(['fr'])]],
    ['by language, unreadable text', { page_on_front_by_lang: '{en:5' }, 5, []],
    ['by language, an array', { page_on_front_by_lang: [5] }, 5, []],
    ['site-wide and by language both', { page_on_front: 5, page_on_front_by_lang: { en: 5 } }, 5, [front(), front(['en'])]],
    ['front page and posts page at once', { page_on_front: 5, page_for_posts_by_lang: { zh: 5 } }, 5, [front(), posts(['zh'])]],
    ['a fractional or negative id', { page_on_front: 5.5, page_for_posts: -5 }, 5, []],
    ['the page id as text', { page_on_front: 5 }, '5', [front()]],
  ])('%s', (_, options, id, want) => {
    expect(staticPageBadges(options, id)).toEqual(want)
  })
})

describe('pageTemplate', () => {
  it.each([
    ['no meta in the reply', {}, ''],
    ['meta without a template', { meta: {} }, 'default'],
    ['full width', { meta: { _page_template: 'full-width' } }, 'full-width'],
    ['meta as JSON text', { meta: '{"_page_template":"landing"}' }, 'landing'],
    ['unreadable meta text', { meta: '{' }, ''],
    ['a blank template', { meta: { _page_template: '  ' } }, 'default'],
  ])('%s', (_, p, want) => {
    expect(pageTemplate(p)).toBe(want)
  })
})
