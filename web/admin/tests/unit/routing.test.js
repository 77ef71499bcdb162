import { describe, expect, it } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { createAppRouter, guardRedirect } from '../../src/router.js'
import { buildMenu, screens } from '../../src/screens.js'
import { createSession, tokenUsable } from '../../src/session.js'
import { validateSetup } from '../../src/setup_rules.js'

function jwt(claims) {
  const b64 = (o) => btoa(JSON.stringify(o)).replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_')
  return b64({ alg: 'HS256', typ: 'JWT' }) + '.' + b64(claims) + '.sig'
}
const now = Date.now()
const live = jwt({ user_id: 1, exp: Math.floor(now / 1000) + 3600 })
const expired = jwt({ user_id: 1, exp: Math.floor(now / 1000) - 1 })

describe('guardRedirect', () => {
  const admin = { meta: { adminOnly: true }, path: '/tools' }
  const plain = { meta: {}, path: '/posts' }
  const login = { meta: { public: true }, path: '/login' }
  it.each([
    ['no token, layout route', plain, { signedIn: false }, '/login'],
    ['no token, admin route', admin, { signedIn: false }, '/login'],
    ['no token, sign-in page', login, { signedIn: false }, null],
    ['token, sign-in page', login, { signedIn: true, role: 'viewer' }, '/'],
    ['viewer, admin route', admin, { signedIn: true, role: 'viewer' }, '/users/profile'],
    ['editor, admin route', admin, { signedIn: true, role: 'editor' }, '/users/profile'],
    ['admin, admin route', admin, { signedIn: true, role: 'admin' }, null],
    ['viewer, layout route', plain, { signedIn: true, role: 'viewer' }, null],
  ])('%s', (_, to, who, want) => {
    expect(guardRedirect(to, who)).toBe(want)
  })
})

function memoryStorage(init = {}) {
  const m = new Map(Object.entries(init))
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k) }
}

async function landing(path, stored) {
  const storage = memoryStorage(stored)
  const session = createSession(storage)
  const router = createAppRouter({ Layout: { render: () => null }, Login: { render: () => null }, session, history: createMemoryHistory('/admin/') })
  await router.push(path)
  return { route: router.currentRoute.value, storage }
}

describe('the client routes', () => {
  const viewer = { token: live, user: JSON.stringify({ id: 2, role: 'viewer' }) }
  const admin = { token: live, user: JSON.stringify({ id: 1, role: 'admin' }) }
  it.each([
    ['/tools', viewer, '/users/profile'],
    ['/tools', admin, '/tools'],
    ['/users', viewer, '/users/profile'],
    ['/plugins/store', viewer, '/users/profile'],
    ['/themes/store', viewer, '/users/profile'],
    ['/updates', viewer, '/users/profile'],
    ['/posts/edit/12', viewer, '/posts/edit/12'],
    ['/studio', viewer, '/studio'],
    ['/studio/aurora', viewer, '/studio/aurora'],
    ['/plugins/tarnel', viewer, '/plugins/tarnel'],
    ['/tags', admin, '/posts'],
    ['/custom-apis', admin, '/tools'],
    ['/no/such/screen', admin, '/'],
    ['/login', admin, '/'],
    ['/posts', {}, '/login'],
    ['/posts', { token: expired, user: admin.user }, '/login'],
    ['/posts', { token: 'garbage', user: admin.user }, '/login'],
  ])('%s as %j lands on %s', async (path, stored, want) => {
    const { route } = await landing(path, stored)
    expect(route.path).toBe(want)
  })

  it('sends /custom-apis to the APIs tab', async () => {
    const { route } = await landing('/custom-apis', admin)
    expect(route.query).toEqual({ tab: 'apis' })
  })

  it('clears storage for an expired token as a 401 would', async () => {
    const { storage } = await landing('/posts', { token: expired, user: admin.user, nabix_admin_lang: 'de' })
    expect(storage.getItem('token')).toBeNull()
    expect(storage.getItem('user')).toBeNull()
    expect(storage.getItem('nabix_admin_lang')).toBe('de')
  })
})

describe('tokenUsable', () => {
  it('reads exp and refuses unreadable tokens', () => {
    expect(tokenUsable(live, now)).toBe(true)
    expect(tokenUsable(expired, now)).toBe(false)
    expect(tokenUsable(jwt({ user_id: 1 }), now)).toBe(true) // left to the server
    expect(tokenUsable('a.b.c', now)).toBe(false)
    expect(tokenUsable('', now)).toBe(false)
  })
})

describe('the menu', () => {
  it('has the groups in order and hides administrator entries from others', () => {
    const groupsOf = (m) => m.map((g) => g.key)
    const all = ['dashboard', 'posts', 'pages', 'assets', 'appearance', 'plugins', 'users', 'tools', 'settings']
    const adminMenu = buildMenu({ isAdmin: true })
    expect(groupsOf(adminMenu)).toEqual(all)
    expect(adminMenu.find((g) => g.key === 'tools').items).toHaveLength(7)
    expect(adminMenu.find((g) => g.key === 'settings').items.map((i) => i.to.query?.tab)).toEqual([
      'general', 'permalinks', 'ai', 'hooks', 'cache', 'scheduler', undefined,
    ])

    const viewerMenu = buildMenu({ isAdmin: false })
    expect(groupsOf(viewerMenu)).toEqual(all.filter((g) => g !== 'tools'))
    const paths = viewerMenu.flatMap((g) => g.items.map((i) => i.to.path))
    for (const s of screens.filter((s) => s.adminOnly)) expect(paths).not.toContain(s.path)
    expect(paths).toContain('/users/profile')
  })

  it('puts plugin pages after the plugins group own entries', () => {
    const menu = buildMenu({ isAdmin: false, pluginPages: [{ plugin_id: 'tarnel', title: 'SEO' }] })
    const items = menu.find((g) => g.key === 'plugins').items
    expect(items.map((i) => i.to.path)).toEqual(['/plugins', '/plugins/tarnel'])
    expect(items[1].text).toBe('SEO')
  })
})

describe('validateSetup', () => {
  const ok = { username: 'admin', password: 'secret12', confirm: 'secret12' }
  it.each([
    [ok, null],
    [{ ...ok, username: '  a.b_c-D9  ' }, null],
    [{ ...ok, username: '' }, 'login.setupRequired'],
    [{ ...ok, password: '', confirm: '' }, 'login.setupRequired'],
    [{ ...ok, username: 'ab' }, 'login.usernameRule'],
    [{ ...ok, username: 'a'.repeat(65) }, 'login.usernameRule'],
    [{ ...ok, username: 'a'.repeat(64) }, null],
    [{ ...ok, username: 'has space' }, 'login.usernameRule'],
    [{ ...ok, username: 'ädmin' }, 'login.usernameRule'],
    [{ ...ok, password: '1234567', confirm: '1234567' }, 'login.passwordRule'],
    [{ ...ok, password: '        ', confirm: '        ' }, null],
    [{ ...ok, confirm: 'secret13' }, 'login.passwordMismatch'],
  ])('%j', (form, want) => {
    expect(validateSetup(form)).toBe(want)
  })
})
