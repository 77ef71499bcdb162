// The pieces of start-up and shut-down that are more than one call: the
// self-update backup clean-up, the folders, the port wait, the one-slot
// shut-down request queue, the done signal, the stop-signal wait, serving
// until a stop with its watcher, and the stop's deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/config/config.h"
#include "internal/platform/errors/errors.h"

namespace nabix::http {
class App;
}  // namespace nabix::http

namespace nabix::server {

// The folders of themes and plugins, under the working directory.
inline constexpr std::string_view kThemesDir = "themes";
inline constexpr std::string_view kPluginsDir = "plugins";

// Removes the running executable's path + ".bak" (the previous version left by
// a self-update) when it exists. Failures are ignored.
void CleanupOldUpdateBackup();

// Creates, with parents and mode 0755, the database file's folder, the upload
// folder, kThemesDir and kPluginsDir; a failure is logged and start-up goes
// on.
void CreateFolders(const config::Config& cfg);

// Tries up to `tries` times, `pause` apart, to listen on `address`; returns as
// soon as it works, or after the last try (the real listen then reports).
void WaitForPortAvailable(std::string_view address, int tries = 15,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(200));

// The shut-down request queue: room for one message. Request() never blocks
// and may be called from any thread any number of times; requests beyond the
// one pending are dropped.
class ShutdownQueue {
 public:
  void Request();
  // True once a request is pending (it stays pending: only one stop happens).
  bool Pending() const;
  // Waits up to `timeout` for a request; true when one is pending.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;  // guards pending_
  std::condition_variable cv_;
  bool pending_ = false;
};

// Raised once by the watcher after it stopped the server, the scheduler and
// the plugins; the main thread waits for it before it closes the bus and the
// database.
class DoneSignal {
 public:
  void Raise();
  void Wait();

 private:
  std::mutex mu_;  // guards raised_
  std::condition_variable cv_;
  bool raised_ = false;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts
// afterwards, so only WaitForStop() sees them. Call first thing in main.
void BlockStopSignals();

// Waits until SIGINT or SIGTERM arrives or `queue` has a request. Signals that
// arrive later stay blocked and pending, so a second signal during the stop
// starts nothing.
void WaitForStop(ShutdownQueue& queue);

// Ends the process when a stop outlives its limit: a step that waits for
// work ignoring every allowance (a script, a handler inside a write) would
// otherwise keep it alive for as long as that work runs. Thread-safe.
class StopDeadline {
 public:
  StopDeadline() = default;
  // Disarms, and joins the timer thread.
  ~StopDeadline();
  StopDeadline(const StopDeadline&) = delete;
  StopDeadline& operator=(const StopDeadline&) = delete;

  // Unless the destructor runs first, `limit` from now logs "Fatal:
  // shut-down did not finish within %v" and ends the process with status 1,
  // whatever its other threads are doing. Later calls do nothing.
  void Arm(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;  // guards armed_ and disarmed_
  std::condition_variable cv_;
  bool armed_ = false;
  bool disarmed_ = false;
  std::thread timer_;  // started by Arm, joined by the destructor
};

struct StopLimits {
  // The HTTP server's graceful stop: running requests may finish until then.
  std::chrono::milliseconds http;
  // The whole stop, from the stop request to the end of the process.
  std::chrono::milliseconds whole;
};

// What a stop left behind.
struct StopReport {
  // A request was still running at the HTTP deadline, or the rest of the stop
  // left work running (a job past the scheduler's allowance). The threads
  // doing it must not be joined: the process ends by EndIfWorkLeftRunning.
  bool work_left_running = false;
};

// What ServeListeners serves: one App or several.
struct Listeners {
  // Starts every listener; returns once they all listen, or the failure.
  std::function<Error()> start;
  // Stops every listener as App::shutdown does, all within `timeout`.
  std::function<Error(std::chrono::milliseconds timeout)> shutdown;
  // Returns once the stop has closed every listener.
  std::function<void()> wait;
  // Put before the error when `start` fails.
  std::string_view fatal_prefix = "Fatal: Listen error: ";
};

// Serves `listeners` with a watcher thread that waits for a stop
// (WaitForStop on `queue`), arms `deadline` with `limits.whole`, logs
// "[Server] Shutting down gracefully...", stops the listeners within
// `limits.http` (a request still running then is logged as "[Server] HTTP
// shutdown error: %v"), then runs `stop_rest`, which stops what else the
// watcher owns and returns true when it left work running. Returns once the
// watcher is done, after logging "[Server] Server stopped successfully.". A
// failure to start is the fatal prefix and the error.
StopReport ServeListeners(const Listeners& listeners, ShutdownQueue& queue, StopLimits limits,
                          StopDeadline& deadline, const std::function<bool()>& stop_rest);

// ServeListeners for plain HTTP: `app` on `address`; a failure to listen is
// "Fatal: Listen error: %v".
StopReport Serve(http::App& app, std::string_view address, ShutdownQueue& queue, StopLimits limits,
                 StopDeadline& deadline, const std::function<bool()>& stop_rest);

// For the end of main, after the closing steps: when the stop left work
// running, ends the process at once with status 0, since returning would run
// destructors that wait for that work; otherwise returns.
void EndIfWorkLeftRunning(const StopReport& report);

}  // namespace nabix::server
