import { describe, expect, it } from 'vitest'
import { openingDocument, parentChoices, rawDocument, saveBody, slugOrDefault, storedDocument } from '../../src/editor/document.js'

const p = (text) => ({ type: 'paragraph', content: [{ type: 'text', text }] })
const h = (level, text) => ({ type: 'heading', attrs: { level }, content: [{ type: 'text', text }] })
const quote = (text) => ({ type: 'blockquote', content: [p(text)] })

describe('openingDocument', () => {
  const doc = { type: 'doc', content: [h(2, 'Stored'), p('body')] }
  const wrapper = { type: 'doc', content: [{ type: 'htmlBlock', attrs: { html: '<p>as stored</p>' } }] }
  it.each([
    ['a stored document as an object', { content_json: doc, content_html: '<p>other</p>' }, undefined, doc],
    ['a stored document as JSON text', { content_json: JSON.stringify(doc) }, undefined, doc],
    ['a stored HTML block wrapper, as that one block', { content_json: wrapper, content_html: '<p>as stored</p>' }, undefined, wrapper],
    [
      'HTML without a document, trimmed, as one HTML block',
      { content_json: null, content_html: '  <p>a <b>b</b></p>\n' },
      'a b',
      { type: 'doc', content: [{ type: 'htmlBlock', attrs: { html: '<p>a <b>b</b></p>' } }] },
    ],
    [
      'an empty document gives way to the HTML',
      { content_json: { type: 'doc', content: [] }, content_html: '<p>x</p>' },
      undefined,
      { type: 'doc', content: [{ type: 'htmlBlock', attrs: { html: '<p>x</p>' } }] },
    ],
    [
      'JSON that is not a document gives way to the raw text',
      { content_json: '{"type":"paragraph"}', content_html: '   ' },
      'plain',
      { type: 'doc', content: [p('plain')] },
    ],
    [
      'raw text lines: headings 3, 2, 1, a quote, paragraphs, blank lines skipped',
      { content_json: '', content_html: '' },
      '### a\n\n## b\n   \n# c\r\n> d\n#### e\n<b>f</b>',
      { type: 'doc', content: [h(3, 'a'), h(2, 'b'), h(1, 'c'), quote('d'), p('#### e'), p('<b>f</b>')] },
    ],
    ['nothing at all: the empty canvas', {}, '', { type: 'doc', content: [{ type: 'paragraph' }] }],
    ['unreadable JSON and blank raw text: the empty canvas', { content_json: '{nope' }, '\n\n', { type: 'doc', content: [{ type: 'paragraph' }] }],
  ])('%s', (_, item, raw, want) => {
    expect(openingDocument(item, raw)).toEqual(want)
  })

  it('reads the raw text from the item when the read answers none beside it', () => {
    expect(openingDocument({ content_raw: '# t' })).toEqual({ type: 'doc', content: [h(1, 't')] })
  })

  it('keeps raw text as text, never markup', () => {
    expect(rawDocument('<img src=x onerror=alert(1)>').content[0]).toEqual(p('<img src=x onerror=alert(1)>'))
    expect(storedDocument('"doc"')).toBeNull()
  })
})

describe('slugOrDefault', () => {
  it.each([
    ['a typed slug, trimmed', '  my-slug ', 'post', 'my-slug'],
    ['an empty post slug', '', 'post', 'post-1700000000123'],
    ['a blank page slug', '   ', 'page', 'page-1700000000123'],
    ['a missing slug', undefined, 'page', 'page-1700000000123'],
  ])('%s', (_, slug, type, want) => {
    expect(slugOrDefault(slug, type, 1700000000123)).toBe(want)
  })
})

describe('saveBody', () => {
  const document = { type: 'doc', content: [p('x')] }
  const form = {
    title: '  Hello ',
    slug: '',
    lang: 'en',
    status: 'published',
    meta: { toc: [], seo: { a: 1 } },
    template: 'full-width',
    parentId: 7,
    menuOrder: '3',
    termIds: [4, '5', 4],
  }

  it('a post: its categories, no parent, order 0, the document and no HTML', () => {
    const body = saveBody({ type: 'post', form, document, nowMs: 42 })
    expect(body).toEqual({
      title: 'Hello',
      slug: 'post-42',
      lang: 'en',
      type: 'post',
      status: 'published',
      content_json: document,
      meta: { toc: [], seo: { a: 1 } },
      parent_id: null,
      menu_order: 0,
      term_ids: [4, 5],
    })
    expect(body).not.toHaveProperty('content_html')
  })

  it('a page: the template in meta, parent and order, no terms', () => {
    const body = saveBody({ type: 'page', form: { ...form, status: 'draft' }, document, nowMs: 42 })
    expect(body).toMatchObject({
      slug: 'page-42',
      type: 'page',
      status: 'draft',
      meta: { toc: [], seo: { a: 1 }, _page_template: 'full-width' },
      parent_id: 7,
      menu_order: 3,
      term_ids: [],
    })
    expect(form.meta).not.toHaveProperty('_page_template')
  })

  it.each([
    ['an unknown template is the default one', { template: 'wide' }, { meta: { _page_template: 'default' } }],
    ['no parent', { parentId: null }, { parent_id: null }],
    ['an empty order', { menuOrder: '' }, { menu_order: 0 }],
    ['meta that is not an object', { meta: null }, { meta: { _page_template: 'full-width' } }],
  ])('a page with %s', (_, change, want) => {
    expect(saveBody({ type: 'page', form: { ...form, ...change }, document })).toMatchObject(want)
  })
})

describe('parentChoices', () => {
  const pages = [
    { id: 1, parent_id: null },
    { id: 2, parent_id: 1 },
    { id: 3, parent_id: 2 },
    { id: 4, parent_id: null },
    // a stored loop
    { id: 5, parent_id: 6 },
    { id: 6, parent_id: 5 },
  ]
  it.each([
    ['a new page may take any page', null, [1, 2, 3, 4, 5, 6]],
    ['a page leaves out itself and its descendants', '1', [4, 5, 6]],
    ['a leaf leaves out only itself', 3, [1, 2, 4, 5, 6]],
    ['a page in a parent loop ends the walk', 5, [1, 2, 3, 4]],
  ])('%s', (_, self, want) => {
    expect(parentChoices(pages, self).map((x) => x.id)).toEqual(want)
  })
})
