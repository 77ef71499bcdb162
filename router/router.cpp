#include "router/router.h"

#include <set>
#include <string>
#include <utility>

#include "internal/permalink/engine.h"
#include "internal/platform/netaddr/netaddr.h"
#include "internal/platform/text/text.h"
#include "internal/plugin/manager.h"
#include "internal/sitetools/sitetools.h"
#include "internal/theme/engine.h"
#include "internal/web/controllers/admin/ai_logs_controller.h"
#include "internal/web/controllers/admin/ai_settings_controller.h"
#include "internal/web/controllers/admin/ai_writing_controller.h"
#include "internal/web/controllers/admin/auth_controller.h"
#include "internal/web/controllers/admin/cloud_client_controller.h"
#include "internal/web/controllers/admin/custom_api_controller.h"
#include "internal/web/controllers/admin/file_controller.h"
#include "internal/web/controllers/admin/media_controller.h"
#include "internal/web/controllers/admin/plugin_controller.h"
#include "internal/web/controllers/admin/post_controller.h"
#include "internal/web/controllers/admin/system_controller.h"
#include "internal/web/controllers/admin/term_controller.h"
#include "internal/web/controllers/admin/theme_controller.h"
#include "internal/web/controllers/admin/theme_studio_controller.h"
#include "internal/web/controllers/admin/tools_controller.h"
#include "internal/web/controllers/admin/updater_controller.h"
#include "internal/web/controllers/admin/user_controller.h"
#include "internal/web/controllers/front/front_controller.h"
#include "internal/web/controllers/front/plugin_ui_controller.h"
#include "internal/web/controllers/front/public_controller.h"
#include "internal/web/middlewares/auth.h"
#include "nabix_admin_ui.h"

namespace nabix::router {

i18n::DefaultLangFunc DefaultLangFunc(const config::Config& cfg, options::Store* store) {
  // Runs on I/O threads too (page-cache hits), so it reads only the cache:
  // the seeded option and every save through the options API are autoload.
  return [fallback = cfg.default_lang, store]() -> std::string {
    if (store != nullptr) {
      std::string lang = text::TrimSpace(store->GetCachedString("default_language"));
      if (!lang.empty()) return lang;
    }
    return fallback;
  };
}

i18n::LocaleConfig SiteLocale(const config::Config& cfg, options::Store* store) {
  return {
      .default_lang = cfg.default_lang,
      .default_lang_func = DefaultLangFunc(cfg, store),
      .disable_accept_language = true,
      .supported_langs = cfg.supported_langs,
  };
}

void RegisterFrontGroup(http::Routes& root, const std::vector<FrontRoute>& routes,
                        const std::vector<std::string>& langs, http::Middleware page_cache,
                        http::Middleware limiter, std::function<bool(http::Context&)> hit_inline,
                        std::function<bool(http::Context&)> renders_inline) {
  // A path differing only in a trailing slash is served as the path
  // without it, unless the table lists both.
  std::set<std::string> listed;
  for (const FrontRoute& r : routes) listed.insert(r.path);
  auto add = [&](http::Routes& group) {
    for (const FrontRoute& r : routes) {
      if (!r.handler) continue;
      std::vector<std::string> paths = {r.path};
      const std::string slashed = r.path + "/";
      if (r.path != "/" && !r.path.ends_with('/') && !r.path.ends_with(":path}") &&
          !listed.contains(slashed)) {
        paths.push_back(slashed);
      }
      for (const std::string& path : paths) {
        http::RouteRef route =
            r.rate_limited ? group.get(path, {limiter}, r.handler) : group.get(path, r.handler);
        // Pages that may wait render on the compute threads: one per core,
        // as many as the read pool's share for page scopes, so a burst of
        // pages queues for a core rather than many threads waiting for
        // connections. The search, limited for its cost, always does.
        route.compute();
        std::function<bool(http::Context&)> renders =
            r.rate_limited ? std::function<bool(http::Context&)>() : renders_inline;
        if (hit_inline && renders) {
          route.inline_when([hit_inline, renders](http::Context& ctx) {
            return hit_inline(ctx) || renders(ctx);
          });
        } else if (hit_inline || renders) {
          route.inline_when(hit_inline ? hit_inline : renders);
        }
      }
    }
  };
  // A prefix in another letter case is sent on before the page cache, which
  // never stores the redirect.
  http::Group front = root.group("", {front::LangPrefixRedirect(langs), std::move(page_cache)});
  add(front);
  for (const std::string& lang : langs) {
    std::string prefix = "/";
    prefix += text::ToLower(lang);
    http::Group sub = front.group(prefix);
    add(sub);
  }
}

void SetupRoutes(http::App& app, const Dependencies& deps) {
  db::DB& database = deps.db;
  const config::Config& cfg = deps.config;

  front::RegisterPublicRoutes(app, {.db = database,
                                    .options = deps.options,
                                    .client_limiter = deps.client_limiter,
                                    .upload_dir = cfg.upload_dir,
                                    .themes_dir = deps.themes_dir});
  http::Middleware limiter = deps.client_limiter.Handler();

  // Every bearer guard checks the account behind a token on the read pool.
  const middlewares::UserLookup users = admin::ReadPoolUserLookup(database);
  // Whose sign-in failures a request counts as; without start-up's rule no
  // proxy is trusted.
  static const middlewares::ClientAddress kTrustNoProxy;
  const middlewares::ClientAddress& addresses =
      deps.client_address != nullptr ? *deps.client_address : kTrustNoProxy;
  http::Group auth = app.group("/api/auth");
  admin::RegisterAuthRoutes(auth, {.db = database,
                                   .jwt_secret = cfg.jwt_secret,
                                   .hasher = deps.password_hasher,
                                   .limiter = deps.sign_in_limits,
                                   .client_address = addresses,
                                   .second_step_failures = deps.second_step_failures,
                                   .user_lookup = users,
                                   .store = deps.options});

  http::Group admin = app.group("/api/admin", {middlewares::JWTMiddleware(cfg.jwt_secret, users),
                                               middlewares::ReadOnlyGuard()});

  // The custom-API filter and the site-root-file and redirect filter run in
  // this order, so they are added here, with their controllers.
  const admin::CustomAPIServices endpoints{.db = database, .decorate = front::SandboxActiveContent};
  app.use_filter(admin::CustomAPIFilter(endpoints), http::Blocking::kNever);
  admin::RegisterCustomAPIRoutes(admin, endpoints);

  http::Handler record_miss;
  if (deps.tools != nullptr) {
    const admin::ToolsServices tools{
        .tools = *deps.tools,
        .decorate = front::SandboxActiveContent,
        .host = deps.host,
        .fetch_allowed_networks = deps.fetch_allowed_networks != nullptr
                                      ? *deps.fetch_allowed_networks
                                      : netaddr::RangeSet()};
    app.use_filter(admin::SiteRootFileAndRedirectFilter(tools), http::Blocking::kNever);
    admin::RegisterToolsRoutes(admin, tools);
    record_miss = admin::NotFoundRecorder(tools);
  }
  if (deps.downloads != nullptr && deps.client_address != nullptr) {
    admin::RegisterFileRoutes(app, admin,
                              {.db = database,
                               .upload_dir = cfg.upload_dir,
                               .site_changed = &deps.site_changed,
                               .client_address = *deps.client_address,
                               .downloads = *deps.downloads});
  }
  admin::RegisterSystemRoutes(admin, {.db = database,
                                      .cache = deps.page_cache,
                                      .store = deps.options,
                                      .bus = deps.event_bus,
                                      .scheduler = deps.scheduler,
                                      .default_lang = DefaultLangFunc(cfg, deps.options),
                                      .supported_langs = cfg.supported_langs});
  if (deps.theme_mgr != nullptr) admin::RegisterThemeRoutes(admin, {.theme_mgr = *deps.theme_mgr});
  admin::RegisterThemeStudioRoutes(admin, {.files = deps.theme_files,
                                           .theme_mgr = deps.theme_mgr,
                                           .site_changed = &deps.site_changed,
                                           .jwt_secret = cfg.jwt_secret,
                                           .ai_eng = deps.ai_eng,
                                           .content = deps.content});
  admin::RegisterUserRoutes(admin, {.db = database,
                                    .jwt_secret = cfg.jwt_secret,
                                    .options = deps.options,
                                    .limiter = deps.sign_in_limits,
                                    .client_address = addresses});
  admin::RegisterMediaRoutes(
      admin, {.db = database, .upload_dir = cfg.upload_dir, .plugins = deps.plugins});
  // Posts and pages, categories and tags.
  if (deps.content != nullptr) {
    admin::RegisterPostRoutes(admin, {.content = *deps.content,
                                      .theme_answers_preview = deps.theme_mgr != nullptr,
                                      .ai = deps.ai_eng});
  }
  admin::RegisterTermRoutes(admin, {.db = database});
  if (deps.ai_eng != nullptr) {
    admin::RegisterAISettingsRoutes(
        admin, {.db = database, .engine = *deps.ai_eng, .options = deps.options});
    admin::RegisterAILogsRoutes(admin, {.db = database});
    admin::RegisterAIWritingRoutes(admin, {.engine = *deps.ai_eng});
  }
  if (deps.options != nullptr) {
    admin::RegisterCloudClientRoutes(
        admin, {.options = *deps.options,
                .anchors = deps.trust_anchors != nullptr ? *deps.trust_anchors
                                                         : version::BuiltInTrustAnchors(),
                .ca_file = cfg.updates.ca_file});
  }
  if (deps.updater != nullptr) admin::RegisterUpdaterRoutes(admin, {.svc = *deps.updater});
  if (deps.plugins != nullptr && deps.client_address != nullptr) {
    admin::RegisterPluginRoutes(app, admin,
                                {.plugins = *deps.plugins,
                                 .site_changed = deps.site_changed,
                                 .client_address = *deps.client_address,
                                 .bus = deps.event_bus});
  }

  // The administration application, compiled in; a build without it
  // leaves /admin to the 404 handler.
  if (const http::EmbeddedTree& admin_ui = ::nabix::web::AdminTree(); !admin_ui.empty()) {
    app.serve_embedded("/admin", admin_ui);
  }

  front::RegisterPluginUIRoutes(app, {.plugins_dir = deps.plugins_dir});
  // The editor style sheet: a fixed path, so it wins over the themes
  // folder's catch-all.
  if (deps.theme_mgr != nullptr) {
    admin::RegisterPublicThemeRoutes(app, {.theme_mgr = *deps.theme_mgr});
  }

  // The public pages render through the theme, so they need a theme
  // manager; without one the 404 handler answers every page.
  std::vector<FrontRoute> front;
  http::Handler front_not_found;
  std::function<bool(http::Context&)> renders_inline;
  if (deps.theme_mgr != nullptr) {
    front::FrontPages pages = front::RegisterFrontRoutes(app, {.db = database,
                                                               .site_changed = deps.site_changed,
                                                               .theme_mgr = deps.theme_mgr,
                                                               .opt_store = deps.options,
                                                               .permalink_engine = deps.permalink,
                                                               .jwt_secret = cfg.jwt_secret,
                                                               .user_lookup = users});
    front = std::move(pages.routes);
    front_not_found = std::move(pages.not_found);
    // The custom endpoints' filter answers GET /api/... only off the I/O
    // thread (it reads the database before routing), so no page under
    // /api/ renders inline.
    renders_inline = [inner = std::move(pages.renders_inline)](http::Context& ctx) {
      return !ctx.path().starts_with("/api/") && inner(ctx);
    };
  }
  RegisterFrontGroup(app, front, cfg.supported_langs, deps.page_cache.Handler(), limiter,
                     deps.request_lang ? deps.page_cache.HitWhen(deps.request_lang)
                                       : std::function<bool(http::Context&)>(),
                     std::move(renders_inline));

  app.on_error(404, front::NotFoundHandler(DefaultLangFunc(cfg, deps.options), front_not_found,
                                           std::move(record_miss)));
}

}  // namespace nabix::router
