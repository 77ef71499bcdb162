import { describe, expect, it } from 'vitest'
import { uploadEach } from '../../src/components/media/media_api.js'
import {
  MAX_UPLOAD_BYTES,
  absoluteUrl,
  checkUploads,
  dimensions,
  groupByDay,
  isImageRecord,
  linkable,
  mediaSize,
} from '../../src/components/media/media_logic.js'
import { choose } from '../../src/components/media/selection.js'

const file = (name, type, size) => ({ name, type, size })

describe('checkUploads', () => {
  it.each([
    ['a PNG', file('a.png', 'image/png', 10), 'ok'],
    ['a JPG', file('a.jpg', 'image/jpeg', 10), 'ok'],
    ['a WebP', file('a.webp', 'image/webp', 10), 'ok'],
    ['a GIF', file('a.gif', 'image/gif', 10), 'ok'],
    ['an SVG', file('a.svg', 'image/svg+xml', 10), 'ok'],
    ['exactly the limit', file('a.png', 'image/png', MAX_UPLOAD_BYTES), 'ok'],
    ['one byte over the limit', file('a.png', 'image/png', MAX_UPLOAD_BYTES + 1), 'size'],
    ['33 MB', file('big.png', 'image/png', 33 * 1024 * 1024), 'size'],
    ['an unreadable size', file('a.png', 'image/png', undefined), 'size'],
    ['no type, a known extension', file('photo.JPEG', '', 10), 'ok'],
    ['no type, an unknown extension', file('notes.txt', '', 10), 'type'],
    ['a PDF', file('a.pdf', 'application/pdf', 10), 'type'],
    ['a BMP', file('a.bmp', 'image/bmp', 10), 'type'],
    ['a type that lies about its extension', file('a.png', 'text/html', 10), 'type'],
  ])('%s', (_, f, want) => {
    const { accepted, refused } = checkUploads([f])
    if (want === 'ok') {
      expect(accepted).toEqual([f])
      expect(refused).toEqual([])
    } else {
      expect(accepted).toEqual([])
      expect(refused).toEqual([{ file: f, reason: want }])
    }
  })

  it('keeps the order of a mixed choice and names each refused file', () => {
    const files = [file('1.png', 'image/png', 1), file('2.png', 'image/png', MAX_UPLOAD_BYTES * 2), file('3.gif', 'image/gif', 1), file('4.zip', 'application/zip', 1)]
    const { accepted, refused } = checkUploads(files)
    expect(accepted.map((f) => f.name)).toEqual(['1.png', '3.gif'])
    expect(refused.map((r) => [r.file.name, r.reason])).toEqual([
      ['2.png', 'size'],
      ['4.zip', 'type'],
    ])
  })
})

describe('groupByDay', () => {
  // Local times, so that the browser's day is the written one.
  const at = (id, y, m, d, h) => ({ id, created_at: new Date(y, m - 1, d, h).toISOString() })

  it('groups the records of one day in the order the days first appear', () => {
    const items = [at(1, 2026, 12, 16, 23), at(2, 2026, 12, 16, 0), at(3, 2026, 12, 15, 12), at(4, 2025, 1, 2, 8)]
    expect(groupByDay(items).map((g) => [g.day, g.items.map((i) => i.id)])).toEqual([
      ['2026-12-16', [1, 2]],
      ['2026-12-15', [3]],
      ['2025-01-02', [4]],
    ])
  })

  it('puts records without a readable date into one group with day ""', () => {
    const items = [{ id: 1, created_at: 'not a date' }, at(2, 2026, 3, 4, 5), { id: 3 }]
    expect(groupByDay(items).map((g) => [g.day, g.items.map((i) => i.id)])).toEqual([
      ['', [1, 3]],
      ['2026-03-04', [2]],
    ])
  })

  it('gives no group for no records', () => {
    expect(groupByDay([])).toEqual([])
    expect(groupByDay(undefined)).toEqual([])
  })
})

describe('a media record shown', () => {
  it.each([
    ['the list', { file_size: 2048 }, 2048],
    ['the upload answer', { size: 512 }, 512],
    ['neither', {}, 0],
  ])('its size from %s', (_, record, want) => {
    expect(mediaSize(record)).toBe(want)
  })

  it.each([
    [{ width: 1200, height: 800 }, '1200 × 800'],
    [{ width: 0, height: 0 }, ''],
    [{ width: 10 }, ''],
  ])('dimensions of %o are "%s"', (record, want) => {
    expect(dimensions(record)).toBe(want)
  })

  it.each([
    [{ mime_type: 'image/png', url: '/uploads/a.bin' }, true],
    [{ mime_type: '', url: '/uploads/images/2026/12/x.svg' }, true],
    [{ mime_type: 'application/pdf', url: '/uploads/a.pdf' }, false],
  ])('%o is an image: %s', (record, want) => {
    expect(isImageRecord(record)).toBe(want)
  })

  it.each([
    ['/uploads/a.png', '/uploads/a.png'],
    ['https://cdn.example/a.png', 'https://cdn.example/a.png'],
    ['javascript:alert(1)', ''],
    ['//evil.example/a.png', ''],
    ['data:image/svg+xml,<svg onload=alert(1)>', ''],
    [undefined, ''],
  ])('%s may be linked as "%s"', (url, want) => {
    expect(linkable(url)).toBe(want)
  })

  it.each([
    ['/uploads/a.png', 'https://site.example/uploads/a.png'],
    ['https://cdn.example/a.png', 'https://cdn.example/a.png'],
  ])('copies %s as %s', (url, want) => {
    expect(absoluteUrl(url, 'https://site.example')).toBe(want)
  })
})

describe('uploadEach', () => {
  it('sends one request per file in order, goes on after a failure and reports progress', async () => {
    const sent = []
    const steps = []
    const send = async (f) => {
      sent.push(f.name)
      if (f.name === 'b.png') throw new Error('File too large')
      return { id: sent.length, file_name: f.name }
    }
    const files = ['a.png', 'b.png', 'c.png'].map((n) => file(n, 'image/png', 1))
    const result = await uploadEach(files, send, (done, total) => steps.push(`${done}/${total}`))
    expect(sent).toEqual(['a.png', 'b.png', 'c.png'])
    expect(result.uploaded).toEqual([
      { id: 1, file_name: 'a.png' },
      { id: 3, file_name: 'c.png' },
    ])
    expect(result.failed).toEqual([{ file: files[1], message: 'File too large' }])
    expect(steps).toEqual(['1/3', '2/3', '3/3'])
  })
})

describe('choose', () => {
  const a = { id: 1 }
  const b = { id: 2 }
  const c = { id: 3 }
  it.each([
    ['alone, a click replaces the choice', [a], b, false, [b]],
    ['alone, a second click keeps it', [a], a, false, [a]],
    ['with several, a click adds at the end', [a, b], c, true, [a, b, c]],
    ['with several, a click on a chosen one takes it out', [a, b, c], b, true, [a, c]],
    ['from nothing', [], a, true, [a]],
  ])('%s', (_, chosen, item, multiple, want) => {
    expect(choose(chosen, item, multiple)).toEqual(want)
  })
})
