// The writing assistant's answer is an event stream: "data:" lines carrying
// JSON, ":" comment lines the server or a proxy sends to keep the
// connection open, and "data: [DONE]" at the end.

// The lines of a byte stream (an async iterable or a ReadableStream of
// Uint8Array chunks), without their "\n" or a trailing "\r". A line or a
// multi-byte character split across chunks is joined before it is given;
// the last line is given even without a final "\n".
export async function* streamLines(source) {
  const decoder = new TextDecoder('utf-8')
  let buffered = ''
  for await (const chunk of chunksOf(source)) {
    buffered += decoder.decode(chunk, { stream: true })
    const end = buffered.lastIndexOf('\n')
    if (end < 0) continue
    const complete = buffered.slice(0, end)
    buffered = buffered.slice(end + 1)
    for (const line of complete.split('\n')) yield stripCr(line)
  }
  buffered += decoder.decode()
  if (buffered !== '') yield stripCr(buffered)
}

function stripCr(line) {
  return line.endsWith('\r') ? line.slice(0, -1) : line
}

// ReadableStream is async-iterable in some browsers only; read it by its
// reader everywhere, and release it when the consumer stops early.
async function* chunksOf(source) {
  if (source && typeof source.getReader === 'function') {
    const reader = source.getReader()
    let finished = false
    try {
      for (;;) {
        const { done, value } = await reader.read()
        if (done) {
          finished = true
          return
        }
        yield value
      }
    } finally {
      // Stopped early ("[DONE]" or an error line): the rest is not wanted.
      if (!finished) reader.cancel().catch(() => {})
      reader.releaseLock()
    }
  }
  yield* source
}

// Reads the assistant's answer to its end. `onText` is called with the
// whole reply so far each time a "text" arrives. Resolves to { text, error }:
// `error` is the message of an "error" line (which ends the answer), else "".
// Lines that are not JSON are skipped: one bad line does not lose the reply.
export async function readReply(source, onText = () => {}) {
  let text = ''
  for await (const line of streamLines(source)) {
    if (line === '' || line.startsWith(':')) continue
    if (!line.startsWith('data:')) continue
    const payload = line.slice(5).trim()
    if (payload === '[DONE]') break
    let event
    try {
      event = JSON.parse(payload)
    } catch {
      continue
    }
    if (!event || typeof event !== 'object') continue
    if (event.error !== undefined && event.error !== null && event.error !== '') {
      return { text, error: errorMessage(event.error) }
    }
    if (typeof event.text === 'string' && event.text !== '') {
      text += event.text
      onText(text)
    }
  }
  return { text, error: '' }
}

function errorMessage(error) {
  if (typeof error === 'string') return error
  if (typeof error?.message === 'string' && error.message !== '') return error.message
  return JSON.stringify(error)
}
