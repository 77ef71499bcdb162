import { describe, expect, it } from 'vitest'
import {
  answerChanges, contentSaveBody, copilotBody, explorerPath, fileLanguage, isEditable, mergeExplorerPage, nextStamp, postHtml,
  previewAddress, previewPath, quickLinks, sitePath,
} from '../../src/screens/studio/studio_logic.js'
import { blockTarget } from '../../src/screens/studio/inspector.js'
import { diffCounts, diffRows } from '../../src/screens/studio/diff_rows.js'

const ORIGIN = 'https://site.example:8443'

describe('previewPath', () => {
  it.each([
    ['theme mode shows the front page', 'theme', { id: 5, permalink: '/about' }, '/'],
    ['an unknown mode is theme mode', 'other', { id: 5 }, '/'],
    ['a page at its permalink', 'page', { id: 5, permalink: '/about' }, '/about'],
    ['a page without one', 'page', { id: 5, permalink: '' }, '/?p=5'],
    ['a post at its permalink', 'post', { id: 7, permalink: '/2026/12/16/hello' }, '/2026/12/16/hello'],
    ['a post without one', 'post', { id: 7 }, '/archives/7'],
    ['a permalink keeps its query', 'post', { id: 7, permalink: '/?p=7' }, '/?p=7'],
    ['a permalink with blanks around', 'page', { id: 5, permalink: '  /about  ' }, '/about'],
    ['another host is not a permalink', 'post', { id: 7, permalink: 'https://evil.example/x' }, '/archives/7'],
    ['nor a protocol-relative address', 'page', { id: 5, permalink: '//evil.example/x' }, '/?p=5'],
    ['nor a backslash one', 'page', { id: 5, permalink: '/\\evil.example' }, '/?p=5'],
    ['nor a script', 'post', { id: 7, permalink: 'javascript:alert(1)' }, '/archives/7'],
    ['nor one with a control character', 'post', { id: 7, permalink: '/a\nb' }, '/archives/7'],
    ['no item in page mode', 'page', null, '/'],
    ['an id that is not a number', 'post', { id: 'x' }, '/'],
  ])('%s', (_, mode, item, want) => {
    expect(previewPath(mode, item)).toBe(want)
  })
})

describe('previewAddress', () => {
  const base = { origin: ORIGIN, themeId: 'shop', token: 'tok.en', stamp: 1700000000000 }
  it.each([
    ['theme mode', { mode: 'theme', item: null }, `${ORIGIN}/?_studio_preview=shop&_t=1700000000000&_preview_token=tok.en`],
    ['a page by permalink', { mode: 'page', item: { id: 3, permalink: '/about' } }, `${ORIGIN}/about?_studio_preview=shop&_t=1700000000000&_preview_token=tok.en`],
    ['a page by id keeps its p', { mode: 'page', item: { id: 3 } }, `${ORIGIN}/?p=3&_studio_preview=shop&_t=1700000000000&_preview_token=tok.en`],
    ['a post by id', { mode: 'post', item: { id: 9 } }, `${ORIGIN}/archives/9?_studio_preview=shop&_t=1700000000000&_preview_token=tok.en`],
    ['without a token', { mode: 'theme', item: null, token: '' }, `${ORIGIN}/?_studio_preview=shop&_t=1700000000000`],
    [
      'a permalink naming another host stays on the site',
      { mode: 'post', item: { id: 9, permalink: 'https://evil.example/x' } },
      `${ORIGIN}/archives/9?_studio_preview=shop&_t=1700000000000&_preview_token=tok.en`,
    ],
    [
      'a permalink with its own preview parameters gets the studio\'s',
      { mode: 'page', item: { id: 3, permalink: '/a?_t=1&_studio_preview=other' } },
      `${ORIGIN}/a?_t=1700000000000&_studio_preview=shop&_preview_token=tok.en`,
    ],
    ['the theme id is encoded', { mode: 'theme', item: null, themeId: 'a&b' }, `${ORIGIN}/?_studio_preview=a%26b&_t=1700000000000&_preview_token=tok.en`],
  ])('%s', (_, args, want) => {
    expect(previewAddress({ ...base, ...args })).toBe(want)
  })

  it('is always on the given origin', () => {
    for (const permalink of ['//x.example/', '/\\x.example', 'http://x.example', '/%2F%2Fx.example', '/..//x.example']) {
      const url = new URL(previewAddress({ ...base, mode: 'post', item: { id: 1, permalink } }))
      expect(url.origin, permalink).toBe(ORIGIN)
    }
  })

  it('gets a new time stamp on every refresh, also within one millisecond', () => {
    expect(nextStamp(0, 1000)).toBe(1000)
    expect(nextStamp(1000, 1000)).toBe(1001)
    expect(nextStamp(1001, 1000)).toBe(1002)
    expect(nextStamp(1002, 5000)).toBe(5000)
  })

  it('sitePath refuses what is not a path of this site', () => {
    expect(sitePath(42)).toBe('')
    expect(sitePath('about')).toBe('')
    expect(sitePath('/')).toBe('/')
  })
})

describe('quickLinks', () => {
  const file = (path) => ({ name: path.split('/').pop(), path, is_dir: false, size: 1, mod_time: '2026-12-16 09:00:00' })
  const dir = (path, children) => ({ name: path.split('/').pop(), path, is_dir: true, size: 4096, mod_time: '', children })
  const full = [
    dir('assets', [dir('assets/css', [file('assets/css/editor.css'), file('assets/css/style.css')])]),
    dir('views', [dir('views/layouts', [file('views/layouts/base.html'), file('views/layouts/footer.html'), file('views/layouts/header.html')]), file('views/index.html')]),
    file('theme.toml'),
  ]
  it.each([
    ['the default theme\'s files: all four, in order', full, ['header', 'footer', 'base', 'style']],
    ['a theme without a footer', [dir('views', [dir('views/layouts', [file('views/layouts/header.html'), file('views/layouts/base.html')])])], ['header', 'base']],
    ['the name elsewhere does not count', [file('header.html'), dir('views', [file('views/footer.html')])], []],
    ['a folder with the file\'s path is not the file', [dir('assets', [dir('assets/css', [dir('assets/css/style.css', [])])])], []],
    ['an empty folder leaves out children', [dir('views', undefined)], []],
    ['an empty tree', [], []],
    ['not a tree', null, []],
  ])('%s', (_, tree, want) => {
    expect(quickLinks(tree).map((l) => l.key)).toEqual(want)
  })
})

describe('files the code tab opens', () => {
  it.each([
    ['views/index.html', true, 'html'],
    ['assets/css/style.css', true, 'css'],
    ['assets/js/script.js', true, 'javascript'],
    ['data/menu.json', true, 'json'],
    ['theme.toml', true, ''],
    ['notes.txt', true, ''],
    ['VIEWS/PAGE.HTML', true, 'html'],
    ['assets/images/logo.png', false, ''],
    ['assets/fonts/a.woff2', false, ''],
    ['Makefile', false, ''],
  ])('%s', (path, editable, language) => {
    expect(isEditable(path)).toBe(editable)
    expect(fileLanguage(path)).toBe(language)
  })
})

describe('the explorer lists', () => {
  it('asks 20 items a page of one type', () => {
    expect(explorerPath('page', 1)).toBe('/admin/posts?type=page&page=1&page_size=20')
    expect(explorerPath('post', 3)).toBe('/admin/posts?type=post&page=3&page_size=20')
  })

  const ids = (n, from = 1) => Array.from({ length: n }, (_, i) => ({ id: from + i }))
  it.each([
    ['a first page of a longer list', { items: [] }, { items: ids(20), total: 45 }, 1, 20, true],
    ['the second page adds on', { items: ids(20) }, { items: ids(20, 21), total: 45 }, 2, 40, true],
    ['the last page ends it', { items: ids(40) }, { items: ids(5, 41), total: 45 }, 3, 45, false],
    ['an item already listed is not listed twice', { items: ids(20) }, { items: ids(20, 20), total: 45 }, 2, 39, true],
    ['a page past the end stops asking', { items: ids(45) }, { items: [], total: 50 }, 4, 45, false],
    ['page 1 again starts over', { items: ids(40) }, { items: ids(3), total: 3 }, 1, 3, false],
    ['a reply of another shape lists nothing more', { items: ids(2) }, 'oops', 2, 2, false],
  ])('%s', (_, list, data, page, count, more) => {
    const merged = mergeExplorerPage(list, data, page)
    expect(merged.items).toHaveLength(count)
    expect(merged.more).toBe(more)
    expect(merged.page).toBe(page)
  })
})

describe('copilotBody', () => {
  const image = { id: 1, name: 'a.png', url: 'blob:x', mime_type: 'image/webp', data: 'QUJD' }
  it.each([
    ['theme mode: no page id even when an item is open', { prompt: ' Darker header ', mode: 'theme', pageId: 4 }, { prompt: 'Darker header', images: [], apply: true, mode: 'theme' }],
    ['page mode names its page', { prompt: 'Tighter', mode: 'page', pageId: 4 }, { prompt: 'Tighter', images: [], apply: true, mode: 'page', page_id: 4 }],
    ['post mode names its post', { prompt: 'Tighter', mode: 'post', pageId: '9' }, { prompt: 'Tighter', images: [], apply: true, mode: 'post', page_id: 9 }],
    ['images alone ask the default prompt, sent as mime_type and data only', { prompt: '  ', images: [image], mode: 'post', pageId: 9 }, { prompt: 'DEFAULT', images: [{ mime_type: 'image/webp', data: 'QUJD' }], apply: true, mode: 'post', page_id: 9 }],
    [
      'a targeted block goes with its selector',
      { prompt: 'Bolder', mode: 'page', pageId: 4, target: { html: '<p>x</p>', selector: '.prose > p:nth-of-type(1)' } },
      { prompt: 'Bolder', images: [], apply: true, mode: 'page', page_id: 4, target_block_html: '<p>x</p>', target_block_selector: '.prose > p:nth-of-type(1)' },
    ],
    ['an empty target is no target', { prompt: 'x', mode: 'page', pageId: 4, target: { html: ' ', selector: 'p' } }, { prompt: 'x', images: [], apply: true, mode: 'page', page_id: 4 }],
    ['an unknown mode is theme mode', { prompt: 'x', mode: 'weird', pageId: 4 }, { prompt: 'x', images: [], apply: true, mode: 'theme' }],
    ['nothing to ask', { prompt: '   ', mode: 'theme' }, null],
  ])('%s', (_, args, want) => {
    expect(copilotBody({ defaultPrompt: 'DEFAULT', ...args })).toEqual(want)
  })
})

describe('answerChanges', () => {
  it('lists each changed file with its text before and after, then the page change', () => {
    const answer = {
      explanation: 'done',
      changes: [
        { path: 'assets/css/style.css', action: 'modify', original_content: 'a {}', content: 'a { color: red }' },
        { path: 'views/new.html', action: 'create', content: '<p>new</p>' },
        { path: '', content: 'dropped' },
        null,
      ],
      page_change: { id: 4, title: 'About', slug: 'about', permalink: '/about', content_html: '<p>after</p>' },
      applied: true,
    }
    expect(answerChanges(answer, '<p>before</p>')).toEqual([
      { kind: 'file', path: 'assets/css/style.css', action: 'modify', before: 'a {}', after: 'a { color: red }' },
      { kind: 'file', path: 'views/new.html', action: 'create', before: '', after: '<p>new</p>' },
      { kind: 'content', id: 4, title: 'About', permalink: '/about', before: '<p>before</p>', after: '<p>after</p>' },
    ])
  })

  it.each([
    ['no changes', { explanation: 'nothing to do', changes: [], applied: false }],
    ['changes left out', { explanation: 'x' }],
    ['not an answer', null],
  ])('%s: nothing to apply', (_, answer) => {
    expect(answerChanges(answer)).toEqual([])
  })
})

describe('saving a page or post as code', () => {
  it('sends the HTML and the one-block document made of it', () => {
    expect(contentSaveBody('<p>a</p>')).toEqual({
      content_html: '<p>a</p>',
      content_json: { type: 'doc', content: [{ type: 'htmlBlock', attrs: { html: '<p>a</p>' } }] },
    })
  })

  it.each([
    ['a post read', { post: { id: 1, content_html: '<p>x</p>' }, content_raw: '' }, '<p>x</p>'],
    ['a bare post', { id: 1, content_html: '<p>y</p>' }, '<p>y</p>'],
    ['no HTML', { post: { id: 1 } }, ''],
  ])('postHtml: %s', (_, data, want) => {
    expect(postHtml(data)).toBe(want)
  })
})

describe('blockTarget', () => {
  function page(html) {
    document.body.innerHTML = html
    return (selector) => document.querySelector(selector)
  }
  const layout = `
    <header class="site-header"><a class="brand" href="/">Site</a></header>
    <article><h1 class="article-title">Title</h1>
      <div class="prose">
        <p>one</p>
        <div class="box"><p>two <strong id="s">bold</strong></p><p>three</p></div>
        <p>four</p>
      </div>
    </article>
    <footer><p>foot</p></footer>`

  it.each([
    ['a paragraph of the content', 'div.prose > p:last-of-type', '<p>four</p>', '.prose > p:nth-of-type(2)'],
    ['a nested element', '#s', '<strong id="s">bold</strong>', '.prose > div:nth-of-type(1) > p:nth-of-type(1) > strong:nth-of-type(1)'],
    ['a block holding others', '.box', '<div class="box"><p>two <strong id="s">bold</strong></p><p>three</p></div>', '.prose > div:nth-of-type(1)'],
  ])('%s is targeted with its HTML and a selector', (_, selector, html, want) => {
    const $ = page(layout)
    const target = blockTarget($(selector))
    expect(target).toEqual({ html, selector: want })
    expect(document.querySelector(target.selector)).toBe($(selector))
  })

  it.each([
    ['the header', '.brand'],
    ['the title outside the content', '.article-title'],
    ['the footer', 'footer p'],
    ['the content container itself', '.prose'],
    ['the body', 'body'],
  ])('%s is not targeted', (_, selector) => {
    const $ = page(layout)
    expect(blockTarget($(selector))).toBeNull()
  })

  it('nothing without an element', () => {
    expect(blockTarget(null)).toBeNull()
  })
})

describe('diffRows', () => {
  const lines = (n, prefix = 'l') => Array.from({ length: n }, (_, i) => `${prefix}${i + 1}`).join('\n') + '\n'

  it('marks added and removed lines with the kept ones around them', () => {
    expect(diffRows('a\nb\nc\n', 'a\nB\nc\nd\n')).toEqual([
      { type: 'same', text: 'a' },
      { type: 'del', text: 'b' },
      { type: 'add', text: 'B' },
      { type: 'same', text: 'c' },
      { type: 'add', text: 'd' },
    ])
  })

  it('folds long runs of kept lines beyond three lines of context', () => {
    const before = lines(20)
    const after = before.replace('l10\n', 'X\n')
    const rows = diffRows(before, after)
    expect(rows[0]).toEqual({ type: 'skip', count: 6 })
    expect(rows.slice(1, 4).map((r) => r.text)).toEqual(['l7', 'l8', 'l9'])
    expect(rows.filter((r) => r.type !== 'same' && r.type !== 'skip')).toEqual([
      { type: 'del', text: 'l10' },
      { type: 'add', text: 'X' },
    ])
    expect(rows[rows.length - 1]).toEqual({ type: 'skip', count: 7 })
    expect(diffCounts(rows)).toEqual({ added: 1, removed: 1 })
  })

  it.each([
    ['a new file is all added', '', 'x\ny', { added: 2, removed: 0 }],
    ['an emptied file is all removed', 'x\ny\n', '', { added: 0, removed: 2 }],
    ['no change folds everything', 'x\ny\n', 'x\ny\n', { added: 0, removed: 0 }],
    ['a last line without a break', 'x', 'x\ny', { added: 2, removed: 1 }],
  ])('%s', (_, before, after, counts) => {
    expect(diffCounts(diffRows(before, after))).toEqual(counts)
  })

  it('an unchanged file is one folded run', () => {
    expect(diffRows('x\ny\n', 'x\ny\n')).toEqual([{ type: 'skip', count: 2 }])
    expect(diffRows('', '')).toEqual([])
  })
})
