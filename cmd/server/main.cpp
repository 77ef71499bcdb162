// The server's entry: builds every long-lived service in start-up order, hands
// them to the route table, serves until a signal or ShutdownFunc asks it to
// stop, and stops the services in a fixed order. Exits 0 after a graceful
// stop and 1 after any "Fatal:" line.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cmd/server/cors.h"
#include "cmd/server/lifecycle.h"
#include "internal/bus/eventbus/eventbus.h"
#include "internal/bus/webhook/webhook.h"
#include "internal/config/config.h"
#include "internal/database/db.h"
#include "internal/i18n/middleware.h"
#include "internal/options/seed.h"
#include "internal/options/store.h"
#include "internal/platform/http/server.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/log/log.h"
#include "internal/scheduler/scheduler.h"
#include "internal/version/version.h"
#include "router/router.h"
#include "internal/web/middlewares/logger.h"
#include "internal/web/middlewares/page_cache.h"
#include "internal/web/middlewares/real_ip.h"

namespace nabix::server {
namespace {

using namespace std::chrono_literals;

constexpr auto kHTTPStopDeadline = 5s;
constexpr auto kSchedulerStopAllowance = 10s;
constexpr auto kWebhookStopAllowance = 2s;

// What the shut-down watcher stops, in this order, before it raises the done
// signal. The bus and the database are the main thread's.
struct Stoppables {
  http::App& app;
  scheduler::Scheduler& scheduler;
};

void RunShutdownWatcher(ShutdownQueue& queue, Stoppables services, DoneSignal& done) {
  WaitForStop(queue);
  log::Print("[Server] Shutting down gracefully...");
  if (Error err = services.app.shutdown(kHTTPStopDeadline)) {
    log::Printf("[Server] HTTP shutdown error: {}\n", err);
  }
  if (Error err = services.scheduler.Stop(kSchedulerStopAllowance)) {
    log::Printf("[Scheduler] Shutdown warning: {}\n", err);
  }
  done.Raise();
}

int Main() {
  BlockStopSignals();

  // 1-2. Self-update leftovers and the version line.
  CleanupOldUpdateBackup();
  log::Printf("[Version] orvane {} ({})\n", version::Version, version::Platform());

  // 3. Configuration; nothing touches disk without a signing secret.
  config::Config cfg = config::LoadConfig();
  if (cfg.jwt_secret.empty()) {
    log::Fatal(
        "Fatal: no token-signing secret is configured: set security.jwt_secret in the "
        "configuration file or the JWT_SECRET environment variable");
  }
  if (Error err = middlewares::SetTrustedProxies(cfg.server.trusted_proxies)) {
    log::Fatalf("Fatal: invalid server.trusted_proxies: {}", err);
  }

  // 4. Folders.
  CreateFolders(cfg);

  // 5. Database.
  auto opened = db::InitDB(cfg.db_path);
  if (!opened.ok()) log::Fatalf("Fatal: Database initialization failed: {}", opened.error());
  std::unique_ptr<db::DB> database = std::move(*opened);
  log::Print("[Database] SQLite WAL mode & Dual connection pools initialized successfully.");

  // 6-7. Options store, default options and the first administrator.
  auto store_or = options::NewStore(database->WriteDB(), database->ReadDB());
  if (!store_or.ok()) {
    log::Fatalf("Fatal: Options store initialization failed: {}", store_or.error());
  }
  std::unique_ptr<options::Store> store = std::move(*store_or);
  options::SeedDefaultOptions(*store);
  if (Error err = options::SeedFirstAdminFromEnv(*database)) log::Fatalf("Fatal: {}", err);

  // 8. Event bus and webhooks.
  bus::EventBus event_bus(1024, 4);
  webhook::Dispatcher webhooks(webhook::ActiveEndpoints(database->ReadDB()),
                               httpclient::Client({.timeout = 5s}));
  webhooks.RegisterToEventBus(event_bus);
  log::Print("[EventBus] Event bus and webhook dispatcher initialized.");

  // 10. Job scheduler.
  scheduler::Scheduler jobs;
  jobs.Start();

  // 13. The page cache, emptied by the bus.
  middlewares::PageCache page_cache;
  page_cache.SubscribeEventBus(event_bus);

  // 14. The HTTP application: recovery, access log and CORS before routing,
  // then the language middleware for every route.
  http::App app;
  app.use_filter(http::Recover());
  app.use_filter(middlewares::RequestLogger());
  app.use_filter(CORS());
  app.use(i18n::LocaleMiddleware({
      .default_lang = cfg.default_lang,
      .default_lang_func = router::DefaultLangFunc(cfg, store.get()),
      .disable_accept_language = true,
      .supported_langs = cfg.supported_langs,
  }));

  // 15. Shut-down request queue, done signal and the route table.
  ShutdownQueue shutdown_queue;
  DoneSignal done;
  router::Dependencies deps{
      .config = cfg,
      .db = database.get(),
      .options = store.get(),
      .event_bus = &event_bus,
      .page_cache = &page_cache,
      .scheduler = &jobs,
      .shutdown_func = [&shutdown_queue] { shutdown_queue.Request(); },
  };
  router::SetupRoutes(app, deps);

  // 16-17. Wait for the port, then start the watcher.
  const std::string address = ":" + std::to_string(cfg.port);
  WaitForPortAvailable(address);
  log::Printf("[Server] orvane is starting on http://localhost:{}\n", cfg.port);
  std::thread watcher([&] { RunShutdownWatcher(shutdown_queue, {app, jobs}, done); });

  // 18-19. Serve until the watcher stops the server.
  if (cfg.server.auto_tls) {
    log::Print(
        "[Server] Warning: server.auto_tls is enabled, but automatic TLS is not available in "
        "this build yet; serving plain HTTP.");
  }
  if (Error err = app.listen(address)) log::Fatalf("Fatal: Listen error: {}", err);

  // 20. Close the bus and, last, the database, once the watcher is done.
  done.Wait();
  watcher.join();
  log::Print("[Server] Server stopped successfully.");
  event_bus.Close();
  if (Error err = webhooks.Shutdown(kWebhookStopAllowance)) {
    log::Printf("[Webhook] Shutdown warning: {}\n", err);
  }
  database->Close();
  // A job that ignored its context may still run on its own thread; end here
  // rather than race it through static destructors.
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace
}  // namespace nabix::server

int main() { return nabix::server::Main(); }
