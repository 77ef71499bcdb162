import { afterEach, describe, expect, it, vi } from 'vitest'
import { Editor } from '@tiptap/core'
import { documentHtml, editorExtensions, exportDocument, prepareDocument } from '../../src/editor/extensions.js'

// DOMPurify does not work under happy-dom (the browser test covers it
// there); this stand-in shows whether the canvas goes through it.
vi.mock('../../src/sanitize.js', () => ({ sanitizeHtml: (html) => `<em>sanitised ${html.length}</em>` }))

const editors = []
function open(stored) {
  const element = document.createElement('div')
  document.body.appendChild(element)
  const editor = new Editor({ element, extensions: editorExtensions({ placeholder: () => 'Write here' }), content: prepareDocument(stored) })
  editors.push(editor)
  return editor
}
afterEach(() => {
  while (editors.length) editors.pop().destroy()
  document.body.innerHTML = ''
})

const text = (t, marks) => (marks ? { type: 'text', text: t, marks } : { type: 'text', text: t })
const p = (...content) => ({ type: 'paragraph', content })
const doc = (...content) => ({ type: 'doc', content })

// Every text of a stored document in order (kept nodes hold theirs in JSON).
function texts(node) {
  if (!node || typeof node !== 'object') return []
  if (node.type === 'text') return [node.text]
  return Array.isArray(node.content) ? node.content.flatMap(texts) : []
}

describe('a node of an unknown type', () => {
  const pluginBlock = {
    type: 'quendaCallout',
    attrs: { tone: 'warm', size: 1.5, list: [3, 'x', null], nested: { a: { b: true } } },
    content: [p(text('inside ')), { type: 'alsoUnknown', text: 'odd' }],
    marks: [{ type: 'bold' }],
  }
  const inlineThing = { type: 'mention', attrs: { id: 9, label: 'Ann' } }
  const markThing = { type: 'highlight', attrs: { color: '#ff0' } }

  it.each([
    ['a block among blocks', doc(p(text('before')), pluginBlock, p(text('after'))), (d) => d.content[1], pluginBlock],
    ['the only block', doc(pluginBlock), (d) => d.content[0], pluginBlock],
    ['an inline node in a paragraph', doc(p(text('hi '), inlineThing, text('!'))), (d) => d.content[0].content[1], inlineThing],
    ['a mark beside a known one', doc(p(text('lit', [{ type: 'bold' }, markThing]))), (d) => d.content[0].content[0].marks[1], markThing],
    [
      'a block inside a list item',
      doc({ type: 'bulletList', content: [{ type: 'listItem', content: [p(text('a')), pluginBlock] }] }),
      (d) => d.content[0].content[0].content[1],
      pluginBlock,
    ],
  ])('%s is saved back byte for byte', (_, stored, pick, want) => {
    const editor = open(stored)
    const saved = exportDocument(editor.getJSON())
    expect(JSON.stringify(pick(saved))).toBe(JSON.stringify(want))
  })

  it('survives an edit elsewhere in the document', () => {
    const editor = open(doc(p(text('before')), pluginBlock))
    editor.commands.setTextSelection(1)
    editor.commands.insertContent('typed ')
    const saved = exportDocument(editor.getJSON())
    expect(saved.content[0]).toEqual(p(text('typed before')))
    expect(JSON.stringify(saved.content[1])).toBe(JSON.stringify(pluginBlock))
  })

  it('an HTML block with children the editor cannot show is kept whole', () => {
    const stored = { type: 'htmlBlock', attrs: { html: '' }, content: [p(text('child'))] }
    const saved = exportDocument(open(doc(stored)).getJSON())
    expect(saved.content[0]).toEqual(stored)
  })

  it('a stored node named like a stand-in is kept too', () => {
    const stored = { type: 'keptBlock', attrs: { json: 'not ours' } }
    expect(exportDocument(open(doc(stored)).getJSON()).content[0]).toEqual(stored)
  })
})

describe('documents the schema would refuse', () => {
  const li = (...content) => ({ type: 'listItem', content })
  it.each([
    ['an empty list item', doc({ type: 'bulletList', content: [li(), li(p(text('two')))] })],
    ['a list item without a paragraph', doc({ type: 'orderedList', attrs: { start: 3 }, content: [li({ type: 'bulletList', content: [li(p(text('deep')))] })] })],
    ['list items straight in the document', doc(li(p(text('loose'))))],
    ['a paragraph straight in a list', doc({ type: 'bulletList', content: [p(text('not an item'))] })],
    ['a quote with inline children', doc({ type: 'blockquote', content: [text('quoted '), text('bold', [{ type: 'bold' }])] })],
    ['an empty quote', doc({ type: 'blockquote' })],
    ['an image inside a paragraph', doc(p(text('a'), { type: 'image', attrs: { src: '/x.png' } }, text('b')))],
    ['a paragraph inside a paragraph', doc(p(text('outer'), p(text('inner'))))],
    ['a code block with marks and a line break', doc({ type: 'codeBlock', content: [text('x', [{ type: 'bold' }]), { type: 'hardBreak' }, text('y')] })],
    ['a table with text straight in cells', doc({ type: 'table', content: [{ type: 'tableRow', content: [{ type: 'tableCell', content: [text('cell')] }, { type: 'tableHeader' }] }] })],
    ['a table row outside a table', doc({ type: 'tableRow', content: [{ type: 'tableCell', content: [p(text('r'))] }] })],
    ['columns holding text', doc({ type: 'columns', content: [{ type: 'column', attrs: { width: '2' }, content: [text('col')] }, p(text('stray'))] })],
    ['marks on a block and an unknown mark', doc({ type: 'heading', attrs: { level: 9 }, marks: [{ type: 'bold' }], content: [text('h', [{ type: 'glow' }])] })],
    ['empty text nodes and no content at all', doc(p(text('')), { type: 'paragraph', content: 'nope' })],
    ['an empty document', doc()],
    ['not a document', { type: 'paragraph', content: [text('lost?')] }],
  ])('%s loads without an exception and keeps its text', (_, stored) => {
    const editor = open(stored)
    expect(() => editor.state.doc.check()).not.toThrow()
    const want = stored.type === 'doc' ? texts(stored).join('') : ''
    expect(editor.state.doc.textBetween(0, editor.state.doc.content.size, '', '\n').replace(/\n/g, '')).toBe(want.replace(/\n/g, ''))
  })

  it('keeps the ordered list start, heading level and column width', () => {
    const stored = doc(
      { type: 'heading', attrs: { level: 3 }, content: [text('t')] },
      { type: 'orderedList', attrs: { start: 4 }, content: [li(p(text('i')))] },
      { type: 'columns', content: [{ type: 'column', attrs: { width: '30%' }, content: [p(text('c'))] }] },
    )
    const saved = exportDocument(open(stored).getJSON())
    expect(saved.content[0].attrs.level).toBe(3)
    expect(saved.content[1].attrs.start).toBe(4)
    expect(saved.content[2].content[0].attrs.width).toBe('30%')
  })
})

describe('HTML blocks', () => {
  const html = '<p>shown</p><img src="x" onerror="window.__pwned = 1"><script>window.__pwned = 2</script>'

  it.each(['htmlBlock', 'rawHtml', 'customHtml'])('a %s shows its HTML through the sanitiser and saves it unchanged', (type) => {
    const editor = open(doc({ type, attrs: { html } }))
    const shown = editor.view.dom.querySelector(`[data-type="${type}"]`)
    expect(shown.innerHTML).toBe(`<em>sanitised ${html.length}</em>`)
    editor.commands.setContent(prepareDocument(doc({ type, attrs: { html: '<b>new</b>' } })))
    expect(editor.view.dom.querySelector(`[data-type="${type}"]`).innerHTML).toBe('<em>sanitised 10</em>')
    expect(exportDocument(editor.getJSON()).content[0]).toEqual({ type, attrs: { html: '<b>new</b>' } })
  })

  it('a click on a link in the shown HTML does not leave the page', () => {
    const editor = open(doc({ type: 'htmlBlock', attrs: { html: '<a href="https://example.com">x</a>' } }))
    const shown = editor.view.dom.querySelector('[data-type="htmlBlock"]')
    shown.innerHTML = '<a href="https://example.com"><b>x</b></a>'
    const click = new MouseEvent('click', { bubbles: true, cancelable: true })
    shown.querySelector('b').dispatchEvent(click)
    expect(click.defaultPrevented).toBe(true)
  })

  it("the editor's HTML carries the markup in an attribute; the preview's HTML has it in place", () => {
    const editor = open(doc(p(text('a')), { type: 'htmlBlock', attrs: { html } }, { type: 'quendaThing', attrs: { a: 1 } }))
    const own = editor.getHTML()
    const parsed = new DOMParser().parseFromString(own, 'text/html')
    expect(parsed.querySelector('img, script')).toBeNull()
    expect(parsed.querySelector('[data-type="htmlBlock"]').getAttribute('data-html')).toBe(html)
    expect(documentHtml(own)).toBe('<p>a</p>' + html)
  })

  it('an HTML block survives a copy through its HTML form', () => {
    const editor = open(doc(p(text('a'))))
    editor.commands.insertContentAt(editor.state.doc.content.size, `<div data-type="rawHtml" data-html="&lt;i&gt;x&lt;/i&gt;"></div>`)
    expect(exportDocument(editor.getJSON()).content[1]).toEqual({ type: 'rawHtml', attrs: { html: '<i>x</i>' } })
  })
})

describe('the extension list', () => {
  it('a link typed or set carries no target or rel unless the author sets them', () => {
    const editor = open(doc(p(text('go'))))
    editor.commands.setTextSelection({ from: 1, to: 3 })
    editor.commands.setLink({ href: 'https://example.com' })
    const link = editor.getJSON().content[0].content[0].marks[0]
    expect(link.attrs.target ?? null).toBeNull()
    expect(link.attrs.rel ?? null).toBeNull()
    expect(editor.getHTML()).toBe('<p><a href="https://example.com">go</a></p>')
  })

  it('tables offer no cell merging', () => {
    const editor = open(doc(p(text('x'))))
    expect(editor.commands.insertTable).toBeTypeOf('function')
    expect(editor.commands.mergeCells).toBeUndefined()
    expect(editor.commands.splitCell).toBeUndefined()
    expect(editor.commands.mergeOrSplit).toBeUndefined()
  })

  it('the empty canvas shows the placeholder, a written one does not', () => {
    const editor = open(doc())
    const first = () => editor.view.dom.firstElementChild
    expect(first().getAttribute('data-placeholder')).toBe('Write here')
    editor.commands.insertContent('x')
    expect(first().hasAttribute('data-placeholder')).toBe(false)
  })

  it('empty paragraphs at the end are not saved; one alone is', () => {
    const list = { type: 'bulletList', content: [{ type: 'listItem', content: [p(text('i'))] }] }
    expect(exportDocument(doc(list, { type: 'paragraph' }, { type: 'paragraph' })).content).toEqual([list])
    expect(exportDocument(doc({ type: 'paragraph' }))).toEqual(doc({ type: 'paragraph' }))
  })
})
