// What the post and page lists send and link to, apart from their views.

export const POSTS_PAGE_SIZE = 15

// The query string of GET /admin/posts/summary. Empty filters are left
// out; paging is always sent unless the call asks for all items, since the
// server's own page size is not the list's.
export function summaryQuery({ page, pageSize, type, all, status, lang, keyword } = {}) {
  const q = new URLSearchParams()
  if (type) q.set('type', type)
  if (all) {
    q.set('all', 'true')
  } else {
    q.set('page', String(page || 1))
    q.set('page_size', String(pageSize || POSTS_PAGE_SIZE))
  }
  if (status) q.set('status', status)
  if (lang) q.set('lang', lang)
  const kw = String(keyword ?? '').trim()
  if (kw) q.set('keyword', kw)
  return '?' + q.toString()
}

// The items and total of a list reply; a reply of another shape lists
// nothing rather than breaking the screen.
export function summaryItems(data) {
  if (Array.isArray(data)) return { items: data, total: data.length }
  const items = Array.isArray(data?.items) ? data.items : Array.isArray(data?.list) ? data.list : []
  const total = Number.isFinite(Number(data?.total)) && data?.total !== null ? Number(data.total) : items.length
  return { items, total }
}

export function isPage(item) {
  return item?.type === 'page'
}

export function editPath(item) {
  return (isPage(item) ? '/pages/edit/' : '/posts/edit/') + item.id
}

// The public address of an item: its permalink, else the address the site
// answers for an item by id.
export function viewUrl(item) {
  const link = typeof item?.permalink === 'string' ? item.permalink.trim() : ''
  if (link) return link
  return isPage(item) ? '/?p=' + item.id : '/archives/' + item.id
}

// Whether "View" opens the public address: only a published item has
// one; the site answers anything else 404.
export function viewsPublicAddress(item) {
  return item?.status === 'published'
}

// The preview of an unpublished item: by its number, so that a translation
// draft sharing its source's slug shows itself, in its own language, with
// the studio's preview token that lets the site show drafts.
export function previewUrl(item, token) {
  const query = new URLSearchParams({ p: String(item.id) })
  const lang = typeof item?.lang === 'string' ? item.lang.trim() : ''
  if (lang) query.set('lang', lang)
  query.set('_preview_token', token)
  return '/?' + query.toString()
}

// Whether a translation draft is the untranslated copy the server makes
// while AI is off: that copy's title is the source's marked with the target
// language, "[EN] " + title, and nothing in it is translated.
export function isUntranslatedCopy(draft, sourceTitle, targetLang) {
  const mark = '[' + String(targetLang ?? '').toUpperCase() + '] '
  return typeof draft?.title === 'string' && draft.title === mark + String(sourceTitle ?? '')
}

// The theme the studio opens on: the active theme option, else "default"
// (what the server serves when the option is unset).
export function activeTheme(options) {
  const name = typeof options?.active_theme === 'string' ? options.active_theme.trim() : ''
  return name || 'default'
}

// The studio route for one item, in the item's page or post mode.
export function studioRoute(theme, item) {
  return {
    path: '/studio/' + encodeURIComponent(theme),
    query: { mode: isPage(item) ? 'page' : 'post', id: String(item.id) },
  }
}

// The date a row shows: publication for published items, else the last
// change.
export function itemDate(item) {
  return item?.published_at || item?.updated_at || item?.created_at || ''
}
