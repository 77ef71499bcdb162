// What the editor opens for a stored item, and the body it saves. Pure:
// the screen passes the item and the editor's document in.
function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

// A stored `content_json` as a document holding at least one node, or
// null: it may come as an object or as JSON text.
export function storedDocument(value) {
  let doc = value
  if (typeof value === 'string') {
    try {
      doc = JSON.parse(value)
    } catch {
      return null
    }
  }
  if (!isObject(doc) || doc.type !== 'doc') return null
  return Array.isArray(doc.content) && doc.content.length > 0 ? doc : null
}

function textNode(text) {
  return text === '' ? [] : [{ type: 'text', text }]
}

// The raw text form: blank lines skipped, "### ", "## " and "# " start
// headings of levels 3, 2 and 1, "> " a quote, any other line a paragraph.
// The text is text, never markup.
export function rawDocument(raw) {
  const content = []
  for (const line of String(raw ?? '').split('\n')) {
    const s = line.trim()
    if (s === '') continue
    const heading = /^(#{1,3}) /.exec(s)
    if (heading) {
      content.push({ type: 'heading', attrs: { level: heading[1].length }, content: textNode(s.slice(heading[0].length)) })
    } else if (s.startsWith('> ')) {
      content.push({ type: 'blockquote', content: [{ type: 'paragraph', content: textNode(s.slice(2)) }] })
    } else {
      content.push({ type: 'paragraph', content: textNode(s) })
    }
  }
  return content.length > 0 ? { type: 'doc', content } : null
}

// The empty canvas: one paragraph, which shows the placeholder.
export function emptyDocument() {
  return { type: 'doc', content: [{ type: 'paragraph' }] }
}

// The document an item opens as, before it meets the schema: its stored
// document as it is; else its HTML, trimmed, as one HTML block (so HTML
// from the API, plugins or older saves is never re-parsed); else its raw
// text; else the empty canvas. `contentRaw` is the raw text the item's
// read answers beside it.
export function openingDocument(item, contentRaw) {
  const post = isObject(item) ? item : {}
  const doc = storedDocument(post.content_json)
  if (doc) return doc
  const html = typeof post.content_html === 'string' ? post.content_html.trim() : ''
  if (html !== '') return { type: 'doc', content: [{ type: 'htmlBlock', attrs: { html } }] }
  const raw = contentRaw ?? post.content_raw
  return rawDocument(raw) ?? emptyDocument()
}

// The slug to send: the one typed, trimmed, else "post-" or "page-" and the
// current milliseconds.
export function slugOrDefault(slug, type, nowMs = Date.now()) {
  const s = String(slug ?? '').trim()
  if (s !== '') return s
  return (type === 'page' ? 'page-' : 'post-') + nowMs
}

export const PAGE_TEMPLATES = ['default', 'full-width']

// The body of a save. `form` holds what the screen edits: title, slug,
// lang, status, meta (the item's meta object), template, parentId,
// menuOrder and termIds; `document` is the editor's exported document. The
// HTML is left to the server, which compiles it from the document.
export function saveBody({ type, form, document, nowMs = Date.now() }) {
  const page = type === 'page'
  const meta = isObject(form.meta) ? { ...form.meta } : {}
  if (page) meta._page_template = PAGE_TEMPLATES.includes(form.template) ? form.template : 'default'
  const parent = Number(form.parentId)
  const order = Number(form.menuOrder)
  return {
    title: String(form.title ?? '').trim(),
    slug: slugOrDefault(form.slug, type, nowMs),
    lang: form.lang,
    type: page ? 'page' : 'post',
    status: form.status === 'published' ? 'published' : 'draft',
    content_json: document,
    meta,
    parent_id: page && Number.isInteger(parent) && parent > 0 ? parent : null,
    menu_order: page && Number.isFinite(order) ? Math.trunc(order) : 0,
    term_ids: page ? [] : [...new Set((form.termIds ?? []).map(Number).filter((n) => Number.isInteger(n) && n > 0))],
  }
}

// The pages a page may take as its parent: every page but itself and its
// descendants. Stored parent loops end the walk instead of hanging it.
export function parentChoices(pages, selfId) {
  const list = Array.isArray(pages) ? pages : []
  const self = Number(selfId)
  if (selfId == null || !Number.isInteger(self)) return list
  const parentOf = new Map(list.map((p) => [Number(p.id), p.parent_id == null ? null : Number(p.parent_id)]))
  const underSelf = (id) => {
    const seen = new Set()
    let cur = id
    while (cur != null && !seen.has(cur)) {
      if (cur === self) return true
      seen.add(cur)
      cur = parentOf.get(cur) ?? null
    }
    return false
  }
  return list.filter((p) => !underSelf(Number(p.id)))
}
