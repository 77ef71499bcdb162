import { describe, expect, it } from 'vitest'
import { checkCalls, coreBody, expectedDigest, manualForm, packageBody, storeItems } from '../../src/screens/updates/release.js'

describe('checkCalls', () => {
  it.each([
    // A development build saves the typed feed, then checks it.
    [true, ' http://127.0.0.1:9000/api/releases/latest ', [
      ['/admin/updates/config', { release_url: 'http://127.0.0.1:9000/api/releases/latest' }],
      ['/admin/updates/check', { release_url: 'http://127.0.0.1:9000/api/releases/latest' }],
    ]],
    [true, '', [['/admin/updates/config', { release_url: '' }], ['/admin/updates/check', { release_url: '' }]]],
    // Another build never sends a typed address: the server uses its feed.
    [false, 'http://127.0.0.1:9000/feed', [['/admin/updates/check', { release_url: '' }]]],
    [false, undefined, [['/admin/updates/check', { release_url: '' }]]],
  ])('dev %s, typed %j', (isDev, typed, want) => {
    expect(checkCalls(isDev, typed).map((c) => [c.path, c.body])).toEqual(want)
  })
})

describe('coreBody and packageBody', () => {
  it.each([
    [true, 'http://localhost:8000/feed', 'http://localhost:8000/feed'],
    [false, 'http://localhost:8000/feed', ''],
  ])('dev %s carries release_url %j', (isDev, typed, url) => {
    expect(coreBody(isDev, typed)).toEqual({ release_url: url })
    expect(packageBody('plugin', 'seo-kit', 'blog.example.test', isDev, typed)).toEqual({
      product_type: 'plugin', product_id: 'seo-kit', site_domain: 'blog.example.test', release_url: url,
    })
  })

  it('names a theme unless the kind is plugin', () => {
    expect(packageBody('theme', 'aurora', 'h', false, '').product_type).toBe('theme')
    expect(packageBody('anything', 'aurora', 'h', false, '').product_type).toBe('theme')
  })
})

describe('expectedDigest', () => {
  const hex = 'ab'.repeat(32)
  it.each([
    ['', ''],
    ['   ', ''],
    [hex, hex],
    [' ' + hex.toUpperCase() + ' ', hex],
    [hex.slice(2), null],
    [hex + '0', null],
    ['g'.repeat(64), null],
  ])('%j gives %j', (v, want) => expect(expectedDigest(v)).toBe(want))
})

describe('manualForm', () => {
  const file = new File(['MZ'], 'nabix-linux-amd64.tar.gz', { type: 'application/gzip' })
  it('sends the file, and the digest only when one is given', () => {
    const form = manualForm(file, 'ab'.repeat(32))
    expect(form.get('file').name).toBe('nabix-linux-amd64.tar.gz')
    expect(form.get('expected_sha256')).toBe('ab'.repeat(32))
    expect(manualForm(file, '').has('expected_sha256')).toBe(false)
  })
})

describe('storeItems', () => {
  const result = {
    themes: [
      { id: 'aurora', version: '1.2.0', installed: false, has_update: false },
      { id: 'default', version: '1.1.0', local_version: '1.0.0', installed: true, has_update: true },
      { id: 'plain', version: '1.0.0', local_version: '1.0.0', installed: true, has_update: false },
      { id: '', version: '9' },
    ],
    plugins: [{ id: 'seo-kit', version: '0.3.0', installed: false }],
  }
  it('offers install, update or nothing, per kind', () => {
    expect(storeItems(result, 'theme').map((p) => [p.id, p.action])).toEqual([['aurora', 'install'], ['default', 'update'], ['plain', '']])
    expect(storeItems(result, 'plugin').map((p) => [p.id, p.action])).toEqual([['seo-kit', 'install']])
    expect(storeItems({ themes: null }, 'theme')).toEqual([])
    expect(storeItems(null, 'plugin')).toEqual([])
  })
})
