// The visitor event queue through the manager: when batches leave, how they
// are grouped and what their records hold, a stuck batch hook with a full
// queue, failing hooks, the order of EnqueueEvent's refusals and the flush
// on every teardown. The batch hooks post what they get to a fake server on
// loopback, so deliveries are seen also after the plugin is gone.
#include "internal/plugin/host_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/plugin/manager.h"
#include "tests/internal/plugin/fixture.h"
#include "tests/support/expect_ok.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"

namespace nabix::plugin {
namespace {

using testing::PluginsRoot;
using testsupport::FakeServer;
using testsupport::Gate;
using testsupport::LogCapture;
using testsupport::RecordedRequest;

constexpr auto kNever = std::chrono::hours(1);

// Batch hooks of "click" and "view" post {name, records}; "broken" throws.
std::string ForwardingScript(const std::string& sink) {
  return R"JS(
    var sink = ")JS" +
         sink + R"JS(";
    function forward(name) {
      return function (records) { CMS.Http.Post(sink, { name: name, records: records }); };
    }
    CMS.RegisterBatchHook("click", forward("click"));
    CMS.RegisterBatchHook("view", forward("view"));
    CMS.RegisterBatchHook("broken", function () { throw new Error("broken on purpose"); });
  )JS";
}

js::MapPtr Seq(int n) {
  auto m = js::NewMap();
  (*m)["seq"] = n;
  return m;
}

class EventsTest : public ::testing::Test {
 protected:
  // Plugin "p" with the forwarding script and `permissions`, loaded by a
  // manager whose workers use `options`.
  Manager& Load(EventWorkerOptions options,
                const std::string& permissions = R"(["events","http"])") {
    root_.Write("p", R"({"id":"p","name":"P","version":"1","permissions":)" + permissions + "}",
                ForwardingScript(server_.URL("/sink")));
    SandboxOptions sandbox;
    sandbox.fetch_allowed_networks = *netaddr::RangeSet::Parse({"127.0.0.1/32"}, "network");
    sandbox.http_timeout = std::chrono::minutes(10);  // a gated request may wait
    manager_ = std::make_unique<Manager>(root_.root(), nullptr, nullptr, nullptr, nullptr, sandbox);
    manager_->SetEventWorkerOptions(options);
    EXPECT_OK(manager_->LoadAll());
    return *manager_;
  }

  void Enqueue(const std::string& event, js::MapPtr data) {
    auto queued = manager_->EnqueueEvent("p", event, std::move(data));
    ASSERT_OK(queued);
    EXPECT_TRUE(*queued);
  }

  // The batches the sink received, in arrival order.
  std::vector<json::Value> Batches() {
    std::vector<json::Value> out;
    for (const RecordedRequest& r : server_.Requests()) out.push_back(*json::Parse(r.body));
    return out;
  }

  static std::vector<int> SeqsOf(const json::Value& batch) {
    std::vector<int> out;
    for (const json::Value& r : batch["records"]) out.push_back(r["seq"].get<int>());
    return out;
  }

  // The first `held_` requests wait for it (`hold_first_`: one).
  Gate first_request_;
  bool hold_first_ = false;
  int held_ = 0;
  PluginsRoot root_;
  // Declared before the manager: the final flush posts to it.
  FakeServer server_{[this](const RecordedRequest&, FakeServer::Conn& c) {
    if (first_request_.arrived() < std::max(held_, hold_first_ ? 1 : 0)) {
      first_request_.Arrive();
      first_request_.Wait();
    }
    c.Reply(200, "{}");
  }};
  std::unique_ptr<Manager> manager_;
};

TEST_F(EventsTest, AFullBatchLeavesAtOnceAndALoneEventAtTheTick) {
  Load({.tick = kNever});
  for (int i = 0; i < 100; ++i) Enqueue("click", Seq(i));
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(30)));
  std::vector<json::Value> batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(SeqsOf(batches[0]), expected);

  // The 101st waits for a tick that does not come in this test ...
  Enqueue("click", Seq(100));
  EXPECT_EQ(server_.Requests().size(), 1u);
  // ... and the disable delivers it before it returns.
  ASSERT_OK(manager_->DisablePlugin("p"));
  batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(SeqsOf(batches[1]), std::vector<int>{100});
}

TEST_F(EventsTest, TheTickSendsWhatWaits) {
  Load({.tick = std::chrono::milliseconds(20)});
  Enqueue("click", Seq(7));
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(30)));
  EXPECT_EQ(SeqsOf(Batches()[0]), std::vector<int>{7});
}

TEST_F(EventsTest, ABatchIsGroupedByNameInQueueOrderWithItsOwnEventAndTime) {
  Load({.tick = kNever});
  const int64_t before = timefmt::NowUTC().UnixMilli();
  for (int i = 0; i < 100; ++i) {
    js::MapPtr data = Seq(i);
    (*data)["_event"] = "forged";
    (*data)["_ts"] = "yesterday";
    (*data)["ua"] = "agent";
    Enqueue(i % 3 == 0 ? "view" : "click", data);
  }
  ASSERT_TRUE(server_.WaitForRequests(2, std::chrono::seconds(30)));
  const int64_t after = timefmt::NowUTC().UnixMilli();
  std::vector<int> clicks, views;
  for (int i = 0; i < 100; ++i) (i % 3 == 0 ? views : clicks).push_back(i);
  for (const json::Value& batch : Batches()) {
    const std::string name = batch["name"];
    SCOPED_TRACE(name);
    EXPECT_EQ(SeqsOf(batch), name == "view" ? views : clicks);
    for (const json::Value& r : batch["records"]) {
      EXPECT_EQ(r["_event"], name);
      ASSERT_TRUE(r["_ts"].is_number_integer()) << r.dump();
      EXPECT_GE(r["_ts"].get<int64_t>(), before);
      EXPECT_LE(r["_ts"].get<int64_t>(), after);
      EXPECT_EQ(r["ua"], "agent");
    }
  }
  EXPECT_EQ(Batches().size(), 2u);
}

TEST_F(EventsTest, AStuckBatchHookFillsTheQueueAndEveryFurtherEventIsDropped) {
  hold_first_ = true;
  Load({.capacity = 8, .batch_size = 1, .tick = kNever});
  Enqueue("click", Seq(0));
  ASSERT_TRUE(first_request_.WaitArrived(1, std::chrono::seconds(30)));
  // The worker waits inside the hook; eight events fit, then none.
  for (int i = 1; i <= 8; ++i) Enqueue("click", Seq(i));
  for (int i = 9; i <= 10; ++i) {
    auto queued = manager_->EnqueueEvent("p", "click", Seq(i));
    ASSERT_OK(queued);
    EXPECT_FALSE(*queued);
  }
  EXPECT_EQ(manager_->GetPluginHealth("p")->dropped_events, 2);
  first_request_.Open();
  ASSERT_OK(manager_->DisablePlugin("p"));
  std::vector<int> seqs;
  for (const json::Value& batch : Batches()) {
    for (int s : SeqsOf(batch)) seqs.push_back(s);
  }
  EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(EventsTest, AFailedBatchIsLoggedWithItsSizeAndTheNextNameGoesOn) {
  LogCapture logs;
  Load({.tick = kNever});
  for (int i = 0; i < 3; ++i) Enqueue("broken", Seq(i));
  Enqueue("view", Seq(3));
  ASSERT_OK(manager_->DisablePlugin("p"));
  std::vector<json::Value> batches = Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(SeqsOf(batches[0]), std::vector<int>{3});
  const std::string line = logs.Only("BatchHook");
  EXPECT_EQ(line.rfind("[Plugin:p] BatchHook 'broken' (3 items) failed: plugin p batch_hook "
                       "broken error: Error: broken on purpose",
                       0),
            0u)
      << line;
}

TEST_F(EventsTest, EnqueueRefusesInTheOrderOfItsChecks) {
  root_.Write("quiet", R"({"id":"quiet","name":"Q","version":"1","permissions":["http"]})", "");
  root_.Write("off", R"({"id":"off","name":"O","version":"1","permissions":["events"]})", "");
  root_.Write("fails", R"({"id":"fails","name":"F","version":"1","permissions":["events"]})",
              "throw new Error('no start');");
  root_.Write("all", R"({"id":"all","name":"A","version":"1","permissions":["*"]})", "");
  Manager& m = Load({.tick = kNever});
  ASSERT_OK(m.DisablePlugin("off"));
  struct Case {
    const char* id;
    const char* error;  // "" when queued
  };
  const Case cases[] = {
      {"nobody", "plugin 'nobody' not loaded or disabled"},
      {"off", "plugin 'off' not loaded or disabled"},
      {"quiet", "plugin 'quiet' lacks 'events' permission"},
      // Enabled, but its script failed: no worker was started.
      {"fails", "event worker not initialized for plugin 'fails'"},
      {"all", ""},
      {"p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto queued = m.EnqueueEvent(c.id, "click", nullptr);
    if (*c.error) {
      ASSERT_FALSE(queued.ok());
      EXPECT_EQ(queued.error().message(), c.error);
    } else {
      ASSERT_OK(queued);
      EXPECT_TRUE(*queued);
    }
  }
}

TEST_F(EventsTest, EveryTeardownDeliversWhatWaitsAndEndsTheWorker) {
  struct Case {
    const char* name;
    std::function<void(Manager&)> teardown;
    const char* after;  // EnqueueEvent's error afterwards
  };
  const Case cases[] = {
      {"disable", [](Manager& m) { ASSERT_OK(m.DisablePlugin("p")); },
       "plugin 'p' not loaded or disabled"},
      {"uninstall", [](Manager& m) { ASSERT_OK(m.UninstallPlugin("p")); },
       "plugin 'p' not loaded or disabled"},
      {"close", [](Manager& m) { ASSERT_OK(m.Close()); },
       "event worker not initialized for plugin 'p'"},
  };
  size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manager& m = Load({.tick = kNever});
    Enqueue("click", Seq(1));
    c.teardown(m);
    EXPECT_EQ(server_.Requests().size(), ++delivered);
    EXPECT_EQ(m.EnqueueEvent("p", "click", Seq(2)).error().message(), c.after);
  }

  // Reload stops the old worker after its delivery and starts a new one.
  Manager& m = Load({.tick = kNever});
  Enqueue("click", Seq(1));
  ASSERT_OK(m.Reload());
  EXPECT_EQ(server_.Requests().size(), ++delivered);
  Enqueue("click", Seq(2));
  ASSERT_OK(m.Close());
  EXPECT_EQ(server_.Requests().size(), ++delivered);
}

// A teardown lets the worker deliver what waits for 2 s at most, after the
// manager's lock: the batch call still stuck then is stopped (its request
// cancelled), and the events never handed to a call are dropped and
// counted, in the reloaded plugin's health when there is one.
TEST_F(EventsTest, ATeardownWaitsForTheQueueTwoSecondsAtMostThenDropsAndCounts) {
  struct Case {
    const char* name;
    std::function<Error(Manager&)> teardown;
  };
  const Case cases[] = {
      {"disable", [](Manager& m) { return m.DisablePlugin("p").error(); }},
      {"reload", [](Manager& m) { return m.Reload(); }},
  };
  held_ = 2;  // each case's first batch waits at the sink until the end
  struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.Open(); }
  } open_on_exit{first_request_};
  int stuck = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Manager& m = Load({.tick = kNever});
    for (int i = 0; i < 600; ++i) Enqueue("click", Seq(i));
    ASSERT_TRUE(first_request_.WaitArrived(++stuck, std::chrono::seconds(30)));
    auto torn_down = std::async(std::launch::async, [&] { return c.teardown(m); });
    ASSERT_EQ(torn_down.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the teardown waited for the stuck batch";
    ASSERT_OK(torn_down.get());
    EXPECT_EQ(logs.Count("[Plugin:p] 500 queued events dropped: still undelivered 2s after the "
                         "stop"),
              1);
    EXPECT_EQ(logs.Count("[Plugin:p] BatchHook 'click' (100 items) failed: "), 1);
    auto health = m.GetPluginHealth("p");
    if (std::string(c.name) == "reload") {
      ASSERT_OK(health);
      EXPECT_EQ(health->dropped_events, 500);
    } else {
      EXPECT_FALSE(health.ok());
    }
  }
}

TEST(EventWorker, StopsOnceAndRefusesLaterEvents) {
  EventWorker worker("w", nullptr, {.tick = kNever});
  EXPECT_EQ(worker.Offer({.event = "e", .data = js::NewMap()}), EventWorker::Offered::kQueued);
  worker.StopAndFlush();
  worker.StopAndFlush();  // an ended worker returns at once
  EXPECT_EQ(worker.Offer({.event = "e", .data = js::NewMap()}), EventWorker::Offered::kStopping);
}

}  // namespace
}  // namespace nabix::plugin
