import { describe, expect, it } from 'vitest'
import {
  entryScript, filterCounts, filterPlugins, isActive, pluginList, words,
} from '../../src/screens/plugins/plugin_logic.js'

// A list as the server gives it, with the flags a manifest may carry.
const list = [
  { id: 'alpha', is_active: true, enabled: true },
  { id: 'beta', is_active: false, enabled: false },
  // An older answer with `enabled` alone.
  { id: 'gamma', enabled: true },
  { id: 'delta', enabled: false },
  // `is_active` is the state of the sandbox; it wins over `enabled`.
  { id: 'eps', is_active: false, enabled: true },
  { id: 'zeta' },
]

describe('the plugin filter', () => {
  it.each([
    ['all', ['alpha', 'beta', 'gamma', 'delta', 'eps', 'zeta']],
    ['active', ['alpha', 'gamma']],
    ['inactive', ['beta', 'delta', 'eps', 'zeta']],
    ['no such filter', ['alpha', 'beta', 'gamma', 'delta', 'eps', 'zeta']],
  ])('%s shows %j, in the server order', (filter, ids) => {
    expect(filterPlugins(list, filter).map((p) => p.id)).toEqual(ids)
  })

  it('counts what each filter shows', () => {
    expect(filterCounts(list)).toEqual({ all: 6, active: 2, inactive: 4 })
    expect(filterCounts([])).toEqual({ all: 0, active: 0, inactive: 0 })
    expect(filterCounts(null)).toEqual({ all: 0, active: 0, inactive: 0 })
  })

  it.each([[{ is_active: 'true' }], [{ enabled: 1 }], [null], ['alpha']])('%j is not active', (p) => {
    expect(isActive(p)).toBe(false)
  })
})

describe('the plugin list answer', () => {
  it.each([
    ['a bare list', [{ id: 'a' }, { id: 'b' }], ['a', 'b']],
    ['a list under "list"', { list: [{ id: 'a' }] }, ['a']],
    ['a list under "items"', { items: [{ id: 'b' }] }, ['b']],
    ['entries without an id dropped', [{ id: '' }, { name: 'x' }, null, 'c', { id: 'd' }], ['d']],
    ['no list', { code: 0, message: 'x' }, []],
    ['null', null, []],
  ])('%s', (_, data, ids) => {
    expect(pluginList(data).map((p) => p.id)).toEqual(ids)
  })
})

describe("a manifest's facts", () => {
  it.each([
    [['storage', ' http ', '', '  ', 7, null], ['storage', 'http']],
    [null, []],
    [undefined, []],
    ['storage', []],
  ])('words of %j are %j', (input, want) => {
    expect(words(input)).toEqual(want)
  })

  it.each([
    [{ backend_script: 'server/main.js' }, 'server/main.js'],
    [{ backend_script: '' }, 'backend.js'],
    [{}, 'backend.js'],
  ])('the entry script of %j is %s', (p, want) => {
    expect(entryScript(p)).toBe(want)
  })
})
