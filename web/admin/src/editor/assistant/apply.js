// Turning the assistant's reply into editor content, and where it goes.
import { escapeHtml } from '../../html.js'
import { sanitizeHtml } from '../../sanitize.js'

// A reply is HTML when it holds an element tag ("<p>", "<b>", "<img …>",
// "</li>"); "a < b" or "x<3" stay text.
export function looksLikeHtml(reply) {
  return /<\/?[a-z][a-z0-9]*(?:\s[^<>]*)?\/?>/i.test(String(reply ?? ''))
}

// Plain text, one block a line: "# " to "###### " headings, "> " quotes,
// "- " or "* " and "1. " list items (consecutive ones one list), else a
// paragraph. Every text is escaped.
export function textToHtml(text) {
  const out = []
  let list = null
  const closeList = () => {
    if (list) out.push(`</${list}>`)
    list = null
  }
  for (const raw of String(text ?? '').split('\n')) {
    const line = raw.trim()
    if (line === '') {
      closeList()
      continue
    }
    let m
    if ((m = /^(#{1,6})\s+(.*)$/.exec(line))) {
      closeList()
      out.push(`<h${m[1].length}>${escapeHtml(m[2])}</h${m[1].length}>`)
    } else if ((m = /^>\s?(.*)$/.exec(line))) {
      closeList()
      out.push(`<blockquote><p>${escapeHtml(m[1])}</p></blockquote>`)
    } else if ((m = /^(?:[-*]|(\d+)[.)])\s+(.*)$/.exec(line))) {
      const kind = m[1] === undefined ? 'ul' : 'ol'
      if (list !== kind) {
        closeList()
        list = kind
        out.push(kind === 'ol' && m[1] !== '1' ? `<ol start="${Number(m[1])}">` : `<${kind}>`)
      }
      out.push(`<li><p>${escapeHtml(m[2])}</p></li>`)
    } else {
      closeList()
      out.push(`<p>${escapeHtml(line)}</p>`)
    }
  }
  closeList()
  return out.join('')
}

// The HTML the editor is given for a reply, always sanitised first: the
// reply can carry markup steered by the reference material. Its data-*
// attributes go too: through them the editor would read a block of raw
// HTML or a stored node of any type, which the site writes as it stands.
export function replyHtml(reply) {
  const text = String(reply ?? '').trim()
  return withoutDataAttributes(sanitizeHtml(looksLikeHtml(text) ? text : textToHtml(text)))
}

function withoutDataAttributes(html) {
  if (!html.includes('data-')) return html
  const doc = new DOMParser().parseFromString(html, 'text/html')
  for (const el of doc.body.querySelectorAll('*')) {
    for (const name of el.getAttributeNames()) {
      if (name.toLowerCase().startsWith('data-')) el.removeAttribute(name)
    }
  }
  return doc.body.innerHTML
}

// Where the cursor is, in a form the context rules read: the index of its
// top-level block, that block's range, and the selected nodes (or null
// when nothing is selected).
export function editorFocus(editor) {
  const { doc, selection } = editor.state
  const count = doc.childCount
  const block = Math.max(0, Math.min(selection.$from.index(0), count - 1))
  let from = 0
  for (let i = 0; i < block; i++) from += doc.child(i).nodeSize
  const to = count > 0 ? from + doc.child(block).nodeSize : 0
  const target = selection.empty ? null : selection.content().content.toJSON()
  return {
    block,
    blockRange: { from, to },
    target: Array.isArray(target) && target.length > 0 ? target : null,
    selectionRange: selection.empty ? null : { from: selection.from, to: selection.to },
  }
}

// Applies a reply: "replace" the selection when there is one, else the
// current block; "below" inserts after the current block; "article"
// replaces the whole document. Returns whether the editor took it.
export function applyReply(editor, reply, mode) {
  const html = replyHtml(reply)
  if (html.trim() === '') return false
  const focus = editorFocus(editor)
  let range
  if (mode === 'article') range = { from: 0, to: editor.state.doc.content.size }
  else if (mode === 'below') range = focus.blockRange.to
  else range = focus.selectionRange ?? focus.blockRange
  return editor.chain().focus().insertContentAt(range, html).run()
}
