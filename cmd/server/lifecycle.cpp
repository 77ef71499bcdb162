/*
 * Prepares the process for serving and takes it through its stop. While the main thread starts the
 * listeners and waits, a watcher thread turns a signal or a queued request into the stop: it arms
 * the deadline, shuts the listeners, stops the rest and raises the done signal. Both threads share
 * the stop report, which the main thread reads only after joining the watcher.
 */
#include "cmd/server/lifecycle.h"

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "internal/platform/executor/executor.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::server {

namespace fs = std::filesystem;

void CleanupOldUpdateBackup() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  fs::path backup = exe;
  // Appends to the file name without a separator: "/opt/app" becomes "/opt/app.bak".
  backup += ".bak";
  if (fs::exists(backup, ec)) fs::remove(backup, ec);
}

void CreateFolders(const config::Config& cfg) {
  fs::path db_dir = fs::path(cfg.db_path).parent_path();
  // A bare file name such as "data.db" has no parent path; its folder is the working directory.
  if (db_dir.empty()) db_dir = ".";
  for (const fs::path& dir :
       {db_dir, fs::path(cfg.upload_dir), fs::path(kThemesDir), fs::path(kPluginsDir)}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) {
      // Set explicitly because the umask may have narrowed the mode at creation; this also resets
      // a folder that already existed.
      fs::permissions(dir,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec,
                      ec);
      // A refused mode change is not a missing folder, so it causes no warning.
      ec.clear();
    }
    if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
      log::Printf("Warning: failed to create directory {}: mkdir {}: {}\n", dir.string(),
                  dir.string(), ec.message());
    }
  }
}

void WaitForPortAvailable(std::string_view address, int tries, std::chrono::milliseconds pause) {
  for (int i = 0; i < tries; ++i) {
    // No error means the address is free. The defaults wait about 3 s at most, 15 times 200 ms.
    if (!http::ProbeListen(address)) return;
    std::this_thread::sleep_for(pause);
  }
}

void ShutdownQueue::Request() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = true;
  }
  // Notified after the lock is released, so a woken waiter need not block on it again.
  cv_.notify_all();
}

bool ShutdownQueue::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool ShutdownQueue::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return pending_; });
}

void DoneSignal::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

void DoneSignal::Wait() {
  std::unique_lock lock(mu_);
  // The flag stays set, so a Raise() that came before this call is not missed.
  cv_.wait(lock, [this] { return raised_; });
}

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a vanished peer is an error value, not a death
}

void WaitForStop(ShutdownQueue& queue) {
  const sigset_t set = StopSignals();
  // Signals are polled between short waits on the queue; both wake within
  // 50 ms, and nothing else needs the watcher.
  for (;;) {
    if (queue.Pending()) return;
    timespec wait{0, 50'000'000};
    // Gives the signal's number, or -1 on a timeout or interruption, which goes round again.
    if (sigtimedwait(&set, nullptr, &wait) > 0) return;
  }
}

StopDeadline::~StopDeadline() {
  {
    std::lock_guard lock(mu_);
    disarmed_ = true;
  }
  cv_.notify_all();
  // Joined without the lock, which the timer thread needs in order to wake and see disarmed_.
  if (timer_.joinable()) timer_.join();
}

void StopDeadline::Arm(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  if (armed_ || disarmed_) return;
  armed_ = true;
  timer_ = executor::StartThread("stop-deadline", [this, limit] {
    std::unique_lock lock(mu_);
    // True means disarmed in time; false means the limit passed.
    if (cv_.wait_for(lock, limit, [this] { return disarmed_; })) return;
    log::Fatalf("Fatal: shut-down did not finish within {}", timefmt::FormatDuration(limit));
  });
}

StopReport ServeListeners(const Listeners& listeners, ShutdownQueue& queue, StopLimits limits,
                          StopDeadline& deadline, const std::function<bool()>& stop_rest) {
  DoneSignal done;
  StopReport report;
  // Started before the listeners, so a stop requested during start-up is noticed too.
  std::thread watcher = executor::StartThread("stop-watcher", [&] {
    WaitForStop(queue);
    deadline.Arm(limits.whole);
    log::Print("[Server] Shutting down gracefully...");
    if (Error err = listeners.shutdown(limits.http)) {
      log::Printf("[Server] HTTP shutdown error: {}\n", err);
      report.work_left_running = true;
    }
    // Runs even after a failed HTTP shutdown; either step can set the flag and neither clears it.
    if (stop_rest()) report.work_left_running = true;
    done.Raise();
  });
  if (Error err = listeners.start()) log::Fatalf("{}{}", listeners.fatal_prefix, err);
  listeners.wait();
  // The listeners are closed by now, but stop_rest may still be running.
  done.Wait();
  watcher.join();
  log::Print("[Server] Server stopped successfully.");
  return report;
}

StopReport Serve(http::App& app, std::string_view address, ShutdownQueue& queue, StopLimits limits,
                 StopDeadline& deadline, const std::function<bool()>& stop_rest) {
  const std::string bound(address);
  return ServeListeners({.start = [&] { return app.start(bound); },
                         .shutdown = [&](std::chrono::milliseconds t) { return app.shutdown(t); },
                         .wait = [&] { (void)app.wait(); }},
                        queue, limits, deadline, stop_rest);
}

void EndIfWorkLeftRunning(const StopReport& report) {
  if (!report.work_left_running) return;
  // _Exit skips the flushing that a normal exit does, so buffered output is written first.
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace nabix::server
