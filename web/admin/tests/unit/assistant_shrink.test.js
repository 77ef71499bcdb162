import { describe, expect, it } from 'vitest'
import { blobBase64, shrinkPlan, useEncoded } from '../../src/editor/assistant/shrink.js'

describe('shrinkPlan', () => {
  it.each([
    ['SVG as it is', 'image/svg+xml', 5000, 5000, { send: 'original' }],
    ['GIF as it is, even when big', 'image/gif', 4000, 3000, { send: 'original' }],
    ['a small JPEG kept at its size', 'image/jpeg', 800, 600, { width: 800, height: 600, scaled: false }],
    ['exactly the box is not scaled', 'image/png', 1024, 1600, { width: 1024, height: 1600, scaled: false }],
    ['too wide: fit to 1024 wide', 'image/jpeg', 4096, 2048, { width: 1024, height: 512, scaled: true }],
    ['too tall: fit to 1600 high', 'image/png', 800, 3200, { width: 400, height: 1600, scaled: true }],
    ['both too big, height decides', 'image/webp', 2048, 4000, { width: 819, height: 1600, scaled: true }],
    ['both too big, width decides', 'image/webp', 3000, 2000, { width: 1024, height: 683, scaled: true }],
    ['a thin strip keeps one pixel', 'image/jpeg', 100000, 10, { width: 1024, height: 1, scaled: true }],
  ])('%s', (_, type, width, height, want) => {
    expect(shrinkPlan({ type, width, height })).toMatchObject(want)
  })

  it.each([
    ['image/png', 'image/png'],
    ['image/jpeg', 'image/jpeg'],
    ['image/webp', 'image/jpeg'],
    ['image/bmp', 'image/jpeg'],
  ])('%s: WebP at 0.82, else %s', (type, fallbackType) => {
    expect(shrinkPlan({ type, width: 10, height: 10 })).toMatchObject({
      send: 'encode',
      type: 'image/webp',
      quality: 0.82,
      fallbackType,
    })
  })
})

describe('useEncoded', () => {
  const scaled = shrinkPlan({ type: 'image/jpeg', width: 4000, height: 100 })
  const kept = shrinkPlan({ type: 'image/jpeg', width: 400, height: 100 })
  it.each([
    ['scaled, even if bigger', scaled, 1000, 5000, true],
    ['not scaled and smaller', kept, 1000, 999, true],
    ['not scaled and the same size: the file', kept, 1000, 1000, false],
    ['not scaled and bigger: the file', kept, 1000, 1200, false],
    ['sent as it is', shrinkPlan({ type: 'image/gif', width: 1, height: 1 }), 1000, 1, false],
  ])('%s', (_, plan, originalSize, encodedSize, want) => {
    expect(useEncoded(plan, originalSize, encodedSize)).toBe(want)
  })
})

describe('blobBase64', () => {
  it('gives the bytes without the data: prefix', async () => {
    const blob = new Blob([Uint8Array.from([0, 1, 2, 250, 255])], { type: 'image/png' })
    expect(await blobBase64(blob)).toBe('AAEC+v8=')
  })
})
