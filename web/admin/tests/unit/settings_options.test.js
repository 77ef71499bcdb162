import { describe, expect, it } from 'vitest'
import {
  GENERAL_KEYS,
  adminOnlyKeys,
  generalBody,
  generalForm,
  hooksBody,
  isAdminOnlyKey,
  optionsPayload,
  pageId,
  pageMap,
  permalinkBody,
  permalinkForm,
} from '../../src/screens/settings/options_form.js'

// What GET /admin/options may hold on a site that has been used a while.
const stored = {
  site_title: 'My site',
  site_description: 'A tagline',
  site_logo: '/uploads/logo.png',
  default_language: 'en',
  show_on_front: 'page',
  page_on_front: '12',
  page_for_posts: 7,
  page_on_front_by_lang: { en: 12, ja: '30', pt: 44, ko: 0 },
  page_for_posts_by_lang: { de: 'x' },
  not_found_action: 'redirect_301',
  cloud_base_url: 'https://cloud.example',
  cloud_site_id: 'abc',
  active_theme: 'default',
}

describe('page ids', () => {
  it.each([
    [12, 12],
    ['12', 12],
    [' 9 ', 9],
    [0, 0],
    ['', 0],
    [null, 0],
    [undefined, 0],
    [-3, 0],
    [1.5, 0],
    ['abc', 0],
    [{}, 0],
  ])('%j is %j', (input, want) => {
    expect(pageId(input)).toBe(want)
  })

  it('a language map keeps whole ids only, as numbers', () => {
    expect(pageMap({ en: '5', ja: 6, ko: 0, de: 'x', ' ': 3 })).toEqual({ en: 5, ja: 6 })
    expect(pageMap([1, 2])).toEqual({})
    expect(pageMap('{"en":1}')).toEqual({})
  })
})

describe('the general save', () => {
  it('sends every general key, ids and maps as numbers', () => {
    const body = generalBody(generalForm(stored))
    expect(Object.keys(body).sort()).toEqual([...GENERAL_KEYS].sort())
    expect(body.page_on_front).toBe(12)
    expect(body.page_for_posts).toBe(7)
    // Other languages already stored are kept; "none" entries are dropped.
    expect(body.page_on_front_by_lang).toEqual({ en: 12, ja: 30, pt: 44 })
    expect(body.page_for_posts_by_lang).toEqual({})
    for (const map of [body.page_on_front_by_lang, body.page_for_posts_by_lang]) {
      for (const v of Object.values(map)) expect(Number.isInteger(v)).toBe(true)
    }
    expect(body).toMatchObject({ site_title: 'My site', default_language: 'en', show_on_front: 'page', not_found_action: 'redirect_301' })
    expect(body).not.toHaveProperty('cloud_base_url')
    expect(body).not.toHaveProperty('active_theme')
  })

  it('a fresh site gets the form defaults', () => {
    const body = generalBody(generalForm({}, { defaultLanguage: 'zh-CN', supported: ['zh', 'zh-CN', 'en'] }))
    expect(body).toMatchObject({
      default_language: 'zh-CN',
      show_on_front: 'posts',
      page_on_front: 0,
      page_for_posts: 0,
      page_on_front_by_lang: {},
      not_found_action: 'template_countdown',
      site_title: '',
    })
  })

  it.each([
    ['an unknown not-found action', { not_found_action: 'redirect_307' }, 'not_found_action', 'template_countdown'],
    ['an unknown front choice', { show_on_front: 'blog' }, 'show_on_front', 'posts'],
    ['a number where text belongs', { site_title: 42 }, 'site_title', '42'],
    ['text is trimmed', { site_title: '  Spaced  ' }, 'site_title', 'Spaced'],
  ])('%s', (_, options, key, want) => {
    expect(generalBody(generalForm(options))[key]).toBe(want)
  })

  it.each([
    ['a stored language, as stored', { default_language: ' zh-CN ' }, 'zh-CN'],
    ['a blank one: the default the site uses', { default_language: '  ' }, 'en'],
    ['none: the default the site uses', {}, 'en'],
    ['one the site does not list stays', { default_language: 'pt' }, 'pt'],
  ])('the default language: %s', (_, options, want) => {
    const site = { defaultLanguage: 'en', supported: ['en', 'zh-CN'] }
    expect(generalForm(options, site).default_language).toBe(want)
  })

  it('the page maps offer every site language in its order, and keep stored others', () => {
    const form = generalForm({ page_on_front_by_lang: { pt: 4 } }, { defaultLanguage: 'en', supported: ['ja', 'zh-CN', 'en'] })
    expect(Object.keys(form.page_on_front_by_lang)).toEqual(['ja', 'zh-CN', 'en', 'pt'])
    expect(form.page_on_front_by_lang).toMatchObject({ ja: 0, 'zh-CN': 0, en: 0, pt: 4 })
  })

  it('a page chosen in the form is sent as a number', () => {
    const form = generalForm(stored)
    form.page_on_front = '21'
    form.page_on_front_by_lang.fr = '8'
    const body = generalBody(form)
    expect(body.page_on_front).toBe(21)
    expect(body.page_on_front_by_lang.fr).toBe(8)
  })
})

describe('the other option forms', () => {
  it('permalinks save the structure by the rule and trimmed bases', () => {
    const form = permalinkForm({ permalink_structure: '/%postname%', category_base: 'topics' })
    form.preset = 'custom'
    form.custom = '/blog/%postname%/'
    form.tag_base = ' label '
    expect(permalinkBody(form)).toEqual({ permalink_structure: '/blog/%postname%', category_base: 'topics', tag_base: 'label' })
  })

  it('hook scripts are saved exactly as typed', () => {
    const script = '  <script>\n  track()\n</script>\n'
    expect(hooksBody({ hook_head_scripts: script, hook_footer_scripts: undefined })).toEqual({ hook_head_scripts: script, hook_footer_scripts: '' })
  })
})

describe('administrator-only keys', () => {
  // As GET /admin/options names them.
  const rule = adminOnlyKeys({ code: 0, data: {}, admin_only_keys: { keys: ['site_ai_config', 'cloud_site_token'], prefixes: ['cloud_'] } })

  it.each([
    ['no field', { code: 0, data: {} }],
    ['not an object', { admin_only_keys: 'cloud_' }],
    ['lists of other things', { admin_only_keys: { keys: [1, null, ''], prefixes: {} } }],
    ['no reply', null],
  ])('a listing with %s names none', (_, reply) => {
    expect(adminOnlyKeys(reply)).toEqual({ keys: [], prefixes: [] })
    expect(optionsPayload({ site_ai_config: {} }, 'editor', adminOnlyKeys(reply))).toEqual({ site_ai_config: {} })
  })

  it.each([
    ['site_ai_config', true],
    ['cloud_site_token', true],
    ['cloud_base_url', true],
    ['cloud_', true],
    ['site_title', false],
    ['my_cloud_key', false],
    ['site_ai_config_backup', false],
  ])('%s: %s', (key, want) => {
    expect(isAdminOnlyKey(key, rule)).toBe(want)
  })

  const body = { site_title: 'T', site_ai_config: { enabled: true }, cloud_base_url: 'https://x', cloud_site_token: 't' }
  it.each([
    ['an editor', 'editor', { site_title: 'T' }],
    ['a user of no known role', '', { site_title: 'T' }],
    ['an administrator', 'admin', body],
  ])('%s sends %j', (_, role, want) => {
    expect(optionsPayload(body, role, rule)).toEqual(want)
  })

  it('an editor saving the general form sends no administrator-only key even when the listing has them', () => {
    const sent = optionsPayload(generalBody(generalForm(stored)), 'editor', rule)
    expect(Object.keys(sent).filter((key) => isAdminOnlyKey(key, rule))).toEqual([])
    expect(Object.keys(sent).sort()).toEqual([...GENERAL_KEYS].sort())
  })
})
