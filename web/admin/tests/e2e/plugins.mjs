// Plugin folders for the browser flows, written into the site's plugins
// folder: the server finds them at start or on POST /api/admin/plugins/reload,
// lists them through its plugin administration routes and serves their UI
// modules under /plugins/<id>/ui/.
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'

const manifest = (id, name, slots) => ({ id, name, version: '1.0.0', ui: { slots } })

export const PLUGINS = {
  // An admin.menu page rendered through window.Vue with the bridge.
  demo: {
    manifest: manifest('demo', 'Demo', [{ type: 'admin.menu', title: 'Demo page' }]),
    files: {
      'ui/dist/index.js': `const { h } = window.Vue
export const Page = { props: ['bridge', 'params'], setup: (p) => () => h('div', { class: 'demo-plugin' }, 'demo ' + p.bridge.i18n.locale) }`,
    },
  },
  // A page whose module is missing from the plugin's ui folder.
  broken: {
    manifest: manifest('broken', 'Broken', [{ type: 'admin.menu', title: 'Broken page', entry: '/plugins/broken/ui/gone.js' }]),
    files: {},
  },
  // A dashboard widget.
  glance: {
    manifest: manifest('glance', 'Glance', [{ type: 'dashboard.widget', title: 'Glance widget' }]),
    files: {
      'ui/dist/index.js': `const { h } = window.Vue
export const Widget = { props: ['bridge'], setup: () => () => h('div', { class: 'glance-widget' }, 'widget here') }`,
    },
  },
  // An inspector tab of the editor that sets the post's SEO title; while it
  // is active the editor also offers the alert block.
  quenda: {
    manifest: manifest('quenda', 'Quenda', [{ type: 'editor.inspector.tab', title: 'SEO tab' }]),
    files: {
      'ui/dist/index.js': `const { h } = window.Vue
export const Panel = { props: ['bridge', 'params'], setup: (p) => () => h('button', {
  class: 'seo-panel', onClick: () => p.bridge.setMeta('seo_title', 'From ' + p.bridge.post.title + ' #' + p.params.postId) }, 'Set SEO title') }`,
    },
  },
}

// Writes plugins/<id> under the site's folder: plugin.json, an empty
// backend.js and the plugin's UI files.
export function writePlugin(siteDir, id) {
  const { manifest: m, files } = PLUGINS[id]
  const folder = join(siteDir, 'plugins', id)
  const all = { 'plugin.json': JSON.stringify(m), 'backend.js': '', ...files }
  for (const [name, content] of Object.entries(all)) {
    mkdirSync(dirname(join(folder, name)), { recursive: true })
    writeFileSync(join(folder, name), content)
  }
}

// Calls a plugin administration route (`api` as the flows' context gives it)
// and throws unless it answers code 0.
export async function pluginCall(api, token, method, path) {
  const r = await api(method, '/admin/plugins' + path, undefined, token)
  if (r.status !== 200 || r.json?.code !== 0) throw new Error(`${method} /admin/plugins${path}: ${r.status} ${r.text}`)
  return r.json
}

// Writes the plugin's folder, has the server load it and leaves it enabled.
export async function installPlugin(ctx, id) {
  writePlugin(ctx.siteDir, id)
  await pluginCall(ctx.api, ctx.adminToken, 'POST', '/reload')
  await pluginCall(ctx.api, ctx.adminToken, 'POST', `/${id}/enable`)
}
