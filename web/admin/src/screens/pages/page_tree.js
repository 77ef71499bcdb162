// The page list's tree order and its front-page and posts-page badges.

function parentOf(page) {
  const p = Number(page?.parent_id)
  return Number.isFinite(p) && p > 0 ? p : 0
}

function order(page) {
  const n = Number(page?.menu_order)
  return Number.isFinite(n) ? n : 0
}

function bySiblingOrder(a, b) {
  return order(a) - order(b) || Number(a.id) - Number(b.id)
}

// The pages in tree order: each parent before its children, siblings by
// menu order (then id), each row with its depth. Stored data can hold what
// the editor refuses: a page whose parent is not in the list is shown at
// the top level as an orphan, and the pages of a parent loop (a page its
// own ancestor) at the top level flagged as a loop; their other children
// stay under them. Every page is listed exactly once.
export function pageTree(pages) {
  const list = Array.isArray(pages) ? pages.filter((p) => p && p.id != null) : []
  const byId = new Map(list.map((p) => [Number(p.id), p]))

  // Members of loops: walk each chain of parents once; a walk that meets a
  // page of its own chain found a loop from that page on.
  const inLoop = new Set()
  const settled = new Set()
  for (const start of list) {
    const chain = []
    const onChain = new Map()
    let id = Number(start.id)
    while (id && byId.has(id) && !settled.has(id)) {
      if (onChain.has(id)) {
        for (const member of chain.slice(onChain.get(id))) inLoop.add(member)
        break
      }
      onChain.set(id, chain.length)
      chain.push(id)
      id = parentOf(byId.get(id))
    }
    for (const member of chain) settled.add(member)
  }

  const roots = []
  const children = new Map()
  const flags = new Map()
  for (const p of list) {
    const id = Number(p.id)
    const parent = parentOf(p)
    if (inLoop.has(id)) {
      flags.set(id, 'loop')
      roots.push(p)
    } else if (parent === 0) {
      roots.push(p)
    } else if (!byId.has(parent)) {
      flags.set(id, 'orphan')
      roots.push(p)
    } else {
      if (!children.has(parent)) children.set(parent, [])
      children.get(parent).push(p)
    }
  }

  const rows = []
  const seen = new Set()
  const visit = (page, depth) => {
    const id = Number(page.id)
    if (seen.has(id)) return
    seen.add(id)
    const flag = flags.get(id)
    rows.push({ page, depth, orphan: flag === 'orphan', loop: flag === 'loop' })
    for (const child of (children.get(id) || []).sort(bySiblingOrder)) visit(child, depth + 1)
  }
  for (const root of roots.sort(bySiblingOrder)) visit(root, 0)
  return rows
}

function pageId(value) {
  const n = typeof value === 'string' && value.trim() !== '' ? Number(value.trim()) : value
  return typeof n === 'number' && Number.isInteger(n) && n > 0 ? n : 0
}

// An option that holds an object from language to page id; the store may
// hand it back as the object or as its JSON text.
function langMap(value) {
  let v = value
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v)
    } catch {
      return {}
    }
  }
  return v && typeof v === 'object' && !Array.isArray(v) ? v : {}
}

const KINDS = [
  { kind: 'front', idKey: 'page_on_front', mapKey: 'page_on_front_by_lang' },
  { kind: 'posts', idKey: 'page_for_posts', mapKey: 'page_for_posts_by_lang' },
]

// The badges of a page from the options: for the front page and the posts
// page, one badge when it is the site-wide choice and one listing the
// languages whose own choice it is. Ids may be numbers or numeric text;
// 0 and anything else unreadable is no choice.
export function staticPageBadges(options, id) {
  const own = pageId(id)
  const out = []
  if (!own) return out
  for (const { kind, idKey, mapKey } of KINDS) {
    if (pageId(options?.[idKey]) === own) out.push({ kind, langs: [] })
    const langs = Object.entries(langMap(options?.[mapKey]))
      .filter(([lang, value]) => lang.trim() !== '' && pageId(value) === own)
      .map(([lang]) => lang)
      .sort()
    if (langs.length > 0) out.push({ kind, langs })
  }
  return out
}

// The template a page uses, when the reply holds its meta (an object or
// its JSON text); "" when it cannot be told.
export function pageTemplate(page) {
  let meta = page?.meta
  if (typeof meta === 'string') {
    try {
      meta = JSON.parse(meta)
    } catch {
      return ''
    }
  }
  if (!meta || typeof meta !== 'object') return ''
  const name = typeof meta._page_template === 'string' ? meta._page_template.trim() : ''
  return name || 'default'
}
