import { describe, expect, it } from 'vitest'
import { chosenStructure, normalizeStructure, permalinkChoice } from '../../src/screens/settings/permalinks.js'

describe('normalizeStructure', () => {
  it.each([
    ['a custom structure loses its trailing slash', '/blog/%postname%/', '/blog/%postname%'],
    ['every trailing slash goes', '/blog/%postname%///', '/blog/%postname%'],
    ['spaces around are trimmed first', '  /blog/%postname%/  ', '/blog/%postname%'],
    ['a single slash is kept', '/', '/'],
    ['slashes alone keep one', '//', '/'],
    ['a query structure is kept as typed', '/?p=%post_id%/', '/?p=%post_id%/'],
    ['a "?" anywhere keeps the slash', '/archives/%post_id%?x=1/', '/archives/%post_id%?x=1/'],
    ['no trailing slash: unchanged', '/%year%/%postname%', '/%year%/%postname%'],
    ['a slash inside stays', '/a/b/', '/a/b'],
    ['empty stays empty', '', ''],
    ['null is empty', null, ''],
  ])('%s', (_, input, want) => {
    expect(normalizeStructure(input)).toBe(want)
  })
})

describe('the permalink form', () => {
  it.each([
    ['never saved: plain, as the site serves it', undefined, { preset: 'plain', custom: '' }],
    ['saved empty: plain', '', { preset: 'plain', custom: '' }],
    ['a preset is recognised', '/archives/%post_id%', { preset: 'numeric', custom: '/archives/%post_id%' }],
    ['month and name', '/%year%/%monthnum%/%postname%', { preset: 'monthName', custom: '/%year%/%monthnum%/%postname%' }],
    ['post name', '/%postname%', { preset: 'postName', custom: '/%postname%' }],
    ['anything else is custom', '/blog/%postname%', { preset: 'custom', custom: '/blog/%postname%' }],
  ])('%s', (_, stored, want) => {
    expect(permalinkChoice(stored)).toEqual(want)
  })

  it.each([
    ['a preset saves its own structure, whatever the field holds', { preset: 'postName', custom: '/x/' }, '/%postname%'],
    ['plain saves the empty structure', { preset: 'plain', custom: '/x' }, ''],
    ['custom saves the field by the trailing-slash rule', { preset: 'custom', custom: '/blog/%postname%/' }, '/blog/%postname%'],
    ['custom "/" is saved as "/"', { preset: 'custom', custom: '/' }, '/'],
  ])('%s', (_, choice, want) => {
    expect(chosenStructure(choice)).toBe(want)
  })
})
