// The own profile's bodies and rules and the two-factor panel's texts, kept
// apart from the screen so they can be tested without a browser.
import { MAX_PASSWORD_BYTES, MIN_PASSWORD_BYTES, byteLength } from '../users/user_logic.js'

// The PUT body of the account form: display name and e-mail only, so the
// password stays as it is. The server leaves a field sent empty as it was
// (the first administrator may have no e-mail address).
export function accountBody(form) {
  return {
    display_name: String(form.display_name ?? '').trim(),
    email: String(form.email ?? '').trim(),
  }
}

// What keeps a password change from sending, or null, checked in the order
// the fields stand: the current password, the new one's length in bytes,
// then the confirmation.
export function passwordChangeProblem({ current_password, new_password, confirm_password }) {
  if (String(current_password ?? '') === '') return 'currentRequired'
  const next = String(new_password ?? '')
  if (next === '') return 'newRequired'
  const n = byteLength(next)
  if (n < MIN_PASSWORD_BYTES) return 'short'
  if (n > MAX_PASSWORD_BYTES) return 'long'
  if (next !== String(confirm_password ?? '')) return 'mismatch'
  return null
}

// The PUT body of a password change.
export function passwordBody(form) {
  return { current_password: String(form.current_password ?? ''), new_password: String(form.new_password ?? '') }
}

// The issuer the app will list the account under; the screen's own name when
// the answer gives none.
export function issuerOf(setup) {
  const issuer = typeof setup?.issuer === 'string' ? setup.issuer.trim() : ''
  return issuer !== '' ? issuer : 'Orvane'
}

// The site logo of a setup answer when it is an address an image may load
// from (http, https or a path of this site); else "" and none is shown.
export function logoOf(setup) {
  const logo = typeof setup?.site_logo === 'string' ? setup.site_logo.trim() : ''
  if (/^https?:\/\//i.test(logo)) return logo
  if (logo.startsWith('/') && !logo.startsWith('//')) return logo
  return ''
}

// The secret in groups of four, easier to type into an app by hand.
export function groupedSecret(secret) {
  return String(secret ?? '').replace(/\s+/g, '').replace(/(.{4})(?=.)/g, '$1 ')
}

// A one-time code as typed, without the spaces apps show in the middle:
// six digits, or "" when it is not one.
export function oneTimeCode(text) {
  const code = String(text ?? '').replace(/\s+/g, '')
  return /^[0-9]{6}$/.test(code) ? code : ''
}

// What keeps a two-factor action from sending, or null. Disabling also takes
// a recovery code, whose form the server checks.
export function verifyProblem({ password, code }, { recoveryAllowed = false } = {}) {
  if (String(password ?? '') === '') return 'passwordRequired'
  const typed = String(code ?? '').trim()
  if (typed === '') return 'codeRequired'
  if (oneTimeCode(typed) === '' && !recoveryAllowed) return 'codeFormat'
  return null
}

// The code as it is sent: a one-time code without its spaces, else (a
// recovery code) as typed, trimmed.
export function codeToSend(text) {
  return oneTimeCode(text) || String(text ?? '').trim()
}

// The text file of recovery codes: who and where they are for, then one code
// a line.
export function recoveryCodesText(codes, { issuer = '', username = '', heading = '' } = {}) {
  const lines = []
  if (heading) lines.push(heading)
  const who = [issuer, username].filter((s) => String(s).trim() !== '').join(' - ')
  if (who) lines.push(who)
  if (lines.length) lines.push('')
  for (const c of Array.isArray(codes) ? codes : []) lines.push(String(c))
  return lines.join('\n') + '\n'
}

// The download's file name: the user name reduced to safe characters.
export function recoveryCodesFileName(username) {
  const safe = String(username ?? '').replace(/[^A-Za-z0-9._-]+/g, '_').replace(/^[._]+/, '')
  return 'recovery-codes' + (safe ? '-' + safe : '') + '.txt'
}
