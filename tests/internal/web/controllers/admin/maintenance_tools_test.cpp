// The maintenance routes through the guarded administration group: who may
// call which, the health and database figures as JSON, the hot backup as a
// download and the index rebuild.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/http/server.h"
#include "internal/sitetools/sitetools.h"
#include "internal/web/controllers/admin/tools_controller.h"
#include "tests/support/admin_group.h"
#include "tests/support/command.h"
#include "tests/support/expect_ok.h"
#include "tests/support/gate.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_site.h"
#include "tests/support/tmpdir_env.h"

namespace nabix::admin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the tool routes end to end and compares each reply with something measured separately:
// shell commands, file sizes, SQL counts, or the backup opened as a database. Build wires one
// service and one app over the shared site, Admin sends a request into that app, and Data adds the
// checks of a successful reply and hands back its payload. SetUp builds with the site's own
// database path, and a test may build again with another path before it sends anything. Rows added
// through AddPost go straight to the database, so the search index knows nothing of them until a
// rebuild.
class MaintenanceToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = testsupport::AddAccount(site_, "root", "admin");
    Build(site_.config().db_path);
  }

  // May be called again within a test. The old app goes first because its routes were registered
  // with the old service, so no route outlives the service it was given.
  void Build(const std::string& db_path) {
    app_.reset();
    tools_.reset();
    tools_ = std::make_unique<sitetools::Service>(site_.db(), db_path, site_.config().upload_dir);
    app_ = std::make_unique<http::App>();
    http::Group admin = testsupport::GuardedAdminGroup(*app_, site_);
    RegisterToolsRoutes(admin, ToolsServices{.tools = *tools_});
  }

  // An empty token stands for the administrator, so only the tests about roles need to pass one.
  // The path is given without its "/api/admin" prefix.
  http::LocalResponse Admin(const std::string& method, const std::string& path,
                            const std::string& token = "") {
    return app_->serve_local(
        testsupport::AdminRequest(method, "/api/admin" + path, "", token.empty() ? admin_ : token));
  }

  // For calls that must succeed: both the HTTP status and the "code" inside the body are checked,
  // since a reply carries the two separately. Parsing with exceptions off turns a body that is not
  // JSON into a discarded value instead of a parse error.
  json Data(const std::string& method, const std::string& path) {
    http::LocalResponse r = Admin(method, path);
    EXPECT_EQ(r.status, 200) << r.body;
    json body = json::parse(r.body, nullptr, false);
    EXPECT_EQ(body["code"], 0) << r.body;
    return body["data"];
  }

  // The slug doubles as the title and forms the uuid, so each post in a test needs its own slug.
  // The row is written directly and leaves posts_fts untouched.
  void AddPost(const std::string& slug, const std::string& html) {
    models::Post p{.uuid = "uuid-" + slug,
                   .lang = "zh",
                   .status = std::string(models::kStatusPublished),
                   .title = slug,
                   .slug = slug,
                   .content_html = html};
    EXPECT_OK(db::Create(site_.db().WriteDB(), p));
  }

  // A failed query yields -1, which no count can equal, so the caller's comparison fails as well.
  int64_t Int(const std::string& sql) {
    Result<int64_t> n = site_.db().ReadDB().QueryInt(sql);
    EXPECT_OK(n);
    return n.ok() ? *n : -1;
  }

  testsupport::TestSite site_;
  // After the site, whose own folder stays out of it.
  testsupport::TempDir tmp_root_;
  // Declared after tmp_root_ because its path lies inside that folder. Tests read its entries to
  // show that a request left nothing in the temporary folder.
  testsupport::ScopedTmpDir tmp_{tmp_root_.path() / "tmp"};
  std::unique_ptr<sitetools::Service> tools_;
  // Declared after tools_, so it is destroyed before the service its routes use.
  std::unique_ptr<http::App> app_;
  std::string admin_;
};

TEST_F(MaintenanceToolsTest, ViewersReadTheHealthOnlyAndOtherRolesNothingElse) {
  const std::string viewer = testsupport::AddAccount(site_, "watcher", "viewer");
  const std::string editor = testsupport::AddAccount(site_, "writer", "editor");
  struct Case {
    std::string who, token, method, path;
    int status;
    std::string message;  // of a refusal
  };
  // Health is open to all three roles and the other routes to the administrator alone. The
  // viewer's POST is refused with the read-only message while the editor's gets "Permission
  // denied", so the table also shows that the read-only rule speaks first for a viewer who tries
  // to write.
  const std::vector<Case> cases = {
      {"admin", admin_, "GET", "/tools/system-health", 200, ""},
      {"admin", admin_, "GET", "/tools/db-stats", 200, ""},
      {"admin", admin_, "GET", "/tools/db-backup", 200, ""},
      {"admin", admin_, "POST", "/tools/fts-rebuild", 200, ""},
      {"viewer", viewer, "GET", "/tools/system-health", 200, ""},
      {"viewer", viewer, "GET", "/tools/db-stats", 403, "Permission denied"},
      {"viewer", viewer, "GET", "/tools/db-backup", 403, "Permission denied"},
      {"viewer", viewer, "POST", "/tools/fts-rebuild", 403,
       "当前账号为只读角色，无权执行此修改或写入操作"},
      {"editor", editor, "GET", "/tools/system-health", 200, ""},
      {"editor", editor, "GET", "/tools/db-stats", 403, "Permission denied"},
      {"editor", editor, "GET", "/tools/db-backup", 403, "Permission denied"},
      {"editor", editor, "POST", "/tools/fts-rebuild", 403, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + " " + c.method + " " + c.path);
    http::LocalResponse r = Admin(c.method, c.path, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) {
      json body = json::parse(r.body, nullptr, false);
      // The refusal repeats its status as "code" in the body, and clients may read either.
      EXPECT_EQ(body["code"], 403);
      EXPECT_EQ(body["message"], c.message);
    }
  }
}

TEST_F(MaintenanceToolsTest, HealthMatchesTheHostAndTheDatabaseFile) {
  AddPost("one", "<p>x</p>");
  http::LocalResponse r = Admin("GET", "/tools/system-health");
  ASSERT_EQ(r.status, 200) << r.body;
  // An ordered_json keeps the members in the order they were sent. A plain json would sort them by
  // name, and the key comparison below could no longer see the order.
  nlohmann::ordered_json h = nlohmann::ordered_json::parse(r.body, nullptr, false)["data"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : h.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"os", "arch", "runtime_version", "hostname", "num_cpu",
                                      "num_threads", "mem_alloc_mb", "mem_sys_mb", "mem_allocator",
                                      "uptime_seconds", "db_size_bytes", "wal_size_bytes"}));
  EXPECT_EQ(h["os"], "linux");
  EXPECT_EQ(h["hostname"], testsupport::RunCommand("uname -n").value_or("?"));
  // nproc lets the two OMP variables change its answer, so they are unset to get the real
  // processor count. If the command fails, "?" takes its place and cannot match a number.
  EXPECT_EQ(
      std::to_string(h["num_cpu"].get<int>()),
      testsupport::RunCommand("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc").value_or("?"));
  EXPECT_GE(h["num_threads"].get<int>(), 1);
  EXPECT_TRUE(h["mem_alloc_mb"].is_number_float());
  EXPECT_FALSE(h["mem_allocator"].get<std::string>().empty());
  // The sizes are taken after the reply, so nothing may write to the database between the request
  // and these two lines.
  EXPECT_EQ(h["db_size_bytes"], fs::file_size(site_.config().db_path));
  EXPECT_EQ(h["wal_size_bytes"], fs::file_size(site_.config().db_path + "-wal"));
}

TEST_F(MaintenanceToolsTest, DBStatsCountPostsAndUploadBytes) {
  AddPost("one", "<p>a</p>");
  AddPost("two", "<p>b</p>");
  // The file is put on disk without a media row. That is why uploads_size_bytes is 300 below while
  // media_count stays 0: one comes from the folder, the other from the table.
  testsupport::WriteText(fs::path(site_.config().upload_dir) / "images/2026/03/a.png",
                         std::string(300, 'p'));
  json s = Data("GET", "/tools/db-stats");
  EXPECT_EQ(s["db_path"], site_.config().db_path);
  EXPECT_EQ(s["posts_count"], 2);
  EXPECT_EQ(s["published_count"], 2);
  // The posts were inserted without being indexed, so two posts go with zero index rows.
  EXPECT_EQ(s["fts_count"], 0);
  EXPECT_EQ(s["media_count"], 0);
  EXPECT_EQ(s["uploads_size_bytes"], 300);
  EXPECT_EQ(s["db_size_bytes"], fs::file_size(site_.config().db_path));
}

TEST_F(MaintenanceToolsTest, BackupDownloadsOneCheckedFileAndLeavesNoFolder) {
  AddPost("kept", "<p>kept</p>");
  http::LocalResponse r = Admin("GET", "/tools/db-backup");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string name;
  // The pattern holds the file name twice, once plain and once in the extended form. Only the
  // plain one is captured, and the copy is later saved under it.
  EXPECT_TRUE(RE2::FullMatch(
      r.header("Content-Disposition"),
      R"re(attachment; filename="(nabix-backup-\d{8}_\d{6}\.db)"; filename\*=UTF-8''nabix-backup-\d{8}_\d{6}\.db)re",
      &name))
      << r.header("Content-Disposition");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(r.header("Last-Modified").empty());
  // The copy was made beside the database, and nothing is left of it there
  // or in the system's temporary folder.
  const fs::path work = fs::path(site_.config().db_path).parent_path() / "backup-work";
  // The work folder itself stays after the request; only its contents must be gone.
  EXPECT_TRUE(fs::is_directory(work));
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_TRUE(tmp_.Entries().empty());

  testsupport::TempDir got;
  testsupport::WriteText(got.path() / name, r.body);
  testsupport::SQLiteFile copy(got.File(name));
  ASSERT_TRUE(copy.ok());
  // A copy in "delete" mode needs no -wal file beside it, so the one downloaded file is the whole
  // database.
  EXPECT_EQ(copy.Text("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(copy.Text("PRAGMA integrity_check"), "ok");
  // The post was written just before the backup, so finding it shows that recent writes reach the
  // copy. AddPost uses the slug as title, hence "kept" twice.
  EXPECT_EQ(copy.Text("SELECT title FROM posts WHERE slug = 'kept'"), "kept");
}

TEST_F(MaintenanceToolsTest, WithoutADatabasePathFiguresAreZeroAndTheBackupRefused) {
  // Only the service's path is emptied. The site's open database is still passed in, so the
  // statistics route can answer while everything taken from the path reads as zero or empty.
  Build("");
  json h = Data("GET", "/tools/system-health");
  EXPECT_EQ(h["db_size_bytes"], 0);
  EXPECT_EQ(h["wal_size_bytes"], 0);
  json s = Data("GET", "/tools/db-stats");
  EXPECT_EQ(s["db_path"], "");
  EXPECT_EQ(s["db_size_bytes"], 0);
  EXPECT_EQ(s["wal_size_bytes"], 0);

  http::LocalResponse r = Admin("GET", "/tools/db-backup");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body, nullptr, false),
            (json{{"code", 400}, {"message", "未配置数据库路径"}}));
  // The refusal comes without a half-made copy in the temporary folder.
  EXPECT_TRUE(tmp_.Entries().empty());
}

TEST_F(MaintenanceToolsTest, RebuildRestoresTheIndexAndCountsThePosts) {
  AddPost("one", "<p>a</p>");
  AddPost("two", "<p>b</p>");
  AddPost("three", "<p>c</p>");
  // Empties the index explicitly, so whatever is counted afterwards can only come from the
  // rebuild.
  ASSERT_OK(site_.db().WriteDB().Exec("DELETE FROM posts_fts"));
  EXPECT_EQ(Data("POST", "/tools/fts-rebuild"), (json{{"indexed_count", 3}}));
  EXPECT_EQ(Int("SELECT count(*) FROM posts_fts"), 3);
  // The plain and the distinct count together show one index row per post: three rows for two
  // posts would pass the first check and fail this one.
  EXPECT_EQ(Int("SELECT count(DISTINCT post_id) FROM posts_fts"), 3);
}

// While a rebuild runs (held in its first batch) the route answers 409.
TEST_F(MaintenanceToolsTest, RebuildWhileOneRunsAnswersConflict) {
  // At least one post is needed, or there would be no batch in which to hold the rebuild.
  AddPost("one", "<p>a</p>");
  testsupport::Gate gate;
  std::thread running([&] {
    EXPECT_OK(
        tools_->post_index_rebuilds.Run(site_.db(), {.before_write = [&](std::span<const int64_t>) {
                                          gate.Arrive();
                                          gate.Wait();
                                        }}));
  });
  // Without this wait the request could arrive before the rebuild has begun and would then simply
  // succeed.
  ASSERT_TRUE(gate.WaitArrived(1, std::chrono::minutes(1)));
  http::LocalResponse r = Admin("POST", "/tools/fts-rebuild");
  // The gate opens before the thread is joined, since the join would otherwise wait for a rebuild
  // that is itself waiting. The reply is checked only after both steps.
  gate.Open();
  running.join();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json::parse(r.body, nullptr, false),
            (json{{"code", 409}, {"message", "索引重建正在进行中"}}));
  // Once the first run has ended, the route works again, so the conflict does not outlast the
  // rebuild that caused it.
  EXPECT_EQ(Data("POST", "/tools/fts-rebuild"), (json{{"indexed_count", 1}}));
}

}  // namespace
}  // namespace nabix::admin
