// The globals plugin UI modules use. Imported first by main.js, so they are
// set before any plugin module can be imported. Plugins resolve Vue through
// window.Vue, so it must be the whole module namespace.
import * as Vue from 'vue'
import * as VueRouter from 'vue-router'
import * as LucideVueNext from 'lucide-vue-next'
import { api } from './api.js'
import { i18n, setLocale, t } from './i18n/index.js'

window.Vue = Vue
window.VueRouter = VueRouter
window.LucideVueNext = LucideVueNext
window.Nabix = { api, i18n }
window.__NABIX_I18N__ = {
  get locale() {
    return i18n.locale
  },
  setLocale,
  t,
}
