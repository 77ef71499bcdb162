// The site tools through the real route table (serve_local): root files and
// redirects answered before routing, the not-found log written by the 404
// handler, and the administration endpoints behind the admin role.
#include "internal/web/controllers/admin/tools_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/i18n/middleware.h"
#include "internal/models/models.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/theme/engine.h"
#include "internal/web/middlewares/page_cache.h"
#include "router/router.h"
#include "tests/support/admin_group.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/route_services.h"
#include "tests/support/test_site.h"
#include "themes/embed.h"

namespace nabix::admin {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using sitetools::kMaxNotFoundRows;
using testsupport::Eventually;

// Says that names may hold letters, digits, dots and hyphens and must end in one of the four
// extensions. The tests compare it with the whole message, so it has to match the service's text
// exactly.
constexpr const char* kNameRule =
    "文件名仅允许字母数字点横线，且扩展名必须为 .txt / .html / .htm / .xml";

// A test calls Build before its first request, since app_ is null until then. The service writes
// hits and misses in the background, so tests that read the tables wait for them with Drain or
// Eventually.
class ToolsTest : public ::testing::Test {
 protected:
  // cfg_ refers to the site's own configuration, so the languages have to be set here, before
  // Build makes the locale middleware from it.
  void SetUp() override {
    cfg_.default_lang = "zh";
    cfg_.supported_langs = {"zh", "en"};
    admin_ = testsupport::AddAccount(site_, "root", "admin");
  }

  // The route table as start-up wires it; with a theme the public site
  // answers its own pages (robots.txt, the not-found page).
  void Build(bool with_theme = false) {
    if (with_theme) {
      // Puts the theme's files on disk, which has to happen before the manager below is opened on
      // the folder.
      ASSERT_OK(themes::EnsureDefaultTheme(site_.themes_dir() + "/default"));
      auto mgr = theme::NewManager(site_.themes_dir(), "default", &site_.db(), store_, nullptr);
      ASSERT_OK(mgr);
      theme_ = std::move(*mgr);
    }
    tools_ = std::make_unique<sitetools::Service>(site_.db(), cfg_.db_path, cfg_.upload_dir);
    app_ = std::make_unique<http::App>();
    // Added before the routes are set up, so the locale handler stands in front of them in the
    // pipeline.
    app_->use(i18n::LocaleMiddleware(router::SiteLocale(cfg_, store_)));
    router::Dependencies deps = services_.Dependencies(cache_);
    // Null unless Build was asked for a theme. The deps object holds plain pointers; the fixture
    // keeps the ownership.
    deps.theme_mgr = theme_.get();
    deps.tools = tools_.get();
    router::SetupRoutes(*app_, deps);
  }

  // Sends no credentials, as a visitor of the public site would.
  http::LocalResponse Send(std::string method, std::string target, Headers headers = {}) {
    http::LocalRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    return app_->serve_local(req);
  }

  // An administration call; `token` empty means the administrator's.
  http::LocalResponse Admin(std::string method, std::string target, std::string body = "",
                            std::string token = "") {
    return app_->serve_local(testsupport::AdminRequest(
        std::move(method), "/api/admin" + target, std::move(body), token.empty() ? admin_ : token));
  }

  // The last argument turns exceptions off: a body that is no JSON becomes a discarded value, not
  // a throw out of the test.
  static json Body(const http::LocalResponse& r) { return json::parse(r.body, nullptr, false); }

  // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one. The result is the row as the service stored it, so tests can check
  // what was cleaned or filled in.
  json SaveOK(const std::string& what, const json& body) {
    http::LocalResponse r = Admin("POST", "/tools/" + what, body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r)["code"], 0);
    return Body(r)["data"];
  }

  // Runs every queued background write, and ends the writer.
  void Drain() { EXPECT_OK(tools_->Shutdown(std::chrono::seconds(30))); }

  // A failed query gives -1, which no row count or hit total here can equal, so an error cannot
  // pass for an expected number.
  int64_t Int(const std::string& sql) {
    auto n = site_.db().ReadDB().QueryInt(sql);
    EXPECT_OK(n);
    return n.ok() ? *n : -1;
  }

  testsupport::LogCapture log_;
  testsupport::TestSite site_;
  // A reference into site_, so it has to stay declared after it; the same holds for the pointer
  // below.
  config::Config& cfg_ = site_.config();
  options::Store* const store_ = &site_.options();
  testsupport::RouteServices services_{site_};
  middlewares::PageCache cache_;
  std::unique_ptr<theme::Manager> theme_;
  std::unique_ptr<sitetools::Service> tools_;
  // Declared after the theme, the tools and the cache, so it is destroyed before them and no route
  // outlives what it points to.
  std::unique_ptr<http::App> app_;
  std::string admin_;
};

// ---- Site root files ----

TEST_F(ToolsTest, RootFileAnswersItsNameInAnyCaseAtTheRootOnly) {
  Build();
  // The leading slash is dropped, and with no type given the content type follows from the .txt
  // extension.
  json saved = SaveOK("root-files", {{"filename", "/google1a2b.txt"}, {"content", "verify-me"}});
  EXPECT_EQ(saved["filename"], "google1a2b.txt");
  EXPECT_EQ(saved["content_type"], "text/plain; charset=utf-8");
  EXPECT_EQ(saved["enabled"], true);

  // HEAD has to give the same status and headers as GET, with an empty body.
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    http::LocalResponse r = Send(method, "/GOOGLE1A2B.TXT");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=300");
    EXPECT_EQ(r.body, std::string(method) == "GET" ? "verify-me" : "");
  }
  // The name counts just directly under the root, and a POST to it is not answered by the file.
  EXPECT_EQ(Send("GET", "/sub/google1a2b.txt").status, 404);
  EXPECT_EQ(Send("POST", "/google1a2b.txt").status, 404);
}

TEST_F(ToolsTest, RootFilesOfActiveTypesAreSandboxed) {
  Build();
  struct Case {
    std::string filename, content_type;
    bool sandboxed;
  };
  // The type decides as well as the name: d.txt, e.txt and f.txt are sandboxed for the type they
  // were saved with, while g.txt and h.txt are not. An empty type is filled in from the extension,
  // which makes a.html and b.xml active too.
  const std::vector<Case> cases = {
      {"a.html", "", true},
      {"b.xml", "", true},
      {"c.htm", "text/html", true},
      {"d.txt", "image/svg+xml", true},
      {"e.txt", "multipart/x-mixed-replace; boundary=x", true},
      {"f.txt", "text/plain,text/html", true},
      {"g.txt", "", false},
      {"h.txt", "text/x-custom", false},
  };
  for (const Case& c : cases) {
    SaveOK("root-files", {{"filename", c.filename},
                          {"content_type", c.content_type},
                          {"content", "<script>x()</script>"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    http::LocalResponse r = Send("GET", "/" + c.filename);
    EXPECT_EQ(r.status, 200);
    // The nosniff header is expected on the plain files as well, so that a browser does not guess
    // a script type from the content. An empty policy stands for a header that is not sent.
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Content-Security-Policy"), c.sandboxed ? "sandbox" : "");
  }
}

TEST_F(ToolsTest, RootFileNamesAndTypesAreCheckedAtSave) {
  Build();
  struct Case {
    json body;
    std::string filename;      // stored name; empty when refused
    std::string content_type;  // stored type, or the refusal message
  };
  // The longest stem that is accepted. With ".txt" that makes 124 characters; one more "a" in
  // front of the extension is refused.
  const std::string stem120(120, 'a');
  // Blanks at the ends and one leading slash are removed before the check, so "/ Page.htm" becomes
  // "Page.htm", while "//a.txt" keeps a slash and fails. The extension has to be in lower case.
  // The type with the zero byte is built with its length, 10 + 1 + 1 = 12, because a plain C
  // string would end at the zero.
  const std::vector<Case> cases = {
      {{{"filename", " sitemap.xml "}}, "sitemap.xml", "application/xml; charset=utf-8"},
      {{{"filename", "/ Page.htm"}}, "Page.htm", "text/html; charset=utf-8"},
      {{{"filename", "a_b-c.d.html"}, {"content_type", " text/x-custom "}},
       "a_b-c.d.html",
       "text/x-custom"},
      {{{"filename", stem120 + ".txt"}}, stem120 + ".txt", "text/plain; charset=utf-8"},
      {{{"filename", "a.TXT"}}, "", kNameRule},
      {{{"filename", "a b.txt"}}, "", kNameRule},
      {{{"filename", "dir/a.txt"}}, "", kNameRule},
      {{{"filename", "//a.txt"}}, "", kNameRule},
      {{{"filename", ".txt"}}, "", kNameRule},
      {{{"filename", "a.json"}}, "", kNameRule},
      {{{"filename", stem120 + "a.txt"}}, "", kNameRule},
      {{{"filename", "x.txt"}, {"content_type", "text/plain\r\nSet-Cookie: a=b"}},
       "",
       "内容类型不能包含换行或空字符"},
      {{{"filename", "x.txt"}, {"content_type", std::string("text/plain\0x", 12)}},
       "",
       "内容类型不能包含换行或空字符"},
      {{{"filename", 7}}, "", "Invalid JSON payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    http::LocalResponse r = Admin("POST", "/tools/root-files", c.body.dump());
    if (c.filename.empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(Body(r), json({{"code", 400}, {"message", c.content_type}}));
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(Body(r)["data"]["filename"], c.filename);
      EXPECT_EQ(Body(r)["data"]["content_type"], c.content_type);
    }
  }
  // The four accepted names at the head of the table; a refused one must leave no row.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM site_root_files"), 4);
  EXPECT_EQ(Admin("POST", "/tools/root-files", "[1]").status, 400);
}

TEST_F(ToolsTest, RootFileSavedAgainInAnotherCaseUpdatesTheSameRow) {
  Build();
  json first = SaveOK("root-files", {{"filename", "ads.txt"}, {"content", "one"}});
  // The id 999 names no row and is passed over: a root file is found by its name without regard to
  // case, so this save has to land on the first row.
  json second = SaveOK("root-files", {{"id", 999}, {"filename", "ADS.txt"}, {"content", "two"}});
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["filename"], "ADS.txt");
  EXPECT_EQ(Send("GET", "/ads.txt").body, "two");

  // Disabled: kept and listed, no longer served; an absent "enabled" then
  // keeps it disabled.
  SaveOK("root-files", {{"filename", "ads.txt"}, {"content", "three"}, {"enabled", false}});
  EXPECT_EQ(Send("GET", "/ads.txt").status, 404);
  EXPECT_EQ(SaveOK("root-files", {{"filename", "ads.txt"}, {"content", "four"}})["enabled"], false);
  // The flag also holds for a new file, which is then stored without ever being served.
  json created = SaveOK("root-files", {{"filename", "off.txt"}, {"enabled", false}});
  EXPECT_EQ(created["enabled"], false);
  EXPECT_EQ(Send("GET", "/off.txt").status, 404);

  json list = Body(Admin("GET", "/tools/root-files"))["data"];
  ASSERT_EQ(list.size(), 2u);
  // The row takes the spelling of the last save, so "ADS.txt" has turned back into "ads.txt".
  EXPECT_EQ(list[0]["filename"], "ads.txt");
  EXPECT_EQ(list[0]["content"], "four");
  EXPECT_EQ(list[1]["filename"], "off.txt");
}

TEST_F(ToolsTest, RootFileSavedAtOnceInTwoCasesKeepsOneRow) {
  Build();
  constexpr int kRounds = 40;
  // A new name each round makes both threads try to create the row. With one name reused, later
  // rounds would just update a row that exists.
  for (int i = 0; i < kRounds; ++i) {
    const std::string name = "race-" + std::to_string(i) + ".txt";
    std::vector<std::thread> savers;
    // Just the first four letters change, "race-0.txt" and "RACE-0.txt", since an extension in
    // capitals would be refused before it reached the table.
    for (const std::string& spelled : {name, text::ToUpper(name.substr(0, 4)) + name.substr(4)}) {
      // The spelling is captured by copy because the loop variable is gone before the thread may
      // get to read it.
      savers.emplace_back([&, spelled] {
        Admin("POST", "/tools/root-files", json{{"filename", spelled}}.dump());
      });
    }
    for (std::thread& s : savers) s.join();
  }
  // One row per round, 40 in total. A lookup followed by an insert without protection could leave
  // two for a name.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM site_root_files"), kRounds);
}

TEST_F(ToolsTest, RootFileRobotsTxtShadowsTheSitesOwnUntilDeleted) {
  Build(/*with_theme=*/true);
  // Kept for the comparison at the end; the theme is needed because it gives the site its own
  // robots.txt.
  const std::string own = Send("GET", "/robots.txt").body;
  ASSERT_TRUE(own.starts_with("User-agent: *")) << own;

  json saved = SaveOK("root-files", {{"filename", "robots.txt"}, {"content", "Disallow: /"}});
  http::LocalResponse shadowed = Send("GET", "/robots.txt");
  EXPECT_EQ(shadowed.body, "Disallow: /");
  // This header is the one root files are sent with, so together with the body it shows which of
  // the two answered.
  EXPECT_EQ(shadowed.header("Cache-Control"), "public, max-age=300");

  for (int round = 0; round < 2; ++round) {  // a missing id is "deleted" too
    http::LocalResponse del =
        Admin("DELETE", "/tools/root-files/" + std::to_string(saved["id"].get<int64_t>()));
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(Body(del), json({{"code", 0}, {"message", "deleted"}}));
  }
  // Deleting the file has to take effect at once, without a restart, and bring back exactly the
  // earlier answer.
  EXPECT_EQ(Send("GET", "/robots.txt").body, own);
}

// ---- Redirects ----

TEST_F(ToolsTest, RedirectMatchesTheCleanedPathExactly) {
  Build();
  // The source is trimmed and given its leading slash. A status other than the accepted ones is
  // not refused but stored as 301, as the 307 here shows.
  json rule = SaveOK("redirects",
                     {{"source_path", "  old "}, {"target_url", "/new"}, {"status_code", 307}});
  EXPECT_EQ(rule["source_path"], "/old");
  EXPECT_EQ(rule["status_code"], 301);
  EXPECT_EQ(rule["enabled"], true);
  EXPECT_EQ(rule["hits"], 0);

  struct Case {
    std::string method, target;
    bool redirected;
  };
  // Cleaning removes the query, doubled slashes and a slash at the end, but not the case of
  // letters. Just GET and HEAD are redirected, so a POST does not lose its body on the way to a
  // new address.
  const std::vector<Case> cases = {
      {"GET", "/old", true},     {"GET", "/old/?q=1", true}, {"GET", "//old", true},
      {"GET", "/old//", true},   {"HEAD", "/old", true},     {"GET", "/OLD", false},
      {"POST", "/old", false},   {"GET", "/old/sub", false}, {"GET", "/ol", false},
      {"DELETE", "/old", false},
  };
  int redirects = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::LocalResponse r = Send(c.method, c.target);
    if (c.redirected) {
      // Counted here so that the stored hits can be compared with the redirects really answered:
      // five, the HEAD request among them.
      ++redirects;
      EXPECT_EQ(r.status, 301);
      EXPECT_EQ(r.header("Location"), "/new");  // the query is not carried over
    } else {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.header("Location"), "");
    }
  }
  // Hits are written in the background, so the count read before this call could still be too low.
  Drain();
  EXPECT_EQ(Int("SELECT hits FROM redirect_rules WHERE source_path = '/old'"), redirects);
}

TEST_F(ToolsTest, RedirectStatusEnabledAndTheFilterItsPrefixesLeaveAlone) {
  Build();
  SaveOK("redirects",
         {{"source_path", "/temp"}, {"target_url", "https://x.test/a"}, {"status_code", 302}});
  json off =
      SaveOK("redirects", {{"source_path", "/off"}, {"target_url", "/x"}, {"enabled", false}});
  EXPECT_EQ(off["enabled"], false);

  // A 302 is kept as it is, and a target may be a full address on a different host.
  http::LocalResponse temp = Send("GET", "/temp");
  EXPECT_EQ(temp.status, 302);
  EXPECT_EQ(temp.header("Location"), "https://x.test/a");
  EXPECT_EQ(Send("GET", "/off").status, 404);

  // Paths the filter hands to routing whatever rules say; the others are
  // redirected.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/api/x", false},    {"/administrator", false}, {"/admin", false}, {"/uploads/x", false},
      {"/themes/x", false}, {"/plugins/x", false},     {"/apix", true},   {"/uploadsx", true},
  };
  // A rule is saved for the very path that is asked, so a missing redirect comes from the filter
  // and not from a missing rule. "/administrator" is left alone because it begins with "/admin",
  // whereas "/apix" and "/uploadsx" show that "/api" and "/uploads" need the slash after them.
  for (const auto& [path, redirected] : cases) {
    SCOPED_TRACE(path);
    SaveOK("redirects", {{"source_path", path}, {"target_url", "/moved"}});
    http::LocalResponse r = Send("GET", path);
    EXPECT_EQ(r.header("Location") == "/moved", redirected) << r.status;
  }
}

TEST_F(ToolsTest, RedirectSaveRefusesWhatItCannotStoreAndKeepsRowsByID) {
  Build();
  struct Refusal {
    std::string body, message;
  };
  const std::vector<Refusal> refusals = {
      {R"({"source_path":"  ","target_url":"/x"})", "源路径不能为空"},
      {R"({"source_path":"/a","target_url":" "})", "目标地址不能为空"},
      {R"({"source_path":"/a","target_url":"/x\r\nSet-Cookie: a=b"})",
       "目标地址不能包含换行或空字符"},
      {R"({"source_path":"/a","target_url":"/x\u0000y"})", "目标地址不能包含换行或空字符"},
      {R"({"source_path":"/a","target_url":"/x","status_code":"301"})", "Invalid JSON payload"},
      {R"([])", "Invalid JSON payload"},
      {R"(not json)", "Invalid JSON payload"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.body);
    http::LocalResponse r = Admin("POST", "/tools/redirects", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r), json({{"code", 400}, {"message", c.message}}));
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM redirect_rules"), 0);

  json rule = SaveOK("redirects", {{"source_path", "/a"}, {"target_url", "/x"}, {"note", "n"}});
  // "a/" is cleaned to "/a" and so clashes with the rule above. Without an id the save is an
  // insert, and the database's own unique constraint refuses it.
  http::LocalResponse dup =
      Admin("POST", "/tools/redirects", R"({"source_path":"a/","target_url":"/y"})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_NE(Body(dup)["message"].get<std::string>().find("UNIQUE"), std::string::npos) << dup.body;

  // Saved again by id: created_at and hits stay unless sent.
  ASSERT_OK(site_.db().WriteDB().Exec("UPDATE redirect_rules SET hits = 7"));
  json edited =
      SaveOK("redirects", {{"id", rule["id"]}, {"source_path", "/a"}, {"target_url", "/z"}});
  EXPECT_EQ(edited["created_at"], rule["created_at"]);
  EXPECT_EQ(edited["hits"], 7);
  EXPECT_EQ(edited["target_url"], "/z");
  // The redirect follows the new target at once, so the save must also have renewed the cached
  // rules.
  EXPECT_EQ(Send("GET", "/a").header("Location"), "/z");
  // Here hits is sent, and the 0 has to be taken as a value, not treated like a field that is
  // absent.
  json reset = SaveOK("redirects", {{"id", rule["id"]},
                                    {"source_path", "/a"},
                                    {"target_url", "/z"},
                                    {"hits", 0},
                                    {"enabled", false}});
  EXPECT_EQ(reset["hits"], 0);
  EXPECT_EQ(Send("GET", "/a").status, 404);  // disabled: out of the cache

  // An id that names no row creates it under that id.
  json made = SaveOK("redirects", {{"id", 4242}, {"source_path", "/b"}, {"target_url", "/x"}});
  EXPECT_EQ(made["id"], 4242);
  EXPECT_EQ(Send("GET", "/b").status, 301);

  json list = Body(Admin("GET", "/tools/redirects"))["data"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], 4242);  // newest id first
  EXPECT_EQ(list[1]["enabled"], false);

  http::LocalResponse del = Admin("DELETE", "/tools/redirects/4242");
  EXPECT_EQ(Body(del), json({{"code", 0}, {"message", "deleted"}}));
  EXPECT_EQ(Send("GET", "/b").status, 404);
  // Deleting an id that is already gone is answered like the first time.
  EXPECT_EQ(Body(Admin("DELETE", "/tools/redirects/4242"))["message"], "deleted");
}

TEST_F(ToolsTest, RedirectCacheRefillsNeverShowAHalfFilledTable) {
  Build();
  SaveOK("redirects", {{"source_path", "/fixed"}, {"target_url", "/there"}});
  std::atomic<bool> saving{true};
  std::atomic<int> missed{0}, asked{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    // These threads ask for a rule that does not change while the main thread saves others. A
    // refill that emptied the table before loading it again would show up as an answer other than
    // 301.
    readers.emplace_back([&] {
      while (saving.load()) {
        ++asked;
        if (Send("GET", "/fixed").status != 301) ++missed;
      }
    });
  }
  for (int i = 0; i < 60; ++i) {
    // A new path each time, so the rule table changes and the cache has to be refilled 60 times
    // while the readers run.
    SaveOK("redirects", {{"source_path", "/other-" + std::to_string(i)}, {"target_url", "/x"}});
  }
  // Ends the readers' loops; they have to be joined before the counters are read and before the
  // locals they refer to go away.
  saving = false;
  for (std::thread& r : readers) r.join();
  // Without at least one request the zero below would prove nothing.
  EXPECT_GT(asked.load(), 0);
  EXPECT_EQ(missed.load(), 0);
}

TEST_F(ToolsTest, RedirectHitsCountedWhileTheRuleIsSavedAreKept) {
  Build();
  json rule = SaveOK("redirects", {{"source_path", "/busy"}, {"target_url", "/there"}});
  // Each round sends fewer hits than the writer's queue holds, so none is
  // dropped, and waits for them before the next.
  constexpr int kRounds = 4, kReaders = 2, kHitsEach = 450;
  for (int round = 1; round <= kRounds; ++round) {
    // Counts the readers still at work, so that saves go on until the last hit is sent.
    std::atomic<int> running{kReaders};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&] {
        for (int i = 0; i < kHitsEach; ++i) EXPECT_EQ(Send("GET", "/busy").status, 301);
        --running;
      });
    }
    // The saves leave out hits, so the stored count has to survive them. A save that wrote back a
    // count it had read earlier would lose the hits written in between.
    while (running.load() > 0) {
      SaveOK("redirects", {{"id", rule["id"]}, {"source_path", "/busy"}, {"target_url", "/there"}});
    }
    // Comes before the ASSERT below, because leaving the test with a thread not yet joined would
    // end the whole program.
    for (std::thread& r : readers) r.join();
    // The total grows over the rounds: 900 after the first, 3,600 after the fourth.
    const int64_t sent = int64_t{round} * kReaders * kHitsEach;
    ASSERT_TRUE(Eventually([&] { return Int("SELECT hits FROM redirect_rules") == sent; }))
        << "round " << round << ": " << Int("SELECT hits FROM redirect_rules") << " of " << sent;
  }
}

// ---- The not-found log ----

TEST_F(ToolsTest, NotFoundLogRecordsQualifyingMissesWithCutHeaders) {
  Build(/*with_theme=*/true);
  // Both headers are longer than what is stored: the agent is cut from 300 to 250 bytes and the
  // referer from 600 to 500.
  const std::string agent(300, 'u');
  const std::string referer(600, 'r');
  for (const auto& [target, headers] : std::vector<std::pair<std::string, Headers>>{
           {"/nope?x=1", {{"User-Agent", agent}, {"Referer", referer}}},
           {"/api/nope", {}},
           {"/favicon.ico", {}},
           {"/admin-nope", {}},
       }) {
    SCOPED_TRACE(target);
    http::LocalResponse r = Send("GET", target, headers);
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.body.empty());  // the site's own answer still comes
  }
  // A HEAD request gets its 404 too, but must not be logged.
  EXPECT_EQ(Send("HEAD", "/head-miss").status, 404);
  Drain();

  auto rows = db::From<models::NotFoundLog>(site_.db().ReadDB()).Find();
  ASSERT_OK(rows);
  // Of the five misses just "/nope" qualifies, stored without its query. The paths under /api and
  // /admin, the favicon and the HEAD request leave no row.
  ASSERT_EQ(rows->size(), 1u);
  const models::NotFoundLog& row = rows->front();
  EXPECT_EQ(row.path, "/nope");
  EXPECT_EQ(row.user_agent, agent.substr(0, 250));
  EXPECT_EQ(row.referer, referer.substr(0, 500));
  EXPECT_EQ(row.hits, 1);
}

TEST_F(ToolsTest, NotFoundLogCountsRepeatsAndListsTheTopByHits) {
  Build();
  // A cut through a two-byte character is stored as cut and listed as
  // U+FFFD.
  const std::string agent = std::string(249, 'a') + "\xC3\xA9" + "tail";
  for (int i = 0; i < 3; ++i) Send("GET", "/often");
  Send("GET", "/once", {{"User-Agent", agent}});
  Send("GET", "/twice");
  Send("GET", "/twice/");  // the same path, cleaned
  Send("GET", "/later");   // ties with "/once" on hits, seen later
  // The sends add up to 3 + 1 + 2 + 1 = 7 hits. SUM over an empty table is null, which COALESCE
  // turns into 0 while nothing has been written yet.
  ASSERT_TRUE(
      Eventually([&] { return Int("SELECT COALESCE(SUM(hits), 0) FROM not_found_logs") == 7; }));

  json list = Body(Admin("GET", "/tools/not-found-logs"))["data"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["path"], "/often");
  EXPECT_EQ(list[0]["hits"], 3);
  EXPECT_EQ(list[1]["path"], "/twice");
  // "/later" and "/once" have one hit each, so the one seen last comes first.
  EXPECT_EQ(list[2]["path"], "/later");
  EXPECT_EQ(list[3]["path"], "/once");
  EXPECT_EQ(list[3]["user_agent"], std::string(249, 'a') + "\xEF\xBF\xBD");

  http::LocalResponse cleared = Admin("DELETE", "/tools/not-found-logs");
  EXPECT_EQ(Body(cleared), json({{"code", 0}, {"message", "cleared"}}));
  // An empty log is listed as an empty array, not as null.
  EXPECT_EQ(Body(Admin("GET", "/tools/not-found-logs"))["data"], json::array());
}

TEST_F(ToolsTest, NotFoundLogEvictsTheFewestHitsOldestFirstWhenFull) {
  Build();
  const timefmt::Time base = timefmt::NowUTC();
  const timefmt::Time older = base - std::chrono::hours(2);
  const timefmt::Time old = base - std::chrono::hours(1);
  ASSERT_OK(site_.db().WriteDB().Transaction([&](db::Tx& tx) -> Error {
    // Numbers run from 3 to the limit less 1, which makes three rows fewer than the limit. The
    // three rows added next fill the table exactly. Writing them directly is far quicker than
    // sending as many requests.
    auto filled = tx.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO not_found_logs (path, hits, last_seen_at, created_at) "
        "SELECT '/p' || i, 5, ?, ? FROM n",
        static_cast<int64_t>(kMaxNotFoundRows) - 1, base, base);
    if (!filled.ok()) return filled.error();
    // "/popular" is as old as "/oldest-single" but has 100 hits, so age alone must not evict it.
    // The two singles have the fewest hits and differ just in age.
    auto few = tx.Exec(
        "INSERT INTO not_found_logs (path, hits, last_seen_at, created_at) VALUES "
        "('/popular', 100, ?, ?), ('/oldest-single', 1, ?, ?), ('/newer-single', 1, ?, ?)",
        older, older, older, older, old, old);
    return few.ok() ? Error{} : few.error();
  }));
  ASSERT_EQ(Int("SELECT COUNT(*) FROM not_found_logs"), static_cast<int64_t>(kMaxNotFoundRows));

  // The path is put straight into the SQL text, so it must not contain a quote.
  auto has = [&](const std::string& path) {
    return Int("SELECT COUNT(*) FROM not_found_logs WHERE path = '" + path + "'") == 1;
  };
  Send("GET", "/fresh");
  ASSERT_TRUE(Eventually([&] { return has("/fresh"); }));
  EXPECT_FALSE(has("/oldest-single"));
  // It also lifts "/fresh" to 2 hits, which leaves "/newer-single" as the one row with a single
  // hit when "/fresh-2" needs room.
  Send("GET", "/fresh");  // a known path evicts nothing
  ASSERT_TRUE(Eventually(
      [&] { return Int("SELECT hits FROM not_found_logs WHERE path = '/fresh'") == 2; }));
  EXPECT_TRUE(has("/newer-single"));
  Send("GET", "/fresh-2");
  ASSERT_TRUE(Eventually([&] { return has("/fresh-2"); }));
  EXPECT_FALSE(has("/newer-single"));
  EXPECT_TRUE(has("/popular"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM not_found_logs"), static_cast<int64_t>(kMaxNotFoundRows));
}

TEST_F(ToolsTest, NotFoundLogStaysBoundedUnderAScanOfDistinctPaths) {
  Build();
  // More distinct paths than the table may hold, so the later batches have to evict earlier rows.
  constexpr int kPaths = 12000;
  constexpr int kBatch = 1000;  // below the writer's queue, so no miss is dropped
  for (int start = 0; start < kPaths; start += kBatch) {
    for (int i = start; i < start + kBatch; ++i) {
      http::LocalResponse r = Send("GET", "/scan/" + std::to_string(i));
      ASSERT_EQ(r.status, 404) << i;
      ASSERT_FALSE(r.body.empty()) << i;
    }
    // Waiting for the last path of the batch lets the writer catch up before the next thousand are
    // queued. That path is the newest, so it is not the one evicted for lack of hits.
    const std::string last = "/scan/" + std::to_string(start + kBatch - 1);
    ASSERT_TRUE(Eventually([&] {
      return Int("SELECT COUNT(*) FROM not_found_logs WHERE path = '" + last + "'") == 1;
    }));
    // Checked after each batch, so growth past the limit in the middle of the scan is noticed and
    // not just at the end.
    ASSERT_LE(Int("SELECT COUNT(*) FROM not_found_logs"), static_cast<int64_t>(kMaxNotFoundRows));
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM not_found_logs"), static_cast<int64_t>(kMaxNotFoundRows));
  // The paths have one hit each, so age decides and the first one asked has to be gone.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM not_found_logs WHERE path = '/scan/0'"), 0);
}

TEST_F(ToolsTest, NotFoundLogDropsMissesBeyondAFullQueueAndKeepsAnswering) {
  Build();
  // The writer waits for the write connection this test holds: one miss
  // runs, 1,024 wait, the rest are dropped, and every request is answered.
  ASSERT_OK(site_.db().WriteDB().Transaction([&](db::Tx&) -> Error {
    // 1,500 misses are more than the one running and the 1,024 waiting can take up, so at least
    // 475 are dropped.
    for (int i = 0; i < 1500; ++i) {
      http::LocalResponse r = Send("GET", "/held/" + std::to_string(i));
      // EXPECT because the lambda returns an Error, and gtest's ASSERT macros need a function that
      // returns nothing.
      EXPECT_EQ(r.status, 404) << i;
    }
    return {};
  }));
  // Stands outside the transaction on purpose: inside it, the writer would wait for the connection
  // while the test waited for the writer.
  Drain();
  const int64_t rows = Int("SELECT COUNT(*) FROM not_found_logs");
  // Either number is right. It depends on whether the writer had taken the first miss off the
  // queue before the queue filled up, which makes room for one more.
  EXPECT_GE(rows, 1024);
  EXPECT_LE(rows, 1025);
}

// ---- Access ----

TEST_F(ToolsTest, EveryToolsRouteIsForAdministratorsOnly) {
  Build();
  const std::string editor = testsupport::AddAccount(site_, "ed", "editor");
  const std::string viewer = testsupport::AddAccount(site_, "vi", "viewer");
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/tools/redirects"},         {"POST", "/tools/redirects"},
      {"DELETE", "/tools/redirects/1"},    {"GET", "/tools/not-found-logs"},
      {"DELETE", "/tools/not-found-logs"}, {"GET", "/tools/root-files"},
      {"POST", "/tools/root-files"},       {"DELETE", "/tools/root-files/1"},
  };
  // One body serves both POST routes: it holds the two fields a redirect needs and the name a root
  // file needs.
  const std::string body = R"({"source_path":"/a","target_url":"/b","filename":"a.txt"})";
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // The editor and the viewer go before the administrator, whose calls do succeed and change the
    // tables. The rule added by the POST row gets id 1 in the empty table, and the DELETE row
    // after it removes it again.
    http::LocalResponse as_editor = Admin(method, path, method == "POST" ? body : "", editor);
    EXPECT_EQ(as_editor.status, 403);
    EXPECT_EQ(Body(as_editor), json({{"code", 403}, {"message", "Permission denied"}}));
    EXPECT_EQ(Admin(method, path, method == "POST" ? body : "", viewer).status, 403);
    EXPECT_EQ(Admin(method, path, method == "POST" ? body : "").status, 200);
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM redirect_rules"), 0);  // deleted by the admin's row
}

// The route table hands the tools the host it is given: through the test
// services a kernel change is refused as not root, never tried on this
// machine, whoever runs the suite.
TEST_F(ToolsTest, TheKernelToolsLookAtTheHostTheRouteTableIsGiven) {
  Build();
  for (const char* path : {"/tools/kernel/apply", "/tools/kernel/rollback"}) {
    SCOPED_TRACE(path);
    http::LocalResponse r = Admin("POST", path, "{}");
    EXPECT_EQ(r.status, 400);
    // The message says that the process is not running as root and cannot write the kernel
    // settings, and points to the script to be run with sudo.
    EXPECT_EQ(Body(r)["message"],
              "当前进程非 root 权限，无法直接写入 /proc/sys 与 /etc/sysctl.d，请下载优化脚本使用 "
              "sudo 执行");
  }
  // A refused change must not get as far as leaving a backup of the settings in the test's own
  // host folder.
  EXPECT_FALSE(std::filesystem::exists(site_.dir() / "host/sysctl_backup.json"));
}

}  // namespace
}  // namespace nabix::admin
