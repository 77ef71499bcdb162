// Display forms shared by the content screens.

export function formatBytes(n) {
  const v = Number(n)
  if (!Number.isFinite(v) || v < 0) return ''
  if (v < 1024) return v + ' B'
  const units = ['KB', 'MB', 'GB', 'TB']
  let x = v / 1024
  let i = 0
  while (x >= 1024 && i < units.length - 1) {
    x /= 1024
    i++
  }
  return (x >= 100 ? x.toFixed(0) : x.toFixed(1)) + ' ' + units[i]
}

// "2026-12-16 09:05" in the browser's time zone; "" for an unreadable date.
export function formatDateTime(value) {
  if (!value) return ''
  const d = new Date(value)
  if (Number.isNaN(d.getTime())) return ''
  const p = (n) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`
}

// The day part of formatDateTime, for grouping.
export function formatDay(value) {
  return formatDateTime(value).slice(0, 10)
}

// An e-mail address in the pieces a line may break between: after the "@"
// and before each ".", so no name is cut in the middle
// ("first.last@mail.example" gives "first", ".last@", "mail", ".example").
export function emailParts(email) {
  const text = String(email ?? '')
  return text === '' ? [] : text.split(/(?<=@)|(?=\.)/)
}
