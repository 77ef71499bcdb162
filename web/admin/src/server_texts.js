// The server answers its fixed texts (wrong passwords, plugin switches,
// broken-link reasons, kernel and log descriptions) in Chinese whatever the
// interface's language. The Chinese messages of the "server" group hold
// those texts word for word, so they are also the table from a server text
// to its key: serverText shows a known text in the interface language and
// any other text as the server sent it. A few texts the server sends in
// English; `englishTexts` below is their table, and the "server" group holds
// their Chinese like every other language's.
import { t } from './i18n/index.js'
import server from './i18n/server/zh.js'

// The server's English texts, word for word, and their keys.
export const englishTexts = {
  'API key must be entered again for the changed endpoint': 'server.ai.keyMustBeEnteredAgain',
  'Profile IDs must be unique': 'server.ai.repeatedProfileId',
}

function entries(node, prefix) {
  return Object.entries(node).flatMap(([k, v]) =>
    v && typeof v === 'object' ? entries(v, prefix + k + '.') : [[prefix + k, v]],
  )
}

// A text with "{name}" parts matches any non-empty text in their place.
function matcher(template) {
  const names = []
  const source = template
    .split(/\{(\w+)\}/)
    .map((part, i) => {
      if (i % 2 === 0) return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
      names.push(part)
      return '(.+?)'
    })
    .join('')
  return { re: new RegExp('^' + source + '$', 's'), names }
}

const exact = new Map(Object.entries(englishTexts))
const translated = new Set(Object.values(englishTexts))
const patterns = []
for (const [key, text] of entries(server, 'server.')) {
  if (translated.has(key)) continue
  if (/\{\w+\}/.test(text)) patterns.push({ key, ...matcher(text) })
  else exact.set(text, key)
}

function known(text) {
  const key = exact.get(text)
  if (key) return t(key)
  for (const { key: k, re, names } of patterns) {
    const m = re.exec(text)
    if (m) return t(k, Object.fromEntries(names.map((n, i) => [n, m[i + 1]])))
  }
  return null
}

// `text` in the interface language when it is a fixed text of the server,
// else unchanged. An error answer's text may carry the cause after ": "
// (the API client adds it); the cause stays as it came.
export function serverText(text) {
  if (typeof text !== 'string' || text === '') return text
  const whole = known(text)
  if (whole !== null) return whole
  const cut = text.indexOf(': ')
  if (cut > 0) {
    const head = known(text.slice(0, cut))
    if (head !== null) return head + text.slice(cut)
  }
  return text
}
