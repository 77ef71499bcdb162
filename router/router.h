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
//       .site_changed = site_changed,
//       .password_hasher = hasher,
//       .sign_in_limits = sign_in_limits,
//       .second_step_failures = second_step_failures,
//       .client_limiter = client_limiter,
//       .theme_files = theme_files,
//       .themes_dir = theme_mgr->GetThemesDir(),
//       .options = store.get(),
//       ...
//   };
//   router::SetupRoutes(app, deps);
//
// The route table builds no service and serves no route itself: each
// controller registers its own routes on the group it is given through
// Register…Routes(http::Routes&, const …Services&), and its header lists
// them with their guards and answers: the administration controllers of
// internal/web/controllers/admin (namespace nabix::admin) and the public
// ones of internal/web/controllers/front (nabix::front). The route table
// keeps what no controller can: the groups and their middleware, the order
// of the before-routing filters, which controllers are mounted for which
// services, the embedded administration application, the front group with
// its language copies (RegisterFrontGroup) and the choice of the 404
// handler.
//
// Order for every request: the App's filters (start-up's, then those added
// here, in registration order), routing, then for a matched route the
// language middleware, the group's middleware, the route's and the handler.
// A request that matches no route, and a route that ends with status 404 and
// no body, get the 404 handler registered here; group middleware never runs
// for it, so an unmatched "/api/admin/x" meets no guard. A wrong method is
// 404, never 405.
//
// Filters before routing, after start-up's, in this order:
//   1. custom endpoints: GET under "/api/" (custom_api_controller.h);
//   2. with the site tools, site root files and redirect rules: GET and HEAD
//      (tools_controller.h).
//
// Groups and their middleware, in the order the middleware runs:
//   (root)         the language middleware, installed by start-up; every
//                  route inherits it
//   "/api/auth"    none; its /me adds the bearer guard (auth_controller.h)
//   "/api/admin"   JWTMiddleware (the signing secret, accounts checked on the
//                  read pool), then ReadOnlyGuard; a route may add
//                  RequireRole("admin") after them, as its controller's
//                  header says
//   "/"            the front group: the language-prefix redirect
//                  (front::LangPrefixRedirect), the page cache, then the front
//                  routes, and a sub-group "/<language in lower case>" for
//                  every configured language (RegisterFrontGroup)
//   "/uploads", "/themes"  the folders' own filters, then directory serving
//                  (public_controller.h)
// Everything else (the health answer, the public search behind the shared
// client limiter, the download routes, the plugin event beacon, the
// administration application, plugin UI files, the legacy redirects, the
// site icon, the sitemaps and robots.txt, the editor style sheet) sits on
// the App outside the guarded groups, as the controller that registers it
// says; the editor style sheet's fixed path wins over the "/themes"
// folder's catch-all.
//
// Mounted only with their services (Dependencies below): the post routes
// with a content service; the theme routes, the editor style sheet and the
// public pages with a theme manager; the AI routes with an AI engine; the
// cloud routes with an options store; the update routes with the update
// service; the site tools, their filter and the not-found recording with
// the site tools; the file repository and the plugin routes with a client
// address rule and their services; the scheduler routes with a scheduler.
//
// Static folders refuse paths that leave their root (the framework's
// directory serving confines them) and answer files they find on the I/O
// thread.
//
// Thread safety: SetupRoutes runs once on the start-up thread, before the
// server starts. The handlers it installs run on request threads; the state
// they share (the services of Dependencies: limiters, page cache, options
// store, scheduler, database, ...) guards itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/password/hasher.h"
#include "internal/auth/signin/limiter.h"
#include "internal/auth/signin/second_step_failures.h"
#include "internal/bus/eventbus/eventbus.h"
#include "internal/bus/events.h"
#include "internal/config/config.h"
#include "internal/database/db.h"
#include "internal/i18n/middleware.h"
#include "internal/options/store.h"
#include "internal/platform/http/server.h"
#include "internal/scheduler/scheduler.h"
#include "internal/version/trust.h"
#include "internal/web/controllers/front/front_controller.h"
#include "internal/web/middlewares/page_cache.h"
#include "internal/web/middlewares/rate_limit.h"

namespace nabix::permalink {
struct Engine;
}  // namespace nabix::permalink

namespace nabix::sitetools {
class Service;
struct HostEnv;
class DownloadLog;
}  // namespace nabix::sitetools

namespace nabix::theme {
class Manager;
class ThemeFSService;
}  // namespace nabix::theme

namespace nabix::content {
class Service;
}  // namespace nabix::content

namespace nabix::plugin {
class Manager;
}  // namespace nabix::plugin

namespace nabix::ai {
class Engine;
}  // namespace nabix::ai

namespace nabix::netaddr {
class RangeSet;
}  // namespace nabix::netaddr
namespace nabix::updater {
class Service;
}  // namespace nabix::updater
namespace nabix::middlewares {
class ClientAddress;
}  // namespace nabix::middlewares

namespace nabix::router {

// What start-up hands to the route table: the services it built, once each,
// and the settings the routes need. The referenced and pointed-to services
// are not owned; they must outlive the App's serving (until its shutdown()
// returns). SetupRoutes copies the configuration values it needs, so
// `config` and the record itself may go away after the call.
struct Dependencies {
  // jwt_secret, default_lang, upload_dir, supported_langs,
  // security.fetch_allowed_networks and updates.ca_file are read. The signing secret is taken as
  // it is when SetupRoutes runs.
  const config::Config& config;
  // The database pair.
  db::DB& db;
  // The one page cache of the process: the front group's middleware and
  // what the flush endpoint empties.
  middlewares::PageCache& page_cache;
  // The one change signal of the process (bus/events.h), raised by every
  // write that changes the site outside the bus's events. Start-up
  // subscribes the page cache and the read memos to it; the front routes
  // subscribe their memory of spent renders.
  bus::SiteChanged& site_changed;
  // The language the language middleware will set for a request, known
  // before it runs: with it, front pages in the cache are answered on the
  // I/O thread that read the request. Empty: every front page goes to a
  // worker.
  i18n::LangResolver request_lang;
  // Where the sign-in routes hash and check passwords.
  password::Hasher& password_hasher;
  // The one set of sign-in limits for every password check: the sign-in and
  // the profile's and two-factor settings' checks.
  signin::Limiter& sign_in_limits;
  // The second sign-in step's failure counts.
  signin::SecondStepFailures& second_step_failures;
  // One table of client windows, shared by the public search and every
  // front "/search".
  middlewares::IPRateLimiter& client_limiter;
  // The theme studio's file service over the themes folder.
  const theme::ThemeFSService& theme_files;
  // The themes folder served under "/themes": the theme manager's when there
  // is one.
  std::string themes_dir;
  // The plugins folder whose <id>/ui folders are served under "/plugins".
  std::string plugins_dir = "plugins";
  // The options store; may be null (the options endpoints then list nothing
  // and save nothing, the site icon is never set).
  options::Store* options = nullptr;
  // The event bus; may be null (option and post saves then announce
  // nothing).
  bus::EventBus* event_bus = nullptr;
  // The job scheduler; null leaves out the two scheduler routes.
  scheduler::Scheduler* scheduler = nullptr;
  // The theme manager; may be null (the theme routes, the editor style
  // sheet, the post preview and the public pages are then not registered).
  theme::Manager* theme_mgr = nullptr;
  // The content service, where posts and pages are read and saved; may be
  // null (the post routes are then not registered).
  content::Service* content = nullptr;
  // The site tools (redirects, site root files, the not-found log); may be
  // null (their filter, routes and the not-found recording are then left
  // out).
  sitetools::Service* tools = nullptr;
  // Where download attempts of the file repository are recorded; with
  // `client_address`, the repository's routes are registered.
  sitetools::DownloadLog* downloads = nullptr;
  // The one permalink engine of the process, over the options store and the
  // read pool; may be null (links are then the records' plain forms).
  const permalink::Engine* permalink = nullptr;
  // The plugin manager: its hook chain runs on image uploads
  // ("media.before_save"). May be null (then no hook runs on uploads, and
  // the plugin routes are not registered).
  plugin::Manager* plugins = nullptr;
  // Start-up's client address rule (trusted proxies): whose sign-in
  // failures a request counts as (null: no proxy is trusted); needed with
  // `plugins`.
  const middlewares::ClientAddress* client_address = nullptr;
  // The AI engine; may be null (the AI settings and usage-log routes are
  // then not registered, and translations copy instead).
  ai::Engine* ai_eng = nullptr;
  // Start-up's parsed security.fetch_allowed_networks: the special-purpose
  // networks that outside checks may reach. Null: public addresses only.
  const netaddr::RangeSet* fetch_allowed_networks = nullptr;
  // The host the kernel and log tools look at; null: the real one.
  const sitetools::HostEnv* host = nullptr;
  // The installation's release trust (config::BuildTrustAnchors), checked by
  // every call to the cloud centre; null: version::BuiltInTrustAnchors().
  const version::TrustAnchors* trust_anchors = nullptr;
  // Self-update and packages; null leaves out the update routes.
  updater::Service* updater = nullptr;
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

// One route of the front group (front_controller.h): a path and its
// handler; `rate_limited` puts the shared client rate limiter in front of
// the handler (the "/search" row).
using FrontRoute = front::FrontRoute;

// Registers the front group on `root` with front::LangPrefixRedirect(langs)
// and `page_cache` as its middleware ("/zh-CN/x" answers 301 to "/zh-cn/x"
// when the path matches a route at all): every route of `routes` at the
// root and again under "/" + each entry of `langs` in lower case ("zh-CN"
// gives "/zh-cn"), in order, with the same handler and the same `limiter`.
// A sub-group's "/" answers at the prefix itself and with a trailing "/".
// Every other path is registered again with a trailing "/" ("/about/" is
// served as "/about"), unless it already ends in
// "/" or a {name:path}, or the table lists that form itself ("/feed/").
// Front routes are GET only; routes without a handler are skipped.
// A route runs inline (router.h of the HTTP layer) when `hit_inline`
// (PageCache::HitWhen) finds its page stored or, for a route that is not
// rate limited, when `renders_inline` (FrontPages) agrees; otherwise on a
// compute thread.
void RegisterFrontGroup(http::Routes& root, const std::vector<FrontRoute>& routes,
                        const std::vector<std::string>& langs, http::Middleware page_cache,
                        http::Middleware limiter,
                        std::function<bool(http::Context&)> hit_inline = {},
                        std::function<bool(http::Context&)> renders_inline = {});

}  // namespace nabix::router
