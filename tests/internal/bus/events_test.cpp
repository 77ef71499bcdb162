#include "internal/bus/events.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/platform/json/json.h"
#include "tests/support/gate.h"

namespace nabix::bus {
namespace {

TEST(SiteChanged, RaiseRunsEveryListenerInOrderOnTheCallersThread) {
  SiteChanged changed;
  std::vector<std::string> seen;
  const std::thread::id caller = std::this_thread::get_id();
  for (const char* tag : {"first", "second"}) {
    changed.Subscribe([&, tag](const SiteChange& change) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      seen.push_back(std::string(tag) + ":" + std::string(change.event));
    });
  }
  changed.Raise();
  EXPECT_EQ(seen, (std::vector<std::string>{"first:", "second:"}))
      << "a direct raise names no event, and is done when Raise returns";

  // A listener may subscribe another; the newcomer hears the next raise.
  SiteChanged nested;
  int late = 0;
  nested.Subscribe(
      [&](const SiteChange&) { nested.Subscribe([&](const SiteChange&) { ++late; }); });
  nested.Raise();
  EXPECT_EQ(late, 0);
  nested.Raise();
  EXPECT_EQ(late, 1);
}

// The site's events raise the signal with their names; the others (and
// the direct raises, which are no events) leave the bus as it was.
TEST(SiteChanged, FollowsTheSiteEventsOfTheBusOnly) {
  EventBus bus(64, 1);  // one worker: events are handled in order
  SiteChanged changed;
  changed.Follow(bus);
  std::mutex mu;
  std::vector<std::string> raised;
  testsupport::Gate done;
  changed.Subscribe([&](const SiteChange& change) {
    std::lock_guard lock(mu);
    raised.emplace_back(change.event);
  });
  std::vector<std::string> everything;
  bus.SubscribeAsync("*", [&](const Event& event) {
    {
      std::lock_guard lock(mu);
      everything.push_back(event.name);
    }
    done.Arrive();
  });

  const std::vector<std::string_view> others = {kPostTranslated, kPluginFault, kPluginTripped};
  int published = 0;
  for (std::string_view name : kSiteEvents) {
    bus.Publish(name, json::Value::object());
    ++published;
  }
  for (std::string_view name : others) {
    bus.Publish(name, json::Value::object());
    ++published;
  }
  changed.Raise();
  ASSERT_TRUE(done.WaitArrived(published, std::chrono::seconds(30)));
  bus.Close();

  std::lock_guard lock(mu);
  std::vector<std::string> want = {""};  // the direct raise, on this thread
  for (std::string_view name : kSiteEvents) want.emplace_back(name);
  std::sort(raised.begin(), raised.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(raised, want);
  EXPECT_EQ(everything.size(), static_cast<size_t>(published)) << "a raise publishes nothing";
}

}  // namespace
}  // namespace nabix::bus
