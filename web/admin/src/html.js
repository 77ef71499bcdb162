// HTML the screens write themselves (pattern blocks, styled blocks, the
// opening fallbacks) escapes its text and filters its URLs the way the
// server's document compiler does, so what the editor builds is what the
// site would have shown.

const ESCAPES = { '&': '&amp;', "'": '&#39;', '<': '&lt;', '>': '&gt;', '"': '&#34;' }

export function escapeHtml(value) {
  return String(value ?? '').replace(/[&'<>"]/g, (c) => ESCAPES[c])
}

// A link or image address fit to write, escaped, or "" when it is not:
// site-relative ("/", "#", "./") or http, https, mailto and tel.
export function safeUrl(value) {
  const url = String(value ?? '').trim()
  if (url === '') return ''
  if (url.startsWith('/') || url.startsWith('#') || url.startsWith('./')) return escapeHtml(url)
  const scheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(url)
  if (!scheme) return ''
  if (!['http', 'https', 'mailto', 'tel'].includes(scheme[1].toLowerCase())) return ''
  return escapeHtml(url)
}
