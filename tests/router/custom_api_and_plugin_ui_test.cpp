// The route table's wiring of custom endpoints (the first filter before
// routing, with the sandbox of active content) and of plugin UI files, through
// the whole pipeline (serve_local) over a real database and plugins folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/i18n/middleware.h"
#include "internal/models/models.h"
#include "internal/web/middlewares/auth.h"
#include "internal/theme/engine.h"
#include "router/router.h"
#include "tests/support/admin_group.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/route_services.h"
#include "tests/support/test_site.h"
#include "themes/embed.h"

namespace nabix::router {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Creates the missing folders first. The temporary stream closes at the end of its statement, so
// the file is complete when the function returns, and binary mode keeps the bytes as given.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Mounts the route table over a fresh site for each test. Members are destroyed in reverse order
// of declaration, so app_ goes before the cache, services and site that its routes may still refer
// to; keep app_ below them.
class SiteRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    editor_ = testsupport::AddAccount(site_, "ed", "editor");
    app_ = std::make_unique<http::App>();
    Dependencies deps = services_.Dependencies(cache_);
    deps.plugins_dir = plugins_.string();
    SetupRoutes(*app_, deps);
  }

  http::LocalResponse Call(const std::string& method, const std::string& target,
                           std::vector<std::pair<std::string, std::string>> headers = {},
                           const std::string& body = "") {
    http::LocalRequest req;
    req.method = method;
    req.target = target;
    req.headers = std::move(headers);
    req.body = body;
    return app_->serve_local(req);
  }

  testsupport::LogCapture log_;
  testsupport::TestSite site_;
  const fs::path plugins_ = site_.dir() / "plugins";
  testsupport::RouteServices services_{site_};
  middlewares::PageCache cache_;
  std::unique_ptr<http::App> app_;
  std::string editor_;
};

// Types that a browser could run as a page get a Content-Security-Policy of sandbox. The match
// ignores case, counts +xml types and reads the whole comma list: in "text/plain,text/html" the
// last entry alone is reason enough, while "text/plain,application/json" gets no policy.
TEST_F(SiteRoutesTest, CustomEndpointsAnswerFirstAndSandboxActiveContent) {
  struct Case {
    const char* path;
    const char* type;
    const char* body;
    bool sandboxed;
  };
  const Case cases[] = {
      {"/api/page", "text/html; charset=utf-8", "<script>x()</script>", true},
      {"/api/icon", "image/svg+xml", "<svg/>", true},
      {"/api/feed", "Application/Atom+XML", "<feed/>", true},
      {"/api/doc", "application/xml", "<a/>", true},
      {"/api/releases/latest", "", "{\"version\":\"1.2.3\"}", false},
      {"/api/note", "text/plain", "<b>", false},
      // A browser takes the last type of a comma list.
      {"/api/list", "text/plain,text/html", "<script>x()</script>", true},
      {"/api/list-2", "text/plain;q=1, image/svg+xml", "<svg/>", true},
      {"/api/list-3", "text/plain,application/json", "{}", false},
      {"/api/style", "text/xsl", "<x/>", true},  // browsers parse it as XML
      // Each part is shown as its own type.
      {"/api/stream", "multipart/x-mixed-replace; boundary=b",
       "--b\r\nContent-Type: text/html\r\n\r\n<script>x()</script>", true},
      {"/api/stream-2", "Multipart/X-Mixed-Replace", "--b", true},
  };
  // Endpoints are made after SetupRoutes has run, so this also shows that new ones are answered
  // without mounting the routes again.
  for (const Case& c : cases) {
    http::LocalResponse made =
        Call("POST", "/api/admin/custom-apis",
             {{"Authorization", "Bearer " + editor_}, {"Content-Type", "application/json"}},
             json{{"path", c.path}, {"content_type", c.type}, {"body", c.body}}.dump());
    ASSERT_EQ(made.status, 200) << made.body;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The stored path has no trailing slash; asking with one shows that it is ignored in the
    // match.
    http::LocalResponse r = Call("GET", std::string(c.path) + "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Content-Security-Policy"), c.sandboxed ? "sandbox" : "");
  }
  EXPECT_EQ(Call("GET", "/api/releases/latest").header("Content-Type"),
            "application/json; charset=utf-8");
  // Custom endpoints answer GET alone here: HEAD and POST on the same path end in a 404.
  EXPECT_EQ(Call("HEAD", "/api/releases/latest").status, 404);
  EXPECT_EQ(Call("POST", "/api/releases/latest").status, 404);
}

TEST_F(SiteRoutesTest, ARowUnderAReservedPathNeverShadowsTheRoute) {
  // The row goes straight into the database, past the admin API, so that the route's precedence is
  // tested and not any check made on saving.
  models::CustomAPI row{.path = "/api/search", .body = "{\"shadowed\":true}"};
  ASSERT_OK(db::Create(site_.db().WriteDB(), row));
  http::LocalResponse r = Call("GET", "/api/search?q=x");
  EXPECT_EQ(r.status, 200);
  // The real search reply has a keyword member, the row's body does not.
  EXPECT_TRUE(json::parse(r.body).contains("keyword")) << r.body;
}

// With the theme's pages and every filter that never blocks, as the server
// mounts them, pages render on the reading thread and a custom endpoint
// under the pages' catch-all is still answered by its filter.
TEST(SiteRoutesWithPages, CustomEndpointsAnswerWherePagesRenderInline) {
  // The fixture is not used because its SetUp already calls SetupRoutes, and the filters here are
  // mounted before that call.
  testsupport::LogCapture log;
  testsupport::TestSite site;
  ASSERT_OK(themes::EnsureDefaultTheme(site.themes_dir() + "/default"));
  auto theme = theme::NewManager(site.themes_dir(), "default", &site.db(), &site.options(), nullptr);
  ASSERT_OK(theme);
  models::Post post{.uuid = "u-1", .translation_group_id = "g-1", .lang = "zh-CN", .type = "post",
                    .status = "published", .title = "Hello", .slug = "hello"};
  ASSERT_OK(db::Create(site.db().WriteDB(), post));
  models::CustomAPI row{.path = "/api/e2e/info", .body = "{\"version\": \"1.0\"}"};
  ASSERT_OK(db::Create(site.db().WriteDB(), row));

  testsupport::RouteServices services{site};
  middlewares::PageCache cache;
  http::App app;
  std::vector<std::pair<std::string, bool>> runs;  // path, inline
  app.use_filter(
      [&runs](http::Context& ctx, http::Next next) {
        // The entry is added once next() returns, so runs_inline() is read after the request has
        // been answered and runs.back() belongs to the latest call.
        next();
        runs.emplace_back(ctx.path(), ctx.runs_inline());
      },
      http::Blocking::kNever);
  app.use(i18n::LocaleMiddleware(SiteLocale(site.config(), &site.options())),
          http::Blocking::kNever);
  Dependencies deps = services.Dependencies(cache);
  // Only a plain pointer is handed over; theme is declared before app and so outlives the routes
  // that use it.
  deps.theme_mgr = theme->get();
  SetupRoutes(app, deps);
  auto get = [&app](const std::string& target) {
    http::LocalRequest req;
    req.target = target;
    req.headers = {{"Host", "site.test"}, {"Authorization", "Bearer x"}};
    return app.serve_local(req);
  };

  http::LocalResponse page = get("/?p=" + std::to_string(post.id));
  EXPECT_EQ(page.status, 200);
  ASSERT_FALSE(runs.empty());
  EXPECT_TRUE(runs.back().second) << "a page with nothing to wait for renders inline";
  http::LocalResponse api = get("/api/e2e/info");
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.body, "{\"version\": \"1.0\"}");
  EXPECT_FALSE(runs.back().second);
}

class PluginUITest : public SiteRoutesTest {
 protected:
  void SetUp() override {
    // The routes are mounted before the plugin's files exist, so files must be looked up at
    // request time and not listed at setup.
    SiteRoutesTest::SetUp();
    const fs::path ui = plugins_ / "p" / "ui";
    WriteFile(ui / "tracker.js", "track()");
    WriteFile(ui / "app.js", "app()");
    WriteFile(ui / "lib/mod.MJS", "export {}");
    WriteFile(ui / "style.css", "a{}");
    WriteFile(ui / "page.html", "<p>");
    WriteFile(ui / "secret.DB", "rows");
    WriteFile(ui / ".ENV", "KEY=1");
    WriteFile(plugins_ / "p" / "plugin.js", "server side");
    WriteFile(site_.dir() / "outside.js", "outside");
    // Three ways out of the ui folder: a relative link to the plugin's own plugin.js, an absolute
    // one to a file outside plugins, and a linked folder, through which parent/plugin.js names a
    // real file. The targets exist, so a 404 for them comes from the link and not from a missing
    // file.
    fs::create_symlink("../plugin.js", ui / "up.js");
    fs::create_symlink(site_.dir() / "outside.js", ui / "abs.js");
    fs::create_symlink("..", ui / "parent");
  }
};

// The name alone decides: a..b.js and main.Go were never written and still get 403, not 404.
// Extensions match in any case, as .DB and .Go show, and %5C is a backslash inside the plugin's
// name.
TEST_F(PluginUITest, RefusedNamesAnswer403) {
  for (const char* target :
       {"/plugins/p/ui/secret.DB", "/plugins/p/ui/.ENV", "/plugins/p/ui/a..b.js",
        "/plugins/p/ui/main.Go", "/plugins/p/ui/lib/x.env", "/plugins/p/ui/x..",
        "/plugins/a%5Cb/ui/app.js"}) {
    SCOPED_TRACE(target);
    http::LocalResponse r = Call("GET", target);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "403 Forbidden");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store, must-revalidate");
  }
  // Intake refuses a ".." segment before any route.
  EXPECT_EQ(Call("GET", "/plugins/p/ui/../plugin.js").status, 400);
  EXPECT_EQ(Call("GET", "/plugins/../ui/x.js").status, 400);
}

TEST_F(PluginUITest, FilesGoOutWithTheirTypesAndCacheHeaders) {
  struct Case {
    const char* file;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"tracker.js", "track()", "application/javascript; charset=utf-8"},
      {"app.js", "app()", "application/javascript; charset=utf-8"},
      {"lib/mod.MJS", "export {}", "application/javascript; charset=utf-8"},
      {"style.css", "a{}", "text/css; charset=utf-8"},
      {"page.html", "<p>", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    http::LocalResponse r = Call("GET", std::string("/plugins/p/ui/") + c.file);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    // Of these files tracker.js alone may be cached, for 300 seconds or five minutes; the others
    // must not be stored. The std::string makes == compare the text and not two pointers.
    if (std::string(c.file) == "tracker.js") {
      EXPECT_EQ(r.header("Cache-Control"), "public, max-age=300");
      EXPECT_EQ(r.header("Pragma"), "");
    } else {
      EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store, must-revalidate");
      EXPECT_EQ(r.header("Pragma"), "no-cache");
      EXPECT_EQ(r.header("Expires"), "0");
    }
  }
  // Both ends of a byte range count, so 0-2 is three bytes: "app" out of "app()".
  http::LocalResponse part = Call("GET", "/plugins/p/ui/app.js", {{"Range", "bytes=0-2"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "app");
  http::LocalResponse head = Call("HEAD", "/plugins/p/ui/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(PluginUITest, WhatCannotBeServedGetsThe404HandlersAnswer) {
  // A path outside the plugins sets the expected body, so the test holds whatever the 404 answer
  // says. A missing file, an unknown plugin, a link and a folder then all have to give the client
  // that same body.
  const http::LocalResponse site_miss = Call("GET", "/nothing/here.js");
  ASSERT_EQ(site_miss.status, 404);
  for (const char* target :
       {"/plugins/p/ui/missing.js", "/plugins/q/ui/app.js", "/plugins/p/ui/up.js",
        "/plugins/p/ui/abs.js", "/plugins/p/ui/parent/plugin.js", "/plugins/p/ui/lib"}) {
    SCOPED_TRACE(target);
    http::LocalResponse r = Call("GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, site_miss.body);
  }
}

}  // namespace
}  // namespace nabix::router
