// The toolbox's tabs, in menu order, taken from the screens table so the
// menu's links and the screen agree on the keys.
import { screens } from '../../screens.js'

export const TOOL_TABS = screens.find((s) => s.name === 'tools').tabs

// The tab a "?tab=" value opens: a known key, else the first tab.
export function toolTab(value) {
  const key = Array.isArray(value) ? value[0] : value
  return TOOL_TABS.some((t) => t.tab === key) ? key : TOOL_TABS[0].tab
}
