// The AI tab's configuration: read from GET /admin/settings/ai, changed in
// the browser (profiles added, edited, deleted, switched) and saved whole by
// one PUT /admin/settings/ai.
//
// Keys come masked ("sk-****7890") and go back exactly as they came: the
// server puts the stored key back in for a masked one at the same endpoint.
import { serverText } from '../../server_texts.js'

export const MASK_MARK = '****'
export const DEFAULT_PROVIDER = 'gemini'
export const DEFAULT_TEMPERATURE = 0.7
export const DEFAULT_TIMEOUT = 60

// The kinds a profile is added as, with what the form fills in. "custom" is
// any other service speaking the OpenAI-compatible protocol.
export const PROVIDER_KINDS = [
  { kind: 'gemini', provider: 'gemini', base_url: 'https://generativelanguage.googleapis.com/v1beta', model: 'gemini-3.1-flash-lite' },
  { kind: 'openai', provider: 'openai', base_url: 'https://api.openai.com/v1', model: 'gpt-4o-mini' },
  { kind: 'deepseek', provider: 'deepseek', base_url: 'https://api.deepseek.com/v1', model: 'deepseek-chat' },
  { kind: 'ollama', provider: 'ollama', base_url: 'http://localhost:11434/v1', model: '' },
  { kind: 'custom', provider: 'custom', base_url: '', model: '' },
]

export function isMasked(key) {
  return typeof key === 'string' && key.includes(MASK_MARK)
}

// The kind a provider text belongs to; the Gemini adapter answers only the
// exact "gemini", so "Gemini" is a custom one.
export function kindOf(provider) {
  const p = String(provider ?? '')
  return PROVIDER_KINDS.some((k) => k.kind !== 'custom' && k.provider === p) ? p : 'custom'
}

function str(v) {
  return typeof v === 'string' ? v : v == null ? '' : String(v)
}

function temperature(v) {
  const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v
  return typeof n === 'number' && Number.isFinite(n) && n >= 0 && n <= 2 ? n : DEFAULT_TEMPERATURE
}

// Whole seconds: the server refuses a fraction.
function timeout(v) {
  const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v
  return typeof n === 'number' && Number.isFinite(n) && n > 0 ? Math.round(n) : DEFAULT_TIMEOUT
}

// A profile with every field of its wire form; the display-only fields are
// kept when the server sent them.
export function normalizeProfile(p = {}) {
  const out = {
    id: str(p.id),
    name: str(p.name),
    provider: str(p.provider) || DEFAULT_PROVIDER,
    base_url: str(p.base_url),
    api_key: str(p.api_key),
    default_model: str(p.default_model),
    temperature: temperature(p.temperature),
    timeout_sec: timeout(p.timeout_sec),
  }
  if (p.is_recommended === true) out.is_recommended = true
  if (typeof p.quota_desc === 'string' && p.quota_desc !== '') out.quota_desc = p.quota_desc
  if (p.in_pool === true) out.in_pool = true
  return out
}

// The name a profile shows under: a seeded name ("DeepSeek 官方 API", "… (推荐)")
// in the interface language until the owner renames it, else the name as
// written, else the id. The edit field keeps the stored name.
export function profileName(p) {
  return serverText(p?.name) || p?.id || ''
}

export function normalizeConfig(c = {}) {
  const cfg = c && typeof c === 'object' ? c : {}
  const out = {
    enabled: cfg.enabled === true,
    provider: str(cfg.provider) || DEFAULT_PROVIDER,
    base_url: str(cfg.base_url),
    api_key: str(cfg.api_key),
    default_model: str(cfg.default_model),
    temperature: temperature(cfg.temperature),
    timeout_sec: timeout(cfg.timeout_sec),
    active_id: str(cfg.active_id),
    profiles: Array.isArray(cfg.profiles) ? cfg.profiles.filter((p) => p && typeof p === 'object').map(normalizeProfile) : [],
  }
  if (cfg.pool_enabled === true) out.pool_enabled = true
  return out
}

// Reads the tab's data: the configuration and the cooldowns, which stand
// beside "data" in the answer.
export async function loadAISettings(api) {
  const body = await api.get('/admin/settings/ai', { envelope: true })
  const seconds = (m) => (m && typeof m === 'object' && !Array.isArray(m) ? m : {})
  return {
    config: normalizeConfig(body?.data),
    cooldowns: seconds(body?.cooldowns),
    profileCooldowns: seconds(body?.profile_cooldowns),
    // What the status line says: the server's word on whether a call can
    // succeed now (switched on with a key, or bound), never the checkbox.
    status: aiStatus(body),
  }
}

// "on" when a call can succeed; "noKey" when AI is switched on but nothing
// could answer; "off" otherwise.
export function aiStatus(body) {
  if (body?.ai_enabled === true) return 'on'
  return body?.data?.enabled === true ? 'noKey' : 'off'
}

// The PUT body: the whole configuration with `activeId` active (an unknown
// id makes the first profile active). The top level mirrors the active
// profile: the server copies top-level values that differ into the active
// profile, so a stale top level would overwrite the profile switched to.
export function aiPutBody(config, activeId = config.active_id) {
  const cfg = normalizeConfig(config)
  const body = { ...cfg, profiles: cfg.profiles.map((p) => ({ ...p })) }
  const active = body.profiles.find((p) => p.id === activeId) ?? body.profiles[0]
  if (active) {
    body.active_id = active.id
    for (const key of ['provider', 'base_url', 'api_key', 'default_model', 'temperature', 'timeout_sec']) body[key] = active[key]
  }
  return body
}

// A fresh profile id that no profile of `profiles` has.
export function newProfileId(profiles, kind, now = Date.now()) {
  const taken = new Set(profiles.map((p) => p.id))
  let n = 0
  let id = `${kind}-${now.toString(36)}`
  while (taken.has(id)) id = `${kind}-${now.toString(36)}-${++n}`
  return id
}

// `config` with a profile of `kind` added (not made active); the new
// profile's id is returned with it.
export function addProfile(config, kind, name, now = Date.now()) {
  const preset = PROVIDER_KINDS.find((k) => k.kind === kind) ?? PROVIDER_KINDS[0]
  const id = newProfileId(config.profiles, preset.kind, now)
  const profile = normalizeProfile({
    id,
    name: name || id,
    provider: preset.provider,
    base_url: preset.base_url,
    default_model: preset.model,
  })
  return { config: { ...config, profiles: [...config.profiles, profile] }, id }
}

// `config` without the profile `id`, or { error } when it is the last one
// (the engine needs a profile to fall back on). Deleting the active profile
// makes the first remaining one active.
export function deleteProfile(config, id) {
  if (!config.profiles.some((p) => p.id === id)) return { config }
  if (config.profiles.length <= 1) return { error: 'lastProfile' }
  const profiles = config.profiles.filter((p) => p.id !== id)
  const active_id = config.active_id === id ? profiles[0].id : config.active_id
  return { config: { ...config, profiles, active_id } }
}

// `profile` after its kind is switched: the provider text, and the base
// URL and model when they were the old kind's defaults (or empty).
export function switchKind(profile, kind) {
  const preset = PROVIDER_KINDS.find((k) => k.kind === kind)
  if (!preset) return profile
  const old = PROVIDER_KINDS.find((k) => k.kind === kindOf(profile.provider))
  const next = { ...profile }
  if (kind !== 'custom' || kindOf(profile.provider) !== 'custom') next.provider = preset.provider
  if (!profile.base_url || profile.base_url === old?.base_url) next.base_url = preset.base_url
  if (!profile.default_model || profile.default_model === old?.model) next.default_model = preset.model
  return next
}

// True when a masked key no longer stands for the stored one: the server
// restores a masked key only for the endpoint (provider and base URL, as
// it compares them) the key was stored with.
// The URL a profile's key is sent to, as the server resolves it: the base
// URL without trailing "/", or the provider's default ("gemini" exactly;
// "ollama" and "deepseek" in any letter case; else OpenAI's), its scheme
// and host in lower case.
export function keyTarget(profile) {
  const base = str(profile?.base_url).trim().replace(/\/+$/, '')
  const provider = str(profile?.provider)
  const byKind = (kind) => PROVIDER_KINDS.find((k) => k.kind === kind).base_url
  const lower = provider.toLowerCase()
  const fallback =
    provider === 'gemini' ? byKind('gemini') : lower === 'ollama' || lower === 'deepseek' ? byKind(lower) : byKind('openai')
  return (base || fallback).replace(/^[a-z][a-z0-9+.-]*:\/\/[^/?#]*/i, (origin) => origin.toLowerCase())
}

// A masked key stands for the stored one only where it is sent to the same
// URL; elsewhere the server refuses it and the key must be typed again.
export function keyNeedsReentry(profile, original) {
  if (!isMasked(profile.api_key) || !original) return false
  return keyTarget(profile) !== keyTarget(original)
}
