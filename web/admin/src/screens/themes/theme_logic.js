// What the themes screen checks and sends, apart from its view.

// A new theme's id names its folder and appears in asset URLs
// (/themes/<id>/assets/…): lower-case letters, digits and hyphens only.
export const THEME_ID_PATTERN = /^[a-z0-9-]+$/

// The i18n key of what is wrong with a typed theme id, or '' when it may
// be sent. `taken` lists the ids already installed.
export function themeIdProblem(id, taken = []) {
  const value = String(id ?? '').trim()
  if (value === '') return 'themes.idRequired'
  if (!THEME_ID_PATTERN.test(value)) return 'themes.idRule'
  if (taken.includes(value)) return 'themes.idTaken'
  return ''
}

// The body of POST /admin/themes/create: every field trimmed.
export function createBody(form) {
  const text = (v) => String(v ?? '').trim()
  return { id: text(form.id), name: text(form.name), description: text(form.description), author: text(form.author) }
}

// The theme list of a reply, in the server's order; a reply of another
// shape lists nothing rather than breaking the screen.
export function themeRows(data) {
  if (!Array.isArray(data)) return []
  return data.filter((row) => row && typeof row === 'object' && typeof row.id === 'string' && row.id !== '')
}

// The theme the studio opens without an id: the active one, else the
// default theme when it is installed, else the first.
export function studioTheme(rows) {
  const list = themeRows(rows)
  const active = list.find((row) => row.active === true)
  if (active) return active.id
  if (list.some((row) => row.id === 'default')) return 'default'
  return list[0]?.id ?? ''
}

export function studioPath(themeId) {
  return '/themes/studio/' + encodeURIComponent(themeId)
}
