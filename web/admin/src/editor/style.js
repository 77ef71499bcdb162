// Quick style for one block. The site's document format has no style
// attribute, so a styled block becomes an HTML block: the block's own HTML
// inside a div whose style lists each set property, e.g.
//   <div style="font-size: 18px; text-align: center"><p>Hi</p></div>
import { escapeHtml, safeUrl } from '../html.js'

// The quick-style properties in the order the inspector shows them.
export const STYLE_PROPERTIES = [
  'fontSize',
  'fontWeight',
  'textAlign',
  'lineHeight',
  'color',
  'backgroundColor',
  'padding',
  'margin',
  'border',
]

// "fontSize" → "font-size": lower case, a hyphen before each former capital.
export function cssName(property) {
  return String(property).replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())
}

export function propertyName(css) {
  return String(css).replace(/-([a-z])/g, (_, c) => c.toUpperCase())
}

// A value fit for one declaration: these characters would end it or open
// another (";", braces, a comment, an escape, a line break).
export function isStyleValue(value) {
  return !/[;{}\\\n\r]|\/\*/.test(String(value ?? ''))
}

function setValue(value) {
  if (value === null || value === undefined) return ''
  return String(value).trim()
}

// The style attribute's text for the set properties, values escaped; ""
// when none is set.
export function styleDeclaration(style) {
  return Object.entries(style || {})
    .filter(([, v]) => setValue(v) !== '')
    .map(([k, v]) => cssName(k) + ': ' + escapeHtml(setValue(v)))
    .join('; ')
}

export function wrapWithStyle(html, style) {
  const declaration = styleDeclaration(style)
  return declaration === '' ? html : `<div style="${declaration}">${html}</div>`
}

const UNESCAPES = { '&amp;': '&', '&#39;': "'", '&lt;': '<', '&gt;': '>', '&#34;': '"' }

function unescapeHtml(text) {
  return text.replace(/&amp;|&#39;|&lt;|&gt;|&#34;/g, (e) => UNESCAPES[e])
}

// The wrapper's style and the HTML inside it, when `html` is one styled div
// as wrapWithStyle writes it; else null.
export function parseStyledBlock(html) {
  const m = /^<div style="([^"]*)">([\s\S]*)<\/div>$/.exec(String(html ?? ''))
  if (!m) return null
  // The closing tag must be the wrapper's own, not one of its children's.
  let depth = 0
  for (const tag of m[2].matchAll(/<(\/?)div\b/gi)) {
    depth += tag[1] ? -1 : 1
    if (depth < 0) return null
  }
  if (depth !== 0) return null
  const style = {}
  for (const part of m[1].split('; ')) {
    const at = part.indexOf(': ')
    if (at <= 0) return null
    style[propertyName(part.slice(0, at))] = unescapeHtml(part.slice(at + 2))
  }
  return { style, inner: m[2] }
}

function attrText(attrs, key) {
  const v = attrs ? attrs[key] : undefined
  if (v === null || v === undefined) return ''
  return String(v)
}

const MARKS = {
  bold: (s) => `<strong>${s}</strong>`,
  italic: (s) => `<em>${s}</em>`,
  underline: (s) => `<u>${s}</u>`,
  strike: (s) => `<s>${s}</s>`,
  code: (s) => `<code>${s}</code>`,
}

function applyMarks(html, marks) {
  let out = html
  for (const mark of marks || []) {
    if (MARKS[mark.type]) {
      out = MARKS[mark.type](out)
    } else if (mark.type === 'link') {
      const href = safeUrl(attrText(mark.attrs, 'href'))
      if (href === '') continue
      const blank = attrText(mark.attrs, 'target') === '_blank'
      out = `<a href="${href}"${blank ? ' target="_blank" rel="noopener noreferrer"' : ''}>${out}</a>`
    }
  }
  return out
}

const HTML_TYPES = new Set(['htmlBlock', 'rawHtml', 'customHtml'])

// Node types whose HTML this file can write the way the site shows them.
// Others (a plugin's block, the alert box) render through the server and
// cannot be turned into HTML here without losing what they are.
export const STYLABLE_TYPES = new Set([
  'paragraph',
  'heading',
  'bulletList',
  'orderedList',
  'listItem',
  'blockquote',
  'codeBlock',
  'horizontalRule',
  'image',
  'table',
  'tableRow',
  'tableCell',
  'tableHeader',
  'columns',
  'column',
  'text',
  'hardBreak',
  ...HTML_TYPES,
])

export function canStyle(node) {
  if (!node || !STYLABLE_TYPES.has(node.type)) return false
  return (node.content || []).every(canStyle)
}

// A block's HTML in the site's form: text escaped, links and image sources
// filtered, marks wrapped in their listed order.
export function blockHtml(node) {
  if (!node || typeof node !== 'object') return ''
  if (node.type === 'text') return applyMarks(escapeHtml(node.text ?? ''), node.marks)
  const inner = () => (node.content || []).map(blockHtml).join('')
  const a = node.attrs || {}
  switch (node.type) {
    case 'paragraph': {
      const c = inner()
      return c === '' ? '<p><br /></p>' : `<p>${c}</p>`
    }
    case 'heading': {
      const level = Math.min(6, Math.max(1, typeof a.level === 'number' ? Math.trunc(a.level) || 1 : 2))
      return `<h${level}>${inner()}</h${level}>`
    }
    case 'bulletList':
      return `<ul>${inner()}</ul>`
    case 'orderedList': {
      const start = typeof a.start === 'number' && a.start > 1 ? Math.trunc(a.start) : 1
      return start >= 2 ? `<ol start="${start}">${inner()}</ol>` : `<ol>${inner()}</ol>`
    }
    case 'listItem':
      return `<li>${inner()}</li>`
    case 'blockquote':
      return `<blockquote>${inner()}</blockquote>`
    case 'codeBlock': {
      const lang = typeof a.language === 'string' ? escapeHtml(a.language.trim()) : ''
      return `<pre><code${lang ? ` class="language-${lang}"` : ''}>${inner()}</code></pre>`
    }
    case 'hardBreak':
      return '<br />'
    case 'horizontalRule':
      return '<hr />'
    case 'image': {
      const src = safeUrl(attrText(a, 'src'))
      if (src === '') return ''
      const caption = attrText(a, 'title')
      return (
        `<figure><img src="${src}" alt="${escapeHtml(attrText(a, 'alt'))}" />` +
        (caption ? `<figcaption>${escapeHtml(caption)}</figcaption>` : '') +
        '</figure>'
      )
    }
    case 'table':
      return `<table class="pm-table"><tbody>${inner()}</tbody></table>`
    case 'tableRow':
      return `<tr>${inner()}</tr>`
    case 'tableCell':
      return `<td>${inner()}</td>`
    case 'tableHeader':
      return `<th>${inner()}</th>`
    case 'columns':
      return `<div class="pm-columns">${inner()}</div>`
    case 'column': {
      const width = escapeHtml(attrText(a, 'width'))
      return `<div class="pm-column"${width ? ` style="flex: ${width};"` : ''}>${inner()}</div>`
    }
    default:
      if (HTML_TYPES.has(node.type)) {
        const html = attrText(a, 'html')
        return html !== '' ? html : inner()
      }
      return inner()
  }
}

// The HTML block that stands for `node` with `style` applied. A block that
// is already a styled wrapper gets its style replaced, not a second div;
// with no property set the wrapper is taken off.
export function styledBlock(node, style) {
  let html = blockHtml(node)
  if (HTML_TYPES.has(node.type)) {
    const styled = parseStyledBlock(html)
    if (styled) html = styled.inner
  }
  return { type: 'htmlBlock', attrs: { html: wrapWithStyle(html, style) } }
}

// The style a block carries now: that of its wrapper, else none.
export function blockStyle(node) {
  if (!node || !HTML_TYPES.has(node.type)) return {}
  const styled = parseStyledBlock(attrText(node.attrs, 'html'))
  return styled ? styled.style : {}
}
