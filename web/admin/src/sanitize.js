// HTML that comes from the server (stored blocks, evaluated previews, the
// writing assistant's reply) is shown only after this: an author's script or
// event handler must not run as the administrator who opens it. The stored
// HTML itself is never changed by it.
import DOMPurify from 'dompurify'

export function sanitizeHtml(html) {
  return DOMPurify.sanitize(String(html ?? ''))
}
