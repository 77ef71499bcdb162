// The writing assistant's request. It is read as a stream, so it goes by
// fetch rather than the API client, with the same bearer token and the
// same end of the session on a 401.
import { errorText } from '../../api.js'
import { signOut } from '../../session.js'
import { readReply } from './stream.js'

export const STREAM_PATH = '/api/admin/ai/writing/stream'

// A failed answer: `status` is the HTTP status, `detail` the server's words.
export class AssistantError extends Error {
  constructor(status, detail) {
    super(detail)
    this.name = 'AssistantError'
    this.status = status
    this.detail = detail
  }
}

// The server's words in a failed answer's body: its JSON "message" or
// "error" when it has them, else the body's text, else the status text.
export function failureDetail(bodyText, statusText = '') {
  const text = String(bodyText ?? '').trim()
  let body = null
  try {
    body = JSON.parse(text)
  } catch {
    // not JSON: the text is the detail
  }
  if (body && typeof body === 'object') {
    const hasMessage = typeof body.message === 'string' && body.message !== ''
    const hasError = typeof body.error === 'string' && body.error !== ''
    if (hasMessage) return errorText(body, '')
    if (hasError) return body.error
  }
  return text !== '' ? text : statusText
}

// Sends one request and reads its answer; `lang` is the language the reply
// is written in (the post's). `onText` gets the reply so far.
// Resolves to { text, error } as readReply does; rejects with an
// AssistantError for a failed status, or the fetch's own error (an
// AbortError when `signal` stopped it).
export async function streamWriting(
  { action, lang, context_text, custom_prompt = '', images = [] },
  { signal, onText, fetch: fetchFn = (...a) => window.fetch(...a), storage = window.localStorage, onUnauthorized = signOut } = {},
) {
  const headers = { 'Content-Type': 'application/json' }
  const token = storage.getItem('token')
  if (token) headers.Authorization = 'Bearer ' + token
  const res = await fetchFn(STREAM_PATH, {
    method: 'POST',
    headers,
    body: JSON.stringify({ action, lang, context_text, custom_prompt, images }),
    signal,
  })
  if (res.status === 401) onUnauthorized()
  const type = res.headers.get('content-type') || ''
  // A JSON answer to a stream request is a refusal, whatever its status.
  if (!res.ok || type.includes('application/json')) {
    const text = await res.text().catch(() => '')
    throw new AssistantError(res.status, failureDetail(text, res.statusText))
  }
  if (!res.body) return { text: '', error: '' }
  return readReply(res.body, onText)
}


// The panel's words for a failed request (`t` is the translator).
export function failureText(err, t) {
  if (err instanceof AssistantError) return t('assistant.requestFailed', { status: err.status, err: err.detail })
  return t('assistant.networkFailed', { err: err?.message || String(err) })
}
