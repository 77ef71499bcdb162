import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, shallowRef } from 'vue'
import { Editor } from '@tiptap/core'
import { editorExtensions } from '../../src/editor/extensions.js'
import { TextSelection } from '@tiptap/pm/state'
import { setLocale } from '../../src/i18n/index.js'
import WritingAssistant from '../../src/screens/editor/WritingAssistant.vue'

// DOMPurify cannot run under happy-dom (see the apply tests).
vi.mock('../../src/sanitize.js', () => ({ sanitizeHtml: (html) => String(html ?? '') }))

const enc = new TextEncoder()

beforeAll(() => setLocale('en'))

let app, root, editor, fetchMock
afterEach(() => {
  app?.unmount()
  root?.remove()
  editor?.destroy()
  vi.unstubAllGlobals()
  localStorage.clear()
})

// The panel over a real editor whose cursor is in the third block, for a
// post in `lang`.
async function mountPanel(lang = 'en') {
  editor = new Editor({ extensions: editorExtensions(), content: '<p>one</p><p>two</p><p>three</p><p>four</p>' })
  let pos = editor.state.doc.child(0).nodeSize + editor.state.doc.child(1).nodeSize + 1
  editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, pos)))
  localStorage.setItem('token', 'tok')
  root = document.createElement('div')
  document.body.appendChild(root)
  const ed = shallowRef(editor)
  app = createApp({ render: () => h(WritingAssistant, { editor: ed.value, title: 'The title', lang }) })
  app.mount(root)
  await nextTick()
  return root
}

function stream(...lines) {
  return {
    status: 200,
    ok: true,
    statusText: 'OK',
    headers: { get: () => 'text/event-stream' },
    body: new ReadableStream({
      start(c) {
        for (const l of lines) c.enqueue(enc.encode(l))
        c.close()
      },
    }),
  }
}

// A stream that sends `first` and then waits until the request is aborted.
function hangingStream(first, signal) {
  return {
    status: 200,
    ok: true,
    statusText: 'OK',
    headers: { get: () => 'text/event-stream' },
    body: new ReadableStream({
      start(c) {
        c.enqueue(enc.encode(first))
        signal.addEventListener('abort', () => c.error(new DOMException('The user aborted a request.', 'AbortError')))
      },
    }),
  }
}

const $ = (sel) => root.querySelector(sel)
const click = async (sel) => {
  $(sel).dispatchEvent(new MouseEvent('click', { bubbles: true }))
  await nextTick()
}
const until = (cond) => vi.waitFor(() => expect(cond()).toBeTruthy())

describe('the writing assistant panel', () => {
  it('sends a quick prompt with its context, shows the reply and inserts it below', async () => {
    fetchMock = vi.fn(async () => stream(': ping\n', 'data: {"text":"Hello "}\n\n', 'data: {"text":"<b>world</b>"}\n\ndata: [DONE]\n\n'))
    vi.stubGlobal('fetch', fetchMock)
    await mountPanel('en')
    $('textarea[name=custom_prompt]').value = '  friendlier  '
    $('textarea[name=custom_prompt]').dispatchEvent(new Event('input'))
    await click('[data-ai-action=continue]')
    await until(() => $('[data-apply=below]'))
    const [url, init] = fetchMock.mock.calls[0]
    expect(url).toBe('/api/admin/ai/writing/stream')
    expect(init.headers.Authorization).toBe('Bearer tok')
    expect(JSON.parse(init.body)).toEqual({
      action: 'continue',
      lang: 'en',
      context_text: 'one\n\ntwo\n\nthree',
      custom_prompt: 'friendlier',
      images: [],
    })
    expect($('[data-assistant=reply]').innerHTML).toBe('Hello <b>world</b>')
    await click('[data-apply=below]')
    expect(editor.getJSON().content.map((n) => n.content?.map((c) => c.text).join(''))).toEqual([
      'one',
      'two',
      'three',
      'Hello world',
      'four',
    ])
  })

  it.each(['de', 'zh-CN', 'zh'])('asks for the reply in the post\'s language %s', async (lang) => {
    fetchMock = vi.fn(async () => stream('data: [DONE]\n'))
    vi.stubGlobal('fetch', fetchMock)
    await mountPanel(lang)
    await click('[data-ai-action=polish]')
    await until(() => fetchMock.mock.calls.length === 1)
    expect(JSON.parse(fetchMock.mock.calls[0][1].body).lang).toBe(lang)
  })

  it.each([
    ['the whole article scope', { scope: 'article' }, 'polish', 'The title\n\none\n\ntwo\n\nthree\n\nfour'],
    ['the current block', {}, 'polish', 'three'],
    ['rewrite_all, whatever the scope', {}, 'rewrite_all', 'The title\n\none\n\ntwo\n\nthree\n\nfour'],
  ])('context for %s', async (_, { scope }, action, context) => {
    fetchMock = vi.fn(async () => stream('data: [DONE]\n'))
    vi.stubGlobal('fetch', fetchMock)
    await mountPanel()
    if (scope) {
      $('select[name=scope]').value = scope
      $('select[name=scope]').dispatchEvent(new Event('change'))
    }
    await click(`[data-ai-action=${action}]`)
    await until(() => fetchMock.mock.calls.length === 1)
    expect(JSON.parse(fetchMock.mock.calls[0][1].body)).toMatchObject({ action, context_text: context })
  })

  it.each([
    ['an error line', () => stream('data: {"text":"part"}\n', 'data: {"error":"quota exceeded"}\n'), 'quota exceeded'],
    [
      'a failed status',
      () => ({ status: 500, ok: false, statusText: 'Internal Server Error', headers: { get: () => 'application/json' }, text: async () => '{"code":500,"message":"upstream down"}' }),
      'AI request failed (500): upstream down',
    ],
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch')), 'AI request failed: Failed to fetch'],
  ])('shows %s in the panel', async (_, reply, shown) => {
    vi.stubGlobal('fetch', vi.fn(reply))
    await mountPanel()
    await click('[data-ai-action=polish]')
    await until(() => $('[data-assistant=error]'))
    expect($('[data-assistant=error]').textContent).toBe(shown)
    expect($('[data-action=send]')).toBeTruthy()
  })

  it('stop aborts the request and keeps what came', async () => {
    let signal
    vi.stubGlobal(
      'fetch',
      vi.fn(async (_, init) => {
        signal = init.signal
        return hangingStream('data: {"text":"so far"}\n', init.signal)
      }),
    )
    await mountPanel()
    await click('[data-ai-action=expand]')
    await until(() => $('[data-assistant=reply]')?.textContent === 'so far')
    expect($('[data-apply=below]')).toBeNull()
    await click('[data-action=stop]')
    await until(() => $('[data-assistant=stopped]'))
    expect(signal.aborted).toBe(true)
    expect($('[data-assistant=reply]').textContent).toBe('so far')
    expect($('[data-assistant=error]')).toBeNull()
    expect($('[data-apply=below]')).toBeTruthy()
  })

  it('takes up to four reference images, refuses others, and sends them', async () => {
    fetchMock = vi.fn(async () => stream('data: [DONE]\n'))
    vi.stubGlobal('fetch', fetchMock)
    await mountPanel()
    const svg = (n) => new File([`<svg xmlns="http://www.w3.org/2000/svg" id="s${n}"/>`], `s${n}.svg`, { type: 'image/svg+xml' })
    const pick = async (files) => {
      const input = $('input[type=file]')
      Object.defineProperty(input, 'files', { value: files, configurable: true })
      input.dispatchEvent(new Event('change'))
    }
    const thumbs = () => root.querySelectorAll('.thumbs li').length
    const notice = () => $('.notice')?.textContent

    await pick([new File(['hello'], 'notes.txt', { type: 'text/plain' })])
    await until(() => notice())
    expect(notice()).toBe('"notes.txt" is not an image.')
    expect(thumbs()).toBe(0)

    await pick([svg(1), svg(2), svg(3), svg(4), svg(5)])
    await until(() => thumbs() === 4 && notice())
    expect(notice()).toBe('Up to 4 reference images.')
    expect($('[data-action=add-image]').disabled).toBe(true)

    await click('.thumbs li:first-child .remove')
    expect(thumbs()).toBe(3)
    expect($('[data-action=add-image]').disabled).toBe(false)

    await click('[data-ai-action=polish]')
    await until(() => fetchMock.mock.calls.length === 1)
    const { images } = JSON.parse(fetchMock.mock.calls[0][1].body)
    expect(images.map((i) => i.mime_type)).toEqual(['image/svg+xml', 'image/svg+xml', 'image/svg+xml'])
    expect(images.map((i) => atob(i.data))).toEqual([2, 3, 4].map((n) => `<svg xmlns="http://www.w3.org/2000/svg" id="s${n}"/>`))
  })
})
