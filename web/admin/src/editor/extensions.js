// The block editor's one extension list, shared by the editor screen, its
// panels and the tests. Node and mark names are the document compiler's, so
// the editor's JSON is the stored document node for node.
import { Extension, Mark, Node, getSchema, mergeAttributes } from '@tiptap/core'
import { Plugin, PluginKey } from '@tiptap/pm/state'
import { Decoration, DecorationSet } from '@tiptap/pm/view'
import StarterKit from '@tiptap/starter-kit'
import Image from '@tiptap/extension-image'
import { Table, TableCell, TableHeader, TableRow } from '@tiptap/extension-table'
import { sanitizeHtml } from '../sanitize.js'
import { t } from '../i18n/index.js'
import { fitToSchema } from './normalize.js'

// The three stored names of a block of author HTML; the compiler writes
// each one's `html` attribute as it stands.
export const HTML_BLOCK_TYPES = ['htmlBlock', 'rawHtml', 'customHtml']

// Stand-ins for what the editor does not know (a plugin's block, inline
// node or mark): they hold the stored JSON as text and give it back
// unchanged on export.
export const KEPT_BLOCK = 'keptBlock'
export const KEPT_INLINE = 'keptInline'
export const KEPT_MARK = 'keptMark'
const KEPT_NAMES = new Set([KEPT_BLOCK, KEPT_INLINE, KEPT_MARK])

// A stored block of HTML, shown through DOMPurify; the stored `html` stays
// as it was. Its HTML form carries the markup in an attribute, so copying
// the block or serialising the document never puts author markup into the
// live page (an <img onerror> would run as the administrator).
function htmlBlockNode(name) {
  return Node.create({
    name,
    group: 'block',
    atom: true,
    selectable: true,
    draggable: true,
    addAttributes() {
      return {
        html: {
          default: '',
          parseHTML: (el) => el.getAttribute('data-html') ?? '',
          renderHTML: (attrs) => ({ 'data-html': attrs.html ?? '' }),
        },
      }
    },
    parseHTML() {
      return [{ tag: `div[data-type="${name}"]` }]
    },
    renderHTML({ HTMLAttributes }) {
      return ['div', mergeAttributes({ 'data-type': name }, HTMLAttributes)]
    },
    addNodeView() {
      return ({ node }) => {
        const dom = document.createElement('div')
        dom.className = 'html-block'
        dom.setAttribute('data-type', name)
        dom.contentEditable = 'false'
        // A link in the shown HTML must not take the page away from the editor.
        dom.addEventListener('click', (e) => {
          if (e.target instanceof Element && e.target.closest('a')) e.preventDefault()
        })
        const show = (n) => {
          dom.innerHTML = sanitizeHtml(n.attrs.html)
        }
        show(node)
        return {
          dom,
          update(next) {
            if (next.type.name !== name) return false
            show(next)
            return true
          },
          ignoreMutation: () => true,
        }
      }
    },
  })
}

// The stored JSON of a kept node or mark, parsed; null when unreadable.
export function keptJson(attrs) {
  try {
    const v = JSON.parse(attrs?.json ?? '')
    return v && typeof v === 'object' ? v : null
  } catch {
    return null
  }
}

function keptLabel(json) {
  return t('editor.keptBlock', { type: String(json?.type ?? '?') })
}

function keptNode(name, inline) {
  return Node.create({
    name,
    group: inline ? 'inline' : 'block',
    inline,
    atom: true,
    selectable: true,
    draggable: !inline,
    addAttributes() {
      return {
        json: {
          default: '{}',
          parseHTML: (el) => el.getAttribute('data-json') ?? '{}',
          renderHTML: (attrs) => ({ 'data-json': attrs.json }),
        },
      }
    },
    parseHTML() {
      return [{ tag: `${inline ? 'span' : 'div'}[data-type="${name}"]` }]
    },
    renderHTML({ HTMLAttributes }) {
      return [inline ? 'span' : 'div', mergeAttributes({ 'data-type': name }, HTMLAttributes)]
    },
    addNodeView() {
      return ({ node }) => {
        const dom = document.createElement(inline ? 'span' : 'div')
        dom.className = 'kept-node'
        dom.setAttribute('data-type', name)
        dom.contentEditable = 'false'
        dom.textContent = keptLabel(keptJson(node.attrs))
        return { dom, ignoreMutation: () => true }
      }
    },
  })
}

// A mark the editor does not know; several may sit on one text.
const KeptMark = Mark.create({
  name: KEPT_MARK,
  excludes: '',
  inclusive: false,
  addAttributes() {
    return {
      json: {
        default: '{}',
        parseHTML: (el) => el.getAttribute('data-json') ?? '{}',
        renderHTML: (attrs) => ({ 'data-json': attrs.json }),
      },
    }
  },
  parseHTML() {
    return [{ tag: `span[data-type="${KEPT_MARK}"]` }]
  },
  renderHTML({ HTMLAttributes }) {
    return ['span', mergeAttributes({ 'data-type': KEPT_MARK }, HTMLAttributes), 0]
  },
})

export const Columns = Node.create({
  name: 'columns',
  group: 'block',
  content: 'column+',
  defining: true,
  parseHTML() {
    return [{ tag: 'div.pm-columns' }]
  },
  renderHTML({ HTMLAttributes }) {
    return ['div', mergeAttributes({ class: 'pm-columns' }, HTMLAttributes), 0]
  },
})

export const Column = Node.create({
  name: 'column',
  content: 'block+',
  isolating: true,
  addAttributes() {
    return {
      width: {
        default: null,
        parseHTML: (el) => el.getAttribute('data-width') || null,
        renderHTML: (attrs) =>
          attrs.width == null || attrs.width === ''
            ? {}
            : { 'data-width': String(attrs.width), style: `flex: ${attrs.width};` },
      },
    }
  },
  parseHTML() {
    return [{ tag: 'div.pm-column' }]
  },
  renderHTML({ HTMLAttributes }) {
    return ['div', mergeAttributes({ class: 'pm-column' }, HTMLAttributes), 0]
  },
})

// A box of blocks with a kind (info, success, warning, danger); a plugin
// ("quenda") renders it on the site, so the inserter offers it only while
// that plugin is active.
export const ALERT_KINDS = ['info', 'success', 'warning', 'danger']
export const AlertBox = Node.create({
  name: 'alertBox',
  group: 'block',
  content: 'block+',
  defining: true,
  addAttributes() {
    return {
      type: {
        default: 'info',
        parseHTML: (el) => el.getAttribute('data-alert') || 'info',
        renderHTML: (attrs) => ({ 'data-alert': attrs.type }),
      },
    }
  },
  parseHTML() {
    return [{ tag: 'div.alert-box' }]
  },
  renderHTML({ HTMLAttributes }) {
    return ['div', mergeAttributes({ class: 'alert-box' }, HTMLAttributes), 0]
  },
})

// The compiler writes no colspan or rowspan, so merging cells is not
// offered.
const TableWithoutMerging = Table.extend({
  addCommands() {
    const commands = { ...this.parent?.() }
    delete commands.mergeCells
    delete commands.splitCell
    delete commands.mergeOrSplit
    return commands
  },
})

// Shows `placeholder()` on the first paragraph of an empty document (the
// canvas's CSS draws it from data-placeholder).
export const EmptyPlaceholder = Extension.create({
  name: 'emptyPlaceholder',
  addOptions() {
    return { placeholder: () => '' }
  },
  addProseMirrorPlugins() {
    const placeholder = this.options.placeholder
    return [
      new Plugin({
        key: new PluginKey('emptyPlaceholder'),
        props: {
          decorations(state) {
            const { doc } = state
            const first = doc.firstChild
            if (doc.childCount !== 1 || !first || first.type.name !== 'paragraph' || first.content.size > 0) return null
            return DecorationSet.create(doc, [
              Decoration.node(0, first.nodeSize, { class: 'is-empty', 'data-placeholder': placeholder() }),
            ])
          },
        },
      }),
    ]
  },
})

// The extension list. `placeholder` gives the empty canvas's text.
export function editorExtensions({ placeholder = () => t('editor.placeholder') } = {}) {
  return [
    StarterKit.configure({
      link: {
        openOnClick: false,
        autolink: true,
        HTMLAttributes: { target: null, rel: null },
      },
    }),
    Image,
    TableWithoutMerging,
    TableRow,
    TableHeader,
    TableCell,
    ...HTML_BLOCK_TYPES.map(htmlBlockNode),
    Columns,
    Column,
    AlertBox,
    keptNode(KEPT_BLOCK, false),
    keptNode(KEPT_INLINE, true),
    KeptMark,
    EmptyPlaceholder.configure({ placeholder }),
  ]
}

let schemaCache = null
// The schema of the extension list, for work outside an editor.
export function editorSchema() {
  if (!schemaCache) schemaCache = getSchema(editorExtensions())
  return schemaCache
}

function keep(json, inline) {
  return { type: inline ? KEPT_INLINE : KEPT_BLOCK, attrs: { json: JSON.stringify(json) } }
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

// A stored document made loadable: node types and marks the schema lacks
// become kept nodes and marks (with their JSON whole), and nodes whose
// content the schema would refuse are fitted to it without losing text.
// Returns editor JSON.
export function prepareDocument(json, schema = editorSchema()) {
  function markOf(m) {
    if (!isObject(m) || typeof m.type !== 'string') return null
    if (schema.marks[m.type] && !KEPT_NAMES.has(m.type)) return m
    return { type: KEPT_MARK, attrs: { json: JSON.stringify(m) } }
  }
  function walk(node, inlineContext) {
    if (!isObject(node)) return null
    const type = typeof node.type === 'string' ? node.type : ''
    if (type === 'text') {
      if (!Array.isArray(node.marks)) return node
      return { ...node, marks: node.marks.map(markOf).filter(Boolean) }
    }
    const known = schema.nodes[type]
    const content = Array.isArray(node.content) ? node.content : []
    // An HTML block with children shows them when its `html` is empty: the
    // editor could not, so it is kept whole.
    if (
      !known ||
      KEPT_NAMES.has(type) ||
      (type === 'doc' && inlineContext !== null) ||
      (HTML_BLOCK_TYPES.includes(type) && content.length > 0)
    ) {
      return keep(node, inlineContext === true)
    }
    const out = { ...node }
    if (Array.isArray(node.content)) {
      const inner = known.inlineContent
      out.content = node.content.map((c) => walk(c, inner)).filter(Boolean)
    }
    if (Array.isArray(node.marks)) out.marks = node.marks.map(markOf).filter(Boolean)
    return out
  }
  const root = isObject(json) && json.type === 'doc' ? json : { type: 'doc', content: [] }
  return fitToSchema(walk(root, null), schema)
}

// The editor's JSON in stored form: kept nodes and marks are their stored
// JSON again, and empty paragraphs at the end (the editor keeps one after a
// last block that is not a paragraph) are left out.
export function exportDocument(editorJson) {
  function walk(node) {
    if (!isObject(node)) return node
    if (node.type === KEPT_BLOCK || node.type === KEPT_INLINE) return keptJson(node.attrs) ?? node
    const out = { ...node }
    if (Array.isArray(node.content)) out.content = node.content.map(walk)
    if (Array.isArray(node.marks)) {
      out.marks = node.marks.map((m) => (m && m.type === KEPT_MARK ? keptJson(m.attrs) ?? m : m))
    }
    return out
  }
  const doc = walk(editorJson)
  if (Array.isArray(doc?.content)) {
    const isEmptyParagraph = (n) => n?.type === 'paragraph' && !(Array.isArray(n.content) && n.content.length > 0)
    let n = doc.content.length
    while (n > 1 && isEmptyParagraph(doc.content[n - 1])) n--
    if (n < doc.content.length) doc.content = doc.content.slice(0, n)
  }
  return doc
}

// The editor's HTML with each HTML block's markup in place, for the
// server's preview. Built in a document of its own, which loads nothing
// and runs nothing.
export function documentHtml(editorHtml) {
  const doc = document.implementation.createHTMLDocument('')
  const box = doc.createElement('div')
  box.innerHTML = editorHtml
  for (const el of box.querySelectorAll(HTML_BLOCK_TYPES.map((n) => `div[data-type="${n}"]`).join(','))) {
    const tpl = doc.createElement('template')
    tpl.innerHTML = el.getAttribute('data-html') ?? ''
    el.replaceWith(tpl.content)
  }
  for (const el of box.querySelectorAll(`[data-type="${KEPT_BLOCK}"],[data-type="${KEPT_INLINE}"]`)) el.remove()
  return box.innerHTML
}
