// One page of the library with its search: a newer load cancels the one in
// flight, so a slow answer to an older keyword cannot replace a newer one.
import { reactive } from 'vue'
import { alertDialog } from '../../dialog.js'
import { t } from '../../i18n/index.js'
import { listMedia } from './media_api.js'

const SEARCH_DELAY_MS = 300

export function useMediaList(pageSize) {
  const state = reactive({ items: [], total: 0, page: 1, keyword: '', loading: false, loaded: false })
  let controller = null
  let timer = null

  async function load() {
    clearTimeout(timer)
    controller?.abort()
    const mine = new AbortController()
    controller = mine
    state.loading = true
    try {
      const data = await listMedia({ page: state.page, pageSize, keyword: state.keyword }, { signal: mine.signal })
      if (mine.signal.aborted) return
      state.items = Array.isArray(data?.items) ? data.items : []
      state.total = Number(data?.total) || 0
      state.loaded = true
      // A deletion can empty the last page: show the one before it.
      if (state.items.length === 0 && state.page > 1 && state.total > 0) {
        state.page = Math.max(1, Math.ceil(state.total / pageSize))
        return load()
      }
    } catch (e) {
      if (mine.signal.aborted) return
      alertDialog({ title: t('common.loadFailed'), message: e?.message || t('common.loadFailed'), tone: 'danger' })
    } finally {
      if (controller === mine) state.loading = false
    }
  }

  // Typing waits for a pause; Enter searches at once.
  function search(now = false) {
    state.page = 1
    clearTimeout(timer)
    if (now) load()
    else timer = setTimeout(load, SEARCH_DELAY_MS)
  }

  function setPage(page) {
    state.page = page
    load()
  }

  function replace(record) {
    const i = state.items.findIndex((m) => m.id === record.id)
    if (i >= 0) state.items[i] = { ...state.items[i], ...record }
  }

  function stop() {
    clearTimeout(timer)
    controller?.abort()
  }

  return { state, pageSize, load, search, setPage, replace, stop }
}
