// Every event published on a bus, in order, for tests.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/bus/eventbus/eventbus.h"
#include "tests/support/eventually.h"

namespace nabix::testsupport {

class BusLog {
 public:
  using Events = std::vector<std::pair<std::string, nlohmann::json>>;

  // Subscribes to every name; the bus must outlive the log's use.
  explicit BusLog(bus::EventBus& bus) : bus_(bus) {
    bus_.SubscribeAsync("*", [this](const bus::Event& e) {
      std::lock_guard lock(mu_);
      events_.emplace_back(e.name, *e.data);
    });
  }

  // The events published until now, in order, and forgets them: a marker
  // published last and seen last shows that the earlier ones were delivered.
  Events Take() {
    bus_.Publish("test.marker", nlohmann::json::object());
    Eventually([&] {
      std::lock_guard lock(mu_);
      return !events_.empty() && events_.back().first == "test.marker";
    });
    std::lock_guard lock(mu_);
    Events out;
    if (!events_.empty() && events_.back().first == "test.marker") {
      out.assign(events_.begin(), events_.end() - 1);
    } else {
      out = events_;
      out.emplace_back("(marker not delivered)", nullptr);
    }
    events_.clear();
    return out;
  }

 private:
  bus::EventBus& bus_;
  std::mutex mu_;
  Events events_;  // guarded by mu_
};

}  // namespace nabix::testsupport
