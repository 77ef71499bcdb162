// The before/after view of one changed file: its lines marked kept, added
// or removed, long runs of kept lines folded to a few lines of context.
import { diffLines } from 'diff'

function lines(value) {
  const parts = value.split('\n')
  // The text after the last line break is a line only when it is not empty.
  if (parts.length > 1 && parts[parts.length - 1] === '') parts.pop()
  return parts
}

// Rows { type: 'same' | 'add' | 'del', text } and, for a folded run,
// { type: 'skip', count }. `context` kept lines stay beside each change.
export function diffRows(before, after, context = 3) {
  const rows = []
  for (const part of diffLines(String(before ?? ''), String(after ?? ''))) {
    const type = part.added ? 'add' : part.removed ? 'del' : 'same'
    for (const text of lines(part.value)) rows.push({ type, text })
  }
  const changed = rows.map((r) => r.type !== 'same')
  if (!changed.includes(true)) return rows.length ? [{ type: 'skip', count: rows.length }] : []
  const near = rows.map((_, i) => {
    for (let j = Math.max(0, i - context); j <= Math.min(rows.length - 1, i + context); j++) if (changed[j]) return true
    return false
  })
  const out = []
  for (let i = 0; i < rows.length; i++) {
    if (near[i]) {
      out.push(rows[i])
      continue
    }
    const last = out[out.length - 1]
    if (last && last.type === 'skip') last.count++
    else out.push({ type: 'skip', count: 1 })
  }
  return out
}

// The counts shown beside a file's name.
export function diffCounts(rows) {
  let added = 0
  let removed = 0
  for (const r of rows) {
    if (r.type === 'add') added++
    else if (r.type === 'del') removed++
  }
  return { added, removed }
}
