// The API client: base "/api", the bearer token from storage, JSON bodies.
// A 401 ends the session: storage cleared, one redirect to the sign-in page
// however many calls fail at once. Calls whose own password check answers
// 401 pass { keepSession: true } and get the server's message instead.
export const UNAUTHORIZED = 'Unauthorized, please sign in again'
export const LOGIN_PATH = '/admin/login'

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

export class ApiError extends Error {
  constructor(message, status, body) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.body = body
  }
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
    let data
    try {
      data = type.includes('application/json') ? await res.json() : await res.text()
    } catch {
      data = null
    }
    if (res.status === 401 && !options.keepSession) {
      unauthorized()
      throw new ApiError(UNAUTHORIZED, 401, data)
    }
    if (!res.ok) {
      throw new ApiError(errorText(data, res.statusText), res.status, data)
    }
    return data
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
