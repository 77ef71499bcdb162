// When the canvas's floating bars show. Pure over the editor's state, so
// the two bars agree and never stand on each other.
import { TextSelection } from '@tiptap/pm/state'

function inNode(state, name) {
  const { $from } = state.selection
  for (let d = $from.depth; d >= 0; d--) if ($from.node(d).type.name === name) return true
  return false
}

function inLink(state) {
  const link = state.schema.marks.link
  if (!link) return false
  const { $from } = state.selection
  return link.isInSet(state.storedMarks || $from.marks()) != null
}

// The format bar: for selected text that can take marks (not in a code
// block), for the cursor inside a link (to edit or remove it), and while
// its link form is open.
export function wantsFormatBar(state, { linkOpen = false } = {}) {
  if (linkOpen) return true
  const { selection } = state
  if (!(selection instanceof TextSelection) || inNode(state, 'codeBlock')) return false
  if (selection.empty) return inLink(state)
  return state.doc.textBetween(selection.from, selection.to).length > 0
}

// The table bar: while the cursor or a cell selection is in a table and
// the format bar does not show.
export function wantsTableBar(state, { linkOpen = false } = {}) {
  return inNode(state, 'table') && !wantsFormatBar(state, { linkOpen })
}

// The position of the table around the selection, or null.
export function tablePos(state) {
  const { $from } = state.selection
  for (let d = $from.depth; d > 0; d--) if ($from.node(d).type.name === 'table') return $from.before(d)
  return null
}
