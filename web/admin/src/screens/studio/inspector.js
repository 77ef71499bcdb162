// The block inspector's rule: only what lies inside the page's ".prose"
// content can be targeted; the header, footer and the rest of the layout
// belong to the theme and every page shares them.

export const PROSE = '.prose'

// The ".prose" container holding `el` (not `el` itself), or null.
export function proseOf(el) {
  if (!el || typeof el.closest !== 'function') return null
  const prose = el.parentElement ? el.parentElement.closest(PROSE) : null
  return prose || null
}

// A selector naming `el` from its ".prose" container down, one
// `tag:nth-of-type(n)` step per level, so it names the same element in
// the same content: ".prose > div:nth-of-type(2) > p:nth-of-type(1)".
export function blockSelector(el, prose) {
  const steps = []
  for (let node = el; node && node !== prose; node = node.parentElement) {
    const tag = node.tagName.toLowerCase()
    let n = 1
    for (let sib = node.previousElementSibling; sib; sib = sib.previousElementSibling) {
      if (sib.tagName === node.tagName) n++
    }
    steps.unshift(`${tag}:nth-of-type(${n})`)
  }
  return [PROSE, ...steps].join(' > ')
}

// What a click on `el` targets: { html, selector } of that element when it
// lies inside ".prose", else null.
export function blockTarget(el) {
  const prose = proseOf(el)
  if (!prose) return null
  return { html: el.outerHTML, selector: blockSelector(el, prose) }
}
