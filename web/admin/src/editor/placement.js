// Where the editor's panels put and find blocks: the block the cursor is in,
// inserting after it, selecting one, replacing one. A block is a child of
// the document or of a column, so work inside columns stays there.
import { Fragment } from '@tiptap/pm/model'
import { NodeSelection, Selection, TextSelection } from '@tiptap/pm/state'

const CONTAINERS = new Set(['doc', 'column'])

// The block holding the selection: { node, pos } or null.
export function currentBlock(state) {
  const { selection } = state
  const $from = selection.$from
  if (selection instanceof NodeSelection && CONTAINERS.has($from.parent.type.name)) {
    return { node: selection.node, pos: selection.from }
  }
  for (let d = $from.depth; d >= 1; d--) {
    if (CONTAINERS.has($from.node(d - 1).type.name)) return { node: $from.node(d), pos: $from.before(d) }
  }
  return null
}

// The document's own children, each with its position.
export function topLevelBlocks(doc) {
  const out = []
  doc.forEach((node, offset) => out.push({ node, pos: offset }))
  return out
}

function selectionAt(doc, pos) {
  const node = doc.nodeAt(pos)
  if (!node) return Selection.atEnd(doc)
  if (node.isTextblock) return TextSelection.create(doc, pos + 1)
  if (NodeSelection.isSelectable(node) && (node.isAtom || node.isLeaf)) return NodeSelection.create(doc, pos)
  return Selection.near(doc.resolve(pos + 1))
}

// Puts the cursor on the block at `pos` (into it when it holds text, else
// the block itself selected) and scrolls to it.
export function selectBlock(editor, pos) {
  const { state, view } = editor
  view.dispatch(state.tr.setSelection(selectionAt(state.doc, pos)).scrollIntoView())
  view.focus()
}

function isEmptyParagraph(node) {
  return node.type.name === 'paragraph' && node.content.size === 0
}

// Inserts blocks (document JSON) after the current block, or in place of
// it when it is an empty paragraph, and selects the last of them, so the
// next block goes after the whole group. Where
// they do not fit the current block's container, and always for columns
// inside a column (the site lays columns out one level deep), they go after
// its top-level block. Throws when a node is unknown.
export function insertBlocks(editor, json) {
  const { state, view } = editor
  const fragment = Fragment.fromArray(json.map((j) => state.schema.nodeFromJSON(j)))
  const block = currentBlock(state)
  let hasColumns = false
  fragment.forEach((node) => {
    if (node.type.name === 'columns') hasColumns = true
  })
  const candidates = []
  if (block) {
    const end = block.pos + block.node.nodeSize
    const $pos = state.doc.resolve(block.pos)
    if ($pos.depth === 0 || !hasColumns) candidates.push(isEmptyParagraph(block.node) ? [block.pos, end] : [end, end])
    if ($pos.depth > 0) {
      const top = $pos.before(1)
      const topEnd = top + state.doc.nodeAt(top).nodeSize
      candidates.push([topEnd, topEnd])
    }
  }
  candidates.push([state.doc.content.size, state.doc.content.size])
  for (const [from, to] of candidates) {
    const $from = state.doc.resolve(from)
    const index = $from.index()
    const endIndex = to > from ? index + 1 : index
    if (!$from.parent.canReplace(index, endIndex, fragment)) continue
    const tr = state.tr.replaceWith(from, to, fragment)
    tr.setSelection(selectionAt(tr.doc, from + fragment.size - fragment.lastChild.nodeSize))
    view.dispatch(tr.scrollIntoView())
    view.focus()
    return true
  }
  return false
}

// Puts `json` (one block) in place of the block at `pos` and selects it.
export function replaceBlock(editor, pos, json) {
  const { state, view } = editor
  const node = state.doc.nodeAt(pos)
  if (!node) return false
  const tr = state.tr.replaceWith(pos, pos + node.nodeSize, state.schema.nodeFromJSON(json))
  tr.setSelection(selectionAt(tr.doc, pos))
  view.dispatch(tr)
  return true
}

// Changes some attributes of the block at `pos`, keeping the others.
export function setBlockAttrs(editor, pos, attrs) {
  const { state, view } = editor
  const node = state.doc.nodeAt(pos)
  if (!node) return false
  const tr = state.tr.setNodeMarkup(pos, undefined, { ...node.attrs, ...attrs })
  tr.setSelection(selectionAt(tr.doc, pos))
  view.dispatch(tr)
  return true
}
