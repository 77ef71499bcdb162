// Media clean-up: which orphan files a selection removes, and the figures
// shown for it.

// Outside links one broken-link scan checks at most (the server's limit).
export const MAX_EXTERNAL_CHECKS = 40

// The "paths" of the clean-up call: the public paths of the orphans whose
// path is selected, in list order, each once. A selected path no longer in
// the list (a scan ran since) is not sent.
export function orphanPaths(orphans, selected) {
  const chosen = selected instanceof Set ? selected : new Set(selected || [])
  const out = []
  const seen = new Set()
  for (const item of Array.isArray(orphans) ? orphans : []) {
    const path = String(item?.file_path ?? '')
    if (path === '' || !chosen.has(path) || seen.has(path)) continue
    seen.add(path)
    out.push(path)
  }
  return out
}

// The bytes the selected orphans take.
export function selectedBytes(orphans, selected) {
  const chosen = new Set(orphanPaths(orphans, selected))
  let sum = 0
  for (const item of Array.isArray(orphans) ? orphans : []) {
    if (chosen.delete(String(item?.file_path ?? ''))) sum += Math.max(0, Number(item.file_size) || 0)
  }
  return sum
}

// The selection after "select all" is toggled: every listed path, or none
// when all were selected.
export function toggleAll(orphans, selected) {
  const all = orphanPaths(orphans, new Set((orphans || []).map((o) => String(o?.file_path ?? ''))))
  const chosen = selected instanceof Set ? selected : new Set(selected || [])
  return all.length > 0 && all.every((p) => chosen.has(p)) ? new Set() : new Set(all)
}
