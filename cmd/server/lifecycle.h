// The pieces of start-up and shut-down that are more than one call: the
// self-update backup clean-up, the folders, the port wait, the one-slot
// shut-down request queue, the done signal and the stop-signal wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/config/config.h"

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

}  // namespace nabix::server
