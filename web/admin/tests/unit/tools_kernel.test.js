import { afterAll, describe, expect, it } from 'vitest'
import { inspectPath, kernelActions, profileOf, profileOption, scriptPath, tuneSummary } from '../../src/screens/tools/kernel.js'
import { serverText } from '../../src/server_texts.js'
import { setLocale, t } from '../../src/i18n/index.js'

describe('kernel paths', () => {
  it.each([
    ['balanced', '/admin/tools/kernel/inspect?profile=balanced', '/admin/tools/kernel/script?profile=balanced&format=json', '/admin/tools/kernel/script?profile=balanced'],
    ['', '/admin/tools/kernel/inspect', '/admin/tools/kernel/script?format=json', '/admin/tools/kernel/script'],
    ['a&format=x', '/admin/tools/kernel/inspect?profile=a%26format%3Dx', '/admin/tools/kernel/script?profile=a%26format%3Dx&format=json', '/admin/tools/kernel/script?profile=a%26format%3Dx'],
  ])('profile %j', (profile, inspect, json, file) => {
    expect(inspectPath(profile)).toBe(inspect)
    expect(scriptPath(profile, true)).toBe(json)
    expect(scriptPath(profile, false)).toBe(file)
  })
})

describe('kernelActions', () => {
  it.each([
    [{ can_apply: true, has_backup: true }, { apply: true, rollback: true }],
    [{ can_apply: true, has_backup: false }, { apply: true, rollback: false }],
    [{ can_apply: false, has_backup: true, can_apply_reason: '需要 root 权限' }, { apply: false, rollback: false }],
    [null, { apply: false, rollback: false }],
  ])('%j allows %j', (report, want) => expect(kernelActions(report)).toEqual(want))
})

describe('the report', () => {
  const report = {
    profiles: [{ id: 'balanced' }, { id: 'high_concurrency', recommended: true }],
    params: [{ status: 'ok' }, { status: 'needs_tune' }, { status: 'needs_tune' }, { status: 'unsupported' }, { status: 'unavailable' }],
  }
  it('finds the profile shown and counts what is left to tune', () => {
    expect(profileOf(report, 'high_concurrency').id).toBe('high_concurrency')
    expect(profileOf(report, 'nope').id).toBe('balanced')
    expect(profileOf({}, 'x')).toBe(null)
    expect(tuneSummary(report)).toEqual({ needsTune: 2, comparable: 3 })
  })
})

describe('profileOption', () => {
  it.each([
    ['Balanced', false, 'recommended', 'Balanced'],
    ['Balanced', true, 'recommended', 'Balanced · recommended'],
    ['High-concurrency web, recommended (2–8 cores)', true, 'recommended', 'High-concurrency web, recommended (2–8 cores)'],
    ['Web mit hoher Last, Empfohlen', true, 'empfohlen', 'Web mit hoher Last, Empfohlen'],
    ['high_concurrency', true, '', 'high_concurrency'],
    [undefined, false, 'recommended', ''],
  ])('%j (recommended %j, mark %j) reads %j', (name, recommended, mark, want) => {
    expect(profileOption(name, recommended, mark)).toBe(want)
  })

  // The server's recommended profile, as each language shows it: the mark once.
  afterAll(() => setLocale('zh'))

  it.each(['de', 'en', 'es', 'fr', 'ja', 'ko', 'zh'])('says recommended once in %s', async (lang) => {
    await setLocale(lang)
    const mark = t('tools.kernel.recommended')
    const label = profileOption(serverText('高并发 Web 推荐（2-8核）'), true, mark)
    expect(label.toLocaleLowerCase().split(mark.toLocaleLowerCase()).length - 1).toBe(1)
  })
})
