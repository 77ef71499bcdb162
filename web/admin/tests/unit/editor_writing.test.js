import { afterEach, describe, expect, it } from 'vitest'
import { Editor } from '@tiptap/core'
import { CellSelection } from '@tiptap/pm/tables'
import { editorExtensions } from '../../src/editor/extensions.js'
import { tableNode } from '../../src/editor/patterns.js'
import { tablePos, wantsFormatBar, wantsTableBar } from '../../src/editor/bars.js'
import { linkAttrs, linkHref } from '../../src/editor/link.js'
import { isSaveKey, savedMessageKey, shortcutStatus } from '../../src/editor/saving.js'

describe('linkHref', () => {
  // What the server's compiler writes as a link, and what it drops.
  it.each([
    ['https://example.com/a?b=1#c', 'https://example.com/a?b=1#c'],
    ['  http://example.com  ', 'http://example.com'],
    ['HTTPS://EXAMPLE.COM', 'HTTPS://EXAMPLE.COM'],
    ['mailto:owner@example.com', 'mailto:owner@example.com'],
    ['tel:+123456', 'tel:+123456'],
    ['/about', '/about'],
    ['#section', '#section'],
    ['./next', './next'],
    ['example.com', 'https://example.com'],
    ['www.example.com/docs?x=1', 'https://www.example.com/docs?x=1'],
    ['example.com:8080/a', 'https://example.com:8080/a'],
    ['', null],
    ['   ', null],
    ['javascript:alert(1)', null],
    ['JaVaScRiPt:alert(1)', null],
    ['data:text/html,<b>x</b>', null],
    ['ftp://example.com/file', null],
    ['about', null],
    ['two words', null],
    ['https://example.com/%zz', null],
    ['https://example.com/\u0007', null],
  ])('%j gives %j', (typed, want) => {
    expect(linkHref(typed)).toBe(want)
  })

  it('a new tab is target _blank, else no target (the server adds rel itself)', () => {
    expect(linkAttrs('/a', true)).toEqual({ href: '/a', target: '_blank' })
    expect(linkAttrs('/a', false)).toEqual({ href: '/a', target: null })
  })
})

describe('saving', () => {
  const key = (k, mods = {}) => ({ key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods })
  it.each([
    [key('s', { ctrlKey: true }), true],
    [key('S', { ctrlKey: true }), true],
    [key('s', { metaKey: true }), true],
    [key('s'), false],
    [key('s', { ctrlKey: true, shiftKey: true }), false],
    [key('s', { ctrlKey: true, altKey: true }), false],
    [key('k', { ctrlKey: true }), false],
  ])('isSaveKey(%j) is %s', (e, want) => {
    expect(isSaveKey(e)).toBe(want)
  })

  it.each([
    ['published', 'published', 'editor.savedUpdate'],
    ['draft', 'draft', 'editor.savedDraft'],
    [undefined, 'draft', 'editor.savedDraft'],
  ])('the shortcut on an item stored as %s saves as %s and says %s', (stored, status, note) => {
    expect(shortcutStatus(stored)).toBe(status)
    expect(savedMessageKey(status, stored)).toBe(note)
  })

  it.each([
    ['published', 'draft', 'editor.savedPublished'],
    ['published', undefined, 'editor.savedPublished'],
    ['draft', 'published', 'editor.savedDraft'],
  ])('a save as %s of an item stored as %s says %s', (status, stored, note) => {
    expect(savedMessageKey(status, stored)).toBe(note)
  })
})

describe('the canvas bars', () => {
  const editors = []
  afterEach(() => {
    while (editors.length) editors.pop().destroy()
  })
  const text = (t, marks) => (marks ? { type: 'text', text: t, marks } : { type: 'text', text: t })
  const link = { type: 'link', attrs: { href: '/a' } }
  function open(...content) {
    const editor = new Editor({ extensions: editorExtensions(), content: { type: 'doc', content } })
    editors.push(editor)
    return editor
  }
  const para = (...c) => ({ type: 'paragraph', content: c })
  const table = tableNode(2, 2)
  // Positions: the paragraph "one link two" starts at 0, its text at 1.
  const doc = [para(text('one '), text('link', [link]), text(' two')), { type: 'codeBlock', content: [text('code here')] }, table]
  const codeStart = 1 + 'one link two'.length + 2

  it.each([
    ['text selected', true, false, (e) => e.commands.setTextSelection({ from: 1, to: 4 })],
    ['the cursor in plain text', false, false, (e) => e.commands.setTextSelection(2)],
    ['the cursor inside a link', true, false, (e) => e.commands.setTextSelection(7)],
    ['text selected in a code block', false, false, (e) => e.commands.setTextSelection({ from: codeStart + 1, to: codeStart + 4 })],
    ['the cursor in a table cell', false, true, (e) => e.commands.setTextSelection(tableStart(e) + 4)],
    [
      'a cell selection',
      false,
      true,
      (e) => {
        const at = tableStart(e)
        const { state, view } = e
        const $a = state.doc.resolve(at + 2)
        const $b = state.doc.resolve(at + 2 + state.doc.nodeAt(at).firstChild.nodeSize)
        view.dispatch(state.tr.setSelection(CellSelection.create(state.doc, $a.pos, $b.pos)))
      },
    ],
  ])('%s: format bar %s, table bar %s', (_, format, tableBar, place) => {
    const editor = open(...doc)
    place(editor)
    expect(wantsFormatBar(editor.state)).toBe(format)
    expect(wantsTableBar(editor.state)).toBe(tableBar)
    if (tableBar) expect(tablePos(editor.state)).toBe(tableStart(editor))
  })

  it('the open link form keeps the format bar and hides the table bar', () => {
    const editor = open(...doc)
    editor.commands.setTextSelection(tableStart(editor) + 4)
    expect(wantsFormatBar(editor.state, { linkOpen: true })).toBe(true)
    expect(wantsTableBar(editor.state, { linkOpen: true })).toBe(false)
  })

  function tableStart(editor) {
    let at = null
    editor.state.doc.descendants((n, pos) => {
      if (at == null && n.type.name === 'table') at = pos
    })
    return at
  }
})
