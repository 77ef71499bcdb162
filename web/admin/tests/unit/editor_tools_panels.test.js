import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick } from 'vue'
import { Editor } from '@tiptap/vue-3'
import { TextSelection } from '@tiptap/pm/state'
import { editorExtensions } from '../../src/editor/extensions.js'
import { dialogState, closeDialog } from '../../src/dialog.js'
import { t } from '../../src/i18n/index.js'
import Inserter from '../../src/screens/editor/Inserter.vue'
import ListView from '../../src/screens/editor/ListView.vue'
import Outline from '../../src/screens/editor/Outline.vue'
import BlockInspector from '../../src/screens/editor/BlockInspector.vue'

// Forms load on first use; a busy machine is slow, not wrong, so a wait
// ends on what it waits for within the suite's own test limit.
const UNTIL = { timeout: 60000, interval: 10 }

const p = (s) => (s ? { type: 'paragraph', content: [{ type: 'text', text: s }] } : { type: 'paragraph' })
const heading = (level, s) => ({ type: 'heading', attrs: { level }, content: [{ type: 'text', text: s }] })

let editor
let app
let root

function mount(component, props) {
  root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp({ render: () => h(component, props) })
  app.mount(root)
  return root
}

function makeEditor(content) {
  editor = new Editor({ extensions: editorExtensions(), content: { type: 'doc', content } })
  return editor
}

// The editor's state reaches Vue two animation frames after a change.
async function settled() {
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))
  await nextTick()
}

function cursorIn(text) {
  let pos = -1
  editor.state.doc.descendants((node, at) => {
    if (pos < 0 && node.isText && node.text === text) pos = at
  })
  editor.view.dispatch(editor.state.tr.setSelection(TextSelection.create(editor.state.doc, pos)))
}

// A form of the inserter once its component has loaded.
async function openedForm(kind) {
  await vi.waitUntil(() => document.querySelector(`[data-form="${kind}"] .dialog-actions`), UNTIL)
  return document.querySelector(`[data-form="${kind}"]`)
}

function input(el, value) {
  el.value = value
  el.dispatchEvent(new Event('input', { bubbles: true }))
}

beforeEach(() => {
  document.body.innerHTML = ''
})
afterEach(() => {
  if (app) app.unmount()
  if (editor) editor.destroy()
  if (dialogState.open) closeDialog(false)
  app = editor = null
  vi.restoreAllMocks()
})

describe('the inserter', () => {
  it.each([
    [false, false],
    [true, true],
  ])('with quenda active %s offers the alert: %s', (quendaActive, offered) => {
    const el = mount(Inserter, { editor: makeEditor([p('a')]), quendaActive })
    expect(!!el.querySelector('[data-block="alert"]')).toBe(offered)
    expect(el.querySelector('[data-block="heading"]')).toBeTruthy()
  })

  it.each([
    ['paragraph', 'paragraph'],
    ['heading', 'heading'],
    ['list', 'bulletList'],
    ['quote', 'blockquote'],
    ['code', 'codeBlock'],
    ['alert', 'alertBox'],
    ['separator', 'horizontalRule'],
  ])('the %s entry inserts a %s node after the current block', async (entry, type) => {
    const el = mount(Inserter, { editor: makeEditor([p('a'), p('b')]), quendaActive: true })
    cursorIn('a')
    el.querySelector(`[data-block="${entry}"]`).click()
    const types = editor.getJSON().content.map((n) => n.type)
    expect(types.slice(0, 2)).toEqual(['paragraph', type])
    expect(types).toContain('paragraph')
    expect(editor.getJSON().content.at(-1).content[0].text).toBe('b')
  })

  it('a buttons block: a javascript: link is flagged and left out of the HTML', async () => {
    const el = mount(Inserter, { editor: makeEditor([p('a')]), quendaActive: false })
    cursorIn('a')
    el.querySelector('[data-block="buttons"]').click()
    const dialog = await openedForm('buttons')
    expect(dialog.querySelector('[data-action="confirm"]').disabled).toBe(true)
    input(dialog.querySelector('input[name="text"]'), 'Click <me>')
    input(dialog.querySelector('input[name="url"]'), 'javascript:alert(1)')
    await nextTick()
    expect(dialog.querySelector('[role="alert"]')).toBeTruthy()
    dialog.querySelector('[data-action="confirm"]').click()
    await nextTick()
    expect(document.querySelector('[data-form]')).toBeNull()
    const block = editor.getJSON().content[1]
    expect(block.type).toBe('htmlBlock')
    expect(block.attrs.html).toContain('Click &lt;me&gt;')
    expect(block.attrs.html.toLowerCase()).not.toContain('javascript')
  })

  it('a table of the chosen size', async () => {
    const el = mount(Inserter, { editor: makeEditor([p('a')]), quendaActive: false })
    el.querySelector('[data-block="table"]').click()
    const dialog = await openedForm('table')
    input(dialog.querySelector('input[name="rows"]'), '2')
    input(dialog.querySelector('input[name="cols"]'), '4')
    await nextTick()
    dialog.querySelector('[data-action="confirm"]').click()
    const table = editor.getJSON().content.find((n) => n.type === 'table')
    expect(table.content.length).toBe(2)
    expect(table.content[0].content.map((c) => c.type)).toEqual(Array(4).fill('tableHeader'))
    expect(table.content[1].content.map((c) => c.type)).toEqual(Array(4).fill('tableCell'))
  })

  it('a count out of range is refused with its reason', async () => {
    const el = mount(Inserter, { editor: makeEditor([p('a')]), quendaActive: false })
    el.querySelector('[data-block="columns"]').click()
    const dialog = await openedForm('columns')
    input(dialog.querySelector('input[name="cols"]'), '1')
    await nextTick()
    expect(dialog.querySelector('[data-action="confirm"]').disabled).toBe(true)
    expect(dialog.querySelector('[role="alert"]').textContent).toMatch(/2/)
  })

  it('the image entry refuses a file over 32 MB before sending it', async () => {
    const fetchSpy = vi.spyOn(window, 'fetch')
    const el = mount(Inserter, { editor: makeEditor([p('a')]), quendaActive: false })
    el.querySelector('[data-action="insert-image"]').click()
    await openedForm('image')
    const file = new File(['x'], 'big.png', { type: 'image/png' })
    Object.defineProperty(file, 'size', { value: 32 * 1024 * 1024 + 1 })
    const fileInput = document.querySelector('[data-form="image"] input[type="file"]')
    Object.defineProperty(fileInput, 'files', { value: [file], configurable: true })
    fileInput.dispatchEvent(new Event('change'))
    await nextTick()
    expect(dialogState.open).toBe(true)
    expect(dialogState.message).toContain('big.png')
    expect(fetchSpy).not.toHaveBeenCalled()
    expect(editor.getJSON().content.map((n) => n.type)).toEqual(['paragraph'])
  })
})

describe('the repository blocks', () => {
  const files = [
    { id: 1, file_name: 'intro.mp3', slug: 'intro', file_size: 1000, mime_type: 'audio/mpeg' },
    { id: 2, file_name: 'talk.ogg', slug: '', file_size: 2000, mime_type: 'application/octet-stream' },
    { id: 3, file_name: 'setup.zip', slug: 'setup', file_size: 3000, mime_type: 'application/zip', description: 'Installer' },
  ]
  function answer(body, status = 200) {
    return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
  }
  // Until the form has made its `n`th call and shows the answer (the
  // rendering after the call first, so a stale list does not count).
  const loaded = async (kind, n, calls) => {
    await nextTick()
    await vi.waitUntil(() => calls.length >= n && !document.querySelector(`[data-form="${kind}"]`).textContent.includes(t('common.loading')), UNTIL)
  }
  async function openForm(kind, fetchImpl) {
    const calls = []
    vi.spyOn(window, 'fetch').mockImplementation(async (url) => {
      calls.push(String(url))
      return fetchImpl(String(url))
    })
    const el = mount(Inserter, { editor: makeEditor([p('a')]), quendaActive: false })
    cursorIn('a')
    el.querySelector(`[data-block="${kind}"]`).click()
    await openedForm(kind)
    await loaded(kind, 1, calls)
    return { dialog: document.querySelector(`[data-form="${kind}"]`), calls }
  }

  it('a playlist offers the audio files, in the order chosen, and searches by q', async () => {
    const { dialog, calls } = await openForm('playlist', () => answer({ code: 0, data: { total: 3, page: 1, page_size: 20, items: files } }))
    expect(calls[0]).toBe('/api/admin/files?page=1&page_size=20')
    const boxes = [...dialog.querySelectorAll('input[name="repository_file"]')]
    expect(boxes.map((b) => b.closest('label').textContent)).toEqual([expect.stringContaining('intro.mp3'), expect.stringContaining('talk.ogg')])
    boxes[1].click()
    boxes[0].click()
    await nextTick()
    dialog.querySelector('[data-action="confirm"]').click()
    const html = editor.getJSON().content[1].attrs.html
    expect(html.indexOf('src="/d/2"')).toBeGreaterThan(-1)
    expect(html.indexOf('src="/d/2"')).toBeLessThan(html.indexOf('src="/d/intro"'))

    const again = mount(Inserter, { editor, quendaActive: false })
    again.querySelector('[data-block="download"]').click()
    await openedForm('download')
    await loaded('download', 2, calls)
    const search = document.querySelector('[data-form="download"] input[name="keyword"]')
    input(search, 'set up')
    search.form.dispatchEvent(new Event('submit', { cancelable: true }))
    await loaded('download', 3, calls)
    expect(document.querySelector('[data-form="download"]').textContent).toContain('setup.zip')
    expect(calls[2]).toBe('/api/admin/files?page=1&page_size=20&q=set%20up')
  })

  it('a failed repository call shows the server message in the form', async () => {
    const { dialog } = await openForm('audio', () => answer({ code: 500, message: 'Repository offline' }, 500))
    expect(dialog.querySelector('[role="alert"]').textContent).toContain('Repository offline')
    expect(dialog.querySelector('[data-action="confirm"]').disabled).toBe(true)
  })
})

describe('the outline and counts', () => {
  it('flags a skipped level and follows changes', async () => {
    const el = mount(Outline, { editor: makeEditor([heading(2, 'Intro'), p('one two'), heading(4, 'Deep')]) })
    await nextTick()
    const items = [...el.querySelectorAll('.outline-item')]
    expect(items.map((i) => [i.dataset.level, i.classList.contains('skipped')])).toEqual([
      ['2', false],
      ['4', true],
    ])
    expect(el.querySelector('.outline-skip').textContent).toContain('H2')
    expect(el.querySelector('[data-count="words"]').textContent).toBe('4')
    editor.commands.setContent({ type: 'doc', content: [heading(2, 'Intro'), heading(3, 'Mid'), heading(4, 'Deep'), p('你好')] })
    await settled()
    expect(el.querySelectorAll('.outline-item.skipped').length).toBe(0)
    expect(el.querySelector('[data-count="words"]').textContent).toBe('5')
    expect(el.querySelector('[data-count="characters"]').textContent).toBe(String('IntroMidDeep你好'.length))
  })

  it('a click on an entry puts the cursor in that heading', () => {
    const el = mount(Outline, { editor: makeEditor([heading(2, 'A'), p('x'), heading(3, 'B')]) })
    el.querySelectorAll('.outline-item button')[1].click()
    expect(editor.state.selection.$from.parent.textContent).toBe('B')
  })
})

describe('the list view', () => {
  it('lists the top-level blocks and selects the one clicked', async () => {
    const el = mount(ListView, {
      editor: makeEditor([
        heading(2, 'Title'),
        p('Body text'),
        { type: 'image', attrs: { src: '/uploads/a.png', alt: 'A cat' } },
        { type: 'keptBlock', attrs: { json: JSON.stringify({ type: 'pluginChart', attrs: { id: 3 } }) } },
      ]),
    })
    const rows = [...el.querySelectorAll('.list-view-block')]
    expect(rows.map((r) => r.dataset.type)).toEqual(['heading', 'paragraph', 'image', 'keptBlock'])
    expect(rows[0].textContent).toContain('Title')
    expect(rows[3].textContent).toContain('pluginChart')
    expect(rows[2].textContent).toContain('A cat')
    rows[2].click()
    await settled()
    expect(editor.state.selection.node.type.name).toBe('image')
    expect(el.querySelectorAll('.list-view-block')[2].classList.contains('active')).toBe(true)
  })
})

describe('the block inspector', () => {
  it('edits an image alt text in place', async () => {
    const el = mount(BlockInspector, { editor: makeEditor([{ type: 'image', attrs: { src: '/uploads/a.png', alt: 'old' } }, p('x')]) })
    editor.commands.setNodeSelection(0)
    await settled()
    input(el.querySelector('input[name="alt_text"]'), 'A cat')
    expect(editor.getJSON().content[0]).toMatchObject({ type: 'image', attrs: { src: '/uploads/a.png', alt: 'A cat' } })
  })

  it('says what a style does, then turns the block into a styled HTML block', async () => {
    const el = mount(BlockInspector, { editor: makeEditor([heading(2, 'Hi'), p('x')]) })
    cursorIn('Hi')
    await settled()
    expect(el.querySelector('[role="note"]').textContent.length).toBeGreaterThan(0)
    input(el.querySelector('input[name="font_size"]'), '24px')
    const align = el.querySelector('select[name="text_align"]')
    align.value = 'center'
    align.dispatchEvent(new Event('change'))
    await nextTick()
    el.querySelector('[data-action="apply-style"]').click()
    expect(editor.getJSON().content[0]).toEqual({
      type: 'htmlBlock',
      attrs: { html: '<div style="font-size: 24px; text-align: center"><h2>Hi</h2></div>' },
    })
    await settled()
    expect(el.querySelector('input[name="font_size"]').value).toBe('24px')
  })

  it('refuses a value that reaches past its property', async () => {
    const el = mount(BlockInspector, { editor: makeEditor([p('x')]) })
    cursorIn('x')
    await settled()
    input(el.querySelector('input[name="color"]'), 'red; position: fixed')
    await nextTick()
    expect(el.querySelector('[data-action="apply-style"]').disabled).toBe(true)
    expect(el.querySelector('.block-inspector-bad')).toBeTruthy()
  })

  it('an image width wraps the image', async () => {
    const el = mount(BlockInspector, { editor: makeEditor([{ type: 'image', attrs: { src: '/uploads/a.png', alt: 'A' } }, p('x')]) })
    editor.commands.setNodeSelection(0)
    await settled()
    input(el.querySelector('input[name="width"]'), '50%')
    await nextTick()
    el.querySelector('[data-action="apply-style"]').click()
    expect(editor.getJSON().content[0].attrs.html).toBe('<div style="width: 50%"><figure><img src="/uploads/a.png" alt="A" /></figure></div>')
  })

  it('a block drawn by a plugin cannot take a style', async () => {
    const el = mount(BlockInspector, { editor: makeEditor([{ type: 'alertBox', content: [p('careful')] }]) })
    cursorIn('careful')
    await settled()
    expect(el.querySelector('[data-note="cannot-style"]')).toBeTruthy()
    expect(el.querySelector('[data-action="apply-style"]')).toBeNull()
  })
})
