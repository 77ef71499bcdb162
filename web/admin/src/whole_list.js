// A list the server answers whole: its rows, whether a load has ended, and
// the last load's error text (a failed load keeps the rows it had).
import { ref } from 'vue'
import { api } from './api.js'

export function useWholeList(path) {
  const rows = ref([])
  const loaded = ref(false)
  const error = ref('')

  async function load() {
    error.value = ''
    try {
      const data = await api.get(path)
      rows.value = Array.isArray(data) ? data : []
    } catch (e) {
      error.value = e.message
    } finally {
      loaded.value = true
    }
  }

  return { rows, loaded, error, load }
}
