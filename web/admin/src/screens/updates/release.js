// System updates: the calls of a check, an update and a package install,
// per build kind, and the wait for the server after a core update.

// The feed address a call carries: in a development build the one typed,
// else "" (the server then uses its own).
export function releaseUrlFor(isDev, typed) {
  return isDev ? String(typed ?? '').trim() : ''
}

// Whether there is a release server to ask: in a development build one
// typed, else the one the installation's status names ("" when it has
// none configured, and every call would fail with "invalid release URL").
export function hasReleaseServer(status, typed) {
  if (!status || typeof status !== 'object') return false
  if (status.is_dev === true) return String(typed ?? '').trim() !== ''
  return typeof status.release_url === 'string' && status.release_url.trim() !== ''
}

// The calls of a check, in order: a development build first saves the
// typed address, then checks it; another build checks its own feed.
export function checkCalls(isDev, typed) {
  const release_url = releaseUrlFor(isDev, typed)
  const calls = []
  if (isDev) calls.push({ path: '/admin/updates/config', body: { release_url } })
  calls.push({ path: '/admin/updates/check', body: { release_url } })
  return calls
}

export function coreBody(isDev, typed) {
  return { release_url: releaseUrlFor(isDev, typed) }
}

// The install or update of one theme or plugin.
export function packageBody(kind, id, hostname, isDev, typed) {
  return {
    product_type: kind === 'plugin' ? 'plugin' : 'theme',
    product_id: String(id ?? ''),
    site_domain: String(hostname ?? ''),
    release_url: releaseUrlFor(isDev, typed),
  }
}

// An expected SHA-256 as sent: trimmed and lower-cased; blank is none.
// null when it is not 64 hexadecimal digits.
export function expectedDigest(value) {
  const text = String(value ?? '').trim().toLowerCase()
  if (text === '') return ''
  return /^[0-9a-f]{64}$/.test(text) ? text : null
}

// The manual update's form data: the package and, when given, its digest.
export function manualForm(file, digest) {
  const form = new FormData()
  form.append('file', file, file.name)
  if (digest) form.append('expected_sha256', digest)
  return form
}

// The packages of one kind in a check's answer, each with what the store
// offers for it: "install", "update" or none (up to date).
export function storeItems(result, kind) {
  const list = result?.[kind === 'plugin' ? 'plugins' : 'themes']
  return (Array.isArray(list) ? list : [])
    .filter((p) => p && typeof p === 'object' && String(p.id ?? '') !== '')
    .map((p) => ({ ...p, action: !p.installed ? 'install' : p.has_update ? 'update' : '' }))
}

// Polling "/health" after a core update: once a second for at most two
// minutes. The old process answers until the new one has started (its
// restart task waits up to 10 s after a 0.4 s delay), so an answer counts
// as the server being back only after a poll that failed, or once the
// hand-over is surely over.
export const POLL_INTERVAL_MS = 1000
export const MAX_POLLS = 120
export const SETTLED_AFTER_POLLS = 12

// The verdict after poll number `n` (from 1): "back", "gave-up" or "wait".
export function healthVerdict({ n, ok, sawDown }) {
  if (ok && (sawDown || n >= SETTLED_AFTER_POLLS)) return 'back'
  return n >= MAX_POLLS ? 'gave-up' : 'wait'
}

// Polls until the verdict is "back" or "gave-up" and resolves to it.
// `probe` resolves true for a healthy answer; `sleep(ms)` waits; `cancelled`
// stops the wait ("cancelled"). While no poll has failed the old process is
// the one answering: `restartFailure` then resolves to why its restart
// failed ('' while none did), and a reason ends the wait with "failed",
// handed to `onFailed`.
export async function waitForServer({ probe, sleep, cancelled = () => false, restartFailure = async () => '', onFailed = () => {} }) {
  let sawDown = false
  for (let n = 1; ; n++) {
    await sleep(POLL_INTERVAL_MS)
    if (cancelled()) return 'cancelled'
    let ok = false
    try {
      ok = (await probe()) === true
    } catch {
      ok = false
    }
    if (!ok) sawDown = true
    if (ok && !sawDown) {
      let reason = ''
      try {
        reason = String((await restartFailure()) ?? '')
      } catch {
        reason = ''
      }
      if (reason !== '') {
        onFailed(reason)
        return 'failed'
      }
    }
    const verdict = healthVerdict({ n, ok, sawDown })
    if (verdict !== 'wait') return verdict
  }
}

// Why the restart failed, from the update status ('' when it did not).
export function restartFailureOf(status) {
  return status?.restart_pending ? '' : String(status?.restart_error ?? '')
}

// One health probe: GET "/health" outside the API, never from a cache; a
// probe that hangs on a half-started server is given up after 5 s.
export async function probeHealth(fetchFn = (...a) => window.fetch(...a)) {
  const res = await fetchFn('/health', { cache: 'no-store', signal: AbortSignal.timeout(5000) })
  return res.ok
}
