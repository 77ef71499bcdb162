// The route table: the one place where the HTTP application is wired.
//
// Start-up builds the long-lived services, creates the http::App, installs
// the before-routing filters (fault recovery, the access log, CORS) and the
// language middleware as the App's first route middleware (App::use), fills a
// Dependencies record and calls SetupRoutes once, before it listens:
//
//   router::Dependencies deps{
//       .config = cfg,
//       .db = *database,
//       .page_cache = page_cache,
//       .client_address = client_address,
//       .password_hasher = hasher,
//       .themes_dir = "themes",
//       .options = store.get(),
//       .event_bus = &bus,
//       .scheduler = &sched,
//       .shutdown_func = shutdown_func,
//   };
//   router::SetupRoutes(app, deps);
//
// The route table only mounts: each set of endpoints registers its own
// routes on the group it is given through Register…Routes(http::Routes&,
// const …Services&), here the sign-in routes (router/auth) and the
// administration endpoints of the route table (admin.cpp). The controllers
// of the content, site, AI and site-operation subsystems follow the same
// shape from internal/web/controllers/admin and internal/web/controllers/
// front; the route table keeps the groups, their middleware, the static
// folders and its own small handlers (health, search, redirects, the site
// icon, the 404 handler).
//
// Order for every request: the App's filters (start-up's, then those added
// here, in registration order), routing, then for a matched route the
// language middleware, the group's middleware, the route's and the handler.
// A request that matches no route, and a route that ends with status 404 and
// no body, get the 404 handler registered here; group middleware never runs
// for it, so an unmatched "/api/admin/x" meets no guard. A wrong method is
// 404, never 405.
//
// What SetupRoutes registers:
//   a filter before routing, first: custom endpoints answer GET under
//                                     "/api/" ahead of every route
//                                     (release_controller.h)
//   with a tools controller, a filter before routing: site root files
//                                     (active content types sandboxed, as
//                                     custom endpoints) and redirect rules
//                                     answer GET and HEAD ahead of every
//                                     route; a GET answered
//                                     404 goes to the not-found log (the 404
//                                     handler records it first when it runs)
//   GET  /health                      status, time and request language (on
//                                     the I/O thread)
//   GET  /api/search                  public search, behind the shared limiter
//   /api/auth                         group without middleware
//   /api/admin                        group: JWTMiddleware (signing secret,
//                                     users checked on the read pool), then
//                                     ReadOnlyGuard:
//     GET /themes, POST /themes/activate, GET /themes/active/editor-style.css,
//     POST /posts/preview-html (with a theme manager: theme_controller.h)
//     POST /cache/flush, GET /cache/stats, GET|POST /options, GET /status,
//     GET /scheduler/jobs, POST /scheduler/jobs/{id:string}/run (only with a
//     scheduler)
//     /users/me…, the "/users" sub-group behind RequireRole("admin") and
//     /media… (user_controller.h, media_controller.h)
//     /users/me…, the "/users" sub-group behind RequireRole("admin") and
//     /media… (internal/web/controllers/admin: user_controller.h,
//     media_controller.h)
//     with a content service: /posts…, /posts/summary,
//     /posts/{id:uint}/revisions… and, without a theme manager, POST
//     /posts/preview-html (post_controller.h); /terms… (term_controller.h)
//     GET|POST /custom-apis, PUT|DELETE /custom-apis/{id:uint}
//     (release_controller.h)
//     with a tools controller, behind RequireRole("admin"): GET|POST
//     /tools/redirects, DELETE /tools/redirects/{id:uint}, GET|DELETE
//     /tools/not-found-logs, GET|POST /tools/root-files, DELETE
//     /tools/root-files/{id:uint} (tools_controller.h)
//   GET|HEAD /uploads, /uploads/{file:path}  the upload folder ("/uploads/
//                                     YYYY/..." redirects to "/uploads/images/
//                                     YYYY/..."; every answer "X-Content-Type-
//                                     Options: nosniff", active content types
//                                     "Content-Security-Policy: sandbox")
//   GET  /plugins/{id:string}/ui/{file:path}  a plugin's UI files from
//                                     Dependencies::plugins_dir (handlers.h)
//   any  /wp-admin, /wp-admin/, /wp-admin/{p:path}  301 to "/admin/" (on
//                                     the I/O thread)
//   any  /wp-login.php                301 to "/admin/login" (on the I/O thread)
//   GET  /favicon.ico                 307 to option site_favicon, else 404
//   GET  /themes/active/editor-style.css  the active theme's editor style
//                                     sheet (before the folder below)
//   GET|HEAD /themes, /themes/{file:path}  the theme manager's folder (else
//                                     Dependencies::themes_dir), no-cache
//                                     headers
//   with a theme manager (front_controller.h): GET /sitemap.xml,
//     /sitemap/{name:string}, /robots.txt outside the page cache; the front
//     group behind the page cache (/, /feed, /feed/, /rss, /rss.xml,
//     /posts/{slug}, /archives/{id}, /{y}/{m}/{d}/{slug}, /{y}/{m}/{slug},
//     /category, /category/{slug}, /search behind the shared limiter,
//     /{base}/{slug}, /{slug}), and a copy of it under
//     "/<language in lower case>" for every configured language
//   the 404 handler (with a theme manager, the public site's not-found
//     answer after the default language is set)
// Static folders refuse paths that leave their root (the framework's
// directory serving confines them) and answer files they find on the I/O
// thread.
//
// Thread safety: SetupRoutes runs once on the start-up thread, before the
// server starts. The handlers it installs run on request threads; the state
// they share (rate limiter, page cache, options store, scheduler, database)
// guards itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/config/config.h"
#include "internal/database/db.h"
#include "internal/i18n/middleware.h"
#include "internal/options/store.h"
#include "internal/platform/http/server.h"
#include "internal/scheduler/scheduler.h"
#include "internal/web/middlewares/page_cache.h"
#include "internal/web/middlewares/real_ip.h"
#include "router/auth/password_hasher.h"

namespace nabix::plugin {
class Manager;
}  // namespace nabix::plugin

namespace nabix::ai {
class Engine;
}

namespace nabix::theme {
class Manager;
}  // namespace nabix::theme

namespace nabix::admin {
class ToolsController;
}  // namespace nabix::admin

namespace nabix::content {
class Service;
}  // namespace nabix::content

namespace nabix::router {

// What start-up hands to the route table. The referenced and pointed-to
// services are not owned; they must outlive the App's serving (until its
// shutdown() returns). SetupRoutes copies the configuration values it needs,
// so `config` and the record itself may go away after the call.
//
// The plugin manager, the theme manager and the AI engine join this record
// with their subsystems; until then the routes that need them are not
// registered.
struct Dependencies {
  // db_path, jwt_secret, default_lang, upload_dir and supported_langs are
  // read. The signing secret is taken as it is when SetupRoutes runs.
  const config::Config& config;
  // The database pair.
  db::DB& db;
  // The one page cache of the process.
  middlewares::PageCache& page_cache;
  // The language the language middleware will set for a request, known
  // before it runs: with it, front pages in the cache are answered on the
  // I/O thread that read the request. Empty: every front page goes to a
  // worker.
  i18n::LangResolver request_lang;
  // Who sent a request: for the rate limiter and the sign-in failure counts.
  const middlewares::ClientAddress& client_address;
  // Where the sign-in routes hash and check passwords.
  PasswordHasher& password_hasher;
  // The themes folder served under "/themes" when there is no theme
  // manager; with one, its GetThemesDir() is served.
  std::string themes_dir;
  // The plugins folder whose <id>/ui folders are served under "/plugins".
  std::string plugins_dir = "plugins";
  // The options store; may be null (the options endpoints then list nothing
  // and save nothing, the site icon is never set).
  options::Store* options = nullptr;
  // The event bus; may be null (option saves then announce nothing).
  bus::EventBus* event_bus = nullptr;
  // The job scheduler; null leaves out the two scheduler routes.
  scheduler::Scheduler* scheduler = nullptr;
  // The plugin manager; may be null (no plugin routes then).
  plugin::Manager* plugin_mgr = nullptr;
  // The AI engine; may be null (the AI routes and the theme copilot are
  // then not set up). No route calls it yet.
  ai::Engine* ai_eng = nullptr;
  // The theme manager; may be null (the theme routes, the editor style sheet
  // and the post preview are then not registered).
  theme::Manager* theme_mgr = nullptr;
  // The content service, where posts and pages are read and saved; may be
  // null (the post routes are then not registered).
  content::Service* content = nullptr;
  // The site tools (redirects, site root files, the not-found log); may be
  // null (their filter, routes and the not-found recording are then left
  // out). Start-up builds it once and shuts its writer down before the
  // database closes.
  admin::ToolsController* tools = nullptr;
  // Asks the process to shut down gracefully; never blocks.
  std::function<void()> shutdown_func;
};

// Registers every route, filter and error handler described above on `app`.
// Call once.
void SetupRoutes(http::App& app, const Dependencies& deps);

// The site's default language: option "default_language" trimmed, when the
// store is given and the cached (autoload) option is not blank; else the
// configuration's default language. Start-up gives the same function to the
// language middleware (LocaleConfig::default_lang_func); the 404 handler sets
// it as the request language of an unmatched request. `store` must outlive
// the function.
i18n::DefaultLangFunc DefaultLangFunc(const config::Config& cfg, options::Store* store);

// How the site chooses a request's language: the configuration's languages,
// DefaultLangFunc as the default, Accept-Language ignored. Start-up gives it
// to the language middleware and, through i18n::NewLangResolver, to the
// page-cache lookup that runs before that middleware.
i18n::LocaleConfig SiteLocale(const config::Config& cfg, options::Store* store);

// One route of the front group: a path and its handler; `rate_limited` puts
// the shared client rate limiter in front of the handler (the "/search" row).
struct FrontRoute {
  std::string path;
  http::Handler handler;
  bool rate_limited = false;
};

// Registers the front group on `root` with `page_cache` as its middleware:
// every route of `routes` at the root and again under "/" + each entry of
// `langs` in lower case ("zh-CN" gives "/zh-cn"), in order, with the same
// handler and the same `limiter`. A sub-group's "/" answers at the prefix
// itself and with a trailing "/". Every other path is registered again with
// a trailing "/" ("/about/" is served as "/about"), unless it already ends in
// "/" or a {name:path}, or the table lists that form itself ("/feed/").
// Front routes are GET only; routes without a handler are skipped.
// `hit_inline`, when given, is every route's inline_when predicate
// (PageCache::HitWhen).
void RegisterFrontGroup(http::Routes& root, const std::vector<FrontRoute>& routes,
                        const std::vector<std::string>& langs, http::Middleware page_cache,
                        http::Middleware limiter,
                        std::function<bool(http::Context&)> hit_inline = {});

}  // namespace nabix::router
