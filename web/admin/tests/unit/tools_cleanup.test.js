import { describe, expect, it } from 'vitest'
import { orphanPaths, selectedBytes, toggleAll } from '../../src/screens/tools/cleanup.js'

const orphans = [
  { id: 0, file_name: 'a.png', file_path: '/uploads/2026/01/a.png', file_size: 100, in_db: false },
  { id: 9, file_name: 'b.jpg', file_path: '/uploads/2026/01/b.jpg', file_size: 2000, in_db: true },
  { id: 0, file_name: 'c.txt', file_path: '/uploads/c.txt', file_size: 5, in_db: false },
]

describe('orphanPaths', () => {
  it.each([
    [['/uploads/c.txt', '/uploads/2026/01/a.png'], ['/uploads/2026/01/a.png', '/uploads/c.txt']], // list order
    [[], []],
    [['/uploads/gone.png'], []], // no longer listed: not sent
    [['/uploads/c.txt', '/uploads/c.txt'], ['/uploads/c.txt']],
  ])('selection %j sends %j', (selected, want) => {
    expect(orphanPaths(orphans, new Set(selected))).toEqual(want)
    expect(orphanPaths(orphans, selected)).toEqual(want)
  })

  it('sends a path listed twice once, and skips rows without a path', () => {
    const list = [...orphans, { ...orphans[0] }, { file_name: 'x', file_path: '' }]
    expect(orphanPaths(list, new Set(['/uploads/2026/01/a.png', '']))).toEqual(['/uploads/2026/01/a.png'])
    expect(orphanPaths(null, new Set(['/uploads/c.txt']))).toEqual([])
  })
})

describe('selectedBytes', () => {
  it('adds the sizes of what would be sent, each file once', () => {
    expect(selectedBytes(orphans, new Set(['/uploads/2026/01/b.jpg', '/uploads/c.txt', '/uploads/gone']))).toBe(2005)
    expect(selectedBytes([...orphans, orphans[2]], new Set(['/uploads/c.txt']))).toBe(5)
  })
})

describe('toggleAll', () => {
  it('selects every listed file, and clears when all were selected', () => {
    const all = toggleAll(orphans, new Set(['/uploads/c.txt']))
    expect([...all]).toEqual(orphans.map((o) => o.file_path))
    expect(toggleAll(orphans, all).size).toBe(0)
    expect(toggleAll([], new Set()).size).toBe(0)
  })
})
