// The server answers its fixed texts (refusals and failures of every
// screen, plugin switches, broken-link reasons, kernel and log descriptions,
// seeded AI profile names) in Chinese whatever the interface's language.
// The API client passes every error through serverText; screens call it
// only for texts that arrive as data. The Chinese messages of the "server" group hold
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
// else unchanged. An error answer's text may carry its cause after ": "
// (the server wraps causes so, and the API client adds the body's error):
// a known head is shown translated and the cause is read the same way, so
// a fixed text wrapped in another stays readable; an unknown cause stays as
// it came.
export function serverText(text) {
  if (typeof text !== 'string' || text === '') return text
  const whole = known(text)
  if (whole !== null) return whole
  const cut = text.indexOf(': ')
  if (cut > 0) {
    const head = known(text.slice(0, cut))
    if (head !== null) return head + ': ' + serverText(text.slice(cut + 2))
  }
  return text
}
