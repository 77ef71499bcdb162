/*
 * Queues a plugin's visitor events and delivers them in batches on a thread of the plugin's own.
 * Manager::EnqueueEvent checks the plugin and offers the event to its worker; Run moves events
 * from the queue into a batch, and Dispatch groups that by name for the sandbox's batch hooks. The
 * queue and stop flag are shared under mu_, which is released around every dispatch. Stopping
 * takes RequestStop and then Join, and whatever the deadline cuts off is counted as dropped.
 */
#include "internal/plugin/host_events.h"

#include <map>
#include <utility>

#include "internal/platform/executor/executor.h"
#include "internal/platform/log/log.h"
#include "internal/plugin/manager.h"
#include "internal/plugin/sandbox.h"

namespace nabix::plugin {

EventWorker::EventWorker(std::string plugin_id, std::shared_ptr<Sandbox> sandbox,
                         EventWorkerOptions options)
    : plugin_id_(std::move(plugin_id)),
      sandbox_(std::move(sandbox)),
      options_(options),
      drain_(ctx::WithCancel(ctx::Background())) {
  if (options_.batch_size == 0) options_.batch_size = 1;
  // Started in the body, after every member is constructed and batch_size is settled, because Run
  // reads them at once from the new thread.
  thread_ = executor::StartThread("events-" + plugin_id_, [this] { Run(); });
}

EventWorker::~EventWorker() { StopAndFlush(); }

EventWorker::Offered EventWorker::Offer(EventPayload event) {
  {
    std::lock_guard lock(mu_);
    // Tested under the same lock that Run holds when it sees the flag, so nothing joins the queue
    // once the drain has begun and the drain works on a queue that only shrinks.
    if (stop_requested_) return Offered::kStopping;
    if (queue_.size() < options_.capacity) {
      queue_.push_back(std::move(event));
      cv_.notify_one();
      return Offered::kQueued;
    }
  }
  // Counted after mu_ is released, so the health tracker is never entered with the queue locked.
  // An event refused with kStopping is not counted here.
  if (sandbox_) sandbox_->health_tracker().IncrementDropped(1);
  return Offered::kFull;
}

void EventWorker::RequestStop(ctx::Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  if (stop_requested_) return;
  stop_requested_ = true;
  stop_deadline_ = deadline;
  auto [at, cancel] = ctx::WithDeadline(ctx::Background(), deadline);
  // When the deadline comes, the callback cancels drain_, the context given to CallBatchHook, and
  // so reaches a call already running. The handle is stored because the registration has to last
  // until Join clears it.
  at_deadline_ = at.AfterDone([cancel_drain = drain_.second, cancel] {
    cancel_drain();
    cancel();
  });
  cv_.notify_one();
}

// Needs an earlier RequestStop, since Run leaves its loop only when the flag is set. call_once
// matters because joining a std::thread twice is an error.
void EventWorker::Join() {
  // A second caller waits here until the first has joined.
  std::call_once(join_once_, [this] { thread_.join(); });
  std::lock_guard lock(mu_);
  at_deadline_ = {};
}

void EventWorker::StopAndFlush() {
  RequestStop(ctx::Clock::now() + kDrainAllowance);
  Join();
}

void EventWorker::Drop(size_t count) {
  if (count == 0) return;
  dropped_at_stop_ += count;
  if (sandbox_) sandbox_->health_tracker().IncrementDropped(static_cast<int64_t>(count));
}

void EventWorker::Run() {
  using Clock = std::chrono::steady_clock;
  const Clock::duration tick = options_.tick;
  Clock::time_point next_tick = Clock::now() + tick;
  std::vector<EventPayload> batch;
  batch.reserve(options_.batch_size);
  // Hands the batch over with mu_ released, so Offer never waits for it.
  auto dispatch = [&](std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    Dispatch(batch);
    batch.clear();
    lock.lock();
  };

  std::unique_lock lock(mu_);
  while (!stop_requested_) {
    const Clock::time_point now = Clock::now();
    // The tick is checked before the queue, so a steady stream of events cannot hold back a partly
    // filled batch. With a 2 s tick due at 2 s and a dispatch that ends at 7 s, next_tick moves
    // past 4 and 6 to 8, and one dispatch covers them all. The tick must be positive for that
    // inner loop to end.
    if (now >= next_tick) {
      // A tick missed during a slow dispatch is not made up for.
      while (next_tick <= now) next_tick += tick;
      if (!batch.empty()) dispatch(lock);
      continue;
    }
    if (!queue_.empty()) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
      if (batch.size() >= options_.batch_size) dispatch(lock);
      continue;
    }
    cv_.wait_until(lock, next_tick, [&] { return stop_requested_ || !queue_.empty(); });
  }
  // The drain, until the deadline; what is left then is dropped.
  auto late = [&] { return drain_.first.Done() || Clock::now() >= stop_deadline_; };
  // The batch may still hold events from the main loop; they stay at its front and go out first.
  while (!queue_.empty() && !late()) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
    if (batch.size() >= options_.batch_size) dispatch(lock);
  }
  if (!batch.empty() && !late()) dispatch(lock);
  // The batch is non-empty here only when the deadline stopped its last dispatch. A dispatched
  // batch is cleared, so records that Dispatch dropped itself are not counted twice.
  const size_t left = queue_.size() + batch.size();
  queue_.clear();
  lock.unlock();
  Drop(left);
}

void EventWorker::Dispatch(std::vector<EventPayload>& batch) {
  if (!sandbox_) return;
  std::map<std::string, std::vector<js::MapPtr>> by_name;
  for (EventPayload& ev : batch) {
    // Each record is a new map, since adding the two keys to ev.data directly would change a map
    // the event's sender may still hold. The dereference relies on EnqueueEvent replacing null
    // data with an empty map.
    auto record = std::make_shared<js::Map>(*ev.data);
    (*record)["_event"] = ev.event;
    (*record)["_ts"] = ev.timestamp.UnixMilli();
    by_name[ev.event].push_back(std::move(record));
  }
  // Names are called in ascending order, not by arrival: events b, a, b give one call for a with
  // one record, then one for b with two.
  for (const auto& [event, records] : by_name) {
    if (drain_.first.Done()) {  // the stop's deadline passed
      Drop(records.size());
      continue;
    }
    if (Error err = sandbox_->CallBatchHook(event, records, &drain_.first)) {
      log::Printf("[Plugin:{}] BatchHook '{}' ({} items) failed: {}\n", plugin_id_, event,
                  records.size(), err);
    }
  }
}

// --- the manager's side ---

void Manager::SetEventWorkerOptions(EventWorkerOptions options) {
  WriteLock lock(*this);
  event_worker_options_ = options;
}

void Manager::StartEventWorker(const Manifest& manifest, const std::shared_ptr<Sandbox>& sandbox) {
  // A script registers batch hooks only with "events" (or "*"), so the
  // permission also covers every plugin whose first run registered one.
  if (!manifest.HasPermission(kPermEvents)) return;
  event_workers_[manifest.id] =
      std::make_shared<EventWorker>(manifest.id, sandbox, event_worker_options_);
}

Result<bool> Manager::EnqueueEvent(const std::string& id, const std::string& event,
                                   js::MapPtr data) {
  bool found = false;
  bool enabled = false;
  bool permitted = false;
  std::shared_ptr<EventWorker> worker;
  {
    auto view = this->view();
    if (auto it = view->manifests.find(id); it != view->manifests.end()) {
      found = true;
      enabled = it->second.enabled;
      permitted = it->second.HasPermission(kPermEvents);
    }
    if (auto it = view->event_workers.find(id); it != view->event_workers.end()) {
      worker = it->second;
    }
  }
  // Everything needed was copied out of the view, and the shared pointer keeps the worker alive,
  // so the offer runs without the view. An error means the plugin cannot take events at all; false
  // means this one was refused by a full queue or a stopping worker.
  if (!found || !enabled) return errors::Errorf("plugin '{}' not loaded or disabled", id);
  if (!permitted) return errors::Errorf("plugin '{}' lacks 'events' permission", id);
  if (!worker) return errors::Errorf("event worker not initialized for plugin '{}'", id);
  EventPayload payload{.event = event,
                       .timestamp = timefmt::NowUTC(),
                       .plugin_id = id,
                       .data = data ? std::move(data) : js::NewMap()};
  return worker->Offer(std::move(payload)) == EventWorker::Offered::kQueued;
}

}  // namespace nabix::plugin
