import { describe, expect, it } from 'vitest'
import { buildMenu } from '../../src/screens.js'
import { TOOL_TABS, toolTab } from '../../src/screens/tools/tabs.js'

describe('the toolbox tabs', () => {
  it('are the seven keys, and the menu links to each of them', () => {
    const keys = ['db', 'redirects', 'rootfiles', 'cleanup', 'kernel', 'security', 'apis']
    expect(TOOL_TABS.map((t) => t.tab)).toEqual(keys)
    const items = buildMenu({ isAdmin: true }).find((g) => g.key === 'tools').items
    expect(items.map((i) => [i.key, i.to.path, i.to.query.tab])).toEqual(keys.map((k) => ['tools:' + k, '/tools', k]))
  })

  it.each([
    ['redirects', 'redirects'],
    ['apis', 'apis'],
    [undefined, 'db'],
    ['', 'db'],
    ['database', 'db'], // an old link opens the first tab
    ['root-files', 'db'],
    [['kernel', 'db'], 'kernel'],
  ])('?tab=%j opens %s', (value, want) => {
    expect(toolTab(value)).toBe(want)
  })
})
