// The reference images of an AI request: picked or pasted files, each shrunk
// in the browser and kept as base64 with a preview address, at most `max`.
// `texts` names the messages: tooMany ({ max }), notImage and failed
// ({ name }). The previews are revoked when an image goes and on unmount.
import { onBeforeUnmount, ref } from 'vue'
import { t } from '../../i18n/index.js'
import { blobBase64, shrinkImage } from './shrink.js'

export function useReferenceImages(max, texts) {
  const images = ref([])
  const imageNotice = ref('')
  let nextId = 1

  async function addFiles(files) {
    imageNotice.value = ''
    for (const file of files) {
      if (images.value.length >= max) {
        imageNotice.value = t(texts.tooMany, { max })
        return
      }
      if (!String(file.type).startsWith('image/')) {
        imageNotice.value = t(texts.notImage, { name: file.name || '' })
        continue
      }
      try {
        const blob = await shrinkImage(file)
        const data = await blobBase64(blob)
        // Another pick may have filled the list while this one shrank.
        if (images.value.length >= max) {
          imageNotice.value = t(texts.tooMany, { max })
          return
        }
        images.value.push({ id: nextId++, name: file.name || '', mime_type: blob.type || file.type, data, url: URL.createObjectURL(blob) })
      } catch {
        imageNotice.value = t(texts.failed, { name: file.name || '' })
      }
    }
  }

  function onPick(event) {
    const files = Array.from(event.target.files || [])
    event.target.value = ''
    addFiles(files)
  }

  // Only pasted images are taken; pasted text goes to the field as usual.
  function onPaste(event) {
    const files = Array.from(event.clipboardData?.files || []).filter((f) => String(f.type).startsWith('image/'))
    if (files.length === 0) return
    event.preventDefault()
    addFiles(files)
  }

  function removeImage(image) {
    URL.revokeObjectURL(image.url)
    images.value = images.value.filter((i) => i !== image)
    imageNotice.value = ''
  }

  function clearImages() {
    for (const image of images.value) URL.revokeObjectURL(image.url)
    images.value = []
  }

  onBeforeUnmount(clearImages)
  return { images, imageNotice, addFiles, onPick, onPaste, removeImage, clearImages }
}
