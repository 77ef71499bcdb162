// The media library's rules that need no screen: what may be uploaded, how
// the grid is grouped, how a record is shown.
import { formatDay } from '../../format.js'

// The server refuses a larger file with 413; the browser says so first,
// without sending it.
export const MAX_UPLOAD_BYTES = 32 * 1024 * 1024

// PNG, JPG, WebP, GIF and SVG, by type or, when the browser gives none, by
// the name's extension.
const TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif', 'image/svg+xml']
const EXTENSIONS = ['.png', '.jpg', '.jpeg', '.webp', '.gif', '.svg']
export const ACCEPT = [...TYPES, ...EXTENSIONS].join(',')

function extensionOf(name) {
  const n = String(name ?? '')
  const dot = n.lastIndexOf('.')
  return dot < 0 ? '' : n.slice(dot).toLowerCase()
}

export function isAcceptedImage(file) {
  const type = String(file?.type ?? '').toLowerCase()
  if (type !== '') return TYPES.includes(type)
  return EXTENSIONS.includes(extensionOf(file?.name))
}

// Splits chosen files into those to send and those refused, in order; a
// refusal names its file and the reason ("type" or "size").
export function checkUploads(files, limit = MAX_UPLOAD_BYTES) {
  const accepted = []
  const refused = []
  for (const file of Array.from(files ?? [])) {
    if (!isAcceptedImage(file)) refused.push({ file, reason: 'type' })
    else if (!(Number(file.size) <= limit)) refused.push({ file, reason: 'size' })
    else accepted.push(file)
  }
  return { accepted, refused }
}

// The records in groups of one upload day each (the browser's day), in the
// order the days first appear; records with an unreadable date share the
// group whose day is "".
export function groupByDay(items) {
  const groups = new Map()
  for (const item of items ?? []) {
    const day = formatDay(item?.created_at)
    if (!groups.has(day)) groups.set(day, [])
    groups.get(day).push(item)
  }
  return [...groups].map(([day, list]) => ({ day, items: list }))
}

// The list gives "file_size", the upload's answer "size".
export function mediaSize(item) {
  const v = item?.file_size ?? item?.size
  return Number.isFinite(Number(v)) ? Number(v) : 0
}

export function isImageRecord(item) {
  const type = String(item?.mime_type ?? '').toLowerCase()
  if (type.startsWith('image/')) return true
  return EXTENSIONS.includes(extensionOf(item?.url || item?.file_name))
}

// "1200 × 800", or "" when the server could not read the size.
export function dimensions(item) {
  const w = Number(item?.width)
  const h = Number(item?.height)
  return w > 0 && h > 0 ? `${w} × ${h}` : ''
}

// The address to copy: the page's origin before a site-relative URL.
export function absoluteUrl(url, origin) {
  const u = String(url ?? '')
  return u.startsWith('/') && !u.startsWith('//') ? String(origin ?? '') + u : u
}

// An address fit for a link or an image: site-relative or http(s).
export function linkable(url) {
  const u = String(url ?? '').trim()
  return (u.startsWith('/') && !u.startsWith('//')) || /^https?:\/\//i.test(u) ? u : ''
}
