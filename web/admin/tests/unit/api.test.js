import { describe, expect, it, vi } from 'vitest'
import { createApi, errorText, UNAUTHORIZED } from '../../src/api.js'

describe('errorText', () => {
  it.each([
    [{ message: 'Bad thing' }, 'Bad Request', 'Bad thing'],
    [{ message: 'Bad thing', error: 'disk full' }, '', 'Bad thing: disk full'],
    [{ message: 'Save failed: disk full', error: 'disk full' }, '', 'Save failed: disk full'],
    [{ message: 'Bad thing', error: { nested: 1 } }, '', 'Bad thing'],
    [{ message: 'Bad thing', error: '' }, '', 'Bad thing'],
    [{ error: 'boom' }, 'Internal Server Error', 'Internal Server Error: boom'],
    ['<html>proxy error</html>', 'Bad Gateway', 'Bad Gateway'],
    [null, '', 'Request error'],
    [{ message: '' }, '', 'Request error'],
  ])('%j with status text %j', (body, statusText, want) => {
    expect(errorText(body, statusText)).toBe(want)
  })
})

function memoryStorage(init = {}) {
  const m = new Map(Object.entries(init))
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
    map: m,
  }
}

function answer(status, body, type = 'application/json; charset=utf-8') {
  return {
    status,
    ok: status >= 200 && status < 300,
    statusText: { 200: 'OK', 401: 'Unauthorized', 404: 'Not Found', 500: 'Internal Server Error' }[status] || '',
    headers: { get: (h) => (h.toLowerCase() === 'content-type' ? type : null) },
    json: async () => body,
    text: async () => (typeof body === 'string' ? body : JSON.stringify(body)),
  }
}

function setup({ path = '/admin/posts', respond }) {
  const storage = memoryStorage({ token: 'tok', user: '{"id":1}', nabix_admin_lang: 'en' })
  const location = { pathname: path, assign: vi.fn() }
  const fetch = vi.fn(respond)
  const api = createApi({ fetch, storage, location })
  return { api, storage, location, fetch }
}

describe('the API client', () => {
  it('sends the bearer token and a JSON body, and returns the parsed answer', async () => {
    const { api, fetch } = setup({ respond: async () => answer(200, { code: 0, data: [1] }) })
    expect(await api.post('/admin/x', { a: 1 })).toEqual({ code: 0, data: [1] })
    const [url, init] = fetch.mock.calls[0]
    expect(url).toBe('/api/admin/x')
    expect(init.method).toBe('POST')
    expect(init.headers.Authorization).toBe('Bearer tok')
    expect(init.headers['Content-Type']).toBe('application/json')
    expect(init.body).toBe('{"a":1}')
  })

  it('sends form data unchanged, without a JSON content type', async () => {
    const { api, fetch } = setup({ respond: async () => answer(200, { code: 0 }) })
    const form = new FormData()
    form.append('file', 'x')
    await api.post('/admin/media/upload', form)
    const [, init] = fetch.mock.calls[0]
    expect(init.body).toBe(form)
    expect(init.headers['Content-Type']).toBeUndefined()
  })

  it('fails with the error text on any other failure, keeping the session', async () => {
    const { api, storage, location } = setup({
      respond: async () => answer(500, { code: 500, message: 'Failed', error: 'disk full' }),
    })
    await expect(api.get('/admin/x')).rejects.toMatchObject({ message: 'Failed: disk full', status: 500 })
    const text = setup({ respond: async () => answer(404, 'not here', 'text/plain') })
    await expect(text.api.get('/admin/x')).rejects.toMatchObject({ message: 'Not Found', body: 'not here' })
    expect(storage.getItem('token')).toBe('tok')
    expect(location.assign).not.toHaveBeenCalled()
  })

  it('ends the session on 401 with one redirect however many calls fail at once', async () => {
    const { api, storage, location } = setup({ respond: async () => answer(401, { code: 401, message: 'Token expired' }) })
    const hook = vi.fn()
    api.setUnauthorizedHandler(hook)
    const calls = Array.from({ length: 6 }, (_, i) => api.get('/admin/' + i))
    const results = await Promise.allSettled(calls)
    for (const r of results) {
      expect(r.status).toBe('rejected')
      expect(r.reason.message).toBe(UNAUTHORIZED)
    }
    expect(location.assign).toHaveBeenCalledTimes(1)
    expect(location.assign).toHaveBeenCalledWith('/admin/login')
    expect(storage.getItem('token')).toBeNull()
    expect(storage.getItem('user')).toBeNull()
    expect(storage.getItem('nabix_admin_lang')).toBe('en')
    expect(hook).toHaveBeenCalled()
    await expect(api.get('/admin/later')).rejects.toThrow(UNAUTHORIZED)
    expect(location.assign).toHaveBeenCalledTimes(1)
  })

  it('does not redirect on 401 when already on the sign-in page', async () => {
    const { api, storage, location } = setup({ path: '/admin/login', respond: async () => answer(401, {}) })
    await expect(api.get('/admin/options')).rejects.toThrow(UNAUTHORIZED)
    expect(location.assign).not.toHaveBeenCalled()
    expect(storage.getItem('token')).toBeNull()
  })

  it('leaves the session alone on 401 for calls that check a password of their own', async () => {
    const { api, storage, location } = setup({
      respond: async () => answer(401, { code: 401, message: 'Invalid username or password' }),
    })
    await expect(api.post('/admin/password-checked', { password: 'x' }, { keepSession: true })).rejects.toMatchObject({
      message: 'Invalid username or password',
      status: 401,
    })
    expect(storage.getItem('token')).toBe('tok')
    expect(location.assign).not.toHaveBeenCalled()
  })
})
