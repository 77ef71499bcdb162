/*
 * Delivers named events in two ways: Publish hands an event to worker threads, while PublishSync
 * runs its handlers on the calling thread and stops at the first error. Both gather the handlers
 * for the name, then those under "*", beneath a shared lock, and call them after releasing it.
 * Once Close has set its flag, events the workers refuse are only counted, up to the queue
 * capacity, before drops are logged.
 */
#include "internal/bus/eventbus/eventbus.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"

namespace nabix::bus {
namespace {

std::shared_ptr<const json::Value> SharedData(json::Value data) {
  if (data.is_null()) data = json::Value::object();
  return std::make_shared<const json::Value>(std::move(data));
}

template <typename Handler>
std::vector<Handler> Collect(const std::map<std::string, std::vector<Handler>, std::less<>>& map,
                             std::string_view name) {
  // The result is a copy, so a handler may itself subscribe without deadlocking on handlers_mu_;
  // the delivery under way does not see the new handler.
  std::vector<Handler> out;
  if (auto it = map.find(name); it != map.end()) out = it->second;
  if (auto it = map.find("*"); it != map.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

}  // namespace

// The worker options read capacity_, so it must stay declared before workers_ in the class, since
// members are initialised in that order.
EventBus::EventBus(int queue_size, int workers)
    : capacity_(queue_size <= 0 ? 1024 : static_cast<std::size_t>(queue_size)),
      workers_(executor::Options{.log_prefix = "[EventBus]",
                                 .workers = workers < 1 ? 4 : static_cast<std::size_t>(workers),
                                 .queue_capacity = capacity_,
                                 .thread_name = "bus"}) {}

// Submitted tasks hold a raw pointer to this bus, so the workers must stop before its members are
// destroyed.
EventBus::~EventBus() { Close(); }

void EventBus::SubscribeAsync(const std::string& name, AsyncHandler handler) {
  std::unique_lock lock(handlers_mu_);
  async_handlers_[name].push_back(std::move(handler));
}

void EventBus::SubscribeSync(const std::string& name, SyncHandler handler) {
  std::unique_lock lock(handlers_mu_);
  sync_handlers_[name].push_back(std::move(handler));
}

void EventBus::Publish(std::string_view name, json::Value data) {
  Event event{std::string(name), timefmt::NowUTC(), SharedData(std::move(data))};
  if (workers_.Submit([this, event = std::move(event)] { Dispatch(event); })) return;
  if (QueueAfterClose()) return;
  log::Printf("[EventBus] Warning: Event queue is full, dropping event: {}\n", name);
}

bool EventBus::QueueAfterClose() {
  std::lock_guard lock(closed_mu_);
  // With a capacity of 4 and 3 already counted, one more event passes without a warning and the
  // next is logged as dropped.
  if (!closed_ || closed_backlog_ >= capacity_) return false;
  ++closed_backlog_;
  return true;
}

Error EventBus::PublishSync(std::string_view name, json::Value data) {
  Event event{std::string(name), timefmt::NowUTC(), SharedData(std::move(data))};
  std::vector<SyncHandler> handlers;
  {
    std::shared_lock lock(handlers_mu_);
    handlers = Collect(sync_handlers_, name);
  }
  for (const SyncHandler& handler : handlers) {
    // Plugin hooks come through here: a fault is the caller's error, not the
    // caller's crash.
    try {
      if (Error err = handler(event)) return err;
    } catch (const std::exception& e) {
      return errors::Errorf("sync handler panic for event {}: {}", name, e.what());
    } catch (...) {
      return errors::Errorf("sync handler panic for event {}: unknown exception", name);
    }
  }
  return Error();
}

void EventBus::Close() {
  {
    std::lock_guard lock(closed_mu_);
    // Set before the shutdown, so an event refused while that is under way is counted and not
    // reported as a full queue.
    closed_ = true;
  }
  // A deadline of now: nothing queued runs any more; running handlers end
  // first. A second call waits for the first, then returns.
  workers_.Shutdown(ctx::Clock::now());
  std::lock_guard lock(closed_mu_);
  // Close can run again from the destructor; this flag keeps the dropped events from being added
  // twice.
  if (backlog_counted_) return;
  backlog_counted_ = true;
  // What Close left in the queue stays there, unhandled, as far as Publish
  // can tell.
  closed_backlog_ = std::min(capacity_, closed_backlog_ + workers_.dropped());
}

void EventBus::Dispatch(const Event& event) {
  std::vector<AsyncHandler> handlers;
  {
    std::shared_lock lock(handlers_mu_);
    handlers = Collect(async_handlers_, event.name);
  }
  for (const AsyncHandler& handler : handlers) {
    // Each handler has its own try block, so one that throws is logged and the later ones still
    // run.
    try {
      handler(event);
    } catch (const std::exception& e) {
      log::Printf("[EventBus] Async handler panic for event {}: {}\n", event.name, e.what());
    } catch (...) {
      log::Printf("[EventBus] Async handler panic for event {}: {}\n", event.name,
                  "unknown exception");
    }
  }
}

}  // namespace nabix::bus
