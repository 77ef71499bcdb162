// What the post and page lists share: the keyword box that searches after a
// pause or on Enter, and deleting an item after confirmation.
import { onBeforeUnmount, ref, watch } from 'vue'
import { api } from '../../api.js'
import { alertDialog, confirmDialog } from '../../dialog.js'
import { t } from '../../i18n/index.js'
import { refuseViewer } from '../../read_only.js'
import { previewUrl, viewsPublicAddress } from './list_logic.js'

export const KEYWORD_DELAY_MS = 300

// `keywordInput` is the box, `keyword` what is searched for.
export function useKeywordSearch(delayMs = KEYWORD_DELAY_MS) {
  const keywordInput = ref('')
  const keyword = ref('')
  let timer = null
  function applyKeyword() {
    clearTimeout(timer)
    timer = null
    keyword.value = keywordInput.value.trim()
  }
  watch(keywordInput, () => {
    clearTimeout(timer)
    timer = setTimeout(applyKeyword, delayMs)
  })
  onBeforeUnmount(() => clearTimeout(timer))
  return { keywordInput, keyword, applyKeyword }
}

// Resolves true once the post or page is deleted.
export async function deleteAfterConfirm(item) {
  if (refuseViewer()) return false
  const ok = await confirmDialog({
    title: t('common.delete'),
    message: t('common.confirmDelete', { name: item.title || item.slug || '#' + item.id }),
    confirmText: t('common.delete'),
    tone: 'danger',
  })
  if (!ok) return false
  try {
    await api.delete('/admin/posts/' + item.id)
  } catch (e) {
    alertDialog({ title: t('common.deleteFailed'), message: e?.message || t('common.deleteFailed'), tone: 'danger' })
    return false
  }
  return true
}

// "View" of a list row: a published item's link opens as it is; anything
// else opens its preview in a new tab, once a preview token is had. The tab
// is opened at once, while the click still allows it.
export async function viewItem(event, item, { open = (...a) => window.open(...a) } = {}) {
  if (viewsPublicAddress(item)) return
  event.preventDefault()
  const tab = open('', '_blank')
  try {
    const data = await api.get('/admin/studio/preview-token')
    const token = typeof data?.preview_token === 'string' ? data.preview_token : ''
    if (!token) throw new Error(t('editor.previewFailed'))
    if (!tab) return
    tab.opener = null
    tab.location.href = previewUrl(item, token)
  } catch (e) {
    tab?.close()
    alertDialog({ title: t('common.error'), message: e?.message || t('editor.previewFailed'), tone: 'danger' })
  }
}

export function statusText(status) {
  if (status === 'published') return t('common.published')
  if (status === 'draft') return t('common.draft')
  return status
}
