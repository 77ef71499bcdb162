// The files a plugin ships for its pages. Namespace nabix::front (folder
// internal/web/controllers/front).
//
//   GET /plugins/{id:string}/ui/{file:path}
//
// The file <plugins_dir>/<id>/ui/<file>, whether or not the plugin is
// installed or enabled. Cache headers first: a name ending in "tracker.js"
// (any case) "Cache-Control: public, max-age=300", every other the no-cache
// headers. 403 "403 Forbidden" (plain text) when the lower-cased file ends
// in ".db", ".go" or ".env" or holds "..", or the id is not one folder name
// (empty, ".", "..", a "/" or "\"). The file is joined below the ui folder
// with links resolved, so neither a link nor a part leads out of it; ".js"
// and ".mjs" go out as "application/javascript; charset=utf-8", ".css" as
// "text/css; charset=utf-8", others by extension, with conditional and range
// requests. A file that cannot be served ends with 404 and no body, for the
// application's 404 handler.
//
// Thread safety: the handler holds only its folder's name.
#pragma once

#include <string>

#include "internal/platform/http/router.h"

namespace nabix::front {

struct PluginUIServices {
  // The plugins folder whose <id>/ui folders are served.
  std::string plugins_dir;
};

// Registers the route above on `app`.
void RegisterPluginUIRoutes(http::Routes& app, const PluginUIServices& services);

}  // namespace nabix::front
