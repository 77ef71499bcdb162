// Site-root files (robots.txt, ads.txt, verification files): the name rule
// the server applies, checked in the browser first, and the save body.

const NAME_RULE = /^[a-zA-Z0-9._-]{1,120}\.(txt|html|htm|xml)$/

// The name as the server keeps it: one leading "/" dropped, then trimmed.
export function cleanRootFileName(value) {
  return String(value ?? '').replace(/^\//, '').trim()
}

// The i18n key of what is wrong with the form, or null.
export function validateRootFile(form) {
  const name = cleanRootFileName(form?.filename)
  if (name === '') return 'tools.rootfiles.nameRequired'
  if (!NAME_RULE.test(name)) return 'tools.rootfiles.nameRule'
  if (/[\r\n\0]/.test(String(form?.content_type ?? ''))) return 'tools.rootfiles.typeLineBreak'
  return null
}

// The POST body: a file of the same name (ignoring case) is replaced, any
// other name makes a new file.
export function rootFileBody(form) {
  return {
    filename: cleanRootFileName(form.filename),
    content_type: String(form.content_type ?? '').trim(),
    content: String(form.content ?? ''),
    enabled: form.enabled !== false,
  }
}

// The address a file is served at.
export function rootFileUrl(origin, filename) {
  return String(origin).replace(/\/+$/, '') + '/' + encodeURIComponent(cleanRootFileName(filename))
}
