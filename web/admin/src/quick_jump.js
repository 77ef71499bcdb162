// The quick jump's pure parts: its key, the page filter and the posts of a
// list answer's data.

// Ctrl+K, or Cmd+K on macOS.
export function isQuickJumpKey(e, platform = '') {
  if (String(e.key).toLowerCase() !== 'k' || e.altKey || e.shiftKey) return false
  return /mac/i.test(platform) ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey
}

// The menu's pages whose text in the current language (or group name)
// holds the typed text, case-insensitively; all of them for no text.
export function matchPages(menu, typed, t) {
  const needle = String(typed || '').trim().toLowerCase()
  const out = []
  for (const group of menu) {
    const groupName = t(group.label)
    for (const item of group.items) {
      const title = item.text || t(item.label)
      if (!needle || title.toLowerCase().includes(needle) || groupName.toLowerCase().includes(needle)) {
        out.push({ key: item.key, title, group: groupName, to: item.to })
      }
    }
  }
  return out
}

export function postsOf(data) {
  if (Array.isArray(data)) return data
  if (data && typeof data === 'object') {
    for (const k of ['items', 'list', 'posts']) if (Array.isArray(data[k])) return data[k]
  }
  return []
}
