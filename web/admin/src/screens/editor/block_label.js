// What the list view and the inspector call a block, in the interface
// language, and a short text to recognise it by.
import { t } from '../../i18n/index.js'
import { htmlText } from '../../editor/counts.js'
import { blockKind } from '../../editor/patterns.js'
import { KEPT_BLOCK, keptJson } from '../../editor/extensions.js'

export function blockLabel(node) {
  if (node.type.name === KEPT_BLOCK) return t('blocks.type.unknown', { type: String(keptJson(node.attrs)?.type ?? '?') })
  const kind = blockKind(node.type.name, node.attrs)
  if (!kind) return t('blocks.type.unknown', { type: node.type.name })
  const label = t('blocks.type.' + kind)
  return kind === 'heading' ? `${label} H${node.attrs.level}` : label
}

const SHORT = 60

export function blockSummary(node) {
  let text
  if (node.type.name === 'image') text = node.attrs.alt || String(node.attrs.src || '').split('/').pop()
  else if (['htmlBlock', 'rawHtml', 'customHtml'].includes(node.type.name)) text = htmlText(node.attrs.html) || node.textContent
  else text = node.textContent
  text = String(text || '').replace(/\s+/g, ' ').trim()
  return text.length > SHORT ? text.slice(0, SHORT - 1) + '…' : text
}
