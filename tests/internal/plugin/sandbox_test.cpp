/*
 * Loads small plugins into real sandboxes and checks what the host gets back from them: answers,
 * error texts, log lines, health counters and bus events. A SandboxTest case starts with a fresh
 * plugins folder and storage manager, writes or copies a plugin there, loads it through its
 * manifest, and then calls the hooks, renderers and actions its script registered. Loading runs
 * the script once, and that run is already counted in the health figures the later checks rely on.
 * The TimerState tests at the end use no plugin: they run an endless script on a second thread and
 * watch a timer stop it. Many expectations hold script positions as line and column, so moving
 * code inside a script changes them.
 */
#include "internal/plugin/sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/platform/json/json.h"
#include "internal/plugin/storage.h"
#include "tests/internal/plugin/fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"

namespace nabix::plugin {
namespace {

using testing::PluginsRoot;
using testsupport::Eventually;
using testsupport::LogCapture;

// A plugins root with its storage manager.
class SandboxTest : public ::testing::Test {
 protected:
  std::shared_ptr<Sandbox> LoadFixture(const std::string& name) { return Load(root_.Copy(name)); }
  // The permissions argument is pasted into the manifest as raw JSON, so it must be a complete
  // array: `["db"]` gives `"permissions":["db"]`. The plugin id is fixed to "p", which is why
  // messages and events of inline plugins name p.
  std::shared_ptr<Sandbox> LoadInline(const std::string& permissions, const std::string& script) {
    const std::string manifest =
        R"({"id":"p","name":"P","version":"1","permissions":)" + permissions + "}";
    return Load(root_.Write("p", manifest, script));
  }
  // Hands a load error back to the caller, where Load would record a test failure. It also takes
  // the whole manifest, so a test can leave out fields or point backend_script elsewhere.
  Result<std::shared_ptr<Sandbox>> TryInline(const std::string& manifest,
                                             const std::string& script) {
    auto m = LoadManifest(root_.Write("p", manifest, script));
    if (!m.ok()) return m.error();
    return NewSandbox(*m, nullptr, nullptr, &storage_);
  }
  // Answers null when the sandbox could not be made. EXPECT_OK does not end the test, so callers
  // follow up with ASSERT_TRUE before they use the pointer.
  std::shared_ptr<Sandbox> Load(const std::string& dir) {
    auto m = LoadManifest(dir);
    EXPECT_OK(m);
    auto sandbox = NewSandbox(*m, nullptr, nullptr, &storage_);
    EXPECT_OK(sandbox);
    return sandbox.ok() ? *sandbox : nullptr;
  }

  // Must be declared before storage_, whose initializer reads root_.root(). Members are destroyed
  // in reverse order, so the storage manager also goes away before the folder object it was built
  // on.
  PluginsRoot root_;
  StorageManager storage_{root_.root()};
};

// The map is shared, so a test that keeps the pointer can see what a script wrote into it during
// the call.
js::MapPtr MapOf(std::initializer_list<std::pair<const std::string, js::HostValue>> entries) {
  return std::make_shared<js::Map>(entries);
}

// The count of 1 is the run of the script itself at load; no hook has been called yet.
// UnknownHealth answers the same JSON fields with the status "unknown" and zero counts, so a
// reader of the JSON needs no second format.
TEST_F(SandboxTest, AFreshPluginHasRunItsInitOnce) {
  auto sb = LoadFixture("sample");
  ASSERT_TRUE(sb);
  EXPECT_EQ(SandboxHealthJSON(sb->Health()),
            R"({"plugin_id":"sample","status":"healthy","exec_count":1,"error_count":0,)"
            R"("timeout_count":0,"panic_count":0,"dropped_events":0,"dropped_hooks":0,)"
            R"("consecutive_errors":0,"recent_faults":[]})");
  EXPECT_EQ(SandboxHealthJSON(UnknownHealth("x")),
            R"({"plugin_id":"x","status":"unknown","exec_count":0,"error_count":0,)"
            R"("timeout_count":0,"panic_count":0,"dropped_events":0,"dropped_hooks":0,)"
            R"("consecutive_errors":0,"recent_faults":[]})");
}

TEST_F(SandboxTest, LoadFailures) {
  const std::string dir = root_.root() + "/p";
  struct Case {
    const char* manifest;
    const char* script;
    std::string error;  // the start of the answer
  } cases[] = {
      {R"({"id":"p"})", "for (;;) {}",
       "plugin execution error in p: Plugin execution timeout: init exceeded 100ms limit at "
       "backend.js:"},
      {R"({"id":"p"})", "\n\nthrow new Error('bad start');",
       "plugin execution error in p: Error: bad start at backend.js:3:7"},
      {R"({"id":"p"})", "CMS.RegisterBatchHook('e', function () {});",
       "plugin execution error in p: Permission denied: 'events' permission required in "
       "plugin.json at backend.js:1:"},
      {R"({"id":"p","backend_script":"gone.js"})", "",
       "failed to read plugin script '" + dir + "/gone.js': open "},
      {R"({"id":"p","backend_script":"../sample/backend.js"})", "",
       "failed to read plugin script '" + root_.root() +
           "/sample/backend.js': path leaves the plugin folder"},
      {R"({"id":"p","backend_script":"/etc/passwd"})", "",
       "failed to read plugin script '" + dir + "/etc/passwd': path leaves the plugin folder"},
  };
  // Puts a second plugin beside p, so that "../sample/backend.js" names a neighbour's script that
  // is really there. The refusal is then about leaving the folder and not about a file that cannot
  // be found.
  root_.Copy("sample");
  for (const Case& c : cases) {
    auto sb = TryInline(c.manifest, c.script);
    ASSERT_FALSE(sb.ok()) << c.manifest << c.script;
    // With a start position of 0, rfind can match at index 0 and nowhere else, so this is a
    // starts-with test. The full message is printed on failure.
    EXPECT_EQ(sb.error().message().rfind(c.error, 0), 0u) << sb.error().message();
  }
}

TEST_F(SandboxTest, HooksRunInPriorityOrderAndStopAtTheFirstFailure) {
  auto sb = LoadFixture("sample");
  ASSERT_TRUE(sb);
  LogCapture logs;
  // One map goes through three handlers, and each adds its letter to "order", so the final text
  // shows the sequence they ran in.
  auto data = js::NewMap();
  ASSERT_OK(sb->CallHook("POST_SAVE", js::HostValue(data)));
  EXPECT_EQ(*(*data)["order"].AsString(), "abc");  // 10, then 100 twice in registration order
  EXPECT_EQ(sb->MinHookPriority("POST_SAVE"), 10);
  EXPECT_EQ(sb->MinHookPriority("NONE"), std::nullopt);
  // Calling a hook that has no handler is a success, so callers need not ask first.
  // MinHookPriority tells the two cases apart by answering nullopt.
  EXPECT_OK(sb->CallHook("NONE", js::HostValue(data)));

  auto failing = js::NewMap();
  Error err = sb->CallHook("POST_FAIL", js::HostValue(failing));
  EXPECT_EQ(err.message(),
            "plugin sample hook POST_FAIL error: Error: first handler failed at backend.js:7:51");
  // The second handler would have set this key. Its absence shows that the first failure ended the
  // chain and not just that an error was reported.
  EXPECT_EQ(failing->count("second"), 0u);
  // The match is expected at index 20 because a prefix of 20 characters stands before the plugin
  // tag in a log line. The same offset is cut away in the LogLines test.
  EXPECT_EQ(
      logs.Lines().back().find("[Plugin:sample] Hook 'POST_FAIL' failed: Error: first handler "
                               "failed at backend.js:7:51"),
      20u);
}

TEST_F(SandboxTest, AnEndlessHookIsStoppedUncatchablyAndTheNextCallWorks) {
  auto sb = LoadFixture("sample");
  ASSERT_TRUE(sb);
  LogCapture logs;
  // The position is checked up to the line, 10, and not the column, since the time limit can
  // interrupt the loop at any point of its body.
  Error err = sb->CallHook("LOOP", js::HostValue(js::NewMap()));
  EXPECT_EQ(
      err.message().rfind("plugin sample hook LOOP error: Plugin execution timeout: hook:LOOP "
                          "exceeded 100ms limit at backend.js:10:",
                          0),
      0u)
      << err.message();
  for (const std::string& line : logs.Lines()) {
    EXPECT_EQ(line.find(" ran"), std::string::npos) << line;  // neither catch nor finally
  }
  auto data = js::NewMap();
  // The interrupt must not stick to the runtime: the next hook runs normally and its write reaches
  // the caller's map.
  EXPECT_OK(sb->CallHook("SET_ONE", js::HostValue(data)));
  EXPECT_EQ(*(*data)["k"].AsInt(), 1);
  const SandboxHealth h = sb->Health();
  EXPECT_EQ(h.timeout_count, 1);
  // Still "degraded" although the call just before succeeded, so one good run does not bring the
  // plugin back to "healthy".
  EXPECT_EQ(h.status, "degraded");
  ASSERT_EQ(h.recent_faults.size(), 1u);
  // The lower bound is the 100 ms limit itself. No upper bound is checked, as a loaded machine may
  // stop the run later.
  EXPECT_GE(h.recent_faults[0].duration_ms, 100);
  EXPECT_TRUE(h.recent_faults[0].is_timeout);
}

TEST_F(SandboxTest, HookDataChains) {
  auto sb = LoadFixture("sample");
  ASSERT_TRUE(sb);
  struct Case {
    const char* hook;
    const char* want;  // the answered map as JSON
    // Tells a handler that edits the data it was given from one that answers an object of its own.
    // FILTER_NEW is the second kind: the result holds just "only", and the caller's map is not the
    // one answered.
    bool same_map;     // the caller's own map is answered
    const char* error;
  } cases[] = {
      {"FILTER_EXCERPT", R"({"excerpt":"changed","title":"t"})", true, ""},
      {"FILTER_NEW", R"({"only":"t"})", false, ""},
      {"FILTER_TEXT", R"({"title":"t","touched":true})", true, ""},
      {"FILTER_SAME", R"({"n":2.5,"title":"t"})", true, ""},
      {"FILTER_ASYNC_LIKE", R"({"async":true,"title":"t"})", true, ""},
      {"FILTER_FAIL", R"({"partial":true,"title":"t"})", true, "chain broke at backend.js:19:72"},
      {"NO_SUCH_HOOK", R"({"title":"t"})", true, ""},
  };
  for (const Case& c : cases) {
    // A fresh map for each case, because handlers write into it and one case's changes would show
    // up in the next.
    auto data = MapOf({{"title", "t"}});
    auto [out, err] = sb->CallHookData(c.hook, data);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.hook;
    json::Value got = json::Value::object();
    // The answered map is read even when the call failed. FILTER_FAIL relies on that: its error
    // comes together with the data as it stood, including the "partial" key set before the throw.
    for (const auto& [k, v] : *out) {
      if (v.AsString()) got[k] = *v.AsString();
      if (v.AsBool()) got[k] = *v.AsBool();
      if (v.AsDouble()) got[k] = *v.AsDouble();
    }
    // Comparing the marshalled text checks keys and values in one step. Just strings, booleans and
    // numbers are copied into it, so a value of another kind would show up as a missing key.
    EXPECT_EQ(json::Marshal(got), c.want) << c.hook;
    EXPECT_EQ(out.get() == data.get(), c.same_map) << c.hook;
  }
}

TEST_F(SandboxTest, AViewKeptByTheScriptEndsWithItsCall) {
  auto sb = LoadFixture("sample");
  ASSERT_TRUE(sb);
  // The script stores the object it receives here and touches it again in the next call. That
  // object is a view of host data, so using it after its call has ended must throw a TypeError and
  // not reach the old "secret" title.
  auto [kept, err] = sb->CallHookData("FILTER_KEEP", MapOf({{"title", "secret"}}));
  ASSERT_OK(err);
  auto [later, err2] = sb->CallHookData("FILTER_LATER", js::NewMap());
  ASSERT_OK(err2);
  EXPECT_EQ(*(*later)["stale"].AsString(), "TypeError: host object is no longer available");
}

TEST_F(SandboxTest, BatchHooksRenderersActionsAndCron) {
  auto sb = LoadFixture("sample");
  ASSERT_TRUE(sb);
  EXPECT_TRUE(sb->HasBatchHook("page_view"));
  EXPECT_FALSE(sb->HasBatchHook("click"));
  std::vector<js::MapPtr> events{MapOf({{"path", "/a"}}), MapOf({{"path", "/b"}})};
  ASSERT_OK(sb->CallBatchHook("page_view", events));
  EXPECT_TRUE(*(*events[0])["handled"].AsBool());  // each event is a live view
  // As with plain hooks, a batch for an event without a handler succeeds.
  EXPECT_OK(sb->CallBatchHook("click", events));

  auto node = MapOf({{"text", "hi"}, {"attrs", js::HostValue(MapOf({{"tone", "info"}}))}});
  EXPECT_EQ(*sb->CallBlockRenderer("callout", node), R"(<div class="callout">info:hi</div>)");
  // A renderer's answer is turned into text even when it is no string, so returning undefined or
  // null gives those words and not an error. A type that was never registered is different: it
  // answers ErrRendererNotFound.
  EXPECT_EQ(*sb->CallBlockRenderer("nothing", node), "undefined");
  EXPECT_EQ(*sb->CallBlockRenderer("nil", node), "null");
  // Kept for the last check of this test, which proves that the runs made from here on were
  // counted.
  const int64_t runs = sb->Health().exec_count;
  auto missing = sb->CallBlockRenderer("absent", node);
  EXPECT_TRUE(errors::Is(missing.error(), ErrRendererNotFound));
  EXPECT_EQ(sb->BlockRendererTypes(), (std::vector<std::string>{"callout", "nil", "nothing"}));

  auto note = sb->CallAdminAction("note", js::HostValue(MapOf({{"body", "x"}})));
  ASSERT_OK(note);
  // Refers into the map held by note, so note must stay alive as long as result is read.
  const js::Map& result = **note->AsMap();
  EXPECT_EQ(*result.at("notes").AsInt(), 1);
  EXPECT_EQ(*result.at("views").AsInt(), 2);
  EXPECT_EQ(*result.at("audit_score").AsInt(), 42);
  EXPECT_TRUE(*result.at("audit_is_date").AsBool());
  EXPECT_TRUE(result.at("missing_audit").IsNull());
  EXPECT_TRUE(sb->CallAdminAction("nothing", js::HostValue())->IsNull());
  EXPECT_EQ(sb->CallAdminAction("late", {}).error().message(),
            "action 'late' not registered in plugin sample");
  ASSERT_OK(sb->CallAdminAction("register_later", {}));
  EXPECT_EQ(*sb->CallAdminAction("late", {})->AsString(), "late action");  // applied at once

  EXPECT_OK(sb->CallGlobalFunction("nightly"));
  // Read through the test's own storage manager, under the plugin's id. It shows that the global
  // function ran and that the script's writes go to the manager the sandbox was given.
  EXPECT_EQ(*storage_.GetKV("sample", "nightly"), json::Value(true));
  // Taken before the two failing lookups below. A name that exists but is no function and a name
  // that does not exist get different messages, and neither starts a run, so the count must not
  // move.
  const int64_t before_lookups = sb->Health().exec_count;
  EXPECT_EQ(sb->CallGlobalFunction("notAFunction").message(),
            "'notAFunction' is not a callable function in plugin sample");
  EXPECT_EQ(sb->CallGlobalFunction("missing").message(),
            "function 'missing' not found in plugin sample");
  EXPECT_EQ(sb->Health().exec_count, before_lookups);  // lookups count nowhere
  EXPECT_GT(before_lookups, runs);
}

TEST_F(SandboxTest, TheHostInterface) {
  // The action collects its findings in one object and catches each throw by itself, so one
  // failing probe does not hide the others. The plugin holds "db" and nothing else, which makes
  // the Storage call a refusal and lets the CMS.DB calls through.
  auto sb = LoadInline(R"(["db"])", R"JS(
    CMS.RegisterAdminAction("probe", function () {
      var out = {};
      out.keys = Object.keys(CMS).join();
      try { CMS.RegisterHook("h", "text"); } catch (e) { out.notFn = typeof e + ":" + e; }
      CMS.RegisterHook("h", function () {}, 5.9);
      CMS.RegisterHook("n", function () {}, null);
      try { CMS.Storage.Get("k"); } catch (e) { out.storage = e; }
      try { CMS.DB.Exec(); } catch (e) { out.noSql = e; }
      try { CMS.DB.Query("SELECT * FROM pragma_database_list"); } catch (e) { out.list = e; }
      out.rows = CMS.DB.BatchExec("CREATE TABLE IF NOT EXISTS t(a)", "not rows").rows_affected;
      return out;
    });)JS");
  ASSERT_TRUE(sb);
  auto out = sb->CallAdminAction("probe", js::HostValue(js::NewMap()));
  ASSERT_OK(out);
  const js::Map& m = **out->AsMap();
  // Object.keys lists string keys in the order they were added, so this pins the order as well as
  // the names. DB comes last and is there because the plugin holds "db"; the plain plugin at the
  // end of the test checks the opposite.
  EXPECT_EQ(
      *m.at("keys").AsString(),
      "RegisterHook,RegisterBatchHook,RegisterBlockRenderer,Storage,Http,GoogleIndexing,IndexNow,"
      "Log,RegisterAdminAction,AI,Media,"
      "DB");
  // The thrown value is a plain string, not an Error object, hence "string:" from typeof. Plugin
  // scripts that catch it get the text itself and no message property.
  EXPECT_EQ(*m.at("notFn").AsString(), "string:RegisterHook second argument must be a function");
  EXPECT_EQ(*m.at("storage").AsString(), "Permission denied: 'storage' permission required");
  // Exec was called without an argument, and the missing value became the SQL text "undefined",
  // which SQLite then rejected.
  EXPECT_EQ(*m.at("noSql").AsString(), "CMS.DB.Exec failed: near \"undefined\": syntax error");
  EXPECT_EQ(*m.at("list").AsString(),
            "CMS.DB.Query failed: forbidden cross-database SQL statement (ATTACH/DETACH is not "
            "allowed)");
  // The rows argument was a string and not an array. It counts as no rows, so nothing is run for
  // it and no error is thrown.
  EXPECT_EQ(*m.at("rows").AsInt(), 0);
  // A fractional priority is cut down, not rounded: 5.9 becomes 5. A null priority falls back to
  // 100.
  EXPECT_EQ(sb->MinHookPriority("h"), 5);
  EXPECT_EQ(sb->MinHookPriority("n"), 100);

  // The check sits in the script's top level, so a DB member that should not exist would make the
  // load itself fail.
  auto plain = LoadInline("[]", "if ('DB' in CMS) throw 'db without the permission';");
  ASSERT_TRUE(plain);
}

// Every member a permission gates, called with no arguments by a plugin
// that holds none or some of the words: each refused member throws its own
// text, AI.IsEnabled answers false, CMS.DB is absent, and the granted ones
// are not refused.
TEST_F(SandboxTest, EachGatedMemberIsRefusedAsItsPermissionSays) {
  // Walks the members with Object.keys instead of a fixed list. A member added to one of these
  // objects therefore appears in the result and breaks the comparison until it is entered in the
  // table below. A refusal is told from another error by its text, since calls without arguments
  // may throw for other reasons too.
  const char* script = R"JS(
    CMS.RegisterAdminAction("refusals", function () {
      var out = {};
      function note(name, call) {
        try { out[name] = "answers " + call(); } catch (e) { out[name] = "throws " + e; }
      }
      note("RegisterBatchHook", function () { return CMS.RegisterBatchHook("e", function () {}); });
      ["Storage", "Http", "GoogleIndexing", "IndexNow", "AI", "Media"].forEach(function (o) {
        Object.keys(CMS[o]).forEach(function (m) {
          note(o + "." + m, function () { return CMS[o][m](); });
        });
      });
      out.DB = "DB" in CMS ? "defined" : "absent";
      return out;
    });)JS";
  const std::string storage = "throws Permission denied: 'storage' permission required";
  const std::string http = "throws Permission denied: 'http' permission required";
  const std::string ai = "throws Permission denied: 'ai' permission required in plugin.json";
  const std::string media = "throws Permission denied: 'media' permission required in plugin.json";
  const std::map<std::string, std::string> refused = {
      {"RegisterBatchHook",
       "throws Permission denied: 'events' permission required in plugin.json"},
      {"Storage.Get", storage},
      {"Storage.Set", storage},
      {"Storage.SavePostAudit", storage},
      {"Storage.GetPostAudit", storage},
      {"Http.Get", http},
      {"Http.Post", http},
      {"GoogleIndexing.Publish", http},
      {"IndexNow.Publish", http},
      {"IndexNow.PublishGet", http},
      {"IndexNow.PublishBoth", http},
      {"AI.IsEnabled", "answers false"},
      {"AI.Chat", ai},
      {"AI.GenerateJSON", ai},
      {"Media.ScanImages", media},
      {"Media.OptimizeFile", media},
      {"Media.InspectUrl", media},
      {"Media.OptimizeUrl", media},
      {"Media.SyncUnindexed", media},
      {"DB", "absent"},
  };
  // The second case shows that permission words are matched exactly: "Storage", "HTTP" and
  // "*events" grant nothing, so its expected result is the same as for an empty list.
  struct Case {
    const char* permissions;
    std::vector<std::string> granted;  // members that must not be refused
  } cases[] = {
      {"[]", {}},
      {R"(["Storage","HTTP","*events"])", {}},
      {R"(["storage","events"])",
       {"RegisterBatchHook", "Storage.Get", "Storage.Set", "Storage.SavePostAudit",
        "Storage.GetPostAudit"}},
      {R"(["db"])", {"DB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.permissions);
    auto sb = LoadInline(c.permissions, script);
    ASSERT_TRUE(sb);
    auto out = sb->CallAdminAction("refusals", js::HostValue(js::NewMap()));
    ASSERT_OK(out);
    std::map<std::string, std::string> got;
    for (const auto& [name, value] : **out->AsMap()) got[name] = *value.AsString();
    // Starts from the table for a plugin without permissions. For a granted member the check is
    // just that its text differs from the refusal; the actual text is then copied into want, so
    // the final comparison still covers the remaining members exactly.
    std::map<std::string, std::string> want = refused;
    for (const std::string& name : c.granted) {
      EXPECT_NE(got[name], want[name]) << name;
      want[name] = got[name];
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(SandboxTest, LogLines) {
  auto sb = LoadFixture("sample");
  ASSERT_TRUE(sb);
  LogCapture logs;
  auto same = sb->CallAdminAction("log", {});
  ASSERT_OK(same);
  EXPECT_TRUE(*same->AsBool());  // console.log and console.info are CMS.Log itself
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // substr(20) drops the prefix before the tag. Plain log lines carry the bare plugin id, while
  // warnings and errors add their level to the tag after a colon.
  EXPECT_EQ(lines[0].substr(20), "[Plugin:sample] ab1 2count5 map[a:2 b:1] <nil> 1e+21 1e-05\n");
  EXPECT_EQ(lines[1].substr(20), "[Plugin:sample:Warn] careful[1 x]\n");
  EXPECT_EQ(lines[2].substr(20), "[Plugin:sample:Error] bad\n");
}

// Collects the plugin events of a bus.
struct Events {
  // The handler keeps this object's address and may run on another thread than the test, so seen
  // is touched under the mutex, and the object must stay in place while events can still arrive.
  explicit Events(bus::EventBus& bus) {
    bus.SubscribeAsync("*", [this](const bus::Event& e) {
      std::lock_guard lock(mu);
      seen.push_back(e.name + " " + json::Marshal(*e.data));
    });
  }
  // Waits until at least n events are there and takes whatever has come, which can be more than n.
  // Taking empties the list, so the next call sees just later events.
  std::vector<std::string> Take(size_t n) {
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return seen.size() >= n;
    }));
    // The wait above released the mutex when its test returned, so it has to be locked again
    // before the list is moved out.
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    out.swap(seen);
    return out;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST_F(SandboxTest, GuardRecordsAndBusEvents) {
  auto sb = LoadInline("[]",
                       "CMS.RegisterHook('FAIL', function () { throw 'Timeout of upstream'; });"
                       "CMS.RegisterHook('OK', function () {});");
  ASSERT_TRUE(sb);
  LogCapture logs;
  bus::EventBus bus(1024, 1);
  Events events(bus);
  // Attached after loading, so the first events collected come from the failing hooks below.
  sb->SetEventBus(&bus);
  auto fail = [&] { (void)sb->CallHook("FAIL", js::HostValue(js::NewMap())); };

  // Four failures in a row leave the plugin degraded and the fifth trips it. Five faults and one
  // trip make the six events awaited next.
  for (int i = 0; i < 4; ++i) fail();
  EXPECT_EQ(sb->Health().status, "degraded");
  fail();
  EXPECT_EQ(sb->Health().status, "tripped");
  auto seen = events.Take(6);
  ASSERT_EQ(seen.size(), 6u);
  // Sorting makes the check independent of arrival order. "plugin.fault" sorts before
  // "plugin.tripped", so the trip ends up last, at index 5.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen[0],
            R"(plugin.fault {"entry":"hook:FAIL","error":"Timeout of upstream at backend.js:1:40",)"
            R"("is_panic":false,"is_timeout":true,"plugin_id":"p"})");
  EXPECT_EQ(
      seen[5],
      R"(plugin.tripped {"entry":"hook:FAIL","error":"Timeout of upstream at backend.js:1:40",)"
      R"("plugin_id":"p"})");
  fail();  // the same streak: a fault only
  EXPECT_EQ(events.Take(1).size(), 1u);
  // A success ends the streak: the status falls from tripped to degraded, and it takes five new
  // failures to publish a second trip.
  ASSERT_OK(sb->CallHook("OK", js::HostValue(js::NewMap())));
  EXPECT_EQ(sb->Health().status, "degraded");
  for (int i = 0; i < 5; ++i) fail();
  seen = events.Take(6);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const std::string& s) { return s.rfind("plugin.tripped", 0) == 0; }),
            1);

  for (int i = 0; i < 40; ++i) fail();  // 51 failures in all
  const SandboxHealth h = sb->Health();
  EXPECT_EQ(h.error_count, 51);
  EXPECT_EQ(h.timeout_count, 51);  // the text holds "Timeout"
  // One run at load, 51 failures (5, 1, 5 and 40) and one success make 53.
  EXPECT_EQ(h.exec_count, 53);
  // The list of recent faults is capped at 50 while the counters go on to 51. Its back is the
  // newest fault, which is why it shares its time with last_error_at.
  EXPECT_EQ(h.recent_faults.size(), 50u);
  EXPECT_EQ(h.status, "tripped");
  EXPECT_EQ(h.last_error, "Timeout of upstream at backend.js:1:40");
  ASSERT_TRUE(h.last_error_at.has_value());
  EXPECT_EQ(timefmt::FormatRFC3339Nano(*h.last_error_at),
            timefmt::FormatRFC3339Nano(h.recent_faults.back().timestamp));
  // Closed while events still exists. The collector is declared after the bus and so is destroyed
  // before it, yet the subscription points at it.
  bus.Close();
}

// A script statement that never ends is stopped by its run's time limit.
TEST_F(SandboxTest, ARunawayQueryEndsWithItsRun) {
  // The script catches the error of the stopped query and then loops, so catching it must not buy
  // the plugin more time. The run as a whole still ends, and is counted as one time-out.
  auto sb = LoadInline(R"(["db"])", R"JS(
    CMS.RegisterHook("CTE", function () {
      try {
        CMS.DB.Query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c");
      } catch (e) { globalThis.caught = e; }
      for (;;) {}
    });)JS");
  ASSERT_TRUE(sb);
  Error err = sb->CallHook("CTE", js::HostValue(js::NewMap()));
  // After the interrupted query the loop meets the run's limit and its
  // elapsed cap (twice the limit) close together: on a loaded machine either
  // may end the run.
  EXPECT_NE(err.message().find("Plugin execution timeout: hook:CTE exceeded "), std::string::npos)
      << err.message();
  EXPECT_EQ(sb->Health().timeout_count, 1);
}

// Without jemalloc (this test's allocator) memory outside the GC heap is
// bounded by the time limit: a hook that grows an array ends with the
// time-out (or an out-of-memory error).
TEST_F(SandboxTest, AGrowingArrayEndsWithItsRun) {
  auto sb = LoadInline("[]",
                       "CMS.RegisterHook('GROW', function () { var a = []; for (var i = 0; ; i++) "
                       "a.push(i); });");
  ASSERT_TRUE(sb);
  Error err = sb->CallHook("GROW", js::HostValue(js::NewMap()));
  ASSERT_TRUE(err);
  const bool timeout = err.message().find("exceeded 100ms limit") != std::string::npos;
  const bool oom = err.message().find("out of memory") != std::string::npos;
  EXPECT_TRUE(timeout || oom) << err.message();
  auto data = js::NewMap();
  EXPECT_OK(sb->CallHook("NONE", js::HostValue(data)));
}

// Filling the heap is a catchable error at once, not a 70 s wait for the
// action's limit, and the plugin answers its next call.
TEST_F(SandboxTest, AFullHeapIsACatchableErrorAndTheNextCallWorks) {
  // The catch block returns the error as text, so a full heap shows up as the action's normal
  // answer. That is also why error_count stays 0 at the end: an error the script handles is no
  // fault of the plugin.
  auto sb = LoadInline("[]", R"JS(
    CMS.RegisterAdminAction("fill", function () {
      try {
        const a = [];
        for (let i = 0; i < 2000000; i++) a.push({i: i});
        return "filled";
      } catch (e) { return String(e); }
    });
    CMS.RegisterAdminAction("ping", function () { return "pong"; });)JS");
  ASSERT_TRUE(sb);
  auto filled = sb->CallAdminAction("fill", {});
  ASSERT_OK(filled);
  EXPECT_EQ(*filled->AsString(), "out of memory: the script heap is full (64 MiB)");
  auto pong = sb->CallAdminAction("ping", {});
  ASSERT_OK(pong);
  EXPECT_EQ(*pong->AsString(), "pong");
  EXPECT_EQ(sb->Health().error_count, 0);
}

}  // namespace
}  // namespace nabix::plugin

namespace nabix::plugin {
namespace {

TEST_F(SandboxTest, PromiseContinuationsSettleInsideTheRun) {
  auto sb = LoadInline("[]",
                       "CMS.RegisterHook('F', async function (data) { await null; data.after = "
                       "true; });"
                       "CMS.RegisterHook('SPIN', async function () { await null; for (;;) {} });");
  ASSERT_TRUE(sb);
  // The assignment to data.after stands behind an await, so it runs as a promise continuation. It
  // must be done before the call returns, while the view of the data is still valid.
  auto [out, err] = sb->CallHookData("F", js::NewMap());
  ASSERT_OK(err);
  EXPECT_TRUE(*(*out)["after"].AsBool());
  // Here the endless loop itself is inside the continuation. It has to be covered by the same
  // limit as the hook's first part, or the call would never return.
  Error spin = sb->CallHook("SPIN", js::HostValue(js::NewMap()));
  EXPECT_NE(spin.message().find("hook:SPIN exceeded 100ms limit"), std::string::npos)
      << spin.message();
}

// Starts an endless script on a thread of its own: `run` gets the run's
// number once it has begun, `outcome` its result, and `finished` (when
// given) is set after the run ends.
std::thread RunForever(js::Runtime& vm, std::atomic<uint64_t>& run, js::Outcome& outcome,
                       std::atomic<bool>* finished = nullptr) {
  // The thread writes through references to the caller's variables, so the caller has to join it
  // before they go out of scope.
  return std::thread([&vm, &run, &outcome, finished] {
    vm.Run([&] {
      run = vm.BeginRun();
      outcome = vm.Evaluate("for (;;) {}", "t.js");
      vm.EndRun();
    });
    if (finished != nullptr) *finished = true;
  });
}

// A paused timer never interrupts; resuming starts the whole limit again.
// The limit may pass before the test gets to pause it (a loaded machine):
// that round shows nothing and the next one starts afresh.
TEST(TimerState, PausedNeverFiresAndResumeRestartsTheLimit) {
  auto vm = js::Runtime::Start();
  ASSERT_OK(vm);
  bool paused_in_time = false;
  for (int round = 0; round < 20 && !paused_in_time; ++round) {
    SCOPED_TRACE(round);
    std::atomic<uint64_t> run{0};
    std::atomic<bool> finished{false};
    js::Outcome outcome;
    std::thread script = RunForever(**vm, run, outcome, &finished);
    // The timer is bound to one run by its number, so the test waits until BeginRun has given one;
    // 0 means that the script has not started.
    ASSERT_TRUE(Eventually([&] { return run.load() != 0; }));
    TimerState timer(**vm, run.load(), std::chrono::milliseconds(20), "stopped");
    timer.Pause();
    // Read after Pause: a timer that has not fired by then must stay quiet until Resume. If it had
    // already fired, the round skips the waiting part and just checks that the script was stopped.
    paused_in_time = !timer.Fired();
    if (paused_in_time) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ten limits
      EXPECT_FALSE(finished.load());
      EXPECT_FALSE(timer.Fired());
      timer.Resume();
    }
    EXPECT_TRUE(Eventually([&] { return finished.load(); }));
    script.join();
    EXPECT_TRUE(timer.Fired());
    EXPECT_EQ(outcome.failure, js::Failure::kInterrupted);
    EXPECT_EQ(outcome.text.rfind("stopped at t.js:1:", 0), 0u) << outcome.text;
  }
  // Without this the test could pass with 20 rounds that were all too late to pause, and so had
  // proved nothing about pausing.
  EXPECT_TRUE(paused_in_time);
}

// A limit that has passed by the time the timer arms (a loaded machine, a
// tiny limit) fires at once, on the arming thread, and stops the run.
TEST(TimerState, ALimitPassedBeforeArmingStopsTheRunAtOnce) {
  auto vm = js::Runtime::Start();
  ASSERT_OK(vm);
  std::atomic<uint64_t> run{0};
  js::Outcome outcome;
  std::thread script = RunForever(**vm, run, outcome);
  ASSERT_TRUE(Eventually([&] { return run.load() != 0; }));
  TimerState timer(**vm, run.load(), std::chrono::nanoseconds(1), "stopped");
  // The script never ends by itself, so the join returning at all shows that the interrupt reached
  // it.
  script.join();
  EXPECT_TRUE(timer.Fired());
  EXPECT_EQ(outcome.failure, js::Failure::kInterrupted);
}

}  // namespace
}  // namespace nabix::plugin
