// A plugin's health record: counters of runs and failures, the current
// failure streak and the last 50 faults, oldest first.
//
// Thread-safety: every member may be called from any thread. The counters
// are atomic; last_error_, last_error_at_ and faults_ are guarded by mu_
// (written by RecordExec, read by Snapshot).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::plugin {

// One failed run.
struct FaultEntry {
  timefmt::Time timestamp;  // UTC
  std::string entry;
  int64_t duration_ms = 0;  // whole milliseconds, truncated
  std::string error;
  bool is_timeout = false;
  bool is_panic = false;
};

struct SandboxHealth {
  std::string plugin_id;
  std::string status;  // "healthy", "degraded", "tripped" or "unknown"
  int64_t exec_count = 0;
  int64_t error_count = 0;
  int64_t timeout_count = 0;
  int64_t panic_count = 0;
  int64_t dropped_events = 0;
  int64_t dropped_hooks = 0;  // asynchronous hooks its full queue refused
  int64_t consecutive_errors = 0;
  std::string last_error;                      // not written when empty
  std::optional<timefmt::Time> last_error_at;  // not written when none
  std::vector<FaultEntry> recent_faults;       // written as [] when empty
};

// The JSON texts, keys in field order; times as RFC 3339 with fractions.
std::string FaultEntryJSON(const FaultEntry& f);
std::string SandboxHealthJSON(const SandboxHealth& h);

// A failure streak this long trips the plugin (reported, never enforced).
inline constexpr int64_t kTripStreak = 5;
inline constexpr size_t kFaultCapacity = 50;

class HealthTracker {
 public:
  explicit HealthTracker(std::string plugin_id) : plugin_id_(std::move(plugin_id)) {}

  // One run: counts it; a failure (err set) also counts by kind, extends
  // the streak and adds a fault; a success ends the streak.
  void RecordExec(const std::string& entry, timefmt::Duration took, const Error& err,
                  bool is_timeout, bool is_panic);
  // Adds `count` dropped visitor events when it is positive.
  void IncrementDropped(int64_t count);
  // Adds `count` dropped asynchronous hooks when it is positive.
  void IncrementDroppedHooks(int64_t count);
  bool IsTripped() const;
  SandboxHealth Snapshot() const;

 private:
  const std::string plugin_id_;
  std::atomic<int64_t> exec_count_{0};
  std::atomic<int64_t> error_count_{0};
  std::atomic<int64_t> timeout_count_{0};
  std::atomic<int64_t> panic_count_{0};
  std::atomic<int64_t> dropped_events_{0};
  std::atomic<int64_t> dropped_hooks_{0};
  std::atomic<int64_t> consecutive_errors_{0};
  mutable std::shared_mutex mu_;
  std::string last_error_;                      // guarded by mu_
  std::optional<timefmt::Time> last_error_at_;  // guarded by mu_
  std::deque<FaultEntry> faults_;               // guarded by mu_
};

// The snapshot of an absent tracker: status "unknown".
SandboxHealth UnknownHealth(const std::string& plugin_id);

}  // namespace nabix::plugin
