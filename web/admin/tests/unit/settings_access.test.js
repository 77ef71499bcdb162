import { describe, expect, it } from 'vitest'
import { TABS, readOnlyTab, showsCloudPanel, tabOf } from '../../src/screens/settings/access.js'
import { jobState, successCount } from '../../src/screens/settings/jobs.js'

describe('who changes which settings tab', () => {
  // Read-only per tab, in the order of TABS.
  it.each([
    ['admin', [false, false, false, false, false, false], true],
    ['editor', [false, false, true, false, false, false], false],
    ['viewer', [true, true, true, true, true, true], false],
    ['', [false, false, true, false, false, false], false],
  ])('%j', (role, readOnly, cloud) => {
    expect(TABS).toEqual(['general', 'permalinks', 'ai', 'hooks', 'cache', 'scheduler'])
    expect(TABS.map((tab) => readOnlyTab(tab, role))).toEqual(readOnly)
    expect(showsCloudPanel(role)).toBe(cloud)
  })

  it.each([
    ['hooks', 'hooks'],
    ['ai', 'ai'],
    ['code', 'general'],
    [undefined, 'general'],
    [['ai', 'cache'], 'general'],
  ])('?tab=%j opens %s', (query, want) => {
    expect(tabOf(query)).toBe(want)
  })
})

describe('job figures', () => {
  it.each([
    ['never run', {}, 0, 'idle'],
    ['all runs fine', { run_count: 4, error_count: 0, last_status: 'success' }, 4, 'success'],
    ['some failed', { run_count: 5, error_count: 2, last_status: 'error' }, 3, 'error'],
    ['one under way is not counted yet', { run_count: 3, error_count: 1, running: true, last_status: 'running' }, 1, 'running'],
    ['counters that disagree never go below zero', { run_count: 1, error_count: 3, last_status: 'timeout' }, 0, 'timeout'],
  ])('%s', (_, job, success, state) => {
    expect(successCount(job)).toBe(success)
    expect(jobState(job)).toBe(state)
  })
})
