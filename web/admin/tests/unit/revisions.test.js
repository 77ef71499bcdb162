import { describe, expect, it } from 'vitest'
import { rollbackRevision } from '../../src/revisions.js'

// A client that records each call and answers from `answers` by path.
function client(answers) {
  const calls = []
  return {
    calls,
    async post(path) {
      calls.push(path)
      const a = answers[path]
      if (a instanceof Error) throw a
      return a
    },
  }
}

const ROLLBACK = '/admin/posts/7/revisions/3/rollback'
const FLUSH = '/admin/cache/flush'

describe('rollbackRevision', () => {
  it.each([
    ['published', [ROLLBACK, FLUSH]],
    ['draft', [ROLLBACK]],
    ['pending', [ROLLBACK]],
  ])('a %s item calls %j', async (status, want) => {
    const c = client({ [ROLLBACK]: { id: 7, status }, [FLUSH]: { message: 'ok' } })
    const { post, flushError } = await rollbackRevision(c, 7, 3)
    expect(c.calls).toEqual(want)
    expect(post).toEqual({ id: 7, status })
    expect(flushError).toBeNull()
  })

  it('keeps the rollback when the flush fails, and says so', async () => {
    const failed = new Error('flush refused')
    const c = client({ [ROLLBACK]: { id: 7, status: 'published' }, [FLUSH]: failed })
    const { post, flushError } = await rollbackRevision(c, 7, 3)
    expect(post.id).toBe(7)
    expect(flushError).toBe(failed)
  })

  it('flushes nothing when the rollback fails', async () => {
    const c = client({ [ROLLBACK]: new Error('Revision not found') })
    await expect(rollbackRevision(c, 7, 3)).rejects.toThrow('Revision not found')
    expect(c.calls).toEqual([ROLLBACK])
  })
})
