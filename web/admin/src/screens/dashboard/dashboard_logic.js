// The dashboard's readings of the server's health and cache replies, and
// the quick draft it posts.
import { formatBytes } from '../../format.js'

export const MISSING = '—'

function num(value) {
  if (value === null || value === undefined || value === '' || typeof value === 'boolean') return undefined
  const n = Number(value)
  return Number.isFinite(n) ? n : undefined
}

// The first of `keys` that holds a number.
function firstNumber(data, keys) {
  for (const k of keys) {
    const n = num(data?.[k])
    if (n !== undefined) return n
  }
  return undefined
}

function megabytes(n) {
  return (n >= 100 ? n.toFixed(0) : n.toFixed(1)) + ' MB'
}

// "3d 4h 5m", "4h 5m", "5m 6s" from seconds, with the unit texts of `units`
// ({d, h, m, s} templates holding "{n}").
export function formatUptime(seconds, units) {
  const total = Math.floor(seconds)
  if (!Number.isFinite(total) || total < 0) return MISSING
  const d = Math.floor(total / 86400)
  const h = Math.floor((total % 86400) / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  const part = (key, n) => units[key].replace('{n}', String(n))
  if (d > 0) return [part('d', d), part('h', h), part('m', m)].join(' ')
  if (h > 0) return [part('h', h), part('m', m)].join(' ')
  return [part('m', m), part('s', s)].join(' ')
}

// The six health figures in display order, each a text or MISSING. The
// health reply's task count has gone by several names; the first one
// present is taken.
export function healthRows(data, units) {
  const cores = firstNumber(data, ['num_cpu', 'cpu_count', 'cpus'])
  const tasks = firstNumber(data, ['num_tasks', 'num_threads', 'num_goroutine', 'goroutines', 'tasks'])
  const alloc = firstNumber(data, ['mem_alloc_mb'])
  const sys = firstNumber(data, ['mem_sys_mb'])
  const uptime = firstNumber(data, ['uptime_seconds', 'uptime'])
  const dbSize = firstNumber(data, ['db_size_bytes'])
  const walSize = firstNumber(data, ['wal_size_bytes'])
  const host = typeof data?.hostname === 'string' && data.hostname.trim() !== '' ? data.hostname.trim() : undefined

  let memory = MISSING
  if (alloc !== undefined && sys !== undefined) memory = megabytes(alloc) + ' / ' + megabytes(sys)
  else if (alloc !== undefined) memory = megabytes(alloc)
  else if (sys !== undefined) memory = megabytes(sys)

  let database = MISSING
  if (dbSize !== undefined) {
    database = formatBytes(dbSize)
    if (walSize) database += ' + ' + formatBytes(walSize) + ' WAL'
  }

  return [
    { key: 'cores', value: cores !== undefined ? String(cores) : MISSING },
    { key: 'tasks', value: tasks !== undefined ? String(tasks) : MISSING },
    { key: 'memory', value: memory },
    { key: 'uptime', value: uptime !== undefined ? formatUptime(uptime, units) : MISSING },
    { key: 'database', value: database },
    { key: 'host', value: host ?? MISSING },
  ]
}

// The cache figures shown at a glance; absent ones show MISSING.
export function cacheFigures(stats) {
  const read = (k) => {
    const n = num(stats?.[k])
    return n !== undefined ? String(n) : MISSING
  }
  return { hits: read('hits'), misses: read('misses'), pages: read('total_pages') }
}

// The body of a quick draft in `lang` (the site's default language), or
// null when the title is empty.
export function quickDraftBody(title, text, lang, nowMs = Date.now()) {
  const t = String(title ?? '').trim()
  if (!t) return null
  return { title: t, slug: 'draft-' + nowMs, content_raw: String(text ?? ''), status: 'draft', lang }
}
