// Custom endpoints: the body check the server makes for a JSON content
// type, made in the browser before the body is sent, and the save body.

export const DEFAULT_CONTENT_TYPE = 'application/json; charset=utf-8'

// The type the endpoint answers with: a blank one is the default.
export function effectiveContentType(value) {
  const type = String(value ?? '').trim()
  return type === '' ? DEFAULT_CONTENT_TYPE : type
}

// A type is JSON when it names "json" in any letter case
// ("application/problem+json", "text/JSON").
export function isJsonType(value) {
  return effectiveContentType(value).toLowerCase().includes('json')
}

// { ok: true } or { ok: false, message } with the parser's own message. A
// blank body is accepted, as the server does; types other than JSON take
// any text.
export function checkBody(contentType, body) {
  const text = String(body ?? '')
  if (!isJsonType(contentType) || text.trim() === '') return { ok: true }
  try {
    JSON.parse(text)
    return { ok: true }
  } catch (e) {
    return { ok: false, message: String(e?.message || e) }
  }
}

// The body pretty-printed with two spaces, or null when it does not parse.
export function formatJson(body) {
  try {
    return JSON.stringify(JSON.parse(String(body ?? '')), null, 2)
  } catch {
    return null
  }
}

export function emptyApi() {
  return { id: 0, path: '/api/', content_type: DEFAULT_CONTENT_TYPE, body: '', enabled: true, description: '' }
}

export function apiForm(row) {
  return {
    id: Number(row?.id) || 0,
    path: String(row?.path ?? ''),
    content_type: String(row?.content_type ?? ''),
    body: String(row?.body ?? ''),
    enabled: row?.enabled !== false,
    description: String(row?.description ?? ''),
  }
}

// The i18n key of what is wrong with the form before anything is sent, or
// null; the path's own rules are the server's, whose message is shown.
export function validateApi(form) {
  if (String(form?.path ?? '').trim() === '') return 'tools.apis.pathRequired'
  if (/[\r\n\0]/.test(String(form?.content_type ?? ''))) return 'tools.apis.typeLineBreak'
  if (!checkBody(form?.content_type, form?.body).ok) return 'tools.apis.bodyNotJson'
  return null
}

// The POST or PUT body: every field, the body exactly as typed.
export function apiBody(form) {
  return {
    path: String(form.path).trim(),
    content_type: String(form.content_type ?? '').trim(),
    body: String(form.body ?? ''),
    enabled: form.enabled !== false,
    description: String(form.description ?? '').trim(),
  }
}
