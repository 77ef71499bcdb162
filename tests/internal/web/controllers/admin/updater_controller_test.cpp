// The update screen's endpoints behind the bearer and read-only guards, over
// a test site's options and an update service whose feed and packages are
// not reached by these cases.
#include "internal/web/controllers/admin/updater_controller.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/http/server.h"
#include "internal/plugin/manager.h"
#include "internal/version/version.h"
#include "tests/internal/updater/updater_fixture.h"
#include "tests/support/admin_group.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/support/reply.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_site.h"
#include "tests/support/tmpdir_env.h"

namespace nabix::admin {
namespace {

using testsupport::Reply;

// Serves both the Content-Type header and the body, which must agree. In the body each delimiter
// is this text with two more dashes in front, and the closing one has two more behind as well.
constexpr char kBoundary[] = "----nabix-update-boundary";
// The administrator check's own answer. Other guards also refuse with 403, so comparing with this
// text is how a test tells which one spoke.
constexpr char kMsgAdminOnly[] = "仅超级管理员可执行系统更新操作";

// Requests run in process through the guarded admin group, so each passes the same guards as the
// routes under test. Tests go on changing svc_ after SetUp and expect the next request to see it,
// so the routes have to work on this very object and not on a copy.
class UpdaterControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = testsupport::AddAccount(site_, "root", "admin");
    editor_ = testsupport::AddAccount(site_, "editor", "editor");
    viewer_ = testsupport::AddAccount(site_, "viewer", "viewer");
    // The service writes to the site's own options, which lets FeedRow find in the database what a
    // request has saved.
    svc_.opt_store = &site_.options();
    // A production build that trusts one host. The status test expects its official address built
    // from this host, and the feed test has it accepted while elsewhere.example is refused.
    svc_.anchors = {.dev_build = false, .official_host = "updates.example"};
    svc_.plugins_dir = plugins_.path().string();
    svc_.temp_dir = tmp_.path().string();
    http::Group admin = testsupport::GuardedAdminGroup(app_, site_);
    RegisterUpdaterRoutes(admin, {.svc = svc_});
  }

  Reply Call(const std::string& method, const std::string& target, const std::string& token,
             const std::string& body = "") {
    return testsupport::ReplyOf(
        app_.serve_local(testsupport::AdminRequest(method, target, body, token)));
  }

  // Sends one form part named "file" as the administrator. The name and bytes go in unescaped, so
  // a name with a quote or line break, or bytes containing the boundary, would break the form.
  Reply Upload(const std::string& filename, const std::string& bytes) {
    http::LocalRequest req;
    req.method = "POST";
    req.target = "/api/admin/updates/apply-manual";
    req.body = std::string("--") + kBoundary +
               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
               "\"\r\n\r\n" + bytes + "\r\n--" + kBoundary + "--\r\n";
    req.headers.emplace_back("Content-Type",
                             std::string("multipart/form-data; boundary=") + kBoundary);
    req.headers.emplace_back("Authorization", "Bearer " + admin_);
    return testsupport::ReplyOf(app_.serve_local(req));
  }

  // The stored feed option and its autoload flag; nullopt when absent.
  std::optional<std::pair<std::string, int64_t>> FeedRow() {
    // Reads the table directly because the autoload flag is checked along with the value. A failed
    // query also comes back as nullopt, just like a missing row.
    auto rows = site_.db().ReadDB().Query(
        "SELECT value_json, autoload FROM options WHERE key = 'updater_release_url'");
    if (!rows.ok() || rows->empty()) return std::nullopt;
    return std::make_pair((*rows)[0].Text("value_json"), (*rows)[0].Int("autoload"));
  }

  // Members are destroyed in reverse order, so the app goes before the service it calls, and the
  // service before the folders and site it points to. Keep that order when adding members.
  testsupport::TestSite site_;
  testsupport::TempDir plugins_;
  testsupport::TempDir tmp_root_;
  // A subfolder of tmp_root_, which must therefore be declared first. Files a test puts directly
  // in the root, such as an archive or backups, stay out of the service's temporary folder.
  testsupport::ScopedTmpDir tmp_{tmp_root_.path() / "tmp"};
  updater::Service svc_;
  http::App app_;
  std::string admin_, editor_, viewer_;
};

TEST_F(UpdaterControllerTest, OnlyAdministratorsGetThrough) {
  struct Case {
    std::string method, path;
    // Points at a fixture token, which outlives the table. An empty message below means that the
    // text is not compared.
    const std::string* token;
    int status;
    std::string message;
  };
  // The POST rows use the editor because a viewer's POST is stopped earlier by another guard. For
  // apply-manual, "{}" holds no file and would give an administrator 400, so 403 shows that the
  // role is checked before the upload.
  const std::vector<Case> cases = {
      {"GET", "/api/admin/updates/status", &viewer_, 403, kMsgAdminOnly},
      {"GET", "/api/admin/updates/status", &editor_, 403, kMsgAdminOnly},
      {"POST", "/api/admin/updates/check", &editor_, 403, kMsgAdminOnly},
      {"POST", "/api/admin/updates/config", &editor_, 403, kMsgAdminOnly},
      {"POST", "/api/admin/updates/apply-core", &editor_, 403, kMsgAdminOnly},
      {"POST", "/api/admin/updates/apply-manual", &editor_, 403, kMsgAdminOnly},
      {"POST", "/api/admin/updates/apply-package", &editor_, 403, kMsgAdminOnly},
      {"GET", "/api/admin/updates/status", &admin_, 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.method, c.path, *c.token, "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.raw;
    if (!c.message.empty()) EXPECT_EQ(r.Message(), c.message) << c.path;
  }
  // A viewer's POST meets the read-only guard first.
  Reply viewer_post = Call("POST", "/api/admin/updates/config", viewer_, "{}");
  EXPECT_EQ(viewer_post.status, 403);
  // Both refusals are 403, so only the differing text proves that the administrator check was not
  // the one to answer.
  EXPECT_NE(viewer_post.Message(), kMsgAdminOnly);
}

TEST_F(UpdaterControllerTest, StatusNamesTheBuildAndNothingInstalledAsNull) {
  Reply r = Call("GET", "/api/admin/updates/status", admin_);
  ASSERT_EQ(r.status, 200) << r.raw;
  const nlohmann::json& d = r.body["data"];
  EXPECT_EQ(d["version"], std::string(version::Version));
  EXPECT_EQ(d["platform"], version::Platform());
  EXPECT_EQ(d["is_dev"], false);
  EXPECT_EQ(d["official_url"], "https://updates.example/api/releases/latest");
  EXPECT_TRUE(d["local_themes"].is_null()) << "no theme manager";
  EXPECT_TRUE(d["local_plugins"].is_null()) << "an empty plugins folder";
  // Only the presence of the key is checked; its value is left open here.
  EXPECT_TRUE(d.contains("release_url"));
}

// The rows share one store and run in order, so each expected value depends on those before it.
// The second row stores the address with its spaces trimmed; null, a missing key and every refused
// body then leave it as it was, and the last row replaces it with an empty string.
TEST_F(UpdaterControllerTest, TheFeedSettingKeepsClearsOrStoresATrustedAddress) {
  struct Case {
    std::string body;
    int status;
    std::string message;
    // nullopt means no row at all, while a pair of quotes means a row that holds an empty string:
    // clearing the setting keeps the row.
    std::optional<std::string> stored;  // the option's JSON text afterwards
  };
  const std::vector<Case> cases = {
      {"{}", 200, "saved", std::nullopt},
      {R"({"release_url":" https://updates.example/feed "})", 200, "saved",
       R"("https://updates.example/feed")"},
      {R"({"release_url":null})", 200, "saved", R"("https://updates.example/feed")"},
      {"{}", 200, "saved", R"("https://updates.example/feed")"},
      {R"({"release_url":"http://127.0.0.1:8/feed"})", 400, "release URL must use HTTPS",
       R"("https://updates.example/feed")"},
      {R"({"release_url":"https://elsewhere.example/feed"})", 400, "",
       R"("https://updates.example/feed")"},
      {"not json", 400, "Invalid JSON payload", R"("https://updates.example/feed")"},
      {R"({"release_url":7})", 400, "Invalid JSON payload", R"("https://updates.example/feed")"},
      {R"({"release_url":""})", 200, "saved", R"("")"},
  };
  for (const Case& c : cases) {
    Reply r = Call("POST", "/api/admin/updates/config", admin_, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message) << c.body;
    } else {
      // An empty message in a row stands for this looser check, which looks for a phrase inside
      // the answer.
      EXPECT_NE(r.Message().find("untrusted release host"), std::string::npos) << r.raw;
    }
    auto row = FeedRow();
    if (!c.stored) {
      EXPECT_FALSE(row) << c.body;
      continue;
    }
    // Fatal, because the lines below dereference the row.
    ASSERT_TRUE(row) << c.body;
    EXPECT_EQ(row->first, *c.stored) << c.body;
    EXPECT_EQ(row->second, 0) << "kept out of the autoloaded options";
  }
}

TEST_F(UpdaterControllerTest, ManualUploadsAreRefusedWithoutAFileOrBeyondTheCeiling) {
  // The upload below has nine bytes, one more than this limit.
  svc_.max_package_bytes = 8;
  Reply none = Call("POST", "/api/admin/updates/apply-manual", admin_, "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.Message(), "请上传有效的升级包文件");

  Reply big = Upload("nabix", "123456789");
  EXPECT_EQ(big.status, 400) << big.raw;
  EXPECT_EQ(big.Message(), "downloaded package exceeds maximum allowed size");
  EXPECT_TRUE(tmp_.Entries().empty()) << "the upload leaves no file behind";

  // Past the route's body limit the same answer, before the body is read.
  http::LocalRequest req;
  // Built by hand because the request only declares its length and carries no body. One byte above
  // the route's limit is enough to be refused.
  req.method = "POST";
  req.target = "/api/admin/updates/apply-manual";
  req.headers.emplace_back("Content-Type",
                           std::string("multipart/form-data; boundary=") + kBoundary);
  req.headers.emplace_back("Authorization", "Bearer " + admin_);
  req.headers.emplace_back("Content-Length", std::to_string(kMaxManualUpdateBodyBytes + 1));
  Reply over = testsupport::ReplyOf(app_.serve_local(req));
  EXPECT_EQ(over.status, 400) << over.raw;
  EXPECT_EQ(over.Message(), "downloaded package exceeds maximum allowed size");
}

// The screen waiting for a restart polls the status of the process that
// still serves: a new executable that never took over is reported there.
TEST_F(UpdaterControllerTest, TheStatusReportsARestartThatFailed) {
  Reply before = Call("GET", "/api/admin/updates/status", admin_);
  EXPECT_EQ(before.body["data"]["restart_pending"], false);
  EXPECT_EQ(before.body["data"]["restart_error"], "");

  // The executable to be replaced is a throwaway file, so the running test binary is not touched.
  testsupport::TempDir bin;
  const std::string exe = (bin.path() / "nabix").string();
  testsupport::WriteText(exe, "old");
  svc_.executable_path = [exe]() -> Result<std::string> { return exe; };
  // Holds the restart in its pending state until the test has looked at it. If a fatal check ends
  // the test early, destroying the promise also makes the future ready, so the starter does not
  // wait forever.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A shared_future can be copied into the closure, which a plain future cannot. The starter
  // blocks until release is set, yet the upload must answer before that, so it has to run outside
  // the request.
  svc_.starter = [released](const std::string&, const std::vector<std::string>&) -> Result<int> {
    released.wait();
    return errors::New("stop here");
  };
  Reply applied = Upload("nabix", "new");
  ASSERT_EQ(applied.status, 200) << applied.raw;
  EXPECT_EQ(applied.body["data"]["restarting"], true);
  Reply pending = Call("GET", "/api/admin/updates/status", admin_);
  EXPECT_EQ(pending.body["data"]["restart_pending"], true);
  EXPECT_EQ(pending.body["data"]["restart_error"], "");

  release.set_value();
  Reply after;
  // The failure is recorded in its own time after the release, hence the polling. The last reply
  // is kept in after, so the error is read from the same answer that first shows the restart as no
  // longer pending.
  EXPECT_TRUE(testsupport::Eventually([&] {
    after = Call("GET", "/api/admin/updates/status", admin_);
    return after.body["data"]["restart_pending"] == false;
  }));
  EXPECT_EQ(after.body["data"]["restart_error"], "new executable did not start: stop here");
  // Read as soon as the pending flag clears, so the old file must be back in place by then.
  EXPECT_EQ(testsupport::ReadText(exe), "old") << "rolled back";
}

TEST_F(UpdaterControllerTest, APackageRequestMustBeJSON) {
  // The first body does not parse; the second parses but has a number where text is needed. Both
  // get the same answer.
  for (const std::string body : {"nope", R"({"product_type":1})"}) {
    Reply r = Call("POST", "/api/admin/updates/apply-package", admin_, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.Message(), "Invalid JSON payload") << body;
  }
}

// The check against a signed feed: the core offer by the build's rule, and
// each offered plugin against the installed ones; installed packages the
// feed does not offer are not listed.
TEST_F(UpdaterControllerTest, TheCheckComparesTheFeedWithWhatIsInstalled) {
  updater::fixture::Signer signer;
  updater::fixture::Feed feed;
  // The feed is served from this machine, so its address becomes the official host. The id "k1"
  // must match the one given to SignedManifest, or the key is not found.
  svc_.anchors = {
      .dev_build = false, .official_host = "127.0.0.1", .keys = {{"k1", signer.PublicBase64()}}};
  svc_.ca_file = feed.ca_file();
  // One plugin is older than the feed's offer and the other is missing from the feed.
  for (const auto& [id, version] : {std::pair{"seo", "1.0.0"}, std::pair{"quiet", "3.0.0"}}) {
    testsupport::WriteText(plugins_.path() / id / "plugin.json",
                           nlohmann::json{{"id", id}, {"name", id}, {"version", version}}.dump());
  }
  // Publishes a manifest at the same path on each call, replacing the last one, and returns the
  // check's data. It leaves dev_build as set. The status check is not fatal because gtest's ASSERT
  // macros need a function that returns void.
  auto offer = [&](const std::string& core_version, bool dev) {
    svc_.anchors.dev_build = dev;
    // Only the manifest is published, not the packages it names, so the check has to succeed
    // without downloading them. The core entry is keyed by the running platform so that an
    // artifact is found for it.
    nlohmann::json doc = {
        {"core",
         {{"version", core_version},
          {"platforms", {{version::Platform(), {{"url", feed.URL("/nabix")}, {"sha256", "ab"}}}}}}},
        {"plugins",
         {{{"id", "seo"}, {"version", "1.1.0"}, {"url", feed.URL("/seo.zip")}},
          {{"id", "fresh"}, {"version", "0.1.0"}}}}};
    feed.Set("/feed", updater::fixture::SignedManifest(doc, "k1", signer));
    Reply r = Call("POST", "/api/admin/updates/check", admin_,
                   nlohmann::json{{"release_url", feed.URL("/feed")}}.dump());
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body["data"];
  };

  const nlohmann::json same = offer(std::string(version::Version), false);
  EXPECT_EQ(same["signature_verified"], true);
  EXPECT_EQ(same["key_id"], "k1");
  EXPECT_EQ(same["core"]["has_update"], false) << "the running version";
  EXPECT_EQ(same["core"]["artifact"]["url"], feed.URL("/nabix"));
  // The same older version gives opposite answers depending on dev_build alone: a production build
  // ignores it, a development build offers it.
  EXPECT_EQ(offer("v0.0.1", false)["core"]["has_update"], false) << "older, production";
  EXPECT_EQ(offer("v0.0.1", true)["core"]["has_update"], true) << "older, development";
  EXPECT_EQ(offer("v99.0.0", false)["core"]["has_update"], true);

  const nlohmann::json& plugins = same["plugins"];
  ASSERT_EQ(plugins.size(), 2u) << "quiet is installed but not offered";
  EXPECT_EQ(plugins[0]["id"], "seo");
  EXPECT_EQ(plugins[0]["installed"], true);
  EXPECT_EQ(plugins[0]["local_version"], "1.0.0");
  // 1.1.0 in the feed against 1.0.0 on disk.
  EXPECT_EQ(plugins[0]["has_update"], true);
  EXPECT_EQ(plugins[1]["id"], "fresh");
  EXPECT_EQ(plugins[1]["installed"], false);
  EXPECT_EQ(plugins[1]["local_version"], "");
  // A plugin that is not installed has nothing to update, even though the feed offers a version.
  EXPECT_EQ(plugins[1]["has_update"], false);
  // A manifest without themes gives an empty array, not null as in the status answer.
  EXPECT_TRUE(same["themes"].is_array() && same["themes"].empty());

  // The host is the official one, so the address passes the host rule and fails only when it is
  // fetched.
  Reply unreachable = Call("POST", "/api/admin/updates/check", admin_,
                           R"({"release_url":"https://127.0.0.1:1/feed"})");
  EXPECT_EQ(unreachable.status, 400);
  // rfind from position 0 tests for a prefix; the rest of the text depends on the connection
  // error.
  EXPECT_EQ(unreachable.Message().rfind("failed to fetch release manifest: ", 0), 0u)
      << unreachable.raw;
}

// The new version's files are installed but it cannot be enabled again:
// no success, and the reason as the message.
TEST_F(UpdaterControllerTest, AnUpdateWhosePluginCannotBeEnabledAgainIsRefused) {
  updater::fixture::Signer signer;
  updater::fixture::Feed feed;
  svc_.anchors = {
      .dev_build = false, .official_host = "127.0.0.1", .keys = {{"k1", signer.PublicBase64()}}};
  svc_.ca_file = feed.ca_file();
  svc_.package_backups_dir = (tmp_root_.path() / "backups").string();
  testsupport::WriteText(plugins_.path() / "seo/plugin.json", R"({"id":"seo","version":"1.0.0"})");
  testsupport::WriteText(plugins_.path() / "seo/backend.js", "");
  // A local object that svc_ will point to, although svc_ outlives it. The fatal check on loading
  // comes before the pointer is set, so leaving there keeps nothing dangling.
  plugin::Manager plugins(plugins_.path().string(), &site_.db());
  ASSERT_OK(plugins.LoadAll());
  svc_.plugin_mgr = &plugins;

  const std::string zip = (tmp_root_.path() / "seo.zip").string();
  // The new version needs a plugin that is not installed, so the package itself is valid and the
  // failure comes only when it is enabled.
  updater::fixture::WriteArchive(
      zip, updater::fixture::ArchiveKind::kZip,
      {{.name = "plugin.json",
        .data = R"({"id":"seo","version":"2.0.0","dependencies":["missing"]})"}});
  // The served package and the digest in the manifest are both taken from these bytes, so they
  // match.
  const std::string bytes = testsupport::ReadText(zip);
  feed.Set("/seo.zip", bytes);
  const nlohmann::json doc = {{"plugins",
                               {{{"id", "seo"},
                                 {"version", "2.0.0"},
                                 {"url", feed.URL("/seo.zip")},
                                 {"sha256", updater::fixture::Sha256Hex(bytes)}}}}};
  feed.Set("/feed", updater::fixture::SignedManifest(doc, "k1", signer));

  Reply r = Call(
      "POST", "/api/admin/updates/apply-package", admin_,
      nlohmann::json{
          {"product_type", "plugin"}, {"product_id", "seo"}, {"release_url", feed.URL("/feed")}}
          .dump());
  EXPECT_EQ(r.status, 400) << r.raw;
  // The first part says how far the update got, and the rest names the plugin and its missing
  // dependency.
  EXPECT_EQ(r.Message(),
            "plugin installed but could not be enabled again: "
            "无法启用插件 'seo'：缺失必要的前置依赖插件 'missing'");
  EXPECT_FALSE(plugins.IsPluginActive("seo"));
  // Must run before the local manager is destroyed. The checks after the pointer was set are
  // non-fatal so that this line is reached; a fatal one would skip it.
  svc_.plugin_mgr = nullptr;
}

}  // namespace
}  // namespace nabix::admin
