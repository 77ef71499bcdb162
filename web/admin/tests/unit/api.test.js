import { describe, expect, it, vi } from 'vitest'
import { createApi, endsSession, errorText, UNAUTHORIZED } from '../../src/api.js'
import { setLocale } from '../../src/i18n/index.js'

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
    statusText: { 200: 'OK', 401: 'Unauthorized', 404: 'Not Found', 500: 'Internal Server Error', 502: 'Bad Gateway' }[status] || '',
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
  it('sends the bearer token and a JSON body', async () => {
    const { api, fetch } = setup({ respond: async () => answer(200, { code: 0, data: [1] }) })
    expect(await api.post('/admin/x', { a: 1 })).toEqual([1])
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

  // What a call settles to, by status and body: data when the body has it,
  // else the whole body; a failure carries code, message and status.
  it.each([
    ['data', 200, { code: 0, data: { id: 7 } }, { value: { id: 7 } }],
    ['a list as data', 200, { code: 0, data: [1, 2], total: 2 }, { value: [1, 2] }],
    ['null data', 200, { code: 0, data: null }, { value: null }],
    ['data beside a message', 200, { code: 0, message: 'Saved', data: { id: 1 } }, { value: { id: 1 } }],
    ['no data: a message', 200, { code: 0, message: 'Cleared' }, { value: { code: 0, message: 'Cleared' } }],
    ['no data: sign-in fields', 200, { code: 0, message: 'Login successful', token: 't', user: { id: 1 } },
      { value: { code: 0, message: 'Login successful', token: 't', user: { id: 1 } } }],
    ['no envelope', 200, { status: 'ok', lang: 'en' }, { value: { status: 'ok', lang: 'en' } }],
    ['text', 200, 'plain', { value: 'plain' }],
    ['a non-zero code on 200', 200, { code: 1001, message: 'Quota used up' },
      { error: { code: 1001, message: 'Quota used up', status: 200 } }],
    ['a non-zero code with its data', 200, { code: 409, message: 'Slug taken', data: { id: 3 } },
      { error: { code: 409, message: 'Slug taken', status: 200 } }],
    ['a non-zero code without a message', 200, { code: 2 }, { error: { code: 2, message: 'Request error' } }],
    ['HTTP 404', 404, { code: 404, message: 'Post not found' }, { error: { code: 404, message: 'Post not found', status: 404 } }],
    ['HTTP 500 with the cause', 500, { code: 500, message: 'Failed', error: 'disk full' },
      { error: { code: 500, message: 'Failed: disk full', status: 500 } }],
    ['HTTP 500 with code 0', 500, { code: 0, data: { id: 1 } }, { error: { code: 500, message: 'Internal Server Error', status: 500 } }],
    ['HTTP 502 from a proxy', 502, '<html>proxy error</html>', { error: { code: 502, message: 'Bad Gateway', status: 502 } }],
    ['HTTP 401 of the bearer guard', 401, { code: 401, message: 'Invalid or expired token', reason: 'account_changed' },
      { error: { code: 401, message: UNAUTHORIZED, status: 401 } }],
    ['HTTP 401 of the call itself', 401, { code: 401, message: '当前登录密码校验失败' },
      { error: { code: 401, message: '当前登录密码校验失败', status: 401 } }],
  ])('%s', async (_, status, body, want) => {
    const type = typeof body === 'string' ? 'text/plain' : 'application/json'
    const { api } = setup({ respond: async () => answer(status, body, type) })
    const call = api.get('/admin/x')
    if ('value' in want) {
      expect(await call).toEqual(want.value)
    } else {
      await expect(call).rejects.toMatchObject({ name: 'ApiError', ...want.error })
    }
  })

  it("turns a fixed server text into the interface language, for every caller", async () => {
    await setLocale('en')
    try {
      for (const [status, body, want] of [
        [400, { code: 400, message: '该 API 路径已存在' }, 'This API path already exists'],
        [200, { code: 409, message: '用户名或电子邮箱已存在' }, 'The user name or e-mail address already exists'],
        [500, { code: 500, message: '删除分类失败', error: 'disk I/O error' }, 'Deleting the category failed: disk I/O error'],
        [500, { code: 500, message: 'Failed' }, 'Failed'],
      ]) {
        const { api } = setup({ respond: async () => answer(status, body) })
        await expect(api.get('/admin/x')).rejects.toMatchObject({ message: want, code: body.code, body })
      }
    } finally {
      await setLocale('zh')
    }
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
    const { api, storage, location } = setup({
      respond: async () => answer(401, { code: 401, message: 'Invalid or expired token', reason: 'account_changed' }),
    })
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
    const { api, storage, location } = setup({
      path: '/admin/login',
      respond: async () => answer(401, { code: 401, message: 'Missing authorization header', reason: 'unauthenticated' }),
    })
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

  // Only the bearer guard's refusals, which name a reason, mean the token
  // cannot serve; any other 401 (a wrong current password, a proxy's page)
  // is the call's own error, whatever its words.
  it.each([
    ['no header', { code: 401, message: 'Missing authorization header', reason: 'unauthenticated' }, true],
    ['not a bearer header', { code: 401, message: "Invalid token format, expected 'Bearer <token>'", reason: 'malformed_header' }, true],
    ['a bad token', { code: 401, details: 'signature is invalid', message: 'Invalid or expired token', reason: 'invalid_token' }, true],
    ['an expired token', { code: 401, details: 'token is expired', message: 'Invalid or expired token', reason: 'session_expired' }, true],
    ['a token of the first sign-in step', { code: 401, message: 'Full admin authentication required', reason: 'limited_token' }, true],
    ['a disabled account', { code: 401, message: 'Invalid or expired token', reason: 'account_changed' }, true],
    ['no caller behind the token', { code: 401, message: '未登录或登录已失效', reason: 'unauthenticated' }, true],
    ['a reason in other words', { code: 401, message: 'Anmeldung abgelaufen', reason: 'session_expired' }, true],
    ['a wrong password', { code: 401, message: '当前登录密码校验失败' }, false],
    ['a wrong sign-in', { code: 401, message: 'Invalid username or password' }, false],
    ['a guard text without a reason', { code: 401, message: 'Invalid or expired token' }, false],
    ['an empty reason', { code: 401, message: 'Invalid or expired token', reason: '' }, false],
    ['a reason that is no text', { code: 401, message: 'Invalid or expired token', reason: 1 }, false],
    ['no message', { code: 401 }, false],
    ['an empty body', null, false],
    ['a proxy page', '<html>401 Authorization Required</html>', false],
  ])('401 with %s: the session ends: %s', async (_, body, ends) => {
    expect(endsSession(body)).toBe(ends)
    const type = typeof body === 'string' ? 'text/html' : 'application/json'
    const { api, storage, location } = setup({ respond: async () => answer(401, body, type) })
    const call = api.post('/admin/users/me/2fa/disable', { password: 'x', code: '123456' })
    await expect(call).rejects.toMatchObject({ status: 401 })
    await call.catch((e) => {
      if (ends) expect(e.message).toBe(UNAUTHORIZED)
      else expect(e.message).not.toBe(UNAUTHORIZED)
    })
    expect(storage.getItem('token')).toBe(ends ? null : 'tok')
    expect(location.assign).toHaveBeenCalledTimes(ends ? 1 : 0)
  })
})
