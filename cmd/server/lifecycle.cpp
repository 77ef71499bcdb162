#include "cmd/server/lifecycle.h"

#include <signal.h>
#include <time.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"

namespace nabix::server {

namespace fs = std::filesystem;

void CleanupOldUpdateBackup() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  fs::path backup = exe;
  backup += ".bak";
  if (fs::exists(backup, ec)) fs::remove(backup, ec);
}

void CreateFolders(const config::Config& cfg) {
  fs::path db_dir = fs::path(cfg.db_path).parent_path();
  if (db_dir.empty()) db_dir = ".";
  for (const fs::path& dir :
       {db_dir, fs::path(cfg.upload_dir), fs::path(kThemesDir), fs::path(kPluginsDir)}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) {
      fs::permissions(dir,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec,
                      ec);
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
    if (sigtimedwait(&set, nullptr, &wait) > 0) return;
  }
}

}  // namespace nabix::server
