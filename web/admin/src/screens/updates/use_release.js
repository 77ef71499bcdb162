// The state the update screen and the stores share: the installation's
// status, the feed address typed in a development build, and the last
// check's answer.
import { computed, reactive } from 'vue'
import { api } from '../../api.js'
import { checkCalls, hasReleaseServer } from './release.js'

export function useRelease() {
  const state = reactive({
    status: null,
    statusError: '',
    // The address field of a development build, prefilled with the saved feed.
    typedUrl: '',
    checking: false,
    result: null,
    checkError: '',
  })

  async function loadStatus() {
    state.statusError = ''
    try {
      state.status = await api.get('/admin/updates/status')
      if (state.status?.is_dev && state.typedUrl === '') state.typedUrl = String(state.status.release_url ?? '')
    } catch (e) {
      state.statusError = e.message
    }
    return state.status
  }

  // Without a release server a check asks nothing: the screens say so
  // instead.
  const noReleaseServer = computed(() => state.status !== null && !hasReleaseServer(state.status, state.typedUrl))

  async function check() {
    if (noReleaseServer.value) {
      state.result = null
      state.checkError = ''
      return null
    }
    const isDev = state.status?.is_dev === true
    state.checking = true
    state.checkError = ''
    try {
      let answer = null
      for (const call of checkCalls(isDev, state.typedUrl)) answer = await api.post(call.path, call.body)
      state.result = answer
    } catch (e) {
      state.result = null
      state.checkError = e.message
    } finally {
      state.checking = false
    }
    return state.result
  }

  return { state, noReleaseServer, loadStatus, check }
}
