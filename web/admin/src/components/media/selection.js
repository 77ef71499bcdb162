// The picker's choice after a click on `item`: alone, it replaces the
// choice (a second click on the chosen one keeps it); with `multiple`, it
// is added, or taken out when already chosen.
export function choose(chosen, item, multiple) {
  if (!multiple) return [item]
  return chosen.some((m) => m.id === item.id) ? chosen.filter((m) => m.id !== item.id) : [...chosen, item]
}
