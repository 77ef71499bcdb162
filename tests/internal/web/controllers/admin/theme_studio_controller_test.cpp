// The theme studio routes through the whole pipeline (serve_local) behind the
// bearer and read-only guards, over a copy of the default theme.
#include "internal/web/controllers/admin/theme_studio_controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/ai/engine.h"
#include "internal/bus/events.h"
#include "internal/copilot/copilot.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/http/server.h"
#include "internal/theme/engine.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/middlewares/page_cache.h"
#include "tests/internal/ai/fake_provider.h"
#include "tests/internal/copilot/fake_engine.h"
#include "tests/support/admin_group.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Reply;

// What the editor's writing assistant also answers while AI is off.
constexpr const char* kAIDisabled =
    "AI service is disabled or API Key is not configured. Please enable it in Admin Settings "
    "first.";

// gtest builds a fresh fixture for each test, so a test may change, link or delete files in its
// copy of the theme and leave the source tree as it was. Requests run in-process through app_,
// while the assertions look straight at the disk, at mgr_ and at the page cache behind the same
// routes.
class ThemeStudioTest : public ::testing::Test {
 protected:
  // The order counts. The theme has to be on disk before a manager is opened on it by name,
  // WithCopilot has to fill the services before the routes are registered with them, and the
  // accounts come from the site's database.
  void SetUp() override {
    const char* src = std::getenv("NABIX_SOURCE_DIR");
    // An fs::path made from a null pointer is undefined behaviour, so an unset variable has to
    // stop here. A fatal failure in SetUp also makes gtest skip the test body.
    ASSERT_NE(src, nullptr);
    theme_ = fs::path(site_.themes_dir()) / "default";
    // Without the recursive option fs::copy takes just the files lying directly in the folder, and
    // views and assets would be missing.
    fs::copy(fs::path(src) / "themes/default", theme_, fs::copy_options::recursive);
    auto mgr =
        theme::NewManager(site_.themes_dir(), "default", &site_.db(), &site_.options(), nullptr);
    ASSERT_OK(mgr);
    mgr_ = std::move(*mgr);
    admin_ = AddUser("admin", "admin");
    editor_ = AddUser("editor", "editor");
    viewer_ = AddUser("viewer", "viewer");
    http::Group admin = testsupport::GuardedAdminGroup(app_, site_);
    // The pointers lead to fixture members, so they stay good for as long as a test sends
    // requests. The copilot and AI engine fields are left at their defaults here; a derived
    // fixture sets one of them in WithCopilot.
    ThemeStudioServices services{.files = files_,
                                 .theme_mgr = mgr_.get(),
                                 .site_changed = &site_changed_,
                                 .jwt_secret = testsupport::TestSite::kDefaultSecret};
    WithCopilot(services);
    RegisterThemeStudioRoutes(admin, services);
    // Ties the cache to the same event object the routes were given. Without this link a save
    // could not empty the cache, and the MISS expected after it would read HIT.
    cache_.Subscribe(site_changed_);
    // A cached public page, to see the studio empty the cache.
    app_.group("/pub", {cache_.Handler()}).get("/page", [](http::Context& ctx) {
      ctx.set_content_type("text/html; charset=utf-8");
      ctx.set_status(200);
      ctx.write("<p>page</p>");
    });
  }

  // Fixtures of the copilot give it a service or an engine here.
  virtual void WithCopilot(ThemeStudioServices&) {}

  // What comes back is the bearer token for the new account, ready to be passed to Call.
  std::string AddUser(const std::string& name, const std::string& role) {
    return testsupport::AddAccount(site_, name, role);
  }

  // An empty token stands for the administrator's, so this helper cannot send a request without
  // credentials. Content-Type goes out just with a body, which leaves a POST without one looking
  // like that of a client that sends nothing.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             std::string token = "") {
    if (token.empty()) token = admin_;
    http::LocalRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Authorization", "Bearer " + token);
    http::LocalResponse res = app_.serve_local(req);
    return testsupport::ReplyOf(res);
  }

  // Both a probe and a fill: a MISS stores the page, so the next call reads HIT until something
  // flushes the cache. Tests rely on this to set up the state before the step they check. A
  // missing header gives an empty string, which matches neither word.
  std::string PublicCache() {
    http::LocalRequest req;
    req.method = "GET";
    req.target = "/pub/page";
    http::LocalResponse res = app_.serve_local(req);
    auto it = res.headers.find("X-Cache");
    return it == res.headers.end() ? "" : it->second;
  }

  // The content has to be valid UTF-8, because dump() throws on other bytes. An empty token is
  // passed on and becomes the administrator's in Call.
  Reply Save(const std::string& path, const std::string& content, const std::string& token = "") {
    return Call("POST", "/api/admin/themes/default/file",
                json{{"path", path}, {"content", content}}.dump(), token);
  }

  // Declared first, so it is in place before the site and the routes are built and goes last when
  // the members are destroyed in reverse order.
  testsupport::LogCapture log_;
  testsupport::TestSite site_;
  // Built from site_, so it has to stay declared after it.
  const theme::ThemeFSService files_{site_.themes_dir()};
  fs::path theme_;
  // Stands before app_ on purpose of lifetime: members end in reverse order, so the routes holding
  // the raw pointer are gone before the manager is.
  std::unique_ptr<theme::Manager> mgr_;
  middlewares::PageCache cache_;
  bus::SiteChanged site_changed_;
  http::App app_;
  std::string admin_, editor_, viewer_;
};

TEST_F(ThemeStudioTest, FileTreeAndReads) {
  testsupport::WriteText(theme_ / ".env", "X=1");
  testsupport::WriteText(theme_ / ".git/HEAD", "x");
  // One byte over the limit: 2 * 1024 * 1024 + 1 = 2,097,153 bytes.
  testsupport::WriteText(theme_ / "assets/big.txt", std::string(2 * 1024 * 1024 + 1, 'x'));
  // The link's name lies inside the theme but its target does not. The tree has to leave it out,
  // and reading it below has to fail as a traversal.
  fs::create_symlink(fs::path(site_.dir()) / "data/cms.db", theme_ / "assets/db.sqlite");
  Reply tree = Call("GET", "/api/admin/themes/default/files");
  ASSERT_EQ(tree.status, 200) << tree.raw;
  // Searching the raw text finds a hidden name at whatever depth of the tree it might turn up.
  EXPECT_EQ(tree.raw.find(".env"), std::string::npos);
  EXPECT_EQ(tree.raw.find(".git"), std::string::npos);
  EXPECT_EQ(tree.raw.find("db.sqlite"), std::string::npos);
  const json data = tree.body["data"];
  EXPECT_EQ(data[0]["name"], "assets");
  // By name alone the views folder would come after theme.toml, so a file in last place shows that
  // folders are listed before files.
  EXPECT_EQ(data.back()["name"], "theme.toml");
  // Compared as raw text because the parsed json sorts its keys and would hide their order. The
  // first object starts one character after the opening bracket. If neither text is found the
  // sides are npos and npos + 1, which wraps to 0, so the check still fails.
  EXPECT_EQ(tree.raw.find("{\"name\":\"assets\",\"path\":\"assets\",\"is_dir\":true,\"size\":"),
            tree.raw.find("[{") + 1);

  const std::string index = testsupport::ReadText(theme_ / "views/index.html");
  // A leading slash names the same file, and the answer gives the path back as it was sent. The
  // viewer's token shows that reading needs no write role.
  for (const char* path : {"views/index.html", "/views/index.html"}) {
    Reply r = Call("GET", std::string("/api/admin/themes/default/file?path=") + path, "", viewer_);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body["data"]["content"], index);
    EXPECT_EQ(r.body["data"]["path"], path);
  }
  // Refusals of the two read routes, with their exact messages. They answer 400 even where a file
  // or theme is missing, not 404. The path "/" resolves to the theme folder itself and is refused
  // as a directory.
  struct Case {
    std::string target, message;
  } cases[] = {
      {"/api/admin/themes/default/file?path=views/../../x",
       "security check failed: path traversal attempt detected"},
      {"/api/admin/themes/default/file?path=../x",
       "security check failed: path traversal attempt detected"},
      {"/api/admin/themes/default/file?path=.snapshots/a",
       "access to .snapshots directory is restricted"},
      {"/api/admin/themes/default/file?path=/", "cannot read a directory"},
      {"/api/admin/themes/default/file?path=nope.html", "file not found: nope.html"},
      {"/api/admin/themes/default/file", "path parameter is required"},
      {"/api/admin/themes/default/file?path=assets/big.txt",
       "file exceeds max editable size (2MB)"},
      {"/api/admin/themes/default/file?path=assets/db.sqlite",
       "security check failed: path traversal attempt detected"},
      {"/api/admin/themes/a.b/files",
       "invalid theme ID: must contain only letters, numbers, hyphens and underscores"},
      {"/api/admin/themes/nope/files", "theme 'nope' directory does not exist"},
  };
  for (const Case& c : cases) {
    Reply r = Call("GET", c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.Message(), c.message) << c.target;
  }
}

TEST_F(ThemeStudioTest, SavesCheckWriteAndRefresh) {
  // A cached page before the save.
  EXPECT_EQ(PublicCache(), "MISS");
  EXPECT_EQ(PublicCache(), "HIT");

  // The block is left open, so the template check has to refuse the text before a file is created.
  Reply bad = Save("views/new.html", "{% block x %}");
  EXPECT_EQ(bad.status, 400);
  // rfind with position 0 can match just at the start, so a result of 0 means "begins with". The
  // parser's own wording after the prefix is left open.
  EXPECT_EQ(bad.Message().rfind("Template syntax error: ", 0), 0u) << bad.raw;
  EXPECT_FALSE(fs::exists(theme_ / "views/new.html"));
  EXPECT_EQ(PublicCache(), "HIT");  // a refusal flushes nothing

  EXPECT_EQ(Save("views/parts/new.html",
                 "{% extends \"layouts/base.html\" %}{% block content %}x{% endblock %}")
                .status,
            200);
  EXPECT_TRUE(fs::exists(theme_ / "views/parts/new.html"));

  const std::string manifest = testsupport::ReadText(theme_ / "theme.toml");
  // An array that is not closed. The manifest on disk has to stay as it was, byte for byte, since
  // the active theme is read from it.
  Reply toml = Save("theme.toml", "name = [");
  EXPECT_EQ(toml.Message().rfind("TOML syntax error: ", 0), 0u) << toml.raw;
  EXPECT_EQ(testsupport::ReadText(theme_ / "theme.toml"), manifest);

  std::string changed = manifest;
  const size_t at = changed.find("#2563eb");
  // Needed before the replace, which throws when handed npos. The 7 there is the length of
  // "#2563eb".
  ASSERT_NE(at, std::string::npos);
  changed.replace(at, 7, "#abcdef");
  // The three bytes EF BB BF are the UTF-8 byte order mark some editors put in front of a text.
  // The editor's token shows that this role may save.
  Reply ok = Save("theme.toml", "\xEF\xBB\xBF" + changed, editor_);
  EXPECT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.Message(), "File saved successfully");
  EXPECT_EQ(testsupport::ReadText(theme_ / "theme.toml"), changed);  // the mark is dropped
  // Asks the manager and not the disk: the new colour is there just if the save also loaded the
  // active theme again.
  auto active = mgr_->GetActiveTheme();
  ASSERT_TRUE(active && active->config);
  EXPECT_EQ(active->config->at("primary_color").as_text(), "#abcdef");
  EXPECT_EQ(PublicCache(), "MISS");

  // The read-only guard has to stop the viewer before the file is written, so both the status and
  // the disk are checked.
  EXPECT_EQ(Save("assets/x.css", "a{}", viewer_).status, 403);
  EXPECT_FALSE(fs::exists(theme_ / "assets/x.css"));
  // A body without a path and a body that is no object get the same answer.
  EXPECT_EQ(Call("POST", "/api/admin/themes/default/file", "{\"content\":\"x\"}").Message(),
            "Invalid request body or path is empty");
  EXPECT_EQ(Call("POST", "/api/admin/themes/default/file", "[1]").Message(),
            "Invalid request body or path is empty");

  // No write through a link to a file outside the theme.
  testsupport::WriteText(fs::path(site_.dir()) / "config.yaml", "jwt_secret: s\n");
  fs::create_symlink(fs::path(site_.dir()) / "config.yaml", theme_ / "assets/config.yaml");
  // A check of the path's text alone would let this pass, because no part of "assets/config.yaml"
  // climbs out of the theme. The target's content is read back to show that the link was not
  // followed.
  EXPECT_EQ(Save("assets/config.yaml", "jwt_secret: mine\n").status, 400);
  EXPECT_EQ(testsupport::ReadText(fs::path(site_.dir()) / "config.yaml"), "jwt_secret: s\n");
}

TEST_F(ThemeStudioTest, Commits) {
  const std::string index = testsupport::ReadText(theme_ / "views/index.html");
  // The sound file stands before the broken one, so the first change has to be undone too, not
  // just the entry that failed.
  json failing = {{"files",
                   {{{"path", "views/index.html"}, {"content", "changed"}},
                    {{"path", "views/broken.html"}, {"content", "{% if %}"}}}}};
  Reply r = Call("POST", "/api/admin/themes/default/commit", failing.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.Message().rfind("Validation failed for views/broken.html: Template syntax error: ", 0), 0u)
      << r.raw;
  EXPECT_TRUE(r.Message().ends_with("(rolled back)"));
  EXPECT_EQ(testsupport::ReadText(theme_ / "views/index.html"), index);
  EXPECT_FALSE(fs::exists(theme_ / "views/broken.html"));
  // Its snapshot stays listed and equals the theme.
  json snaps = Call("GET", "/api/admin/themes/default/snapshots").body["data"];
  ASSERT_EQ(snaps.size(), 1u);
  // The note counts the entries of the commit, here two, whether or not they end up applied.
  EXPECT_EQ(snaps[0]["note"], "Studio Commit: 2 files modified");
  // Read from the snapshot's own folder under .snapshots, this shows that the copy was taken
  // before the first file was changed.
  EXPECT_EQ(testsupport::ReadText(theme_ / ".snapshots" / snaps[0]["id"].get<std::string>() /
                                  "views/index.html"),
            index);

  // A write that fails midway (a folder where a file goes) restores the
  // snapshot: the first file's change is undone.
  json midway = {{"files",
                  {{{"path", "views/index.html"}, {"content", "changed"}},
                   {{"path", "views/layouts"}, {"content", "x"}}}}};
  // "x" is a valid template, so this commit gets past the syntax check and fails at the write
  // itself, where views/layouts is already a folder.
  r = Call("POST", "/api/admin/themes/default/commit", midway.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Message(),
            "Validation failed for views/layouts: failed to write file: is a directory (rolled "
            "back)");
  EXPECT_EQ(testsupport::ReadText(theme_ / "views/index.html"), index);
  EXPECT_TRUE(fs::is_directory(theme_ / "views/layouts"));

  // A view may extend a layout that the same commit adds before it.
  json good = {
      {"files",
       {{{"path", "views/layouts/plain.html"},
         {"content", "<main>{% block content %}{% endblock %}</main>"}},
        {{"path", "views/plain.html"},
         {"content", "{% extends \"layouts/plain.html\" %}{% block content %}p{% endblock %}"}}}}};
  r = Call("POST", "/api/admin/themes/default/commit", good.dump(), editor_);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Message(), "Theme files committed successfully");
  // The commit answers with snapshot_id at the top level, while the snapshots route puts it under
  // "data".
  const std::string id = r.body["snapshot_id"];
  EXPECT_TRUE(fs::exists(theme_ / "views/plain.html"));
  snaps = Call("GET", "/api/admin/themes/default/snapshots").body["data"];
  // One snapshot from each of the three commits above, the two rolled back ones included. The
  // newest comes first, so the id just returned is at index 0.
  ASSERT_EQ(snaps.size(), 3u);
  EXPECT_EQ(snaps[0]["id"], id);

  // A missing list, an empty one, one of the wrong type and a body that is no JSON are answered
  // alike.
  for (const char* body : {"{}", "{\"files\":[]}", "{\"files\":3}", "x"}) {
    EXPECT_EQ(Call("POST", "/api/admin/themes/default/commit", body).Message(),
              "Files list cannot be empty")
        << body;
  }
}

TEST_F(ThemeStudioTest, SnapshotsAndRestore) {
  Reply a = Call("POST", "/api/admin/themes/default/snapshots", "{\"note\":\"first\"}");
  Reply b = Call("POST", "/api/admin/themes/default/snapshots");  // no body: no note
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(b.status, 200) << b.raw;
  const std::string first = a.body["data"]["snapshot_id"];
  // The two snapshots are taken right after each other, so their ids must differ even for requests
  // moments apart.
  EXPECT_NE(first, b.body["data"]["snapshot_id"].get<std::string>());

  // One file is removed and one added, so the restore has to do both halves: bring back what is
  // gone and take away what the snapshot did not have. Copying the snapshot over the theme would
  // leave extra.txt behind.
  fs::remove(theme_ / "views/404.html");
  testsupport::WriteText(theme_ / "extra.txt", "x");
  Reply restore = Call("POST", "/api/admin/themes/default/snapshots/restore",
                       json{{"snapshot_id", first}}.dump());
  ASSERT_EQ(restore.status, 200) << restore.raw;
  EXPECT_EQ(restore.Message(), "Theme restored from snapshot successfully");
  EXPECT_TRUE(fs::exists(theme_ / "views/404.html"));
  EXPECT_FALSE(fs::exists(theme_ / "extra.txt"));
  EXPECT_FALSE(fs::exists(theme_ / "meta.json"));

  EXPECT_EQ(Call("POST", "/api/admin/themes/default/snapshots/restore", "{}").Message(),
            "Snapshot ID is required");
  // An id of the right form that names no snapshot gets its own message, apart from the one for a
  // missing id.
  EXPECT_EQ(
      Call("POST", "/api/admin/themes/default/snapshots/restore", "{\"snapshot_id\":\"snap_1\"}")
          .Message(),
      "snapshot 'snap_1' not found");
  EXPECT_EQ(Call("POST", "/api/admin/themes/default/snapshots", "", viewer_).status, 403);
}

TEST_F(ThemeStudioTest, CreateFromStarter) {
  Reply r = Call("POST", "/api/admin/themes/create", "{\"id\":\"blog\",\"name\":\"Blog\"}");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Message(), "Theme created successfully");
  EXPECT_EQ(r.body["theme_id"], "blog");
  const fs::path blog = fs::path(site_.themes_dir()) / "blog";
  // A binary file has to arrive unchanged, although text files have their paths rewritten on the
  // way.
  EXPECT_EQ(testsupport::ReadText(blog / "assets/images/logo.png"),
            testsupport::ReadText(theme_ / "assets/images/logo.png"));
  // A path left pointing at /themes/default/ would make the new theme load its assets from the one
  // it was copied from.
  for (const auto& entry : fs::recursive_directory_iterator(blog)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(testsupport::ReadText(entry.path()).find("/themes/default/"), std::string::npos)
          << entry.path();
    }
  }
  EXPECT_NE(testsupport::ReadText(blog / "theme.toml").find("version = \"1.0.0\""),
            std::string::npos);
  // The manifest still reads as a theme.
  ASSERT_OK(mgr_->ActivateTheme("blog"));
  EXPECT_EQ(mgr_->GetActiveTheme()->name, "blog");

  // Read again before the second create, so that the comparison after the refusal shows the
  // existing theme was not overwritten.
  const std::string manifest = testsupport::ReadText(blog / "theme.toml");
  r = Call("POST", "/api/admin/themes/create", "{\"id\":\"blog\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Message(), "theme 'blog' already exists");
  EXPECT_EQ(testsupport::ReadText(blog / "theme.toml"), manifest);
  EXPECT_EQ(Call("POST", "/api/admin/themes/create", "{}").Message(), "Theme ID is required");
}

TEST_F(ThemeStudioTest, PreviewTokenAndCopilot) {
  Reply r = Call("GET", "/api/admin/studio/preview-token", "", viewer_);
  ASSERT_EQ(r.status, 200) << r.raw;
  const std::string token = r.body["data"]["preview_token"];
  // Parsed with the secret the routes were given, so a token signed with a different one would
  // fail here.
  Result<middlewares::JWTClaims> claims =
      middlewares::ParseToken(testsupport::TestSite::kDefaultSecret, token);
  ASSERT_OK(claims);
  EXPECT_EQ(claims->scope, "studio_preview");
  EXPECT_EQ(claims->username, "studio-preview");
  EXPECT_EQ(claims->role, "preview");
  // Both are optional and are read through on the next line, so an absent one has to stop the
  // test.
  ASSERT_TRUE(claims->expires_at && claims->issued_at);
  // The times are in seconds: 2 * 60 * 60 = 7200, two hours.
  EXPECT_EQ(*claims->expires_at - *claims->issued_at, 7200);
  // The signature is good and the token has not expired, yet the preview scope must not open the
  // administration routes.
  EXPECT_NE(Call("GET", "/api/admin/themes/default/files", "", token).status, 200);

  // This fixture sets neither a copilot nor an AI engine. The same answer for an empty, a good and
  // an unreadable body shows that the missing engine is reported ahead of faults in the body.
  for (const char* body : {"", "{\"prompt\":\"make it blue\"}", "not json"}) {
    Reply c = Call("POST", "/api/admin/themes/default/copilot", body);
    EXPECT_EQ(c.status, 400);
    EXPECT_EQ(c.Message(), "AI Engine is not available");
  }
}

// The copilot route over a scripted engine.
class CopilotRouteTest : public ThemeStudioTest {
 protected:
  // SetUp calls this after the whole object is built, so the override is reached and copilot_
  // already exists. From the base constructor neither would hold.
  void WithCopilot(ThemeStudioServices& services) override { services.copilot = &copilot_; }

  Reply Ask(const json& body, const std::string& theme = "default", std::string token = "") {
    return Call("POST", "/api/admin/themes/" + theme + "/copilot", body.dump(), std::move(token));
  }

  // Has to stay declared before copilot_, which is given its address.
  copilot::testing::FakeCopilotEngine engine_;
  copilot::CopilotService copilot_{&engine_, files_, nullptr};
};

TEST_F(CopilotRouteTest, RefusedRequests) {
  // The last three bodies do hold a prompt. One field of the wrong type spoils the whole body,
  // which is then answered as if the prompt were missing.
  for (const char* body : {"", "not json", "[1]", "{}", R"({"prompt":""})", R"({"prompt":5})",
                           R"({"prompt":"x","images":3})", R"({"prompt":"x","page_id":"a"})",
                           R"({"prompt":"x","context_files":"a"})"}) {
    Reply r = Call("POST", "/api/admin/themes/default/copilot", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.Message(), "Prompt is required") << body;
  }
  EXPECT_EQ(Ask({{"prompt", "x"}}, "default", viewer_).status, 403);
  // Covers the requests above together, the viewer's included: a refusal must not cost a call to
  // the engine.
  EXPECT_TRUE(engine_.Calls().empty());

  engine_.enabled = false;
  Reply off = Ask({{"prompt", "x"}});
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.body["code"], 400);
  EXPECT_EQ(off.Message(), kAIDisabled);
  engine_.enabled = true;
  // A failure of the engine itself is a 500 that carries its message, unlike the 400 for a request
  // that is refused beforehand.
  engine_.Fail("provider down");
  Reply failed = Ask({{"prompt", "x"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Message(), "AI generation failed: provider down");
  EXPECT_EQ(Call("POST", "/api/admin/themes/nope/copilot", R"({"prompt":"x"})").Message(),
            "failed to scan theme files: theme 'nope' directory does not exist");
}

TEST_F(CopilotRouteTest, AnswersWithTheResponseAndRefreshesWhatItChanged) {
  // Blanks are a prompt; the unused keys and unknown ones are accepted.
  EXPECT_EQ(PublicCache(), "MISS");
  // The scripted answer has no "changes" key. The response still has to carry it as an empty
  // array, with "applied" false.
  engine_.Reply({{"explanation", "nothing"}});
  Reply none = Ask({{"prompt", "  "},
                    {"context_files", {"views/index.html"}},
                    {"apply", false},
                    {"images", {{{"mime_type", "image/png"}, {"data", "AAAA"}}}},
                    {"extra", 1}});
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.body["code"], 0);
  EXPECT_EQ(none.body["data"],
            json({{"explanation", "nothing"}, {"changes", json::array()}, {"applied", false}}));
  ASSERT_EQ(engine_.Calls().size(), 1u);
  // Three blanks stand before the line break: one belongs to the label, two are the prompt itself,
  // so the prompt is passed on untrimmed.
  EXPECT_TRUE(engine_.Calls()[0].user_prompt.ends_with("\nUser Instruction:   \n"));
  EXPECT_EQ(engine_.Calls()[0].images, 1u);
  EXPECT_EQ(PublicCache(), "HIT");  // nothing applied: nothing flushed

  // Applied on the active theme: activated again, pages flushed.
  std::string manifest = testsupport::ReadText(theme_ / "theme.toml");
  const size_t at = manifest.find("#2563eb");
  ASSERT_NE(at, std::string::npos);
  manifest.replace(at, 7, "#abcdef");
  engine_.Reply(
      {{"explanation", "pink"}, {"changes", {{{"path", "theme.toml"}, {"content", manifest}}}}});
  Reply applied = Ask({{"prompt", "pink"}}, "default", editor_);
  ASSERT_EQ(applied.status, 200) << applied.raw;
  const json data = applied.body["data"];
  EXPECT_EQ(data["applied"], true);
  // The id shows that a snapshot was taken for the applied change, so it can be restored later.
  EXPECT_TRUE(data["snapshot_id"].get<std::string>().starts_with("snap_"));
  EXPECT_EQ(data["changes"][0]["path"], "theme.toml");
  EXPECT_EQ(data["changes"][0]["action"], "modify");
  auto active = mgr_->GetActiveTheme();
  ASSERT_TRUE(active && active->config);
  EXPECT_EQ(active->config->at("primary_color").as_text(), "#abcdef");
  // The MISS proves the flush and stores the page again; the HIT confirms that, so the next flush
  // can be told apart.
  EXPECT_EQ(PublicCache(), "MISS");
  EXPECT_EQ(PublicCache(), "HIT");

  // Applied on another theme: flushed, the active theme left as it is.
  fs::copy(theme_, fs::path(site_.themes_dir()) / "other", fs::copy_options::recursive);
  engine_.Reply({{"changes", {{{"path", "assets/css/style.css"}, {"content", "a{}"}}}}});
  Reply other = Ask({{"prompt", "plain"}}, "other");
  ASSERT_EQ(other.status, 200) << other.raw;
  EXPECT_EQ(other.body["data"]["applied"], true);
  EXPECT_EQ(testsupport::ReadText(fs::path(site_.themes_dir()) / "other/assets/css/style.css"),
            "a{}");
  // Compares the active theme with the one fetched before this request, so activating again for a
  // change to a different theme would show up here.
  EXPECT_EQ(mgr_->GetActiveTheme(), active);
  EXPECT_EQ(PublicCache(), "MISS");
}

// The route over the real AI engine, which builds the copilot itself.
class CopilotEngineRouteTest : public ThemeStudioTest {
 protected:
  // The provider has to run first, because its URL goes into the configuration. Just ai_eng is
  // set, which leaves the copilot to be built behind the route. The engine starts disabled so that
  // the test can see that answer before switching it on.
  void WithCopilot(ThemeStudioServices& services) override {
    provider_ = testsupport::StartFakeProvider([this](const testsupport::RecordedRequest&,
                                                      testsupport::FakeServer::Conn& c) {
      std::lock_guard lock(mu_);
      // The model's answer is JSON inside JSON: content_ is dumped to text and placed as a string
      // in the message. It is read when a request arrives, so a test may set it after SetUp.
      c.Reply(200, json{{"choices",
                         {{{"message", {{"role", "assistant"}, {"content", content_.dump()}}}}}}}
                       .dump());
    });
    engine_ = std::make_unique<ai::Engine>(&site_.db());
    models::AIConfig config = testsupport::OpenAIConfig(provider_->URL("/v1"), "k");
    config.enabled = false;
    engine_->UpdateConfig(config);
    services.ai_eng = engine_.get();
  }

  // Runs before the members are destroyed, so the engine is shut down while the provider it talks
  // to still exists.
  void TearDown() override { (void)engine_->Shutdown(ctx::Clock::now()); }

  std::mutex mu_;  // guards content_
  json content_;
  // Declared after mu_ and content_, which its handler uses, and before engine_, so the engine
  // goes first and the handler's data last.
  std::unique_ptr<testsupport::FakeServer> provider_;
  std::unique_ptr<ai::Engine> engine_;
};

TEST_F(CopilotEngineRouteTest, TheEnginesAnswerIsWritten) {
  // AI switched off: the writing assistant's answer, and nothing sent.
  Reply off = Call("POST", "/api/admin/themes/default/copilot", R"({"prompt":"x"})");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.Message(), kAIDisabled);
  EXPECT_TRUE(provider_->Requests().empty());

  engine_->UpdateConfig(testsupport::OpenAIConfig(provider_->URL("/v1"), "k"));
  {
    // The block ends the lock before the request is sent. The provider's handler takes the same
    // mutex, so holding it across the Call would leave the request waiting for an answer that
    // cannot come.
    std::lock_guard lock(mu_);
    content_ = {{"explanation", "blue"},
                {"changes", {{{"path", "assets/css/style.css"}, {"content", "a{color:blue}"}}}}};
  }
  Reply r = Call("POST", "/api/admin/themes/default/copilot", R"({"prompt":"make it blue"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["data"]["explanation"], "blue");
  EXPECT_EQ(r.body["data"]["applied"], true);
  EXPECT_EQ(testsupport::ReadText(theme_ / "assets/css/style.css"), "a{color:blue}");
  const std::vector<testsupport::RecordedRequest> sent = provider_->Requests();
  // Just the call made after switching on may have reached the provider.
  ASSERT_EQ(sent.size(), 1u);
  const json messages = testsupport::BodyOf(sent[0])["messages"];
  EXPECT_EQ(messages[0]["content"], copilot::CopilotService::BuildSystemPrompt());
  // dump() turns the content into text whether it is a plain string or a list of parts, so the
  // search works for both.
  EXPECT_TRUE(messages[1]["content"].dump().find("Current Editing Theme: default") !=
              std::string::npos)
      << messages[1];
}

}  // namespace
}  // namespace nabix::admin
