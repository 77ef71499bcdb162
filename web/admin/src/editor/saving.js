// The editor's save shortcut and the note each save leaves.

// Ctrl+S, or Cmd+S on macOS (either is taken, as in the studio's code tab).
export function isSaveKey(e) {
  return String(e.key).toLowerCase() === 's' && (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey
}

// What the shortcut saves as: a published item stays published (an
// update), anything else is saved as a draft.
export function shortcutStatus(storedStatus) {
  return storedStatus === 'published' ? 'published' : 'draft'
}

// The message key of the note shown after a save with `status`, given the
// status the item had before.
export function savedMessageKey(status, storedStatus) {
  if (status !== 'published') return 'editor.savedDraft'
  return storedStatus === 'published' ? 'editor.savedUpdate' : 'editor.savedPublished'
}

// A new item's first save opens the edit path, a screen of its own: the
// note is handed to it here and taken once.
let handedOver = null
export function handOverNote(key) {
  handedOver = key
}
export function takeHandedOverNote() {
  const key = handedOver
  handedOver = null
  return key
}
