// Reading the editor's stored documents in the content flows.

// A stored content_json, parsed when it comes as text.
export const asDocument = (v) => (typeof v === 'string' ? JSON.parse(v) : v)

// The nodes of a document, depth first.
export function nodesOf(doc) {
  const out = []
  const walk = (n) => {
    if (!n || typeof n !== 'object') return
    out.push(n)
    for (const c of Array.isArray(n.content) ? n.content : []) walk(c)
  }
  walk(doc)
  return out
}
