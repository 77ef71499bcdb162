import { describe, expect, it } from 'vitest'
import { MISSING, cacheFigures, formatUptime, healthRows, quickDraftBody } from '../../src/screens/dashboard/dashboard_logic.js'
import {
  activeTheme, editPath, isUntranslatedCopy, previewUrl, studioRoute, summaryItems, summaryQuery, viewUrl, viewsPublicAddress,
} from '../../src/screens/posts/list_logic.js'

describe('summaryQuery', () => {
  it.each([
    ['paging is always sent, 15 by default', {}, '?page=1&page_size=15'],
    ['the dashboard call', { page: 1, pageSize: 5 }, '?page=1&page_size=5'],
    ['every filter', { page: 3, pageSize: 15, status: 'draft', lang: 'en', keyword: 'hello world' }, '?page=3&page_size=15&status=draft&lang=en&keyword=hello+world'],
    ['empty filters are left out', { page: 2, status: '', lang: '', keyword: '   ' }, '?page=2&page_size=15'],
    ['the keyword is trimmed and encoded', { keyword: ' a&b=c ' }, '?page=1&page_size=15&keyword=a%26b%3Dc'],
    ['a language code goes exactly as chosen', { lang: 'zh' }, '?page=1&page_size=15&lang=zh'],
    ['all pages: no paging', { type: 'page', all: true }, '?type=page&all=true'],
    ['all pages with filters', { type: 'page', all: true, status: 'published', lang: 'ja', keyword: '关于' }, '?type=page&all=true&status=published&lang=ja&keyword=%E5%85%B3%E4%BA%8E'],
  ])('%s', (_, args, want) => {
    expect(summaryQuery(args)).toBe(want)
  })
})

describe('summaryItems', () => {
  it.each([
    ['a page reply', { items: [{ id: 1 }], total: 31 }, { items: [{ id: 1 }], total: 31 }],
    ['no total', { items: [{ id: 1 }] }, { items: [{ id: 1 }], total: 1 }],
    ['a bare list', [{ id: 2 }], { items: [{ id: 2 }], total: 1 }],
    ['items null', { items: null, total: 0 }, { items: [], total: 0 }],
    ['not a list reply', 'oops', { items: [], total: 0 }],
  ])('%s', (_, data, want) => {
    expect(summaryItems(data)).toEqual(want)
  })
})

describe('item links', () => {
  it.each([
    ['a post with its permalink', { id: 4, type: 'post', permalink: '/2026/12/16/hello' }, '/posts/edit/4', '/2026/12/16/hello'],
    ['a post without one', { id: 4, type: 'post', permalink: '' }, '/posts/edit/4', '/archives/4'],
    ['a page with its permalink', { id: 9, type: 'page', permalink: '/about' }, '/pages/edit/9', '/about'],
    ['a page without one', { id: 9, type: 'page' }, '/pages/edit/9', '/?p=9'],
  ])('%s', (_, item, edit, view) => {
    expect(editPath(item)).toBe(edit)
    expect(viewUrl(item)).toBe(view)
  })

  it('opens the studio on the active theme in the item mode', () => {
    expect(studioRoute(activeTheme({ active_theme: 'aurora' }), { id: 4, type: 'post' })).toEqual({ path: '/studio/aurora', query: { mode: 'post', id: '4' } })
    expect(studioRoute(activeTheme({}), { id: 9, type: 'page' })).toEqual({ path: '/studio/default', query: { mode: 'page', id: '9' } })
    expect(activeTheme({ active_theme: '  ' })).toBe('default')
    expect(activeTheme(null)).toBe('default')
  })
})

const units = { d: '{n}d', h: '{n}h', m: '{n}m', s: '{n}s' }

describe('healthRows', () => {
  const values = (data) => Object.fromEntries(healthRows(data, units).map((r) => [r.key, r.value]))
  it('reads every figure of a full reply', () => {
    expect(
      values({
        os: 'linux', arch: 'amd64', hostname: 'web-1', num_cpu: 8, num_tasks: 23,
        mem_alloc_mb: 12.345, mem_sys_mb: 140.2, uptime_seconds: 93784, db_size_bytes: 3 * 1048576, wal_size_bytes: 4096,
      }),
    ).toEqual({ cores: '8', tasks: '23', memory: '12.3 MB / 140 MB', uptime: '1d 2h 3m', database: '3.0 MB + 4.0 KB WAL', host: 'web-1' })
  })
  it.each([
    ['an empty reply', {}],
    ['no reply', null],
    ['figures of the wrong kind', { num_cpu: 'many', hostname: '  ', mem_alloc_mb: null, uptime_seconds: true, db_size_bytes: '' }],
  ])('%s shows every figure as missing', (_, data) => {
    expect(Object.values(values(data))).toEqual(Array(6).fill(MISSING))
  })
  it.each([
    ['num_threads', { num_threads: 5 }, '5'],
    ['num_goroutine', { num_goroutine: 7 }, '7'],
    ['a number as text', { num_tasks: '9' }, '9'],
  ])('takes the task count from %s', (_, data, want) => {
    expect(values(data).tasks).toBe(want)
  })
  it('shows what it has of memory and the database', () => {
    expect(values({ mem_sys_mb: 64 }).memory).toBe('64.0 MB')
    expect(values({ db_size_bytes: 0, wal_size_bytes: 0 }).database).toBe('0 B')
  })
})

describe('formatUptime', () => {
  it.each([
    [0, '0m 0s'],
    [59, '0m 59s'],
    [3600, '1h 0m'],
    [86399, '23h 59m'],
    [86400 * 12 + 61, '12d 0h 1m'],
    [-1, MISSING],
  ])('%i seconds', (s, want) => {
    expect(formatUptime(s, units)).toBe(want)
  })
})

describe('cacheFigures', () => {
  it.each([
    [{ hits: 12, misses: 3, total_pages: 4 }, { hits: '12', misses: '3', pages: '4' }],
    [{ hits: 0 }, { hits: '0', misses: MISSING, pages: MISSING }],
    [null, { hits: MISSING, misses: MISSING, pages: MISSING }],
  ])('%j', (stats, want) => {
    expect(cacheFigures(stats)).toEqual(want)
  })
})

describe('quickDraftBody', () => {
  it('is a draft in the given language whose slug carries the time', () => {
    expect(quickDraftBody('  Idea  ', 'line one\nline two', 'zh-CN', 1765870000123)).toEqual({
      title: 'Idea', slug: 'draft-1765870000123', content_raw: 'line one\nline two', status: 'draft', lang: 'zh-CN',
    })
  })
  it.each([[''], ['   '], [null]])('refuses the title %j', (title) => {
    expect(quickDraftBody(title, 'text', 'en', 1)).toBeNull()
  })
})

describe('"View" of an item', () => {
  it.each([
    ['published', { status: 'published' }, true],
    ['a draft', { status: 'draft' }, false],
    ['a scheduled or other state', { status: 'future' }, false],
  ])('%s opens its public address: %s', (_, item, want) => {
    expect(viewsPublicAddress(item)).toBe(want)
  })

  // By number, so that a translation draft sharing its source's slug shows
  // itself, and in its own language.
  it.each([
    ['a translation draft', { id: 42, lang: 'en', slug: 'hello' }, '/?p=42&lang=en&_preview_token=tok.en'],
    ['a draft in zh-CN', { id: 7, lang: 'zh-CN' }, '/?p=7&lang=zh-CN&_preview_token=tok.en'],
    ['a draft without a language', { id: 7, lang: ' ' }, '/?p=7&_preview_token=tok.en'],
  ])('the preview of %s', (_, item, want) => {
    expect(previewUrl(item, 'tok.en')).toBe(want)
  })
})

describe('isUntranslatedCopy', () => {
  it.each([
    ['the copy made while AI is off', { title: '[EN] Hello' }, 'Hello', 'en', true],
    ['a mark in upper case for zh-CN', { title: '[ZH-CN] 你好' }, '你好', 'zh-CN', true],
    ['a machine translation', { title: 'Bonjour' }, 'Hello', 'fr', false],
    ['another language\'s mark', { title: '[DE] Hello' }, 'Hello', 'en', false],
    ['no draft', null, 'Hello', 'en', false],
  ])('%s', (_, draft, source, target, want) => {
    expect(isUntranslatedCopy(draft, source, target)).toBe(want)
  })
})
