// The install or update of one package from the feed, asked first.
import { api } from '../../api.js'
import { alertDialog, confirmDialog } from '../../dialog.js'
import { t } from '../../i18n/index.js'
import { loadPlugins } from '../../plugins.js'
import { packageBody } from './release.js'

// Resolves true when the package was installed.
export async function installPackage(kind, item, { isDev, typedUrl }) {
  const ok = await confirmDialog({
    title: item.action === 'update' ? t('updates.update') : t('updates.install'),
    message: t('updates.installConfirm', { name: item.name || item.id, version: item.version }),
    tone: 'warning',
  })
  if (!ok) return false
  try {
    const r = await api.post('/admin/updates/apply-package', packageBody(kind, item.id, window.location.hostname, isDev, typedUrl))
    // A new or updated plugin may bring menu entries and slots.
    if (kind === 'plugin') await loadPlugins()
    alertDialog({ title: t('common.notice'), message: t('updates.installDone', { name: item.name || item.id, version: r?.version ?? item.version }), tone: 'info' })
    return true
  } catch (e) {
    alertDialog({ title: t('common.error'), message: e.message, tone: 'danger' })
    return false
  }
}
