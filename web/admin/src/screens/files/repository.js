// The file repository's calls and the forms they take, kept apart from the
// screen so they can be tested without a browser.

// The server's category keys, in tab order; "all" is the tabs' own.
export const CATEGORIES = ['package', 'archive', 'document', 'other']
export const TABS = ['all', ...CATEGORIES]
export const PERIODS = ['hour', 'day', 'month']
export const PAGE_SIZE = 20

function query(params) {
  return Object.entries(params)
    .filter(([, v]) => v !== undefined && v !== null && String(v) !== '')
    .map(([k, v]) => k + '=' + encodeURIComponent(String(v)))
    .join('&')
}

// The list call; "all" and an empty search are left out, the search text
// goes as "q".
export function listPath({ page = 1, pageSize = PAGE_SIZE, category = 'all', q = '' } = {}) {
  return (
    '/admin/files?' +
    query({ page, page_size: pageSize, category: category === 'all' ? '' : category, q: String(q).trim() })
  )
}

// "date" only means something for the hourly view; file 0 is every file.
export function statsPath({ period = 'day', date = '', fileId = 0 } = {}) {
  return (
    '/admin/files/stats?' +
    query({ period, date: period === 'hour' ? date : '', file_id: fileId > 0 ? fileId : '' })
  )
}

// The public address of a file: by its slug when it has one, else its id.
export function publicLink(origin, file) {
  const slug = String(file?.slug ?? '').trim()
  return String(origin).replace(/\/+$/, '') + '/d/' + encodeURIComponent(slug !== '' ? slug : String(file?.id ?? ''))
}

// What shows as the format: the extension without its dot, upper-cased,
// else the MIME type's subtype.
export function fileFormat(file) {
  const ext = String(file?.ext ?? '').replace(/^\./, '')
  if (ext !== '') return ext.toUpperCase()
  const mime = String(file?.mime_type ?? '')
  return mime.includes('/') ? mime.split('/')[1] : mime
}

// The slug as the server keeps it: blanks, then slashes, cut from both ends.
export function cleanSlug(value) {
  return String(value ?? '')
    .trim()
    .replace(/^\/+|\/+$/g, '')
}

// The multipart body of one upload; an empty category lets the server
// choose one from the extension.
export function uploadForm(file, { category = '', slug = '', description = '' } = {}) {
  const form = new FormData()
  form.append('file', file, file.name)
  form.append('category', category)
  form.append('slug', cleanSlug(slug))
  form.append('description', String(description).trim())
  return form
}

// The edit dialog's PUT body: all four fields, always. The server ignores
// an empty file name, category or description and stores a blank one as
// empty, so clearing the notes sends a blank; an empty slug removes it.
export function updateBody(original, form) {
  const description = String(form.description ?? '').trim()
  const hadNotes = String(original?.description ?? '').trim() !== ''
  return {
    file_name: String(form.file_name ?? '').trim(),
    category: String(form.category ?? ''),
    description: description === '' && hadNotes ? ' ' : description,
    slug: cleanSlug(form.slug),
  }
}

// Bars of the timeline: each point's parts as shares of the busiest point,
// so the tallest bar fills the chart; all zero when nothing was counted.
export function timelineBars(points) {
  const list = Array.isArray(points) ? points : []
  const n = (v) => (Number.isFinite(Number(v)) && Number(v) > 0 ? Number(v) : 0)
  const totals = list.map((p) => n(p.downloads) + n(p.blocked) + n(p.interrupted))
  const max = Math.max(0, ...totals)
  const share = (v) => (max === 0 ? 0 : (n(v) / max) * 100)
  return list.map((p, i) => ({
    time: String(p.time ?? ''),
    label: String(p.label ?? ''),
    downloads: n(p.downloads),
    blocked: n(p.blocked),
    interrupted: n(p.interrupted),
    total: totals[i],
    heights: { downloads: share(p.downloads), blocked: share(p.blocked), interrupted: share(p.interrupted) },
  }))
}

// A ban's state at `now`: "permanent" without an expiry, else "active" or
// "expired" (an expired ban stays listed until it is removed).
export function banState(ban, now = Date.now()) {
  if (!ban?.expires_at) return 'permanent'
  const at = new Date(ban.expires_at).getTime()
  if (Number.isNaN(at)) return 'permanent'
  return at > now ? 'active' : 'expired'
}

// The ban's length in days: 0 (no end) when left empty, null when it is not
// a whole number from 0 to 99999.
export function durationDays(value) {
  const text = String(value ?? '').trim()
  if (text === '') return 0
  return /^[0-9]{1,5}$/.test(text) ? Number(text) : null
}
