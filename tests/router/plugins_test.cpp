// The plugin routes through the route table (serve_local over a real site and
// plugins folder): the event beacon with its same-origin rule, body cap and
// queue, and the administration rows with their replies, cascades, cache
// flushes, bus event and storage reads that create nothing.
#include "internal/web/controllers/admin/plugin_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/plugin/manager.h"
#include "internal/web/middlewares/real_ip.h"
#include "router/router.h"
#include "tests/support/admin_group.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply.h"
#include "tests/support/route_services.h"
#include "tests/support/test_site.h"

namespace nabix::router {
namespace {

namespace fs = std::filesystem;
using admin::ExtractHostname;
using admin::kMaxBeaconBodyBytes;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kReadOnlyMessage = "当前账号为只读角色，无权执行此修改或写入操作";
constexpr const char* kFlushed = "[PageCache] Cleared all in-memory page caches.";
constexpr const char* kTrustedProxy = "10.0.0.1";

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Batch hooks of "click" and "beacon" count what they get in the plugin's
// settings ("stats": events and calls) and keep the last record ("last");
// "last" is stored first, so a reader that sees the count sees the record.
// "stuck" posts to the sink, which a test may hold. The admin action "echo"
// answers its parameters.
constexpr char kCounter[] = R"JS(
  function count(records) {
    var s = CMS.Storage.Get("stats") || { events: 0, calls: 0 };
    s.events += records.length;
    s.calls += 1;
    CMS.Storage.Set("last", records[records.length - 1]);
    CMS.Storage.Set("stats", s);
  }
  CMS.RegisterBatchHook("click", count);
  CMS.RegisterBatchHook("beacon", count);
  CMS.RegisterBatchHook("stuck", function () { CMS.Http.Get(SINK); });
  CMS.RegisterAdminAction("echo", function (p) { return { got: p }; });
)JS";

class PluginRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    editor_ = testsupport::AddAccount(site_, "ed", "editor");
    viewer_ = testsupport::AddAccount(site_, "vi", "viewer");
    Plugin("p", R"("permissions":["events","storage","http"])",
           "var SINK = \"" + sink_.URL("/hold") + "\";\n" + kCounter);
    Plugin("quiet", R"("permissions":["storage"])");
    Plugin("a", R"("ui":{"slots":[{"type":"admin.menu","title":"A"}]})");
    Plugin("b", R"("dependencies":["a"],"post_meta_schema":{"seo":"text"})");
    Plugin("c", R"("dependencies":["a"])");
  }

  void Plugin(const std::string& id, const std::string& extra, const std::string& script = "") {
    std::string manifest = R"({"id":")" + id + R"(","name":"Plugin )" + id + R"(","version":"1.0")";
    if (!extra.empty()) manifest += "," + extra;
    WriteFile(plugins_ / id / "plugin.json", manifest + "}");
    WriteFile(plugins_ / id / "backend.js", script);
  }

  // The manager over the plugins folder with `options` for its workers, and
  // the route table with it.
  void Build(plugin::EventWorkerOptions options = {}) {
    plugin::SandboxOptions sandbox;
    sandbox.fetch_allowed_networks = *netaddr::RangeSet::Parse({"127.0.0.1/32"}, "network");
    sandbox.http_timeout = std::chrono::minutes(10);  // a held request may wait
    manager_ = std::make_unique<plugin::Manager>(plugins_.string(), &site_.db(), nullptr, nullptr,
                                                 &site_.options(), sandbox);
    manager_->SetEventWorkerOptions(options);
    ASSERT_OK(manager_->LoadAll());
    app_ = std::make_unique<http::App>();
    Dependencies deps = services_.Dependencies(cache_);
    deps.plugins_dir = plugins_.string();
    deps.event_bus = &bus_;
    deps.plugins = manager_.get();
    deps.client_address = &addresses_;
    SetupRoutes(*app_, deps);
  }

  testsupport::Reply Admin(const std::string& method, const std::string& path,
                           const std::string& body = "", const std::string* token = nullptr) {
    return testsupport::ReplyOf(app_->serve_local(
        testsupport::AdminRequest(method, "/api/admin" + path, body, token ? *token : editor_)));
  }

  http::LocalResponse Beacon(const std::string& id, Headers headers, const std::string& body = "",
                             const std::string& peer = "127.0.0.1") {
    http::LocalRequest req;
    req.method = "POST";
    req.target = "/api/plugins/" + id + "/events";
    req.headers = std::move(headers);
    req.body = body;
    req.remote_addr = peer + ":40000";
    return app_->serve_local(req);
  }
  http::LocalResponse SameOriginBeacon(const std::string& id, const std::string& body = "") {
    return Beacon(id, {{"Origin", "http://localhost"}}, body);
  }

  // The plugin's settings as the administration reads them.
  json Settings(const std::string& id) {
    return Admin("GET", "/plugins/" + id + "/settings").body["data"];
  }

  testsupport::Gate held_;  // the sink holds its first request until opened
  testsupport::FakeServer sink_{
      [this](const testsupport::RecordedRequest&, testsupport::FakeServer::Conn& c) {
        if (held_.arrived() == 0) {
          held_.Arrive();
          held_.Wait();
        }
        c.Reply(200, "{}");
      }};
  testsupport::LogCapture log_;
  testsupport::TestSite site_;
  const fs::path plugins_ = site_.dir() / "plugins";
  testsupport::RouteServices services_{site_};
  const middlewares::ClientAddress addresses_{*middlewares::TrustedProxies::Parse({kTrustedProxy})};
  middlewares::PageCache cache_{addresses_};
  bus::EventBus bus_{64, 1};
  std::unique_ptr<plugin::Manager> manager_;
  std::unique_ptr<http::App> app_;
  std::string editor_;
  std::string viewer_;
};

// ---- The beacon ----

TEST(ExtractHostname, HostsWithoutPortOrBrackets) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"   ", ""},
      {"Example.COM", "example.com"},
      {" example.com:8080 ", "example.com"},
      {"[::1]:8080", "::1"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"10.0.0.1:", "10.0.0.1"},
      {"[FE80::1]", "fe80::1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ExtractHostname(in), out) << in;
}

TEST_F(PluginRoutesTest, TheBeaconTakesOnlyRequestsFromPagesOfTheSite) {
  Build();
  struct Case {
    const char* name;
    Headers headers;
    int status;
    std::string peer = "127.0.0.1";
  };
  const Case cases[] = {
      {"origin", {{"Origin", "http://localhost"}}, 204},
      {"origin on another port",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "https://LOCALHOST:9443"}},
       204},
      {"referer only", {{"Referer", "http://localhost/posts/a?x=1"}}, 204},
      {"both", {{"Origin", "http://localhost"}, {"Referer", "http://localhost:81/b"}}, 204},
      {"neither", {}, 403},
      {"blank ones", {{"Origin", "  "}, {"Referer", " "}}, 403},
      {"cross-site", {{"Sec-Fetch-Site", " Cross-Site "}, {"Origin", "http://localhost"}}, 403},
      {"null origin", {{"Origin", "NULL"}, {"Referer", "http://localhost/"}}, 403},
      {"foreign referer",
       {{"Origin", "http://localhost"}, {"Referer", "http://evil.example/"}},
       403},
      {"foreign origin", {{"Origin", "http://localhost.evil.example"}}, 403},
      {"other scheme", {{"Origin", "ftp://localhost"}}, 403},
      {"unparsable", {{"Origin", "http://[::1"}}, 403},
      {"v6 host", {{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:3000"}}, 204},
      {"forwarded host from a stranger",
       {{"X-Forwarded-Host", "evil.example"}, {"Origin", "http://evil.example"}},
       403},
      {"the stranger's own host still counts",
       {{"X-Forwarded-Host", "evil.example"}, {"Origin", "http://localhost"}},
       204},
      {"forwarded host from the proxy",
       {{"X-Forwarded-Host", " Shop.Example:8443 , other.example"},
        {"Origin", "https://shop.example"}},
       204,
       kTrustedProxy},
      {"the proxy's forwarded host replaces the host",
       {{"X-Forwarded-Host", "shop.example"}, {"Origin", "http://localhost"}},
       403,
       kTrustedProxy},
  };
  for (const Case& c : cases) {
    http::LocalResponse res = Beacon("p", c.headers, "", c.peer);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, "") << c.name;
  }
}

TEST_F(PluginRoutesTest, TheBeaconIgnoresPluginsThatAreNotEnabledAndRefusesThoseWithoutEvents) {
  Build();
  ASSERT_OK(manager_->DisablePlugin("a"));
  // Not enabled: 204 before any header is looked at.
  EXPECT_EQ(Beacon("nobody", {}).status, 204);
  EXPECT_EQ(Beacon("a", {}).status, 204);
  // Enabled without "events": refused even from the site.
  EXPECT_EQ(SameOriginBeacon("quiet").status, 403);
  EXPECT_EQ(SameOriginBeacon("b").status, 204);  // disabled with a
}

TEST_F(PluginRoutesTest, TheBeaconCapsItsBody) {
  Build({.tick = std::chrono::hours(1)});
  const std::string pad(kMaxBeaconBodyBytes - 20, 'x');
  const std::string at_cap = R"({"pad":")" + pad + std::string(20 - 10, 'y') + R"("})";
  ASSERT_EQ(at_cap.size(), kMaxBeaconBodyBytes);
  EXPECT_EQ(SameOriginBeacon("p", at_cap).status, 204);
  http::LocalResponse over = SameOriginBeacon("p", at_cap + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "");
  over = SameOriginBeacon("p", std::string(100 * 1024, ' '));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "");
}

TEST_F(PluginRoutesTest, OneHundredFiftyClicksReachTheBatchHookInAtLeastTwoCalls) {
  Build({.tick = std::chrono::milliseconds(100)});
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(SameOriginBeacon("p", R"({"event":"click","n":)" + std::to_string(i) + "}").status,
              204);
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return Settings("p")["stats"]["events"] == 150; }));
  EXPECT_GE(Settings("p")["stats"]["calls"].get<int>(), 2);
  EXPECT_EQ(Settings("p")["last"]["n"], 149);
}

TEST_F(PluginRoutesTest, TheServerCompletesTheEventDataWhereTheBodyLacksIt) {
  Build({.tick = std::chrono::hours(1)});
  struct Case {
    const char* body;
    const char* event;  // the batch it reaches
    json last;          // the keys of the last record looked at
  };
  const Case cases[] = {
      {"",
       "beacon",
       {{"ip", "127.0.0.1"},
        {"ua", "agent/1"},
        {"referer", "http://localhost/a"},
        {"host", "localhost:8080"},
        {"_event", "beacon"}}},
      {"[1,2]", "beacon", {{"ip", "127.0.0.1"}, {"_event", "beacon"}}},
      {R"({"event":"  click  ","ip":"9.9.9.9","ua":"","host":7})",
       "click",
       {{"event", "  click  "},
        {"ip", "9.9.9.9"},
        {"ua", ""},
        {"host", 7},
        {"referer", "http://localhost/a"},
        {"_event", "click"}}},
      {R"({"event":"   "})", "beacon", {{"event", "   "}, {"_event", "beacon"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::LocalResponse res = Beacon(
        "p",
        {{"Host", "localhost:8080"}, {"User-Agent", "agent/1"}, {"Referer", "http://localhost/a"}},
        c.body);
    ASSERT_EQ(res.status, 204);
    ASSERT_OK(manager_->Reload());  // delivers what waits
    const json last = Settings("p")["last"];
    for (const auto& [key, value] : c.last.items()) EXPECT_EQ(last[key], value) << key;
  }
}

TEST_F(PluginRoutesTest, AFullQueueDropsEventsAndTheBeaconStillAnswers204) {
  Build({.capacity = 4, .batch_size = 1, .tick = std::chrono::hours(1)});
  ASSERT_EQ(SameOriginBeacon("p", R"({"event":"stuck"})").status, 204);
  ASSERT_TRUE(held_.WaitArrived(1, std::chrono::seconds(30)));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(SameOriginBeacon("p", R"({"event":"stuck"})").status, 204);
  testsupport::Reply health = Admin("GET", "/plugins/p/health");
  EXPECT_EQ(health.body["data"]["dropped_events"], 2) << health.raw;
  held_.Open();
}

// ---- Administration ----

TEST_F(PluginRoutesTest, TheListAndTheActiveUI) {
  Build();
  ASSERT_OK(manager_->DisablePlugin("c"));
  testsupport::Reply list = Admin("GET", "/plugins", "", &viewer_);
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["code"], 0);
  std::vector<std::string> ids;
  for (const json& m : list.body["data"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "p", "quiet"}));
  EXPECT_EQ(list.body["data"][2]["enabled"], false);
  EXPECT_EQ(list.body["data"][0]["ui"]["slots"][0]["title"], "A");

  testsupport::Reply ui = Admin("GET", "/plugins/active-ui", "", &viewer_);
  ASSERT_EQ(ui.status, 200) << ui.raw;
  ASSERT_EQ(ui.body["data"].size(), 4u) << ui.raw;  // c is off
  EXPECT_EQ(ui.raw.find(R"({"id":"a","name":"Plugin a","version":"1.0","ui":{"slots":)"),
            ui.raw.find("{\"id\":\"a\""));
  for (const json& entry : ui.body["data"]) EXPECT_EQ(entry.size(), 5u) << entry.dump();
  EXPECT_EQ(ui.body["data"][1]["post_meta_schema"], json({{"seo", "text"}}));
  EXPECT_TRUE(ui.body["data"][1]["ui"].is_null());

  for (const char* id : {"a", "b", "c", "p", "quiet"}) ASSERT_OK(manager_->DisablePlugin(id));
  EXPECT_EQ(Admin("GET", "/plugins/active-ui").raw, R"({"code":0,"data":[]})");
}

// A dependency cycle stops every plugin: the list says which enabled
// plugins do not run, and why.
TEST_F(PluginRoutesTest, TheListSaysWhichEnabledPluginsAreNotLoadedAndWhy) {
  Build();
  Plugin("a", R"("dependencies":["c"])");
  EXPECT_FALSE(manager_->Reload().ok());
  testsupport::Reply list = Admin("GET", "/plugins", "", &viewer_);
  ASSERT_EQ(list.status, 200) << list.raw;
  const std::string cycle =
      "active plugin dependency resolution failed: circular dependency detected in plugins";
  for (const json& m : list.body["data"]) {
    SCOPED_TRACE(m["id"].get<std::string>());
    EXPECT_EQ(m["enabled"], true);
    EXPECT_EQ(m["loaded"], false);
    EXPECT_EQ(m["load_error"], cycle);
  }

  ASSERT_OK(manager_->DisablePlugin("c"));
  ASSERT_OK(manager_->Reload());
  list = Admin("GET", "/plugins", "", &viewer_);
  for (const json& m : list.body["data"]) {
    SCOPED_TRACE(m["id"].get<std::string>());
    EXPECT_EQ(m["loaded"], m["enabled"]);
    EXPECT_FALSE(m.contains("load_error"));
  }
}

TEST_F(PluginRoutesTest, EnableDisableToggleAndUninstallAnswerTheirCascades) {
  Build();
  struct Step {
    const char* method;
    const char* path;
    int status;
    std::string raw;  // the whole answer
    bool flushes;
  };
  const Step steps[] = {
      {"POST", "/plugins/a/disable", 200,
       R"J({"code":0,"message":"插件 'a' 已停用 (已自动级联停用依赖: b, c)","active":false,"cascaded":["b","c"]})J",
       true},
      {"POST", "/plugins/a/disable", 200,
       R"({"code":0,"message":"插件 'a' 已停用","active":false,"cascaded":null})", true},
      {"POST", "/plugins/b/enable", 200,
       R"J({"code":0,"message":"插件 'b' 已启用 (已自动级联启用依赖: a)","active":true,"cascaded":["a"]})J",
       true},
      {"POST", "/plugins/b/enable", 200,
       R"({"code":0,"message":"插件 'b' 已启用","active":true,"cascaded":null})", true},
      {"POST", "/plugins/c/toggle", 200,
       R"({"code":0,"message":"插件 'c' 已启用","active":true,"cascaded":null})", true},
      {"POST", "/plugins/c/toggle", 200,
       R"({"code":0,"message":"插件 'c' 已停用","active":false,"cascaded":null})", true},
      {"POST", "/plugins/x/toggle", 400, R"({"code":400,"message":"插件 'x' 不存在"})", false},
      {"POST", "/plugins/x/enable", 400, R"({"code":400,"message":"插件 'x' 不存在"})", false},
      {"POST", "/plugins/x/disable", 400, R"({"code":400,"message":"插件 'x' 不存在"})", false},
      {"DELETE", "/plugins/x", 400, R"({"code":400,"message":"插件 'x' 不存在"})", false},
      {"POST", "/plugins/x.y/uninstall", 400, R"({"code":400,"message":"无效的插件 ID: x.y"})",
       false},
      {"POST", "/plugins/a/uninstall", 200,
       R"J({"code":0,"message":"插件 'a' 已卸载 (已自动停用依赖: b)","cascaded":["b"]})J", true},
      {"DELETE", "/plugins/b", 200, R"({"code":0,"message":"插件 'b' 已卸载","cascaded":null})",
       true},
      {"POST", "/plugins/reload", 200, R"({"code":0,"message":"Plugins reloaded successfully"})",
       true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.path);
    log_.Clear();
    testsupport::Reply r = Admin(s.method, s.path);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.raw, s.raw);
    EXPECT_EQ(log_.Count(kFlushed), s.flushes ? 1 : 0);
  }
  EXPECT_FALSE(fs::exists(plugins_ / "a"));
  EXPECT_FALSE(fs::exists(plugins_ / "b"));
}

// A switch says "the site changed" in-process only: the webhooks, which
// hear every bus event, hear nothing of it.
TEST_F(PluginRoutesTest, ASwitchEmptiesThePageCacheWithoutABusEvent) {
  Build();
  std::mutex mu;
  std::vector<std::string> heard;
  testsupport::Gate marker;
  bus_.SubscribeAsync("*", [&](const bus::Event& e) {
    {
      std::lock_guard lock(mu);
      heard.push_back(e.name);
    }
    if (e.name == "test.marker") marker.Arrive();
  });
  ASSERT_EQ(Admin("POST", "/plugins/c/toggle").status, 200);
  ASSERT_EQ(Admin("POST", "/plugins/reload").status, 200);
  EXPECT_EQ(log_.Count(kFlushed), 2);
  bus_.Publish("test.marker", json::object());
  ASSERT_TRUE(marker.WaitArrived(1, std::chrono::seconds(60)));
  std::lock_guard lock(mu);
  EXPECT_EQ(heard, (std::vector<std::string>{"test.marker"}));
}

TEST_F(PluginRoutesTest, HealthAndAdminActions) {
  Build();
  ASSERT_OK(manager_->DisablePlugin("c"));
  testsupport::Reply health = Admin("GET", "/plugins/p/health", "", &viewer_);
  ASSERT_EQ(health.status, 200) << health.raw;
  EXPECT_EQ(health.body["data"]["plugin_id"], "p");
  EXPECT_EQ(health.body["data"]["status"], "healthy");
  EXPECT_EQ(Admin("GET", "/plugins/c/health").raw,
            R"({"code":404,"message":"plugin 'c' not loaded or disabled"})");

  EXPECT_EQ(Admin("POST", "/plugins/p/action/echo", R"({"n":1,"s":"x"})").raw,
            R"({"code":0,"data":{"got":{"n":1,"s":"x"}}})");
  for (const char* body : {"", "[1]", "not json"}) {
    EXPECT_EQ(Admin("POST", "/plugins/p/action/echo", body).raw, R"({"code":0,"data":{"got":{}}})")
        << body;
  }
  testsupport::Reply missing = Admin("POST", "/plugins/p/action/none");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.Message(), "");
  EXPECT_EQ(Admin("POST", "/plugins/c/action/echo").raw,
            R"({"code":400,"message":"plugin 'c' not loaded or disabled"})");
}

TEST_F(PluginRoutesTest, SettingsAreStoredAndAnnounced) {
  Build();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> events;
  bus_.SubscribeAsync("options.updated", [&](const bus::Event& e) {
    std::lock_guard lock(mu);
    events.push_back(*e.data);
    cv.notify_all();
  });

  EXPECT_EQ(Admin("GET", "/plugins/quiet/settings", "", &viewer_).raw, R"({"code":0,"data":{}})");
  EXPECT_EQ(Admin("POST", "/plugins/quiet/settings", "[1]").raw,
            R"({"code":400,"message":"Invalid JSON body"})");
  log_.Clear();
  EXPECT_EQ(Admin("POST", "/plugins/quiet/settings", R"({"n":1.5,"o":{"on":true},"s":"x"})").raw,
            R"({"code":0,"message":"Settings saved successfully"})");
  EXPECT_EQ(log_.Count(kFlushed), 1);
  EXPECT_EQ(Settings("quiet"), json({{"n", 1.5}, {"o", {{"on", true}}}, {"s", "x"}}));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !events.empty(); }));
    EXPECT_EQ(events[0], json({{"plugin_id", "quiet"}}));
  }
  // A viewer reads but never writes.
  EXPECT_EQ(Admin("POST", "/plugins/quiet/settings", R"({"n":2})", &viewer_).raw,
            std::string(R"({"code":403,"message":")") + kReadOnlyMessage + "\"}");
  EXPECT_EQ(Settings("quiet")["n"], 1.5);
}

TEST_F(PluginRoutesTest, AViewerReadsOnlyTheSettingsTheSchemaListsAsPlain) {
  // "both" is listed as text and as a secret: once secret, always.
  Plugin("keys", R"("permissions":["storage"],"settings_schema":[)"
                 R"({"key":"site","type":"text","label":"Site"},)"
                 R"({"key":"pass","type":"password"},{"key":"account","type":" Secret "},)"
                 R"({"key":"both","type":"text"},{"key":"both","type":"secret"}])");
  Build();
  const std::string admin = testsupport::AddAccount(site_, "ad", "admin");
  const std::string upper_viewer = testsupport::AddAccount(site_, "vu", "Viewer");
  const json stored = {
      {"site", "example.com"},
      {"pass", "hunter2-hunter2"},
      {"account", {{"client_email", "bot@x"}, {"private_key", "-----BEGIN PRIVATE KEY-----"}}},
      {"both", "in-both"},
      {"token", "stored-by-the-script"},  // a key the schema does not list
  };
  ASSERT_EQ(Admin("POST", "/plugins/keys/settings", stored.dump()).status, 200);
  ASSERT_EQ(Admin("POST", "/plugins/quiet/settings", R"({"n":1})").status, 200);

  const json masked = "****";
  struct Case {
    const char* who;
    const std::string* token;
    json keys;   // GET /plugins/keys/settings
    json quiet;  // GET /plugins/quiet/settings: no schema at all
  } cases[] = {
      {"administrator", &admin, stored, {{"n", 1}}},
      {"editor", &editor_, stored, {{"n", 1}}},
      {"viewer",
       &viewer_,
       {{"site", "example.com"},
        {"pass", masked},
        {"account", masked},
        {"both", masked},
        {"token", masked}},
       {{"n", masked}}},
      {"viewer written Viewer",
       &upper_viewer,
       {{"site", "example.com"},
        {"pass", masked},
        {"account", masked},
        {"both", masked},
        {"token", masked}},
       {{"n", masked}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    testsupport::Reply keys = Admin("GET", "/plugins/keys/settings", "", c.token);
    ASSERT_EQ(keys.status, 200) << keys.raw;
    EXPECT_EQ(keys.body["data"], c.keys);
    EXPECT_EQ(Admin("GET", "/plugins/quiet/settings", "", c.token).body["data"], c.quiet);
  }
  // What a viewer saw never reaches the store: a viewer cannot save.
  EXPECT_EQ(Admin("POST", "/plugins/keys/settings", R"({"pass":"****"})", &viewer_).status, 403);
  EXPECT_EQ(Settings("keys"), stored);
}

TEST_F(PluginRoutesTest, AuditsAreStoredAndReadBack) {
  Build();
  const char* invalid[] = {R"({"score":1.5})", R"({"score":"7"})", "[]", "",
                           R"({"score":9223372036854775808})"};
  for (const char* body : invalid) {
    EXPECT_EQ(Admin("POST", "/plugins/quiet/audits/7", body).raw,
              R"({"code":400,"message":"Invalid body"})")
        << body;
  }
  EXPECT_EQ(Admin("GET", "/plugins/quiet/audits/7").raw, R"({"code":0,"data":null})");
  EXPECT_EQ(Admin("POST", "/plugins/quiet/audits/7", R"({"Score":80,"audit":{"ok":[1,"a"]}})").raw,
            R"({"code":0,"message":"Post audit saved successfully"})");
  testsupport::Reply read = Admin("GET", "/plugins/quiet/audits/7", "", &viewer_);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(
      read.raw.rfind(
          R"({"code":0,"data":{"post_id":7,"score":80,"audit":{"ok":[1,"a"]},"updated_at":")", 0),
      0u)
      << read.raw;
  // A whole number written with a fraction is whole.
  ASSERT_EQ(Admin("POST", "/plugins/quiet/audits/8", R"({"score":2.0})").status, 200);
  EXPECT_EQ(Admin("GET", "/plugins/quiet/audits/8").body["data"]["score"], 2);
  EXPECT_TRUE(Admin("GET", "/plugins/quiet/audits/8").body["data"]["audit"].is_null());
  EXPECT_EQ(Admin("GET", "/plugins/quiet/audits/9").raw, R"({"code":0,"data":null})");
}

TEST_F(PluginRoutesTest, ReadsForAnyIdCreateNothing) {
  Build();
  for (const char* id : {"ghost", "a%5Cb", "x.y", "b"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Admin("GET", std::string("/plugins/") + id + "/settings", "", &viewer_).raw,
              R"({"code":0,"data":{}})");
    EXPECT_EQ(Admin("GET", std::string("/plugins/") + id + "/audits/1", "", &viewer_).raw,
              R"({"code":0,"data":null})");
  }
  EXPECT_FALSE(fs::exists(plugins_ / "ghost"));
  EXPECT_FALSE(fs::exists(plugins_ / "b" / "b.db"));
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(plugins_))
    folders.push_back(e.path().filename().string());
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"a", "b", "c", "p", "quiet"}));
}

}  // namespace
}  // namespace nabix::router
