import { describe, expect, it, vi } from 'vitest'
import { AssistantError, failureDetail, failureText, streamWriting } from '../../src/editor/assistant/request.js'
import { translate } from '../../src/i18n/index.js'
import en from '../../src/i18n/en.js'

const tEn = (key, params) => translate(en, key, params)

function storage(token) {
  return { getItem: (k) => (k === 'token' ? token : null) }
}

function answer(status, body, type) {
  const bytes = new TextEncoder().encode(body)
  return {
    status,
    ok: status >= 200 && status < 300,
    statusText: { 200: 'OK', 401: 'Unauthorized', 500: 'Internal Server Error', 502: 'Bad Gateway' }[status] || '',
    headers: { get: (h) => (h.toLowerCase() === 'content-type' ? type : null) },
    text: async () => body,
    body: new ReadableStream({
      start(c) {
        c.enqueue(bytes)
        c.close()
      },
    }),
  }
}

const request = { action: 'polish', lang: 'en', context_text: 'ctx', custom_prompt: 'shorter', images: [{ mime_type: 'image/webp', data: 'AAA=' }] }

describe('failureDetail', () => {
  it.each([
    ['JSON message', '{"code":500,"message":"upstream down"}', 'Internal Server Error', 'upstream down'],
    ['JSON error', '{"error":"no key configured"}', '', 'no key configured'],
    ['both', '{"message":"AI failed","error":"timeout"}', '', 'AI failed: timeout'],
    ['JSON without either: its text', '{"code":7}', '', '{"code":7}'],
    ['plain text', ' gateway timeout \n', 'Bad Gateway', 'gateway timeout'],
    ['an empty body: the status text', '', 'Bad Gateway', 'Bad Gateway'],
  ])('%s', (_, body, statusText, want) => {
    expect(failureDetail(body, statusText)).toBe(want)
  })
})

describe('failureText', () => {
  it.each([
    [new AssistantError(500, 'upstream down'), 'AI request failed (500): upstream down'],
    [new AssistantError(429, 'quota'), 'AI request failed (429): quota'],
    [new TypeError('Failed to fetch'), 'AI request failed: Failed to fetch'],
  ])('%o', (err, want) => {
    expect(failureText(err, tEn)).toBe(want)
  })
})

describe('streamWriting', () => {
  it('posts the request with the bearer token and reads the stream', async () => {
    const fetch = vi.fn(async () => answer(200, 'data: {"text":"Hi"}\n\ndata: [DONE]\n\n', 'text/event-stream'))
    const signal = new AbortController().signal
    const seen = []
    const got = await streamWriting(request, { fetch, storage: storage('tok'), signal, onText: (t) => seen.push(t) })
    expect(got).toEqual({ text: 'Hi', error: '' })
    expect(seen).toEqual(['Hi'])
    const [url, init] = fetch.mock.calls[0]
    expect(url).toBe('/api/admin/ai/writing/stream')
    expect(init.method).toBe('POST')
    expect(init.signal).toBe(signal)
    expect(init.headers).toEqual({ Authorization: 'Bearer tok', 'Content-Type': 'application/json' })
    expect(JSON.parse(init.body)).toEqual({
      action: 'polish',
      lang: 'en',
      context_text: 'ctx',
      custom_prompt: 'shorter',
      images: [{ mime_type: 'image/webp', data: 'AAA=' }],
    })
  })

  it.each([
    ['a 500 with a JSON message', 500, '{"code":500,"message":"upstream down"}', 'application/json', 'upstream down'],
    ['a 502 page', 502, 'bad gateway', 'text/html', 'bad gateway'],
    ['a JSON refusal with status 200', 200, '{"code":403,"message":"AI is switched off"}', 'application/json', 'AI is switched off'],
  ])('%s rejects with status and detail', async (_, status, body, type, detail) => {
    const fetch = async () => answer(status, body, type)
    const err = await streamWriting(request, { fetch, storage: storage('tok'), onUnauthorized: () => {} }).catch((e) => e)
    expect(err).toBeInstanceOf(AssistantError)
    expect(err).toMatchObject({ status, detail })
  })

  it('ends the session on a 401, and only then', async () => {
    const ended = vi.fn()
    const err = await streamWriting(request, {
      fetch: async () => answer(401, '{"message":"token expired"}', 'application/json'),
      storage: storage('old'),
      onUnauthorized: ended,
    }).catch((e) => e)
    expect(ended).toHaveBeenCalledTimes(1)
    expect(err).toMatchObject({ status: 401, detail: 'token expired' })

    await streamWriting(request, {
      fetch: async () => answer(500, 'x', 'text/plain'),
      storage: storage('tok'),
      onUnauthorized: ended,
    }).catch(() => {})
    expect(ended).toHaveBeenCalledTimes(1)
  })

  it('sends no Authorization header without a token', async () => {
    const fetch = vi.fn(async () => answer(200, '', 'text/event-stream'))
    await streamWriting(request, { fetch, storage: storage(null) })
    expect(fetch.mock.calls[0][1].headers).toEqual({ 'Content-Type': 'application/json' })
  })
})
