// The roles the screens tell apart, by the name the sign-in answer and the
// profile give them. Every screen asks here; the server stays the judge of
// each request, and these only keep a screen from offering what it refuses.

export function isAdminRole(role) {
  return role === 'admin'
}

export function isViewerRole(role) {
  return role === 'viewer'
}
