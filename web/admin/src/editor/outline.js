// The document outline: the heading nodes of a document (its JSON form) in
// order, each flagged when it skips a level on the way down.

// A heading's level as the server's compiler reads it: a number truncated
// toward zero and held to 1..6; anything else is 1.
export function headingLevel(attrs) {
  const level = attrs && typeof attrs.level === 'number' && Number.isFinite(attrs.level) ? Math.trunc(attrs.level) : 1
  return Math.min(6, Math.max(1, level))
}

// The text a reader sees in an inline run: text nodes joined as they stand,
// a line break as a space.
export function inlineText(node) {
  if (!node || typeof node !== 'object') return ''
  if (node.type === 'text') return typeof node.text === 'string' ? node.text : ''
  if (node.type === 'hardBreak') return ' '
  return Array.isArray(node.content) ? node.content.map(inlineText).join('') : ''
}

// Each heading as { level, text, skipped }. A heading is skipped when its
// level lies more than one below the heading before it. The post's title is
// the page's first-level heading, so the first heading is measured against
// level 1: an h2 opens well, an h3 skips a level.
export function outlineOf(doc) {
  const items = []
  let previous = 1
  const visit = (node) => {
    if (!node || typeof node !== 'object') return
    if (node.type === 'heading') {
      const level = headingLevel(node.attrs)
      items.push({ level, text: inlineText(node).trim(), skipped: level > previous + 1 })
      previous = level
      return
    }
    if (Array.isArray(node.content)) node.content.forEach(visit)
  }
  visit(doc)
  return items
}
