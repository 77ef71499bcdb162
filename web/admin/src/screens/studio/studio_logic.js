// The studio's rules apart from its views: explorer paging, the preview
// address, the quick links, which files open in the code tab and what the
// copilot is sent.

export const EXPLORER_PAGE_SIZE = 20

// The widths the preview frame offers; null fills the space there is.
export const DEVICES = [
  { key: 'desktop', width: null },
  { key: 'tablet', width: 768 },
  { key: 'mobile', width: 375 },
]

export const MODES = ['theme', 'page', 'post']

// GET /admin/posts for one explorer page of pages or posts.
export function explorerPath(type, page) {
  const q = new URLSearchParams({ type: type === 'page' ? 'page' : 'post', page: String(page), page_size: String(EXPLORER_PAGE_SIZE) })
  return '/admin/posts?' + q.toString()
}

// One explorer list after the reply for its page `page`: the items so far
// and this page's (an item already listed is not listed twice), the total,
// and whether there is more to load.
export function mergeExplorerPage(list, data, page) {
  const have = page <= 1 ? [] : Array.isArray(list?.items) ? list.items : []
  const incoming = Array.isArray(data?.items) ? data.items : []
  const seen = new Set(have.map((item) => item.id))
  const items = have.concat(incoming.filter((item) => item && !seen.has(item.id)))
  const total = Number.isFinite(Number(data?.total)) && data?.total !== null ? Number(data.total) : items.length
  return { items, total, page, more: incoming.length > 0 && items.length < total }
}

// A permalink fit to be a path of this site: one leading "/" (not "//" or
// "/\", which a browser reads as another host) and no control characters;
// '' otherwise.
export function sitePath(value) {
  const link = typeof value === 'string' ? value.trim() : ''
  if (!link.startsWith('/') || link.startsWith('//') || link.startsWith('/\\')) return ''
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(link)) return ''
  return link
}

// The path the preview shows for a mode: a page's or post's permalink,
// else the address the site answers for its id; the front page in theme
// mode.
export function previewPath(mode, item) {
  if (mode !== 'page' && mode !== 'post') return '/'
  const link = sitePath(item?.permalink)
  if (link) return link
  const id = Number(item?.id)
  if (!Number.isInteger(id) || id <= 0) return '/'
  return mode === 'page' ? '/?p=' + id : '/archives/' + id
}

// The preview frame's address, always on the site's own `origin` (the
// block inspector reads the frame's document, so it must never be another
// site's): the mode's path plus _studio_preview, _t and, when there is
// one, _preview_token.
export function previewAddress({ origin, mode, item, themeId, token, stamp }) {
  const home = new URL('/', origin)
  let url = new URL(previewPath(mode, item), home)
  if (url.origin !== home.origin) url = home
  url.searchParams.set('_studio_preview', String(themeId ?? ''))
  url.searchParams.set('_t', String(stamp))
  if (token) url.searchParams.set('_preview_token', token)
  return url.toString()
}

// A time stamp for the next refresh: the clock, but always later than the
// last one, so two refreshes in one millisecond still load anew.
export function nextStamp(previous, now = Date.now()) {
  return Math.max(now, (Number(previous) || 0) + 1)
}

// The quick links, by the default theme's file names.
export const QUICK_LINKS = [
  { key: 'header', path: 'views/layouts/header.html' },
  { key: 'footer', path: 'views/layouts/footer.html' },
  { key: 'base', path: 'views/layouts/base.html' },
  { key: 'style', path: 'assets/css/style.css' },
]

// The paths of every file (not folder) of a file tree.
export function filePaths(tree) {
  const out = new Set()
  const walk = (nodes) => {
    if (!Array.isArray(nodes)) return
    for (const node of nodes) {
      if (!node || typeof node !== 'object') continue
      if (node.is_dir) walk(node.children)
      else if (typeof node.path === 'string') out.add(node.path)
    }
  }
  walk(tree)
  return out
}

// The quick links whose file the theme has.
export function quickLinks(tree) {
  const files = filePaths(tree)
  return QUICK_LINKS.filter((link) => files.has(link.path))
}

// The text files the code tab opens (the theme file service's list of
// editable types); anything else, an image, stays closed.
const EDITABLE = ['.html', '.css', '.js', '.json', '.toml', '.txt']

export function isEditable(path) {
  const p = String(path ?? '').toLowerCase()
  return EDITABLE.some((ext) => p.endsWith(ext))
}

// The CodeMirror language of a file, or '' for plain text.
export function fileLanguage(path) {
  const p = String(path ?? '').toLowerCase()
  if (p.endsWith('.html') || p.endsWith('.htm')) return 'html'
  if (p.endsWith('.css')) return 'css'
  if (p.endsWith('.js') || p.endsWith('.mjs')) return 'javascript'
  if (p.endsWith('.json')) return 'json'
  return ''
}

// The key of an open document: a theme file or a page's or post's HTML.
export function fileKey(path) {
  return 'file:' + path
}
export function contentKey(id) {
  return 'content:' + id
}

// The body of POST /admin/themes/{id}/copilot, or null when there is
// nothing to ask. A message of images alone asks `defaultPrompt`; page and
// post modes name their item; a targeted block goes with its selector.
export function copilotBody({ prompt, images = [], mode, pageId, target, defaultPrompt }) {
  let text = String(prompt ?? '').trim()
  if (text === '' && images.length > 0) text = defaultPrompt
  if (!text) return null
  const contentMode = mode === 'page' || mode === 'post'
  const body = {
    prompt: text,
    images: images.map(({ mime_type, data }) => ({ mime_type, data })),
    apply: true,
    mode: contentMode ? mode : 'theme',
  }
  if (contentMode && Number(pageId) > 0) body.page_id = Number(pageId)
  if (target && typeof target.html === 'string' && target.html.trim() !== '') {
    body.target_block_html = target.html
    body.target_block_selector = String(target.selector ?? '')
  }
  return body
}

// The files a copilot answer changed, each with its text before and
// after; a page change is one more entry, before being the HTML the studio
// had for that item (`contentBefore`).
export function answerChanges(answer, contentBefore = '') {
  const out = []
  for (const change of Array.isArray(answer?.changes) ? answer.changes : []) {
    if (!change || typeof change.path !== 'string' || change.path === '') continue
    out.push({
      kind: 'file',
      path: change.path,
      action: change.action || 'modify',
      before: typeof change.original_content === 'string' ? change.original_content : '',
      after: typeof change.content === 'string' ? change.content : '',
    })
  }
  const page = answer?.page_change
  if (page && typeof page === 'object' && typeof page.content_html === 'string') {
    out.push({
      kind: 'content',
      id: Number(page.id) || 0,
      title: typeof page.title === 'string' ? page.title : '',
      permalink: typeof page.permalink === 'string' ? page.permalink : '',
      before: String(contentBefore ?? ''),
      after: page.content_html,
    })
  }
  return out
}

// The body of PUT /admin/posts/{id} for HTML edited as code: the HTML and
// the one-block document the server compiles it from, as the editor saves.
export function contentSaveBody(html) {
  const text = String(html ?? '')
  return { content_html: text, content_json: { type: 'doc', content: [{ type: 'htmlBlock', attrs: { html: text } }] } }
}

// The HTML of a post read (GET /admin/posts/{id} answers { post, … }).
export function postHtml(data) {
  const post = data && typeof data === 'object' && data.post && typeof data.post === 'object' ? data.post : data
  return typeof post?.content_html === 'string' ? post.content_html : ''
}
