// The site title the top bar shows: read once when the layout opens, and
// set again by every options save that carries it, so a new title shows at
// once.
import { reactive } from 'vue'

// What the top bar shows while the site has no title.
export const UNTITLED_SITE = 'orvane'

export const siteTitle = reactive({ text: UNTITLED_SITE })

// Takes the title from an options listing or a saved body; one without
// "site_title" leaves it as it is.
export function takeSiteTitle(options) {
  if (!options || typeof options !== 'object' || !('site_title' in options)) return
  const title = options.site_title
  siteTitle.text = typeof title === 'string' && title.trim() !== '' ? title : UNTITLED_SITE
}
