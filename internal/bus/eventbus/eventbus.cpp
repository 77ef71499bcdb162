#include "internal/bus/eventbus/eventbus.h"

#include <exception>
#include <utility>

#include "internal/platform/log/log.h"

namespace nabix::bus {
namespace {

std::shared_ptr<const json::Value> SharedData(json::Value data) {
  if (data.is_null()) data = json::Value::object();
  return std::make_shared<const json::Value>(std::move(data));
}

template <typename Handler>
std::vector<Handler> Collect(const std::map<std::string, std::vector<Handler>, std::less<>>& map,
                             const std::string& name) {
  std::vector<Handler> out;
  if (auto it = map.find(name); it != map.end()) out = it->second;
  if (auto it = map.find("*"); it != map.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

}  // namespace

EventBus::EventBus(int queue_size, int workers)
    : capacity_(queue_size <= 0 ? 1024 : static_cast<std::size_t>(queue_size)) {
  int count = workers < 1 ? 4 : workers;
  workers_.reserve(count);
  for (int i = 0; i < count; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

EventBus::~EventBus() { Close(); }

void EventBus::SubscribeAsync(const std::string& name, AsyncHandler handler) {
  std::unique_lock lock(handlers_mu_);
  async_handlers_[name].push_back(std::move(handler));
}

void EventBus::SubscribeSync(const std::string& name, SyncHandler handler) {
  std::unique_lock lock(handlers_mu_);
  sync_handlers_[name].push_back(std::move(handler));
}

void EventBus::Publish(const std::string& name, json::Value data) {
  Event event{name, timefmt::NowUTC(), SharedData(std::move(data))};
  {
    std::lock_guard lock(queue_mu_);
    if (queue_.size() < capacity_) {
      queue_.push_back(std::move(event));
      queue_cv_.notify_one();
      return;
    }
  }
  log::Printf("[EventBus] Warning: Event queue is full, dropping event: {}\n", name);
}

Error EventBus::PublishSync(const std::string& name, json::Value data) {
  Event event{name, timefmt::NowUTC(), SharedData(std::move(data))};
  std::vector<SyncHandler> handlers;
  {
    std::shared_lock lock(handlers_mu_);
    handlers = Collect(sync_handlers_, name);
  }
  for (const SyncHandler& handler : handlers) {
    if (Error err = handler(event)) return err;
  }
  return Error();
}

void EventBus::Close() {
  std::lock_guard close_lock(close_mu_);
  {
    std::lock_guard lock(queue_mu_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

void EventBus::WorkerLoop() {
  for (;;) {
    Event event;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    Dispatch(event);
  }
}

void EventBus::Dispatch(const Event& event) {
  std::vector<AsyncHandler> handlers;
  {
    std::shared_lock lock(handlers_mu_);
    handlers = Collect(async_handlers_, event.name);
  }
  for (const AsyncHandler& handler : handlers) {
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
