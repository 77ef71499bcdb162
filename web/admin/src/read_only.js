// Viewers may look but not change: a screen refuses in the browser, with
// one notice, before any request is sent (the server refuses them too).
import { alertDialog } from './dialog.js'
import { t } from './i18n/index.js'
import { session } from './session.js'

// True, after the notice, when the signed-in user may not write.
export function refuseViewer() {
  if (!session.isViewer.value) return false
  alertDialog({ title: t('common.notice'), message: t('common.readOnly'), tone: 'warning' })
  return true
}
