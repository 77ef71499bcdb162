// The globals plugin UI modules use. Imported first by main.js, so they are
// set before any plugin module can be imported. Plugins resolve Vue through
// window.Vue, so it must be the whole module namespace.
// The icon set is the whole set too, but it is large and only plugins use
// it whole: it is its own chunk, loaded before the first plugin module.
import * as Vue from 'vue'
import * as VueRouter from 'vue-router'
import { api } from './api.js'
import { i18n, setLocale, t } from './i18n/index.js'

window.Vue = Vue
window.VueRouter = VueRouter
window.Nabix = { api, i18n }
window.__NABIX_I18N__ = {
  get locale() {
    return i18n.locale
  },
  setLocale,
  t,
}

let iconsLoading = null

// Resolves once window.LucideVueNext holds the icon set.
export function loadIconGlobal() {
  iconsLoading ??= import('lucide-vue-next').then((icons) => {
    window.LucideVueNext = icons
  })
  iconsLoading.catch(() => (iconsLoading = null))
  return iconsLoading
}
