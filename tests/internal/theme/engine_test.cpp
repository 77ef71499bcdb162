/*
 * Exercises the theme manager end to end, along with the post wrappers and the rewriting of
 * range-style template syntax. The manager tests share a fixture that writes several small themes
 * to disk and stores site options. Each then builds a manager, activates themes, renders views or
 * evaluates content, and compares the output, the stored option, the captured log or the published
 * events. Two tests run renders on several threads, to check how site data is shared and what a
 * theme switch does to renders under way.
 */
#include "internal/theme/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/theme/records.h"
#include "tests/internal/theme/theme_files.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_site.h"

namespace nabix::theme {
namespace {

using tmpl::Value;

// A post's ContentHTML is its stored body, read in place: the text stays
// readable after the record and the post are gone, whether the post was
// wrapped whole or as a head completed on first read.
TEST(PostRecord, ContentHTMLIsTheBodyAndOutlivesTheRecord) {
  // The body mixes a non-ASCII letter, an entity and tags, so a wrapper that escaped or re-encoded
  // it would fail the comparison.
  models::Post post;
  post.id = 7;
  post.content_html = "<p>Caf\u00e9 &amp; <em>tea</em></p>";
  struct Case {
    const char* name;
    std::function<Value()> wrap;
  } cases[] = {
      {"whole", [&] { return WrapPost(post); }},
      {"head",
       [&] {
         models::Post head = post;
         // With the body emptied, the head itself has nothing to offer; the text can only come
         // from the post the callback returns.
         head.content_html.clear();
         return WrapPostHead(head, [&](const models::Post&) { return post; });
       }},
  };
  for (const Case& c : cases) {
    // Declared outside the inner block on purpose: `rec` dies at its closing brace, and the checks
    // below read the texts after that.
    Value first, second;
    {
      Value rec = c.wrap();
      first = rec.as_record()->Member("ContentHTML").value_or(Value());
      second = rec.as_record()->Member("ContentHTML").value_or(Value());
    }
    EXPECT_EQ(first.as_text(), post.content_html) << c.name;
    EXPECT_FALSE(first.safe()) << c.name;
    // Compares the storage pointers, not the characters. Equal text in two buffers would fail, so
    // a second read has to hand out what the first one produced.
    EXPECT_EQ(first.text_storage(), second.text_storage()) << c.name << ": read once";
  }
}

// Closing tags are paired with the innermost open block. In the third row the first `end` closes
// the `if` and becomes `endif`, and the second closes the `range` and becomes `endfor`. An `end`
// with nothing left open, as in the fourth row, becomes `endif`. The last row shows that a word
// merely starting with "range" doesn't count as a range tag.
TEST(NormalizeTemplateSyntax, RewritesOnlyAlongsideARangeTag) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{{ range .Posts }}<b>{{ .Title }}</b>{{ end }}",
       "{% for post in .Posts %}<b>{{ post.Title }}</b>{% endfor %}"},
      {"{{range site.Posts}}x{{end}}", "{% for post in Posts %}x{% endfor %}"},
      {"{{ range P }}{{ if .A.B }}y{{ end }}{{ end }}",
       "{% for post in P %}{% if post.Apost.B %}y{% endif %}{% endfor %}"},
      {"{{ range P }}{{ end }}{{ end }}", "{% for post in P %}{% endfor %}{% endif %}"},
      {"{{ range P }}{{ .CreatedAt.Format(\"2006-01-02\") }}{{ end }}",
       "{% for post in P %}{{ post.CreatedAt|date:\"2006-01-02\" }}{% endfor %}"},
      // Without a range tag nothing is rewritten.
      {"{{ if .Title }}x{{ end }} {{ .Title }}", "{{ if .Title }}x{{ end }} {{ .Title }}"},
      {"{{ ranger }}", "{{ ranger }}"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeTemplateSyntax(c.in), c.want) << c.in;
}

// Managers get raw pointers to the database, options and bus held here. The tests keep their
// managers in local variables, so these are destroyed before the fixture's members.
class ManagerTest : public ::testing::Test {
 protected:
  // Only "default" is a complete theme; the others each lack or break one thing. Its locales
  // directory holds two good files and three decoys, and its page prints a colour, the title and a
  // withheld option between bars, so each part can be checked by position.
  void SetUp() override {
    themetest::WriteTheme(
        dir(), "default",
        {{"theme.toml",
          "name = \"Default\"\nversion = \"1.0\"\nauthor = \"A\"\n"
          "description = \"D\"\n[config]\nprimary_color = \"#2563eb\"\n"
          "posts_per_page = 10\nratio = 1.5\nwhen = 2026-03-01T10:00:00Z\n"
          "[[config.nav_links]]\ntitle = \"Home\"\nurl = \"/\"\n"},
         {"views/layouts/base.html", "[{% block body %}{% endblock %}]"},
         {"views/page.html",
          "{% extends \"layouts/base.html\" %}{% block body %}{{ theme.primary_color "
          "}}|{{ site.site_title }}|{{ site.site_ai_config }}{% endblock %}"},
         {"locales/zh-CN.toml", "read_more = \"阅读全文\"\n"},
         {"locales/en.toml", "read_more = \"Read More\"\n"},
         {"locales/bad.toml", "n = 1\n"},
         {"locales/readme.txt", "x = \"y\"\n"},
         {"locales/dir.toml/inner.toml", "x = \"y\"\n"}});
    // An empty theme directory: no manifest and no views. It can still be activated, with a
    // warning.
    themetest::WriteTheme(dir(), "bare", {});
    themetest::WriteTheme(dir(), "noconfig", {{"theme.toml", "name = \"No Config\"\n"}});
    // The `if` has no condition, so the template can't be parsed. It sits in a subdirectory so
    // that the error can be checked for the path below `views`.
    themetest::WriteTheme(dir(), "broken", {{"views/parts/bad.html", "{% if %}"}});
    // A plain file next to the themes, which must be neither activated nor listed.
    themetest::WriteFile(std::filesystem::path(dir()) / "stray.txt", "a file");
    ASSERT_OK(site_.options().Set("site_title", "My Site", true));
    // The page prints this option last, so if it got into `site` it would show up just before the
    // closing bracket.
    ASSERT_OK(site_.options().Set("site_ai_config", json::Value{{"key", "secret"}}, true));
    ASSERT_OK(site_.options().Set("cloud_site_token", "tok", true));
  }

  std::string dir() { return site_.themes_dir(); }

  // Returns null after recording a failure, since gtest's fatal assertions can't be used in a
  // function that returns a value. Callers therefore check the pointer with ASSERT_TRUE before
  // using it.
  std::unique_ptr<Manager> Make(std::string_view name = "default") {
    auto mgr = NewManager(dir(), name, &site_.db(), &site_.options(), bus_.get());
    EXPECT_OK(mgr);
    return mgr.ok() ? std::move(*mgr) : nullptr;
  }

  testsupport::LogCapture log_;
  testsupport::TestSite site_;
  // Declared last, so it is destroyed first, while the site and the log capture still exist.
  std::unique_ptr<bus::EventBus> bus_ = std::make_unique<bus::EventBus>(16, 1);
};

TEST_F(ManagerTest, ActivationReadsManifestLocalesAndViews) {
  // Both handlers append to this one list, so the later count of one means that a single
  // activation reached only one of the two subscriptions.
  std::vector<std::string> events;
  std::mutex mu;
  bus_->SubscribeSync("theme.activated", [&](const bus::Event& e) {
    std::lock_guard lock(mu);
    events.push_back(e.data->dump());
    return Error();
  });
  bus_->SubscribeAsync("theme.activated", [&](const bus::Event& e) {
    std::lock_guard lock(mu);
    events.push_back(e.data->dump());
  });
  auto mgr = Make("");  // "" means default
  ASSERT_TRUE(mgr);
  auto theme = mgr->GetActiveTheme();
  EXPECT_EQ(theme->name, "default");
  EXPECT_EQ(theme->dir, dir() + "/default");
  std::vector<std::string> locales;
  for (const auto& [k, v] : theme->locales) locales.push_back(k);
  // Of the five entries in `locales`, two load. bad.toml holds a number instead of text,
  // readme.txt has another extension, and dir.toml is a directory.
  EXPECT_EQ(locales, (std::vector<std::string>{"en", "zh-CN"}));
  EXPECT_EQ(theme->config->at("posts_per_page").kind(), tmpl::Kind::kInt);
  EXPECT_EQ(site_.options().GetString("active_theme"), "default");
  // Polls because an asynchronous handler may run after the activation has returned; the lock
  // guards the list against that handler.
  EXPECT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(mu);
    return events.size() == 1;
  }));
  EXPECT_EQ(events[0], "{\"theme\":\"default\"}");

  std::string out;
  tmpl::Map data;
  // Render adds `theme` and `site` to the caller's map. The layout supplies the brackets and the
  // page fills its block with colour, title and the withheld option, which prints as nothing:
  // "[#2563eb|My Site|]".
  ASSERT_OK(mgr->Render(out, "page.html", data));
  EXPECT_EQ(out, "[#2563eb|My Site|]");  // credentials never reach `site`
  EXPECT_TRUE(data.contains("theme") && data.contains("site"));
  EXPECT_FALSE(data.at("site").as_map().contains("cloud_site_token"));
  // The caller's own theme stays.
  tmpl::Map own{{"theme", Value(tmpl::Map{{"primary_color", Value("red")}})}};
  out.clear();
  ASSERT_OK(mgr->Render(out, "page.html", own));
  EXPECT_EQ(out, "[red|My Site|]");
  // A missing view writes nothing.
  out = "kept";
  EXPECT_FALSE(mgr->Render(out, "missing.html", data).ok());
  EXPECT_EQ(out, "kept");
  // `site` is kept between renders, but a saved option shows at once.
  ASSERT_OK(site_.options().Set("site_title", "Renamed", true));
  // A new map is needed: `data` still holds the `site` value that its first render put there.
  tmpl::Map fresh;
  out.clear();
  ASSERT_OK(mgr->Render(out, "page.html", fresh));
  EXPECT_EQ(out, "[#2563eb|Renamed|]");
  ASSERT_OK(site_.options().Delete("site_title"));
  tmpl::Map after_delete;
  out.clear();
  ASSERT_OK(mgr->Render(out, "page.html", after_delete));
  // A deleted option prints as empty text, leaving the two bars side by side.
  EXPECT_EQ(out, "[#2563eb||]");
}

// `site` is built once for each version of the options and shared by every
// render; threads that rendered and went idle hold none of it, so a version
// replaced by a newer one is freed.
TEST_F(ManagerTest, SiteIsSharedByRendersAndKeptByNoIdleThread) {
  auto mgr = Make();
  ASSERT_TRUE(mgr);
  constexpr int kThreads = 4;
  // Sized before the threads start, so each thread writes only its own element and needs no lock.
  std::vector<const tmpl::Map*> seen(kThreads);
  std::vector<std::string> pages(kThreads);
  std::vector<std::promise<void>> rendered(kThreads);
  std::promise<void> checked;
  // A shared future, because every thread waits on the same signal.
  std::shared_future<void> done = checked.get_future().share();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      {
        // The map must die before the thread reports in; otherwise it would itself keep `site`
        // alive and spoil the check for idle threads.
        tmpl::Map data;
        EXPECT_OK(mgr->Render(pages[i], "page.html", data));
        seen[i] = &data.at("site").as_map();
      }
      rendered[i].set_value();
      done.wait();  // alive and idle while the test looks
    });
  }
  for (auto& r : rendered) r.get_future().wait();
  Value site = mgr->SiteValue();
  // A weak pointer watches the old title without keeping it alive.
  std::weak_ptr<const std::string> title = site.as_map().at("site_title").text_storage();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(pages[i], "[#2563eb|My Site|]");
    EXPECT_EQ(seen[i], &site.as_map()) << i;
  }

  ASSERT_OK(site_.options().Set("site_title", "Renamed", true));
  // Once this returns, the manager has moved on to the new version, and the local `site` is the
  // one remaining holder of the old.
  EXPECT_EQ(mgr->SiteValue().as_map().at("site_title").as_text(), "Renamed");
  EXPECT_FALSE(title.expired());  // `site` above still holds it
  site = Value();
  // If an idle thread or the manager still kept the old version, the title would not have expired
  // here.
  EXPECT_TRUE(title.expired());
  // Must come before the joins, since the threads wait for this signal before they end.
  checked.set_value();
  for (auto& t : threads) t.join();
}

// The names ".." and "" lead to directories that do exist, yet both are reported as missing: the
// name itself is refused. An empty name means "default" only when a manager is built, not when
// ActivateTheme is called. The name with a NUL gives its length of 8, as the literal would
// otherwise end after "def"; its empty expected prefix accepts whatever message comes back.
TEST_F(ManagerTest, FailedActivationsChangeNothing) {
  auto mgr = Make();
  ASSERT_TRUE(mgr);
  struct Case {
    std::string name, error;
  } cases[] = {
      {"missing", "theme directory '" + dir() + "/missing' does not exist"},
      {"..", "theme directory '" + dir() + "/..' does not exist"},
      {"../default", "theme directory '" + dir() + "/../default' does not exist"},
      {"a\\b", "theme directory '" + dir() + "/a\\b' does not exist"},
      {std::string("def\0ault", 8), ""},
      {"", "theme directory '" + dir() + "/' does not exist"},
      {"stray.txt", "theme directory '" + dir() + "/stray.txt' does not exist"},
      {"broken", "failed to load theme templates in '" + dir() + "/broken/views': "},
  };
  // Checks the active theme and the stored option after each failure, so a half-done activation
  // would be caught at the name that caused it.
  for (const auto& c : cases) {
    Error err = mgr->ActivateTheme(c.name);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
    EXPECT_EQ(mgr->GetActiveTheme()->name, "default");
    EXPECT_EQ(site_.options().GetString("active_theme"), "default");
  }
  EXPECT_NE(mgr->ActivateTheme("broken").message().find("parts/bad.html"), std::string::npos);
  // The views fail to load, so construction fails too, and its own prefix goes in front of the
  // activation's message.
  auto failed = NewManager(dir(), "broken", nullptr, nullptr, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(
      failed.error().message().starts_with("failed to activate initial theme 'broken': "
                                           "failed to load theme templates in"));
}

TEST_F(ManagerTest, ManifestProblemsAndTheThemeList) {
  auto mgr = Make();
  ASSERT_TRUE(mgr);
  // Drops what building the manager logged, so that the count below covers one activation.
  log_.Clear();
  ASSERT_OK(mgr->ActivateTheme("bare"));
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[Theme] Warning: theme.toml decode error in bare: "), std::string::npos);
  EXPECT_NE(lines[1].find("[Theme] Activated theme 'bare' successfully."), std::string::npos);
  EXPECT_TRUE(mgr->GetActiveTheme()->config->empty());  // empty map: `theme` is a map
  EXPECT_EQ(mgr->GetActiveTheme()->ConfigValue().kind(), tmpl::Kind::kMap);
  // A manifest without a `[config]` table gives none, unlike a missing manifest, which gives an
  // empty map.
  ASSERT_OK(mgr->ActivateTheme("noconfig"));
  EXPECT_TRUE(mgr->GetActiveTheme()->ConfigValue().is_none());  // no [config]: none

  auto list = mgr->ListThemes();
  ASSERT_OK(list);
  // The ordered type keeps keys in insertion order, which the exact string comparison below
  // depends on; the plain json type would sort them.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& info : *list) rows.push_back(*ToJSON(info));
  // Rows come in order of id. A theme without a manifest takes its directory name as its name, and
  // "broken" is listed although it can't be activated. Config keys are sorted, the date-time
  // becomes text, and config is null for "bare" as well, even though its active config was an
  // empty map.
  EXPECT_EQ(rows.dump(),
            "[{\"id\":\"bare\",\"name\":\"bare\",\"version\":\"\",\"author\":\"\",\"description\":"
            "\"\",\"active\":false,\"config\":null},"
            "{\"id\":\"broken\",\"name\":\"broken\",\"version\":\"\",\"author\":\"\","
            "\"description\":\"\",\"active\":false,\"config\":null},"
            "{\"id\":\"default\",\"name\":\"Default\",\"version\":\"1.0\",\"author\":\"A\","
            "\"description\":\"D\",\"active\":false,\"config\":{\"nav_links\":[{\"title\":"
            "\"Home\",\"url\":\"/\"}],\"posts_per_page\":10,\"primary_color\":\"#2563eb\","
            "\"ratio\":1.5,\"when\":\"2026-03-01T10:00:00Z\"}},"
            "{\"id\":\"noconfig\",\"name\":\"No Config\",\"version\":\"\",\"author\":\"\","
            "\"description\":\"\",\"active\":true,\"config\":null}]");
}

// The last row relies on the syntax rewriting: its range becomes a `for post in items` loop and
// `.Title` becomes `post.Title`, which prints "a,b,".
TEST_F(ManagerTest, ContentTemplates) {
  auto mgr = Make();
  ASSERT_TRUE(mgr);
  struct Case {
    std::string html, lang, want;
  } cases[] = {
      {"<p>{{ t(current_lang, \"read_more\") }}</p>", "en", "<p>Read More</p>"},
      {"<p>{{ t(current_lang, \"read_more\") }}</p>", "zh-CN", "<p>阅读全文</p>"},
      {"<p>plain</p>", "en", "<p>plain</p>"},
      {"{{ site.site_ai_config }}{{ site.cloud_site_token }}|{{ site.site_title }}", "en",
       "|My Site"},
      // A data key named like a function is replaced by the function.
      {"{{ t(\"en\", \"read_more\") }}", "en", "Read More"},
      {"{{ range items }}{{ .Title }},{{ end }}", "en", "a,b,"},
  };
  tmpl::List items = {Value(tmpl::Map{{"Title", Value("a")}}),
                      Value(tmpl::Map{{"Title", Value("b")}})};
  for (const auto& c : cases) {
    tmpl::Map data{
        {"current_lang", Value(c.lang)}, {"t", Value("not a function")}, {"items", Value(items)}};
    // The fallback text turns an error result into an ordinary mismatch that names the content.
    EXPECT_EQ(mgr->EvaluateContent(c.html, data, "content").value_or("<failed>"), c.want) << c.html;
  }
  log_.Clear();
  // Content that can't be parsed comes back as its own source in a successful result; the log line
  // is the only sign of the problem.
  EXPECT_EQ(mgr->EvaluateContent("<p>{% if %}</p>", {}, "content").value_or("<failed>"),
            "<p>{% if %}</p>");
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[Theme] EvaluateContent template parse error: "), std::string::npos);
  log_.Clear();
  // This parses but fails when run, as `t` gets no arguments. The source is returned here too,
  // under a different log message.
  EXPECT_EQ(mgr->EvaluateContent("{{ t() }}", {}, "content").value_or("<failed>"), "{{ t() }}");
  ASSERT_EQ(log_.Size(), 1u);
  EXPECT_NE(log_.Lines()[0].find("[Theme] EvaluateContent template exec error: "),
            std::string::npos);
  // Content cannot reach the theme's views.
  EXPECT_EQ(mgr->EvaluateContent("{% include \"page.html\" %}", {}, "content").value_or("<failed>"),
            "{% include \"page.html\" %}");
}

// Content or a view that would render for hours stops at the engine's
// budget: the content is not given back as its source, the view writes
// nothing, and each logs a line naming what stopped.
TEST_F(ManagerTest, ContentAndViewsThatSpendTheRenderBudgetFail) {
  auto mgr = Make();
  ASSERT_TRUE(mgr);
  // Each filter pads "x" to 3000 characters and each loop walks them one by one, so the three
  // nested loops ask for 3000 × 3000 × 3000, or 27 billion, passes.
  const std::string loops =
      "{% for a in \"x\"|ljust:3000 %}{% for b in \"x\"|ljust:3000 %}"
      "{% for c in \"x\"|ljust:3000 %}{{ c }}{% endfor %}{% endfor %}{% endfor %}";
  log_.Clear();
  auto content = mgr->EvaluateContent("<p>" + loops + "</p>", {}, "post 7");
  // Unlike parse and execution errors, a spent budget reaches the caller as an error.
  ASSERT_FALSE(content.ok());
  EXPECT_TRUE(errors::Is(content.error(), tmpl::ErrRenderBudgetSpent));
  ASSERT_EQ(log_.Size(), 1u);
  // The third argument of EvaluateContent is what identifies the content in the log.
  EXPECT_NE(log_.Lines()[0].find("[Theme] EvaluateContent of post 7 stopped: [Error "),
            std::string::npos)
      << log_.Lines()[0];

  // Written after the theme was activated, so Render has to pick up a view that did not exist at
  // that time.
  themetest::WriteFile(std::filesystem::path(dir()) / "default/views/loops.html", loops);
  log_.Clear();
  std::string out;
  tmpl::Map data;
  Error err = mgr->Render(out, "loops.html", data);
  EXPECT_TRUE(errors::Is(err, tmpl::ErrRenderBudgetSpent));
  EXPECT_EQ(out, "");
  ASSERT_EQ(log_.Size(), 1u);
  EXPECT_NE(
      log_.Lines()[0].find(
          "[Theme] Render of view loops.html stopped: [Error (where: execution) in loops.html"),
      std::string::npos)
      << log_.Lines()[0];
}

// Either theme may win. What must hold is that the active theme and the stored option name the
// same one; if the two updates of rival activations could interleave, they might differ.
TEST_F(ManagerTest, ConcurrentActivationsEndWithOneOfThem) {
  auto mgr = Make();
  ASSERT_TRUE(mgr);
  std::thread a([&] { EXPECT_OK(mgr->ActivateTheme("bare")); });
  std::thread b([&] { EXPECT_OK(mgr->ActivateTheme("noconfig")); });
  a.join();
  b.join();
  std::string name = mgr->GetActiveTheme()->name;
  EXPECT_TRUE(name == "bare" || name == "noconfig");
  EXPECT_EQ(site_.options().GetString("active_theme"), name);
}

// Threads keep rendering while another theme is activated: each render is
// wholly one theme (view and config), and once the activation has returned
// every thread's next render is of the new one.
TEST_F(ManagerTest, RendersAfterAnActivationAreOfTheNewThemeOnEveryThread) {
  // Each theme writes its name both in the view and in its config, so a render that mixed the two
  // would print "one|two" or "two|one".
  for (const char* name : {"one", "two"}) {
    themetest::WriteTheme(dir(), name,
                          {{"theme.toml", std::string("name = \"") + name +
                                              "\"\n[config]\nmark = \"" + name + "\"\n"},
                           {"views/page.html", std::string(name) + "|{{ theme.mark }}"}});
  }
  auto mgr = Make("one");
  ASSERT_TRUE(mgr);
  std::atomic<bool> switched{false}, stop{false};
  std::atomic<int> before{0}, after{0}, torn{0}, stale{0}, failed{0};
  std::vector<std::thread> renderers;
  for (int t = 0; t < 4; ++t) {
    renderers.emplace_back([&] {
      while (!stop.load()) {
        // Read before rendering. Read afterwards, it could be true for a render that began before
        // the switch and was rightly still of the old theme.
        const bool late = switched.load();
        std::string out;
        tmpl::Map data;
        // Render returns an error object, which is true on failure.
        if (mgr->Render(out, "page.html", data)) {
          ++failed;
          continue;
        }
        if (out != "one|one" && out != "two|two") ++torn;
        if (late && out != "two|two") ++stale;
        ++(late ? after : before);
      }
    });
  }
  while (before.load() < 40) std::this_thread::yield();
  // Called only after 40 renders, so the threads are busy when the switch happens. A fatal
  // assertion would leave the test with threads still joinable, which ends the process.
  EXPECT_OK(mgr->ActivateTheme("two"));
  // Set only after ActivateTheme has returned; a render that starts after seeing it must be of
  // "two".
  switched = true;
  while (after.load() < 40) std::this_thread::yield();
  stop = true;
  for (auto& r : renderers) r.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(stale.load(), 0);
}

}  // namespace
}  // namespace nabix::theme
