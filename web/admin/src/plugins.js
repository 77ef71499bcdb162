// The plugin store (active plugins and their UI declarations) and the slot
// loader that brings plugin UI modules into the frame.
import { reactive } from 'vue'
import { api } from './api.js'
import { loadIconGlobal } from './globals.js'

export const LOAD_TIMEOUT_MS = 10000

const defaultExports = { 'admin.menu': 'Page', 'dashboard.widget': 'Widget' }

// The export a slot's module gives its component under, when the slot
// names none.
export function defaultExportName(slotType) {
  return defaultExports[slotType] ?? 'Panel'
}

function uiSlots(plugin) {
  const ui = plugin && plugin.ui
  if (!ui || typeof ui !== 'object') return []
  return Array.isArray(ui.slots) ? ui.slots : []
}

// Every slot of type `slotType` of the given plugins, with the plugin's id
// and name, the module URL and the export name filled in, sorted by order
// (default 100, ascending; equal orders keep the plugins' order).
export function slotsOf(plugins, slotType) {
  const out = []
  for (const p of plugins || []) {
    for (const slot of uiSlots(p)) {
      if (!slot || slot.type !== slotType) continue
      const order = Number.isFinite(Number(slot.order)) && slot.order !== null && slot.order !== ''
        ? Number(slot.order)
        : 100
      out.push({
        ...slot,
        plugin_id: p.id,
        plugin_name: p.name,
        entry: slot.entry || p.ui.entry || `/plugins/${p.id}/ui/dist/index.js`,
        component: slot.component || defaultExportName(slotType),
        order,
      })
    }
  }
  return out.map((s, i) => [s, i]).sort((a, b) => a[0].order - b[0].order || a[1] - b[1]).map(([s]) => s)
}

// The module URL with "_t" carrying the time, so a rebuilt plugin is seen.
export function withTimestamp(url, nowMs) {
  return url + (url.includes('?') ? '&' : '?') + '_t=' + nowMs
}

// The component a module gives under `name`: the named export, else that
// name on the default export, else the default export.
export function pickExport(mod, name) {
  if (mod && mod[name] != null) return mod[name]
  const def = mod ? mod.default : undefined
  if (def && typeof def === 'object' && def[name] != null) return def[name]
  return def
}

export function createSlotLoader({
  // A plugin's module may use window.LucideVueNext as it is evaluated.
  importer = (url) => loadIconGlobal().catch(() => {}).then(() => import(/* @vite-ignore */ url)),
  now = () => Date.now(),
  timeoutMs = LOAD_TIMEOUT_MS,
} = {}) {
  // One load per URL and export name; a failed load may be tried again.
  const cache = new Map()
  return function load(entry, exportName) {
    const key = entry + '\n' + exportName
    if (cache.has(key)) return cache.get(key)
    let timer
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('timed out after ' + timeoutMs + ' ms')), timeoutMs)
    })
    const loading = Promise.race([importer(withTimestamp(entry, now())), timeout])
      .then((mod) => {
        const component = pickExport(mod, exportName)
        if (!component) throw new Error('no export ' + exportName)
        return component
      })
      .finally(() => clearTimeout(timer))
    cache.set(key, loading)
    loading.catch(() => cache.delete(key))
    return loading
  }
}

export const loadSlotComponent = createSlotLoader()

export const pluginStore = reactive({ plugins: [], loaded: false })

// Reads the active plugins: the active-UI list, else the plugin list's
// active entries, else none (no error shown for either).
export async function loadPlugins(client = api) {
  let list = []
  try {
    const data = await client.get('/admin/plugins/active-ui')
    list = Array.isArray(data) ? data : []
  } catch {
    try {
      const data = await client.get('/admin/plugins')
      const all = Array.isArray(data) ? data : Array.isArray(data?.list) ? data.list : []
      list = all.filter((p) => p && (p.is_active || p.enabled))
    } catch {
      list = []
    }
  }
  pluginStore.plugins = list
  pluginStore.loaded = true
  return list
}

export function getActiveSlots(slotType) {
  return slotsOf(pluginStore.plugins, slotType)
}
