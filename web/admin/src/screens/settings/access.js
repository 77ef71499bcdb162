// Which settings tabs a role may change. The server's guards stay the
// authority; the screen only keeps a user from filling in a form that
// would be refused.
import { isAdminRole, isViewerRole } from '../../roles.js'

export const TABS = ['general', 'permalinks', 'ai', 'hooks', 'cache', 'scheduler']
export const OPTION_TABS = ['general', 'permalinks', 'hooks']

// The tab a `?tab=` value opens: one of TABS, else the first.
export function tabOf(query) {
  return TABS.includes(query) ? query : TABS[0]
}

// True when `role` sees `tab` read-only: viewers see the option forms and
// every action read-only; the AI configuration is written by administrators
// alone (PUT answers others 403).
export function readOnlyTab(tab, role) {
  if (isViewerRole(role)) return true
  if (tab === 'ai') return !isAdminRole(role)
  return false
}

// The cloud binding routes answer administrators only.
export function showsCloudPanel(role) {
  return isAdminRole(role)
}
