// The session store: the login token and the signed-in user, kept in local
// storage. The token's expiry is read here so an expired session goes to
// sign-in at once; the server stays the judge of every token.
import { computed, reactive } from 'vue'
import { api, clearStoredSession } from './api.js'
import { isAdminRole, isViewerRole } from './roles.js'

// The claims of a token, or null when it is not a readable JWT.
export function tokenClaims(token) {
  const parts = String(token || '').split('.')
  if (parts.length !== 3) return null
  try {
    const b64 = parts[1].replace(/-/g, '+').replace(/_/g, '/')
    const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4)
    const json = decodeURIComponent(
      Array.from(atob(padded), (c) => '%' + c.charCodeAt(0).toString(16).padStart(2, '0')).join(''),
    )
    const claims = JSON.parse(json)
    return claims && typeof claims === 'object' ? claims : null
  } catch {
    return null
  }
}

// Whether a stored token can still serve: readable, and not past its "exp"
// (seconds). A token without "exp" is left to the server.
export function tokenUsable(token, nowMs = Date.now()) {
  const claims = tokenClaims(token)
  if (!claims) return false
  if (typeof claims.exp === 'number' && claims.exp * 1000 <= nowMs) return false
  return true
}

function readUser(storage) {
  try {
    const u = JSON.parse(storage.getItem('user') || 'null')
    return u && typeof u === 'object' ? u : null
  } catch {
    return null
  }
}

export function createSession(storage = window.localStorage) {
  const state = reactive({ token: storage.getItem('token') || '', user: readUser(storage) })

  const session = {
    state,
    isAuthenticated: computed(() => state.token !== ''),
    isAdmin: computed(() => isAdminRole(state.user?.role)),
    isViewer: computed(() => isViewerRole(state.user?.role)),

    set(token, user) {
      state.token = token || ''
      state.user = user || null
      storage.setItem('token', state.token)
      storage.setItem('user', JSON.stringify(state.user))
    },
    setUser(user) {
      state.user = user || null
      storage.setItem('user', JSON.stringify(state.user))
    },
    clear() {
      clearStoredSession(storage)
      state.token = ''
      state.user = null
    },
    // Reads storage again (another tab, or the API client cleared it) and
    // drops a token that is unreadable or expired, as a 401 would.
    check(nowMs = Date.now()) {
      state.token = storage.getItem('token') || ''
      state.user = readUser(storage)
      if (state.token && !tokenUsable(state.token, nowMs)) session.clear()
      return state.token !== ''
    },
  }
  return session
}

export const session = createSession()
api.setUnauthorizedHandler(() => {
  session.state.token = ''
  session.state.user = null
})

// Refreshes the stored user from the server; until that endpoint exists, or
// when it fails, the user from the sign-in answer stays.
export async function refreshUser() {
  try {
    const user = await api.get('/admin/users/me')
    if (user && typeof user === 'object' && !Array.isArray(user)) session.setUser(user)
  } catch {
    // quietly kept
  }
}

export function signOut() {
  session.clear()
  window.location.assign('/admin/login')
}
