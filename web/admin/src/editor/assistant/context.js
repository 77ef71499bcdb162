// The text the writing assistant is given about the document: plain text
// of the blocks in question, images kept as <img> tags (so a reply can keep
// or describe them), every other tag removed.
import { escapeHtml, safeUrl } from '../../html.js'

const HTML_NODES = new Set(['htmlBlock', 'rawHtml', 'customHtml'])
// Nodes whose children are inline: their texts run on without a break.
const TEXT_BLOCKS = new Set(['paragraph', 'heading', 'codeBlock'])
// Elements after which HTML text starts a new line.
const BLOCK_ELEMENTS = new Set([
  'address', 'article', 'aside', 'blockquote', 'dd', 'details', 'div', 'dl', 'dt', 'figcaption',
  'figure', 'footer', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'header', 'hr', 'li', 'main', 'nav', 'ol',
  'p', 'pre', 'section', 'summary', 'table', 'tbody', 'thead', 'tfoot', 'tr', 'ul',
])
// Elements whose content is code or markup, not text.
const SKIPPED_ELEMENTS = new Set(['script', 'style', 'template', 'noscript', 'iframe', 'object'])

export function imageTag(src, alt) {
  return `<img src="${safeUrl(src)}" alt="${escapeHtml(alt ?? '')}">`
}

// Lines trimmed, empty ones dropped.
function tidy(text) {
  return text
    .split('\n')
    .map((line) => line.replace(/[ \t\u00a0]+/g, ' ').trim())
    .filter((line) => line !== '')
    .join('\n')
}

// The text of an HTML fragment, parsed inert (no script runs, no image
// loads), images as tags.
export function htmlText(html) {
  const doc = new DOMParser().parseFromString(String(html ?? ''), 'text/html')
  const parts = []
  const walk = (node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === 3) {
        parts.push(child.nodeValue)
        continue
      }
      if (child.nodeType !== 1) continue
      const name = child.nodeName.toLowerCase()
      if (SKIPPED_ELEMENTS.has(name)) continue
      if (name === 'img') {
        parts.push(imageTag(child.getAttribute('src'), child.getAttribute('alt')))
      } else if (name === 'br') {
        parts.push('\n')
      } else if (name === 'td' || name === 'th') {
        if (child.previousElementSibling) parts.push(' | ')
        walk(child)
      } else {
        const block = BLOCK_ELEMENTS.has(name)
        if (block) parts.push('\n')
        walk(child)
        if (block) parts.push('\n')
      }
    }
  }
  walk(doc.body)
  return tidy(parts.join(''))
}

// The text of one node of the editor's JSON document.
export function nodeText(node) {
  if (!node || typeof node !== 'object') return ''
  if (node.type === 'text') return String(node.text ?? '')
  if (node.type === 'hardBreak') return '\n'
  if (node.type === 'image') return imageTag(node.attrs?.src, node.attrs?.alt)
  if (HTML_NODES.has(node.type) && typeof node.attrs?.html === 'string') return htmlText(node.attrs.html)
  const children = Array.isArray(node.content) ? node.content : []
  if (TEXT_BLOCKS.has(node.type)) return children.map(nodeText).join('')
  const separator = node.type === 'tableRow' ? ' | ' : '\n'
  return children
    .map(nodeText)
    .filter((t) => t.trim() !== '')
    .join(separator)
}

export function blocksText(nodes) {
  return nodes
    .map(nodeText)
    .filter((t) => t.trim() !== '')
    .join('\n\n')
}

// The context of a request.
//   doc: the editor's JSON document; title: the item's title;
//   scope: "block" or "article"; block: the index of the current top-level
//   block; target: the JSON nodes of a selection (a targeted element or a
//   selected stretch of text), or null.
export function contextText({ doc, title = '', action, scope = 'block', block = 0, target = null }) {
  const blocks = Array.isArray(doc?.content) ? doc.content : []
  if (action === 'rewrite_all' || scope === 'article') {
    return [String(title).trim(), blocksText(blocks)].filter((t) => t !== '').join('\n\n')
  }
  if (Array.isArray(target) && target.length > 0) return blocksText(target)
  const index = Math.max(0, Math.min(block, blocks.length - 1))
  const current = blocks[index]
  if (!current) return ''
  if (action === 'continue' || nodeText(current).trim() === '') {
    return blocksText(blocks.slice(Math.max(0, index - 2), index + 1))
  }
  return blocksText([current])
}
