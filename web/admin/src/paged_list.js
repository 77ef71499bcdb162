// A paged list read from the server: one page of items and the total.
// Replies that arrive after a newer request started are dropped, so a slow
// answer to an old search never replaces the current list; a page that a
// delete emptied moves to the last page that still has items.
import { ref, watch } from 'vue'

// `fetchPage(page)` resolves to { items, total }. A change of `page` loads
// that page.
export function usePagedList(fetchPage, pageSize) {
  const page = ref(1)
  const items = ref([])
  const total = ref(0)
  const loading = ref(false)
  const loadError = ref('')
  let seq = 0

  async function load() {
    const mine = ++seq
    loading.value = true
    loadError.value = ''
    try {
      const data = await fetchPage(page.value)
      if (mine !== seq) return
      items.value = Array.isArray(data?.items) ? data.items : []
      total.value = Number(data?.total) || 0
      if (items.value.length === 0 && page.value > 1 && total.value > 0) page.value = Math.ceil(total.value / pageSize)
    } catch (e) {
      if (mine !== seq) return
      items.value = []
      total.value = 0
      loadError.value = e.message
    } finally {
      if (mine === seq) loading.value = false
    }
  }

  // Back to the first page, which loads it.
  function reloadFromFirstPage() {
    if (page.value === 1) load()
    else page.value = 1
  }

  watch(page, load)
  return { page, items, total, loading, loadError, load, reloadFromFirstPage }
}
