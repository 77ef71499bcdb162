// The server's entry: builds every long-lived service in start-up order, hands
// them to the route table, serves until a signal or ShutdownFunc asks it to
// stop, and stops the services in a fixed order. Exits 0 after a graceful
// stop and 1 after any "Fatal:" line.
//
// Every thread is named for its role (the name ps -L and debuggers show).
// Pools of threads that wait (for the database, a hash, a network peer, a
// script) are executors (internal/platform/executor): their threads are
// made as work waits for one, up to the pool's bound, and end after a while
// idle, so an idle server runs the I/O and compute threads, one per core,
// and a few of the threads below.
//
// Threads beside the HTTP server's own (its I/O threads "io-<n>", request
// workers "worker-<n>" and compute threads "compute-<n>", which
// App::shutdown stops and the App joins; a request still running at the
// HTTP deadline is not waited for: the process ends with _Exit once
// StopServices is done), and who stops each:
//   - the local zone's reader ("zone-reader"): started before the database
//     opens, joined before serving;
//   - the shut-down watcher ("stop-watcher"): started by Serve, joined by
//     Serve once it has raised the done signal;
//   - the stop deadline's timer ("stop-deadline"): armed by the watcher as
//     the stop begins, it ends the process with a "Fatal:" line when the
//     stop outlives kStopDeadline; joined by its destructor, after every
//     other;
//   - the password hasher's pool ("hasher-<n>", up to half the cores):
//     Shutdown by the watcher right after the HTTP server, joined by its
//     destructor;
//   - the scheduler's cron runner ("scheduler") and one thread per running
//     job ("job-<id>"): Stop by the watcher; a run that outlives Stop is
//     joined by the scheduler's destructor, unless it ignored its context
//     past the allowance (then the process ends with _Exit rather than wait
//     for it);
//   - the access log's writer ("log"): Stop by StopServices, once the
//     server has stopped (it writes what is queued first);
//   - the event bus's workers ("bus-<n>"): Close by StopServices;
//   - the webhook deliveries ("webhook-<n>"): the dispatcher's pool,
//     Shutdown by StopServices after the bus is closed, before the database
//     closes;
//   - the AI usage log's writer ("ai-usage-0"): Shutdown by StopServices,
//     which writes the queued rows first (up to an allowance), before the
//     database closes;
//   - the site tools' writer ("tools-0": redirect hits, not-found rows):
//     Shutdown by StopServices, which writes what is queued first (up to an
//     allowance), before the database closes;
//   - the download records' writer ("downloads"): Shutdown by StopServices,
//     which writes every queued record first, before the database closes;
//   - the database's checkpointer ("checkpoint-0"): joined when the
//     database closes;
//   - one script thread per loaded plugin ("js-<plugin>"), its visitor
//     events' thread when it has batch hooks ("events-<plugin>"), and the
//     manager's two workers of background hooks ("plugin-hook-<n>",
//     "POST_PUBLISHED"): joined by the plugin manager's Close, which the
//     watcher calls after the scheduler has stopped; it tears the plugins
//     down, lets queued hooks start and visitor events drain, and stops
//     every script still running when its 3 s are up;
//   - the script engine's helpers ("js-helper-<n>", garbage collection and
//     compilation, up to one per core) and, on jemalloc, the sampler of the
//     scripts' memory outside their heaps ("js-memory-<n>", while a plugin
//     runtime exists): joined at exit, after the engine's teardown;
//   - the timer of context deadlines ("deadlines"): started with the first
//     deadline, it lives as long as the process;
//   - with automatic TLS, the challenge listener's App (its own I/O thread
//     and workers), stopped with the server by the watcher, and the
//     certificate manager's renewal task ("acme-renewal") and one thread per
//     order in flight ("acme-order"): Stop by the watcher right after both
//     listeners (orders in flight are abandoned), joined then;
//   - after a core update, the restart's thread ("core-update"), which
//     starts the new executable and asks for the stop.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/autotls.h"
#include "cmd/server/lifecycle.h"
#include "internal/ai/engine.h"
#include "internal/auth/password/hasher.h"
#include "internal/auth/signin/limiter.h"
#include "internal/auth/signin/second_step_failures.h"
#include "internal/bus/eventbus/eventbus.h"
#include "internal/bus/events.h"
#include "internal/bus/webhook/webhook.h"
#include "internal/compiler/tiptap.h"
#include "internal/config/config.h"
#include "internal/config/trust_anchors.h"
#include "internal/content/service.h"
#include "internal/database/db.h"
#include "internal/i18n/middleware.h"
#include "internal/options/seed.h"
#include "internal/options/store.h"
#include "internal/permalink/engine.h"
#include "internal/platform/acme/manager.h"
#include "internal/platform/executor/executor.h"
#include "internal/platform/http/server.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/js/js.h"
#include "internal/platform/log/log.h"
#include "internal/platform/netaddr/netaddr.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/plugin/manager.h"
#include "internal/scheduler/scheduler.h"
#include "internal/sitetools/files.h"
#include "internal/sitetools/maintenance.h"
#include "internal/sitetools/sitetools.h"
#include "internal/theme/fs_service.h"
#include "internal/theme/startup.h"
#include "internal/updater/service.h"
#include "internal/version/trust.h"
#include "internal/version/version.h"
#include "internal/web/middlewares/cors.h"
#include "internal/web/middlewares/logger.h"
#include "internal/web/middlewares/page_cache.h"
#include "internal/web/middlewares/rate_limit.h"
#include "internal/web/middlewares/real_ip.h"
#include "router/router.h"
#include "themes/embed.h"

namespace nabix::server {
namespace {

using namespace std::chrono_literals;

constexpr auto kHTTPStopDeadline = 5s;
constexpr auto kHasherStopAllowance = 2s;
constexpr auto kSchedulerStopAllowance = 10s;
constexpr auto kWebhookStopAllowance = 2s;
constexpr auto kAIUsageStopAllowance = 2s;
constexpr auto kToolsStopAllowance = 2s;
// The steps' allowances add up to 26 s (3 s of them for the plugins' Close),
// and the database's last checkpoint may take up to 10 s more; past this,
// something waits for work that ignores its allowance, and the process ends
// anyway.
constexpr auto kStopDeadline = 40s;

// The public search and every front "/search" share one table of client
// windows: 30 requests a minute from one address.
constexpr int kClientRateLimit = 30;
constexpr auto kClientRateWindow = 60s;

// The configuration; nothing touches disk without a signing secret.
config::Config LoadConfiguration() {
  config::Config cfg = config::LoadConfig();
  if (cfg.jwt_secret.empty()) {
    log::Fatal(
        "Fatal: no token-signing secret is configured: set security.jwt_secret in the "
        "configuration file or the JWT_SECRET environment variable");
  }
  return cfg;
}

// The installation's release trust: the build's anchors with the updates
// section applied. A section that does not read stops the start: a mistyped
// key or host would otherwise fail every later update far from its cause.
version::TrustAnchors InstallationTrustAnchors(const config::Config& cfg) {
  Result<config::InstallationTrust> trust = config::BuildTrustAnchors(cfg.updates);
  if (!trust.ok()) log::Fatalf("Fatal: invalid updates section: {}", trust.error());
  if (trust->anchors.official_host != version::OfficialServiceHost()) {
    log::Printf("[Config] Official service host: {} (updates.official_host)\n",
                trust->anchors.official_host);
  }
  for (const std::string& id : trust->ignored_key_ids) {
    log::Printf("[Config] Warning: updates.extra_signing_keys: built-in key id {} ignored\n",
                text::Quote(id));
  }
  for (const std::string& id : trust->added_key_ids) {
    log::Printf("[Config] Release signing key {} added (updates.extra_signing_keys)\n",
                text::Quote(id));
  }
  return std::move(trust->anchors);
}

// Whom forwarding headers are believed from.
middlewares::ClientAddress TrustedClientAddress(const config::Config& cfg) {
  Result<middlewares::ClientAddress> parsed =
      middlewares::ClientAddress::Parse(cfg.server.trusted_proxies);
  if (!parsed.ok()) log::Fatalf("Fatal: invalid server.trusted_proxies: {}", parsed.error());
  return std::move(*parsed);
}

// The special-purpose networks plugins may still fetch from, parsed at
// start-up so that a typo fails here rather than at a plugin's first fetch.
netaddr::RangeSet FetchAllowedNetworks(const config::Config& cfg) {
  Result<netaddr::RangeSet> parsed =
      netaddr::RangeSet::Parse(cfg.security.fetch_allowed_networks, "network");
  if (!parsed.ok()) {
    log::Fatalf("Fatal: invalid security.fetch_allowed_networks: {}", parsed.error());
  }
  return std::move(*parsed);
}

std::unique_ptr<db::DB> OpenDatabase(const config::Config& cfg) {
  auto opened = db::InitDB(cfg.db_path);
  if (!opened.ok()) log::Fatalf("Fatal: Database initialization failed: {}", opened.error());
  log::Print("[Database] SQLite WAL mode & Dual connection pools initialized successfully.");
  return std::move(*opened);
}

// The options store with its default options, and the first administrator.
std::unique_ptr<options::Store> OpenOptions(db::DB& database, const config::Config& cfg) {
  auto store = options::NewStore(database.WriteDB(), database.ReadDB());
  if (!store.ok()) log::Fatalf("Fatal: Options store initialization failed: {}", store.error());
  options::SeedDefaultOptions(**store, cfg.i18n.default_lang, cfg.ai.gemini_api_key);
  if (Error err = options::SeedFirstAdminFromEnv(database)) log::Fatalf("Fatal: {}", err);
  return std::move(*store);
}

// Half the cores hash passwords, and a few dozen sign-ins at once wait for
// them rather than being refused: a refused client asks again at once, and
// even refusals answered on the I/O thread then take half of it from the
// rest of the site. Each waiting sign-in holds a request worker of its own,
// made when sign-ins wait and ended when idle.
constexpr std::size_t kSignInsWaiting = 64;

password::HasherOptions HasherOptions() {
  const std::size_t threads = std::max(1, http::CoreCount() / 2);
  return {.threads = threads, .queue_capacity = kSignInsWaiting};
}

// A sign-in waits for its hash on a request worker; those waits get workers
// of their own, so the other blocking routes keep theirs. They raise the
// pool's bound only: no thread is made until a request waits for one.
http::ServerOptions ServerOptionsFor(const password::Hasher& hasher) {
  http::ServerOptions options;
  options.worker_threads += static_cast<int>(hasher.capacity());
  return options;
}

// Recovery, access log and CORS before routing, then the language
// middleware for every route. None of them blocks, so the routes marked
// non-blocking run on the I/O thread.
void InstallFilters(http::App& app, const config::Config& cfg, options::Store& store,
                    middlewares::AccessLog& access_log,
                    const middlewares::ClientAddress& client_address) {
  app.use_filter(http::Recover(), http::Blocking::kNever);
  app.use_filter(middlewares::RequestLogger(access_log, client_address), http::Blocking::kNever);
  app.use_filter(middlewares::CORS(), http::Blocking::kNever);
  app.use(i18n::LocaleMiddleware(router::SiteLocale(cfg, &store)), http::Blocking::kNever);
}

// What the shut-down watcher stops after the HTTP server, in this order,
// before it raises the done signal. The bus, the webhooks and the database
// are StopServices'.
struct Stoppables {
  password::Hasher& hasher;
  scheduler::Scheduler& scheduler;
  plugin::Manager& plugins;
};

// True when a job ignored its context past the scheduler's allowance.
bool StopAfterServer(Stoppables services) {
  (void)services.hasher.Shutdown(kHasherStopAllowance);  // what it drops answers "busy"
  bool job_left_running = false;
  if (Error err = services.scheduler.Stop(kSchedulerStopAllowance)) {
    log::Printf("[Scheduler] Shutdown warning: {}\n", err);
    job_left_running = true;
  }
  (void)services.plugins.Close();  // joins every plugin thread no call holds
  return job_left_running;
}

// Waits for the port and serves until the watcher has stopped the server
// and the rest of Stoppables: plain HTTP on the port, or with automatic TLS
// HTTPS and the challenge listener (`certificates` then set).
StopReport ServeUntilStopped(http::App& app, const config::Config& cfg, acme::Manager* certificates,
                             const ACMESettings& acme, ShutdownQueue& shutdown_queue,
                             StopDeadline& deadline, Stoppables stoppables) {
  const std::string address = ":" + std::to_string(cfg.port);
  WaitForPortAvailable(address);
  log::Printf("[Server] orvane is starting on http://localhost:{}\n", cfg.port);
  const StopLimits limits{.http = kHTTPStopDeadline, .whole = kStopDeadline};
  auto stop_rest = [stoppables] { return StopAfterServer(stoppables); };
  if (certificates == nullptr) {
    return Serve(app, address, shutdown_queue, limits, deadline, stop_rest);
  }
  return ServeAutoTLS(app, cfg, acme, *certificates, shutdown_queue, limits, deadline, stop_rest);
}

// The access log's last lines, the bus, then the webhooks, the AI usage
// rows, the site tools' writes, the download records, and last the
// database.
void StopServices(middlewares::AccessLog& access_log, bus::EventBus& event_bus,
                  webhook::Dispatcher& webhooks, ai::Engine& ai_engine, sitetools::Service& tools,
                  sitetools::DownloadLog& downloads, db::DB& database) {
  access_log.Stop();
  event_bus.Close();
  if (Error err = webhooks.Shutdown(kWebhookStopAllowance)) {
    log::Printf("[Webhook] Shutdown warning: {}\n", err);
  }
  if (Error err = ai_engine.Shutdown(ctx::Clock::now() + kAIUsageStopAllowance)) {
    log::Printf("[AI:Audit] Shutdown warning: {}\n", err);
  }
  if (Error err = tools.Shutdown(kToolsStopAllowance)) {
    log::Printf("[Tools] Shutdown warning: {}\n", err);
  }
  downloads.Shutdown();
  database.Close();
}

// The AI engine over the stored configuration; its gateway calls follow the
// installation's release trust (host, URL rule, CA file, https only).
std::unique_ptr<ai::Engine> StartAIEngine(db::DB& database, const version::TrustAnchors& anchors,
                                          const std::string& ca_file,
                                          const std::string& gemini_api_key) {
  auto engine = std::make_unique<ai::Engine>(
      &database, ai::EngineOptions{.validate_gateway_url =
                                       [anchors](std::string_view url) {
                                         return version::ValidateReleaseURL(url, anchors);
                                       },
                                   .official_host = anchors.official_host,
                                   .gateway_ca_file = ca_file,
                                   .gateway_https_only = !anchors.dev_build,
                                   .gemini_api_key = gemini_api_key});
  if (engine->IsEnabled()) {
    const models::AIConfig config = engine->GetConfig();
    log::Printf("[AI] Kernel AI Engine initialized (Provider: {}, Model: {}).\n", config.provider,
                config.default_model);
  } else {
    log::Print("[AI] Kernel AI Engine initialized (currently disabled or awaiting API Key).");
  }
  return engine;
}

int Main(std::vector<std::string> args) {
  BlockStopSignals();
  // First, so that it outlives every service whose destructor might wait.
  StopDeadline stop_deadline;

  // Self-update leftovers and the version line.
  CleanupOldUpdateBackup();
  log::Printf("[Version] orvane {} ({})\n", version::Version, version::Platform());

  const config::Config cfg = LoadConfiguration();
  const version::TrustAnchors trust_anchors = InstallationTrustAnchors(cfg);
  const middlewares::ClientAddress client_address = TrustedClientAddress(cfg);
  const netaddr::RangeSet fetch_allowed_networks = FetchAllowedNetworks(cfg);
  CreateFolders(cfg);
  // A backup killed mid-way leaves a full copy of the database behind.
  if (Result<int> swept = sitetools::SweepBackupWork(cfg.db_path); !swept.ok()) {
    log::Printf("Warning: failed to sweep the backup work folder: {}\n", swept.error());
  }
  if (Error err = themes::EnsureDefaultTheme(std::string(kThemesDir) + "/default")) {
    log::Printf("Warning: failed to extract embedded default theme: {}\n", err);
  }
  // The local zone's first lookup reads the index of the tz database; it
  // runs beside the database opening, so the first request's log line finds
  // it ready.
  std::thread zone_reader =
      executor::StartThread("zone-reader", [] { (void)timefmt::LocalZone()->Lookup(0); });
  std::unique_ptr<db::DB> database = OpenDatabase(cfg);
  std::unique_ptr<options::Store> store = OpenOptions(*database, cfg);
  std::unique_ptr<ai::Engine> ai_engine =
      StartAIEngine(*database, trust_anchors, cfg.updates.ca_file, cfg.ai.gemini_api_key);

  // Event bus and webhooks.
  bus::EventBus event_bus(1024, 4);
  webhook::Dispatcher webhooks(webhook::ActiveEndpoints(database->ReadDB()),
                               httpclient::Client({.timeout = 5s}));
  webhooks.RegisterToEventBus(event_bus);
  log::Print("[EventBus] Event bus and webhook dispatcher initialized.");

  scheduler::Scheduler jobs;
  jobs.Start();

  // Plugins, each script in a runtime of its own.
  js::InitEngine();
  plugin::Manager plugins(std::string(kPluginsDir), database.get(), ai_engine.get(),
                          &compiler::DefaultCompiler(), store.get(),
                          {.fetch_allowed_networks = fetch_allowed_networks});
  plugins.SetUploadDir(cfg.upload_dir);
  plugins.SetScheduler(&jobs);
  plugins.SetEventBus(&event_bus);
  // The active theme, falling back to another one that loads.
  auto started_theme =
      theme::StartManager(std::string(kThemesDir), database.get(), store.get(), &event_bus);
  if (!started_theme.ok()) {
    log::Fatalf("Fatal: Theme manager initialization failed: {}", started_theme.error());
  }
  std::unique_ptr<theme::Manager> theme_mgr = std::move(*started_theme);

  if (Error err = plugins.LoadAll()) {
    log::Printf("[Plugin] Warning: Error loading plugins: {}\n", err);
  }
  theme_mgr->SetScriptProvider(
      [&plugins](const std::string& position) { return plugins.GetActiveScripts(position); });
  theme_mgr->SetHookCaller(
      [&plugins](const std::string& hook, const json::Value& data) {
        return plugins.DispatchHookChain(hook, data);
      },
      [&plugins](std::string_view hook) { return plugins.Listens(hook); });

  // "The site changed": raised by the bus's site events and by the writes
  // outside them; the page cache and the read memos empty on it.
  bus::SiteChanged site_changed;
  site_changed.Follow(event_bus);
  middlewares::PageCache page_cache(client_address);
  page_cache.Subscribe(site_changed);
  site_changed.Subscribe(
      [&read_pool = database->ReadDB()](const bus::SiteChange&) { read_pool.ForgetMemos(); });

  // What the routes share: password hashing, the sign-in limits, one client
  // limiter, the theme files and the permalinks.
  password::Hasher hasher(HasherOptions());
  signin::Limiter sign_in_limits(*database);
  signin::SecondStepFailures second_step_failures;
  middlewares::IPRateLimiter client_limiter(kClientRateLimit, kClientRateWindow, client_address);
  const theme::ThemeFSService theme_files(theme_mgr->GetThemesDir());
  const permalink::Engine permalink{.opt_store = store.get(), .db = &database->ReadDB()};
  // The site tools, with their caches of redirects and root files.
  sitetools::Service tools(*database, cfg.db_path, cfg.upload_dir);
  tools.ai_eng = ai_engine.get();
  sitetools::DownloadLog downloads(*database);
  middlewares::AccessLog access_log;

  // Posts and pages, with the plugins' save and published hooks.
  content::Service content(
      {.db = *database, .permalink = &permalink, .hooks = &plugins, .bus = &event_bus});

  // With automatic TLS, the certificates: made before the App, which asks
  // them for every handshake until it is gone.
  const ACMESettings acme_settings = ACMESettingsFromEnv();
  std::unique_ptr<acme::Manager> certificates;
  if (cfg.server.auto_tls) {
    certificates = std::make_unique<acme::Manager>(CertificateManagerOptions(cfg, acme_settings));
  }

  // The HTTP application and the route table.
  http::App app(ServerOptionsFor(hasher));
  InstallFilters(app, cfg, *store, access_log, client_address);
  ShutdownQueue shutdown_queue;

  // Self-update and packages. A successful core update starts the new
  // executable with this process's arguments, then asks for the stop.
  updater::Service updates;
  updates.db = database.get();
  updates.db_path = cfg.db_path;
  updates.opt_store = store.get();
  updates.theme_mgr = theme_mgr.get();
  updates.plugin_mgr = &plugins;
  updates.site_changed = &site_changed;
  updates.themes_dir = theme_mgr->GetThemesDir();
  updates.plugins_dir = std::string(kPluginsDir);
  updates.trigger_shutdown = [&shutdown_queue] { shutdown_queue.Request(); };
  updates.anchors = trust_anchors;
  updates.ca_file = cfg.updates.ca_file;
  updates.args = std::move(args);

  router::SetupRoutes(
      app, router::Dependencies{
               .config = cfg,
               .db = *database,
               .page_cache = page_cache,
               .site_changed = site_changed,
               .request_lang = i18n::NewLangResolver(router::SiteLocale(cfg, store.get())),
               .password_hasher = hasher,
               .sign_in_limits = sign_in_limits,
               .second_step_failures = second_step_failures,
               .client_limiter = client_limiter,
               .theme_files = theme_files,
               .themes_dir = theme_mgr->GetThemesDir(),
               .plugins_dir = std::string(kPluginsDir),
               .options = store.get(),
               .event_bus = &event_bus,
               .scheduler = &jobs,
               .theme_mgr = theme_mgr.get(),
               .content = &content,
               .tools = &tools,
               .downloads = &downloads,
               .permalink = &permalink,
               .plugins = &plugins,
               .client_address = &client_address,
               .ai_eng = ai_engine.get(),
               .fetch_allowed_networks = &fetch_allowed_networks,
               .trust_anchors = &trust_anchors,
               .updater = &updates,
           });

  zone_reader.join();
  const StopReport stop = ServeUntilStopped(app, cfg, certificates.get(), acme_settings,
                                            shutdown_queue, stop_deadline, {hasher, jobs, plugins});
  StopServices(access_log, event_bus, webhooks, *ai_engine, tools, downloads, *database);
  // A request or job still running holds objects about to go, and the App's
  // and the scheduler's destructors would wait for it: end here instead.
  EndIfWorkLeftRunning(stop);
  return 0;
}

}  // namespace
}  // namespace nabix::server

int main(int argc, char** argv) {
  return nabix::server::Main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
