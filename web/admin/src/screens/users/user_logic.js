// The accounts screen's calls and the bodies its dialog sends, kept apart
// from the screen so they can be tested without a browser.

export const PAGE_SIZE = 20
// The role filter's keys: "all" is the filter's own, the others are the
// roles the server stores and writes.
export const ROLE_FILTERS = ['all', 'admin', 'viewer']
export const ROLES = ['admin', 'viewer']

// The server counts a password's bytes (UTF-8), not its characters, and
// bcrypt takes no more than 72 of them.
export const MIN_PASSWORD_BYTES = 6
export const MAX_PASSWORD_BYTES = 72

export function byteLength(text) {
  return new TextEncoder().encode(String(text ?? '')).length
}

// What is wrong with a password, or null: "required" when empty and
// required, "short" under 6 bytes, "long" over 72. An empty optional one is
// fine (it leaves the password as it is).
export function passwordProblem(password, { required = false } = {}) {
  const value = String(password ?? '')
  if (value === '') return required ? 'required' : null
  const n = byteLength(value)
  if (n < MIN_PASSWORD_BYTES) return 'short'
  if (n > MAX_PASSWORD_BYTES) return 'long'
  return null
}

function query(params) {
  return Object.entries(params)
    .filter(([, v]) => v !== undefined && v !== null && String(v) !== '')
    .map(([k, v]) => k + '=' + encodeURIComponent(String(v)))
    .join('&')
}

// The list call; "all" and an empty search are left out.
export function listPath({ page = 1, pageSize = PAGE_SIZE, role = 'all', keyword = '' } = {}) {
  return (
    '/admin/users?' +
    query({ page, page_size: pageSize, role: role === 'all' ? '' : role, keyword: String(keyword).trim() })
  )
}

// The role as the dialog's select shows it: the stored role itself, so an
// editor reads as "editor" and is not quietly shown as a viewer; "viewer"
// only for a new account.
export function dialogRole(user) {
  const role = typeof user?.role === 'string' ? user.role : ''
  return role !== '' ? role : 'viewer'
}

// The choices of the role select: the two roles this screen writes, and the
// account's own role when it is another one, so the select can show it.
export function roleChoices(user) {
  const role = typeof user?.role === 'string' ? user.role : ''
  return role === '' || ROLES.includes(role) ? [...ROLES] : [...ROLES, role]
}

// The dialog's form for an account (null: a new one).
export function dialogForm(user) {
  return {
    username: user?.username ?? '',
    display_name: user?.display_name ?? '',
    email: user?.email ?? '',
    role: dialogRole(user),
    password: '',
  }
}

// What keeps the dialog from sending, or null: "usernameRequired",
// "emailRequired" or a password problem.
export function dialogProblem(form, { creating }) {
  if (creating && String(form.username ?? '').trim() === '') return 'usernameRequired'
  if (String(form.email ?? '').trim() === '') return 'emailRequired'
  return passwordProblem(form.password, { required: creating })
}

// The POST body of a new account: every field, the role as chosen.
export function createBody(form) {
  return {
    username: String(form.username ?? '').trim(),
    email: String(form.email ?? '').trim(),
    display_name: String(form.display_name ?? '').trim(),
    role: form.role,
    password: String(form.password ?? ''),
  }
}

// The PUT body of an edit. `role` goes only when it was changed, so a save
// never rewrites a role the form merely showed; the password only when one
// was typed (it then replaces the old one).
export function updateBody(original, form) {
  const body = {
    email: String(form.email ?? '').trim(),
    display_name: String(form.display_name ?? '').trim(),
  }
  if (form.role !== dialogRole(original)) body.role = form.role
  const password = String(form.password ?? '')
  if (password !== '') body.password = password
  return body
}

// Whether a row's account is the signed-in one: it cannot be disabled or
// deleted from here.
export function isSelf(user, signedIn) {
  return signedIn != null && user != null && Number(user.id) === Number(signedIn.id)
}
