// The manager's hook dispatch: the chain's order, replaced and changed maps
// and skipped plugins; the waited-for hook's first failure; hooks in flight
// beside an enable; background hooks and Close.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/compiler/tiptap.h"
#include "internal/platform/json/json.h"
#include "internal/plugin/manager.h"
#include "tests/internal/plugin/fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"

namespace nabix::plugin {
namespace {

using testing::PluginsRoot;
using testsupport::Eventually;
using testsupport::FakeServer;
using testsupport::Gate;
using testsupport::LogCapture;

std::string Manifest(const std::string& id, const std::string& permissions = "[]") {
  return R"({"id":")" + id + R"(","name":"Plugin )" + id + R"(","version":"1.0","permissions":)" +
         permissions + "}";
}

json::Value Parse(const std::string& text) { return json::Value::parse(text); }

// A handler that appends the plugin's letter to d.trail.
std::string Appends(const std::string& hook, const std::string& letter, int priority) {
  return "CMS.RegisterHook('" + hook + "', function (d) { d.trail = (d.trail || '') + '" + letter +
         "'; }, " + std::to_string(priority) + ");\n";
}

class HookChainTest : public ::testing::Test {
 protected:
  void Plugin(const std::string& id, const std::string& script) {
    root_.Write(id, Manifest(id), script);
  }
  Manager& Load() {
    manager_ = std::make_unique<Manager>(root_.root(), nullptr);
    EXPECT_OK(manager_->LoadAll());
    return *manager_;
  }

  LogCapture logs_;
  PluginsRoot root_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(HookChainTest, PluginsRunByTheirFirstHandlersPriorityThenById) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> plugins;  // id, script
    std::string trail;
  };
  const std::vector<Case> cases = {
      {"lower priority first, against id order",
       {{"a", Appends("H", "a", 50)}, {"b", Appends("H", "b", 10)}},
       "ba"},
      {"equal priorities by the smaller id",
       {{"c", Appends("H", "c", 20)}, {"a", Appends("H", "a", 20)}, {"b", Appends("H", "b", 20)}},
       "abc"},
      {"ids compare by bytes",
       {{"ab", Appends("H", "2", 5)}, {"a-b", Appends("H", "1", 5)}, {"a", Appends("H", "0", 5)}},
       "012"},
      // A plugin's place is that of its lowest handler; its own handlers
      // run in their order, all before the next plugin.
      {"a plugin's handlers run together, placed by the lowest",
       {{"a", Appends("H", "a", 30)}, {"z", Appends("H", "y", 90) + Appends("H", "x", 5)}},
       "xya"},
      {"default priority 100",
       {{"a", "CMS.RegisterHook('H', function (d) { d.trail = (d.trail || '') + 'a'; });"},
        {"b", Appends("H", "b", 101)},
        {"c", Appends("H", "c", 99)}},
       "cab"},
      {"negative priorities", {{"a", Appends("H", "a", 0)}, {"b", Appends("H", "b", -3)}}, "ba"},
      {"plugins without the hook are passed over",
       {{"a", Appends("OTHER", "x", 1)}, {"b", Appends("H", "b", 1)}},
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginsRoot root;
    for (const auto& [id, script] : c.plugins) root.Write(id, Manifest(id), script);
    Manager manager(root.root(), nullptr);
    ASSERT_OK(manager.LoadAll());
    json::Value out = manager.DispatchHookChain("H", Parse(R"({"trail":""})"));
    EXPECT_EQ(out["trail"], c.trail);
  }
}

TEST_F(HookChainTest, ReturnedObjectsReplaceTheMapAndInPlaceChangesStay) {
  Plugin("a", R"JS(
    CMS.RegisterHook('H', function (d) { d.seen_a = d.input; }, 1);
  )JS");
  Plugin("b", R"JS(
    CMS.RegisterHook('H', function (d) { return { fresh: true, keys: Object.keys(d).join() }; }, 2);
  )JS");
  Plugin("c", R"JS(
    CMS.RegisterHook('H', function (d) { d.keys_c = Object.keys(d).join(); return 'text'; }, 3);
    CMS.RegisterHook('H', function (d) { d.n = 2; return [1]; }, 4);
  )JS");
  json::Value out = Load().DispatchHookChain("H", Parse(R"({"input":"x","size":7})"));
  // b's object replaced the map a had changed; c's text and array did not.
  EXPECT_EQ(out, Parse(R"({"fresh":true,"keys":"input,seen_a,size","keys_c":"fresh,keys","n":2})"))
      << out.dump();
}

TEST_F(HookChainTest, AFailingPluginIsSkippedWithItsInPlaceChangesAndTheNextRuns) {
  Plugin("a", R"JS(
    CMS.RegisterHook('H', function (d) { d.from_a = 1; throw new Error('a broke'); }, 1);
  )JS");
  // b's first handler answers a new map, its second changes it and fails:
  // the chain goes on with the map from before b.
  Plugin("b", R"JS(
    CMS.RegisterHook('H', function (d) { d.before_b = true; return { replaced: true }; }, 2);
    CMS.RegisterHook('H', function (d) { d.lost = true; throw 'b broke'; }, 3);
  )JS");
  Plugin("c", R"JS(
    CMS.RegisterHook('H', function (d) { d.from_c = Object.keys(d).join(); }, 4);
  )JS");
  Plugin("d", R"JS(
    CMS.RegisterHook('H', function (d) { for (;;) {} }, 5);
  )JS");
  Plugin("e", R"JS(
    CMS.RegisterHook('H', function (d) { d.from_e = true; }, 6);
  )JS");
  json::Value out = Load().DispatchHookChain("H", Parse(R"({"k":0})"));
  EXPECT_EQ(out, Parse(R"({"k":0,"from_a":1,"before_b":true,"from_c":"before_b,from_a,k",
                           "from_e":true})"))
      << out.dump();
  for (const char* id : {"a", "b", "d"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(logs_.Count(std::string("[Plugin:") + id + "] HookChain 'H' skipped due to error: "),
              1);
  }
  EXPECT_NE(logs_.Only("[Plugin:a] HookChain").find("a broke"), std::string::npos);
  EXPECT_NE(logs_.Only("[Plugin:d] HookChain").find("timeout"), std::string::npos);
  EXPECT_EQ(logs_.Count("HookChain 'H' skipped"), 3);
}

TEST_F(HookChainTest, WithoutAHandlerTheInputComesBackAsItIs) {
  const json::Value input = Parse(R"({"n":18446744073709551615,"f":1.5,"list":[1,"x"],"o":{}})");
  {
    SCOPED_TRACE("no plugin");
    Manager& m = Load();
    EXPECT_FALSE(m.Listens("H"));
    EXPECT_EQ(m.DispatchHookChain("H", input), input);
    json::Value payload = input;
    EXPECT_OK(m.TriggerHook("H", payload));
    EXPECT_EQ(payload, input);
  }
  {
    SCOPED_TRACE("plugins with other hooks");
    Plugin("a", Appends("OTHER", "a", 1));
    Manager& m = Load();
    EXPECT_FALSE(m.Listens("H"));
    EXPECT_TRUE(m.Listens("OTHER"));
    json::Value out = m.DispatchHookChain("H", input);
    EXPECT_EQ(out, input);
    EXPECT_TRUE(out["n"].is_number_unsigned());  // untouched, not converted
    json::Value payload = input;
    EXPECT_OK(m.TriggerHook("H", payload));
    EXPECT_EQ(payload, input);
  }
  {
    SCOPED_TRACE("a payload that is not an object");
    Plugin("b", Appends("H", "b", 1));
    Manager& m = Load();
    EXPECT_TRUE(m.Listens("H"));
    EXPECT_EQ(m.DispatchHookChain("H", Parse(R"("text")")), Parse(R"("text")"));
  }
}

TEST_F(HookChainTest, ValuesKeepTheirKindsThroughAChain) {
  Plugin("a", R"JS(
    CMS.RegisterHook('H', function (d) {
      d.width = 640; d.ratio = 0.5; d.big = d.size * 2; d.ok = !d.is_image; d.nested.x = 'y';
    });
  )JS");
  json::Value out = Load().DispatchHookChain(
      "H", Parse(R"({"size":1024,"is_image":true,"nested":{"list":[1,2.5,null]}})"));
  EXPECT_EQ(out, Parse(R"({"size":1024,"is_image":true,"nested":{"list":[1,2.5,null],"x":"y"},
                           "width":640,"ratio":0.5,"big":2048,"ok":false})"))
      << out.dump();
  EXPECT_TRUE(out["width"].is_number_integer());
  EXPECT_TRUE(out["ratio"].is_number_float());
}

TEST_F(HookChainTest, TriggerHookRunsEveryPluginOnOneMapAndStopsAtTheFirstFailure) {
  Plugin("a", R"JS(
    CMS.RegisterHook('H', function (d) { d.trail += 'a2'; }, 20);
    CMS.RegisterHook('H', function (d) { d.trail += 'a1'; }, 10);
  )JS");
  Plugin("b", R"JS(
    CMS.RegisterHook('H', function (d) { d.trail += 'b'; d.excerpt = 'hooked'; throw new Error('b broke'); });
    CMS.RegisterHook('H', function (d) { d.trail += 'b-after'; }, 200);
  )JS");
  Plugin("c", R"JS(
    CMS.RegisterHook('H', function (d) { d.trail += 'c'; });
  )JS");
  Plugin("d", Appends("OTHER", "d", 1));
  Manager& m = Load();

  json::Value payload = Parse(R"({"trail":"","excerpt":"old"})");
  Error err = m.TriggerHook("H", payload);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("hook H failed in plugin b: plugin b hook H error: ", 0), 0u)
      << err.message();
  EXPECT_NE(err.message().find("b broke"), std::string::npos) << err.message();
  // a ran, b's change before it threw stays, nothing ran after.
  EXPECT_EQ(payload, Parse(R"({"trail":"a1a2b","excerpt":"hooked"})")) << payload.dump();
  EXPECT_EQ(logs_.Count("[Plugin:b] Hook 'H' failed:"), 1);

  payload = Parse(R"({"trail":""})");
  EXPECT_OK(m.TriggerHook("OTHER", payload));
  EXPECT_EQ(payload["trail"], "d");

  // A returned object is not the map: TriggerHook keeps its own.
  Plugin("e", "CMS.RegisterHook('R', function (d) { d.kept = 1; return { other: 1 }; });");
  Manager& again = Load();
  payload = Parse(R"({"k":"v"})");
  EXPECT_OK(again.TriggerHook("R", payload));
  EXPECT_EQ(payload, Parse(R"({"k":"v","kept":1})"));
}

// Opens the gate when a test leaves, also through a failed assertion,
// before the hooks it started are waited for.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

// Plugins whose handlers wait in a CMS.Http call on a gated loopback server.
class HooksInFlightTest : public ::testing::Test {
 protected:
  HooksInFlightTest()
      : server_([this](const testsupport::RecordedRequest& req, FakeServer::Conn& conn) {
          if (req.target.starts_with("/gated")) {
            gate_.Arrive();
            gate_.Wait();
          }
          conn.Reply(200, "answered");
        }) {}
  ~HooksInFlightTest() override { gate_.Open(); }

  SandboxOptions Loopback() {
    SandboxOptions o;
    o.fetch_allowed_networks = *netaddr::RangeSet::Parse({"127.0.0.1/32"}, "network");
    // Runs wait at the gate as long as a test needs, far past their caps.
    o.elapsed_cap_factor = 1000;
    return o;
  }
  void SlowPlugin(const std::string& id, const std::string& hook) {
    root_.Write(id, Manifest(id, R"(["http"])"),
                "CMS.RegisterHook('" + hook + "', function (d) { d.got = CMS.Http.Get('" +
                    server_.URL("/gated") + "'); d.then = CMS.Http.Get('" + server_.URL("/after") +
                    "'); });");
  }

  LogCapture logs_;
  Gate gate_;
  FakeServer server_;
  PluginsRoot root_;
};

TEST_F(HooksInFlightTest, AnEnableAndOtherHooksGoOnBesideAHookInFlight) {
  SlowPlugin("slow", "POST_BEFORE_SAVE");
  root_.Write("late", Manifest("late"), Appends("OTHER", "l", 1));
  root_.Write("quick", Manifest("quick"), Appends("OTHER", "q", 1));
  Manager manager(root_.root(), nullptr, nullptr, nullptr, nullptr, Loopback());
  ASSERT_OK(manager.LoadAll());
  ASSERT_OK(manager.DisablePlugin("late"));

  json::Value payload = Parse(R"({"title":"t"})");
  std::future<Error> in_flight;
  std::future<Result<std::vector<std::string>>> enabled;
  const OpenOnExit open_on_exit{gate_};  // before the futures wait
  in_flight = std::async(std::launch::async,
                         [&] { return manager.TriggerHook("POST_BEFORE_SAVE", payload); });
  ASSERT_TRUE(gate_.WaitArrived(1, std::chrono::seconds(30)));

  // The enable takes the write lock while the hook still runs; then the
  // other hooks still answer.
  enabled = std::async(std::launch::async, [&] { return manager.EnablePlugin("late"); });
  ASSERT_EQ(enabled.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the enable waited for the hook in flight";
  ASSERT_OK(enabled.get());
  EXPECT_EQ(manager.DispatchHookChain("OTHER", Parse("{}"))["trail"], "lq");
  json::Value other = Parse(R"({"trail":""})");
  EXPECT_OK(manager.TriggerHook("OTHER", other));
  EXPECT_EQ(other["trail"], "lq");
  EXPECT_EQ(gate_.arrived(), 1);

  gate_.Open();
  ASSERT_OK(in_flight.get());
  EXPECT_EQ(payload, Parse(R"({"title":"t","got":"answered","then":"answered"})"))
      << payload.dump();
}

// A page asks on its I/O thread: the answer never waits for plugins being
// changed, and counts every hook as listened to meanwhile.
TEST_F(HooksInFlightTest, ListensNeverWaitsForPluginsBeingLoaded) {
  root_.Write("slow", Manifest("slow", R"(["http"])"),
              "CMS.Http.Get('" + server_.URL("/gated") + "');");
  Manager manager(root_.root(), nullptr, nullptr, nullptr, nullptr, Loopback());
  const OpenOnExit open_on_exit{gate_};
  auto loading = std::async(std::launch::async, [&] { return manager.LoadAll(); });
  ASSERT_TRUE(gate_.WaitArrived(1, std::chrono::seconds(30)));
  auto asked = std::async(std::launch::async, [&] { return manager.Listens("H"); });
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "Listens waited for the load";
  EXPECT_TRUE(asked.get());
  gate_.Open();
  ASSERT_OK(loading.get());
  EXPECT_FALSE(manager.Listens("H"));
}

TEST_F(HooksInFlightTest, AsyncHooksRunInTheBackgroundAndCloseWaitsForThem) {
  SlowPlugin("slow", "SLOW_ASYNC");
  root_.Write("bad", Manifest("bad"), "CMS.RegisterHook('BAD', function () { throw 'no'; });");
  Manager manager(root_.root(), nullptr, nullptr, nullptr, nullptr, Loopback());
  ASSERT_OK(manager.LoadAll());
  std::future<Error> closed;
  const OpenOnExit open_on_exit{gate_};

  manager.TriggerHookAsync("BAD", Parse("{}"));
  EXPECT_TRUE(Eventually([&] { return logs_.Count("[Plugin] Async hook 'BAD' error: ") == 1; }));
  EXPECT_NE(logs_.Only("Async hook 'BAD'").find("hook BAD failed in plugin bad: "),
            std::string::npos)
      << logs_.Only("Async hook 'BAD'");

  // Returns with the hook waiting at the gate.
  manager.TriggerHookAsync("SLOW_ASYNC", Parse("{}"));
  ASSERT_TRUE(gate_.WaitArrived(1, std::chrono::seconds(30)));

  closed = std::async(std::launch::async, [&] { return manager.Close(); });
  // Once Close has begun, hooks are refused; only then the gate opens.
  ASSERT_TRUE(Eventually([&] {
    manager.TriggerHookAsync("NONE", Parse("{}"));
    return logs_.Count("[Plugin] Async hook 'NONE' error: not run") > 0;
  }));
  gate_.Open();
  ASSERT_OK(closed.get());
  // The hook had finished, its second request made, when Close returned.
  std::vector<std::string> targets;
  for (const auto& r : server_.Requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/gated", "/after"}));
  EXPECT_EQ(logs_.Count("Async hook 'SLOW_ASYNC'"), 0);
}

// While a reload waits on a plugin's first run, every reader answers from
// the plugins loaded before: lists, lookups, hooks, page scripts and the
// old block renderers; an operation on a plugin waits for the reload and
// then finds it.
TEST_F(HooksInFlightTest, AReloadUnderWayKeepsWhatWasLoadedForEveryReader) {
  const std::string renders =
      "CMS.RegisterBlockRenderer('card', function () { return 'old'; });" + Appends("H", "b", 1);
  root_.Write("aaa", Manifest("aaa", R"(["http"])"), "");
  root_.Write("bbb", R"({"id":"bbb","name":"B","version":"1","head_scripts":["ui/b.js"]})",
              renders);
  root_.Write("ccc", Manifest("ccc"), "");
  compiler::Compiler compiler;
  Manager manager(root_.root(), nullptr, nullptr, &compiler, nullptr, Loopback());
  ASSERT_OK(manager.LoadAll());
  // Loaded first, aaa now waits at the gate in its first run.
  root_.Write("aaa", Manifest("aaa", R"(["http"])"),
              "CMS.Http.Get('" + server_.URL("/gated") + "');");
  root_.Write("bbb", R"({"id":"bbb","name":"B","version":"2"})",
              "CMS.RegisterBlockRenderer('card', function () { return 'new'; });");
  const OpenOnExit open_on_exit{gate_};
  auto reloading = std::async(std::launch::async, [&] { return manager.Reload(); });
  ASSERT_TRUE(gate_.WaitArrived(1, std::chrono::seconds(30)));

  const auto card = [&] {
    auto root = compiler::DecodeNode(Parse(R"({"type":"doc","content":[{"type":"card"}]})"));
    return root.ok() ? compiler.CompileToHTML(*root).html : root.error().message();
  };
  auto read = std::async(std::launch::async, [&] {
    json::Value payload = Parse("{}");
    EXPECT_OK(manager.TriggerHook("H", payload));
    EXPECT_EQ(payload["trail"], "b");
    EXPECT_EQ(manager.DispatchHookChain("H", Parse("{}"))["trail"], "b");
    EXPECT_EQ(manager.GetLoadedPlugins().size(), 3u);
    EXPECT_TRUE(manager.IsPluginActive("bbb"));
    EXPECT_TRUE(manager.GetSandbox("bbb"));
    EXPECT_EQ(manager.GetActiveScripts("head"), std::vector<std::string>{"/plugins/bbb/ui/b.js"});
    EXPECT_EQ(card(), "old");
  });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a reader waited for the reload";
  read.get();
  auto toggled = std::async(std::launch::async, [&] { return manager.TogglePlugin("ccc"); });
  EXPECT_EQ(reloading.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  gate_.Open();
  ASSERT_OK(reloading.get());
  auto toggle = toggled.get();
  ASSERT_OK(toggle);
  EXPECT_FALSE(toggle->enabled);
  EXPECT_EQ(card(), "new");
  EXPECT_TRUE(manager.GetActiveScripts("head").empty());
}

// Close ends within its allowance whatever the plugins run: a background
// hook retrying a hanging request in try/catch and an admin action waiting
// on one are stopped, their requests cancelled.
TEST_F(HooksInFlightTest, CloseStopsTheScriptsStillRunningAtItsAllowance) {
  const std::string retry =
      "for (;;) { try { CMS.Http.Get('" + server_.URL("/gated") + "'); } catch (e) {} }";
  root_.Write("retry", Manifest("retry", R"(["http"])"),
              "CMS.RegisterHook('POST_PUBLISHED', function () { " + retry + " });\n");
  // Its own plugin, so that its run is under way, not queued behind the
  // hook's, when Close begins.
  root_.Write("waiter", Manifest("waiter", R"(["http"])"),
              "CMS.RegisterAdminAction('wait', function () { " + retry + " });\n");
  Manager manager(root_.root(), nullptr, nullptr, nullptr, nullptr, Loopback());
  ASSERT_OK(manager.LoadAll());
  const OpenOnExit open_on_exit{gate_};
  manager.TriggerHookAsync("POST_PUBLISHED", Parse("{}"));
  ASSERT_TRUE(gate_.WaitArrived(1, std::chrono::seconds(30)));
  auto action = std::async(std::launch::async,
                           [&] { return manager.CallAdminAction("waiter", "wait", nullptr); });
  ASSERT_TRUE(gate_.WaitArrived(2, std::chrono::seconds(30)));
  auto closed = std::async(std::launch::async, [&] { return manager.Close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "Close waited for the scripts";
  ASSERT_OK(closed.get());
  auto answer = action.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().message().find("Plugin execution cancelled: admin_action:wait"),
            std::string::npos)
      << answer.error().message();
  EXPECT_TRUE(
      Eventually([&] { return logs_.Count("[Plugin] Async hook 'POST_PUBLISHED' error: ") == 1; }));
  EXPECT_NE(logs_.Only("Async hook 'POST_PUBLISHED'").find("Plugin execution cancelled"),
            std::string::npos)
      << logs_.Only("Async hook 'POST_PUBLISHED'");
}

// A call still running when its plugin is uninstalled cannot bring the
// plugin's database, or its folder, back.
TEST_F(HooksInFlightTest, ACallOutlivingAnUninstallLeavesNothingBehind) {
  root_.Write("linger", Manifest("linger", R"(["http","storage"])"),
              "CMS.RegisterAdminAction('write', function () { CMS.Storage.Set('a', '1');"
              " CMS.Http.Get('" +
                  server_.URL("/gated") +
                  "'); try { CMS.Storage.Set('b', '2'); } catch (e) { return String(e); }"
                  " return 'written'; });");
  Manager manager(root_.root(), nullptr, nullptr, nullptr, nullptr, Loopback());
  ASSERT_OK(manager.LoadAll());
  const OpenOnExit open_on_exit{gate_};
  auto call = std::async(std::launch::async,
                         [&] { return manager.CallAdminAction("linger", "write", nullptr); });
  ASSERT_TRUE(gate_.WaitArrived(1, std::chrono::seconds(30)));
  ASSERT_TRUE(std::filesystem::exists(root_.root() + "/linger/linger.db"));
  ASSERT_OK(manager.UninstallPlugin("linger"));
  gate_.Open();
  auto answer = call.get();
  ASSERT_OK(answer);
  ASSERT_TRUE(answer->AsString());
  EXPECT_NE(answer->AsString()->find("the plugin was uninstalled"), std::string::npos)
      << *answer->AsString();
  EXPECT_FALSE(std::filesystem::exists(root_.root() + "/linger"));
}

// An analytics-shaped plugin busy in its batch hook (a slow collector): its
// page, save and renderer calls are passed over at their limits, the other
// plugins still run, and background calls wait for it.
TEST_F(HooksInFlightTest, ABusyPluginsPageAndSaveCallsArePassedOverAtTheirLimits) {
  root_.Write(
      "analytics", Manifest("analytics", R"(["http","events"])"),
      "CMS.RegisterBatchHook('beacon', function (records) { CMS.Http.Get('" +
          server_.URL("/gated") + "'); });\n" +
          "CMS.RegisterHook('theme.head_render', function (d) { d.append_html = 'tag'; });\n"
          "CMS.RegisterHook('POST_BEFORE_SAVE', function (d) { d.meta.seen = 1; });\n"
          "CMS.RegisterBlockRenderer('card', function () { return 'card'; });\n"
          "CMS.RegisterAdminAction('ping', function () { return 'pong'; });\n");
  root_.Write("seo", Manifest("seo"),
              Appends("theme.head_render", "s", 200) + Appends("POST_BEFORE_SAVE", "s", 1));
  compiler::Compiler compiler;
  Manager manager(root_.root(), nullptr, nullptr, &compiler, nullptr, Loopback());
  manager.SetEventWorkerOptions({.batch_size = 1});
  ASSERT_OK(manager.LoadAll());
  const OpenOnExit open_on_exit{gate_};
  ASSERT_OK(manager.EnqueueEvent("analytics", "beacon", nullptr));
  ASSERT_TRUE(gate_.WaitArrived(1, std::chrono::seconds(30)));

  // Each call would wait for the collector's answer, which never comes
  // until the gate opens.
  auto page = std::async(std::launch::async, [&] {
    return manager.DispatchHookChain("theme.head_render", Parse(R"({"html":""})"));
  });
  ASSERT_EQ(page.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the page waited for the busy plugin";
  EXPECT_EQ(page.get(), Parse(R"({"html":"","trail":"s"})"));

  json::Value saved = Parse(R"({"meta":{}})");
  auto save = std::async(std::launch::async,
                         [&] { return manager.TriggerHook("POST_BEFORE_SAVE", saved); });
  ASSERT_EQ(save.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the save waited for the busy plugin";
  const Error save_err = save.get();
  ASSERT_TRUE(save_err);
  EXPECT_NE(save_err.message().find("hook POST_BEFORE_SAVE failed in plugin analytics: "),
            std::string::npos)
      << save_err.message();
  EXPECT_NE(save_err.message().find("Plugin execution timeout: hook:POST_BEFORE_SAVE exceeded "
                                    "100ms limit waiting for the plugin, busy with "
                                    "batch_hook:beacon"),
            std::string::npos)
      << save_err.message();

  auto rendered = std::async(std::launch::async, [&] {
    auto root = compiler::DecodeNode(Parse(R"({"type":"doc","content":[{"type":"card"}]})"));
    return root.ok() ? compiler.CompileToHTML(*root).html : root.error().message();
  });
  ASSERT_EQ(rendered.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the renderer waited for the busy plugin";
  EXPECT_EQ(rendered.get().find("card</"), std::string::npos);  // the compiler's fallback

  // Background work waits for its turn instead.
  auto action = std::async(std::launch::async,
                           [&] { return manager.CallAdminAction("analytics", "ping", nullptr); });

  // Three time-outs, a streak the trip rule does not reach; one log line
  // for the burst.
  auto health = manager.GetPluginHealth("analytics");
  ASSERT_OK(health);
  EXPECT_EQ(health->timeout_count, 3);
  EXPECT_EQ(health->consecutive_errors, 3);
  EXPECT_EQ(health->status, "degraded");
  ASSERT_EQ(health->recent_faults.size(), 3u);
  const std::vector<std::pair<std::string, int64_t>> entries = {{"hook:theme.head_render", 250},
                                                                {"hook:POST_BEFORE_SAVE", 100},
                                                                {"block_renderer:card", 100}};
  for (size_t i = 0; i < entries.size(); ++i) {
    const FaultEntry& f = health->recent_faults[i];
    EXPECT_EQ(f.entry, entries[i].first);
    EXPECT_TRUE(f.is_timeout) << f.entry;
    EXPECT_GE(f.duration_ms, entries[i].second) << f.entry;  // it waited its whole limit
    EXPECT_NE(f.error.find("busy with batch_hook:beacon"), std::string::npos) << f.error;
  }
  EXPECT_EQ(logs_.Count("HookChain 'theme.head_render' skipped"), 0);
  EXPECT_EQ(logs_.Count("[Plugin:analytics] Busy with batch_hook:beacon: "), 1)
      << logs_.Only("Busy");

  gate_.Open();
  auto answer = action.get();
  ASSERT_OK(answer);
  EXPECT_EQ(*answer->AsString(), "pong");
  // Free again: the plugin takes part, and its streak ends.
  EXPECT_EQ(manager.DispatchHookChain("theme.head_render", Parse(R"({"html":""})")),
            Parse(R"({"html":"","append_html":"tag","trail":"s"})"));
  EXPECT_EQ(manager.GetPluginHealth("analytics")->consecutive_errors, 0);
}

// Each plugin's background hooks run in a queue of their own: one hanging
// in its publish hook delays no other plugin, and its own hooks keep their
// order.
TEST_F(HooksInFlightTest, OneHangingAsyncHookDelaysNoOtherPlugin) {
  root_.Write("hang", Manifest("hang", R"(["http"])"),
              "CMS.RegisterHook('POST_PUBLISHED', function (d) { CMS.Http.Get('" +
                  server_.URL("/gated") + "?id=' + d.id); });");
  root_.Write("rec", Manifest("rec", R"(["http"])"),
              "CMS.RegisterHook('POST_PUBLISHED', function (d) { CMS.Http.Get('" +
                  server_.URL("/seen") + "?id=' + d.id); });");
  Manager manager(root_.root(), nullptr, nullptr, nullptr, nullptr, Loopback());
  ASSERT_OK(manager.LoadAll());
  const OpenOnExit open_on_exit{gate_};
  for (int id = 1; id <= 3; ++id) {
    manager.TriggerHookAsync("POST_PUBLISHED", Parse(R"({"id":)" + std::to_string(id) + "}"));
  }
  ASSERT_TRUE(gate_.WaitArrived(1, std::chrono::seconds(30)));
  const auto targets = [&](const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (r.target.starts_with(prefix)) out.push_back(r.target);
    }
    return out;
  };
  EXPECT_TRUE(Eventually([&] { return targets("/seen").size() == 3; }, std::chrono::seconds(60)))
      << "the other plugin waited for the hanging one";
  EXPECT_EQ(targets("/seen"), (std::vector<std::string>{"/seen?id=1", "/seen?id=2", "/seen?id=3"}));
  EXPECT_EQ(targets("/gated"), std::vector<std::string>{"/gated?id=1"});
  gate_.Open();
  EXPECT_TRUE(Eventually([&] { return targets("/gated").size() == 3; }, std::chrono::seconds(60)));
  EXPECT_EQ(targets("/gated"),
            (std::vector<std::string>{"/gated?id=1", "/gated?id=2", "/gated?id=3"}));
}

// A plugin's queue is bounded: what it refuses is counted in its health;
// what never started by the stop is logged by hook, and the stop keeps its
// allowance.
TEST_F(HooksInFlightTest, AsyncHooksPastAPluginsBoundAreCountedAndThoseLeftAtTheStopLogged) {
  SlowPlugin("hang", "POST_PUBLISHED");
  Manager manager(root_.root(), nullptr, nullptr, nullptr, nullptr, Loopback());
  ASSERT_OK(manager.LoadAll());
  const OpenOnExit open_on_exit{gate_};
  manager.TriggerHookAsync("POST_PUBLISHED", Parse("{}"));
  ASSERT_TRUE(gate_.WaitArrived(1, std::chrono::seconds(30)));
  constexpr int kBeyond = 5;
  for (size_t i = 0; i < kAsyncHookQueue + kBeyond; ++i) {
    manager.TriggerHookAsync("POST_PUBLISHED", Parse("{}"));
  }
  EXPECT_EQ(manager.GetPluginHealth("hang")->dropped_hooks, kBeyond);
  EXPECT_EQ(logs_.Count("[Plugin:hang] Async hook 'POST_PUBLISHED' dropped: "), kBeyond);

  auto closed = std::async(std::launch::async, [&] { return manager.Close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "Close waited for the hanging hook";
  ASSERT_OK(closed.get());
  const std::string stop_line = logs_.Only("asynchronous hooks dropped at the stop");
  EXPECT_NE(stop_line.find("[Plugin:hang] "), std::string::npos) << stop_line;
  // The running one is stopped at the deadline; none queued behind it
  // starts.
  EXPECT_NE(stop_line.find("[Plugin:hang] 1024 asynchronous hooks dropped at the stop: "
                           "POST_PUBLISHED x1024"),
            std::string::npos)
      << stop_line;
}

}  // namespace
}  // namespace nabix::plugin
