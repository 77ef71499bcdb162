// The theme endpoints: the theme list and activation, the editor style
// sheet, and the post preview's content evaluation. Namespace nabix::admin
// (folder internal/web/controllers/admin).
//
// On the "/api/admin" group (bearer and read-only guards; a viewer gets the
// read-only guard's 403 on the POSTs, an editor may activate):
//   GET  /themes                          {"code":0,"data":[ThemeInfo…]};
//                                         500 "Failed to list themes"
//   POST /themes/activate {"theme":name}  "Theme activated successfully";
//                                         400 "Theme name is required";
//                                         500 "Failed to activate theme"
//                                         with `error`
//   GET  /themes/active/editor-style.css  the editor style sheet (below)
//   POST /posts/preview-html              {"code":0,"data":{"evaluated_html"}}
//                                         for {content_html, lang, title};
//                                         400 "Invalid request body"
// On the application, before the "/themes" static folder:
//   GET  /themes/active/editor-style.css
//
// The editor style sheet is always 200 text/css, never cached: the active
// theme's assets/css/style.css, then, when [config] primary_color is a
// non-empty text, a :root line setting --theme-primary and --primary to it
// with !important, then assets/css/editor.css under a marker comment. It is
// "/* No active theme */" without a theme and "/* Theme style.css not found
// */" when style.css cannot be read. Both files are read through a join
// confined to the theme's folder. The colour is copied as written: the
// manifest is the administrators' and the answer is only ever CSS.
//
// Activation does not touch the page cache: the "theme.activated" event
// empties it.
//
// Thread safety: the handlers hold only the manager, which guards itself.
#pragma once

#include <string>

#include "internal/platform/http/router.h"
#include "internal/theme/engine.h"

namespace nabix::admin {

struct ThemeServices {
  // The theme manager; must outlive the serving of the routes.
  theme::Manager& theme_mgr;
};

// The editor style sheet's text for the active theme of `mgr`.
std::string EditorStyleSheet(const theme::Manager& mgr);

// The administration routes above, on the "/api/admin" group.
void RegisterThemeRoutes(http::Routes& admin, const ThemeServices& services);

// The public editor style sheet, on the application.
void RegisterPublicThemeRoutes(http::Routes& app, const ThemeServices& services);

}  // namespace nabix::admin
