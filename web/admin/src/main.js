import './globals.js'
import { createApp } from 'vue'
import App from './App.vue'
import Layout from './views/Layout.vue'
import Login from './views/Login.vue'
import { initLocale } from './i18n/index.js'
import { createAppRouter } from './router.js'
import { session } from './session.js'
import './style.css'

async function start() {
  try {
    await initLocale()
  } catch {
    // the Chinese texts are built in
  }
  // An expired or unreadable token is dropped before the first route.
  session.check()
  const router = createAppRouter({ Layout, Login, session })
  createApp(App).use(router).mount('#app')
}

start()
