import { describe, expect, it } from 'vitest'
import { readReply, streamLines } from '../../src/editor/assistant/stream.js'

const enc = new TextEncoder()

// Chunks given as strings or byte arrays, as an async iterable.
async function* chunks(...parts) {
  for (const p of parts) yield typeof p === 'string' ? enc.encode(p) : Uint8Array.from(p)
}

function readable(...parts) {
  return new ReadableStream({
    start(c) {
      for (const p of parts) c.enqueue(enc.encode(p))
      c.close()
    },
  })
}

async function lines(source) {
  const out = []
  for await (const l of streamLines(source)) out.push(l)
  return out
}

// "好" is E5 A5 BD in UTF-8.
const GOOD = [...enc.encode('好')]

describe('streamLines', () => {
  it.each([
    ['one chunk', ['a\nb\n'], ['a', 'b']],
    ['a line split across two chunks', ['da', 'ta: x\n'], ['data: x']],
    ['a chunk holding no newline', ['a', 'b', 'c\nd\n'], ['abc', 'd']],
    ['\\r\\n endings', ['a\r\nb\r\n'], ['a', 'b']],
    ['\\r and \\n in different chunks', ['a\r', '\nb\n'], ['a', 'b']],
    ['empty lines kept for the reader to skip', ['a\n\n\nb\n'], ['a', '', '', 'b']],
    ['a final line without newline', ['a\nlast'], ['a', 'last']],
    ['a final line with \\r only', ['a\nlast\r'], ['a', 'last']],
    ['nothing', [], []],
  ])('%s', async (_, parts, want) => {
    expect(await lines(chunks(...parts))).toEqual(want)
  })

  it('joins a multi-byte character split across chunks', async () => {
    expect(await lines(chunks([...enc.encode('x'), GOOD[0]], [GOOD[1]], [GOOD[2], 10]))).toEqual(['x好'])
  })

  it('reads a ReadableStream', async () => {
    expect(await lines(readable('a\nb', 'c\n'))).toEqual(['a', 'bc'])
  })
})

describe('readReply', () => {
  it.each([
    ['texts appended', ['data: {"text":"Hel"}\n\n', 'data: {"text":"lo"}\n\n'], 'Hello', ''],
    ['a data line split across chunks', ['data: {"te', 'xt":"ab"}\n'], 'ab', ''],
    [
      'a multi-byte character split inside the JSON',
      [[...enc.encode('data: {"text":"'), GOOD[0], GOOD[1]], [GOOD[2], ...enc.encode('"}\n')]],
      '好',
      '',
    ],
    ['\\r\\n lines', ['data: {"text":"a"}\r\n\r\ndata: {"text":"b"}\r\n'], 'ab', ''],
    [': comments skipped', [': ping\n', 'data: {"text":"a"}\n', ':keep-alive\n'], 'a', ''],
    ['[DONE] ends, later lines ignored', ['data: {"text":"a"}\ndata: [DONE]\ndata: {"text":"b"}\n'], 'a', ''],
    ['[DONE] without a space or newline', ['data: {"text":"a"}\ndata:[DONE]'], 'a', ''],
    ['no space after data:', ['data:{"text":"a"}\n'], 'a', ''],
    ['an error line ends with its message', ['data: {"text":"a"}\ndata: {"error":"quota exceeded"}\ndata: {"text":"b"}\n'], 'a', 'quota exceeded'],
    ['an error object gives its message', ['data: {"error":{"message":"rate limited"}}\n'], '', 'rate limited'],
    ['junk lines skipped', ['data: not json\n', 'data: {"text":"a"\n', 'data: 42\n', 'data: null\n', 'data: {"text":"b"}\n'], 'b', ''],
    ['lines of other fields skipped', ['event: message\nid: 7\nretry: 10\ndata: {"text":"a"}\n'], 'a', ''],
    ['events without text leave it', ['data: {"usage":{"tokens":3}}\ndata: {"text":""}\n'], '', ''],
    ['the last line without newline', ['data: {"text":"a"}\ndata: {"text":"b"}'], 'ab', ''],
    ['an empty error is no error', ['data: {"error":"","text":"a"}\n'], 'a', ''],
  ])('%s', async (_, parts, text, error) => {
    expect(await readReply(chunks(...parts))).toEqual({ text, error })
  })

  it('gives the reply so far with each text', async () => {
    const seen = []
    await readReply(chunks('data: {"text":"a"}\n: x\ndata: {"text":"b"}\n'), (t) => seen.push(t))
    expect(seen).toEqual(['a', 'ab'])
  })

  it('cancels a ReadableStream it stops reading at [DONE]', async () => {
    let cancelled = false
    const source = new ReadableStream({
      pull(c) {
        c.enqueue(enc.encode('data: {"text":"a"}\ndata: [DONE]\n'))
      },
      cancel() {
        cancelled = true
      },
    })
    expect(await readReply(source)).toEqual({ text: 'a', error: '' })
    expect(cancelled).toBe(true)
  })

  it('rejects with the source error and keeps what came through onText', async () => {
    const seen = []
    async function* broken() {
      yield enc.encode('data: {"text":"kept"}\n')
      throw new DOMException('stopped', 'AbortError')
    }
    await expect(readReply(broken(), (t) => seen.push(t))).rejects.toThrow('stopped')
    expect(seen).toEqual(['kept'])
  })
})
