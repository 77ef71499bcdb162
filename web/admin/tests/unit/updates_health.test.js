import { describe, expect, it } from 'vitest'
import { MAX_POLLS, SETTLED_AFTER_POLLS, healthVerdict, restartFailureOf, waitForServer } from '../../src/screens/updates/release.js'

// Runs the wait against a scripted server: `answers[i]` is poll i+1's
// answer (true healthy, false failed, 'throw' a network error); past the
// script the last answer repeats. Sleeping is counted, never waited.
async function run(answers, cancelAt = Infinity) {
  let polls = 0
  let slept = 0
  const verdict = await waitForServer({
    sleep: async (ms) => {
      slept += ms
    },
    probe: async () => {
      const a = answers[Math.min(polls, answers.length - 1)]
      polls++
      if (a === 'throw') throw new TypeError('Failed to fetch')
      return a
    },
    cancelled: () => polls >= cancelAt,
  })
  return { verdict, polls, slept }
}

describe('waiting for the server after an update', () => {
  it.each([
    ['down, then up: back at the first answer after the gap', [true, false, 'throw', true], 'back', 4],
    ['down at once, then up', [false, true], 'back', 2],
    // The old process answers while the new one starts: not yet back.
    ['the old process answers throughout: back once the hand-over is over', [true], 'back', SETTLED_AFTER_POLLS],
    ['never answers: gives up after two minutes of polls', [false], 'gave-up', MAX_POLLS],
    ['only errors: gives up', ['throw'], 'gave-up', MAX_POLLS],
    ['up again on the very last poll', [...Array(MAX_POLLS - 1).fill(false), true], 'back', MAX_POLLS],
  ])('%s', async (_, answers, verdict, polls) => {
    const r = await run(answers)
    expect(r.verdict).toBe(verdict)
    expect(r.polls).toBe(polls)
    expect(r.slept).toBe(polls * 1000) // one poll a second
  })

  // The old process reports a failed restart while it serves on: the wait
  // ends with its reason; once a poll failed, the old process is gone.
  it.each([
    ['reported while the old process answers', [true], ['', '', 'exit status 3'], 'failed', 3, 'exit status 3'],
    ['a status that cannot be read is no failure', [true], ['throw'], 'back', SETTLED_AFTER_POLLS, ''],
    ['not asked once the server went down', [false, true], ['exit status 3'], 'back', 2, ''],
  ])('restart failure %s', async (_, answers, failures, verdict, polls, reason) => {
    let asked = 0
    let told = ''
    let n = 0
    const got = await waitForServer({
      sleep: async () => {},
      probe: async () => answers[Math.min(n++, answers.length - 1)],
      restartFailure: async () => {
        const f = failures[Math.min(asked++, failures.length - 1)]
        if (f === 'throw') throw new TypeError('Failed to fetch')
        return f
      },
      onFailed: (r) => {
        told = r
      },
    })
    expect(got).toBe(verdict)
    expect(n).toBe(polls)
    expect(told).toBe(reason)
  })

  it.each([
    [{ restart_pending: false, restart_error: 'new process exited (exit status 3)' }, 'new process exited (exit status 3)'],
    [{ restart_pending: true, restart_error: '' }, ''],
    [{ restart_pending: false, restart_error: '' }, ''],
    [{}, ''],
    [null, ''],
  ])('the failure in status %j is %j', (status, want) => {
    expect(restartFailureOf(status)).toBe(want)
  })

  it('stops when the screen is left', async () => {
    const r = await run([false], 3)
    expect(r).toMatchObject({ verdict: 'cancelled', polls: 3 })
  })

  it.each([
    [{ n: 1, ok: true, sawDown: false }, 'wait'],
    [{ n: 1, ok: true, sawDown: true }, 'back'],
    [{ n: SETTLED_AFTER_POLLS - 1, ok: true, sawDown: false }, 'wait'],
    [{ n: MAX_POLLS - 1, ok: false, sawDown: true }, 'wait'],
    [{ n: MAX_POLLS, ok: false, sawDown: true }, 'gave-up'],
  ])('verdict of %j is %s', (step, want) => {
    expect(healthVerdict(step)).toBe(want)
  })
})
