// The installed plugins as the screen shows them, kept apart from the
// screen so they can be tested without a browser.

export const FILTERS = ['all', 'active', 'inactive']

// A plugin counts as active by its `is_active` flag, else by `enabled`.
export function isActive(plugin) {
  if (!plugin || typeof plugin !== 'object') return false
  if (typeof plugin.is_active === 'boolean') return plugin.is_active
  return plugin.enabled === true
}

// The list answer as an array of plugin objects: a bare list, or a list
// under "list" or "items"; anything else is empty.
export function pluginList(data) {
  const raw = Array.isArray(data) ? data : Array.isArray(data?.list) ? data.list : Array.isArray(data?.items) ? data.items : []
  return raw.filter((p) => p && typeof p === 'object' && typeof p.id === 'string' && p.id !== '')
}

// The plugins one filter shows, in the server's order; an unknown filter
// shows all of them.
export function filterPlugins(plugins, filter) {
  const list = Array.isArray(plugins) ? plugins : []
  if (filter === 'active') return list.filter(isActive)
  if (filter === 'inactive') return list.filter((p) => !isActive(p))
  return list
}

// How many plugins each filter shows.
export function filterCounts(plugins) {
  const list = Array.isArray(plugins) ? plugins : []
  const active = list.filter(isActive).length
  return { all: list.length, active, inactive: list.length - active }
}

// A manifest's list of words (permissions, dependencies): the texts that are
// not blank; null, a missing list or one of another type is empty.
export function words(list) {
  if (!Array.isArray(list)) return []
  return list.filter((w) => typeof w === 'string' && w.trim() !== '').map((w) => w.trim())
}

// The entry script the plugin's sandbox runs; the runtime's default when the
// manifest names none.
export function entryScript(plugin) {
  const s = typeof plugin?.backend_script === 'string' ? plugin.backend_script.trim() : ''
  return s !== '' ? s : 'backend.js'
}
