// The library's calls, shared by the media screen and the picker.
import { api } from '../../api.js'

// One page of the library, newest first: { items, total, page, page_size }.
export function listMedia({ page, pageSize, keyword }, options) {
  const q = new URLSearchParams({ page: String(page), page_size: String(pageSize) })
  const kw = String(keyword ?? '').trim()
  if (kw !== '') q.set('keyword', kw)
  return api.get('/admin/media?' + q.toString(), options)
}

// One request per file, field "file"; resolves to the new record.
export function uploadMedia(file) {
  const form = new FormData()
  form.append('file', file, file.name)
  return api.post('/admin/media/upload', form)
}

export function updateMedia(id, fileName, altText) {
  return api.put('/admin/media/' + encodeURIComponent(id), { file_name: fileName, alt_text: altText })
}

export function deleteMedia(id) {
  return api.delete('/admin/media/' + encodeURIComponent(id))
}

// Sends the files one after another (a failure does not stop the rest),
// telling `progress(done, total)` after each; resolves to the records made
// and the failures, each with its file and the server's message.
export async function uploadEach(files, send = uploadMedia, progress = () => {}) {
  const uploaded = []
  const failed = []
  let done = 0
  for (const file of files) {
    try {
      uploaded.push(await send(file))
    } catch (e) {
      failed.push({ file, message: e?.message || String(e) })
    }
    progress(++done, files.length)
  }
  return { uploaded, failed }
}
