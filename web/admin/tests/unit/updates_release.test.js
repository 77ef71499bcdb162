import { describe, expect, it, vi } from 'vitest'
import { checkCalls, coreBody, expectedDigest, hasReleaseServer, manualForm, packageBody, storeItems } from '../../src/screens/updates/release.js'

// Without one the screens say so in plain words and ask nothing (the
// server would answer "invalid release URL").
describe('hasReleaseServer', () => {
  it.each([
    ['an installation with a feed', { is_dev: false, release_url: 'https://releases.example/latest' }, '', true],
    ['an installation with none configured', { is_dev: false, release_url: '' }, 'http://typed.example', false],
    ['a blank feed', { is_dev: false, release_url: '  ' }, '', false],
    ['a development build with an address typed', { is_dev: true, release_url: '' }, ' http://127.0.0.1:9000/feed ', true],
    ['a development build with none typed', { is_dev: true, release_url: 'http://127.0.0.1:9000/feed' }, '  ', false],
    ['no status yet', null, 'x', false],
  ])('%s', (_, status, typed, want) => {
    expect(hasReleaseServer(status, typed)).toBe(want)
  })
})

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

describe('a check without a release server', () => {
  it('asks nothing and shows no error; with one it asks', async () => {
    const post = vi.fn(async () => ({ themes: [], plugins: [] }))
    vi.doMock('../../src/api.js', () => ({ api: { get: vi.fn(), post } }))
    const { useRelease } = await import('../../src/screens/updates/use_release.js')
    const { state, noReleaseServer, check } = useRelease()
    state.status = { is_dev: false, release_url: '' }
    expect(noReleaseServer.value).toBe(true)
    expect(await check()).toBeNull()
    expect(post).not.toHaveBeenCalled()
    expect(state.checkError).toBe('')

    state.status = { is_dev: false, release_url: 'https://releases.example/latest' }
    expect(noReleaseServer.value).toBe(false)
    await check()
    expect(post.mock.calls).toEqual([['/admin/updates/check', { release_url: '' }]])
    vi.doUnmock('../../src/api.js')
  })
})
