import { afterEach, describe, expect, it, vi } from 'vitest'
import { Editor } from '@tiptap/core'
import { editorExtensions } from '../../src/editor/extensions.js'
import { NodeSelection, TextSelection } from '@tiptap/pm/state'
import { applyReply, editorFocus, looksLikeHtml, replyHtml, textToHtml } from '../../src/editor/assistant/apply.js'
import { sanitizeHtml } from '../../src/sanitize.js'

// DOMPurify reads node names through Node.prototype, which happy-dom
// answers with "" for elements, so it mangles HTML here (the browser flow
// checks the real sanitiser). Here it passes HTML through and records what
// it was given, so the tests see what reaches it and that its answer is
// what the editor parses.
vi.mock('../../src/sanitize.js', () => ({ sanitizeHtml: vi.fn((html) => String(html ?? '')) }))

describe('looksLikeHtml', () => {
  it.each([
    ['<p>a</p>', true],
    ['Hello <b>world</b>', true],
    ['<img src=x onerror=alert(1)>', true],
    ['line<br/>break', true],
    ['</li>', true],
    ['a < b and c > d', false],
    ['x<3 and 4>y', false],
    ['plain text', false],
    ['use the <placeholder text', false],
  ])('%j → %s', (text, want) => {
    expect(looksLikeHtml(text)).toBe(want)
  })
})

describe('textToHtml', () => {
  it.each([
    ['a line a paragraph, blank lines skipped', 'one\n\n two \n', '<p>one</p><p>two</p>'],
    ['text escaped', 'a < b & "c"', '<p>a &lt; b &amp; &#34;c&#34;</p>'],
    ['headings', '# A\n## B\n###### F\n####### G', '<h1>A</h1><h2>B</h2><h6>F</h6><p>####### G</p>'],
    ['a quote', '> said', '<blockquote><p>said</p></blockquote>'],
    ['a bullet list, - and *', '- a\n* b', '<ul><li><p>a</p></li><li><p>b</p></li></ul>'],
    ['an ordered list', '1. a\n2) b', '<ol><li><p>a</p></li><li><p>b</p></li></ol>'],
    ['an ordered list starting at 3', '3. c\n4. d', '<ol start="3"><li><p>c</p></li><li><p>d</p></li></ol>'],
    ['a blank line ends a list', '- a\n\n- b', '<ul><li><p>a</p></li></ul><ul><li><p>b</p></li></ul>'],
    ['a list kind change starts a new list', '- a\n1. b', '<ul><li><p>a</p></li></ul><ol><li><p>b</p></li></ol>'],
    ['a list then a paragraph', '- a\nafter', '<ul><li><p>a</p></li></ul><p>after</p>'],
    ['no space after the marker: text', '#tag\n-x', '<p>#tag</p><p>-x</p>'],
    ['nothing', '', ''],
  ])('%s', (_, text, want) => {
    expect(textToHtml(text)).toBe(want)
  })
})

describe('replyHtml', () => {
  it.each([
    ['HTML goes to the sanitiser as it is', '<b>world</b><img src=x onerror=a()>', '<b>world</b><img src=x onerror=a()>'],
    ['text goes as escaped paragraphs', '<script is not a tag\nok', '<p>&lt;script is not a tag</p><p>ok</p>'],
    ['trimmed first', '  <p>a</p>\n', '<p>a</p>'],
  ])('%s', (_, reply, given) => {
    sanitizeHtml.mockClear()
    sanitizeHtml.mockReturnValueOnce('<p>clean</p>')
    expect(replyHtml(reply)).toBe('<p>clean</p>')
    expect(sanitizeHtml).toHaveBeenCalledWith(given)
  })
})

describe('replyHtml and data attributes', () => {
  it.each([
    ['an HTML block', '<div data-type="htmlBlock" data-html="&lt;img src=x onerror=a()&gt;">x</div>', '<div>x</div>'],
    ['a kept node', '<p>a<span data-type="keptInline" data-json="{}">k</span></p>', '<p>a<span>k</span></p>'],
    ['any data attribute', '<p data-x="1" DATA-Y="2" class="c">a</p>', '<p class="c">a</p>'],
  ])('drops those of %s', (_, reply, want) => {
    expect(replyHtml(reply)).toBe(want)
  })
})

// A real editor over the document the canvas holds.
let editor
function makeEditor(content) {
  editor = new Editor({ extensions: editorExtensions(), content })
  return editor
}
afterEach(() => {
  editor?.destroy()
  editor = null
})

const START = '<h2>Title</h2><p>first</p><p>second</p><p>third</p>'

// Puts the cursor inside the n-th top-level block.
function cursorIn(ed, n) {
  let pos = 0
  for (let i = 0; i < n; i++) pos += ed.state.doc.child(i).nodeSize
  ed.view.dispatch(ed.state.tr.setSelection(TextSelection.create(ed.state.doc, pos + 1)))
}

function blocks(ed) {
  return ed.getJSON().content.map((n) => n.type + ':' + (n.content ?? []).map((c) => c.text ?? c.type).join(''))
}

describe('editorFocus', () => {
  it('names the cursor block and its range', () => {
    const ed = makeEditor(START)
    cursorIn(ed, 2)
    const focus = editorFocus(ed)
    expect(focus.block).toBe(2)
    expect(ed.state.doc.nodeAt(focus.blockRange.from).textContent).toBe('second')
    expect(focus.blockRange.to - focus.blockRange.from).toBe(ed.state.doc.child(2).nodeSize)
    expect(focus.target).toBeNull()
  })

  it('gives selected text as its nodes', () => {
    const ed = makeEditor(START)
    cursorIn(ed, 1)
    const from = ed.state.selection.from
    ed.view.dispatch(ed.state.tr.setSelection(TextSelection.create(ed.state.doc, from, from + 3)))
    expect(editorFocus(ed).target).toEqual([{ type: 'paragraph', content: [{ type: 'text', text: 'fir' }] }])
  })

  it('gives a selected image as its node', () => {
    const ed = makeEditor('<p>a</p><img src="/uploads/i.png" alt="i"><p>b</p>')
    ed.view.dispatch(ed.state.tr.setSelection(NodeSelection.create(ed.state.doc, ed.state.doc.child(0).nodeSize)))
    const focus = editorFocus(ed)
    expect(focus.block).toBe(1)
    expect(focus.target).toMatchObject([{ type: 'image', attrs: { src: '/uploads/i.png', alt: 'i' } }])
  })
})

describe('applyReply', () => {
  it.each([
    ['replace the current block', 'replace', 'New <b>text</b>', ['heading:Title', 'paragraph:first', 'paragraph:New text', 'paragraph:third']],
    ['insert below it', 'below', '<p>x</p><p>y</p>', ['heading:Title', 'paragraph:first', 'paragraph:second', 'paragraph:x', 'paragraph:y', 'paragraph:third']],
    ['replace the article', 'article', '## Fresh\nbody', ['heading:Fresh', 'paragraph:body']],
    ['plain lines become paragraphs', 'below', 'l1\nl2', ['heading:Title', 'paragraph:first', 'paragraph:second', 'paragraph:l1', 'paragraph:l2', 'paragraph:third']],
  ])('%s', (_, mode, reply, want) => {
    const ed = makeEditor(START)
    cursorIn(ed, 2)
    expect(applyReply(ed, reply, mode)).toBe(true)
    expect(blocks(ed)).toEqual(want)
  })

  it('replaces only the selection when there is one', () => {
    const ed = makeEditor(START)
    cursorIn(ed, 1)
    const from = ed.state.selection.from
    ed.view.dispatch(ed.state.tr.setSelection(TextSelection.create(ed.state.doc, from, from + 3)))
    applyReply(ed, 'FIR', 'replace')
    expect(ed.state.doc.textContent).toContain('FIRst')
    expect(ed.state.doc.textContent).toContain('second')
  })

  it('gives the editor what the sanitiser answered, not the reply', () => {
    const ed = makeEditor(START)
    cursorIn(ed, 1)
    sanitizeHtml.mockReturnValueOnce('<p>clean</p>')
    applyReply(ed, '<p>dirty</p>', 'below')
    expect(ed.state.doc.textContent).toContain('clean')
    expect(ed.state.doc.textContent).not.toContain('dirty')
  })

  it('makes an image node of a replied image', () => {
    const ed = makeEditor(START)
    cursorIn(ed, 1)
    applyReply(ed, 'Hello <b>world</b><img src="/uploads/w.png" alt="w">', 'below')
    expect(ed.getJSON().content.slice(2, 4)).toMatchObject([
      { type: 'paragraph', content: [{ type: 'text', text: 'Hello ' }, { type: 'text', text: 'world', marks: [{ type: 'bold' }] }] },
      { type: 'image', attrs: { src: '/uploads/w.png', alt: 'w' } },
    ])
  })

  it('makes no raw HTML block or kept node of a reply', () => {
    const ed = makeEditor(START)
    cursorIn(ed, 1)
    applyReply(
      ed,
      '<div data-type="htmlBlock" data-html="&lt;script&gt;a()&lt;/script&gt;">h</div>' +
        '<div data-type="keptBlock" data-json="{&quot;type&quot;:&quot;rawHtml&quot;}">k</div><p>tail</p>',
      'below',
    )
    const types = JSON.stringify(ed.getJSON())
    expect(types).not.toMatch(/htmlBlock|rawHtml|keptBlock|script/)
    expect(ed.state.doc.textContent).toContain('tail')
  })

  it('leaves the document alone for an empty reply', () => {
    const ed = makeEditor(START)
    const before = ed.getJSON()
    expect(applyReply(ed, '  \n', 'article')).toBe(false)
    expect(ed.getJSON()).toEqual(before)
  })
})
