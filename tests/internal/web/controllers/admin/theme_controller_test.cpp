// The theme routes through the whole pipeline (serve_local) behind the
// bearer and read-only guards, over a real database and themes folder.
#include "internal/web/controllers/admin/theme_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/http/server.h"
#include "internal/web/middlewares/auth.h"
#include "tests/support/admin_group.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Reply;

// Covers the editor style sheet, the theme list, theme activation and the preview of post content,
// each requested in process against theme folders written to disk. Write creates missing parent
// folders, so a test can add a whole theme file by file. SetUp lays out four themes, builds one
// theme manager over them and hands that same manager to the guarded and the public routes. Tests
// can therefore switch themes directly on the manager or through the route and see the effect in
// the next answer. The folders have to be written before the manager is built, because it is asked
// for the default theme at once.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class ThemeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path themes = site_.themes_dir();
    // The four themes differ on purpose. "default" has all parts, "red" lacks editor.css, "plain"
    // has neither manifest nor style sheet, and "broken" has a template that does not parse, so it
    // can be listed but not activated.
    Write(themes / "default/theme.toml",
          "name = \"Default\"\n[config]\nprimary_color = \"#2563eb\"\n");
    Write(themes / "default/views/index.html", "i");
    Write(themes / "default/assets/css/style.css", "body{}");
    Write(themes / "default/assets/css/editor.css", ".prose{}");
    Write(themes / "red/theme.toml", "name = \"Red\"\n[config]\nprimary_color = \"#dc2626\"\n");
    Write(themes / "red/views/index.html", "r");
    Write(themes / "red/assets/css/style.css", "body{color:red}");
    Write(themes / "plain/views/index.html", "p");
    Write(themes / "broken/views/index.html", "{% if %}");
    auto mgr =
        theme::NewManager(site_.themes_dir(), "default", &site_.db(), &site_.options(), nullptr);
    ASSERT_OK(mgr);
    // Has to be in place before the routes are registered, as they take a reference to the manager
    // itself.
    mgr_ = std::move(*mgr);
    admin_ = AddUser("admin", "admin");
    editor_ = AddUser("editor", "editor");
    viewer_ = AddUser("viewer", "viewer");
    http::Group admin = testsupport::GuardedAdminGroup(app_, site_);
    RegisterThemeRoutes(admin, {.theme_mgr = *mgr_});
    // Mounted on the app and not in the admin group, so these routes answer without a token.
    RegisterPublicThemeRoutes(app_, {.theme_mgr = *mgr_});
  }

  std::string AddUser(const std::string& name, const std::string& role) {
    return testsupport::AddAccount(site_, name, role);
  }

  // The token is passed on as it is: leaving it out sends an anonymous request, not one from the
  // administrator.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& token = "") {
    http::LocalResponse res =
        app_.serve_local(testsupport::AdminRequest(method, target, body, token));
    return testsupport::ReplyOf(res);
  }

  testsupport::LogCapture log_;
  testsupport::TestSite site_;
  // Sits between the site and the app on purpose. Members are destroyed in reverse, so the routes
  // go before the manager they refer to, and the manager before the site's database and options,
  // to which it was given pointers.
  std::unique_ptr<theme::Manager> mgr_;
  http::App app_;
  std::string admin_, editor_, viewer_;
};

TEST_F(ThemeRoutesTest, TheEditorStyleSheetFollowsTheActiveTheme) {
  for (const std::string target :
       {"/themes/active/editor-style.css", "/api/admin/themes/active/editor-style.css"}) {
    Reply r = Call("GET", target, "", admin_);
    EXPECT_EQ(r.status, 200);
    // The parts come in a fixed order: the theme's style.css, a :root line made from
    // primary_color, then editor.css under its heading. Later rules win in CSS at equal weight, so
    // the order is part of the result.
    EXPECT_EQ(r.raw,
              "body{}\n:root { --theme-primary: #2563eb !important; --primary: #2563eb "
              "!important; }\n\n/* --- Editor Specific Overrides --- */\n.prose{}");
    EXPECT_EQ(r.headers.find("Content-Type")->second, "text/css; charset=utf-8");
    // The address stays the same when the active theme changes, so a stored copy would show the
    // old theme's colours.
    EXPECT_EQ(r.headers.find("Cache-Control")->second, "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.headers.find("Pragma")->second, "no-cache");
    EXPECT_EQ(r.headers.find("Expires")->second, "0");
  }
  EXPECT_EQ(Call("GET", "/api/admin/themes/active/editor-style.css").status, 401);
  ASSERT_OK(mgr_->ActivateTheme("plain"));
  // A missing style.css is answered with a CSS comment, which an editor can load without harm.
  EXPECT_EQ(Call("GET", "/themes/active/editor-style.css").raw, "/* Theme style.css not found */");
  ASSERT_OK(mgr_->ActivateTheme("red"));
  // "red" has no editor.css, so the text ends after the :root line and the overrides heading is
  // left out too.
  EXPECT_EQ(Call("GET", "/themes/active/editor-style.css").raw,
            "body{color:red}\n:root { --theme-primary: #dc2626 !important; --primary: #dc2626 "
            "!important; }\n");
}

TEST_F(ThemeRoutesTest, TheRootLineNeedsAPrimaryColorThatIsNonEmptyText) {
  struct Case {
    const char* theme;
    const char* manifest;
  };
  // Four ways to have no usable colour: empty text, a number, a config table without the key, and
  // no config table at all.
  const Case cases[] = {
      {"blank", "name = \"Blank\"\n[config]\nprimary_color = \"\"\n"},
      {"number", "name = \"Number\"\n[config]\nprimary_color = 5\n"},
      {"other", "name = \"Other\"\n[config]\nsecondary_color = \"#fff\"\n"},
      {"bare", "name = \"Bare\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.theme);
    const fs::path dir = fs::path(site_.themes_dir()) / c.theme;
    Write(dir / "theme.toml", c.manifest);
    Write(dir / "views/index.html", "i");
    Write(dir / "assets/css/style.css", "s{}");
    // These folders appear after the manager was built, so activation has to read the theme from
    // disk.
    ASSERT_OK(mgr_->ActivateTheme(c.theme));
    // The style sheet alone, without even an extra newline, shows that the :root line is dropped
    // as a whole and not written with an empty value.
    EXPECT_EQ(Call("GET", "/themes/active/editor-style.css").raw, "s{}");
  }
}

TEST_F(ThemeRoutesTest, ListAndActivate) {
  Reply list = Call("GET", "/api/admin/themes", "", viewer_);
  ASSERT_EQ(list.status, 200);
  json rows = list.body["data"];
  // All four folders are listed, including the one without a manifest and the one whose template
  // does not parse.
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> keys;
  // The plain json type sorts object keys, which would hide the order sent. Parsing the raw text
  // again as ordered_json keeps it.
  const auto ordered = nlohmann::ordered_json::parse(list.raw);
  for (const auto& item : ordered["data"][0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "author", "description",
                                            "active", "config"}));
  // Index 1 fits an order by folder name: broken, default, plain, red.
  EXPECT_EQ(rows[1]["id"], "default");
  EXPECT_EQ(rows[1]["active"], true);

  Reply ok = Call("POST", "/api/admin/themes/activate", R"({"theme":"red"})", editor_);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.raw, R"({"code":0,"message":"Theme activated successfully"})");
  // Activation has to change both the running manager and the stored option.
  EXPECT_EQ(mgr_->GetActiveTheme()->name, "red");
  EXPECT_EQ(site_.options().GetString("active_theme"), "red");

  struct Case {
    std::string body, token;
    int status;
    // A name that is empty, of the wrong type or in an unreadable body gives a 400 before any
    // theme is tried. A theme that fails to load gives a 500, and the viewer is stopped with a
    // 403, whose text is left unchecked.
    std::string message;
  } cases[] = {
      {R"({"theme":""})", admin_, 400, "Theme name is required"},
      {"not json", admin_, 400, "Theme name is required"},
      {R"({"theme":5})", admin_, 400, "Theme name is required"},
      {R"({"theme":"../x"})", admin_, 500, "Failed to activate theme"},
      {R"({"theme":"broken"})", admin_, 500, "Failed to activate theme"},
      {R"({"theme":"default"})", viewer_, 403, ""},
  };
  for (const auto& c : cases) {
    Reply r = Call("POST", "/api/admin/themes/activate", c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.message.empty()) EXPECT_EQ(r.body["message"], c.message) << c.body;
    // Checked after each refusal: a failed switch must leave "red" active in memory and in the
    // options, never one without the other.
    EXPECT_EQ(mgr_->GetActiveTheme()->name, "red");
    EXPECT_EQ(site_.options().GetString("active_theme"), "red");
  }
  json failed = Call("POST", "/api/admin/themes/activate", R"({"theme":"../x"})", admin_).body;
  EXPECT_EQ(failed["error"], "theme directory '" + site_.themes_dir() + "/../x' does not exist");
}

TEST_F(ThemeRoutesTest, PreviewEvaluatesContentPerLanguage) {
  Write(fs::path(site_.themes_dir()) / "default/locales/en.toml", "read_more = \"Read More\"\n");
  Write(fs::path(site_.themes_dir()) / "default/locales/zh.toml", "read_more = \"阅读全文\"\n");
  // Activated again although already active, so that the locale files just written are loaded.
  ASSERT_OK(mgr_->ActivateTheme("default"));
  // A stored secret that templates must not reach: the third case prints this option and has to
  // get empty text.
  ASSERT_OK(site_.options().Set("site_ai_config", json{{"api_key", "sk-secret"}}, true));
  struct Case {
    json body;
    // The same content gives English with "en" and Chinese without a language.
    std::string want;
  } cases[] = {
      {{{"content_html", "<p>{{ t(current_lang, \"read_more\") }}</p>"}, {"lang", "en"}},
       "<p>Read More</p>"},
      {{{"content_html", "<p>{{ t(current_lang, \"read_more\") }}</p>"}}, "<p>阅读全文</p>"},
      {{{"content_html", "[{{ site.site_ai_config }}]"}}, "[]"},
      {{{"content_html", "{{ title }}"}, {"title", "T"}}, "T"},
  };
  for (const auto& c : cases) {
    Reply r = Call("POST", "/api/admin/posts/preview-html", c.body.dump(), editor_);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["data"]["evaluated_html"], c.want);
  }
  log_.Clear();
  // Content that does not parse comes back unchanged, and the parse error goes to the log instead
  // of the answer.
  Reply r = Call("POST", "/api/admin/posts/preview-html",
                 json{{"content_html", "<p>{% if %}</p>"}}.dump(), editor_);
  EXPECT_EQ(r.body["data"]["evaluated_html"], "<p>{% if %}</p>");
  int parse_lines = 0;
  for (const auto& l : log_.Lines()) {
    // The comparison adds 1 for each matching line, so the sum counts them; exactly one is
    // expected.
    parse_lines += l.find("[Theme] EvaluateContent template parse error:") != std::string::npos;
  }
  EXPECT_EQ(parse_lines, 1);
  EXPECT_EQ(Call("POST", "/api/admin/posts/preview-html", "{", editor_).body["message"],
            "Invalid request body");

  // Content that would render for hours stops at the render budget.
  log_.Clear();
  // ljust pads the text to 3000 characters and each loop walks over them, so three nested loops
  // make 3000 x 3000 x 3000, or 27 billion, rounds. The budget of 10 million steps is spent long
  // before that, and unlike a parse error this ends in a 500.
  const std::string loops =
      "{% for a in \"x\"|ljust:3000 %}{% for b in \"x\"|ljust:3000 %}"
      "{% for c in \"x\"|ljust:3000 %}{{ c }}{% endfor %}{% endfor %}{% endfor %}";
  Reply spent =
      Call("POST", "/api/admin/posts/preview-html", json{{"content_html", loops}}.dump(), editor_);
  EXPECT_EQ(spent.status, 500);
  EXPECT_EQ(spent.body["message"], "Template render error");
  EXPECT_TRUE(
      spent.body["error"].get<std::string>().ends_with("render budget of 10000000 steps spent"));
  EXPECT_EQ(log_.Matching("[Theme] EvaluateContent of the post preview stopped: ").size(), 1u);
}

}  // namespace
}  // namespace nabix::admin
