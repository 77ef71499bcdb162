import { describe, expect, it } from 'vitest'
import { categoryTree, categoryUrl, descendantIds, parentChoices, pathSegment, termBody } from '../../src/screens/categories/category_logic.js'

const term = (id, parent_id = null, extra = {}) => ({ id, name: 'c' + id, parent_id, ...extra })
const shape = (rows) => rows.map(({ term: t, depth }) => `${t.id}@${depth}`)

describe('categoryTree', () => {
  it.each([
    ['roots in their order, each followed by its children', [term(1), term(2), term(3, 1), term(4, 3), term(5, 2), term(6, 1)], ['1@0', '3@1', '4@2', '6@1', '2@0', '5@1']],
    ['a child listed before its parent', [term(3, 1), term(1)], ['1@0', '3@1']],
    ['a missing parent puts the term at the top', [term(1), term(2, 99)], ['1@0', '2@0']],
    ['a parent 0 is none', [term(1, 0), term(2, 1)], ['1@0', '2@1']],
    ['its own parent', [term(1, 1)], ['1@0']],
    ['a loop of two shows both, once each', [term(1, 2), term(2, 1)], ['1@0', '2@1']],
    ['a loop below a sound tree', [term(1), term(2, 1), term(3, 4), term(4, 3), term(5, 4)], ['1@0', '2@1', '3@0', '4@1', '5@2']],
    ['none', [], []],
  ])('%s', (_, terms, want) => {
    expect(shape(categoryTree(terms))).toEqual(want)
  })
})

describe('descendantIds and parentChoices', () => {
  const terms = [term(1), term(2, 1), term(3, 2), term(4), term(5, 4), term(6, 1)]

  it.each([
    [1, [1, 2, 3, 6]],
    [2, [2, 3]],
    [3, [3]],
    [4, [4, 5]],
  ])('%s and below: %o', (id, want) => {
    expect([...descendantIds(terms, id)].sort()).toEqual(want)
  })

  it.each([
    ['a new term may take any parent', null, ['1@0', '2@1', '3@2', '6@1', '4@0', '5@1']],
    ['a term may not take itself or what lies below it', 2, ['1@0', '6@1', '4@0', '5@1']],
    ['a root with a subtree leaves the other trees', 1, ['4@0', '5@1']],
  ])('%s', (_, id, want) => {
    expect(shape(parentChoices(terms, id))).toEqual(want)
  })

  it('ends on a stored loop and offers none of its members to one of them', () => {
    const looped = [term(1, 3), term(2, 1), term(3, 2), term(4)]
    expect([...descendantIds(looped, 1)].sort()).toEqual([1, 2, 3])
    expect(shape(parentChoices(looped, 2))).toEqual(['4@0'])
  })
})

describe('categoryUrl', () => {
  it.each([
    ['the default language', { slug: 'news', lang: 'zh' }, {}, '/category/news'],
    ['a Chinese variant under a Chinese default', { slug: 'news', lang: 'zh-CN' }, {}, '/category/news'],
    ['no language', { slug: 'news', lang: '' }, {}, '/category/news'],
    ['another language', { slug: 'news', lang: 'EN' }, {}, '/en/category/news'],
    ['an English default', { slug: 'news', lang: 'en' }, { default_language: 'en' }, '/category/news'],
    ['Chinese under an English default', { slug: 'news', lang: 'zh' }, { default_language: ' en ' }, '/zh/category/news'],
    ['a category base', { slug: 'news', lang: 'zh' }, { category_base: ' /topics/ ' }, '/topics/news'],
    ['a base of two segments', { slug: 'news', lang: 'zh' }, { category_base: 'a b/c' }, '/a%20b/c/news'],
    ['a blank base', { slug: 'news', lang: 'zh' }, { category_base: ' / ' }, '/category/news'],
    ['a base that is not text', { slug: 'news', lang: 'zh' }, { category_base: 5 }, '/category/news'],
    ['a slug with slashes and spaces around', { slug: ' /a b/ ', lang: 'zh' }, {}, '/category/a%20b'],
    ['a slug with a slash inside', { slug: 'a/b', lang: 'zh' }, {}, '/category/a%2Fb'],
    ['a Chinese slug', { slug: '新闻', lang: 'zh' }, {}, '/category/%E6%96%B0%E9%97%BB'],
    ['a language that would lead to another host', { slug: 'news', lang: '/evil.example' }, {}, '/%2Fevil.example/category/news'],
  ])('%s', (_, t, options, want) => {
    expect(categoryUrl(t, options)).toBe(want)
  })

  it.each([
    ["!'()*", '%21%27%28%29%2A'],
    ['$&+:=@', '$&+:=@'],
    ['-._~', '-._~'],
    ['?#%', '%3F%23%25'],
  ])('escapes %s as %s', (text, want) => {
    expect(pathSegment(text)).toBe(want)
  })
})

describe('termBody', () => {
  it('an update sends every field, an empty description and no parent included', () => {
    const body = termBody({ name: ' News ', slug: ' news ', lang: 'en', parent_id: '', description: '  ' })
    expect(body).toEqual({ name: 'News', slug: 'news', lang: 'en', description: '', parent_id: null })
  })

  it.each([
    ['a chosen parent', '7', 7],
    ['a numeric parent', 7, 7],
    ['none', null, null],
    ['something unreadable', 'x', null],
  ])('the parent from %s', (_, parent_id, want) => {
    expect(termBody({ name: 'a', parent_id }).parent_id).toBe(want)
  })

  it('a new category adds the taxonomy and takes the site default when no language is given', () => {
    expect(termBody({ name: 'a', lang: '' }, { create: true, defaultLang: 'en' })).toEqual({
      name: 'a',
      slug: '',
      lang: 'en',
      description: '',
      parent_id: null,
      taxonomy: 'category',
    })
  })
})
