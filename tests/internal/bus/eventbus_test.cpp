/*
 * Drives an event bus down both of its paths: Publish puts events on a bounded queue that worker
 * threads hand to async handlers, while PublishSync runs its handlers before returning and gives
 * back the first error. Handlers and test threads meet through a Gate, which counts handler
 * arrivals and can hold workers inside a handler so that the queue fills by a known amount. Drops
 * and async faults are not returned to the publisher, so those tests read them from captured log
 * lines. Results are checked after the expected arrivals, and mostly after Close, which waits for
 * a handler still running.
 */
#include "internal/bus/eventbus/eventbus.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"

namespace nabix::bus {
namespace {

using namespace std::chrono_literals;

using nabix::testsupport::LogCapture;

using nabix::testsupport::Gate;

TEST(EventBus, NamedHandlersRunBeforeWildcardInRegistrationOrder) {
  LogCapture logs;
  EventBus bus(16, 1);  // one worker keeps the order observable
  std::mutex mu;
  std::vector<std::string> seen;
  Gate done;
  auto record = [&](std::string tag) {
    // The tag is captured by value because the parameter is gone once record returns; the rest
    // refers to locals of the test.
    return [&, tag](const Event& e) {
      {
        std::lock_guard lock(mu);
        seen.push_back(tag + ":" + e.name + ":" + e.data->value("id", std::string()));
      }
      // Arrives only after the entry is stored, so a full count means every entry is in place.
      done.Arrive();
    };
  };
  // Registered first yet expected last for post.updated, which tells "named before wildcard" apart
  // from plain registration order.
  bus.SubscribeAsync("*", record("all"));
  bus.SubscribeAsync("post.updated", record("named1"));
  AsyncHandler twice = record("twice");
  bus.SubscribeAsync("post.updated", twice);
  bus.SubscribeAsync("post.updated", twice);

  bus.Publish("nobody.listens.but.star", {{"id", "a"}});
  bus.Publish("post.updated", {{"id", "b"}});
  // One call for the first event, which only the wildcard hears, plus four for the second: named1,
  // twice, twice and all.
  ASSERT_TRUE(done.WaitArrived(5));
  bus.Close();
  EXPECT_EQ(seen, (std::vector<std::string>{"all:nobody.listens.but.star:a",
                                            "named1:post.updated:b", "twice:post.updated:b",
                                            "twice:post.updated:b", "all:post.updated:b"}));
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(EventBus, EventCarriesUtcPublishTimeAndSharedData) {
  EventBus bus(16, 2);
  Gate done;
  std::mutex mu;
  std::vector<Event> got;
  auto keep = [&](const Event& e) {
    {
      std::lock_guard lock(mu);
      // Copying the event copies its data pointer, not the map, so the addresses can be compared
      // later and stay valid.
      got.push_back(e);
    }
    done.Arrive();
  };
  bus.SubscribeAsync("theme.activated", keep);
  bus.SubscribeAsync("theme.activated", keep);
  auto before = timefmt::NowUTC();
  bus.Publish("theme.activated", {{"theme", "default"}});
  // A null payload must still arrive as a JSON object, so handlers can look up keys without
  // checking first.
  bus.Publish("theme.activated", nullptr);
  ASSERT_TRUE(done.WaitArrived(4));
  bus.Close();
  ASSERT_EQ(got.size(), 4u);
  // With two workers the order of the four deliveries is not fixed, so the events are counted
  // rather than indexed.
  int with_theme = 0;
  for (const Event& e : got) {
    EXPECT_EQ(e.timestamp.Location(), timefmt::UTCZone());
    EXPECT_GE(e.timestamp, before);
    ASSERT_NE(e.data, nullptr);
    EXPECT_TRUE(e.data->is_object());
    with_theme += e.data->contains("theme");
  }
  EXPECT_EQ(with_theme, 2);
  // Both handlers of one event see the same map, not copies.
  std::vector<const json::Value*> maps;
  for (const Event& e : got) {
    if (e.data->contains("theme")) maps.push_back(e.data.get());
  }
  EXPECT_EQ(maps[0], maps[1]);
}

TEST(EventBus, FullQueueDropsWithWarningAndPublishNeverBlocks) {
  LogCapture logs;
  constexpr int kWorkers = 4, kQueue = 1024, kBurst = 2000;
  EventBus bus(kQueue, kWorkers);
  Gate gate, busy;
  std::atomic<int> delivered{0};
  bus.SubscribeAsync("*", [&](const Event&) {
    busy.Arrive();
    gate.Wait();
    delivered.fetch_add(1);
  });
  // Occupy every worker, then burst.
  for (int i = 0; i < kWorkers; ++i) bus.Publish("hold", {});
  // Each "hold" event must have left the queue before the burst; one still waiting would take a
  // slot and change the number of drops.
  ASSERT_TRUE(busy.WaitArrived(kWorkers));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBurst; ++i) bus.Publish("post.created", {{"id", i}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // No worker can take anything while the gate is shut, so 1024 of the 2000 events fit and 976 are
  // dropped, each with its own warning.
  EXPECT_EQ(logs.Count("[EventBus] Warning: Event queue is full, dropping event: post.created"),
            kBurst - kQueue);
  gate.Open();
  ASSERT_TRUE(busy.WaitArrived(kWorkers + kQueue));
  // Arrivals are counted before delivered is raised, so it is Close, waiting for the last
  // handlers, that makes the total final.
  bus.Close();
  EXPECT_EQ(delivered.load(), kWorkers + kQueue);
}

TEST(EventBus, HandlerFaultIsLoggedAndWorkerGoesOn) {
  LogCapture logs;
  EventBus bus(16, 1);
  Gate done;
  bus.SubscribeAsync("plugin.fault", [](const Event&) { throw std::runtime_error("boom"); });
  bus.SubscribeAsync("plugin.fault", [](const Event&) { throw 42; });
  bus.SubscribeAsync("*", [&](const Event&) { done.Arrive(); });
  bus.Publish("plugin.fault", {});
  bus.Publish("plugin.fault", {});
  // The wildcard runs after the named handlers, so its two arrivals show that neither throw kept
  // an event from the handlers behind it.
  ASSERT_TRUE(done.WaitArrived(2));
  bus.Close();
  EXPECT_EQ(logs.Count("[EventBus] Async handler panic for event plugin.fault: boom"), 2);
  EXPECT_EQ(logs.Count("[EventBus] Async handler panic for event plugin.fault: unknown exception"),
            2);
}

TEST(EventBus, HandlersMayPublishAndSubscribe) {
  EventBus bus(16, 2);
  Gate done;
  bus.SubscribeAsync("first", [&](const Event&) {
    // Calling back into the bus from a handler would hang if a non-recursive lock were held around
    // handler calls.
    bus.SubscribeAsync("second", [&](const Event&) { done.Arrive(); });
    bus.Publish("second", {});
  });
  bus.Publish("first", {});
  ASSERT_TRUE(done.WaitArrived(1));
  bus.Close();
}

TEST(EventBus, PublishSyncStopsAtFirstErrorOrFault) {
  EventBus bus(16, 1);
  std::vector<std::string> calls;
  const Error failure = errors::New("second failed");
  bus.SubscribeSync("*", [&](const Event&) {
    calls.push_back("star");
    return Error();
  });
  bus.SubscribeSync("options.updated", [&](const Event& e) {
    calls.push_back("one:" + e.name);
    return Error();
  });
  bus.SubscribeSync("options.updated", [&](const Event&) {
    calls.push_back("two");
    return failure;
  });
  bus.SubscribeSync("options.updated", [&](const Event&) {
    calls.push_back("three");
    return Error();
  });
  Error err = bus.PublishSync("options.updated", {{"plugin_id", "p"}});
  EXPECT_TRUE(errors::Is(err, failure));
  // The error from "two" skips both the later named handler and the wildcard.
  EXPECT_EQ(calls, (std::vector<std::string>{"one:options.updated", "two"}));

  calls.clear();
  EXPECT_FALSE(bus.PublishSync("other", {}));
  EXPECT_EQ(calls, (std::vector<std::string>{"star"}));

  // A fault is the caller's error; the handlers after it don't run.
  bus.SubscribeSync("explode", [](const Event&) -> Error { throw std::runtime_error("x"); });
  bus.SubscribeSync("odd", [](const Event&) -> Error { throw 7; });
  calls.clear();
  EXPECT_EQ(bus.PublishSync("explode", {}).message(), "sync handler panic for event explode: x");
  EXPECT_EQ(bus.PublishSync("odd", {}).message(),
            "sync handler panic for event odd: unknown exception");
  // The wildcard would have added "star" here had it run after either throw.
  EXPECT_TRUE(calls.empty());
}

TEST(EventBus, CloseDoesNotDrainAndPublishAfterCloseStillQueues) {
  LogCapture logs;
  EventBus bus(5, 1);
  Gate gate, busy;
  std::atomic<int> handled{0};
  bus.SubscribeAsync("*", [&](const Event&) {
    busy.Arrive();
    gate.Wait();
    handled.fetch_add(1);
  });
  bus.Publish("hold", {});
  // The first event must be in its handler, not in the queue, or the slot arithmetic below would
  // be off by one.
  ASSERT_TRUE(busy.WaitArrived(1));
  for (int i = 0; i < 3; ++i) bus.Publish("queued", {});
  // Nothing the bus shows tells that Close has begun, so the handler is let
  // go a while after it was called.
  std::thread opener([&] {
    // Were the gate opened before Close began, the worker could go on to the queued events and
    // handled would pass 1.
    std::this_thread::sleep_for(100ms);
    gate.Open();
  });
  bus.Close();  // waits for the running handler only
  opener.join();
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(busy.arrived(), 1);

  // The three unhandled events still take room: two more fit, unhandled.
  bus.Publish("late", {});
  bus.Publish("late", {});
  EXPECT_EQ(logs.Count("dropping event"), 0);
  bus.Publish("late", {});
  EXPECT_EQ(logs.Count("dropping event: late"), 1);
  bus.Close();  // a second Close does nothing
  EXPECT_EQ(handled.load(), 1);
}

}  // namespace
}  // namespace nabix::bus
