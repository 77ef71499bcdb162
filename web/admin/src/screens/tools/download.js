// Downloads of answers that are files (the database backup, the kernel
// script): fetched with the bearer header, since a plain link would carry
// no token, and saved through a Blob link.
import { ApiError, errorText } from '../../api.js'

// The file name of a Content-Disposition header: the RFC 5987 form first,
// then the quoted or bare one; the last path part only, so a name can
// never point into another folder. `fallback` when there is none.
export function dispositionName(header, fallback) {
  const text = String(header ?? '')
  let name = ''
  const extended = text.match(/filename\*\s*=\s*(?:UTF-8|utf-8)''([^;]+)/)
  if (extended) {
    try {
      name = decodeURIComponent(extended[1].trim())
    } catch {
      name = ''
    }
  }
  if (name === '') {
    const quoted = text.match(/filename\s*=\s*"([^"]*)"/)
    const bare = text.match(/filename\s*=\s*([^;"\s]+)/)
    name = quoted ? quoted[1] : bare ? bare[1] : ''
  }
  name = name.split(/[/\\]/).pop().trim()
  return name === '' || name === '.' || name === '..' ? fallback : name
}

// Fetches `path` under "/api" with the stored token; resolves to
// { blob, name }, rejects with an ApiError carrying the server's message.
export async function fetchFile(path, { fallbackName, fetch: fetchFn = (...a) => window.fetch(...a), storage = window.localStorage, signal } = {}) {
  const headers = {}
  const token = storage.getItem('token')
  if (token) headers.Authorization = 'Bearer ' + token
  const res = await fetchFn('/api' + path, { headers, signal })
  if (!res.ok) {
    let body = null
    try {
      body = (res.headers.get('content-type') || '').includes('application/json') ? await res.json() : await res.text()
    } catch {
      body = null
    }
    throw new ApiError(errorText(body, res.statusText), res.status, body)
  }
  return { blob: await res.blob(), name: dispositionName(res.headers.get('content-disposition'), fallbackName) }
}

// Hands a blob to the browser as a download named `name`.
export function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob)
  const a = document.createElement('a')
  a.href = url
  a.download = name
  a.rel = 'noopener'
  document.body.appendChild(a)
  a.click()
  a.remove()
  // Freed once the browser has surely taken the bytes.
  setTimeout(() => URL.revokeObjectURL(url), 60000)
}

export async function downloadFile(path, options) {
  const { blob, name } = await fetchFile(path, options)
  saveBlob(blob, name)
  return name
}
