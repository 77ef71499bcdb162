// The client routes (history mode under /admin/) and their guard. The
// layout's routes come from the screens table.
import { createRouter, createWebHistory } from 'vue-router'
import { isAdminRole } from './roles.js'
import { screens } from './screens.js'

// Where a navigation to `to` must go instead, or null to let it through.
// `signedIn` is whether a usable token is stored, `role` the stored user's.
export function guardRedirect(to, { signedIn, role }) {
  const isPublic = to.meta?.public === true
  if (!isPublic && !signedIn) return '/login'
  if (to.path === '/login' && signedIn) return '/'
  if (to.meta?.adminOnly && !isAdminRole(role)) return '/users/profile'
  return null
}

export function buildRoutes(Layout, Login) {
  return [
    { path: '/login', name: 'login', component: Login, meta: { public: true } },
    {
      path: '/',
      component: Layout,
      children: [
        ...screens.map((s) => ({
          path: s.path === '/' ? '' : s.path.slice(1),
          name: s.name,
          component: s.load,
          meta: { adminOnly: !!s.adminOnly, label: s.label, screen: s.name },
        })),
        { path: 'tags', redirect: '/posts' },
        { path: 'custom-apis', redirect: { path: '/tools', query: { tab: 'apis' } } },
      ],
    },
    { path: '/:pathMatch(.*)*', redirect: '/' },
  ]
}

// `session` is the session store: check() drops an expired token first.
export function createAppRouter({ Layout, Login, session, history = createWebHistory('/admin/') }) {
  const router = createRouter({ history, routes: buildRoutes(Layout, Login) })
  router.beforeEach((to) => {
    const signedIn = session.check()
    const target = guardRedirect(to, { signedIn, role: session.state.user?.role })
    return target === null ? true : target
  })
  return router
}
