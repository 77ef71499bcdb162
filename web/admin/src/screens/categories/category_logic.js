import { FALLBACK_LANGUAGE } from '../../site_languages.js'

// Categories as a tree, the parent choice and the public address, without
// the screen. Stored data may hold a parent loop: every walk here keeps the
// ids it has seen, so a loop ends it instead of hanging the page.

function parentOf(term) {
  const p = term?.parent_id
  return p === null || p === undefined || p === 0 ? null : p
}

// The terms in tree order, each with its depth: roots first in the given
// order, each followed by its children. A term whose parent is missing sits
// at the top level, and so does the first term met of a loop.
export function categoryTree(terms) {
  const list = Array.isArray(terms) ? terms : []
  const ids = new Set(list.map((term) => term.id))
  const children = new Map()
  for (const term of list) {
    const p = parentOf(term)
    if (p !== null && ids.has(p) && p !== term.id) {
      if (!children.has(p)) children.set(p, [])
      children.get(p).push(term)
    }
  }
  const out = []
  const seen = new Set()
  const visit = (term, depth) => {
    if (seen.has(term.id)) return
    seen.add(term.id)
    out.push({ term, depth })
    for (const child of children.get(term.id) || []) visit(child, depth + 1)
  }
  for (const term of list) {
    const p = parentOf(term)
    if (p === null || !ids.has(p) || p === term.id) visit(term, 0)
  }
  for (const term of list) visit(term, 0) // what only a loop reaches
  return out
}

// The id and the ids of all its descendants.
export function descendantIds(terms, id) {
  const list = Array.isArray(terms) ? terms : []
  const out = new Set([id])
  const queue = [id]
  while (queue.length > 0) {
    const current = queue.shift()
    for (const term of list) {
      if (parentOf(term) === current && !out.has(term.id)) {
        out.add(term.id)
        queue.push(term.id)
      }
    }
  }
  return out
}

// The parents a term may take, in tree order: every term but itself and its
// descendants (a new term, id null, may take any).
export function parentChoices(terms, id = null) {
  const excluded = id === null || id === undefined ? new Set() : descendantIds(terms, id)
  return categoryTree(terms).filter(({ term }) => !excluded.has(term.id))
}

// One path segment escaped as the server escapes it: all but letters,
// digits and "-._~$&+:=@" as %XX.
export function pathSegment(text) {
  return encodeURIComponent(String(text ?? ''))
    .replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase())
    .replace(/%(24|26|2B|3A|3D|40)/g, (whole) => decodeURIComponent(whole))
}

const trimSlashesAndSpaces = (s) => String(s ?? '').replace(/^[/ ]+|[/ ]+$/g, '')
const optionText = (options, key) => (typeof options?.[key] === 'string' ? options[key] : '')

function isDefaultLanguage(lang, options) {
  const l = String(lang ?? '').trim().toLowerCase()
  if (l === '') return true
  const def = optionText(options, 'default_language').trim().toLowerCase() || 'zh'
  return l === def || (l.startsWith('zh') && def.startsWith('zh'))
}

// The public category page: the language prefix ("/en" unless the term's
// language is the site's default), the category base (option
// "category_base", else "category") and the slug.
export function categoryUrl(term, options = {}) {
  const base = trimSlashesAndSpaces(optionText(options, 'category_base')) || 'category'
  const lang = String(term?.lang ?? '').trim()
  // Escaped, so that a stored language such as "/evil.example" cannot turn
  // the link into one to another host.
  const prefix = isDefaultLanguage(lang, options) ? '' : '/' + pathSegment(lang.toLowerCase())
  const path = '/' + base.split('/').map(pathSegment).join('/') + '/' + pathSegment(trimSlashesAndSpaces(term?.slug))
  return prefix + path
}

// The body of a create (with the taxonomy) or an update: every field, so
// that an update never leaves the server to clear one that was not sent. A
// blank language is `defaultLang`, the site's default.
export function termBody(form, { create = false, defaultLang = FALLBACK_LANGUAGE } = {}) {
  const parent = form.parent_id === '' || form.parent_id === null || form.parent_id === undefined ? null : Number(form.parent_id)
  const body = {
    name: String(form.name ?? '').trim(),
    slug: String(form.slug ?? '').trim(),
    lang: String(form.lang ?? '').trim() || defaultLang,
    description: String(form.description ?? '').trim(),
    parent_id: Number.isFinite(parent) ? parent : null,
  }
  return create ? { ...body, taxonomy: 'category' } : body
}
