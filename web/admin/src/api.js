// The API client: base "/api", the bearer token from storage, JSON bodies.
// The reply envelope is unwrapped here, once: a call resolves to the body's
// "data", or to the whole body when it carries none (sign-in's token and
// user, a bare message), and rejects with an ApiError carrying `code` and
// `message` for an HTTP failure or a non-zero "code". Callers never test
// "code" themselves. { envelope: true } resolves to the whole checked body,
// for answers that carry more than "data" (the AI settings' cooldowns).
// A 401 that names a "reason" (the bearer guard's: "session_expired",
// "unauthenticated", ...) ends the session: storage cleared, one redirect to
// the sign-in page however many calls fail at once. Any other 401 is a
// refusal of the call itself, such as a wrong current password, and fails
// with the server's message like any other error. Calls that check a
// password also pass { keepSession: true }, which never ends the session.
// An error's message is shown as it is: a fixed text of the server arrives
// in the interface language here, once, for every screen.
import { serverText } from './server_texts.js'

export const UNAUTHORIZED = 'Unauthorized, please sign in again'
export const LOGIN_PATH = '/admin/login'

// Whether a 401 answer says the login token cannot serve: by its reason,
// never by its words.
export function endsSession(body) {
  return !!body && typeof body === 'object' && typeof body.reason === 'string' && body.reason !== ''
}

// The error text of a failed answer: the body's message (or the status
// text, or "Request error"), followed by ": " and the body's error when that
// is text the message does not already hold.
export function errorText(body, statusText) {
  const obj = body && typeof body === 'object' ? body : {}
  let message =
    typeof obj.message === 'string' && obj.message !== '' ? obj.message : statusText || 'Request error'
  if (typeof obj.error === 'string' && obj.error !== '' && !message.includes(obj.error)) {
    message += ': ' + obj.error
  }
  return message
}

// `code` is the body's non-zero "code", else the HTTP status (a proxy's
// page, an empty body, a failed status over code 0); `status` is the HTTP
// status.
export class ApiError extends Error {
  constructor(message, status, body) {
    super(serverText(message))
    this.name = 'ApiError'
    this.status = status
    this.body = body
    this.code = body && typeof body === 'object' && typeof body.code === 'number' && body.code !== 0 ? body.code : status
  }
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

// What a successful answer resolves to, or an ApiError when its body says
// it failed. Bodies that are not an envelope (text, a health answer without
// "code") are returned as they are.
function unwrap(body, status) {
  if (!isObject(body)) return body
  if ('code' in body && body.code !== 0) throw new ApiError(errorText(body, ''), status, body)
  return Object.prototype.hasOwnProperty.call(body, 'data') ? body.data : body
}

// Ends the stored session as a 401 does.
export function clearStoredSession(storage) {
  storage.removeItem('token')
  storage.removeItem('user')
}

export function createApi({
  fetch: fetchFn = (...args) => window.fetch(...args),
  storage = window.localStorage,
  location = window.location,
  base = '/api',
  onUnauthorized = () => {},
} = {}) {
  // Set before the redirect, so calls failing after it do not redirect again.
  let redirecting = false
  let unauthorizedHook = onUnauthorized

  function unauthorized() {
    clearStoredSession(storage)
    unauthorizedHook()
    if (!redirecting && location.pathname !== LOGIN_PATH) {
      redirecting = true
      location.assign(LOGIN_PATH)
    }
  }

  async function request(method, path, body, options = {}) {
    const headers = { ...(options.headers || {}) }
    const init = { method, headers }
    if (body !== undefined) {
      if (typeof FormData !== 'undefined' && body instanceof FormData) {
        init.body = body
      } else {
        headers['Content-Type'] = 'application/json'
        init.body = JSON.stringify(body)
      }
    }
    const token = storage.getItem('token')
    if (token) headers.Authorization = 'Bearer ' + token
    if (options.signal) init.signal = options.signal

    const res = await fetchFn(base + path, init)
    const type = res.headers.get('content-type') || ''
    let reply
    try {
      reply = type.includes('application/json') ? await res.json() : await res.text()
    } catch {
      reply = null
    }
    if (res.status === 401 && !options.keepSession && endsSession(reply)) {
      unauthorized()
      throw new ApiError(UNAUTHORIZED, 401, reply)
    }
    if (!res.ok) {
      throw new ApiError(errorText(reply, res.statusText), res.status, reply)
    }
    const data = unwrap(reply, res.status)
    return options.envelope ? reply : data
  }

  return {
    request,
    // Called after a 401 cleared storage (the session store listens).
    setUnauthorizedHandler(fn) {
      unauthorizedHook = fn
    },
    get: (path, options) => request('GET', path, undefined, options),
    post: (path, body, options) => request('POST', path, body, options),
    put: (path, body, options) => request('PUT', path, body, options),
    delete: (path, options) => request('DELETE', path, undefined, options),
  }
}

// The application's one client.
export const api = createApi()
