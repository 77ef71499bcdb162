// The HTML of the blocks the document format has no node for (gallery,
// audio, video, download card, cover, media and text, playlist, icons,
// accordion, buttons, row), built from their small forms, and the block
// patterns. Every text is escaped and every address filtered here; a
// refused address is left out (the element stays, without its link or
// source), as the site's compiler drops it. Inline styles give each block
// a usable look on any theme; the classes let a theme restyle it.
import { escapeHtml, safeUrl } from '../html.js'
import { formatBytes } from '../format.js'

export function htmlBlockNode(html) {
  return { type: 'htmlBlock', attrs: { html } }
}

// Whether an address the user typed would be written (empty is fine: the
// element then simply has no link).
export function isAllowedUrl(url) {
  const s = String(url ?? '').trim()
  return s === '' || safeUrl(s) !== ''
}

// Each non-empty line of `text` as a paragraph.
export function textParagraphs(text) {
  return String(text ?? '')
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '')
    .map((line) => `<p>${escapeHtml(line)}</p>`)
    .join('')
}

function img(image, style) {
  const src = safeUrl(image && image.url)
  if (src === '') return ''
  return `<img src="${src}" alt="${escapeHtml(image.alt ?? '')}"${style ? ` style="${style}"` : ''} />`
}

// A link around `inner` when the address passes, else a span.
function link(href, inner, attrs) {
  const url = safeUrl(href)
  return url === '' ? `<span${attrs}>${inner}</span>` : `<a href="${url}"${attrs}>${inner}</a>`
}

export function galleryHtml({ images = [] } = {}) {
  const slides = images
    .map((image) => img(image, 'width:100%;height:auto;display:block'))
    .filter((tag) => tag !== '')
    .map((tag) => `<figure class="nb-slide" style="flex:0 0 100%;margin:0;scroll-snap-align:center">${tag}</figure>`)
    .join('')
  return (
    '<div class="nb-gallery-carousel" style="display:flex;gap:8px;overflow-x:auto;scroll-snap-type:x mandatory">' +
    slides +
    '</div>'
  )
}

function mediaFigure(tag, kind, { src, caption }) {
  const url = safeUrl(src)
  const source = url === '' ? '' : ` src="${url}"`
  const text = String(caption ?? '').trim()
  return (
    `<figure class="nb-${kind}" style="margin:1em 0">` +
    `<${tag} controls preload="metadata"${source} style="width:100%"></${tag}>` +
    (text ? `<figcaption>${escapeHtml(text)}</figcaption>` : '') +
    '</figure>'
  )
}

export function audioHtml(fields = {}) {
  return mediaFigure('audio', 'audio', fields)
}

export function videoHtml(fields = {}) {
  return mediaFigure('video', 'video', fields)
}

// A download card for a repository file: its name as the link, its size
// and type, the notes.
export function downloadCardHtml({ href, title, size, mimeType, description } = {}) {
  const meta = [formatBytes(size), String(mimeType ?? '').trim()].filter((s) => s !== '').join(' · ')
  return (
    '<div class="nb-download-card" style="display:flex;flex-direction:column;gap:4px;padding:16px;border:1px solid #d0d7de;border-radius:8px">' +
    link(href, escapeHtml(title), ' class="nb-download-link" style="font-weight:600"') +
    (meta ? `<span class="nb-download-meta" style="font-size:0.875em;opacity:0.75">${escapeHtml(meta)}</span>` : '') +
    textParagraphs(description) +
    '</div>'
  )
}

// An image under a title and text. The image is an element (not a CSS
// background), so its address goes through the same filter as any image.
export function coverHtml({ image, title, text } = {}) {
  const heading = String(title ?? '').trim()
  return (
    '<div class="nb-cover" style="position:relative;overflow:hidden;min-height:320px;display:flex;align-items:center;justify-content:center;padding:48px 24px;color:#fff;text-align:center;background:#333">' +
    img(image, 'position:absolute;inset:0;width:100%;height:100%;object-fit:cover') +
    '<div class="nb-cover-content" style="position:relative">' +
    (heading ? `<h2>${escapeHtml(heading)}</h2>` : '') +
    textParagraphs(text) +
    '</div></div>'
  )
}

export function mediaTextHtml({ image, title, text, imageRight = false } = {}) {
  const heading = String(title ?? '').trim()
  const figure = `<figure style="flex:1 1 240px;margin:0">${img(image, 'width:100%;height:auto;display:block')}</figure>`
  const body =
    '<div class="nb-media-text-content" style="flex:1 1 240px">' +
    (heading ? `<h3>${escapeHtml(heading)}</h3>` : '') +
    textParagraphs(text) +
    '</div>'
  return (
    '<div class="nb-media-text" style="display:flex;flex-wrap:wrap;gap:24px;align-items:center">' +
    (imageRight ? body + figure : figure + body) +
    '</div>'
  )
}

export function playlistHtml({ tracks = [] } = {}) {
  const items = tracks
    .map((track) => {
      const url = safeUrl(track.src)
      return (
        '<li style="margin-bottom:12px">' +
        `<div class="nb-track-title">${escapeHtml(track.title)}</div>` +
        `<audio controls preload="none"${url ? ` src="${url}"` : ''} style="width:100%"></audio>` +
        '</li>'
      )
    })
    .join('')
  return `<div class="nb-playlist"><ol style="padding-left:1.5em">${items}</ol></div>`
}

// Symbols offered for the icons block: text, so no image or script is needed.
export const ICON_SYMBOLS = ['★', '✓', '♥', '☎', '✉', '⚑', '⚙', '☀', '➜', '✎', '⌂', '⚡']

export function iconsHtml({ items = [] } = {}) {
  const cells = items
    .map((item) => {
      const inner =
        `<span class="nb-icon" aria-hidden="true" style="display:block;font-size:2em;line-height:1.2">${escapeHtml(item.icon)}</span>` +
        `<span class="nb-icon-label">${escapeHtml(item.label)}</span>`
      return `<li style="text-align:center;min-width:96px">${link(item.href, inner, ' style="color:inherit;text-decoration:none"')}</li>`
    })
    .join('')
  return `<ul class="nb-icons" style="display:flex;flex-wrap:wrap;gap:24px;justify-content:center;list-style:none;padding:0">${cells}</ul>`
}

export function accordionHtml({ items = [] } = {}) {
  const sections = items
    .map(
      (item) =>
        '<details style="border-bottom:1px solid #d0d7de;padding:8px 0">' +
        `<summary style="cursor:pointer;font-weight:600">${escapeHtml(item.title)}</summary>` +
        textParagraphs(item.body) +
        '</details>',
    )
    .join('')
  return `<div class="nb-accordion">${sections}</div>`
}

const BUTTON_FILL = 'display:inline-block;padding:10px 20px;border-radius:6px;text-decoration:none;background:#2563eb;color:#fff;border:1px solid #2563eb'
const BUTTON_OUTLINE = 'display:inline-block;padding:10px 20px;border-radius:6px;text-decoration:none;background:transparent;color:#2563eb;border:1px solid #2563eb'

export function buttonsHtml({ items = [] } = {}) {
  const buttons = items
    .map((item) =>
      link(item.href, escapeHtml(item.text), ` class="nb-button" style="${item.outline ? BUTTON_OUTLINE : BUTTON_FILL}"`),
    )
    .join('')
  return `<div class="nb-buttons" style="display:flex;flex-wrap:wrap;gap:12px">${buttons}</div>`
}

// Cells side by side that wrap on a narrow screen.
export function rowHtml({ items = [] } = {}) {
  const cells = items.map((text) => `<div class="nb-row-item" style="flex:1 1 160px">${textParagraphs(text)}</div>`).join('')
  return `<div class="nb-row" style="display:flex;flex-wrap:wrap;gap:16px">${cells}</div>`
}

function paragraph(text) {
  return text ? { type: 'paragraph', content: [{ type: 'text', text }] } : { type: 'paragraph' }
}

function heading(level, text) {
  return { type: 'heading', attrs: { level }, content: [{ type: 'text', text }] }
}

// The block patterns: ready groups of blocks, their sample texts in the
// interface language (`t` looks them up).
export const BLOCK_PATTERNS = [
  {
    key: 'callToAction',
    build: (t) => [
      heading(2, t('blocks.patternText.ctaTitle')),
      paragraph(t('blocks.patternText.ctaText')),
      htmlBlockNode(buttonsHtml({ items: [{ text: t('blocks.patternText.ctaButton'), href: '/' }] })),
    ],
  },
  {
    key: 'twoColumns',
    build: (t) => [
      {
        type: 'columns',
        content: [1, 2].map((n) => ({
          type: 'column',
          content: [heading(3, t('blocks.patternText.columnTitle', { n })), paragraph(t('blocks.patternText.columnText'))],
        })),
      },
    ],
  },
  {
    key: 'faq',
    build: (t) => [
      heading(2, t('blocks.patternText.faqTitle')),
      htmlBlockNode(
        accordionHtml({
          items: [1, 2, 3].map((n) => ({
            title: t('blocks.patternText.faqQuestion', { n }),
            body: t('blocks.patternText.faqAnswer'),
          })),
        }),
      ),
    ],
  },
  {
    key: 'quoteWithSource',
    build: (t) => [
      { type: 'blockquote', content: [paragraph(t('blocks.patternText.quote')), paragraph('— ' + t('blocks.patternText.quoteSource'))] },
    ],
  },
]

// An empty table of `rows` by `cols`, the first row of header cells when
// `header`.
export function tableNode(rows, cols, header = true) {
  const cell = (type) => ({ type, content: [{ type: 'paragraph' }] })
  return {
    type: 'table',
    content: Array.from({ length: rows }, (_, r) => ({
      type: 'tableRow',
      content: Array.from({ length: cols }, () => cell(header && r === 0 ? 'tableHeader' : 'tableCell')),
    })),
  }
}

export function columnsNode(count) {
  return { type: 'columns', content: Array.from({ length: count }, () => ({ type: 'column', content: [{ type: 'paragraph' }] })) }
}

const KIND_OF_CLASS = {
  'gallery-carousel': 'gallery',
  audio: 'audio',
  video: 'video',
  'download-card': 'download',
  cover: 'cover',
  'media-text': 'mediaText',
  playlist: 'playlist',
  icons: 'icons',
  accordion: 'accordion',
  buttons: 'buttons',
  row: 'row',
}

// Which of the blocks above an HTML block was built as (its outer class,
// inside a style wrapper too), or "" for other HTML.
export function patternKind(html) {
  const m = /^(?:<div style="[^"]*">)?<(?:div|figure|ul) class="nb-([a-z-]+)"/.exec(String(html ?? ''))
  return (m && KIND_OF_CLASS[m[1]]) || ''
}

const AUDIO_EXTENSIONS = /\.(mp3|m4a|aac|ogg|oga|opus|wav|flac)$/i
const VIDEO_EXTENSIONS = /\.(mp4|m4v|webm|ogv|mov)$/i

// Whether a repository file can play in an audio or video block: by its
// type, else by its name's extension (repositories often store archives'
// generic type). Any file fits a download card.
export function fileFitsKind(file, kind) {
  if (!file) return false
  const type = String(file.mime_type ?? '').toLowerCase()
  const name = String(file.file_name ?? '')
  if (kind === 'audio' || kind === 'playlist') return type.startsWith('audio/') || AUDIO_EXTENSIONS.test(name)
  if (kind === 'video') return type.startsWith('video/') || VIDEO_EXTENSIONS.test(name)
  return true
}

const KIND_OF_TYPE = {
  paragraph: 'paragraph',
  heading: 'heading',
  bulletList: 'list',
  orderedList: 'orderedList',
  blockquote: 'quote',
  codeBlock: 'code',
  alertBox: 'alert',
  image: 'image',
  columns: 'columns',
  table: 'table',
  horizontalRule: 'separator',
}
const HTML_TYPES = new Set(['htmlBlock', 'rawHtml', 'customHtml'])

// The inserter's name for a block (its "blocks.type.*" key): by node type,
// an HTML block by what it was built as, else "html"; "" for a type the
// inserter does not offer (a plugin's block).
export function blockKind(type, attrs) {
  if (HTML_TYPES.has(type)) return patternKind(attrs && attrs.html) || 'html'
  return KIND_OF_TYPE[type] || ''
}
