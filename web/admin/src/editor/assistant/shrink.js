// Reference images are shrunk in the browser before they are sent: SVG
// and GIF go as they are (a drawing has no pixels to lose, and a canvas
// would drop a GIF's animation); others are scaled to fit 1024×1600 and
// encoded as WebP, which keeps requests small.
export const MAX_WIDTH = 1024
export const MAX_HEIGHT = 1600
export const WEBP_QUALITY = 0.82

const AS_IS = new Set(['image/svg+xml', 'image/gif'])

// What to do with an image of `type` and these pixel dimensions:
// { send: 'original' } or { send: 'encode', width, height, scaled, type,
// fallbackType, quality }. The size fits the box with the proportions
// kept and is never enlarged.
export function shrinkPlan({ type, width, height }) {
  if (AS_IS.has(type)) return { send: 'original' }
  const factor = Math.min(1, MAX_WIDTH / width, MAX_HEIGHT / height)
  const scaled = factor < 1
  return {
    send: 'encode',
    width: scaled ? Math.max(1, Math.round(width * factor)) : width,
    height: scaled ? Math.max(1, Math.round(height * factor)) : height,
    scaled,
    type: 'image/webp',
    // Where the canvas writes no WebP: PNG keeps a PNG's transparency.
    fallbackType: type === 'image/png' ? 'image/png' : 'image/jpeg',
    quality: WEBP_QUALITY,
  }
}

// Whether the encoded image is sent rather than the file: always when it
// was scaled, else only when it came out smaller.
export function useEncoded(plan, originalSize, encodedSize) {
  return plan.send === 'encode' && (plan.scaled || encodedSize < originalSize)
}

function toBlob(canvas, type, quality) {
  return new Promise((resolve) => canvas.toBlob(resolve, type, quality))
}

async function decode(file) {
  if (typeof createImageBitmap === 'function') return createImageBitmap(file)
  const url = URL.createObjectURL(file)
  try {
    const img = new Image()
    img.src = url
    await img.decode()
    return img
  } finally {
    URL.revokeObjectURL(url)
  }
}

// The blob to send for `file` (a File or Blob of an image type). Rejects
// when the browser cannot read the image.
export async function shrinkImage(file) {
  if (shrinkPlan({ type: file.type, width: 1, height: 1 }).send === 'original') return file
  const image = await decode(file)
  const width = image.naturalWidth || image.width
  const height = image.naturalHeight || image.height
  const plan = shrinkPlan({ type: file.type, width, height })
  const canvas = document.createElement('canvas')
  canvas.width = plan.width
  canvas.height = plan.height
  const context = canvas.getContext('2d')
  let blob
  try {
    context.drawImage(image, 0, 0, plan.width, plan.height)
    blob = await toBlob(canvas, plan.type, plan.quality)
    // A canvas without a WebP encoder answers PNG whatever it was asked.
    if (!blob || blob.type !== plan.type) {
      if (plan.fallbackType === 'image/jpeg') {
        // JPEG has no transparency: transparent pixels would turn black.
        context.globalCompositeOperation = 'destination-over'
        context.fillStyle = '#fff'
        context.fillRect(0, 0, plan.width, plan.height)
      }
      blob = await toBlob(canvas, plan.fallbackType, plan.quality)
    }
  } finally {
    if (typeof image.close === 'function') image.close()
  }
  if (!blob) throw new Error('encode failed')
  return useEncoded(plan, file.size, blob.size) ? blob : file
}

// A blob's bytes as base64, without the "data:…;base64," prefix.
export function blobBase64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => {
      const url = String(reader.result)
      resolve(url.slice(url.indexOf(',') + 1))
    }
    reader.onerror = () => reject(reader.error)
    reader.readAsDataURL(blob)
  })
}
