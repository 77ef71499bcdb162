import { describe, expect, it } from 'vitest'
import {
  banState,
  cleanSlug,
  durationDays,
  fileFormat,
  listPath,
  publicLink,
  statsPath,
  timelineBars,
  updateBody,
  uploadForm,
} from '../../src/screens/files/repository.js'

describe('listPath', () => {
  it.each([
    ['the first page of everything', {}, '/admin/files?page=1&page_size=20'],
    ['"all" sends no category', { category: 'all', page: 3 }, '/admin/files?page=3&page_size=20'],
    ['a tab sends its key', { category: 'archive' }, '/admin/files?page=1&page_size=20&category=archive'],
    ['the search goes as q, encoded', { q: ' setup 64&x ' }, '/admin/files?page=1&page_size=20&q=setup%2064%26x'],
    ['blank search is left out', { q: '   ', category: 'document' }, '/admin/files?page=1&page_size=20&category=document'],
    ['non-ASCII search', { q: '安装包' }, '/admin/files?page=1&page_size=20&q=%E5%AE%89%E8%A3%85%E5%8C%85'],
  ])('%s', (_, args, want) => {
    expect(listPath(args)).toBe(want)
  })
})

describe('statsPath', () => {
  it.each([
    [{ period: 'day' }, '/admin/files/stats?period=day'],
    [{ period: 'month', date: '2026-12-01' }, '/admin/files/stats?period=month'],
    [{ period: 'hour', date: '2026-12-01' }, '/admin/files/stats?period=hour&date=2026-12-01'],
    [{ period: 'hour', date: '' }, '/admin/files/stats?period=hour'],
    [{ period: 'day', fileId: 7 }, '/admin/files/stats?period=day&file_id=7'],
    [{ period: 'day', fileId: 0 }, '/admin/files/stats?period=day'],
  ])('%j', (args, want) => {
    expect(statsPath(args)).toBe(want)
  })
})

describe('publicLink', () => {
  it.each([
    ['by slug', { id: 4, slug: 'setup' }, 'https://site.test/d/setup'],
    ['by id without a slug', { id: 4, slug: '' }, 'https://site.test/d/4'],
    ['by id when the slug is blank', { id: 9, slug: '  ' }, 'https://site.test/d/9'],
    ['a slug that needs encoding', { id: 1, slug: 'v1.2 安装' }, 'https://site.test/d/v1.2%20%E5%AE%89%E8%A3%85'],
  ])('%s', (_, file, want) => {
    expect(publicLink('https://site.test', file)).toBe(want)
    expect(publicLink('https://site.test/', file)).toBe(want)
  })
})

describe('fileFormat', () => {
  it.each([
    [{ ext: '.zip', mime_type: 'application/zip' }, 'ZIP'],
    [{ ext: '.appimage' }, 'APPIMAGE'],
    [{ ext: '', mime_type: 'application/octet-stream' }, 'octet-stream'],
    [{ ext: '', mime_type: '' }, ''],
  ])('%j shows %s', (file, want) => {
    expect(fileFormat(file)).toBe(want)
  })
})

describe('cleanSlug', () => {
  it.each([
    ['  /tools/setup/  ', 'tools/setup'],
    ['//x//', 'x'],
    ['plain', 'plain'],
    ['  ', ''],
    [undefined, ''],
  ])('%j is %j', (input, want) => {
    expect(cleanSlug(input)).toBe(want)
  })
})

describe('uploadForm', () => {
  it('carries the file and the three text fields', () => {
    const file = new File(['abc'], 'Setup.EXE', { type: 'application/x-msdownload' })
    const form = uploadForm(file, { category: '', slug: ' /setup/ ', description: ' first build ' })
    expect(form.get('file').name).toBe('Setup.EXE')
    expect([form.get('category'), form.get('slug'), form.get('description')]).toEqual(['', 'setup', 'first build'])
  })
})

describe('updateBody', () => {
  const original = { file_name: 'a.zip', category: 'archive', description: 'old notes', slug: 'a' }
  it.each([
    ['unchanged fields are all sent', original, { file_name: 'a.zip', category: 'archive', description: 'old notes', slug: 'a' }],
    ['cleared notes send a blank, which the server stores as empty', { ...original, description: '  ' }, { file_name: 'a.zip', category: 'archive', description: ' ', slug: 'a' }],
    ['a cleared slug is sent empty', { ...original, slug: '' }, { file_name: 'a.zip', category: 'archive', description: 'old notes', slug: '' }],
    ['values are trimmed, slug slashes too', { file_name: ' b.zip ', category: 'other', description: ' new ', slug: ' /b/ ' }, { file_name: 'b.zip', category: 'other', description: 'new', slug: 'b' }],
  ])('%s', (_, form, want) => {
    expect(updateBody(original, form)).toEqual(want)
  })
  it('notes that were empty stay empty', () => {
    expect(updateBody({ ...original, description: '' }, { ...original, description: '' }).description).toBe('')
  })
})

describe('timelineBars', () => {
  it('scales every part to the busiest point', () => {
    const bars = timelineBars([
      { time: '2026-12-15', label: '12-15', downloads: 6, blocked: 2, interrupted: 0 },
      { time: '2026-12-16', label: '12-16', downloads: 2, blocked: 0, interrupted: 2 },
    ])
    expect(bars.map((b) => b.total)).toEqual([8, 4])
    expect(bars[0].heights).toEqual({ downloads: 75, blocked: 25, interrupted: 0 })
    expect(bars[1].heights).toEqual({ downloads: 25, blocked: 0, interrupted: 25 })
  })
  it('gives flat bars when nothing was counted, and survives odd input', () => {
    expect(timelineBars([{ time: 't', label: 'l', downloads: 0 }])[0].heights).toEqual({ downloads: 0, blocked: 0, interrupted: 0 })
    expect(timelineBars(null)).toEqual([])
    expect(timelineBars([{ downloads: 'x', blocked: -3 }])[0].total).toBe(0)
  })
})

describe('banState', () => {
  const now = Date.parse('2026-12-16T12:00:00Z')
  it.each([
    [{ expires_at: null }, 'permanent'],
    [{}, 'permanent'],
    [{ expires_at: '2026-12-17T12:00:00+08:00' }, 'active'],
    [{ expires_at: '2026-12-16T11:59:59Z' }, 'expired'],
  ])('%j is %s', (ban, want) => {
    expect(banState(ban, now)).toBe(want)
  })
})

describe('durationDays', () => {
  it.each([
    ['', 0],
    ['0', 0],
    [' 7 ', 7],
    [30, 30],
    ['-1', null],
    ['1.5', null],
    ['seven', null],
    ['100000', null],
  ])('%j is %j', (input, want) => {
    expect(durationDays(input)).toBe(want)
  })
})
