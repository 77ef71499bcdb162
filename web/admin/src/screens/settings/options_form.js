// The option forms of the settings screen (general, permalinks, hooks):
// their keys, the form state read from GET /admin/options and the body
// POST /admin/options is sent.
import { isAdminRole } from '../../roles.js'
import { FALLBACK_LANGUAGE, FALLBACK_SUPPORTED } from '../../site_languages.js'
import { chosenStructure, permalinkChoice } from './permalinks.js'

// The general form saves all of these at once.
export const GENERAL_KEYS = [
  'site_title',
  'site_description',
  'site_logo',
  'site_favicon',
  'admin_email',
  'default_language',
  'site_icp',
  'site_copyright',
  'show_on_front',
  'page_on_front',
  'page_for_posts',
  'page_on_front_by_lang',
  'page_for_posts_by_lang',
  'not_found_action',
]
export const PERMALINK_KEYS = ['permalink_structure', 'category_base', 'tag_base']
export const HOOK_KEYS = ['hook_head_scripts', 'hook_footer_scripts']

const TEXT_KEYS = ['site_title', 'site_description', 'site_logo', 'site_favicon', 'admin_email', 'site_icp', 'site_copyright']
export const NOT_FOUND_ACTIONS = ['template_countdown', 'redirect_302', 'redirect_301']
export const FRONT_CHOICES = ['posts', 'page']
export const BY_LANG_KEYS = ['page_on_front_by_lang', 'page_for_posts_by_lang']

// The keys only an administrator may write, as GET /admin/options names
// them in "admin_only_keys": { keys, prefixes }. The server answers anyone
// else 403 for a whole save that holds one; a listing without the field
// names none.
export function adminOnlyKeys(reply) {
  const field = reply && typeof reply === 'object' ? reply.admin_only_keys : null
  const texts = (list) => (Array.isArray(list) ? list.filter((k) => typeof k === 'string' && k !== '') : [])
  return { keys: texts(field?.keys), prefixes: texts(field?.prefixes) }
}

// Whether `key` is one of `rule` (from adminOnlyKeys).
export function isAdminOnlyKey(key, rule) {
  const name = String(key)
  return !!rule && (rule.keys.includes(name) || rule.prefixes.some((p) => name.startsWith(p)))
}

function text(value) {
  if (value == null) return ''
  return typeof value === 'string' ? value : String(value)
}

// A page id as the server stores it: a whole number, 0 for none. Stored
// texts ("12") count; anything else is none.
export function pageId(value) {
  const n = typeof value === 'string' && value.trim() !== '' ? Number(value.trim()) : value
  return typeof n === 'number' && Number.isInteger(n) && n > 0 ? n : 0
}

// A language → page id map with numbers only; languages without a page are
// left out (0 means none, and the front falls back to the plain id).
export function pageMap(value) {
  const out = {}
  if (!value || typeof value !== 'object' || Array.isArray(value)) return out
  for (const [lang, id] of Object.entries(value)) {
    const key = lang.trim()
    const n = pageId(id)
    if (key !== '' && n !== 0) out[key] = n
  }
  return out
}

// The general form's state for the options listing. `site` is what
// GET /admin/languages answered: a blank stored default shows the default
// the site uses, and the page maps get one entry per site language.
export function generalForm(options = {}, site = { defaultLanguage: FALLBACK_LANGUAGE, supported: FALLBACK_SUPPORTED }) {
  const o = options && typeof options === 'object' ? options : {}
  const form = {}
  for (const key of TEXT_KEYS) form[key] = text(o[key])
  form.default_language = text(o.default_language).trim() || site.defaultLanguage
  form.show_on_front = FRONT_CHOICES.includes(o.show_on_front) ? o.show_on_front : 'posts'
  form.page_on_front = pageId(o.page_on_front)
  form.page_for_posts = pageId(o.page_for_posts)
  // One entry per site language for the form, plus any other language
  // already stored, so a save keeps it.
  for (const key of BY_LANG_KEYS) {
    const stored = pageMap(o[key])
    const map = {}
    for (const code of site.supported) map[code] = stored[code] ?? 0
    form[key] = { ...map, ...stored }
  }
  form.not_found_action = NOT_FOUND_ACTIONS.includes(o.not_found_action) ? o.not_found_action : NOT_FOUND_ACTIONS[0]
  return form
}

// The body of the general save: every general key, page ids and maps as
// numbers.
export function generalBody(form) {
  const body = {}
  for (const key of TEXT_KEYS) body[key] = text(form[key]).trim()
  body.default_language = text(form.default_language).trim() || FALLBACK_LANGUAGE
  body.show_on_front = FRONT_CHOICES.includes(form.show_on_front) ? form.show_on_front : 'posts'
  body.page_on_front = pageId(form.page_on_front)
  body.page_for_posts = pageId(form.page_for_posts)
  for (const key of BY_LANG_KEYS) body[key] = pageMap(form[key])
  body.not_found_action = NOT_FOUND_ACTIONS.includes(form.not_found_action) ? form.not_found_action : NOT_FOUND_ACTIONS[0]
  return body
}

export function permalinkForm(options = {}) {
  const o = options && typeof options === 'object' ? options : {}
  return {
    ...permalinkChoice(o.permalink_structure),
    category_base: text(o.category_base),
    tag_base: text(o.tag_base),
  }
}

export function permalinkBody(form) {
  return {
    permalink_structure: chosenStructure(form),
    category_base: text(form.category_base).trim(),
    tag_base: text(form.tag_base).trim(),
  }
}

// Scripts are saved as typed.
export function hooksForm(options = {}) {
  const o = options && typeof options === 'object' ? options : {}
  return { hook_head_scripts: text(o.hook_head_scripts), hook_footer_scripts: text(o.hook_footer_scripts) }
}

export function hooksBody(form) {
  return { hook_head_scripts: text(form.hook_head_scripts), hook_footer_scripts: text(form.hook_footer_scripts) }
}

// What is posted for `body`: an administrator's as it is; anyone else's
// without the keys of `rule` (from adminOnlyKeys).
export function optionsPayload(body, role, rule) {
  if (isAdminRole(role)) return { ...body }
  const out = {}
  for (const [key, value] of Object.entries(body)) if (!isAdminOnlyKey(key, rule)) out[key] = value
  return out
}
