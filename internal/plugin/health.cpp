/*
 * Keeps one plugin's run statistics and renders them as JSON. RecordExec and the two drop counters
 * feed the tracker; Snapshot copies it into a plain SandboxHealth and derives the status, which
 * SandboxHealthJSON then writes without touching the tracker. Counters are updated without the
 * lock, while the last error and the fault list change together under it.
 */
#include "internal/plugin/health.h"

#include <chrono>
#include <mutex>

#include <fmt/core.h>

#include "internal/platform/json/json.h"

namespace nabix::plugin {

void HealthTracker::RecordExec(const std::string& entry, timefmt::Duration took, const Error& err,
                               bool is_timeout, bool is_panic) {
  exec_count_.fetch_add(1);
  if (!err) {
    // Only the streak resets. The error total, last error and fault list stay, so a plugin that
    // has ever failed no longer reports as healthy.
    consecutive_errors_.store(0);
    return;
  }
  error_count_.fetch_add(1);
  consecutive_errors_.fetch_add(1);
  if (is_timeout) timeout_count_.fetch_add(1);
  if (is_panic) panic_count_.fetch_add(1);
  // Built before the lock is taken, so formatting and copying don't hold up readers.
  FaultEntry fault{
      .timestamp = timefmt::NowUTC(),
      .entry = entry,
      .duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
      .error = err.message(),
      .is_timeout = is_timeout,
      .is_panic = is_panic,
  };
  std::unique_lock lock(mu_);
  // Copies out of `fault` must come before the move into the deque below.
  last_error_ = fault.error;
  last_error_at_ = fault.timestamp;
  // Dropping the oldest entry first keeps the size at 50 or less: the 51st fault pushes out the
  // first.
  if (faults_.size() >= kFaultCapacity) faults_.pop_front();
  faults_.push_back(std::move(fault));
}

void HealthTracker::IncrementDropped(int64_t count) {
  // Zero and negative counts are ignored, so the total can't shrink.
  if (count > 0) dropped_events_.fetch_add(count);
}

void HealthTracker::IncrementDroppedHooks(int64_t count) {
  if (count > 0) dropped_hooks_.fetch_add(count);
}

bool HealthTracker::IsTripped() const { return consecutive_errors_.load() >= kTripStreak; }

// Each counter is loaded on its own, so a snapshot taken during RecordExec may count a failure
// whose fault isn't listed yet.
SandboxHealth HealthTracker::Snapshot() const {
  SandboxHealth h;
  h.plugin_id = plugin_id_;
  h.consecutive_errors = consecutive_errors_.load();
  h.error_count = error_count_.load();
  {
    std::shared_lock lock(mu_);
    h.last_error = last_error_;
    h.last_error_at = last_error_at_;
    h.recent_faults.assign(faults_.begin(), faults_.end());
  }
  h.exec_count = exec_count_.load();
  h.timeout_count = timeout_count_.load();
  h.panic_count = panic_count_.load();
  h.dropped_events = dropped_events_.load();
  h.dropped_hooks = dropped_hooks_.load();
  // Tests the copied streak rather than calling IsTripped, so status and reported number agree.
  // Five failures in a row give "tripped"; one success after them gives "degraded", as the total
  // is still 5.
  if (h.consecutive_errors >= kTripStreak) {
    h.status = "tripped";
  } else if (h.error_count <= 0) {
    h.status = "healthy";
  } else {
    h.status = "degraded";
  }
  return h;
}

SandboxHealth UnknownHealth(const std::string& plugin_id) {
  SandboxHealth h;
  h.plugin_id = plugin_id;
  h.status = "unknown";
  return h;
}

std::string FaultEntryJSON(const FaultEntry& f) {
  std::string out = "{\"timestamp\":";
  json::AppendQuoted(out, timefmt::FormatRFC3339Nano(f.timestamp));
  out += ",\"entry\":";
  json::AppendQuoted(out, f.entry);
  out += fmt::format(",\"duration_ms\":{},\"error\":", f.duration_ms);
  json::AppendQuoted(out, f.error);
  // In the format string "}}" stands for one literal brace, which closes the object.
  out += fmt::format(",\"is_timeout\":{},\"is_panic\":{}}}", f.is_timeout, f.is_panic);
  return out;
}

std::string SandboxHealthJSON(const SandboxHealth& h) {
  std::string out = "{\"plugin_id\":";
  json::AppendQuoted(out, h.plugin_id);
  out += ",\"status\":";
  json::AppendQuoted(out, h.status);
  out += fmt::format(
      ",\"exec_count\":{},\"error_count\":{},\"timeout_count\":{},\"panic_count\":{},"
      "\"dropped_events\":{},\"dropped_hooks\":{},\"consecutive_errors\":{}",
      h.exec_count, h.error_count, h.timeout_count, h.panic_count, h.dropped_events,
      h.dropped_hooks, h.consecutive_errors);
  if (!h.last_error.empty()) {
    out += ",\"last_error\":";
    json::AppendQuoted(out, h.last_error);
  }
  if (h.last_error_at) {
    out += ",\"last_error_at\":";
    json::AppendQuoted(out, timefmt::FormatRFC3339Nano(*h.last_error_at));
  }
  out += ",\"recent_faults\":[";
  for (size_t i = 0; i < h.recent_faults.size(); ++i) {
    if (i) out += ',';
    out += FaultEntryJSON(h.recent_faults[i]);
  }
  out += "]}";
  return out;
}

}  // namespace nabix::plugin
