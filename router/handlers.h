// Private to the router package: the handlers that live in the route table
// itself, shared between its source files. Each maker returns a value that
// holds only what it was given; the services it refers to must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/database/db.h"
#include "internal/i18n/middleware.h"
#include "internal/options/store.h"
#include "internal/platform/http/files.h"
#include "internal/platform/http/router.h"
#include "internal/scheduler/scheduler.h"
#include "internal/web/middlewares/page_cache.h"

namespace nabix::router::internal {

// ---- Public endpoints and static folders (public.cpp) ----

// GET /health: {"status":"ok","time":<RFC 3339 UTC, seconds>,"lang":...},
// written from a fixed format. Never blocks.
http::Handler Health();
// GET /api/search over the published posts.
http::Handler Search(db::DB& db);
// In front of the "/uploads" folder: "/uploads/YYYY/..." (1900..2100) to
// "/uploads/images/YYYY/..." with 301, the query dropped; otherwise sets
// "X-Content-Type-Options: nosniff" and passes on.
http::Middleware UploadsFilter();
// The directory options of the two folders: gzip when the client accepts it,
// a folder's index.html, no listings; uploads add "Content-Security-Policy:
// sandbox" to active content types.
http::DirOptions UploadsDirOptions();
http::DirOptions ThemesDirOptions();
// In front of the "/themes" folder: the no-cache headers.
http::Middleware ThemesNoCache();
// In front of the "/themes" folder: 404 for any path element beginning with
// "." (snapshots, version control, environment files are never published).
http::Middleware ThemesHideDotEntries();
// A 301 redirect to `target`, whatever the method. Never blocks.
http::Handler PermanentRedirect(std::string target);
// GET /favicon.ico: 307 to option site_favicon, else 404 without a body.
http::Handler Favicon(options::Store* store);
// The 404 handler.
// `record_miss`, when given, sees the request first (the not-found log; it
// never answers). With `pages` (the public site's not-found answer), it
// answers after the language is set; without, the file-like, JSON and plain
// answers below.
http::Handler NotFound(i18n::DefaultLangFunc default_lang, http::Handler pages = nullptr,
                       http::Handler record_miss = nullptr);

// True for content types a browser may run script in when it opens them:
// HTML, XHTML, SVG and the XML types, "text/xsl" included, and
// "multipart/x-mixed-replace" (whose parts may be HTML); parameters ignored,
// any case, alone or anywhere in a comma list.
bool ActiveContentType(std::string_view content_type);
// Adds "Content-Security-Policy: sandbox" when `content_type` is active
// content: for answers whose bytes the administration's users supply (the
// uploads folder, custom endpoints, site root files).
void SandboxActiveContent(http::Context& ctx, std::string_view content_type);

// ---- Plugin UI files (plugin_ui.cpp) ----

// GET /plugins/{id:string}/ui/{file:path}: the file <plugins_dir>/<id>/ui/
// <file>, whether or not the plugin is installed or enabled. Cache headers
// first: a name ending in "tracker.js" (any case) "Cache-Control: public,
// max-age=300", every other the no-cache headers. 403 "403 Forbidden"
// (plain text) when the lower-cased file ends in ".db", ".go" or ".env" or
// holds "..", or the id is not one folder name (empty, ".", "..", a "/" or
// "\"). The file is joined below the ui folder with links resolved, so
// neither a link nor a part leads out of it; ".js" and ".mjs" go out as
// "application/javascript; charset=utf-8", ".css" as "text/css;
// charset=utf-8", others by extension, with conditional and range requests.
// A file that cannot be served ends with 404 and no body, for the
// application's 404 handler.
http::Handler PluginUIFile(std::string plugins_dir);

// ---- Administration endpoints of the route table (admin.cpp) ----

struct SystemServices {
  db::DB& db;
  middlewares::PageCache& cache;
  options::Store* store = nullptr;            // may be null
  bus::EventBus* bus = nullptr;               // may be null
  scheduler::Scheduler* scheduler = nullptr;  // null: no scheduler routes
};

// POST /cache/flush, GET /cache/stats, GET and POST /options, GET /status;
// with a scheduler, GET /scheduler/jobs and POST
// /scheduler/jobs/{id:string}/run.
void RegisterSystemRoutes(http::Routes& admin, const SystemServices& services);

// POST /options refuses a body with more keys than this, or with a key
// longer than options::kMaxKeyBytes or holding a control character, with
// 400, so that one request's work stays bounded; a save that would take the
// stored options past the store's bounds (options::ErrTableFull) is 400 too,
// and stores nothing. It writes all keys in one transaction and announces
// them in one event. Secret keys (options/keys.h) are the administrator's to
// write and go out masked in the event; credential keys are never listed.
inline constexpr std::size_t kMaxOptionKeys = 1000;

}  // namespace nabix::router::internal
