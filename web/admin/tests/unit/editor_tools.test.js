import { describe, expect, it } from 'vitest'
import { outlineOf } from '../../src/editor/outline.js'
import { countsOf, documentCounts, plainTextOf, WORDS_PER_MINUTE } from '../../src/editor/counts.js'
import {
  accordionHtml,
  audioHtml,
  BLOCK_PATTERNS,
  buttonsHtml,
  coverHtml,
  downloadCardHtml,
  blockKind,
  fileFitsKind,
  galleryHtml,
  iconsHtml,
  isAllowedUrl,
  mediaTextHtml,
  playlistHtml,
  rowHtml,
  videoHtml,
} from '../../src/editor/patterns.js'
import {
  blockHtml,
  blockStyle,
  canStyle,
  isStyleValue,
  parseStyledBlock,
  styleDeclaration,
  styledBlock,
  wrapWithStyle,
} from '../../src/editor/style.js'

const text = (s, marks) => (marks ? { type: 'text', text: s, marks } : { type: 'text', text: s })
const h = (level, s) => ({ type: 'heading', attrs: { level }, content: [text(s)] })
const p = (...parts) => ({ type: 'paragraph', content: parts.map((x) => (typeof x === 'string' ? text(x) : x)) })
const doc = (...content) => ({ type: 'doc', content })

describe('outlineOf', () => {
  it.each([
    ['no headings', doc(p('x')), []],
    ['an h2 opens well (the title is the h1)', doc(h(2, 'A')), [[2, false]]],
    ['an h1 opens well', doc(h(1, 'A')), [[1, false]]],
    ['an h3 first skips h2', doc(h(3, 'A')), [[3, true]]],
    ['h2 then h4 skips', doc(h(2, 'A'), p('x'), h(4, 'B')), [[2, false], [4, true]]],
    ['h2 h3 h4 step down one at a time', doc(h(2, 'A'), h(3, 'B'), h(4, 'C')), [[2, false], [3, false], [4, false]]],
    ['going back up is never a skip', doc(h(2, 'A'), h(3, 'B'), h(4, 'C'), h(2, 'D'), h(1, 'E')), [[2, false], [3, false], [4, false], [2, false], [1, false]]],
    ['after a skip the next is measured from the skipped heading', doc(h(2, 'A'), h(5, 'B'), h(6, 'C')), [[2, false], [5, true], [6, false]]],
    ['levels are held to 1..6 as the site reads them', doc(h(9, 'A'), { type: 'heading', content: [text('B')] }), [[6, true], [1, false]]],
    ['headings inside other blocks count, in order', doc({ type: 'columns', content: [{ type: 'column', content: [h(2, 'A')] }, { type: 'column', content: [h(4, 'B')] }] }), [[2, false], [4, true]]],
  ])('%s', (_, d, want) => {
    expect(outlineOf(d).map((i) => [i.level, i.skipped])).toEqual(want)
  })

  it('gives each heading its text, marks and breaks read as a reader sees them', () => {
    const d = doc({ type: 'heading', attrs: { level: 2 }, content: [text(' Über '), text('uns', [{ type: 'bold' }]), { type: 'hardBreak' }, text('heute ')] })
    expect(outlineOf(d)).toEqual([{ level: 2, text: 'Über uns heute', skipped: false }])
  })

  it.each([[null], [undefined], [{}], [{ type: 'doc' }]])('an empty document %j has no outline', (d) => {
    expect(outlineOf(d)).toEqual([])
  })
})

describe('counts', () => {
  it.each([
    ['empty', '', 0, 0, 0],
    ['white space only', '  \n ', 3, 0, 0],
    ['English words', 'Hello brave new world', 21, 4, 1],
    ['Chinese characters count one word each', '你好世界', 4, 4, 1],
    ['Chinese punctuation is no word', '你好，世界。', 6, 4, 1],
    ['mixed Chinese and English', 'Nabix 是一个 CMS', 13, 5, 1],
    ['Japanese kana and the length mark', 'コーヒーを飲む', 7, 7, 1],
    ['Korean syllables', '안녕 하세요', 6, 5, 1],
    ['a lone dash or comma is no word', 'a - b , c', 9, 3, 1],
    ['digits are words', 'Version 3 of 2026', 17, 4, 1],
    ['an emoji with a skin tone is one character', 'ok 👍🏽', 4, 1, 1],
    ['line breaks between blocks are not characters', 'one\ntwo', 6, 2, 1],
  ])('%s', (_, s, characters, words, minutes) => {
    expect(countsOf(s)).toEqual({ characters, words, minutes })
  })

  it.each([
    [WORDS_PER_MINUTE, 1],
    [WORDS_PER_MINUTE + 1, 2],
    [WORDS_PER_MINUTE * 3, 3],
  ])('%i words read in %i minutes (rounded up)', (n, minutes) => {
    expect(countsOf('word '.repeat(n)).minutes).toBe(minutes)
  })

  it('reads the document block by block, HTML blocks by their text', () => {
    const d = doc(
      h(2, 'Title'),
      p('one', { type: 'hardBreak' }, 'two'),
      { type: 'bulletList', content: [{ type: 'listItem', content: [p('a')] }, { type: 'listItem', content: [p('b')] }] },
      { type: 'htmlBlock', attrs: { html: '<p>Fish &amp; <b>chips</b></p><p>x&#39;y</p>' } },
      { type: 'image', attrs: { src: '/a.png', alt: 'not read' } },
      p(),
    )
    expect(plainTextOf(d)).toBe('Title\none\ntwo\na\nb\nFish & chips x\'y')
    expect(documentCounts(d)).toEqual({ characters: 29, words: 8, minutes: 1 })
  })

  it('words in neighbouring blocks do not run together', () => {
    expect(documentCounts(doc(p('end'), p('start'))).words).toBe(2)
  })
})

describe('pattern HTML', () => {
  const evil = '<script>alert(1)</script>"&\''
  const escaped = '&lt;script&gt;alert(1)&lt;/script&gt;&#34;&amp;&#39;'

  // Each builder with a hostile text in every text field and a hostile
  // address in every address field.
  it.each([
    ['gallery', () => galleryHtml({ images: [{ url: '/uploads/a.png', alt: evil }, { url: 'javascript:alert(1)', alt: 'x' }] })],
    ['audio', () => audioHtml({ src: 'javascript:alert(1)', caption: evil })],
    ['video', () => videoHtml({ src: 'javascript:alert(1)', caption: evil })],
    ['download card', () => downloadCardHtml({ href: 'javascript:alert(1)', title: evil, size: 2048, mimeType: evil, description: evil })],
    ['cover', () => coverHtml({ image: { url: 'javascript:alert(1)', alt: evil }, title: evil, text: evil })],
    ['media and text', () => mediaTextHtml({ image: { url: '/uploads/a.png', alt: evil }, title: evil, text: evil })],
    ['playlist', () => playlistHtml({ tracks: [{ src: 'javascript:alert(1)', title: evil }] })],
    ['icons', () => iconsHtml({ items: [{ icon: evil, label: evil, href: 'javascript:alert(1)' }] })],
    ['accordion', () => accordionHtml({ items: [{ title: evil, body: evil }] })],
    ['buttons', () => buttonsHtml({ items: [{ text: evil, href: 'javascript:alert(1)' }] })],
    ['row', () => rowHtml({ items: [evil] })],
  ])('%s escapes every text and drops a javascript: address', (_, build) => {
    const html = build()
    expect(html).not.toContain('<script>')
    expect(html.toLowerCase()).not.toContain('javascript:')
    expect(html).toContain(escaped)
  })

  it.each([
    ['a site path', buttonsHtml({ items: [{ text: 'Go', href: '/about?a=1&b=2' }] }), 'href="/about?a=1&amp;b=2"'],
    ['https', buttonsHtml({ items: [{ text: 'Go', href: ' https://example.com/ ' }] }), 'href="https://example.com/"'],
    ['mailto', iconsHtml({ items: [{ icon: '✉', label: 'Mail', href: 'mailto:a@b.c' }] }), 'href="mailto:a@b.c"'],
    ['a refused link keeps its text', buttonsHtml({ items: [{ text: 'Go', href: 'JavaScript:x' }] }), '<span class="nb-button"'],
    ['a relative page is refused', buttonsHtml({ items: [{ text: 'Go', href: 'page.html' }] }), '<span class="nb-button"'],
    ['an audio source', audioHtml({ src: '/d/song', caption: 'Song' }), '<audio controls preload="metadata" src="/d/song"'],
    ['a refused image leaves the slide out', galleryHtml({ images: [{ url: 'data:image/png;base64,x', alt: 'a' }] }), 'mandatory"></div>'],
    ['media right of the text', mediaTextHtml({ image: { url: '/a.png' }, title: 'T', imageRight: true }), '<h3>T</h3></div><figure'],
    ['lines become paragraphs', accordionHtml({ items: [{ title: 'Q', body: 'one\n\n two \n' }] }), '</summary><p>one</p><p>two</p></details>'],
    ['a download card states size and type', downloadCardHtml({ href: '/d/x', title: 'x.zip', size: 2048, mimeType: 'application/zip' }), '>2.0 KB · application/zip</span>'],
  ])('%s', (_, html, part) => {
    expect(html).toContain(part)
  })

  it.each([
    ['', true],
    ['/x', true],
    ['https://a.b', true],
    ['javascript:alert(1)', false],
    [' JAVASCRIPT:alert(1)', false],
    ['page.html', false],
  ])('the address %j is allowed: %s', (url, want) => {
    expect(isAllowedUrl(url)).toBe(want)
  })

  it.each([
    [{ mime_type: 'audio/mpeg', file_name: 'a.bin' }, ['audio', 'playlist', 'download']],
    [{ mime_type: 'application/octet-stream', file_name: 'Song.MP3' }, ['audio', 'playlist', 'download']],
    [{ mime_type: 'video/mp4', file_name: 'clip' }, ['video', 'download']],
    [{ mime_type: 'application/octet-stream', file_name: 'clip.webm' }, ['video', 'download']],
    [{ mime_type: 'application/zip', file_name: 'setup.zip' }, ['download']],
  ])('the file %j fits %j', (file, want) => {
    expect(['audio', 'video', 'download', 'playlist'].filter((kind) => fileFitsKind(file, kind)).sort()).toEqual([...want].sort())
  })

  it.each([
    ['heading', {}, 'heading'],
    ['bulletList', {}, 'list'],
    ['horizontalRule', {}, 'separator'],
    ['htmlBlock', { html: buttonsHtml({ items: [{ text: 'a' }] }) }, 'buttons'],
    ['htmlBlock', { html: wrapWithStyle(galleryHtml({ images: [] }), { margin: '0' }) }, 'gallery'],
    ['htmlBlock', { html: downloadCardHtml({ title: 'x' }) }, 'download'],
    ['htmlBlock', { html: mediaTextHtml({}) }, 'mediaText'],
    ['htmlBlock', { html: '<div class="nb-unknown">x</div>' }, 'html'],
    ['rawHtml', { html: '<p>x</p>' }, 'html'],
    ['pluginWidget', {}, ''],
  ])('a %s block %j is named %s', (type, attrs, want) => {
    expect(blockKind(type, attrs)).toBe(want)
  })

  it('patterns build valid node lists in the interface language', () => {
    const t = (key, params) => key + (params ? JSON.stringify(params) : '')
    for (const pattern of BLOCK_PATTERNS) {
      const nodes = pattern.build(t)
      expect(nodes.length, pattern.key).toBeGreaterThan(0)
      expect(JSON.stringify(nodes), pattern.key).toContain('blocks.patternText.')
    }
  })
})

describe('quick style', () => {
  it.each([
    ['none set', {}, ''],
    ['empty values are not set', { fontSize: '', color: null, margin: undefined, padding: '  ' }, ''],
    ['one', { fontSize: '18px' }, 'font-size: 18px'],
    ['in the given order, joined by "; "', { textAlign: 'center', lineHeight: '1.6', backgroundColor: '#fff' }, 'text-align: center; line-height: 1.6; background-color: #fff'],
    ['values are trimmed', { color: ' red ' }, 'color: red'],
    ['numbers are values', { fontWeight: 700 }, 'font-weight: 700'],
    ['quotes and angle brackets are escaped', { fontFamily: '"A" <b>' }, 'font-family: &#34;A&#34; &lt;b&gt;'],
  ])('%s', (_, style, want) => {
    expect(styleDeclaration(style)).toBe(want)
  })

  it('wraps the block in a div, or leaves it when nothing is set', () => {
    expect(wrapWithStyle('<p>x</p>', { fontSize: '18px', textAlign: 'center' })).toBe('<div style="font-size: 18px; text-align: center"><p>x</p></div>')
    expect(wrapWithStyle('<p>x</p>', {})).toBe('<p>x</p>')
  })

  it.each([
    ['18px', true],
    ['1px solid #ccc', true],
    ['rgb(0, 0, 0)', true],
    ['red; background: blue', false],
    ['x} body {color:red', false],
    ['a /* b', false],
    ['\\3b', false],
  ])('the value %j fits one declaration: %s', (value, want) => {
    expect(isStyleValue(value)).toBe(want)
  })

  it.each([
    ['a paragraph with marks in their listed order', p('a<b', text(' bold', [{ type: 'bold' }, { type: 'italic' }])), '<p>a&lt;b<em><strong> bold</strong></em></p>'],
    ['an empty paragraph', p(), '<p><br /></p>'],
    ['a heading', h(3, 'T'), '<h3>T</h3>'],
    ['a link, filtered', p(text('x', [{ type: 'link', attrs: { href: 'javascript:alert(1)' } }]), text('y', [{ type: 'link', attrs: { href: '/a"b', target: '_blank' } }])), '<p>x<a href="/a&#34;b" target="_blank" rel="noopener noreferrer">y</a></p>'],
    ['an image in a figure with its caption', { type: 'image', attrs: { src: '/uploads/a.png', alt: 'A "b"', title: 'Cap' } }, '<figure><img src="/uploads/a.png" alt="A &#34;b&#34;" /><figcaption>Cap</figcaption></figure>'],
    ['an image with a refused source is dropped', { type: 'image', attrs: { src: 'javascript:x', alt: 'A' } }, ''],
    ['a quote', { type: 'blockquote', content: [p('q')] }, '<blockquote><p>q</p></blockquote>'],
    ['code with its language', { type: 'codeBlock', attrs: { language: ' js"' }, content: [text('a<b')] }, '<pre><code class="language-js&#34;">a&lt;b</code></pre>'],
    ['an ordered list from 3', { type: 'orderedList', attrs: { start: 3 }, content: [{ type: 'listItem', content: [p('i')] }] }, '<ol start="3"><li><p>i</p></li></ol>'],
    ['a table', { type: 'table', content: [{ type: 'tableRow', content: [{ type: 'tableHeader', content: [p('H')] }, { type: 'tableCell', content: [p('C')] }] }] }, '<table class="pm-table"><tbody><tr><th><p>H</p></th><td><p>C</p></td></tr></tbody></table>'],
    ['columns with a width', { type: 'columns', content: [{ type: 'column', attrs: { width: '30%' }, content: [p('a')] }] }, '<div class="pm-columns"><div class="pm-column" style="flex: 30%;"><p>a</p></div></div>'],
    ['an HTML block as it stands', { type: 'htmlBlock', attrs: { html: '<b>x</b>' } }, '<b>x</b>'],
  ])('the HTML of %s', (_, node, want) => {
    expect(blockHtml(node)).toBe(want)
  })

  it.each([
    [p('x'), true],
    [{ type: 'table', content: [{ type: 'tableRow', content: [{ type: 'tableCell', content: [p('x')] }] }] }, true],
    [{ type: 'alertBox', content: [p('x')] }, false],
    [{ type: 'columns', content: [{ type: 'column', content: [{ type: 'pluginWidget' }] }] }, false],
  ])('%j can take a style: %s', (node, want) => {
    expect(canStyle(node)).toBe(want)
  })

  it('a styled block becomes an HTML block; styling it again replaces its style', () => {
    const once = styledBlock(h(2, 'Hi'), { fontSize: '24px', color: '#c00' })
    expect(once).toEqual({ type: 'htmlBlock', attrs: { html: '<div style="font-size: 24px; color: #c00"><h2>Hi</h2></div>' } })
    expect(blockStyle(once)).toEqual({ fontSize: '24px', color: '#c00' })
    const twice = styledBlock(once, { textAlign: 'right' })
    expect(twice.attrs.html).toBe('<div style="text-align: right"><h2>Hi</h2></div>')
    expect(styledBlock(twice, {}).attrs.html).toBe('<h2>Hi</h2>')
  })

  it('an image width is one more property of the wrapper', () => {
    const node = { type: 'image', attrs: { src: '/uploads/a.png', alt: 'A' } }
    expect(styledBlock(node, { width: '50%' }).attrs.html).toBe('<div style="width: 50%"><figure><img src="/uploads/a.png" alt="A" /></figure></div>')
  })

  it.each([
    ['a wrapper', '<div style="color: red">x</div>', { style: { color: 'red' }, inner: 'x' }],
    ['escaped values come back', '<div style="font-family: &#34;A&#34;">x</div>', { style: { fontFamily: '"A"' }, inner: 'x' }],
    ['nested divs inside', '<div style="margin: 0"><div>a</div><div>b</div></div>', { style: { margin: '0' }, inner: '<div>a</div><div>b</div>' }],
    ['two sibling divs are not one wrapper', '<div style="color: red">a</div><div>b</div>', null],
    ['a hand-written style is not ours', '<div style="color:red">a</div>', null],
    ['other HTML', '<p>x</p>', null],
  ])('reading back %s', (_, html, want) => {
    expect(parseStyledBlock(html)).toEqual(want)
  })
})
