// Kernel tuning: the calls' paths and what the report allows.

function profileQuery(profile) {
  const id = String(profile ?? '').trim()
  return id === '' ? '' : 'profile=' + encodeURIComponent(id)
}

export function inspectPath(profile) {
  const q = profileQuery(profile)
  return '/admin/tools/kernel/inspect' + (q ? '?' + q : '')
}

// The script as JSON (to show and copy) or as the file itself.
export function scriptPath(profile, asJson) {
  const q = [profileQuery(profile), asJson ? 'format=json' : ''].filter(Boolean).join('&')
  return '/admin/tools/kernel/script' + (q ? '?' + q : '')
}

// Apply needs the server's permission (Linux, root, not in a container);
// roll-back needs that and a snapshot to go back to.
export function kernelActions(report) {
  const can = report?.can_apply === true
  return { apply: can, rollback: can && report?.has_backup === true }
}

// The profile a report describes, by id, else the first.
export function profileOf(report, id) {
  const list = Array.isArray(report?.profiles) ? report.profiles : []
  return list.find((p) => p.id === id) || list[0] || null
}

// A profile's choice in the list: its name, and the recommended mark only
// when the name does not say so itself (the server's names already do).
export function profileOption(name, recommended, mark) {
  const text = String(name ?? '')
  if (!recommended || !mark) return text
  if (text.toLocaleLowerCase().includes(String(mark).toLocaleLowerCase())) return text
  return text + ' · ' + mark
}

// Rows still to tune, and rows the host can compare at all.
export function tuneSummary(report) {
  const params = Array.isArray(report?.params) ? report.params : []
  return {
    needsTune: params.filter((p) => p.status === 'needs_tune').length,
    comparable: params.filter((p) => p.status === 'ok' || p.status === 'needs_tune').length,
  }
}
