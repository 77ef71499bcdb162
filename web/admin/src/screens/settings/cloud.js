// The cloud binding panel's rules: which cloud address is in use, where the
// cloud centre sends the browser back, and whether the sign-in page the
// server names may be opened.

// Where the browser comes back with "code" and "state".
export const CALLBACK_PATH = '/admin/settings?tab=ai'
// The address the start was made with, kept for the return.
export const CLOUD_URL_KEY = 'nabix_cloud_url'

export function callbackUrl(origin) {
  return String(origin).replace(/\/+$/, '') + CALLBACK_PATH
}

// The cloud address in use: the field (trimmed, trailing "/" removed), else
// the address the status reported.
export function cloudAddress(field, statusUrl) {
  const typed = String(field ?? '').trim().replace(/\/+$/, '')
  return typed || String(statusUrl ?? '').trim().replace(/\/+$/, '')
}

function parse(url) {
  try {
    return new URL(url)
  } catch {
    return null
  }
}

// The address to send the browser to, or null when `authorizeUrl` is not an
// https page under `cloudUrl` (same origin, below its path, no user name in
// it). A binding state must not travel to any other host.
export function authorizeTarget(authorizeUrl, cloudUrl) {
  const target = parse(String(authorizeUrl ?? '').trim())
  const cloud = parse(String(cloudUrl ?? '').trim())
  if (!target || !cloud) return null
  if (target.protocol !== 'https:' || cloud.protocol !== 'https:') return null
  if (target.username !== '' || target.password !== '') return null
  if (target.origin !== cloud.origin) return null
  const base = cloud.pathname.replace(/\/+$/, '')
  if (!target.pathname.startsWith(base + '/')) return null
  return target.href
}

// The cloud status's remote data as key/value rows (plan, balances, …):
// scalar members in their order, members of nested objects as "a.b".
export function remoteRows(data, prefix = '') {
  if (!data || typeof data !== 'object' || Array.isArray(data)) return []
  const rows = []
  for (const [key, value] of Object.entries(data)) {
    const name = prefix + key
    if (value === null || ['string', 'number', 'boolean'].includes(typeof value)) {
      rows.push({ key: name, value: value === null ? '' : String(value) })
    } else if (!Array.isArray(value) && prefix === '') {
      rows.push(...remoteRows(value, name + '.'))
    }
  }
  return rows
}
