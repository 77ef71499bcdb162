// The orphan-media and broken-link routes through the real route table
// (serve_local): who may call them, what their replies hold, how bodies are
// read, and the site's allowed networks reaching the outside checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/netaddr/netaddr.h"
#include "internal/sitetools/files.h"
#include "internal/sitetools/sitetools.h"
#include "internal/web/middlewares/page_cache.h"
#include "internal/web/middlewares/real_ip.h"
#include "router/router.h"
#include "tests/support/admin_group.h"
#include "tests/support/expect_ok.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/route_services.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FakeServer;

// Drives the admin media tools by local calls into an app that holds the full route table, over a
// test site's database and upload directory. Build wires the table from the fixture's members and
// has to run before Admin, which sends a request with the administrator's token unless another is
// given. Upload, AddPost and AddMedia lay out the files and rows a test needs. The tests then
// compare replies, files left on disk and rows left in the database. The app is handed pointers to
// members, so a test that changes the configuration calls Build again.
class MediaToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { admin_ = testsupport::AddAccount(site_, "root", "admin"); }

  // The route table as start-up wires it, with the site's configuration as
  // it stands (its network list parsed as start-up parses it).
  void Build() {
    // The old app goes first, because its routes were given pointers to the tools and the network
    // set that are replaced below.
    app_.reset();
    tools_ = std::make_unique<sitetools::Service>(site_.db(), cfg_.db_path, cfg_.upload_dir);
    app_ = std::make_unique<http::App>();
    Result<netaddr::RangeSet> allowed =
        netaddr::RangeSet::Parse(cfg_.security.fetch_allowed_networks, "network");
    ASSERT_OK(allowed);
    // Moved into a member because the dependencies take its address, which has to stay valid after
    // Build returns.
    allowed_ = std::move(*allowed);
    router::Dependencies deps = services_.Dependencies(cache_);
    deps.tools = tools_.get();
    deps.fetch_allowed_networks = &allowed_;
    deps.downloads = &downloads_;
    deps.client_address = &client_address_;
    router::SetupRoutes(*app_, deps);
  }

  http::LocalResponse Admin(std::string method, std::string target, std::string body = "",
                            std::string token = "") {
    // The target is given without its prefix: "/tools/orphan-media" is sent as
    // "/api/admin/tools/orphan-media". An empty token stands for the administrator, so this helper
    // cannot send a request with an empty token.
    return app_->serve_local(testsupport::AdminRequest(
        std::move(method), "/api/admin" + target, std::move(body), token.empty() ? admin_ : token));
  }

  // With exceptions off, a body that is not JSON parses to a discarded value, so a comparison
  // fails in the test instead of the parse throwing.
  static json Body(const http::LocalResponse& r) { return json::parse(r.body, nullptr, false); }

  // `rel` must be relative: an absolute right-hand side would replace the upload directory in the
  // path join.
  fs::path Upload(const std::string& rel) { return fs::path(cfg_.upload_dir) / rel; }

  int64_t AddPost(const std::string& html) {
    // The counter rises here and the later initializers read the new value, since they are
    // evaluated in order. The first post is therefore "u-1", "g-1", "Post 1" and "p-1".
    models::Post p{.uuid = "u-" + std::to_string(++posts_),
                   .translation_group_id = "g-" + std::to_string(posts_),
                   .status = "published",
                   .title = "Post " + std::to_string(posts_),
                   .slug = "p-" + std::to_string(posts_),
                   .content_html = html};
    EXPECT_OK(db::Create(site_.db().WriteDB(), p));
    return p.id;
  }

  int64_t AddMedia(const std::string& file_path) {
    // Only the row is made, not the file on disk. The name is the last path component, so
    // "/uploads/images/a.png" gives "a.png".
    models::Media m{.file_name = fs::path(file_path).filename().string(), .file_path = file_path};
    EXPECT_OK(db::Create(site_.db().WriteDB(), m));
    return m.id;
  }

  testsupport::TestSite site_;
  // A reference, so a change made here is a change to the site's own configuration. It is bound
  // from site_, which has to be declared before it.
  config::Config& cfg_ = site_.config();
  testsupport::RouteServices services_{site_};
  middlewares::PageCache cache_;
  std::unique_ptr<sitetools::Service> tools_;
  sitetools::DownloadLog downloads_{site_.db()};
  middlewares::ClientAddress client_address_;
  netaddr::RangeSet allowed_;
  // Declared after what its routes point to. Members are destroyed in reverse order, so the app
  // goes before the tools, the download log and the network set.
  std::unique_ptr<http::App> app_;
  std::string admin_;
  int posts_ = 0;
};

TEST_F(MediaToolsTest, OnlyAdministratorsReachTheTools) {
  Build();
  const std::string editor = testsupport::AddAccount(site_, "ed", "editor");
  const std::string viewer = testsupport::AddAccount(site_, "vi", "viewer");
  struct Route {
    std::string method, path, body;
  };
  // Each body is one its route accepts without doing much: an empty path list deletes nothing and
  // "{}" leaves the outside checks off. A 403 therefore comes from the role and not from the
  // input.
  const std::vector<Route> routes = {
      {"GET", "/tools/orphan-media", ""},
      {"POST", "/tools/orphan-media/clean", R"({"paths":[]})"},
      {"POST", "/tools/broken-links", "{}"},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(Admin(r.method, r.path, r.body).status, 200);
    EXPECT_EQ(Admin(r.method, r.path, r.body, editor).status, 403);
    EXPECT_EQ(Admin(r.method, r.path, r.body, viewer).status, 403);
  }
  EXPECT_EQ(Body(Admin("GET", "/tools/orphan-media", "", viewer))["message"], "Permission denied");
}

TEST_F(MediaToolsTest, OrphanScanAnswersItemsAndTheirTotal) {
  Build();
  testsupport::WriteText(Upload("images/a.png"), "12345");
  testsupport::WriteText(Upload("images/used.png"), "1");
  // a.png has a media row but no post that refers to it, while used.png has a reference but no
  // row. Only the first may be listed, which shows that the reference decides and not the row.
  const int64_t row = AddMedia("/uploads/images/a.png");
  AddPost(R"(<img src="/uploads/images/used.png">)");

  http::LocalResponse r = Admin("GET", "/tools/orphan-media");
  EXPECT_EQ(r.status, 200);
  // The whole reply is compared, so an extra or missing field fails too. Both sizes are the five
  // bytes of "12345".
  EXPECT_EQ(Body(r), json({{"code", 0},
                           {"data",
                            {{"orphans",
                              {{{"id", row},
                                {"file_name", "a.png"},
                                {"file_path", "/uploads/images/a.png"},
                                {"file_size", 5},
                                {"in_db", true}}}},
                             {"total_bytes", 5}}}}));

  // With the posts table gone the references cannot be read. The scan has to answer an error,
  // since an empty set of references would list every file in use as an orphan.
  ASSERT_OK(site_.db().WriteDB().Exec("ALTER TABLE posts RENAME TO posts_gone"));
  r = Admin("GET", "/tools/orphan-media");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r), json({{"code", 500}, {"message", "读取文章引用失败"}}));
}

TEST_F(MediaToolsTest, CleanReadsAListOfPaths) {
  Build();
  struct Case {
    std::string body;
    int status;
    int64_t deleted_count;  // with status 200
  };
  // The order matters: the file must still be there when the last case names it twice. The wrong
  // shapes answer 400, while a missing "paths" counts as an empty list.
  const std::vector<Case> cases = {
      {"", 400, 0},
      {"not json", 400, 0},
      {R"(["/uploads/a.png"])", 400, 0},
      {R"({"paths":"/uploads/a.png"})", 400, 0},
      {R"({"paths":[1]})", 400, 0},
      {"{}", 200, 0},
      {R"({"paths":["/uploads/../config.yaml"]})", 200, 0},
      {R"({"paths":["/uploads/a.png", "/uploads/a.png"]})", 200, 1},
  };
  testsupport::WriteText(Upload("a.png"), "abc");
  // The file that the path climbing out of the uploads with ".." aims at. It has to survive, and
  // that case still answers 200 with nothing deleted.
  testsupport::WriteText(site_.dir() / "config.yaml", "db: x");
  AddMedia("/uploads/a.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::LocalResponse r = Admin("POST", "/tools/orphan-media/clean", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.body, "");
      continue;
    }
    // The repeated path is counted once: one deletion and the three bytes of "abc", not two and
    // six.
    EXPECT_EQ(Body(r), json({{"code", 0},
                             {"data",
                              {{"deleted_count", c.deleted_count},
                               {"freed_bytes", c.deleted_count == 0 ? 0 : 3}}}}));
  }
  EXPECT_FALSE(fs::exists(Upload("a.png")));
  EXPECT_TRUE(fs::exists(site_.dir() / "config.yaml"));
  EXPECT_EQ(*site_.db().ReadDB().QueryInt("SELECT COUNT(*) FROM media"), 0);
}

TEST_F(MediaToolsTest, SelectAllKeepsTheRepositorysFilesDownloadable) {
  Build();
  testsupport::WriteText(Upload("files/2026/01/tool.zip"), "tool-bytes");
  testsupport::WriteText(Upload("images/stray.png"), "x");
  models::RepoFile file{.file_name = "tool.zip",
                        .file_path = "/uploads/files/2026/01/tool.zip",
                        .stored_name = "tool.zip",
                        .slug = "tool",
                        .mime_type = "application/zip"};
  // This row is what ties the zip to the repository. The file has no media row and no post refers
  // to it, so nothing else keeps it off the orphan list.
  ASSERT_OK(db::Create(site_.db().WriteDB(), file));

  // "Select all": every listed path, and the repository file's path sent
  // anyway.
  json paths = json::array({"/uploads/files/2026/01/tool.zip"});
  const json listed = Body(Admin("GET", "/tools/orphan-media"));
  for (const json& item : listed["data"]["orphans"]) {
    EXPECT_NE(item["file_path"], "/uploads/files/2026/01/tool.zip");
    paths.push_back(item["file_path"]);
  }
  http::LocalResponse r =
      Admin("POST", "/tools/orphan-media/clean", json({{"paths", paths}}).dump());
  EXPECT_EQ(r.status, 200);
  // Two paths are sent, the zip and stray.png, but only the second is deleted.
  EXPECT_EQ(Body(r)["data"]["deleted_count"], 1);
  EXPECT_FALSE(fs::exists(Upload("images/stray.png")));

  http::LocalRequest download;
  // The download goes by the slug and carries no token. Getting the bytes back shows that both the
  // row and the file outlived the clean.
  download.target = "/d/tool";
  http::LocalResponse got = app_->serve_local(download);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "tool-bytes");
}

TEST_F(MediaToolsTest, OutsideChecksAskForTheFlagAndKeepToTheSitesNetworks) {
  // Answers every request with 404 and records it, so a check that goes out is both reported as
  // broken and countable.
  FakeServer server(
      [](const testsupport::RecordedRequest&, FakeServer::Conn& conn) { conn.Reply(404); });
  const std::string url = server.URL("/gone");
  const int64_t post = AddPost("<a href=\"" + url + "\">x</a>");
  struct Case {
    std::vector<std::string> allowed;  // security.fetch_allowed_networks
    std::string body;
    bool requested;
    std::string reason;  // a part of it; empty: nothing reported
  };
  // The first four bodies do not ask for outside checks, and a malformed body or a string flag
  // still answers 200. The next two ask, but loopback is not in the allowed list, so the link is
  // reported without a request. Only the last one reaches the server.
  const std::vector<Case> cases = {
      {{"127.0.0.1"}, "", false, ""},
      {{"127.0.0.1"}, "not json", false, ""},
      {{"127.0.0.1"}, R"({"check_external":"yes"})", false, ""},
      {{"127.0.0.1"}, R"({"check_external":false})", false, ""},
      {{}, R"({"check_external":true})", false, "refused to connect to 127.0.0.1 (loopback)"},
      {{"10.0.0.0/8"}, R"({"check_external":true})", false, "(loopback)"},
      {{"127.0.0.1"}, R"({"check_external":true})", true, "HTTP 404"},
  };
  // A running total, because the server keeps its recorded requests from one case to the next.
  size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " with " + json(c.allowed).dump());
    // Set before Build, which parses this list into the set that the routes use.
    cfg_.security.fetch_allowed_networks = c.allowed;
    Build();
    http::LocalResponse r = Admin("POST", "/tools/broken-links", c.body);
    EXPECT_EQ(r.status, 200);
    json data = Body(r)["data"];
    EXPECT_EQ(data["scanned_posts"], 1);
    if (c.requested) ++asked;
    EXPECT_EQ(server.Requests().size(), asked);
    if (c.reason.empty()) {
      EXPECT_EQ(data["broken"], json::array());
      continue;
    }
    ASSERT_EQ(data["broken"].size(), 1u);
    const json& item = data["broken"][0];
    EXPECT_EQ(item["post_id"], post);
    EXPECT_EQ(item["post_title"], "Post 1");
    EXPECT_EQ(item["url"], url);
    EXPECT_EQ(item["type"], "external");
    EXPECT_NE(item["reason"].get<std::string>().find(c.reason), std::string::npos)
        << item["reason"];
  }
}

}  // namespace
}  // namespace nabix::admin
