// The screens of the layout, one row each: the client path, the lazily
// loaded module, the menu group with the position in it and the label key,
// and whether the screen is for administrators only. The router, the menu
// and the quick jump are all built from this table.
const editor = () => import('./screens/editor/Editor.vue')
const store = () => import('./screens/updates/Store.vue')
const studio = () => import('./screens/studio/Studio.vue')

// Menu groups in menu order, with their icon (a lucide component name).
export const groups = [
  { key: 'dashboard', label: 'menu.dashboard', icon: 'LayoutDashboard' },
  { key: 'posts', label: 'menu.posts', icon: 'FileText' },
  { key: 'pages', label: 'menu.pages', icon: 'Files' },
  { key: 'assets', label: 'menu.assets', icon: 'Image' },
  { key: 'appearance', label: 'menu.appearance', icon: 'Palette' },
  { key: 'plugins', label: 'menu.plugins', icon: 'Puzzle' },
  { key: 'users', label: 'menu.users', icon: 'Users' },
  { key: 'tools', label: 'menu.tools', icon: 'Wrench' },
  { key: 'settings', label: 'menu.settings', icon: 'Settings' },
]

// group null: a route without a menu entry. `menuPath` is the menu's link
// where the path has parameters; `tabs` gives one menu entry per tab
// (?tab=<key>).
export const screens = [
  { name: 'dashboard', path: '/', load: () => import('./screens/dashboard/Dashboard.vue'), group: 'dashboard', order: 10, label: 'menu.dashboard' },

  { name: 'posts', path: '/posts', load: () => import('./screens/posts/PostList.vue'), group: 'posts', order: 10, label: 'menu.allPosts' },
  { name: 'post-create', path: '/posts/create', load: editor, group: 'posts', order: 20, label: 'menu.addPost' },
  { name: 'post-edit', path: '/posts/edit/:id', load: editor, group: null, label: 'menu.posts' },
  { name: 'categories', path: '/categories', load: () => import('./screens/categories/Categories.vue'), group: 'posts', order: 30, label: 'menu.categories' },

  { name: 'pages', path: '/pages', load: () => import('./screens/pages/PageList.vue'), group: 'pages', order: 10, label: 'menu.allPages' },
  { name: 'page-create', path: '/pages/create', load: editor, group: 'pages', order: 20, label: 'menu.addPage' },
  { name: 'page-edit', path: '/pages/edit/:id', load: editor, group: null, label: 'menu.pages' },

  { name: 'media', path: '/media', load: () => import('./screens/media/MediaLibrary.vue'), group: 'assets', order: 10, label: 'menu.media' },
  { name: 'files', path: '/files', load: () => import('./screens/files/Files.vue'), group: 'assets', order: 20, label: 'menu.files' },

  { name: 'themes', path: '/themes', load: () => import('./screens/themes/Themes.vue'), group: 'appearance', order: 10, label: 'menu.themes' },
  { name: 'theme-store', path: '/themes/store', load: store, group: 'appearance', order: 20, label: 'menu.themeStore', adminOnly: true },
  { name: 'theme-docs', path: '/themes/docs', load: () => import('./screens/themes/ThemeDocs.vue'), group: 'appearance', order: 30, label: 'menu.themeDocs' },
  { name: 'studio', path: '/studio/:themeId?', menuPath: '/studio', load: studio, group: 'appearance', order: 40, label: 'menu.studio' },
  { name: 'theme-studio', path: '/themes/studio/:themeId', load: studio, group: null, label: 'menu.studio' },

  { name: 'plugins', path: '/plugins', load: () => import('./screens/plugins/Plugins.vue'), group: 'plugins', order: 10, label: 'menu.installedPlugins' },
  { name: 'plugin-store', path: '/plugins/store', load: store, group: 'plugins', order: 20, label: 'menu.pluginStore', adminOnly: true },
  { name: 'plugin-page', path: '/plugins/:pluginId', load: () => import('./views/PluginPage.vue'), group: null, label: 'menu.plugins' },

  { name: 'users', path: '/users', load: () => import('./screens/users/Users.vue'), group: 'users', order: 10, label: 'menu.allUsers', adminOnly: true },
  { name: 'profile', path: '/users/profile', load: () => import('./screens/profile/Profile.vue'), group: 'users', order: 20, label: 'menu.profile' },

  {
    name: 'tools', path: '/tools', load: () => import('./screens/tools/Tools.vue'), group: 'tools', order: 10, label: 'menu.tools', adminOnly: true,
    tabs: [
      { tab: 'db', label: 'menu.toolsDatabase' },
      { tab: 'redirects', label: 'menu.toolsRedirects' },
      { tab: 'rootfiles', label: 'menu.toolsRootFiles' },
      { tab: 'cleanup', label: 'menu.toolsAudit' },
      { tab: 'kernel', label: 'menu.toolsKernel' },
      { tab: 'security', label: 'menu.toolsSyslog' },
      { tab: 'apis', label: 'menu.toolsApis' },
    ],
  },

  {
    name: 'settings', path: '/settings', load: () => import('./screens/settings/Settings.vue'), group: 'settings', order: 10, label: 'menu.settings',
    tabs: [
      { tab: 'general', label: 'menu.settingsGeneral' },
      { tab: 'permalinks', label: 'menu.settingsPermalinks' },
      { tab: 'ai', label: 'menu.settingsAi' },
      { tab: 'hooks', label: 'menu.settingsCode' },
      { tab: 'cache', label: 'menu.settingsCache' },
      { tab: 'scheduler', label: 'menu.settingsScheduler' },
    ],
  },
  { name: 'updates', path: '/updates', load: () => import('./screens/updates/Updates.vue'), group: 'settings', order: 20, label: 'menu.updates', adminOnly: true },
]

// The menu for a user: groups in order, each with its entries in order,
// administrator entries left out unless `isAdmin`; plugin pages (slots of
// type "admin.menu") join the plugins group after its own entries. Groups
// left empty are dropped. Entry: { key, label, to, icon? , text? }.
export function buildMenu({ isAdmin = false, pluginPages = [] } = {}) {
  const out = []
  for (const g of groups) {
    const rows = screens
      .filter((s) => s.group === g.key && (isAdmin || !s.adminOnly))
      .sort((a, b) => a.order - b.order)
    const items = []
    for (const s of rows) {
      const base = s.menuPath || s.path
      if (s.tabs) {
        for (const tab of s.tabs) {
          items.push({ key: `${s.name}:${tab.tab}`, label: tab.label, to: { path: base, query: { tab: tab.tab } } })
        }
      } else {
        items.push({ key: s.name, label: s.label, to: { path: base } })
      }
    }
    if (g.key === 'plugins') {
      for (const p of pluginPages) {
        items.push({ key: `plugin:${p.plugin_id}`, text: p.title || p.name || p.plugin_name || p.plugin_id, to: { path: `/plugins/${p.plugin_id}` } })
      }
    }
    if (items.length > 0) out.push({ ...g, items })
  }
  return out
}
