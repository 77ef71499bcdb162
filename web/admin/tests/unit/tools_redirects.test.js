import { describe, expect, it } from 'vitest'
import { cleanSourcePath, emptyRule, ruleBody, ruleForm, ruleFromMiss, validateRule } from '../../src/screens/tools/redirects.js'

const rule = (over) => ({ ...emptyRule(), source_path: '/old', target_url: '/new', ...over })

describe('validateRule', () => {
  it.each([
    [rule(), null],
    [rule({ source_path: 'old-page', target_url: 'https://example.test/x' }), null],
    [rule({ status_code: 302 }), null],
    [rule({ status_code: '302' }), null],
    [rule({ source_path: '/api' }), null], // only "/api/…" is left to routing
    [rule({ source_path: '/adminx' }), 'tools.redirects.sourceReserved'], // as the filter: "/admin" without a slash
    [rule({ source_path: '   ' }), 'tools.redirects.sourceRequired'],
    [rule({ source_path: '/' }), 'tools.redirects.sourceRoot'],
    [rule({ source_path: '//' }), 'tools.redirects.sourceRoot'],
    [rule({ source_path: '/old?x=1' }), 'tools.redirects.sourceQuery'],
    [rule({ source_path: '/old#top' }), 'tools.redirects.sourceQuery'],
    [rule({ source_path: '/api/posts' }), 'tools.redirects.sourceReserved'],
    [rule({ source_path: 'admin/login' }), 'tools.redirects.sourceReserved'],
    [rule({ source_path: '/uploads/a.png' }), 'tools.redirects.sourceReserved'],
    [rule({ source_path: '/themes/default/x.css' }), 'tools.redirects.sourceReserved'],
    [rule({ source_path: '/plugins/demo/x' }), 'tools.redirects.sourceReserved'],
    [rule({ target_url: ' ' }), 'tools.redirects.targetRequired'],
    [rule({ target_url: '/new\r\nSet-Cookie: a=b' }), 'tools.redirects.targetLineBreak'],
    [rule({ target_url: '/old/' }), 'tools.redirects.targetLoop'],
    [rule({ source_path: 'old', target_url: '/old?from=x' }), 'tools.redirects.targetLoop'],
    [rule({ target_url: 'https://other.test/old' }), null],
    [rule({ status_code: 307 }), 'tools.redirects.statusInvalid'],
    [rule({ status_code: '' }), 'tools.redirects.statusInvalid'],
  ])('%j gives %s', (form, want) => {
    expect(validateRule(form)).toBe(want)
  })
})

describe('cleanSourcePath', () => {
  it.each([
    ['old', '/old'],
    ['  /old/  ', '/old'],
    ['//a//b///', '/a/b'],
    ['/', '/'],
    ['', ''],
  ])('%j is stored as %j', (input, want) => {
    expect(cleanSourcePath(input)).toBe(want)
  })
})

describe('ruleBody', () => {
  it('sends a new rule without id or hits, trimmed, the status as a number', () => {
    expect(ruleBody({ ...emptyRule(), source_path: ' old/ ', target_url: ' /new ', status_code: '302', note: ' moved ' })).toEqual({
      source_path: '/old', target_url: '/new', status_code: 302, enabled: true, note: 'moved',
    })
  })

  it('sends an edited rule with its id and never its hits, so the count stays', () => {
    const form = ruleForm({ id: 7, source_path: '/a', target_url: '/b', status_code: 302, enabled: false, note: '', hits: 40 })
    const body = ruleBody(form)
    expect(body).toEqual({ id: 7, source_path: '/a', target_url: '/b', status_code: 302, enabled: false, note: '' })
    expect(body).not.toHaveProperty('hits')
  })

  it('reads a stored rule with an odd status as 301, the server\'s meaning', () => {
    expect(ruleForm({ id: 1, source_path: '/a', target_url: '/b', status_code: 0 }).status_code).toBe(301)
  })
})

describe('ruleFromMiss', () => {
  it('prefills a new enabled 301 rule for the missed path, target left to the user', () => {
    const form = ruleFromMiss({ id: 3, path: '/gone-page', hits: 12, referer: 'https://r.test/' })
    expect(form).toEqual({ id: 0, source_path: '/gone-page', target_url: '', status_code: 301, enabled: true, note: '' })
    expect(validateRule(form)).toBe('tools.redirects.targetRequired')
    expect(validateRule({ ...form, target_url: '/found' })).toBe(null)
  })
})
