// The page scripts of the enabled plugins, and what the manager hands its
// sandboxes: the upload folder, also to live ones, and the networks
// CMS.Http may reach.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/platform/json/json.h"
#include "internal/plugin/manager.h"
#include "tests/internal/plugin/manager_site.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/log_capture.h"

namespace nabix::plugin {
namespace {

using testing::ManagerSite;
using testsupport::Eventually;
using testsupport::LogCapture;
using Ids = std::vector<std::string>;

TEST(ManagerScripts, TheEnabledPluginsScriptsInIdOrder) {
  ManagerSite site;
  // "./ui/a.js", "ui/a.js" and "/plugins/p/ui/a.js" resolve to one path and are listed once. Blank
  // entries drop out, " ui/b.js " is trimmed, and full URLs stay as written. Only the "./" is cut
  // from ".//ui/c.js", so the result keeps a double slash: "/plugins/p//ui/c.js".
  site.Plugin("p", {}, "",
              R"("head_scripts":["./ui/a.js","ui/a.js","/plugins/p/ui/a.js",)"
              R"("https://cdn.example/x.js","  ",""," ui/b.js ","http://x/b.js",".//ui/c.js"],)"
              R"("footer_scripts":["ui/f.js","/static/f.js"])");
  site.Plugin("b", {}, "", R"("head_scripts":["http://x/b.js","./ui/a.js"])");
  site.Plugin("off", {}, "", R"("head_scripts":["ui/off.js"],"footer_scripts":["ui/off.js"])");
  // Enabled though its script fails: its scripts count.
  site.Plugin("broken", {}, "throw new Error('no');", R"("footer_scripts":["ui/broken.js"])");
  // Saved before LoadAll, which reads it. Plugins the row does not name still count as enabled.
  site.SaveStates(R"({"off":false})");
  ASSERT_OK(site.manager().LoadAll());
  ASSERT_FALSE(site.manager().GetSandbox("broken"));

  const Ids head = {"http://x/b.js",      "/plugins/b/ui/a.js",
                    "/plugins/p/ui/a.js", "https://cdn.example/x.js",
                    "/plugins/p/ui/b.js", "/plugins/p//ui/c.js"};
  const Ids footer = {"/plugins/broken/ui/broken.js", "/plugins/p/ui/f.js", "/static/f.js"};
  // Just the exact word "head" picks the head list; another case, an empty string or an unknown
  // position gets the footer list.
  const std::vector<std::pair<std::string, Ids>> cases = {
      {"head", head}, {"footer", footer}, {"Head", footer}, {"", footer}, {"body", footer}};
  for (const auto& [position, want] : cases) {
    SCOPED_TRACE(position);
    EXPECT_EQ(site.manager().GetActiveScripts(position), want);
  }

  // Both switches show without another LoadAll. With b gone, "off" sorts ahead of p and opens the
  // head list.
  ASSERT_OK(site.manager().EnablePlugin("off"));
  ASSERT_OK(site.manager().DisablePlugin("b"));
  EXPECT_EQ(site.manager().GetActiveScripts("footer"),
            (Ids{"/plugins/broken/ui/broken.js", "/plugins/off/ui/off.js", "/plugins/p/ui/f.js",
                 "/static/f.js"}));
  EXPECT_EQ(site.manager().GetActiveScripts("head").front(), "/plugins/off/ui/off.js");
}

// The log line tells the test that the call is inside the sandbox. The loop then reads storage on
// each turn, so another thread can end it by setting "go".
constexpr char kHoldingScript[] = R"(
CMS.RegisterAdminAction("hold", function () {
  CMS.Log("holding");
  while (!CMS.Storage.Get("go")) {}
  return "done";
});
)";

TEST(ManagerUploads, LiveSandboxesSeeTheLatestFolderAtOnce) {
  ManagerSite site;
  site.Plugin("p", {}, kHoldingScript, R"("permissions":["storage"])");
  ASSERT_OK(site.manager().LoadAll());
  auto sandbox = site.manager().GetSandbox("p");
  ASSERT_TRUE(sandbox);
  EXPECT_EQ(sandbox->host_context().UploadDir(), (site.root().base() / "uploads").string());
  site.manager().SetUploadDir("elsewhere");
  EXPECT_EQ(sandbox->host_context().UploadDir(), "elsewhere");
  // An empty name falls back to "data/uploads".
  site.manager().SetUploadDir("");
  EXPECT_EQ(sandbox->host_context().UploadDir(), "data/uploads");

  // A call under way does not hold the folder up.
  LogCapture logs;
  std::atomic<bool> returned{false};
  std::thread call([&] {
    auto answer = site.manager().CallAdminAction("p", "hold", nullptr);
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    returned = true;
  });
  // Without this wait the folder could be set before the call has begun, and the check on
  // `returned` would prove nothing.
  ASSERT_TRUE(Eventually([&] { return logs.Count("[Plugin:p] holding") == 1; }));
  site.manager().SetUploadDir("moved");
  EXPECT_EQ(sandbox->host_context().UploadDir(), "moved");
  EXPECT_FALSE(returned) << "the folder was set only after the call";
  // Ends the script's loop, so it has to come before the join.
  ASSERT_OK(site.manager().storage_manager().SetKV("p", "go", true));
  call.join();
  EXPECT_TRUE(returned);

  // Read on one thread while another sets it.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) site.manager().SetUploadDir(i % 2 ? "odd" : "even");
  });
  // "moved" is still a right answer until the writer's first turn; a half-written string would
  // match none of the three.
  for (int i = 0; i < 200; ++i) {
    const std::string dir = sandbox->host_context().UploadDir();
    EXPECT_TRUE(dir == "odd" || dir == "even" || dir == "moved") << dir;
  }
  writer.join();

  // A sandbox started later gets the manager's folder.
  site.manager().SetUploadDir("later");
  ASSERT_OK(site.manager().DisablePlugin("p"));
  ASSERT_OK(site.manager().EnablePlugin("p"));
  // Fetched anew, because `sandbox` still points to the one from before the plugin was disabled.
  EXPECT_EQ(site.manager().GetSandbox("p")->host_context().UploadDir(), "later");
}

TEST(ManagerSandboxes, TheAllowedNetworksReachEverySandbox) {
  testsupport::FakeServer server([](const testsupport::RecordedRequest&,
                                    testsupport::FakeServer::Conn& c) { c.Reply(200, "hello"); });
  testing::PluginsRoot root;
  root.Write("p", testing::ManifestWith("p", {}, R"("permissions":["http"])"), R"(
CMS.RegisterAdminAction("get", function (p) {
  try { return CMS.Http.Get(p.url); } catch (e) { return "threw: " + e; }
});
)");
  auto params = js::NewMap();
  (*params)["url"] = server.URL("/t.txt");
  // Turns each outcome into one string to compare. It also loads the manager, so the check after
  // re-enabling calls the action directly instead.
  auto fetch = [&](Manager& manager) -> std::string {
    EXPECT_OK(manager.LoadAll());
    auto answer = manager.CallAdminAction("p", "get", params);
    if (!answer.ok()) return answer.error().message();
    const std::string* text = answer->AsString();
    return text ? *text : "not text";
  };
  {
    // With default options the loopback address is refused. The script catches the exception and
    // returns it as text, so the action itself succeeds and the reason follows "threw: ".
    Manager closed(root.root(), nullptr);
    const std::string refused = fetch(closed);
    EXPECT_TRUE(refused.starts_with("threw: HTTP Get request failed: ")) << refused;
    EXPECT_NE(refused.find("127.0.0.1"), std::string::npos) << refused;
  }
  SandboxOptions allowed;
  // A /32 range holds a single address, here the one the fake server answers on.
  allowed.fetch_allowed_networks = *netaddr::RangeSet::Parse({"127.0.0.1/32"}, "network");
  Manager open(root.root(), nullptr, nullptr, nullptr, nullptr, allowed);
  EXPECT_EQ(fetch(open), "hello");
  // Also to a sandbox started later.
  ASSERT_OK(open.DisablePlugin("p"));
  ASSERT_OK(open.EnablePlugin("p"));
  auto again = open.CallAdminAction("p", "get", params);
  ASSERT_OK(again);
  EXPECT_EQ(*again->AsString(), "hello");
}

}  // namespace
}  // namespace nabix::plugin
