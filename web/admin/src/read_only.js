// Viewers may look but not change: a screen refuses in the browser, with
// one notice, before any request is sent (the server refuses them too).
import { computed } from 'vue'
import { alertDialog } from './dialog.js'
import { t } from './i18n/index.js'
import { session } from './session.js'

// Whether the signed-in user may write: for viewers, screens leave out the
// controls that only write.
export const canWrite = computed(() => !session.isViewer.value)

// True, after the notice, when the signed-in user may not write.
export function refuseViewer() {
  if (!session.isViewer.value) return false
  alertDialog({ title: t('common.notice'), message: t('common.readOnly'), tone: 'warning' })
  return true
}
