import { describe, expect, it } from 'vitest'
import { lineLimit, readReport, scanBody } from '../../src/screens/tools/security.js'

const info = {
  is_linux: true,
  sources: [
    { path: '/var/log/auth.log', exists: true, readable: true },
    { path: '/var/log/secure', exists: false, readable: false },
    { path: '/var/log/syslog', exists: true, readable: false },
    { path: '/var/log/nginx/access.log', exists: true, readable: true },
  ],
}

describe('scanBody', () => {
  it.each([
    [{ sources: ['/var/log/auth.log'] }, { sources: ['/var/log/auth.log'], custom_log: '', max_lines: 200, lang: 'zh' }],
    // Sources the server cannot read are not sent; repeats go.
    [{ sources: ['/var/log/syslog', '/var/log/secure', '/var/log/auth.log', '/var/log/auth.log'], maxLines: 50, lang: 'en' },
      { sources: ['/var/log/auth.log'], custom_log: '', max_lines: 50, lang: 'en' }],
    [{ customLog: 'Failed password for root', maxLines: '9999', lang: 'pt' }, { sources: [], custom_log: 'Failed password for root', max_lines: 200, lang: 'zh' }],
    [{ sources: ['/etc/shadow'], customLog: 'x' }, { sources: [], custom_log: 'x', max_lines: 200, lang: 'zh' }],
  ])('%j sends %j', (form, want) => {
    expect(scanBody(info, form)).toEqual(want)
  })

  it.each([
    [{}],
    [{ customLog: '  \n ' }],
    [{ sources: ['/var/log/syslog'] }], // present but unreadable
  ])('%j has nothing to read: null, nothing sent', (form) => {
    expect(scanBody(info, form)).toBe(null)
  })
})

describe('lineLimit', () => {
  it.each([
    [1, 1], [500, 500], ['120', 120], [0, 200], [501, 200], [2.5, 200], ['', 200], [undefined, 200], ['abc', 200],
  ])('%j gives %i', (v, want) => expect(lineLimit(v)).toBe(want))
})

describe('readReport', () => {
  it('reads a well-formed report', () => {
    const r = readReport({
      risk_level: 'HIGH', score: 31.6, intrusion_suspected: true, summary: 'SSH brute force',
      findings: [{ title: 'Brute force', severity: 'critical', category: 'ssh', evidence: '203.0.113.9 x 400', recommendation: 'fail2ban' }],
      recommended_commands: ['last -n 20', '', 7],
    })
    expect(r).toEqual({
      riskLevel: 'high', score: 32, intrusionSuspected: true, summary: 'SSH brute force',
      findings: [{ title: 'Brute force', severity: 'critical', category: 'ssh', evidence: '203.0.113.9 x 400', recommendation: 'fail2ban' }],
      commands: ['last -n 20'],
    })
  })

  it.each([
    [null],
    ['a string'],
    [[1, 2]],
    [{ risk_level: 'apocalyptic', score: 'n/a', findings: 'none', intrusion_suspected: 'yes' }],
  ])('a model answer %j shows as an unknown level without crashing', (report) => {
    const r = readReport(report)
    expect(r.riskLevel).toBe('unknown')
    expect(r.findings).toEqual([])
    expect(r.intrusionSuspected).toBe(false)
  })

  it('clamps the score and gives odd findings a plain severity', () => {
    const r = readReport({ risk_level: 'low', score: 140, findings: [null, { title: 7, severity: 'urgent' }] })
    expect(r.score).toBe(100)
    expect(r.findings).toEqual([{ title: '7', severity: 'info', category: '', evidence: '', recommendation: '' }])
  })
})
