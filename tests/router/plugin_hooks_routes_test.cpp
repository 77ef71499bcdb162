// The plugin hooks through the real route table, as start-up wires them:
// plugin folders loaded by the plugin manager, which is the content
// service's hooks, the media upload's hook chain and the theme's hook
// caller. Saves, uploads, post pages, sitemaps and the home page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/content/service.h"
#include "internal/database/mapper.h"
#include "internal/i18n/middleware.h"
#include "internal/models/models.h"
#include "internal/plugin/manager.h"
#include "router/router.h"
#include "tests/internal/media/image_fixtures.h"
#include "tests/support/admin_group.h"
#include "tests/support/expect_ok.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/front_site.h"
#include "tests/support/reply.h"

namespace nabix::router {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Reply;

// In the body each part opens with this after two more dashes, and the end adds two behind it as
// well; the Content-Type header carries it bare. No uploaded bytes may contain it.
constexpr const char* kBoundary = "----nabix-hooks-boundary";

// A GIF header of 30 x 20 pixels, all the upload reads to measure it.
const std::string kGIF30x20("GIF89a\x1e\x00\x14\x00\x00\x00\x00;", 14);

// Each search resumes one character after the last match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A test writes its folders with Plugin, calls Start, then sends requests through Admin, Page or
// Upload. Folders written after a Start take effect at the next one, and Start may be called again
// within a test.
class PluginHooksRoutesTest : public testsupport::FrontSite {
 protected:
  // Each request a plugin makes to this server gets 200 and an empty JSON object; the tests look
  // only at what was recorded.
  PluginHooksRoutesTest()
      : server_([](const testsupport::RecordedRequest&, testsupport::FakeServer::Conn& conn) {
          conn.Reply(200, "{}");
        }) {}
  // The routes hold pointers to content_ and plugins_, and members of this class are destroyed
  // before those of the base, so the app has to go first.
  ~PluginHooksRoutesTest() override { app_.reset(); }

  void SetUp() override {
    StartTheme();
    token_ = testsupport::AddAccount(site_, "ed", "editor");
  }

  static plugin::SandboxOptions Loopback() {
    plugin::SandboxOptions o;
    // A /32 admits exactly one address. The published-hook test needs it, as its plugin posts to
    // server_ on this machine.
    o.fetch_allowed_networks = *netaddr::RangeSet::Parse({"127.0.0.1/32"}, "network");
    o.init_limit = std::chrono::seconds(30);  // the first run is not under test here
    return o;
  }

  // A plugin folder; `permissions` is a JSON list.
  void Plugin(const std::string& id, const std::string& script,
              const std::string& permissions = "[]") {
    // Writing an id again replaces both files, since an existing folder is accepted and the
    // streams truncate. The table-driven tests rely on this to swap one plugin's script for each
    // case.
    const fs::path dir = plugins_dir_ / id;
    fs::create_directories(dir);
    // The id goes into the JSON unescaped, so it must hold no quote or backslash. Each stream is a
    // temporary, closed at the end of its statement, so the files are complete on disk before
    // Start loads them.
    std::ofstream(dir / "plugin.json")
        << R"({"id":")" << id << R"(","name":")" << id << R"(","version":"1.0","permissions":)"
        << permissions << "}";
    std::ofstream(dir / "backend.js") << script;
  }

  // Loads the plugin folders as they stand and builds the route table the
  // way start-up does.
  void Start() {
    ASSERT_OK(plugins_.Reload());
    // Both callbacks ask plugins_ at the time of the call, so they see whichever plugins the
    // latest Reload left active. They capture this fixture and must not run once plugins_ is gone.
    theme_->SetScriptProvider(
        [this](const std::string& position) { return plugins_.GetActiveScripts(position); });
    theme_->SetHookCaller([this](const std::string& hook, const json& data) {
      return plugins_.DispatchHookChain(hook, data);
    });
    // A fresh app for each Start, so that a second call does not register every route twice.
    app_ = std::make_unique<http::App>();
    app_->use(i18n::LocaleMiddleware(router::SiteLocale(cfg_, store_)));
    // The shared services fill in the rest; the fields set below point at this fixture's objects.
    // content_ was built with plugins_ as its hooks, so saves, uploads and pages all reach the
    // same set of handlers.
    Dependencies deps = services_.Dependencies(cache_);
    deps.theme_mgr = theme_.get();
    deps.content = &content_;
    deps.plugins = &plugins_;
    deps.client_address = &services_.addresses;
    SetupRoutes(*app_, deps);
  }

  // Sends the request as the editor account from SetUp. The Content-Type goes out only with a
  // non-empty body.
  Reply Admin(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& type = "application/json") {
    http::LocalRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    if (!type.empty() && !body.empty()) req.headers.emplace_back("Content-Type", type);
    req.headers.emplace_back("Authorization", "Bearer " + token_);
    return testsupport::ReplyOf(app_->serve_local(req));
  }
  // A public page, never from the page cache.
  http::LocalResponse Page(const std::string& target) {
    // The token is no valid login and serves only to keep the answer out of the cache. The sitemap
    // cases fetch one URL after each Start, and a stored answer would hide the new handler's
    // effect.
    http::LocalRequest req;
    req.method = "GET";
    req.target = target;
    req.headers = {{"Host", "site.test"}, {"Authorization", "Bearer not-a-login"}};
    return app_->serve_local(req);
  }
  Reply Upload(const std::string& filename, const std::string& bytes,
               const std::string& type = "image/gif") {
    // A single part named "file". The line break before the closing boundary belongs to the
    // boundary, not to the file, so a 14-byte GIF arrives as 14 bytes; its zero bytes survive
    // because the strings are joined by length.
    std::string body = std::string("--") + kBoundary + "\r\n" +
                       "Content-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n--" + kBoundary +
                       "--\r\n";
    return Admin("POST", "/api/admin/media/upload", body,
                 std::string("multipart/form-data; boundary=") + kBoundary);
  }

  // Declaration order matters from here on: plugins_ is built from plugins_dir_, and content_
  // points at plugins_. Destruction runs in reverse, so content_ goes before the manager it calls,
  // and server_ outlives both.
  testsupport::FakeServer server_;
  const fs::path plugins_dir_ = site_.dir() / "plugins";
  plugin::Manager plugins_{
      plugins_dir_.string(), &site_.db(), nullptr, nullptr, store_, Loopback()};
  content::Service content_{
      {.db = site_.db(), .permalink = &services_.permalink, .hooks = &plugins_}};
  std::string token_;
};

TEST_F(PluginHooksRoutesTest, TheSaveHookChangesWhatIsSavedAndAFailingPluginNeverStopsTheSave) {
  // The handler returns nothing and edits d in place. It stores whether meta already had a toc key
  // when it ran.
  Plugin("hooked", R"JS(
    CMS.RegisterHook('POST_BEFORE_SAVE', function (d) {
      d.excerpt = 'hooked';
      d.content_html = d.content_html + '<p>' + d.title + ' by hook</p>';
      d.meta.from_hook = 'toc' in d.meta;
    });
  )JS");
  Start();
  Reply made =
      Admin("POST", "/api/admin/posts",
            json{{"title", "First"}, {"excerpt", "mine"}, {"content_html", "<p>hi</p>"}}.dump());
  ASSERT_EQ(made.status, 200) << made.raw;
  const int64_t id = made.body["data"]["id"].get<int64_t>();
  auto post = db::FindByID<models::Post>(site_.db().ReadDB(), id);
  ASSERT_OK(post);
  EXPECT_EQ(post->excerpt, "hooked");
  EXPECT_EQ(post->content_html, "<p>hi</p><p>First by hook</p>");
  // True only if the toc had been put into meta before the hook was called.
  EXPECT_EQ(json::parse(post->meta.raw)["from_hook"], true) << post->meta.raw;

  // A looping plugin beside it: the save still answers, and what ran before
  // it stays.
  Plugin("loop", "CMS.RegisterHook('POST_BEFORE_SAVE', function (d) { for (;;) {} });");
  // The "hooked" folder is still on disk, so both plugins are loaded now.
  Start();
  made = Admin("POST", "/api/admin/posts", json{{"title", "Second"}, {"excerpt", "mine"}}.dump());
  ASSERT_EQ(made.status, 200) << made.raw;
  post = db::FindByID<models::Post>(site_.db().ReadDB(), made.body["data"]["id"].get<int64_t>());
  ASSERT_OK(post);
  EXPECT_EQ(post->excerpt, "hooked");
  // The looping handler was cut off and logged once, for the one create since it was loaded.
  EXPECT_EQ(log_.Count("[Plugin:loop] Hook 'POST_BEFORE_SAVE' failed:"), 1);

  // An update without a body runs no save hook.
  Reply updated =
      Admin("PUT", "/api/admin/posts/" + std::to_string(id), json{{"excerpt", "plain"}}.dump());
  ASSERT_EQ(updated.status, 200) << updated.raw;
  post = db::FindByID<models::Post>(site_.db().ReadDB(), id);
  ASSERT_OK(post);
  // Had the hook run, this would read "hooked". The create of "Second" had no content_html either,
  // yet did run it, so the rule concerns updates alone.
  EXPECT_EQ(post->excerpt, "plain");
  EXPECT_EQ(log_.Count("[Plugin:loop] Hook 'POST_BEFORE_SAVE' failed:"), 1);
}

TEST_F(PluginHooksRoutesTest, APublishedSaveRunsThePublishedHookInTheBackground) {
  Plugin("notify",
         "CMS.RegisterHook('POST_PUBLISHED', function (d) { CMS.Http.Post('" +
             server_.URL("/published") + "', d); });",
         R"(["http"])");
  Start();
  // The draft goes first, so that a hook wrongly run for it would show up as an extra request or
  // as one titled "Draft".
  Reply draft = Admin("POST", "/api/admin/posts", json{{"title", "Draft"}}.dump());
  ASSERT_EQ(draft.status, 200) << draft.raw;
  Reply made = Admin("POST", "/api/admin/posts",
                     json{{"title", "Out"}, {"slug", "out"}, {"status", "published"}}.dump());
  ASSERT_EQ(made.status, 200) << made.raw;
  // The save answers without waiting for the hook, so the test has to wait for the plugin's
  // request to arrive.
  ASSERT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(30)));
  const std::vector<testsupport::RecordedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);  // the draft ran no published hook
  json sent = json::parse(requests[0].body);
  EXPECT_EQ(sent["id"], made.body["data"]["id"]);
  EXPECT_EQ(sent["title"], "Out");
  EXPECT_EQ(sent["slug"], "out");
  EXPECT_EQ(sent["type"], "post");
  EXPECT_EQ(sent["status"], "published");
  EXPECT_EQ(sent["url"], made.body["data"]["permalink"]);
  EXPECT_TRUE(sent.contains("lang") && sent.contains("host")) << sent.dump();
}

TEST_F(PluginHooksRoutesTest, TheUploadHookSetsTheMeasuresOrLeavesThemToTheUpload) {
  struct Case {
    std::string name;
    std::string handler;  // the body of function (d)
    int64_t width, height;
  };
  // The GIF measures 30 x 20, so that pair means the upload read the header itself. One non-zero
  // number from the hook is enough to prevent that: width 640 alone leaves the height at 0, not
  // 20.
  const std::vector<Case> cases = {
      {"width 640 sets the width, and no header is read", "return { width: 640 };", 640, 0},
      {"both as numbers, a float cut", "d.width = 640.9; d.height = 480;", 640, 480},
      {"0 and 0 leave the upload to measure", "d.width = 0; d.height = 0;", 30, 20},
      {"text is no number", "d.width = '640'; d.height = '480';", 30, 20},
      {"a failing handler's changes in place stay", "d.width = 5; throw new Error('no');", 5, 0},
      {"a handler failing before any change", "throw new Error('no');", 30, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The condition also checks what the hook is given: "pic.GIF" must arrive with the extension
    // in lower case, the image flag and the size of 14. If one were wrong the handler would be
    // skipped, and the cases expecting 640 would get 30.
    Plugin("measure",
           "CMS.RegisterHook('media.before_save', function (d) { if (d.ext === '.gif'"
           " && d.is_image === true && d.size === 14) { " +
               c.handler + " } });");
    Start();
    Reply r = Upload("pic.GIF", kGIF30x20);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["data"]["width"], c.width);
    EXPECT_EQ(r.body["data"]["height"], c.height);
    // The stored row is checked as well as the answer, since the two could differ.
    auto row =
        db::FindByID<models::Media>(site_.db().ReadDB(), r.body["data"]["id"].get<int64_t>());
    ASSERT_OK(row);
    EXPECT_EQ(row->width, c.width);
    EXPECT_EQ(row->height, c.height);
    EXPECT_EQ(row->file_size, 14);
  }
}

TEST_F(PluginHooksRoutesTest, AnUploadOptimisedByItsHookKeepsOneRow) {
  Plugin("optimise", R"JS(
    CMS.RegisterHook('media.before_save', function (d) {
      var r = CMS.Media.OptimizeFile(d.rel_url, { max_width: 20, max_height: 20, min_size_kb: 0 });
      d.size = r.OptimizedSize;
      d.width = r.FinalWidth;
      d.height = r.FinalHeight;
    });
  )JS",
         R"(["media"])");
  // Only this test's plugin opens an uploaded file, so only here is the manager given the upload
  // folder.
  plugins_.SetUploadDir(site_.config().upload_dir);
  Start();
  Reply r = Upload("photo.jpg", media::testing::MakeJPEG(media::testing::Gradient(40, 30, 3)),
                   "image/jpeg");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["data"]["width"], 20);  // the plugin's optimisation ran
  const std::string url = r.body["data"]["url"];
  auto rows = db::From<models::Media>(site_.db().ReadDB()).Find();
  ASSERT_OK(rows);
  // The hook works on the file before its row is saved, and optimising must not add a row of its
  // own.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().id, r.body["data"]["id"]);
  EXPECT_EQ(rows->front().file_path, url);
  EXPECT_EQ(rows->front().file_name, "photo.jpg");
  EXPECT_EQ(rows->front().width, 20);
  // 40 x 30 fitted into 20 x 20 is halved, keeping its proportions: 20 x 15.
  EXPECT_EQ(rows->front().height, 15);
  EXPECT_EQ(rows->front().file_size, r.body["data"]["size"]);
}

TEST_F(PluginHooksRoutesTest, TheSEOHookSetsThePostPagesDescription) {
  Plugin("seo", R"JS(
    CMS.RegisterHook('seo.meta_resolve', function (d) {
      if (d.title === 'Described') d.description = '  From the plugin  ';
    });
  )JS");
  Start();
  Reply made = Admin("POST", "/api/admin/posts",
                     json{{"title", "Described"},
                          {"slug", "described"},
                          {"excerpt", "The excerpt"},
                          {"status", "published"}}
                         .dump());
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string link = made.body["data"]["permalink"].get<std::string>();
  http::LocalResponse page = Page(link);
  ASSERT_EQ(page.status, 200) << link << " " << page.header("Location");
  // The blanks around the plugin's text are trimmed. A count of one shows that it replaces the
  // usual description instead of adding a second tag.
  EXPECT_EQ(Occurrences(page.body, R"(<meta name="description" content="From the plugin">)"), 1u)
      << page.body.substr(0, 2000);
  EXPECT_EQ(Occurrences(page.body, "The excerpt"), 0u);
}

TEST_F(PluginHooksRoutesTest, OnlyABooleanFromTheSitemapHookSwitchesSitemapsOff) {
  struct Case {
    std::string answer;
    int status;
  };
  // Values that JavaScript treats as false, such as 0 and null, must not switch the sitemap off,
  // and neither may the text 'false'.
  const std::vector<Case> cases = {
      {"{ enabled: false }", 404},
      {"{ enabled: 'false' }", 200},
      {"{ enabled: 0 }", 200},
      {"{ enabled: true }", 200},
      {"null", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Reusing the id overwrites the last case's script, so just one sitemap handler is loaded at a
    // time.
    Plugin("maps", "CMS.RegisterHook('sitemap.build', function (d) { return " + c.answer + "; });");
    Start();
    http::LocalResponse r = Page("/sitemap.xml");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(r.body, "XML Sitemap is disabled by administrator.");
    } else {
      EXPECT_TRUE(r.body.starts_with("<?xml")) << r.body.substr(0, 200);
    }
  }
}

TEST_F(PluginHooksRoutesTest, TheHeadHookAppendsItsHTMLOnceToTheHomePage) {
  // The two handlers use both ways to answer: the head one changes d in place, the footer one
  // returns an object. The head one adds its tag only if the script's address is already in the
  // html it receives.
  Plugin("head", R"JS(
    CMS.RegisterHook('theme.head_render', function (d) {
      if (d.html.indexOf('/plugins/head/ui/track.js') >= 0) {
        d.append_html = '<meta name="from-plugin" content="head">';
      }
    });
    CMS.RegisterHook('theme.footer_render', function (d) {
      return { append_html: '<!-- footer from plugin -->' };
    });
  )JS");
  // The manifest's head script reaches the hook's html.
  std::ofstream(plugins_dir_ / "head" / "plugin.json")
      << R"({"id":"head","name":"head","version":"1.0","head_scripts":["ui/track.js"]})";
  // Must follow the rewrite of plugin.json above, because the manifest is read when the plugins
  // load.
  Start();
  http::LocalResponse home = Page("/");
  ASSERT_EQ(home.status, 200);
  EXPECT_EQ(Occurrences(home.body, R"(<meta name="from-plugin" content="head">)"), 1u)
      << home.body.substr(0, 3000);
  // The script tag that the hook was shown must still be on the page, and not be repeated by the
  // appended HTML.
  EXPECT_EQ(Occurrences(home.body, R"(<script defer src="/plugins/head/ui/track.js"></script>)"),
            1u);
  EXPECT_EQ(Occurrences(home.body, "<!-- footer from plugin -->"), 1u);
}

}  // namespace
}  // namespace nabix::router
