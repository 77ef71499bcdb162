// The server's entry: builds every long-lived service in start-up order, hands
// them to the route table, serves until a signal or ShutdownFunc asks it to
// stop, and stops the services in a fixed order. Exits 0 after a graceful
// stop and 1 after any "Fatal:" line.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "cmd/server/cors.h"
#include "cmd/server/lifecycle.h"
#include "internal/config/config.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/version/version.h"

namespace nabix::server {
namespace {

constexpr auto kHTTPStopDeadline = std::chrono::seconds(5);

// Stops the services in the fixed order, then raises the done signal; only the
// main thread closes the bus and the database, after that signal.
void RunShutdownWatcher(ShutdownQueue& queue, http::App& app, DoneSignal& done) {
  WaitForStop(queue);
  log::Print("[Server] Shutting down gracefully...");
  if (Error err = app.shutdown(kHTTPStopDeadline)) {
    log::Printf("[Server] HTTP shutdown error: {}\n", err);
  }
  done.Raise();
}

int Main() {
  BlockStopSignals();

  CleanupOldUpdateBackup();
  log::Printf("[Version] orvane {} ({})\n", version::Version, version::Platform());

  config::Config cfg = config::LoadConfig();
  if (cfg.JWTSecret.empty()) {
    log::Fatal(
        "Fatal: no token-signing secret is configured: set security.jwt_secret in the "
        "configuration file or the JWT_SECRET environment variable");
  }
  CreateFolders(cfg);

  http::App app;
  app.use_filter(http::Recover());
  app.use_filter(CORS());

  ShutdownQueue shutdown_queue;
  DoneSignal done;
  std::function<void()> shutdown_func = [&shutdown_queue] { shutdown_queue.Request(); };

  const std::string address = ":" + std::to_string(cfg.Port);
  WaitForPortAvailable(address);
  log::Printf("[Server] orvane is starting on http://localhost:{}\n", cfg.Port);

  std::thread watcher([&] { RunShutdownWatcher(shutdown_queue, app, done); });

  if (cfg.Server.AutoTLS) {
    log::Print(
        "[Server] Warning: server.auto_tls is enabled, but automatic TLS is not available in "
        "this build yet; serving plain HTTP.");
  }
  if (Error err = app.listen(address)) log::Fatalf("Fatal: Listen error: {}", err);

  done.Wait();
  watcher.join();
  log::Print("[Server] Server stopped successfully.");
  return 0;
}

}  // namespace
}  // namespace nabix::server

int main() { return nabix::server::Main(); }
