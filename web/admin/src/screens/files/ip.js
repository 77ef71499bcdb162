// A ban matches the client address exactly as the server writes it, so an
// address is checked and written in that canonical text before it is sent:
// dotted decimal for IPv4 and for IPv4-mapped IPv6, RFC 5952 otherwise.
// A ban typed as "2001:DB8:0::1" would otherwise never block anyone.

// Four numbers up to 255, no leading zeros (as inet_pton reads them).
function parseIPv4(text) {
  const parts = text.split('.')
  if (parts.length !== 4) return null
  const bytes = []
  for (const p of parts) {
    if (!/^(0|[1-9][0-9]{0,2})$/.test(p)) return null
    const n = Number(p)
    if (n > 255) return null
    bytes.push(n)
  }
  return bytes
}

// Eight 16-bit groups, or null. One "::" stands for one or more zero groups;
// dotted IPv4 may close the address; zone indexes ("%eth0") are refused.
function parseIPv6(text) {
  if (!text.includes(':') || text.includes('%')) return null
  const halves = text.split('::')
  if (halves.length > 2) return null
  const head = parseGroups(halves[0], halves.length === 1)
  const tail = halves.length === 2 ? parseGroups(halves[1], true) : []
  if (!head || !tail) return null
  if (halves.length === 1) return head.length === 8 ? head : null
  const n = head.length + tail.length
  if (n > 7) return null
  return [...head, ...new Array(8 - n).fill(0), ...tail]
}

// The groups of one side of "::" ("" is none); dotted IPv4 only as the
// last part of the whole address.
function parseGroups(text, endsAddress) {
  if (text === '') return []
  const parts = text.split(':')
  const groups = []
  for (let i = 0; i < parts.length; i++) {
    const p = parts[i]
    if (endsAddress && i === parts.length - 1 && p.includes('.')) {
      const v4 = parseIPv4(p)
      if (!v4) return null
      groups.push((v4[0] << 8) | v4[1], (v4[2] << 8) | v4[3])
    } else if (/^[0-9a-fA-F]{1,4}$/.test(p)) {
      groups.push(parseInt(p, 16))
    } else {
      return null
    }
  }
  return groups
}

function formatIPv6(groups) {
  let bestStart = -1
  let bestLen = 0
  for (let i = 0; i < 8; ) {
    if (groups[i] !== 0) {
      i++
      continue
    }
    let j = i
    while (j < 8 && groups[j] === 0) j++
    if (j - i > bestLen) {
      bestStart = i
      bestLen = j - i
    }
    i = j
  }
  const hex = groups.map((g) => g.toString(16))
  if (bestLen < 2) return hex.join(':')
  return hex.slice(0, bestStart).join(':') + '::' + hex.slice(bestStart + bestLen).join(':')
}

// The canonical text of an IPv4 or IPv6 address, or "" when `value` is not
// one (ranges, host names, ports and zone indexes included).
export function canonicalIp(value) {
  const text = String(value ?? '').trim()
  if (text === '' || text.length > 64) return ''
  const v4 = parseIPv4(text)
  if (v4) return v4.join('.')
  const g = parseIPv6(text)
  if (!g) return ''
  const mapped = g.slice(0, 5).every((x) => x === 0) && g[5] === 0xffff
  if (mapped) return [g[6] >> 8, g[6] & 0xff, g[7] >> 8, g[7] & 0xff].join('.')
  return formatIPv6(g)
}
