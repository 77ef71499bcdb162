// Counts of a document (its JSON form): characters, words and reading time.

// An adult's silent reading pace, for the minutes shown beside the counts.
export const WORDS_PER_MINUTE = 200

const HTML_TYPES = new Set(['htmlBlock', 'rawHtml', 'customHtml'])
const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ' }

// The text of stored HTML: tags become spaces, character references are
// read, runs of white space become one space.
export function htmlText(html) {
  return String(html ?? '')
    .replace(/<[^>]+>/g, ' ')
    .replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, ref) => {
      if (ref[0] === '#') {
        const code = ref[1] === 'x' || ref[1] === 'X' ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10)
        return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole
      }
      return ENTITIES[ref.toLowerCase()] ?? whole
    })
    .replace(/\s+/g, ' ')
    .trim()
}

// The document's plain text, one line per block.
export function plainTextOf(doc) {
  const parts = []
  const visit = (node) => {
    if (!node || typeof node !== 'object') return
    if (node.type === 'text') {
      if (typeof node.text === 'string') parts.push(node.text)
      return
    }
    if (node.type === 'hardBreak') {
      parts.push('\n')
      return
    }
    parts.push('\n')
    if (HTML_TYPES.has(node.type)) {
      const html = node.attrs && node.attrs.html
      if (html) parts.push(htmlText(html))
      else if (Array.isArray(node.content)) node.content.forEach(visit)
    } else if (Array.isArray(node.content)) {
      node.content.forEach(visit)
    }
    parts.push('\n')
  }
  visit(doc)
  return parts.join('').replace(/\n\s*\n/g, '\n').trim()
}

// Chinese, Japanese and Korean letters (and the kana length mark), each
// counted as one word.
const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\u30fc]/gu
const HAS_WORD = /[\p{L}\p{N}]/u

function characterCount(text) {
  const flat = text.replace(/\n/g, '')
  if (typeof Intl !== 'undefined' && Intl.Segmenter) {
    let n = 0
    for (const _ of new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(flat)) n++
    return n
  }
  return Array.from(flat).length
}

// Words: every CJK letter is one; the rest splits on white space, and a run
// without a letter or digit (a dash, a lone comma) is no word.
export function wordCount(text) {
  let words = 0
  const rest = String(text ?? '').replace(CJK, () => {
    words++
    return ' '
  })
  for (const run of rest.split(/\s+/)) if (HAS_WORD.test(run)) words++
  return words
}

// { characters, words, minutes } of plain text. Characters are the
// user-perceived ones, spaces included, line breaks between blocks not;
// minutes round up, so any text reads in at least one.
export function countsOf(text) {
  const s = String(text ?? '')
  const words = wordCount(s)
  return { characters: characterCount(s), words, minutes: Math.ceil(words / WORDS_PER_MINUTE) }
}

export function documentCounts(doc) {
  return countsOf(plainTextOf(doc))
}
