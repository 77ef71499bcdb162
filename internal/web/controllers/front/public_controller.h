// The public endpoints around the site's pages: the health answer, the
// public search, the static folders "/uploads" and "/themes" with their
// filters, the redirects of foreign administration paths, the site icon and
// the application's 404 handler. Namespace nabix::front (folder
// internal/web/controllers/front).
//
// On the application:
//   GET  /health                      {"status":"ok","time":<RFC 3339 UTC,
//                                     seconds>,"lang":...}, written from a
//                                     fixed format, on the I/O thread
//   GET  /api/search                  the published posts matching ?q, with
//                                     limit (1..50, default 10) and offset
//                                     (0 or more), behind the shared client
//                                     limiter; 500 "Search temporarily
//                                     unavailable"
//   GET|HEAD /uploads, /uploads/{file:path}  the upload folder: "/uploads/
//                                     YYYY/..." (1900..2100) redirects with
//                                     301 to "/uploads/images/YYYY/...", the
//                                     query dropped; every other answer has
//                                     "X-Content-Type-Options: nosniff", and
//                                     active content types "Content-Security-
//                                     Policy: sandbox"
//   GET|HEAD /themes, /themes/{file:path}  the themes folder, with the
//                                     no-cache headers; any path element
//                                     beginning with "." is 404 (snapshots,
//                                     version control, environment files are
//                                     never published)
//   any  /wp-admin, /wp-admin/, /wp-admin/{p:path}  301 to "/admin/" (on
//                                     the I/O thread)
//   any  /wp-login.php                301 to "/admin/login" (on the I/O
//                                     thread)
//   GET  /favicon.ico                 307 to option site_favicon, else 404
//                                     without a body
// Both folders answer gzip when the client accepts it and a folder's
// index.html, with no listings.
//
// Thread safety: the handlers hold only the services below, each of which
// guards itself.
#pragma once

#include <string>
#include <string_view>

#include "internal/database/db.h"
#include "internal/i18n/middleware.h"
#include "internal/options/store.h"
#include "internal/platform/http/router.h"
#include "internal/web/middlewares/rate_limit.h"

namespace nabix::front {

// What the public endpoints use; every service must outlive the serving of
// the routes.
struct PublicServices {
  // The database pair: the search reads its pool.
  db::DB& db;
  // The options store (site_favicon); may be null: the site icon is never
  // set.
  options::Store* options = nullptr;
  // The client limiter, shared by every rate-limited route.
  middlewares::IPRateLimiter& client_limiter;
  // The folders served under "/uploads" and "/themes".
  std::string upload_dir;
  std::string themes_dir;
};

// Registers the routes above on `app`.
void RegisterPublicRoutes(http::Routes& app, const PublicServices& services);

// The application's 404 handler. `record_miss`, when given, sees the request
// first (the not-found log; it never answers). An unmatched request, which
// never met the language middleware, gets `default_lang` as its language.
// With `pages` (the public site's not-found answer) that answers; without, a
// file-like path answers 404 {"code":404,"message":"Resource not found"}
// under "/api" and "404 Not Found" (plain text) elsewhere, a JSON request
// {"code":404,"message":"Content not found"} and any other "404 Not Found".
http::Handler NotFoundHandler(i18n::DefaultLangFunc default_lang, http::Handler pages = nullptr,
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

}  // namespace nabix::front
