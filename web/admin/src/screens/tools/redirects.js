// Redirect rules and the not-found monitor: the checks a rule passes in the
// browser before it is sent, and the bodies sent.

// Paths the site's redirect filter never looks at: a rule for one of them
// would be saved but never answer. "/admin" has no slash, as in the filter.
export const UNREDIRECTED_PREFIXES = ['/api/', '/admin', '/uploads/', '/themes/', '/plugins/']
export const STATUS_CODES = [301, 302]

export function emptyRule() {
  return { id: 0, source_path: '', target_url: '', status_code: 301, enabled: true, note: '' }
}

// The form of an existing rule.
export function ruleForm(rule) {
  return {
    id: Number(rule?.id) || 0,
    source_path: String(rule?.source_path ?? ''),
    target_url: String(rule?.target_url ?? ''),
    status_code: STATUS_CODES.includes(Number(rule?.status_code)) ? Number(rule.status_code) : 301,
    enabled: rule?.enabled !== false,
    note: String(rule?.note ?? ''),
  }
}

// A 404 monitor row as a new permanent rule for its path.
export function ruleFromMiss(miss) {
  return { ...emptyRule(), source_path: String(miss?.path ?? '') }
}

// The source path as the server stores it: trimmed, one leading "/",
// repeated slashes collapsed, no trailing slash (the server also resolves
// "." and "..").
export function cleanSourcePath(value) {
  let p = String(value ?? '').trim()
  if (p === '') return ''
  if (!p.startsWith('/')) p = '/' + p
  p = p.replace(/\/{2,}/g, '/')
  if (p.length > 1) p = p.replace(/\/+$/, '')
  return p
}

// The i18n key of what is wrong with the form, or null.
export function validateRule(form) {
  const source = cleanSourcePath(form?.source_path)
  const target = String(form?.target_url ?? '').trim()
  if (source === '') return 'tools.redirects.sourceRequired'
  if (source === '/') return 'tools.redirects.sourceRoot'
  if (/[?#]/.test(source)) return 'tools.redirects.sourceQuery'
  if (UNREDIRECTED_PREFIXES.some((p) => source.startsWith(p))) return 'tools.redirects.sourceReserved'
  if (target === '') return 'tools.redirects.targetRequired'
  if (/[\r\n\0]/.test(String(form?.target_url ?? ''))) return 'tools.redirects.targetLineBreak'
  // A same-site target equal to the source would answer itself forever.
  if (target.startsWith('/') && cleanSourcePath(target.split(/[?#]/)[0]) === source) return 'tools.redirects.targetLoop'
  if (!STATUS_CODES.includes(Number(form?.status_code))) return 'tools.redirects.statusInvalid'
  return null
}

// The POST body. `hits` is left out so an edit keeps the count; an id of 0
// makes a new rule.
export function ruleBody(form) {
  const body = {
    source_path: cleanSourcePath(form.source_path),
    target_url: String(form.target_url).trim(),
    status_code: Number(form.status_code),
    enabled: form.enabled !== false,
    note: String(form.note ?? '').trim(),
  }
  return Number(form.id) > 0 ? { id: Number(form.id), ...body } : body
}
