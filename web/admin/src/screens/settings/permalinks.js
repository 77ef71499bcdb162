// The permalink tab's presets and the rule a custom structure is saved by.

// In the order the form lists them; "custom" is the typed structure.
export const PRESETS = [
  { key: 'plain', structure: '' },
  { key: 'dayName', structure: '/%year%/%monthnum%/%day%/%postname%' },
  { key: 'monthName', structure: '/%year%/%monthnum%/%postname%' },
  { key: 'numeric', structure: '/archives/%post_id%' },
  { key: 'postName', structure: '/%postname%' },
]

// The structure a site without the option uses, and so shows selected: the
// plain "/?p=N" addresses. A save without a change then moves nothing.
export const DEFAULT_STRUCTURE = PRESETS[0].structure

// The structure as saved: trimmed, and a structure longer than one
// character that holds no "?" loses its trailing slashes, since the
// post addresses are built without one ("/blog/%postname%/" gives
// "/blog/%postname%"; "/" and "/?p=%post_id%/" stay).
export function normalizeStructure(value) {
  let s = String(value ?? '').trim()
  if (s.includes('?')) return s
  while (s.length > 1 && s.endsWith('/')) s = s.slice(0, -1)
  return s
}

// The form's state for a stored structure: the preset it equals, else
// "custom" with the text. A site that never saved one uses the default, as
// the server does.
export function permalinkChoice(stored) {
  const structure = typeof stored === 'string' ? stored.trim() : DEFAULT_STRUCTURE
  const preset = PRESETS.find((p) => p.structure === structure)
  return preset ? { preset: preset.key, custom: structure } : { preset: 'custom', custom: structure }
}

// The structure a choice saves.
export function chosenStructure({ preset, custom }) {
  if (preset === 'custom') return normalizeStructure(custom)
  const found = PRESETS.find((p) => p.key === preset)
  return found ? found.structure : DEFAULT_STRUCTURE
}
