// The browser tab's title for a route: the screen's label, then the
// application's name, both in the interface language; the sign-in page
// (no label) shows the name alone.
export function pageTitle(route, t) {
  const name = t('app.title')
  const label = route?.meta?.label
  return label ? `${t(label)} - ${name}` : name
}
