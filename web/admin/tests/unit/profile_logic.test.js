import { describe, expect, it } from 'vitest'
import {
  accountBody, codeToSend, groupedSecret, issuerOf, logoOf, oneTimeCode, passwordBody,
  passwordChangeProblem, recoveryCodesFileName, recoveryCodesText, verifyProblem,
} from '../../src/screens/profile/profile_logic.js'

describe('the password change', () => {
  const ok = { current_password: 'old-pass', new_password: 'new-pass', confirm_password: 'new-pass' }
  it.each([
    ['all good', {}, null],
    ['no current password', { current_password: '' }, 'currentRequired'],
    ['no current password, a short new one', { current_password: '', new_password: 'abc', confirm_password: 'abc' }, 'currentRequired'],
    ['no new password', { new_password: '', confirm_password: '' }, 'newRequired'],
    ['five bytes', { new_password: 'abcde', confirm_password: 'abcde' }, 'short'],
    ['two Chinese characters (6 bytes)', { new_password: '密码', confirm_password: '密码' }, null],
    ['73 bytes', { new_password: 'x'.repeat(73), confirm_password: 'x'.repeat(73) }, 'long'],
    ['not confirmed', { confirm_password: 'new-pasS' }, 'mismatch'],
    ['short and not confirmed', { new_password: 'abc', confirm_password: 'abd' }, 'short'],
  ])('%s', (_, change, want) => {
    expect(passwordChangeProblem({ ...ok, ...change })).toBe(want)
  })

  it('sends the current and the new password only', () => {
    expect(passwordBody(ok)).toEqual({ current_password: 'old-pass', new_password: 'new-pass' })
  })
})

describe('the account form', () => {
  it('sends display name and e-mail trimmed, nothing of the password', () => {
    expect(accountBody({ display_name: ' Ann ', email: ' ann@example.test ', new_password: 'x' })).toEqual({
      display_name: 'Ann', email: 'ann@example.test',
    })
  })
})

describe('the setup answer', () => {
  it.each([
    [{ issuer: 'My Site' }, 'My Site'],
    [{ issuer: '  ' }, 'Orvane'],
    [{ issuer: '' }, 'Orvane'],
    [{}, 'Orvane'],
    [null, 'Orvane'],
  ])('issuer of %j is %s', (answer, want) => {
    expect(issuerOf(answer)).toBe(want)
  })

  it.each([
    ['https://example.test/logo.png', 'https://example.test/logo.png'],
    ['http://example.test/logo.png', 'http://example.test/logo.png'],
    ['/uploads/logo.png', '/uploads/logo.png'],
    ['//evil.test/x.png', ''],
    ['javascript:alert(1)', ''],
    ['data:image/svg+xml,<svg/>', ''],
    ['', ''],
    [undefined, ''],
  ])('logo %j shows %j', (logo, want) => {
    expect(logoOf({ site_logo: logo })).toBe(want)
  })

  it.each([
    ['JBSWY3DPEHPK3PXP', 'JBSW Y3DP EHPK 3PXP'],
    ['JBSWY3DPEHPK3PXPJ', 'JBSW Y3DP EHPK 3PXP J'],
    ['ABC', 'ABC'],
    ['', ''],
  ])('secret %s reads %s', (secret, want) => {
    expect(groupedSecret(secret)).toBe(want)
  })
})

describe('the code of a two-factor action', () => {
  it.each([
    ['123456', '123456'],
    ['123 456', '123456'],
    [' 123456 ', '123456'],
    ['12345', ''],
    ['1234567', ''],
    ['ABCD-EFGH', ''],
  ])('one-time code of %j is %j', (typed, want) => {
    expect(oneTimeCode(typed)).toBe(want)
  })

  it.each([
    ['123 456', '123456'],
    [' abcd-efgh ', 'abcd-efgh'],
  ])('%j is sent as %j', (typed, want) => {
    expect(codeToSend(typed)).toBe(want)
  })

  it.each([
    [{ password: 'pw', code: '123456' }, false, null],
    [{ password: '', code: '123456' }, false, 'passwordRequired'],
    [{ password: 'pw', code: ' ' }, false, 'codeRequired'],
    [{ password: 'pw', code: 'ABCD-EFGH' }, false, 'codeFormat'],
    [{ password: 'pw', code: '12345' }, false, 'codeFormat'],
    // Disabling takes a recovery code too.
    [{ password: 'pw', code: 'ABCD-EFGH' }, true, null],
    [{ password: '', code: 'ABCD-EFGH' }, true, 'passwordRequired'],
  ])('%j (recovery allowed: %s) gives %j', (form, recoveryAllowed, want) => {
    expect(verifyProblem(form, { recoveryAllowed })).toBe(want)
  })
})

describe('the recovery codes file', () => {
  const codes = ['ABCD-EFGH', 'JKLM-NPQR']
  it('names the site and the account, then one code a line', () => {
    expect(recoveryCodesText(codes, { heading: 'Recovery codes', issuer: 'E2E Site', username: 'ann' })).toBe(
      'Recovery codes\nE2E Site - ann\n\nABCD-EFGH\nJKLM-NPQR\n',
    )
    expect(recoveryCodesText(codes)).toBe('ABCD-EFGH\nJKLM-NPQR\n')
  })
  it.each([
    ['ann', 'recovery-codes-ann.txt'],
    ['a/b\\c d', 'recovery-codes-a_b_c_d.txt'],
    ['../x', 'recovery-codes-x.txt'],
    ['', 'recovery-codes.txt'],
  ])('user %j downloads %s', (username, want) => {
    expect(recoveryCodesFileName(username)).toBe(want)
  })
})
