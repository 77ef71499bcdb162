// The shared dialog: one at a time, for alerts and confirmations.
import { reactive } from 'vue'

export const dialogState = reactive({
  open: false,
  title: '',
  message: '',
  confirmText: '',
  cancelText: '',
  tone: 'info', // info, warning or danger
  showCancel: false,
  resolve: null,
})

function show(options, showCancel) {
  if (dialogState.resolve) dialogState.resolve(false)
  return new Promise((resolve) => {
    Object.assign(dialogState, {
      open: true,
      title: options.title || '',
      message: options.message || '',
      confirmText: options.confirmText || '',
      cancelText: options.cancelText || '',
      tone: ['info', 'warning', 'danger'].includes(options.tone) ? options.tone : 'info',
      showCancel,
      resolve,
    })
  })
}

export function alertDialog(options) {
  return show(options, false)
}

// Resolves true when confirmed, false when cancelled.
export function confirmDialog(options) {
  return show(options, true)
}

export function closeDialog(result) {
  const resolve = dialogState.resolve
  dialogState.open = false
  dialogState.resolve = null
  if (resolve) resolve(result)
}
