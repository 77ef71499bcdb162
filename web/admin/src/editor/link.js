// The link control's rules: which typed address becomes the link mark's
// `href`, and the mark's attributes. The server's document compiler writes
// a link only for a site-relative address ("/", "#", "./") or one of http,
// https, mailto and tel, and adds rel="noopener noreferrer" itself when
// `target` is "_blank"; anything else would leave the text unlinked on the
// site, so the control refuses it instead.
import { safeUrl } from '../html.js'

// A host name with an optional port and path ("example.com/guide"): read
// as a web address, as the browser's address bar would.
const BARE_HOST = /^[a-z0-9-]+(\.[a-z0-9-]+)+(:\d+)?([/?#]\S*)?$/i

// The `href` for a typed address, or null when the site would drop it.
export function linkHref(typed) {
  const s = String(typed ?? '').trim()
  if (s === '') return null
  const address = BARE_HOST.test(s) ? 'https://' + s : s
  if (/[\u0000-\u001f\u007f]/.test(address) || /%(?![0-9a-f]{2})/i.test(address)) return null
  return safeUrl(address) === '' ? null : address
}

// The link mark's attributes for an address and the new-tab choice.
export function linkAttrs(href, newTab) {
  return { href, target: newTab ? '_blank' : null }
}
