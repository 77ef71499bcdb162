import { describe, expect, it } from 'vitest'
import { setLocale } from '../../src/i18n/index.js'
import { createApi } from '../../src/api.js'
import {
  addProfile,
  aiStatus,
  aiPutBody,
  deleteProfile,
  keyNeedsReentry,
  kindOf,
  loadAISettings,
  normalizeConfig,
  profileName,
  switchKind,
} from '../../src/screens/settings/ai_config.js'

// GET /admin/settings/ai's data: keys masked, the top level mirroring the
// active profile.
function served() {
  return {
    enabled: true,
    provider: 'gemini',
    base_url: 'https://generativelanguage.googleapis.com/v1beta',
    api_key: 'AIz****wxyz',
    default_model: 'gemini-3.1-flash-lite',
    temperature: 0.7,
    timeout_sec: 60,
    active_id: 'gemini-31-flash-lite',
    profiles: [
      { id: 'gemini-31-flash-lite', name: 'Gemini Lite', provider: 'gemini', base_url: 'https://generativelanguage.googleapis.com/v1beta', api_key: 'AIz****wxyz', default_model: 'gemini-3.1-flash-lite', temperature: 0.7, timeout_sec: 60, is_recommended: true, quota_desc: '15 RPM' },
      { id: 'deepseek-chat', name: 'DeepSeek', provider: 'deepseek', base_url: 'https://api.deepseek.com/v1', api_key: 'sk-****7890', default_model: 'deepseek-chat', temperature: 1.1, timeout_sec: 90 },
      { id: 'local', name: 'Local', provider: 'ollama', base_url: 'http://localhost:11434/v1', api_key: '', default_model: 'llama3', temperature: 0, timeout_sec: 30, in_pool: true },
    ],
  }
}

describe('the AI PUT body', () => {
  it('switching sends the whole configuration with the new active_id, the top level taken from that profile', () => {
    const body = aiPutBody(normalizeConfig(served()), 'deepseek-chat')
    expect(body.active_id).toBe('deepseek-chat')
    expect(body).toMatchObject({
      enabled: true,
      provider: 'deepseek',
      base_url: 'https://api.deepseek.com/v1',
      api_key: 'sk-****7890',
      default_model: 'deepseek-chat',
      temperature: 1.1,
      timeout_sec: 90,
    })
    expect(body.profiles.map((p) => p.id)).toEqual(['gemini-31-flash-lite', 'deepseek-chat', 'local'])
    // The profile left keeps its own values: nothing of the new top level leaks into it.
    expect(body.profiles[0]).toMatchObject({ provider: 'gemini', default_model: 'gemini-3.1-flash-lite', temperature: 0.7 })
  })

  it('masked keys go back exactly as they came, an empty key stays empty', () => {
    const body = aiPutBody(normalizeConfig(served()), 'local')
    expect(body.profiles.map((p) => p.api_key)).toEqual(['AIz****wxyz', 'sk-****7890', ''])
    expect(body.api_key).toBe('')
  })

  it('a typed key is sent in place of the mask for that profile only', () => {
    const cfg = normalizeConfig(served())
    cfg.profiles[1].api_key = 'sk-new-key-123'
    const body = aiPutBody(cfg, 'gemini-31-flash-lite')
    expect(body.profiles.map((p) => p.api_key)).toEqual(['AIz****wxyz', 'sk-new-key-123', ''])
    expect(body.api_key).toBe('AIz****wxyz')
  })

  it('keeps the fields shown for display and the pool flags', () => {
    const body = aiPutBody(normalizeConfig({ ...served(), pool_enabled: true }))
    expect(body.pool_enabled).toBe(true)
    expect(body.profiles[0]).toMatchObject({ is_recommended: true, quota_desc: '15 RPM' })
    expect(body.profiles[2].in_pool).toBe(true)
    expect(body.profiles[1]).not.toHaveProperty('in_pool')
  })

  it('an active id that names no profile makes the first one active', () => {
    const body = aiPutBody(normalizeConfig(served()), 'gone')
    expect(body.active_id).toBe('gemini-31-flash-lite')
    expect(body.provider).toBe('gemini')
  })

  it('without profiles the top level goes as it is', () => {
    const body = aiPutBody(normalizeConfig({ provider: 'openai', api_key: 'sk-****1234', active_id: 'x' }))
    expect(body).toMatchObject({ provider: 'openai', api_key: 'sk-****1234', active_id: 'x', profiles: [] })
  })

  it.each([
    ['absent values take the defaults', {}, { provider: 'gemini', temperature: 0.7, timeout_sec: 60, enabled: false }],
    ['a fractional time-out becomes whole seconds (the server refuses a fraction)', { timeout_sec: 12.6 }, { timeout_sec: 13 }],
    ['form text becomes numbers', { temperature: '1.2', timeout_sec: '45' }, { temperature: 1.2, timeout_sec: 45 }],
    ['a temperature out of range takes the default', { temperature: 7 }, { temperature: 0.7 }],
    ['a cleared number field takes the default', { temperature: '', timeout_sec: '' }, { temperature: 0.7, timeout_sec: 60 }],
    ['temperature 0 is kept', { temperature: 0 }, { temperature: 0 }],
    ['enabled only when true', { enabled: 'yes' }, { enabled: false }],
  ])('%s', (_, top, want) => {
    const body = aiPutBody(normalizeConfig({ ...top, profiles: [{ id: 'p', ...top }] }))
    expect(body).toMatchObject(want)
    for (const key of Object.keys(want)) if (key !== 'enabled') expect(body.profiles[0][key]).toEqual(want[key])
  })
})

describe('profiles', () => {
  it('deleting the last profile is refused', () => {
    const one = normalizeConfig({ ...served(), profiles: [served().profiles[0]] })
    expect(deleteProfile(one, 'gemini-31-flash-lite')).toEqual({ error: 'lastProfile' })
  })

  it('deleting the active profile makes the first remaining one active', () => {
    const { config } = deleteProfile(normalizeConfig(served()), 'gemini-31-flash-lite')
    expect(config.profiles.map((p) => p.id)).toEqual(['deepseek-chat', 'local'])
    expect(config.active_id).toBe('deepseek-chat')
    expect(aiPutBody(config)).toMatchObject({ active_id: 'deepseek-chat', provider: 'deepseek' })
  })

  it('deleting another profile keeps the active one', () => {
    const { config } = deleteProfile(normalizeConfig(served()), 'local')
    expect(config.active_id).toBe('gemini-31-flash-lite')
    expect(config.profiles).toHaveLength(2)
  })

  it.each([
    ['gemini', { provider: 'gemini', base_url: 'https://generativelanguage.googleapis.com/v1beta' }],
    ['openai', { provider: 'openai', base_url: 'https://api.openai.com/v1' }],
    ['deepseek', { provider: 'deepseek', base_url: 'https://api.deepseek.com/v1', default_model: 'deepseek-chat' }],
    ['ollama', { provider: 'ollama', base_url: 'http://localhost:11434/v1' }],
    ['custom', { provider: 'custom', base_url: '' }],
  ])('a %s profile is added with its endpoint, a fresh id and no key', (kind, want) => {
    const cfg = normalizeConfig(served())
    const { config, id } = addProfile(cfg, kind, 'Mine', 1000)
    const added = config.profiles.at(-1)
    expect(added).toMatchObject({ ...want, id, name: 'Mine', api_key: '', temperature: 0.7, timeout_sec: 60 })
    expect(config.active_id).toBe(cfg.active_id)
    expect(cfg.profiles).toHaveLength(3)
  })

  it('two profiles added at the same moment get different ids', () => {
    const first = addProfile(normalizeConfig(served()), 'openai', 'A', 5)
    const second = addProfile(first.config, 'openai', 'B', 5)
    expect(second.id).not.toBe(first.id)
  })

  it.each([
    ['gemini', 'gemini'],
    ['openai', 'openai'],
    ['deepseek', 'deepseek'],
    ['ollama', 'ollama'],
    ['Gemini', 'custom'],
    ['my-proxy', 'custom'],
    ['', 'custom'],
  ])('provider %j is of kind %s', (provider, kind) => {
    expect(kindOf(provider)).toBe(kind)
  })

  it.each([
    ['a default endpoint follows the kind', { provider: 'openai', base_url: 'https://api.openai.com/v1', default_model: 'gpt-4o-mini' }, 'deepseek', { provider: 'deepseek', base_url: 'https://api.deepseek.com/v1', default_model: 'deepseek-chat' }],
    ['an own endpoint and model stay', { provider: 'openai', base_url: 'https://proxy.example/v1', default_model: 'my-model' }, 'deepseek', { provider: 'deepseek', base_url: 'https://proxy.example/v1', default_model: 'my-model' }],
    ['a custom provider name survives choosing custom', { provider: 'my-proxy', base_url: 'https://p.example', default_model: 'm' }, 'custom', { provider: 'my-proxy' }],
  ])('switching the kind: %s', (_, profile, kind, want) => {
    expect(switchKind(profile, kind)).toMatchObject(want)
  })

  it.each([
    ['unchanged endpoint', { provider: 'deepseek', base_url: 'https://api.deepseek.com/v1/' }, false],
    ['provider letter case only', { provider: 'DeepSeek', base_url: 'https://api.deepseek.com/v1' }, false],
    ['another base URL', { provider: 'deepseek', base_url: 'https://proxy.example/v1' }, true],
    ['another provider at the same base URL', { provider: 'openai', base_url: 'https://api.deepseek.com/v1' }, false],
    ['the host in capitals', { provider: 'deepseek', base_url: 'https://API.deepseek.com/v1' }, false],
    ['an empty base URL meaning the same default', { provider: 'deepseek', base_url: '' }, false],
    ['an empty base URL meaning another default', { provider: 'openai', base_url: '' }, true],
    ['the path in capitals', { provider: 'deepseek', base_url: 'https://api.deepseek.com/V1' }, true],
  ])('a masked key after %s needs typing again: %s', (_, change, want) => {
    const original = normalizeConfig(served()).profiles[1]
    expect(keyNeedsReentry({ ...original, ...change }, original)).toBe(want)
    expect(keyNeedsReentry({ ...original, ...change, api_key: 'sk-typed' }, original)).toBe(false)
  })
})

describe('the name a profile shows under', () => {
  it.each([
    [{ id: 'deepseek-chat', name: 'DeepSeek 官方 API' }, 'DeepSeek official API'],
    [{ id: 'openai-gpt4o', name: 'OpenAI 官方 API' }, 'OpenAI official API'],
    [{ id: 'gemini-31-flash-lite', name: 'Gemini 3.1 Flash Lite (推荐)' }, 'Gemini 3.1 Flash Lite (recommended)'],
    // Renamed by the owner: as written.
    [{ id: 'deepseek-chat', name: '我的 DeepSeek' }, '我的 DeepSeek'],
    [{ id: 'p1', name: '' }, 'p1'],
  ])('%j in English is %j', async (profile, want) => {
    await setLocale('en')
    try {
      expect(profileName(profile)).toBe(want)
    } finally {
      await setLocale('zh')
    }
  })

  it('stays as seeded in the Chinese interface', () => {
    expect(profileName({ id: 'deepseek-chat', name: 'DeepSeek 官方 API' })).toBe('DeepSeek 官方 API')
  })
})

describe('loadAISettings', () => {
  it('reads the configuration and the cooldowns that stand beside "data"', async () => {
    const answer = { code: 0, message: 'success', data: served(), cooldowns: { 'gemini-3.8-flash': 42 }, profile_cooldowns: { 'deepseek-chat': 7 } }
    const storage = { getItem: () => 'tok', setItem() {}, removeItem() {} }
    const seen = []
    const fetch = async (url, init) => {
      seen.push([url, init.method, init.headers.Authorization])
      return new Response(JSON.stringify(answer), { status: 200, headers: { 'content-type': 'application/json' } })
    }
    const api = createApi({ fetch, storage, location: { pathname: '/admin/settings', assign() {} } })
    const got = await loadAISettings(api)
    expect(seen).toEqual([['/api/admin/settings/ai', 'GET', 'Bearer tok']])
    expect(got.cooldowns).toEqual({ 'gemini-3.8-flash': 42 })
    expect(got.profileCooldowns).toEqual({ 'deepseek-chat': 7 })
    expect(got.config.active_id).toBe('gemini-31-flash-lite')
    expect(got.config.profiles[1].api_key).toBe('sk-****7890')
  })

  // The status line follows the server's word, never the checkbox alone.
  it.each([
    ['a call can be made', { ai_enabled: true, data: { enabled: true } }, 'on'],
    ['switched on, but nothing can answer', { ai_enabled: false, data: { enabled: true } }, 'noKey'],
    ['switched off', { ai_enabled: false, data: { enabled: false } }, 'off'],
    ['bound while switched off', { ai_enabled: true, data: { enabled: false } }, 'on'],
    ['a server that does not say', { data: { enabled: true } }, 'noKey'],
  ])('the AI status when %s', (_, body, want) => {
    expect(aiStatus(body)).toBe(want)
  })

  it('a refusal still rejects with the server message', async () => {
    const fetch = async () => new Response(JSON.stringify({ code: 403, message: 'Permission denied' }), { status: 403, headers: { 'content-type': 'application/json' } })
    const api = createApi({ fetch, storage: { getItem: () => null, setItem() {}, removeItem() {} }, location: { pathname: '/', assign() {} } })
    await expect(loadAISettings(api)).rejects.toThrow('Permission denied')
  })
})
