import { afterEach, describe, expect, it, vi } from 'vitest'
import { createSlotLoader, loadPlugins, pickExport, pluginStore, slotsOf, withTimestamp } from '../../src/plugins.js'

const plugins = [
  {
    id: 'alpha',
    name: 'Alpha',
    ui: {
      entry: '/plugins/alpha/ui/main.js',
      slots: [
        { type: 'dashboard.widget', title: 'late', order: 300 },
        { type: 'dashboard.widget', title: 'plain' },
        { type: 'admin.menu', title: 'Alpha page' },
        { type: 'editor.inspector.tab', title: 'tab', component: 'Inspector', entry: '/x.js?v=2', order: 5 },
      ],
    },
  },
  { id: 'beta', name: 'Beta', ui: { slots: [{ type: 'dashboard.widget', title: 'early', order: 1 }, { type: 'admin.menu' }] } },
  { id: 'gamma', name: 'Gamma', ui: { slots: [{ type: 'dashboard.widget', title: 'also plain', order: 100 }] } },
  { id: 'no-ui', name: 'Nothing' },
]

describe('slotsOf', () => {
  it('fills in plugin, entry and export defaults and sorts by order', () => {
    const widgets = slotsOf(plugins, 'dashboard.widget')
    expect(widgets.map((s) => s.title)).toEqual(['early', 'plain', 'also plain', 'late'])
    expect(widgets[0]).toMatchObject({
      plugin_id: 'beta',
      plugin_name: 'Beta',
      entry: '/plugins/beta/ui/dist/index.js',
      component: 'Widget',
      order: 1,
    })
    expect(widgets[1]).toMatchObject({ entry: '/plugins/alpha/ui/main.js', order: 100 })
  })
  it.each([
    ['admin.menu', 'Page'],
    ['dashboard.widget', 'Widget'],
    ['editor.inspector.tab', 'Inspector'], // named by the slot
    ['anything.else', undefined],
  ])('%s exports %s', (type, name) => {
    const found = slotsOf(plugins, type)
    if (name) expect(found[0].component).toBe(name)
    else expect(found).toEqual([])
  })
  it('gives Panel where neither the slot nor its type names an export', () => {
    expect(slotsOf([{ id: 'p', ui: { slots: [{ type: 'custom.area' }] } }], 'custom.area')[0].component).toBe('Panel')
  })
})

describe('the slot loader', () => {
  afterEach(() => vi.useRealTimers())

  it('adds _t with ? or &', () => {
    expect(withTimestamp('/a.js', 42)).toBe('/a.js?_t=42')
    expect(withTimestamp('/a.js?v=2', 42)).toBe('/a.js?v=2&_t=42')
  })

  it('takes the named export, else the name on the default export, else the default', () => {
    const A = { name: 'A' }
    const B = { name: 'B' }
    expect(pickExport({ Page: A, default: B }, 'Page')).toBe(A)
    expect(pickExport({ default: { Page: A } }, 'Page')).toBe(A)
    expect(pickExport({ default: B }, 'Page')).toBe(B)
    expect(pickExport({}, 'Page')).toBeUndefined()
  })

  it('loads a URL and export pair once, and tries a failed one again', async () => {
    const Page = { name: 'Page' }
    const importer = vi.fn(async (url) => {
      if (url.startsWith('/bad.js')) throw new Error('404')
      return { Page }
    })
    const load = createSlotLoader({ importer, now: () => 7 })
    expect(await load('/p.js', 'Page')).toBe(Page)
    expect(await load('/p.js', 'Page')).toBe(Page)
    expect(importer).toHaveBeenCalledTimes(1)
    expect(importer).toHaveBeenCalledWith('/p.js?_t=7')
    await expect(load('/bad.js', 'Page')).rejects.toThrow('404')
    await expect(load('/bad.js', 'Page')).rejects.toThrow('404')
    expect(importer).toHaveBeenCalledTimes(3)
  })

  it('gives up after the time-out', async () => {
    vi.useFakeTimers()
    const load = createSlotLoader({ importer: () => new Promise(() => {}), timeoutMs: 10000 })
    const p = load('/slow.js', 'Panel')
    const check = expect(p).rejects.toThrow(/timed out/)
    await vi.advanceTimersByTimeAsync(10000)
    await check
  })
})

describe('loadPlugins', () => {
  it('falls back to the active entries of the plugin list, else to none', async () => {
    const client = {
      get: vi.fn(async (path) => {
        if (path === '/admin/plugins/active-ui') throw new Error('Not Found')
        return [{ id: 'a', is_active: true }, { id: 'b', enabled: true }, { id: 'c' }]
      }),
    }
    expect((await loadPlugins(client)).map((p) => p.id)).toEqual(['a', 'b'])
    expect(pluginStore.loaded).toBe(true)

    const failing = { get: vi.fn(async () => { throw new Error('Not Found') }) }
    expect(await loadPlugins(failing)).toEqual([])
    expect(pluginStore.plugins).toEqual([])
  })
})
