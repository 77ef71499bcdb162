// The picker as the editor, settings and studio use it: mounted with
// `v-model:open`, answering its calls from a small fake server.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, ref } from 'vue'
import MediaPicker from '../../src/components/MediaPicker.vue'
import { alertDialog, closeDialog, dialogState } from '../../src/dialog.js'

const record = (id, extra = {}) => ({
  id,
  file_name: `img${id}.png`,
  file_path: `/uploads/images/2026/12/${id}.png`,
  url: `/uploads/images/2026/12/${id}.png`,
  mime_type: 'image/png',
  file_size: 100 * id,
  width: 10,
  height: 20,
  alt_text: `alt ${id}`,
  created_at: '2026-12-16T10:00:00Z',
  ...extra,
})

let library
let calls
let uploadAnswer
let gates // keyword -> a promise the answer waits for

function reply(status, body) {
  return {
    ok: status >= 200 && status < 300,
    status,
    statusText: '',
    headers: { get: () => 'application/json' },
    json: async () => body,
    text: async () => JSON.stringify(body),
  }
}

async function fakeFetch(url, init = {}) {
  const method = init.method || 'GET'
  const path = String(url)
  let body = init.body
  if (typeof body === 'string') body = JSON.parse(body)
  calls.push({ method, path, body })
  if (method === 'GET' && path.startsWith('/api/admin/media?')) {
    const kw = new URLSearchParams(path.split('?')[1]).get('keyword') || ''
    if (gates[kw]) await gates[kw]
    const items = library.filter((m) => m.file_name.includes(kw) || m.alt_text.includes(kw))
    return reply(200, { code: 0, data: { total: items.length, page: 1, page_size: 24, items } })
  }
  const put = /^\/api\/admin\/media\/(\d+)$/.exec(path)
  if (method === 'PUT' && put) {
    const m = library.find((x) => x.id === Number(put[1]))
    Object.assign(m, { file_name: body.file_name, alt_text: body.alt_text })
    return reply(200, { code: 0, message: 'Media updated successfully', data: { id: m.id, file_name: m.file_name, alt_text: m.alt_text } })
  }
  if (method === 'POST' && path === '/api/admin/media/upload') {
    const fresh = record(library.length + 1, { file_name: body.get('file').name })
    library.unshift(fresh)
    return uploadAnswer ?? reply(200, { code: 0, message: 'File uploaded successfully', data: { ...fresh, size: fresh.file_size } })
  }
  return reply(404, { code: 404, message: 'not found' })
}

function mountPicker(multiple) {
  const open = ref(true)
  const events = { select: [], open: [] }
  const host = document.createElement('div')
  document.body.appendChild(host)
  const app = createApp({
    render: () =>
      h(MediaPicker, {
        open: open.value,
        multiple,
        'onUpdate:open': (v) => {
          events.open.push(v)
          open.value = v
        },
        onSelect: (list) => events.select.push(list),
      }),
  })
  app.mount(host)
  return { app, open, events }
}

const $ = (sel) => document.body.querySelector(sel)
const tile = (id) => $(`.media-tile[data-id="${id}"]`)
const confirmButton = () => $('[data-action="confirm"]')
const settle = () => vi.waitFor(() => expect(tile(1)).not.toBeNull())

let mounted
beforeEach(() => {
  library = [record(3), record(2), record(1)]
  calls = []
  uploadAnswer = null
  gates = {}
  vi.stubGlobal('fetch', fakeFetch)
  window.fetch = fakeFetch
  localStorage.setItem('token', 'x.y.z')
  localStorage.setItem('user', JSON.stringify({ id: 1, role: 'admin' }))
})
afterEach(() => {
  mounted?.app.unmount()
  mounted = null
  document.body.innerHTML = ''
  if (dialogState.open) closeDialog(false)
  vi.unstubAllGlobals()
})

describe('MediaPicker', () => {
  it('loads the first page of the library when opened', async () => {
    mounted = mountPicker(false)
    await settle()
    expect(calls[0]).toMatchObject({ method: 'GET', path: '/api/admin/media?page=1&page_size=24' })
    expect(confirmButton().disabled).toBe(true)
  })

  it('alone: the last click is the choice; confirm emits it as an array and closes', async () => {
    mounted = mountPicker(false)
    await settle()
    tile(2).click()
    tile(3).click()
    await nextTick()
    confirmButton().click()
    expect(mounted.events.select).toEqual([[record(3)]])
    expect(mounted.events.open).toEqual([false])
  })

  it('several: chosen in click order, a second click takes one out', async () => {
    mounted = mountPicker(true)
    await settle()
    tile(1).click()
    tile(3).click()
    tile(2).click()
    tile(3).click()
    await nextTick()
    expect(tile(1).getAttribute('aria-pressed')).toBe('true')
    expect(tile(3).getAttribute('aria-pressed')).toBe('false')
    confirmButton().click()
    expect(mounted.events.select).toEqual([[record(1), record(2)]])
  })

  it('cancel closes without a choice', async () => {
    mounted = mountPicker(false)
    await settle()
    tile(1).click()
    await nextTick()
    ;[...document.body.querySelectorAll('.picker-actions .btn')].find((b) => b.dataset.action !== 'confirm').click()
    expect(mounted.events.select).toEqual([])
    expect(mounted.events.open).toEqual([false])
  })

  it('searches by keyword', async () => {
    mounted = mountPicker(false)
    await settle()
    const input = $('input[name="keyword"]')
    input.value = 'img2'
    input.dispatchEvent(new Event('input'))
    input.form.dispatchEvent(new Event('submit', { cancelable: true }))
    await vi.waitFor(() => expect(tile(1)).toBeNull())
    expect(calls.at(-1).path).toBe('/api/admin/media?page=1&page_size=24&keyword=img2')
    expect(tile(2)).not.toBeNull()
  })

  it('a late answer to an earlier search does not replace the newer one', async () => {
    mounted = mountPicker(false)
    await settle()
    let release
    gates.img = new Promise((r) => (release = r))
    const input = $('input[name="keyword"]')
    const searchFor = (kw) => {
      input.value = kw
      input.dispatchEvent(new Event('input'))
      input.form.dispatchEvent(new Event('submit', { cancelable: true }))
    }
    searchFor('img')
    searchFor('img3')
    await vi.waitFor(() => expect(tile(1)).toBeNull())
    release()
    await vi.waitFor(() => expect(calls.filter((c) => c.path.endsWith('keyword=img'))).toHaveLength(1))
    await new Promise((r) => setTimeout(r, 0))
    await nextTick()
    expect([...document.body.querySelectorAll('.media-tile')].map((b) => b.dataset.id)).toEqual(['3'])
  })

  it('a rename and alt text are saved and reach the chosen record', async () => {
    mounted = mountPicker(false)
    await settle()
    tile(2).click()
    await vi.waitFor(() => expect($('input[name="file_name"]')).not.toBeNull())
    const name = $('input[name="file_name"]')
    const alt = $('input[name="alt_text"]')
    name.value = 'renamed.png'
    name.dispatchEvent(new Event('input'))
    alt.value = 'a new alt'
    alt.dispatchEvent(new Event('input'))
    await nextTick()
    name.form.dispatchEvent(new Event('submit', { cancelable: true }))
    await vi.waitFor(() => expect(calls.some((c) => c.method === 'PUT')).toBe(true))
    expect(calls.find((c) => c.method === 'PUT')).toEqual({
      method: 'PUT',
      path: '/api/admin/media/2',
      body: { file_name: 'renamed.png', alt_text: 'a new alt' },
    })
    await vi.waitFor(() => expect(tile(2).textContent).toContain('renamed.png'))
    confirmButton().click()
    expect(mounted.events.select[0][0]).toMatchObject({ id: 2, file_name: 'renamed.png', alt_text: 'a new alt', url: record(2).url })
  })

  async function chooseFiles(files) {
    ;[...document.body.querySelectorAll('.picker-tab')].find((b) => b.dataset.tab === 'upload').click()
    await nextTick()
    const input = $('input[type="file"]')
    Object.defineProperty(input, 'files', { value: files, configurable: true })
    input.dispatchEvent(new Event('change'))
  }

  it('an upload goes back to the library with the new file chosen', async () => {
    mounted = mountPicker(false)
    await settle()
    await chooseFiles([new File(['x'], 'fresh.png', { type: 'image/png' })])
    await vi.waitFor(() => expect(tile(4)).not.toBeNull())
    expect(calls.filter((c) => c.method === 'POST').map((c) => c.path)).toEqual(['/api/admin/media/upload'])
    expect(tile(4).getAttribute('aria-pressed')).toBe('true')
    confirmButton().click()
    expect(mounted.events.select).toEqual([[library[0]]])
    expect(mounted.events.select[0][0]).toMatchObject({ id: 4, file_name: 'fresh.png', url: '/uploads/images/2026/12/4.png' })
  })

  it('a file over 32 MB is refused by name and not sent; the others go', async () => {
    mounted = mountPicker(true)
    await settle()
    // A real file that reports 33 MB, so that it could be sent.
    const huge = new File(['x'], 'huge.png', { type: 'image/png' })
    Object.defineProperty(huge, 'size', { value: 33 * 1024 * 1024 })
    await chooseFiles([huge, new File(['x'], 'small.png', { type: 'image/png' })])
    await vi.waitFor(() => expect(dialogState.open).toBe(true))
    expect(dialogState.message).toMatch(/huge\.png.*33\.0 MB.*32 MB/)
    expect(calls.filter((c) => c.method === 'POST')).toHaveLength(1)
    await vi.waitFor(() => expect(tile(4)).not.toBeNull())
    expect(library[0].file_name).toBe('small.png')
  })

  it("the server's refusal of an upload is shown with the file's name", async () => {
    uploadAnswer = reply(413, { code: 413, message: 'File too large' })
    mounted = mountPicker(false)
    await settle()
    await chooseFiles([new File(['x'], 'edge.png', { type: 'image/png' })])
    await vi.waitFor(() => expect(dialogState.open).toBe(true))
    expect(dialogState.message).toContain('edge.png')
    expect(dialogState.message).toContain('File too large')
  })

  it('opens afresh: an earlier choice and search are gone', async () => {
    mounted = mountPicker(false)
    await settle()
    tile(2).click()
    await nextTick()
    mounted.open.value = false
    await nextTick()
    expect(tile(2)).toBeNull()
    mounted.open.value = true
    await settle()
    expect(confirmButton().disabled).toBe(true)
    expect(calls.filter((c) => c.method === 'GET')).toHaveLength(2)
  })

  it('Escape closes it wherever the focus is, but not while the shared alert is up', async () => {
    mounted = mountPicker(false)
    await settle()
    const escape = (target) => target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    alertDialog({ title: 'x', message: 'y' })
    escape(document.body)
    expect(mounted.events.open).toEqual([])
    closeDialog(true)
    escape(document.body)
    expect(mounted.events.open).toEqual([false])
  })
})
