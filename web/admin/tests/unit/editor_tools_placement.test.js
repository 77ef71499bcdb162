import { afterEach, describe, expect, it } from 'vitest'
import { Editor } from '@tiptap/core'
import { NodeSelection, TextSelection } from '@tiptap/pm/state'
import { editorExtensions } from '../../src/editor/extensions.js'
import { BLOCK_PATTERNS, columnsNode, tableNode } from '../../src/editor/patterns.js'
import { currentBlock, insertBlocks, replaceBlock, selectBlock, setBlockAttrs, topLevelBlocks } from '../../src/editor/placement.js'

let editor
function make(content) {
  editor = new Editor({ extensions: editorExtensions(), content })
  return editor
}
afterEach(() => editor && editor.destroy())

const p = (s) => (s ? { type: 'paragraph', content: [{ type: 'text', text: s }] } : { type: 'paragraph' })
const h = (s) => ({ type: 'heading', attrs: { level: 2 }, content: [{ type: 'text', text: s }] })
const types = (e) => e.getJSON().content.map((n) => n.type + (n.content && n.content[0] && n.content[0].text ? ':' + n.content[0].text : ''))
const at = (e, text) => {
  let found = -1
  e.state.doc.descendants((node, pos) => {
    if (found < 0 && node.isText && node.text === text) found = pos
  })
  return found
}
const cursorAt = (e, pos) => e.view.dispatch(e.state.tr.setSelection(TextSelection.create(e.state.doc, pos)))

describe('inserting blocks', () => {
  it.each([
    ['after the block holding the cursor', [p('a'), p('b')], 'a', [h('H')], ['paragraph:a', 'heading:H', 'paragraph:b']],
    ['in place of an empty paragraph', [p('a'), p(), p('b')], null, [h('H')], ['paragraph:a', 'heading:H', 'paragraph:b']],
    ['several at once, in order', [p('a')], 'a', [h('H'), p('x')], ['paragraph:a', 'heading:H', 'paragraph:x']],
  ])('%s', (_, content, cursorText, json, want) => {
    const e = make({ type: 'doc', content })
    cursorAt(e, cursorText ? at(e, cursorText) : 3 + 1)
    expect(insertBlocks(e, json)).toBe(true)
    expect(types(e)).toEqual(want)
  })

  it('selects what it inserted: the text of a heading, an atom as a node', () => {
    const e = make({ type: 'doc', content: [p('a')] })
    cursorAt(e, 1)
    insertBlocks(e, [h('H')])
    expect(currentBlock(e.state).node.type.name).toBe('heading')
    insertBlocks(e, [{ type: 'htmlBlock', attrs: { html: '<b>x</b>' } }])
    expect(e.state.selection).toBeInstanceOf(NodeSelection)
    expect(e.state.selection.node.attrs.html).toBe('<b>x</b>')
    // With an HTML block selected, the next block goes after it rather than over it.
    insertBlocks(e, [{ type: 'horizontalRule' }])
    expect(types(e)).toEqual(['paragraph:a', 'heading:H', 'htmlBlock', 'horizontalRule', 'paragraph'])
  })

  it('after a group of blocks the last is selected, so the next goes after the group', () => {
    const e = make({ type: 'doc', content: [p('a')] })
    cursorAt(e, 1)
    insertBlocks(e, [h('H'), p('x'), { type: 'htmlBlock', attrs: { html: '<i>y</i>' } }])
    expect(currentBlock(e.state).node.type.name).toBe('htmlBlock')
    insertBlocks(e, [p('next')])
    expect(types(e).slice(0, 5)).toEqual(['paragraph:a', 'heading:H', 'paragraph:x', 'htmlBlock', 'paragraph:next'])
  })

  it('inside a column stays in the column; columns in a column go after the columns', () => {
    const e = make({ type: 'doc', content: [{ type: 'columns', content: [{ type: 'column', content: [p('left')] }, { type: 'column', content: [p('right')] }] }] })
    cursorAt(e, at(e, 'left'))
    insertBlocks(e, [p('more')])
    expect(e.getJSON().content[0].content[0].content.map((n) => n.content[0].text)).toEqual(['left', 'more'])
    insertBlocks(e, [{ type: 'columns', content: [{ type: 'column', content: [p('new')] }] }])
    expect(e.getJSON().content.map((n) => n.type).slice(0, 2)).toEqual(['columns', 'columns'])
    expect(e.getJSON().content[0].content[0].content).toHaveLength(2)
  })

  it.each([
    ['a table with a header row', () => [tableNode(2, 3, true)]],
    ['a table without one', () => [tableNode(1, 1, false)]],
    ['three columns', () => [columnsNode(3)]],
    ...BLOCK_PATTERNS.map((pattern) => ['the pattern ' + pattern.key, () => pattern.build((key) => key)]),
  ])('%s fits the schema and survives a round trip', (_, build) => {
    const e = make({ type: 'doc', content: [p('a')] })
    cursorAt(e, 1)
    const nodes = build()
    expect(insertBlocks(e, nodes)).toBe(true)
    const got = e.getJSON().content.slice(1, 1 + nodes.length)
    expect(got.map((n) => n.type)).toEqual(nodes.map((n) => n.type))
    // Every text and every HTML block comes through as built.
    const leaves = (list) => list.flatMap((n) => [n.text, n.attrs && n.attrs.html, ...leaves(n.content || [])].filter(Boolean))
    expect(leaves(got)).toEqual(leaves(nodes))
    const shape = (list) => list.map((n) => [n.type, shape(n.content || [])])
    expect(shape(got)).toEqual(shape(nodes))
  })

  it('an unknown node type is refused and the document is unchanged', () => {
    const e = make({ type: 'doc', content: [p('a')] })
    expect(() => insertBlocks(e, [{ type: 'noSuchBlock' }])).toThrow()
    expect(types(e)).toEqual(['paragraph:a'])
  })
})

describe('finding and changing blocks', () => {
  it('lists the top-level blocks with their positions, and selects one', () => {
    const e = make({ type: 'doc', content: [p('a'), { type: 'image', attrs: { src: '/x.png' } }, h('H')] })
    const blocks = topLevelBlocks(e.state.doc)
    expect(blocks.map((b) => b.node.type.name)).toEqual(['paragraph', 'image', 'heading'])
    selectBlock(e, blocks[1].pos)
    expect(e.state.selection).toBeInstanceOf(NodeSelection)
    expect(currentBlock(e.state).node.type.name).toBe('image')
    selectBlock(e, blocks[2].pos)
    expect(e.state.selection).toBeInstanceOf(TextSelection)
    expect(currentBlock(e.state)).toMatchObject({ pos: blocks[2].pos })
  })

  it('the current block inside a list or a table is the list or the table', () => {
    const e = make({
      type: 'doc',
      content: [
        { type: 'bulletList', content: [{ type: 'listItem', content: [p('item')] }] },
        { type: 'table', content: [{ type: 'tableRow', content: [{ type: 'tableCell', content: [p('cell')] }] }] },
      ],
    })
    cursorAt(e, at(e, 'item'))
    expect(currentBlock(e.state).node.type.name).toBe('bulletList')
    cursorAt(e, at(e, 'cell'))
    expect(currentBlock(e.state).node.type.name).toBe('table')
  })

  it('replaces a block and changes attributes, keeping the rest', () => {
    const e = make({ type: 'doc', content: [p('a'), { type: 'image', attrs: { src: '/x.png', alt: 'old', title: 'T' } }] })
    const image = topLevelBlocks(e.state.doc)[1].pos
    setBlockAttrs(e, image, { alt: 'new' })
    expect(e.getJSON().content[1].attrs).toMatchObject({ src: '/x.png', alt: 'new', title: 'T' })
    replaceBlock(e, 0, { type: 'htmlBlock', attrs: { html: '<div style="color: red"><p>a</p></div>' } })
    expect(e.getJSON().content[0]).toEqual({ type: 'htmlBlock', attrs: { html: '<div style="color: red"><p>a</p></div>' } })
  })
})
