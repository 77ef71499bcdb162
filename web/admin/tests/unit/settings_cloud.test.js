import { describe, expect, it } from 'vitest'
import { authorizeTarget, callbackUrl, cloudAddress, remoteRows } from '../../src/screens/settings/cloud.js'

const CLOUD = 'https://cloud.example.com'

describe('the cloud sign-in page is opened only on the cloud address in use', () => {
  it.each([
    ['the page of the cloud centre', `${CLOUD}/admin/cloud-auth?state=ab&site_id=1`, CLOUD, true],
    ['the cloud address given with a trailing slash', `${CLOUD}/admin/cloud-auth?state=ab`, CLOUD + '/', true],
    ['host letter case does not matter', 'https://CLOUD.example.com/admin/cloud-auth', CLOUD, true],
    ['a cloud address with a path: a page below it', 'https://cloud.example.com/cc/admin/cloud-auth', 'https://cloud.example.com/cc', true],
    ['a cloud address with a path: a page beside it', 'https://cloud.example.com/ccx/admin/cloud-auth', 'https://cloud.example.com/cc', false],
    ['plain http', 'http://cloud.example.com/admin/cloud-auth', CLOUD, false],
    ['another host', 'https://evil.example/admin/cloud-auth?state=ab', CLOUD, false],
    ['a host that only starts like the cloud', 'https://cloud.example.com.evil.example/admin/cloud-auth', CLOUD, false],
    ['a user name in front of the host', 'https://cloud.example.com@evil.example/admin/cloud-auth', CLOUD, false],
    ['user information on the right host', 'https://user:pw@cloud.example.com/admin/cloud-auth', CLOUD, false],
    ['another port', 'https://cloud.example.com:8443/admin/cloud-auth', CLOUD, false],
    ['a script address', 'javascript:alert(1)', CLOUD, false],
    ['a relative address', '/admin/cloud-auth', CLOUD, false],
    ['nothing', undefined, CLOUD, false],
    ['an http cloud address (development)', 'http://localhost:9000/admin/cloud-auth', 'http://localhost:9000', false],
    ['no cloud address', `${CLOUD}/admin/cloud-auth`, '', false],
  ])('%s', (_, url, cloud, allowed) => {
    const target = authorizeTarget(url, cloud)
    if (allowed) expect(target).toBe(new URL(url).href)
    else expect(target).toBeNull()
  })
})

describe('cloud addresses', () => {
  it.each([
    ['the typed address, without trailing slashes', ' https://c.example/ ', 'https://o.example', 'https://c.example'],
    ['empty field: the reported one', '', 'https://o.example/', 'https://o.example'],
    ['nothing at all', '  ', undefined, ''],
  ])('%s', (_, field, status, want) => {
    expect(cloudAddress(field, status)).toBe(want)
  })

  it('the cloud centre sends the browser back to the AI tab of this site', () => {
    expect(callbackUrl('https://site.example')).toBe('https://site.example/admin/settings?tab=ai')
    expect(callbackUrl('https://site.example/')).toBe('https://site.example/admin/settings?tab=ai')
  })

  it('remote data shows its plain members and one level of nested ones', () => {
    expect(remoteRows({ plan: 'pro', balance: 12.5, active: true, quota: { ai: 100, deep: { x: 1 } }, tags: ['a'], note: null })).toEqual([
      { key: 'plan', value: 'pro' },
      { key: 'balance', value: '12.5' },
      { key: 'active', value: 'true' },
      { key: 'quota.ai', value: '100' },
      { key: 'note', value: '' },
    ])
    expect(remoteRows(null)).toEqual([])
  })
})
