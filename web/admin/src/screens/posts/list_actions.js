// What the post and page lists share: the keyword box that searches after a
// pause or on Enter, and deleting an item after confirmation.
import { onBeforeUnmount, ref, watch } from 'vue'
import { api } from '../../api.js'
import { alertDialog, confirmDialog } from '../../dialog.js'
import { t } from '../../i18n/index.js'
import { refuseViewer } from '../../read_only.js'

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

export function statusText(status) {
  if (status === 'published') return t('common.published')
  if (status === 'draft') return t('common.draft')
  return status
}
