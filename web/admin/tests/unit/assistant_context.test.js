import { describe, expect, it } from 'vitest'
import { contextText, htmlText, nodeText } from '../../src/editor/assistant/context.js'

const text = (t, marks) => ({ type: 'text', text: t, ...(marks ? { marks } : {}) })
const p = (...c) => ({ type: 'paragraph', content: c.map((x) => (typeof x === 'string' ? text(x) : x)) })
const h = (level, t) => ({ type: 'heading', attrs: { level }, content: [text(t)] })
const img = (src, alt) => ({ type: 'image', attrs: { src, alt } })
const li = (t) => ({ type: 'listItem', content: [p(t)] })
const doc = (...content) => ({ type: 'doc', content })

describe('htmlText', () => {
  it.each([
    ['tags removed, text kept', '<p>Hello <b>bold</b> <a href="/x">link</a></p>', 'Hello bold link'],
    ['blocks on their own lines', '<h2>Head</h2><p>one</p><ul><li>a</li><li>b</li></ul>', 'Head\none\na\nb'],
    ['br breaks a line', 'a<br>b', 'a\nb'],
    ['images kept with src and alt', '<p>x<img src="/uploads/a.png" alt="A cat" class="c" width="3"></p>', 'x<img src="/uploads/a.png" alt="A cat">'],
    ['an image without alt', '<img src="https://e.test/a.png">', '<img src="https://e.test/a.png" alt="">'],
    ['attribute values escaped', '<img src="/a.png?x=1&amp;y=&quot;2&quot;" alt="&lt;b&gt; &quot;q&quot;">', '<img src="/a.png?x=1&amp;y=&#34;2&#34;" alt="&lt;b&gt; &#34;q&#34;">'],
    ['an unsafe src is emptied', '<img src="javascript:alert(1)" alt="x">', '<img src="" alt="x">'],
    ['handlers dropped with the tag', '<img src=x onerror="alert(1)">', '<img src="" alt="">'],
    ['script and style contents dropped', '<p>a</p><script>evil()</script><style>p{}</style><p>b</p>', 'a\nb'],
    ['table cells joined on a row', '<table><tr><th>k</th><th>v</th></tr><tr><td>1</td><td>2</td></tr></table>', 'k | v\n1 | 2'],
    ['white space collapsed', '<p>  a \n  b  </p>\n\n<p> c</p>', 'a\nb\nc'],
    ['entities decoded', '<p>a &amp; b &lt; c</p>', 'a & b < c'],
    ['nothing', '', ''],
  ])('%s', (_, html, want) => {
    expect(htmlText(html)).toBe(want)
  })
})

describe('nodeText', () => {
  it.each([
    ['marks do not matter', p('a ', text('b', [{ type: 'bold' }]), ' c'), 'a b c'],
    ['hard break', p('a', { type: 'hardBreak' }, 'b'), 'a\nb'],
    ['a list, an item a line', { type: 'bulletList', content: [li('one'), li('two')] }, 'one\ntwo'],
    ['a quote', { type: 'blockquote', content: [p('q1'), p('q2')] }, 'q1\nq2'],
    ['code keeps its indentation', { type: 'codeBlock', content: [text('if x:\n    y')] }, 'if x:\n    y'],
    ['an image', img('/uploads/b.png', 'B "b"'), '<img src="/uploads/b.png" alt="B &#34;b&#34;">'],
    ['an image with a data URL is emptied', img('data:image/png;base64,AA', 'x'), '<img src="" alt="x">'],
    ['an HTML block reads its html', { type: 'htmlBlock', attrs: { html: '<div><p>in</p><img src="/u.png" alt="u"></div>' } }, 'in\n<img src="/u.png" alt="u">'],
    ['a raw HTML node too', { type: 'rawHtml', attrs: { html: '<em>r</em>' } }, 'r'],
    [
      'a table, a row a line',
      {
        type: 'table',
        content: [
          { type: 'tableRow', content: [{ type: 'tableHeader', content: [p('k')] }, { type: 'tableHeader', content: [p('v')] }] },
          { type: 'tableRow', content: [{ type: 'tableCell', content: [p('1')] }, { type: 'tableCell', content: [p('2')] }] },
        ],
      },
      'k | v\n1 | 2',
    ],
    ['an unknown node reads its children', { type: 'pluginBox', attrs: { x: 1 }, content: [p('inner')] }, 'inner'],
    ['a rule has no text', { type: 'horizontalRule' }, ''],
  ])('%s', (_, node, want) => {
    expect(nodeText(node)).toBe(want)
  })
})

describe('contextText', () => {
  const article = doc(h(2, 'Intro'), p('first'), p('second'), p('third'), p(''), p('fifth'))
  it.each([
    ['rewrite_all: title and every block', { action: 'rewrite_all', block: 2 }, 'My title\n\nIntro\n\nfirst\n\nsecond\n\nthird\n\nfifth'],
    ['the whole article chosen', { action: 'polish', scope: 'article', block: 2 }, 'My title\n\nIntro\n\nfirst\n\nsecond\n\nthird\n\nfifth'],
    ['the whole article wins over a selection', { action: 'polish', scope: 'article', target: [p('sel')] }, 'My title\n\nIntro\n\nfirst\n\nsecond\n\nthird\n\nfifth'],
    ['a targeted element: its text only', { action: 'continue', block: 3, target: [p('picked')] }, 'picked'],
    ['an empty selection is no target', { action: 'polish', block: 2, target: [] }, 'second'],
    ['polish: the current block', { action: 'polish', block: 2 }, 'second'],
    ['expand: the current block', { action: 'expand', block: 1 }, 'first'],
    ['continue: the two blocks before too', { action: 'continue', block: 3 }, 'first\n\nsecond\n\nthird'],
    ['continue at the second block', { action: 'continue', block: 1 }, 'Intro\n\nfirst'],
    ['continue at the first block', { action: 'continue', block: 0 }, 'Intro'],
    ['an empty current block: the two before', { action: 'summarize', block: 4 }, 'second\n\nthird'],
    ['a block index past the end is the last', { action: 'polish', block: 99 }, 'fifth'],
  ])('%s', (_, options, want) => {
    expect(contextText({ doc: article, title: 'My title', scope: 'block', ...options })).toBe(want)
  })

  it.each([
    ['an empty title is left out', { doc: doc(p('a')), title: '  ', action: 'rewrite_all' }, 'a'],
    ['an image block counts as content', { doc: doc(p('a'), img('/i.png', 'i')), action: 'polish', block: 1 }, '<img src="/i.png" alt="i">'],
    ['an empty document', { doc: doc(), action: 'polish' }, ''],
    ['no document', { doc: null, title: 'T', action: 'rewrite_all' }, 'T'],
  ])('%s', (_, options, want) => {
    expect(contextText(options)).toBe(want)
  })
})
