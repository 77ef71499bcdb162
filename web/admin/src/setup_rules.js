// The first-run form's checks in the browser; the server checks again.
// Returns the i18n key of the first problem, or null.
export function validateSetup({ username = '', password = '', confirm = '' }) {
  const name = username.trim()
  if (name === '' || password === '') return 'login.setupRequired'
  if (name.length < 3 || name.length > 64 || !/^[A-Za-z0-9._-]+$/.test(name)) return 'login.usernameRule'
  if (new TextEncoder().encode(password).length < 8) return 'login.passwordRule'
  if (password !== confirm) return 'login.passwordMismatch'
  return null
}
