// The route table through the whole pipeline (serve_local): route presence,
// guards, the public endpoints, static folders, language copies of the front
// group, the 404 handler and the administration endpoints of the route table.
#include "router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/crypto/bcrypt.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/json/json.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/updater/service.h"
#include "internal/web/controllers/front/public_controller.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/middlewares/rate_limit.h"
#include "internal/web/middlewares/real_ip.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply.h"
#include "tests/support/route_services.h"
#include "tests/support/test_site.h"

namespace nabix::router {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Signs the tokens that AddUser makes and is also handed to TestSite. The two must stay the same
// value, because a token signed with a different secret is answered 401 by the bearer guard.
constexpr const char* kSecret = "router-test-secret";
// The refusal a viewer gets for a write. It differs from the "Permission denied" of the role
// checks, so a test can tell which guard answered when both would say 403.
constexpr const char* kReadOnlyMessage = "当前账号为只读角色，无权执行此修改或写入操作";

using nabix::testsupport::LogCapture;
using nabix::testsupport::TestSite;
using testsupport::Reply;

// Creates the missing parent folders, so a test can name a deep path directly. Binary mode keeps
// the bytes exactly as given, which the PNG signature needs since it contains CR and LF.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A site as start-up wires it: a real database, options store, event bus,
// page cache, the route table's services and (optionally) scheduler, the language
// middleware for every route, then SetupRoutes. The themes folder is the
// site's own.
class RouterTest : public ::testing::Test {
 protected:
  // Settings and accounts are put in place before Build, which each test calls itself once it has
  // chosen the rest. The default language is "zh-CN" while plain "zh" is also supported, so an
  // answer that fell back to "zh" would show up as wrong.
  void SetUp() override {
    cfg_.default_lang = "zh-CN";
    cfg_.supported_langs = {"zh", "zh-CN", "en"};

    admin_ = AddUser("root", "admin");
    editor_ = AddUser("ed", "editor");
    viewer_ = AddUser("vi", "viewer");
  }

  // The App goes first because its routes were given raw pointers to the bus and the scheduler.
  // Both are tested for null: a test may run without a scheduler, or without calling Build at all.
  // Closing the bus here, rather than leaving it to the destructors, matters to derived fixtures:
  // OptionsTest subscribes handlers that use its own members, and those are destroyed before the
  // members of this class.
  void TearDown() override {
    app_.reset();
    if (bus_) bus_->Close();
    if (sched_) sched_->Stop(timefmt::Duration(0));
  }

  // Builds the App; call after choosing what the dependencies hold.
  void Build(bool with_scheduler = false) {
    // One worker is what OptionsTest::Drain depends on: events are handled in the order they were
    // published, so a marker that has arrived proves that everything before it was handled.
    bus_ = std::make_unique<bus::EventBus>(64, 1);
    if (with_scheduler) sched_ = std::make_unique<scheduler::Scheduler>();
    app_ = std::make_unique<http::App>();
    // The language middleware is installed ahead of the routes so that their handlers find a
    // language already chosen. It reads the options store as well as the configuration, and a
    // default language saved after Build still takes effect.
    app_->use(i18n::LocaleMiddleware(SiteLocale(cfg_, store_)));
    // The dependencies carry plain pointers to objects the fixture owns. Without a scheduler
    // sched_.get() is null, and that null is what makes SetupRoutes leave the scheduler routes
    // out.
    Dependencies deps = services_.Dependencies(cache_);
    deps.event_bus = bus_.get();
    deps.scheduler = sched_.get();
    deps.trust_anchors = trust_anchors_;
    updates_.plugins_dir = (site_.dir() / "plugins").string();
    deps.updater = &updates_;
    SetupRoutes(*app_, deps);
  }

  // Inserts the account and returns a full-scope token for it without going through the login
  // endpoint. The token repeats the row's id, name and role, because the guard compares a token
  // with the stored account on every request. The default hash "x" is only a placeholder, so a
  // test that signs in by password must pass a real one. On failure the result is empty, and Call
  // then sends no authorization header.
  std::string AddUser(const std::string& name, const std::string& role,
                      const std::string& password_hash = "x") {
    models::User u{
        .username = name, .password_hash = password_hash, .email = name + "@x", .role = role};
    // The insert has to come before the token is made, since it fills in u.id, which goes into the
    // token and into ids_.
    EXPECT_OK(db::Create(db_->WriteDB(), u));
    auto token = middlewares::GenerateScopedToken(
        kSecret, {.id = static_cast<uint64_t>(u.id), .username = name, .role = role},
        middlewares::kFullTokenLifetime, middlewares::kScopeFull);
    EXPECT_OK(token);
    ids_[name] = u.id;
    return token.ok() ? *token : "";
  }

  // Runs one request through the whole App in this process, without a socket. An empty token sends
  // no Authorization header, which is how the tables below express an anonymous caller. A body
  // that is not empty is labelled as JSON, while an empty one goes out with no content type.
  http::LocalResponse Call(std::string method, std::string target, std::string token = "",
                           std::string body = "", Headers headers = {}) {
    http::LocalRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    req.headers = std::move(headers);
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    return app_->serve_local(req);
  }

  // Text that is not JSON gives a discarded value instead of an exception, so comparing it with an
  // expected object simply fails. The comparison ignores member order; tests that care about order
  // look at r.body instead.
  static json Body(const http::LocalResponse& r) {
    return json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  }

  bool Logged(std::string_view needle) { return log_.Count(needle) > 0; }

  // Writes a published post and its full-text row in one transaction, so search can find it as
  // soon as this returns. The title is also indexed as the text. The uuid and the translation
  // group are built from the slug, so slugs should differ within one test.
  int64_t AddPost(const std::string& slug, const std::string& title, const std::string& lang) {
    models::Post p;
    p.uuid = "u-" + slug;
    p.translation_group_id = "g-" + slug;
    p.lang = lang;
    p.status = "published";
    p.title = title;
    p.slug = slug;
    p.content_html = "<p>" + title + "</p>";
    EXPECT_OK(db_->WriteDB().Transaction([&](db::Tx& tx) -> Error {
      if (Error e = db::Create(tx, p); e) return e;
      return db::SyncPostFTS(tx, p.id, lang, title, title);
    }));
    return p.id;
  }

  // Declaration order matters from here on. The log capture comes first so that it covers the
  // construction and destruction of what follows, and site_ comes before the references, pointers
  // and services that are taken from it.
  LogCapture log_;
  TestSite site_{kSecret};
  config::Config& cfg_ = site_.config();
  db::DB* const db_ = &site_.db();
  options::Store* const store_ = &site_.options();
  testsupport::RouteServices services_{site_};
  // The bus, the scheduler and the cache are declared ahead of the App that uses them, so they
  // would outlive it even if TearDown did not reset it first.
  std::unique_ptr<bus::EventBus> bus_;
  std::unique_ptr<scheduler::Scheduler> sched_;
  middlewares::PageCache cache_;
  std::unique_ptr<http::App> app_;
  std::string admin_, editor_, viewer_;
  // Row ids by user name, for tests that change or delete an account directly in the database.
  std::map<std::string, int64_t> ids_;
  // Handed to the route table when set; else it takes the build's.
  const version::TrustAnchors* trust_anchors_ = nullptr;
  // Declared after app_ and therefore destroyed before it. The route table holds its address, so
  // it relies on TearDown having reset the App by then.
  updater::Service updates_;
};

// ---- Route presence and guards ----

TEST_F(RouterTest, RoutesThatAreNotRegisteredReachThe404Handler) {
  Build(/*with_scheduler=*/false);
  struct Case {
    std::string method, target, token;
  };
  // The rows mix anonymous and administrator calls on purpose. An unregistered path must look the
  // same to both, so a 401 in place of a 404 would mean that a guard is attached to paths that
  // have no route.
  const std::vector<Case> cases = {
      {"GET", "/api/admin/x", ""},  // unmatched: no guard runs
      {"GET", "/api/admin/x", admin_},
      {"GET", "/api/admin/settings/ai", admin_},  // no AI engine
      {"POST", "/api/admin/settings/ai/test", ""},
      {"GET", "/api/admin/scheduler/jobs", admin_},  // no scheduler
      {"POST", "/api/admin/scheduler/jobs/a/run", ""},
      {"DELETE", "/api/admin/options", admin_},  // wrong method: 404, never 405
      {"PUT", "/api/admin/cache/flush", ""},
      {"GET", "/api/nothing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::LocalResponse r = Call(c.method, c.target, c.token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(Body(r), json({{"code", 404}, {"message", "Resource not found"}}));
  }
  // A wrong method outside "/api" is a 404 as well, but in plain text: the 404 handler picks the
  // form of its answer from the path.
  http::LocalResponse r = Call("POST", "/health");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 Not Found");
}

// The 401 for the anonymous call shows that the route is there and guarded. The test above gets
// 404 for the same path when no scheduler is given.
TEST_F(RouterTest, SchedulerRoutesExistOnlyWithAScheduler) {
  Build(/*with_scheduler=*/true);
  EXPECT_EQ(Call("GET", "/api/admin/scheduler/jobs", admin_).status, 200);
  EXPECT_EQ(Call("GET", "/api/admin/scheduler/jobs").status, 401);
}

TEST_F(RouterTest, AdminGroupGuardsEveryRoute) {
  Build(/*with_scheduler=*/true);
  struct Case {
    std::string who, method, path;
    int status;
    std::string message;  // checked when not empty
  };
  // The messages pin the order of the guards. A viewer's POST to "/cloud/disconnect" gets the
  // read-only message, so that check runs before the route's role check. A viewer's GET of
  // "/cloud/status" passes the first and is stopped by the second with "Permission denied". An
  // editor's POST is not stopped by the read-only check and meets the role check directly.
  const std::vector<Case> cases = {
      {"", "GET", "/options", 401, "Missing authorization header"},
      {"", "POST", "/cache/flush", 401, "Missing authorization header"},
      {"", "GET", "/status", 401, "Missing authorization header"},
      {"viewer", "GET", "/options", 200, ""},
      {"viewer", "GET", "/cache/stats", 200, ""},
      {"viewer", "GET", "/status", 200, ""},
      {"viewer", "GET", "/scheduler/jobs", 200, ""},
      {"viewer", "POST", "/cache/flush", 403, kReadOnlyMessage},
      {"viewer", "POST", "/options", 403, kReadOnlyMessage},
      {"viewer", "POST", "/scheduler/jobs/x/run", 403, kReadOnlyMessage},
      {"viewer", "POST", "/cache/flush/", 404, ""},  // no such route: 404 handler
      {"editor", "POST", "/cache/flush", 200, ""},
      {"editor", "POST", "/options", 200, ""},
      {"admin", "POST", "/cache/flush", 200, ""},
      {"", "GET", "/cloud/status", 401, "Missing authorization header"},
      {"viewer", "GET", "/cloud/status", 403, "Permission denied"},
      {"editor", "GET", "/cloud/status", 403, "Permission denied"},
      {"editor", "POST", "/cloud/disconnect", 403, "Permission denied"},
      {"viewer", "POST", "/cloud/disconnect", 403, kReadOnlyMessage},
      {"admin", "POST", "/cloud/disconnect", 200, ""},
      {"", "GET", "/updates/status", 401, "Missing authorization header"},
      {"viewer", "GET", "/updates/status", 403, "仅超级管理员可执行系统更新操作"},
      {"editor", "POST", "/updates/apply-core", 403, "仅超级管理员可执行系统更新操作"},
      {"viewer", "POST", "/updates/apply-core", 403, kReadOnlyMessage},
      {"admin", "GET", "/updates/status", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + " " + c.method + " " + c.path);
    std::string token = c.who == "admin"    ? admin_
                        : c.who == "editor" ? editor_
                        : c.who == "viewer" ? viewer_
                                            : "";
    // Saving options needs a JSON object, so the rows that expect 200 must send "{}"; an empty
    // body would be answered 400. The viewer's row sends it too but is refused before the body
    // matters.
    std::string body = c.method == "POST" && c.path == "/options" ? "{}" : "";
    http::LocalResponse r = Call(c.method, "/api/admin" + c.path, token, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) {
      json want = {{"code", c.status}, {"message", c.message}};
      // A 401 carries one member more than a 403. The whole object is compared, so a missing or an
      // extra member fails the row.
      if (c.status == 401) want["reason"] = "unauthenticated";
      EXPECT_EQ(Body(r), want);
    }
  }
}

TEST_F(RouterTest, CloudRoutesCheckAddressesWithTheInstallationsAnchors) {
  const version::TrustAnchors anchors{.dev_build = false, .official_host = "cloud.example"};
  // Has to be set before Build, which copies the pointer into the dependencies. A null pointer
  // would leave the routes with the anchors of the build.
  trust_anchors_ = &anchors;
  Build();
  http::LocalResponse status = Call("GET", "/api/admin/cloud/status", admin_);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(Body(status)["data"]["cloud_url"], "https://cloud.example");
  EXPECT_EQ(Body(status)["data"]["is_dev"], false);
  http::LocalResponse bind = Call("POST", "/api/admin/cloud/bind-by-code", admin_,
                                  R"({"bind_code":"c","cloud_url":"https://127.0.0.1:1"})");
  EXPECT_EQ(bind.status, 400) << bind.body;
  EXPECT_EQ(Body(bind)["message"],
            "untrusted release host \"127.0.0.1\": only cloud.example is allowed");
}

TEST_F(RouterTest, BearerGuardChecksTheAccountOnEveryRequest) {
  Build();
  // Shows that the token works before the account changes. The 401 that follows for the same
  // string can then only come from the changed row.
  ASSERT_EQ(Call("GET", "/api/admin/options", editor_).status, 200);

  // Set inactive: refused at once, long before the token expires.
  ASSERT_OK(db_->WriteDB().Exec("UPDATE users SET active = 0 WHERE id = ?", ids_["ed"]));
  http::LocalResponse r = Call("GET", "/api/admin/options", editor_);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Body(r)["message"], "Invalid or expired token");

  // Role changed since the token was issued.
  ASSERT_TRUE(
      db_->WriteDB().Exec("UPDATE users SET role = 'viewer' WHERE id = ?", ids_["root"]).ok());
  // The token still says admin and the row now says viewer. The answer is 401 even though a viewer
  // may read this listing, so a token whose role no longer matches is refused outright and not
  // lowered to the new role.
  EXPECT_EQ(Call("GET", "/api/admin/options", admin_).status, 401);

  // Deleted.
  ASSERT_OK(db_->WriteDB().Exec("DELETE FROM users WHERE id = ?", ids_["vi"]));
  EXPECT_EQ(Call("GET", "/api/admin/options", viewer_).status, 401);

  // Signed with another secret.
  auto foreign = middlewares::GenerateScopedToken("other", {.id = 1, .role = "admin"},
                                                  std::chrono::hours(1), "full");
  ASSERT_OK(foreign);
  EXPECT_EQ(Call("GET", "/api/admin/options", *foreign).status, 401);
}

// Resolved by hand, the first target climbs three segments, from "/api/admin/users/me/2fa" to
// "/api/admin", and ends at "/api/admin/cache/flush". The second target does the same with
// percent-encoded dots in both letter cases.
TEST_F(RouterTest, DotSegmentsCannotSlipPastTheGuards) {
  Build();
  // The read-only guard's exception for 2FA enrolment must never cover
  // another route reached by dot-segments.
  for (std::string target : {"/api/admin/users/me/2fa/../../../cache/flush",
                             "/api/admin/users/me/2fa/%2e%2e/%2E%2E/../cache/flush"}) {
    SCOPED_TRACE(target);
    // A viewer posting to the flush route itself gets 403. The 400 here shows that the path is
    // rejected as malformed before any guard or route sees it.
    EXPECT_EQ(Call("POST", target, viewer_).status, 400);
  }
}

// ---- Public endpoints ----

TEST_F(RouterTest, HealthAnswersStatusTimeAndLanguage) {
  Build();
  http::LocalResponse r = Call("GET", "/health?lang=en");
  ASSERT_EQ(r.status, 200);
  json b = Body(r);
  EXPECT_EQ(b.size(), 3u);  // no "code"
  EXPECT_EQ(b["status"], "ok");
  EXPECT_EQ(b["lang"], "en");
  std::string t = b["time"];
  // Whole seconds in UTC: "2006-01-02T15:04:05Z" has 20 characters, so a fraction or a numeric
  // offset would change the length.
  EXPECT_EQ(t.size(), 20u) << t;
  EXPECT_EQ(t.back(), 'Z');
  // Compares the raw text because parsed objects are equal whatever the order of their members.
  // This pins the order status, time, lang.
  EXPECT_EQ(r.body, R"({"status":"ok","time":")" + t + R"(","lang":"en"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // Without a language choice, the site default (option, else configuration).
  EXPECT_EQ(Body(Call("GET", "/health"))["lang"], "zh-CN");
  // The value is saved with spaces around it and after Build. The next answer must trim it and
  // must read the option at request time, not keep what was stored at start-up.
  ASSERT_OK(store_->Set("default_language", " en ", true));
  EXPECT_EQ(Body(Call("GET", "/health"))["lang"], "en");
}

// Its time is kept per thread for a second: answers made across the change
// of a second each carry the second they were made in.
TEST_F(RouterTest, HealthTimeFollowsTheClock) {
  using namespace std::chrono_literals;
  Build();
  const auto now_seconds = [] {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
        .time_since_epoch()
        .count();
  };
  // Waits for the last tenth of a second, so that the change of second which the test is about
  // comes soon after the first requests.
  while (std::chrono::system_clock::now().time_since_epoch() % 1s < 900ms) {
    std::this_thread::sleep_for(5ms);
  }
  const int64_t first = now_seconds();
  std::set<int64_t> seen;
  // Requests run back to back across the change. Only those that began in a later second than
  // `first` are counted, and five of them end the loop, so a kept time that failed to move on
  // would be asked for several times.
  for (int after_change = 0; after_change < 5;) {
    const int64_t before = now_seconds();
    const std::string t = Body(Call("GET", "/health"))["time"];
    const int64_t after = now_seconds();
    auto made = timefmt::Parse(timefmt::kRFC3339, t);
    ASSERT_TRUE(made.ok()) << t;
    // The answer must lie between the clock readings taken around the request. With 100 before and
    // 101 after, either second is accepted; with 101 on both sides a kept 100 fails.
    EXPECT_GE(made->Unix(), before) << t;
    EXPECT_LE(made->Unix(), after) << t;
    seen.insert(made->Unix());
    if (before > first) ++after_change;
  }
  // Proves that the loop really crossed a second and did not check one value over and over.
  EXPECT_GE(seen.size(), 2u);
}

TEST_F(RouterTest, SearchClampsParametersAndEchoesThem) {
  Build();
  // Sixty matches are more than the largest page of 50, so the clamp is visible in the number of
  // rows, and the total can be told apart from the page size.
  for (int i = 0; i < 60; ++i)
    AddPost("p" + std::to_string(i), "needle " + std::to_string(i), "en");
  struct Case {
    std::string query;
    int64_t limit, offset;
    size_t returned;
  };
  // A limit that is zero, negative or not a number falls back to 10, one above the maximum becomes
  // 50, and a negative offset becomes 0. In the last row 60 matches less an offset of 55 leave 5
  // rows, although the limit allows 50. The total stays 60 throughout.
  const std::vector<Case> cases = {
      {"", 10, 0, 10},
      {"&limit=0", 10, 0, 10},
      {"&limit=abc", 10, 0, 10},
      {"&limit=-3", 10, 0, 10},
      {"&limit=500", 50, 0, 50},
      {"&limit=5&offset=-5", 5, 0, 5},
      {"&limit=50&offset=55", 50, 55, 5},
  };
  // These seven requests and the blank one after the loop make eight, well under the thirty
  // searches a minute that one address may send. A table grown past that would begin to fail with
  // 429.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::LocalResponse r = Call("GET", "/api/search?q=needle&lang=en" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    json b = Body(r);
    EXPECT_EQ(b["code"], 0);
    EXPECT_EQ(b["keyword"], "needle");
    EXPECT_EQ(b["lang"], "en");
    EXPECT_EQ(b["total"], 60);
    EXPECT_EQ(b["limit"], c.limit);
    EXPECT_EQ(b["offset"], c.offset);
    ASSERT_EQ(b["data"].size(), c.returned);
    EXPECT_TRUE(b["data"][0]["title"].get<std::string>().starts_with("needle"));
    EXPECT_TRUE(b["data"][0]["terms"].is_null());
    // The raw prefix fixes the order of the leading members, which the parsed checks above cannot
    // see.
    EXPECT_TRUE(r.body.starts_with(R"({"code":0,"keyword":"needle","lang":"en","total":60,)"))
        << r.body.substr(0, 80);
  }
  // Nothing searchable left: empty keyword, no search.
  json blank = Body(Call("GET", "/api/search?q=%20%25_%20&lang=en"));
  // The query decodes to " %_ ". The spaces and the two SQL wildcard characters are stripped,
  // which leaves an empty keyword, and that must yield no rows instead of matching every post.
  EXPECT_EQ(blank["keyword"], "");
  EXPECT_EQ(blank["total"], 0);
  EXPECT_TRUE(blank["data"].empty());
}

TEST_F(RouterTest, SearchFailureAnswers500) {
  Build();
  // Closing the read side alone makes the search query fail. The answer then gives a general
  // message and leaves the database error out.
  ASSERT_OK(db_->ReadDB().Close());
  http::LocalResponse r = Call("GET", "/api/search?q=x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r), json({{"code", 500}, {"message", "Search temporarily unavailable"}}));
}

TEST_F(RouterTest, ThirtySearchesAMinutePerAddress) {
  Build();
  // Requests 1 to 30 must pass and the 31st is refused. All of them count against one address,
  // since they are served locally with no header naming a client.
  for (int i = 1; i <= 30; ++i) {
    ASSERT_EQ(Call("GET", "/api/search?q=a").status, 200) << i;
  }
  http::LocalResponse r = Call("GET", "/api/search?q=a");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(Body(r),
            json({{"code", 429}, {"message", "Too many requests, please try again later"}}));
}

TEST_F(RouterTest, ForeignAdministrationPathsRedirect) {
  Build();
  struct Case {
    std::string method, target, location;
  };
  // The redirect does not depend on the method, and whatever follows "/wp-admin" is dropped:
  // "/wp-admin/plugins.php" leads to "/admin/" and not to a path below it.
  for (const Case& c : std::vector<Case>{{"GET", "/wp-admin", "/admin/"},
                                         {"GET", "/wp-admin/", "/admin/"},
                                         {"HEAD", "/wp-admin/", "/admin/"},
                                         {"POST", "/wp-admin/plugins.php", "/admin/"},
                                         {"DELETE", "/wp-admin/a/b", "/admin/"},
                                         {"TRACE", "/wp-admin", "/admin/"},
                                         {"GET", "/wp-login.php", "/admin/login"},
                                         {"PATCH", "/wp-login.php", "/admin/login"}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::LocalResponse r = Call(c.method, c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
  }
}

TEST_F(RouterTest, FaviconFollowsTheOption) {
  Build();
  http::LocalResponse none = Call("GET", "/favicon.ico");
  EXPECT_EQ(none.status, 404);
  // The route exists whether or not the option is set. With no icon chosen it ends as a 404, and
  // the body shows that the common handler wrote the answer.
  EXPECT_EQ(none.body, "404 Not Found");  // the 404 handler answered

  ASSERT_OK(store_->Set("site_favicon", "https://cdn.example/icon.png", true));
  http::LocalResponse set = Call("GET", "/favicon.ico");
  // The redirect is a temporary one, so a browser does not hold on to it by default and a later
  // change of the option is noticed.
  EXPECT_EQ(set.status, 307);
  EXPECT_EQ(set.header("Location"), "https://cdn.example/icon.png");
}

// ---- Static folders ----

TEST_F(RouterTest, UploadsYearPathsRedirectToTheImagesFolder) {
  Build();
  struct Case {
    std::string target, location;  // "" when not redirected
  };
  // A first segment from 1900 to 2100, both included, counts as a year; 1899, 2101 and "20a3" do
  // not. The rest of the path keeps its percent-encoding, so "a%20b.jpg" stays as it is, while the
  // query is dropped. A path already under "images" is left alone, otherwise the redirect would
  // lead to itself.
  for (const Case& c : std::vector<Case>{
           {"/uploads/2023/05/a.png", "/uploads/images/2023/05/a.png"},
           {"/uploads/2100/01/x.jpg?w=10", "/uploads/images/2100/01/x.jpg"},
           {"/uploads/1900/01/a%20b.jpg", "/uploads/images/1900/01/a%20b.jpg"},
           {"/uploads/1899/01/x.jpg", ""},
           {"/uploads/2101/01/x.jpg", ""},
           {"/uploads/images/2024/01/x.jpg", ""},
           {"/uploads/20a3/01/x.jpg", ""},
       }) {
    SCOPED_TRACE(c.target);
    http::LocalResponse r = Call("GET", c.target);
    if (c.location.empty()) {
      // None of these files exist, so the check is only that no redirect was made and the exact
      // status is left open.
      EXPECT_NE(r.status, 301);
    } else {
      EXPECT_EQ(r.status, 301);
      EXPECT_EQ(r.header("Location"), c.location);
    }
  }
}

TEST_F(RouterTest, UploadsAreServedWithoutActiveContent) {
  WriteFile(fs::path(cfg_.upload_dir) / "images/2024/01/a.png", "\x89PNG\r\n\x1a\nxxxx");
  WriteFile(fs::path(cfg_.upload_dir) / "files/2024/01/page.html", "<script>x</script>");
  WriteFile(fs::path(cfg_.upload_dir) / "images/2024/01/logo.svg", "<svg></svg>");
  WriteFile(fs::path(cfg_.upload_dir) / "files/2024/01/data.xml", "<a/>");
  WriteFile(fs::path(cfg_.upload_dir) / "files/2024/01/noext", "<html><script>x</script>");
  Build();
  struct Case {
    std::string target;
    bool sandboxed;
  };
  // Markup that a browser could run as a page or a script host gets the sandbox policy: HTML, SVG,
  // XML, and also the file with no extension, whose type cannot be told from its name. The PNG
  // goes out without the policy.
  for (const Case& c : std::vector<Case>{{"/uploads/images/2024/01/a.png", false},
                                         {"/uploads/files/2024/01/page.html", true},
                                         {"/uploads/images/2024/01/logo.svg", true},
                                         {"/uploads/files/2024/01/data.xml", true},
                                         {"/uploads/files/2024/01/noext", true}}) {
    SCOPED_TRACE(c.target);
    // HEAD has to carry the same headers as GET, because a client may judge the file by them
    // alone.
    for (std::string method : {"GET", "HEAD"}) {
      http::LocalResponse r = Call(method, c.target);
      EXPECT_EQ(r.status, 200) << method;
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
      // header() gives an empty string for a header that is absent, so the "" side of this
      // comparison asserts that no policy was sent.
      EXPECT_EQ(r.header("Content-Security-Policy"), c.sandboxed ? "sandbox" : "");
    }
  }
  // Missing files and escapes get the 404 handler (or the intake's 400).
  EXPECT_EQ(Call("GET", "/uploads/images/none.png").status, 404);
  EXPECT_EQ(Call("GET", "/uploads/../data/cms.db").status, 400);
  EXPECT_EQ(Call("GET", "/uploads/%2e%2e/cms.db").status, 400);
}

TEST_F(RouterTest, ThemesFolderIsServedWithNoCacheHeaders) {
  WriteFile(fs::path(site_.themes_dir()) / "default/assets/css/style.css", "body{}");
  Build();
  http::LocalResponse r = Call("GET", "/themes/default/assets/css/style.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body{}");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache, must-revalidate");
  EXPECT_EQ(r.header("Pragma"), "no-cache");
  EXPECT_EQ(r.header("Expires"), "0");
  EXPECT_EQ(Call("GET", "/themes/default/missing.css").status, 404);
}

// ---- The 404 handler ----

TEST_F(RouterTest, NotFoundAnswersByKindOfPath) {
  Build();
  struct Case {
    std::string target;
    Headers headers;
    std::string body;
  };
  const std::string resource = R"({"code":404,"message":"Resource not found"})";
  const std::string content = R"({"code":404,"message":"Content not found"})";
  // The API answer goes by the leading text "/api", not by a whole segment, so "/apidocs/x.js"
  // gets it too. "/administrator" is not taken for a path below "/admin". Elsewhere the answer is
  // JSON when the Accept header or format=json asks for it, and plain text in the rows that ask
  // for nothing.
  for (const Case& c : std::vector<Case>{
           {"/api/missing.png", {}, resource},
           {"/apidocs/x.js", {}, resource},
           {"/missing.css", {}, "404 Not Found"},
           {"/administrator", {}, "404 Not Found"},
           {"/nothing-here", {{"Accept", "application/json"}}, content},
           {"/nothing-here?format=json", {}, content},
       }) {
    SCOPED_TRACE(c.target);
    http::LocalResponse r = Call("GET", c.target, "", "", c.headers);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(RouterTest, AdminAnswersTheApplicationForEveryPathBelowIt) {
  Build();
  // Even a missing asset is answered with the application's page and status 200, so the paths
  // below "/admin" are left to the application in the browser. The page's lang attribute must
  // match the default language set in SetUp.
  for (const std::string target :
       {"/admin", "/admin/", "/admin/x", "/admin/posts/12", "/admin/assets/missing.js"}) {
    SCOPED_TRACE(target);
    http::LocalResponse r = Call("GET", target, "", "", {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_NE(r.body.find("<html lang=\"zh-CN\">"), std::string::npos);
  }
}

TEST_F(RouterTest, NotFoundGivesUnmatchedRequestsTheSiteDefaultLanguage) {
  // The 404 handler, observed through a wrapper that reports the language
  // the public site would see.
  auto lang_of = [this](const std::string& target) {
    // Uses an App of its own and never calls Build, so bus_ stays null in this test. The 404
    // handler takes its default language from cfg_ and store_, which the checks below change
    // between calls.
    http::App app;
    app.use(i18n::LocaleMiddleware({.default_lang = "zh-CN", .supported_langs = {"en", "zh-CN"}}));
    // A matched route that ends in 404 by itself, for comparison with a path that matches nothing.
    // The language comes from the "/en" prefix.
    app.get("/en/gone", [](http::Context& ctx) { ctx.set_status(404); });
    http::Handler not_found = front::NotFoundHandler(DefaultLangFunc(cfg_, store_));
    // The wrapper reads the language after the real handler has run, because the handler is what
    // puts the default in place for an unmatched request.
    app.on_error(404, [not_found](http::Context& ctx) {
      not_found(ctx);
      ctx.set_header("X-Lang", i18n::GetLang(ctx));
    });
    http::LocalRequest req;
    req.target = target;
    return app.serve_local(req).header("X-Lang");
  };
  EXPECT_EQ(lang_of("/nowhere"), "zh-CN");  // the configured default, not "zh"
  ASSERT_OK(store_->Set("default_language", "en", true));
  EXPECT_EQ(lang_of("/nowhere"), "en");
  ASSERT_OK(store_->Set("default_language", "   ", true));
  EXPECT_EQ(lang_of("/nowhere"), "zh-CN");
  // A matched route that ended 404 keeps the language it was given.
  ASSERT_OK(store_->Set("default_language", "zh-CN", true));
  // The default was just set back to "zh-CN", so "en" can only have come from the path.
  EXPECT_EQ(lang_of("/en/gone"), "en");
}

TEST_F(RouterTest, SetupRoutesRegistersNoFrontPageYet) {
  Build();
  for (std::string target : {"/", "/en", "/zh-cn/posts/a", "/search?q=x"}) {
    SCOPED_TRACE(target);
    http::LocalResponse r = Call("GET", target);
    EXPECT_EQ(r.status, 404);
    // The absent X-Cache header shows that the page cache did not run, so no front route was
    // matched and the 404 came from the common handler.
    EXPECT_EQ(r.header("X-Cache"), "");
  }
}

// ---- The front group and its language copies ----

TEST(FrontGroup, CopiedUnderEveryLanguageInLowerCase) {
  LogCapture log;
  middlewares::PageCache cache;
  http::App app;
  app.use(i18n::LocaleMiddleware({.default_lang = "zh", .supported_langs = {"zh-CN", "en"}}));
  // The body reveals the route, the language and the slug that the handler saw. A route without a
  // slug leaves an empty last part, hence the trailing space in "index zh ".
  auto echo = [](std::string name) {
    return [name](http::Context& ctx) {
      ctx.text(200, name + " " + i18n::GetLang(ctx) + " " + ctx.param("slug"));
    };
  };
  std::vector<FrontRoute> routes = {
      {"/", echo("index")},
      {"/search", echo("search"), /*rate_limited=*/true},
      {"/posts/{slug:string}", echo("post")},
      {"/rss", nullptr},  // no handler: not registered
  };
  const middlewares::ClientAddress addresses;
  RegisterFrontGroup(app, routes, {"zh-CN", "en"}, cache.Handler(),
                     middlewares::NewIPRateLimiter(3, std::chrono::seconds(60), addresses));
  auto get = [&app](std::string target, std::string method = "GET") {
    http::LocalRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    return app.serve_local(req);
  };
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // "/zh-cn" and "/zh-cn/" have the same text and are both expected to miss the cache, so they are
  // stored as two pages. The mixed-case prefix is a plain 404 here because this table has no
  // catch-all route; the next test has one and gets a redirect for such a prefix.
  for (const Case& c : std::vector<Case>{
           {"/", 200, "index zh "},
           {"/zh-cn", 200, "index zh-CN "},
           {"/zh-cn/", 200, "index zh-CN "},
           {"/en", 200, "index en "},
           {"/en/posts/a", 200, "post en a"},
           {"/zh-cn/posts/b", 200, "post zh-CN b"},
           {"/posts/c", 200, "post zh c"},
           {"/zh-CN/posts/b", 404, ""},  // the prefix is registered lower-cased
           {"/rss", 404, ""},
           {"/en/rss", 404, ""},
       }) {
    SCOPED_TRACE(c.target);
    http::LocalResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("X-Cache"), "MISS");  // the page cache heads every copy
    }
  }
  // The same target was a MISS in the loop above, so this second request must be answered from the
  // stored page.
  EXPECT_EQ(get("/en/posts/a").header("X-Cache"), "HIT");
  EXPECT_EQ(get("/posts/c", "POST").status, 404);  // GET only

  // One limiter table behind "/search" and every copy of it.
  EXPECT_EQ(get("/search?q=1").status, 200);
  // The limiter was made with 3 requests per 60 seconds. The searches use up that allowance across
  // three copies, so the fourth is refused although "/en/search" itself had been asked only once.
  // Every request has its own q, so none of them can be a stored page.
  EXPECT_EQ(get("/en/search?q=2").status, 200);
  EXPECT_EQ(get("/zh-cn/search?q=3").status, 200);
  EXPECT_EQ(get("/en/search?q=4").status, 429);
  EXPECT_EQ(get("/search?q=5").status, 429);
}

// A known language's prefix in another letter case is sent to the
// registered one, path and query kept; anything else answers as before.
TEST(FrontGroup, LanguagePrefixInAnotherCaseRedirectsToTheRegisteredOne) {
  LogCapture log;
  middlewares::PageCache cache;
  http::App app;
  app.use(i18n::LocaleMiddleware({.default_lang = "zh", .supported_langs = {"zh-CN", "en"}}));
  std::vector<FrontRoute> routes = {
      {"/", [](http::Context& ctx) { ctx.text(200, "index " + i18n::GetLang(ctx)); }},
      {"/posts/{slug:string}",
       [](http::Context& ctx) { ctx.text(200, "post " + i18n::GetLang(ctx)); }},
      // The site's catch-all: a path it cannot read is not found.
      {"/{rest:path}", [](http::Context& ctx) { ctx.text(404, "miss"); }},
  };
  const middlewares::ClientAddress addresses;
  RegisterFrontGroup(app, routes, {"zh-CN", "en"}, cache.Handler(),
                     middlewares::NewIPRateLimiter(3, std::chrono::seconds(60), addresses));
  struct Case {
    std::string target;
    int status;
    std::string location;  // for a redirect, else the body
  };
  // The prefix must be a whole segment and name a registered language: "/zh-CNx" and "/zh-TW" fall
  // through to the catch-all, and so does "/ZH", because plain "zh" is the default here but not in
  // the registered list. The query is carried over unchanged and "a%20b" keeps its encoding. A
  // prefix that is already in lower case is served directly, so a redirect cannot repeat.
  for (const Case& c : std::vector<Case>{
           {"/zh-CN/", 301, "/zh-cn/"},
           {"/zh-CN", 301, "/zh-cn"},
           {"/ZH-cn/x?y=1", 301, "/zh-cn/x?y=1"},
           {"/EN/posts/a?lang=en&z", 301, "/en/posts/a?lang=en&z"},
           {"/Zh-Cn/a%20b/c", 301, "/zh-cn/a%20b/c"},
           // Still a path on this site, never "//host".
           {"/zh-CN//evil.example/a", 301, "/zh-cn/evil.example/a"},
           {"/zh-cn/", 200, "index zh-CN"},
           {"/zh-cn/posts/b", 200, "post zh-CN"},
           {"/en/posts/a", 200, "post en"},
           {"/zh-TW/x", 404, "miss"},
           {"/zh-CNx/x", 404, "miss"},
           {"/ZH/x", 404, "miss"},
       }) {
    SCOPED_TRACE(c.target);
    http::LocalRequest req;
    req.target = c.target;
    http::LocalResponse r = app.serve_local(req);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(r.header("Location"), c.location);
      EXPECT_EQ(r.header("X-Cache"), "");  // answered before the page cache
    } else {
      EXPECT_EQ(r.body, c.location);
    }
  }
}

// The front group over a page route and the limited search, with a filter
// noting on which thread each chain ran.
class FrontGroupThreads : public ::testing::Test {
 protected:
  // With `with_renders`, a miss may render inline while nothing_waits_.
  void Mount(bool with_renders) {
    // Notes the thread once the rest of the chain has returned, one entry for each request. The
    // filter and the language middleware are both registered as never blocking, and the tests
    // expect chains through them to be able to run inline.
    app_.use_filter(
        [this](http::Context& ctx, http::Next next) {
          next();
          inline_runs_.push_back(ctx.runs_inline());
        },
        http::Blocking::kNever);
    app_.use(i18n::LocaleMiddleware(locale_), http::Blocking::kNever);
    // Left empty without `with_renders`, in which case a miss is expected to go to a worker. The
    // lambda reads nothing_waits_ at each request, so a test can change the answer after mounting.
    std::function<bool(http::Context&)> renders;
    if (with_renders) renders = [this](http::Context&) { return nothing_waits_; };
    // The cache check gets a resolver built from the same locale_ as the middleware, so both
    // settle the language of a request by the same configuration. The limiter allows 100 requests,
    // far more than these tests send, so that 429 does not get in the way.
    RegisterFrontGroup(
        app_,
        {{"/posts/{slug:string}", [](http::Context& ctx) { ctx.text(200, "post"); }},
         {"/search", [](http::Context& ctx) { ctx.text(200, "found"); }, /*rate_limited=*/true}},
        {"zh-CN", "en"}, cache_.Handler(),
        middlewares::NewIPRateLimiter(100, std::chrono::seconds(60), addresses_),
        cache_.HitWhen(i18n::NewLangResolver(locale_)), std::move(renders));
  }
  http::LocalResponse Serve(const std::string& target) {
    http::LocalRequest req;
    req.target = target;
    return app_.serve_local(req);
  }

  LogCapture log_;
  middlewares::PageCache cache_;
  const i18n::LocaleConfig locale_{.default_lang = "zh", .supported_langs = {"zh-CN", "en"}};
  const middlewares::ClientAddress addresses_;
  http::App app_;
  // The tests look at the last entry right after Serve returns, by which time the filter has added
  // it.
  std::vector<bool> inline_runs_;
  bool nothing_waits_ = false;
};

// Stored pages of every copy, the limited one included, are answered on the
// reading thread; misses render on a worker.
TEST_F(FrontGroupThreads, CacheHitsOfEveryCopyRunOnTheReadingThread) {
  Mount(false);
  for (std::string target : {"/posts/a", "/en/posts/a", "/zh-cn/search?q=x"}) {
    SCOPED_TRACE(target);
    // The flag is both the round and the expectation. In round one the page is not stored, so the
    // answer is a MISS from a worker. In round two the same target is a HIT and must have run
    // inline.
    for (bool want_inline : {false, true}) {
      http::LocalResponse r = Serve(target);
      EXPECT_EQ(r.header("X-Cache"), want_inline ? "HIT" : "MISS");
      ASSERT_FALSE(inline_runs_.empty());
      EXPECT_EQ(inline_runs_.back(), want_inline);
    }
  }
}

// A miss renders on the reading thread when the front pages say nothing in
// it would wait, except the rate-limited search; otherwise on a compute
// thread.
TEST_F(FrontGroupThreads, MissesRenderOnTheReadingThreadWhenNothingWouldWait) {
  Mount(true);
  struct Case {
    std::string target;
    bool nothing_waits;
    bool want_inline;
  };
  // Makes every URL new: "/posts/a" becomes "/posts/a?n=1", and "/search?q=x", the fourth row,
  // becomes "/search?q=x&n=4". A repeated URL would be a cache hit and would run inline whatever
  // the row expects.
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {"/posts/a", false, false},
           {"/posts/b", true, true},
           {"/en/posts/c", true, true},
           {"/search?q=x", true, false},
           {"/zh-cn/search?q=y", false, false},
       }) {
    SCOPED_TRACE(c.target);
    nothing_waits_ = c.nothing_waits;
    // A fresh query each time: every request misses the cache.
    http::LocalResponse r = Serve(c.target + (c.target.find('?') == std::string::npos ? "?" : "&") +
                                  "n=" + std::to_string(++n));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Cache"), "MISS");
    ASSERT_FALSE(inline_runs_.empty());
    // The row for "/search?q=x" is the telling one. The page says nothing would wait, yet the
    // limited route must still leave the reading thread.
    EXPECT_EQ(inline_runs_.back(), c.want_inline);
  }
}

// ---- Page cache endpoints ----

TEST_F(RouterTest, CacheStatsAndFlush) {
  Build();
  // Adds a cached page to the built App, over the same cache_ that the administration endpoints
  // report on and flush.
  app_->group("", {cache_.Handler()}).get("/page", [](http::Context& ctx) { ctx.text(200, "p"); });
  Call("GET", "/page");
  Call("GET", "/page");
  Call("GET", "/page?x=1");
  json stats = Body(Call("GET", "/api/admin/cache/stats", viewer_));
  // The first request misses, the second hits, and "?x=1" misses because the query is part of what
  // identifies a page. That gives 1 hit, 2 misses and 2 stored pages. The calls to the stats
  // endpoint do not count themselves.
  EXPECT_EQ(stats, json({{"code", 0}, {"data", {{"hits", 1}, {"misses", 2}, {"total_pages", 2}}}}));

  http::LocalResponse flushed = Call("POST", "/api/admin/cache/flush", editor_);
  EXPECT_EQ(Body(flushed), json({{"code", 0}, {"message", "Page cache cleared successfully"}}));
  EXPECT_TRUE(Logged("[PageCache] Cleared all in-memory page caches."));
  stats = Body(Call("GET", "/api/admin/cache/stats", viewer_));
  // Flushing removes the pages and leaves the counters as they were, so the hit and miss figures
  // keep running across a flush.
  EXPECT_EQ(stats["data"], json({{"hits", 1}, {"misses", 2}, {"total_pages", 0}}));
}

// ---- Options ----

class OptionsTest : public RouterTest {
 protected:
  // The base SetUp adds the users first, and Build must come before the subscriptions because it
  // creates the bus. The handlers run on the bus worker, so events are copied under the lock and
  // the marker count is atomic.
  void SetUp() override {
    RouterTest::SetUp();
    Build();
    bus_->SubscribeAsync("options.updated", [this](const bus::Event& e) {
      std::lock_guard<std::mutex> lock(events_mu_);
      events_.push_back(*e.data);
      events_cv_.notify_all();
    });
    bus_->SubscribeAsync("test.marker", [this](const bus::Event&) { ++markers_; });
  }

  // Waits for `n` events in all; the bus delivers on its worker.
  std::vector<json> Events(size_t n) {
    // Returns a copy made under the lock. After five seconds it returns whatever has arrived,
    // possibly fewer than n, so callers check the size before they index.
    std::unique_lock<std::mutex> lock(events_mu_);
    events_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= n; });
    return events_;
  }
  // Returns once the bus (one worker, in order) has handled every event
  // published before.
  void Drain() {
    // Publishes a marker behind the earlier events and waits up to about five seconds for its
    // count to go up. Once it has, a test may read events_ without the lock as long as it
    // publishes nothing more. This is how the tests show that no event was sent: looking at
    // events_ straight away could miss one still under way.
    const int before = markers_;
    bus_->Publish("test.marker", json::object());
    for (int i = 0; i < 5000 && markers_ == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(markers_, before);
  }

  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::vector<json> events_;
  std::atomic<int> markers_{0};
};

TEST_F(OptionsTest, ListingLeavesOutCredentials) {
  ASSERT_OK(store_->Set("site_title", "Site", true));
  ASSERT_OK(store_->Set("site_ai_config", json({{"api_key", "sk-1"}}), true));
  ASSERT_OK(store_->Set("cloud_site_token", "tok", true));
  // The last argument is the autoload flag. This is the one option stored without it, so its
  // absence from the listing has a different cause than that of the two credentials, which are
  // autoloaded and still left out.
  ASSERT_OK(store_->Set("updater_release_url", "https://r.example", false));
  json data = Body(Call("GET", "/api/admin/options", viewer_))["data"];
  EXPECT_EQ(data["site_title"], "Site");
  EXPECT_FALSE(data.contains("site_ai_config"));
  EXPECT_FALSE(data.contains("cloud_site_token"));
  EXPECT_FALSE(data.contains("updater_release_url"));  // not autoloaded

  // A save through the endpoint autoloads it.
  ASSERT_EQ(Call("POST", "/api/admin/options", editor_, R"({"updater_release_url":"x"})").status,
            200);
  data = Body(Call("GET", "/api/admin/options", viewer_))["data"];
  EXPECT_EQ(data["updater_release_url"], "x");
}

TEST_F(OptionsTest, SaveStoresCompactSortedEscapedJSON) {
  http::LocalResponse r = Call("POST", "/api/admin/options", editor_,
                               R"({"n":10,"o":{"b":1,"a":"<x>"},"big":12345678901234567890})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json({{"code", 0}, {"message", "Options updated successfully"}}));
  EXPECT_EQ(store_->Get("n"), "10");
  EXPECT_EQ(store_->Get("o"), R"({"a":"\u003cx\u003e","b":1})");
  // The number fits an unsigned 64-bit integer but is far beyond 2^53, above which a double can no
  // longer hold every integer.
  EXPECT_EQ(store_->Get("big"), "12345678901234567890");  // exact, not a rounded double

  http::LocalResponse listed = Call("GET", "/api/admin/options", viewer_);
  EXPECT_NE(listed.body.find(R"("n":10,)"), std::string::npos) << listed.body;
  EXPECT_EQ(Body(listed)["data"]["o"], json({{"a", "<x>"}, {"b", 1}}));

  std::vector<json> events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["n"], 10);
  EXPECT_EQ(events[0]["o"]["a"], "<x>");
}

TEST_F(OptionsTest, BodyMustBeAnObject) {
  for (std::string body : {"[1]", "\"text\"", "12", "{", "{\"a\":1} x", ""}) {
    SCOPED_TRACE(body);
    http::LocalResponse r = Call("POST", "/api/admin/options", editor_, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r), json({{"code", 400}, {"message", "Invalid JSON"}}));
  }
  // Waiting for the marker first means that an event wrongly sent by one of the refused bodies
  // would have arrived by now.
  Drain();
  EXPECT_TRUE(events_.empty());
}

// Saving nothing still counts as a save: subscribers get one event whose data is an empty object.
TEST_F(OptionsTest, EmptyObjectStillAnnounces) {
  EXPECT_EQ(Call("POST", "/api/admin/options", editor_, "{}").status, 200);
  std::vector<json> events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json::object());
}

TEST_F(OptionsTest, CredentialsAreAdminOnlyAndMaskedInTheEvent) {
  // Editors may not set provider keys or the cloud binding; nothing is saved.
  for (std::string body : {R"({"site_title":"A","site_ai_config":{"api_key":"sk-x"}})",
                           R"({"cloud_site_token":"t"})", R"({"cloud_url":"https://c"})"}) {
    SCOPED_TRACE(body);
    http::LocalResponse r = Call("POST", "/api/admin/options", editor_, body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Body(r), json({{"code", 403}, {"message", "Permission denied"}}));
  }
  // The first refused body mixed a permitted key with a credential. Neither may be stored, so
  // permissions are settled for the whole body before anything is written.
  EXPECT_EQ(store_->Get("site_title"), std::nullopt);
  EXPECT_EQ(store_->Get("site_ai_config"), std::nullopt);

  // The administrator may; webhooks see the values masked.
  http::LocalResponse ok =
      Call("POST", "/api/admin/options", admin_,
           R"({"site_title":"A","site_ai_config":{"api_key":"sk-x"},"cloud_site_token":"t"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(store_->Get("site_ai_config"), R"({"api_key":"sk-x"})");
  EXPECT_EQ(store_->Get("cloud_site_token"), R"("t")");
  std::vector<json> events = Events(1);
  ASSERT_EQ(events.size(), 1u);
  // The credentials are replaced whole by "****", whatever their type, while the store above holds
  // the real values. The three refused saves came earlier, so an event from any of them would
  // stand here in place of this one.
  EXPECT_EQ(events[0],
            json({{"site_title", "A"}, {"site_ai_config", "****"}, {"cloud_site_token", "****"}}));
}

TEST_F(OptionsTest, ListingNamesTheKeysOnlyAnAdministratorWrites) {
  const json rule = Body(Call("GET", "/api/admin/options", viewer_))["admin_only_keys"];
  EXPECT_EQ(rule,
            json({{"keys", {"site_ai_config", "cloud_site_token"}}, {"prefixes", {"cloud_"}}}));
  // What the listing names is what a save refuses to anyone else, and no more.
  std::vector<std::string> refused;
  // Turns the published rule into keys to try. A prefix gets an "x" added, so "cloud_" becomes
  // "cloud_x", which no exact key in the list covers.
  for (const json& key : rule["keys"]) refused.push_back(key.get<std::string>());
  for (const json& prefix : rule["prefixes"]) refused.push_back(prefix.get<std::string>() + "x");
  for (const std::string& key : refused) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Call("POST", "/api/admin/options", editor_, json({{key, "v"}}).dump()).status, 403);
    EXPECT_EQ(Call("POST", "/api/admin/options", admin_, json({{key, "v"}}).dump()).status, 200);
  }
  // Near misses that an editor may write: "my_cloud_key" contains the prefix but does not start
  // with it, and "site_ai_config_backup" is longer than the exact key.
  for (std::string key : {"site_title", "my_cloud_key", "site_ai_config_backup"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Call("POST", "/api/admin/options", editor_, json({{key, "v"}}).dump()).status, 200);
  }
}

TEST_F(OptionsTest, SaveFailureNamesTheKeyAndPublishesNothing) {
  // Only the write side is closed, so the editor is still let in and the request fails at the save
  // itself. The message names "a", the first of the two keys.
  ASSERT_OK(db_->WriteDB().Close());
  http::LocalResponse r = Call("POST", "/api/admin/options", editor_, R"({"a":1,"b":2})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["code"], 500);
  EXPECT_EQ(Body(r)["message"],
            "Failed to update option 'a': failed to save option to db: sql: database is closed");
  Drain();
  EXPECT_TRUE(events_.empty());
}

// What the administration application's language fields start from and
// offer: the default the public site uses and the configured languages.
TEST_F(OptionsTest, LanguagesAnswerTheSiteDefaultAndTheConfiguredLanguages) {
  struct Case {
    const char* stored;  // nullptr: never saved
    const char* want;
  };
  // The row that was never saved has to stay first, because nothing removes the option once a
  // later row has stored it. "ja" is not among the supported languages and is still given as the
  // default, so the stored value is trimmed but not checked against that list. A blank value falls
  // back to the configuration.
  for (const Case& c : std::vector<Case>{
           {nullptr, "zh-CN"},  // the configuration's default
           {"en", "en"},
           {" ja ", "ja"},
           {"zh-CN", "zh-CN"},  // as stored, not lower-cased
           {"  ", "zh-CN"},
       }) {
    if (c.stored != nullptr) {
      ASSERT_OK(store_->Set("default_language", c.stored, true));
    }
    http::LocalResponse r = Call("GET", "/api/admin/languages", viewer_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r),
              json({{"code", 0},
                    {"data",
                     {{"default_language", c.want}, {"supported_langs", {"zh", "zh-CN", "en"}}}}}))
        << (c.stored != nullptr ? c.stored : "(never saved)");
  }
  EXPECT_EQ(Call("GET", "/api/admin/languages").status, 401);
}

TEST_F(OptionsTest, SavedOptionsFlushThePageCache) {
  app_->group("", {cache_.Handler()}).get("/page", [](http::Context& ctx) { ctx.text(200, "p"); });
  Call("GET", "/page");
  ASSERT_EQ(cache_.Stats().total_pages, 1);
  // Has to be in place before the save, because the flush follows from the event that the save
  // publishes. Drain then waits for the bus to finish before the page count is read.
  services_.site_changed.Follow(*bus_);
  ASSERT_EQ(Call("POST", "/api/admin/options", editor_, R"({"site_title":"B"})").status, 200);
  Drain();
  EXPECT_EQ(cache_.Stats().total_pages, 0);
}

// ---- Status and scheduler ----

TEST_F(RouterTest, StatusCountsRowsAndGivesTheTime) {
  Build();
  AddPost("a", "A", "en");
  AddPost("b", "B", "en");
  models::Term t{.taxonomy = "category", .name = "T", .slug = "t"};
  ASSERT_OK(db::Create(db_->WriteDB(), t));
  models::Media m{.file_name = "a.png", .file_path = "/uploads/images/a.png"};
  ASSERT_OK(db::Create(db_->WriteDB(), m));
  json b = Body(Call("GET", "/api/admin/status", viewer_));
  EXPECT_EQ(b["code"], 0);
  // The counts match the rows added above. The three users from SetUp do not appear in any of
  // them.
  EXPECT_EQ(b["data"]["post_count"], 2);
  EXPECT_EQ(b["data"]["term_count"], 1);
  EXPECT_EQ(b["data"]["media_count"], 1);
  std::string t_text = b["data"]["server_time"];
  EXPECT_EQ(t_text.back(), 'Z');
  EXPECT_TRUE(timefmt::Parse("2006-01-02T15:04:05Z07:00", t_text).ok()) << t_text;
}

TEST_F(RouterTest, SchedulerJobsListAndRunNow) {
  Build(/*with_scheduler=*/true);
  // Held by the handler too: the run may still be returning when this body
  // ends (a scheduler that was never started does not wait for it).
  struct Gate {
    // Lets the test hold the job in progress for as long as it needs: the handler reports
    // `started` and then waits for `release`.
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, release = false;
  };
  auto gate = std::make_shared<Gate>();
  // The schedule names midnight on 1 January, so in practice the job runs only when the endpoint
  // asks for it. The wait inside is limited to five seconds, so a test that stops early does not
  // leave the handler blocked for good. Waiting gives up the lock, which lets the test body take
  // it.
  ASSERT_OK(sched_->Register({.id = "job1",
                              .name = "Job",
                              .schedule = "0 0 1 1 *",
                              .handler = [gate](const ctx::Context&) -> Error {
                                std::unique_lock<std::mutex> lock(gate->mu);
                                gate->started = true;
                                gate->cv.notify_all();
                                gate->cv.wait_for(lock, std::chrono::seconds(5),
                                                  [&] { return gate->release; });
                                return {};
                              }}));
  json list = Body(Call("GET", "/api/admin/scheduler/jobs", viewer_));
  ASSERT_EQ(list["data"].size(), 1u);
  EXPECT_EQ(list["data"][0]["id"], "job1");
  // No owner was given at registration, so "core" is what the scheduler fills in by itself.
  EXPECT_EQ(list["data"][0]["owner"], "core");

  http::LocalResponse run = Call("POST", "/api/admin/scheduler/jobs/job1/run", editor_);
  EXPECT_EQ(Body(run), json({{"code", 0}, {"message", "任务已触发异步执行"}}));
  {
    // The endpoint answers without waiting for the job. The second request should be sent only
    // once the handler is known to be in progress, since it has to meet a running job.
    std::unique_lock<std::mutex> lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->started; }));
  }
  http::LocalResponse again = Call("POST", "/api/admin/scheduler/jobs/job1/run", editor_);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Body(again), json({{"code", 400}, {"message", "scheduled job is already running"}}));
  http::LocalResponse unknown = Call("POST", "/api/admin/scheduler/jobs/nope/run", editor_);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Body(unknown), json({{"code", 400}, {"message", "scheduled job not found"}}));
  {
    // Set under the same lock that the handler waits with, so the change cannot fall between its
    // check and its wait and be missed.
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
}

// ---- Hostile input ----

TEST_F(RouterTest, SearchForANulAnswersTheEmptyResult) {
  Build();
  AddPost("a", "needle", "en");
  // A NUL counts as nothing searchable, alone, repeated or between spaces. The stored post shows
  // that the empty result is not simply due to an empty site, and `data` must be an empty array
  // and not null.
  for (std::string q : {"%00", "%00%00", "%20%00%20"}) {
    SCOPED_TRACE(q);
    http::LocalResponse r = Call("GET", "/api/search?lang=en&q=" + q);
    ASSERT_EQ(r.status, 200) << r.body;
    json b = Body(r);
    EXPECT_EQ(b["code"], 0);
    EXPECT_EQ(b["total"], 0);
    EXPECT_EQ(b["data"], json::array());
  }
}

// Written out from the root namespace because plain `json` names the nlohmann type in this file.
constexpr int kMaxDepth = ::nabix::json::kMaxDepth;

// A JSON body nested `depth` deep: an object whose member `field` holds
// depth - 1 nested arrays around a number.
std::string NestedBody(const std::string& field, int depth) {
  // The object itself is the first level: depth 3 with field "f" gives {"f":[[1]]}, one object
  // around two arrays. The depth must be at least 1, since a negative count would turn into a huge
  // string length.
  return "{\"" + field + "\":" + std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']') +
         "}";
}

// Every route that reads a JSON body, served for real so the chains run on
// the server's workers: the deepest document the reader admits is handled
// (200, or the route's 400 for a field of the wrong type), one level more is
// refused, and a NUL after a valid document makes the body unreadable
// instead of ending it.
TEST_F(RouterTest, EveryJSONRouteTakesTheDeepestDocumentAndRefusesANulTail) {
  // A real hash of the password in the login document below, so that document would sign in if it
  // were read on its own. Cost 4 is the lowest bcrypt allows and keeps the test quick.
  AddUser("ann", "admin", crypto::HashPassword("password123", 4).value());
  Build();
  // Port 0 lets the system choose a free port, so the real one can be read only after the start.
  ASSERT_OK(app_->start("127.0.0.1:0"));
  const std::string base = "http://127.0.0.1:" + std::to_string(app_->port());
  const httpclient::Client client({.timeout = std::chrono::seconds(60)});
  // Sends one request over the network. A transport error is recorded as a failure and gives an
  // empty Reply, so the remaining checks still run.
  auto post = [&](const std::string& path, const std::string& body, const std::string& token) {
    httpclient::Request req{.method = "POST", .url = base + path, .body = body};
    req.headers.push_back({"Content-Type", "application/json"});
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    Result<httpclient::Response> r = client.Do(ctx::Background(), req);
    EXPECT_OK(r);
    if (!r.ok()) return Reply{};
    return testsupport::ReplyOf(r->status, r->body);
  };

  const std::string invalid_body = "Invalid request body";
  const std::string step_required = "Challenge token and verification code are required";
  struct Route {
    std::string path, token, field;
    int deepest_status;           // for the deepest document in `field`
    std::string refused_message;  // the 400 for a NUL tail or one level too deep
    std::string valid_document;   // signs in, sets up or saves when it stands alone
  };
  // The three sign-in routes expect text in their field, so the deepest document is read and then
  // refused with 400. The options route takes any value and stores it. The second-step login gives
  // the same message for an unreadable body as for missing fields.
  const std::vector<Route> routes = {
      {"/api/auth/setup", "", "username", 400, invalid_body,
       R"({"username":"newadmin","password":"password123"})"},
      {"/api/auth/login", "", "username", 400, invalid_body,
       R"({"username":"ann","password":"password123"})"},
      {"/api/auth/login/2fa", "", "challenge_token", 400, step_required,
       R"({"challenge_token":"t","code":"1"})"},
      {"/api/admin/options", admin_, "deep", 200, "Invalid JSON", R"({"site_title":"after nul"})"},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.path);
    Reply r = post(route.path, NestedBody(route.field, kMaxDepth), route.token);
    EXPECT_EQ(r.status, route.deepest_status) << r.body.dump();

    r = post(route.path, NestedBody(route.field, kMaxDepth + 1), route.token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, json({{"code", 400}, {"message", route.refused_message}}));

    // The length 8 is given because the text begins with a NUL, where a plain literal would end:
    // one NUL and seven letters. The document in front is valid, so a reader that stopped at the
    // NUL would carry out the request.
    r = post(route.path, route.valid_document + std::string("\0garbage", 8), route.token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, json({{"code", 400}, {"message", route.refused_message}}));
  }
  // The deep option was stored and reads back whole; nothing after a NUL was.
  http::LocalResponse listed = Call("GET", "/api/admin/options", viewer_);
  ASSERT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(R"("deep":)" + std::string(kMaxDepth - 1, '[') + "1"),
            std::string::npos);
  EXPECT_FALSE(Body(listed)["data"].contains("site_title"));
  // The setup document names this user, so a row here would mean that the part before the NUL had
  // been acted on.
  EXPECT_EQ(
      db_->ReadDB().QueryInt("SELECT COUNT(*) FROM users WHERE username = 'newadmin'").value(), 0);
  EXPECT_OK(app_->shutdown(std::chrono::seconds(5)));
}

// Keys with control characters, and a save past the store's bounds, answer
// 400 and store and announce nothing.
TEST_F(OptionsTest, RefusedKeysAndAFullTableStoreNothing) {
  const std::string control = "Option key holds a control character";
  const std::string full = "Too many options stored (at most 4096 options and 8 MiB in all)";
  json fill = json::object();
  const size_t stored = store_->GetAll().size();
  // Fills the table to one below the limit. With 6 options already stored and a limit of 4096, i
  // runs from 1 to 4089, which makes 4095 in all. This goes straight to the store, so the
  // endpoint's own limit on keys per request does not apply.
  for (size_t i = 1; stored + i < options::kMaxOptions; ++i) fill["k" + std::to_string(i)] = 0;
  ASSERT_OK(store_->SetMany(fill, true));  // one short of the bound
  struct Case {
    std::string name;
    json body;
    std::string message;
  };
  // The first row pairs a good key with a bad one to show that nothing from a refused body is
  // kept. "a" and "b" are both new while one place is left, so neither may take it. The last row
  // changes the existing "k1", so the count stays the same and it is the size that breaks the
  // bound.
  const std::vector<Case> cases = {
      {"NUL", json({{"a", 1}, {std::string("x\0y", 3), 2}}), control},
      {"line feed", json({{"a\nb", 1}}), control},
      {"escape", json({{"\x1b[31m", 1}}), control},
      {"C1 control", json({{"next\xc2\x85line", 1}}), control},
      {"two new keys past the count", json({{"a", 1}, {"b", 2}}), full},
      {"a value past the bytes", json({{"k1", std::string(options::kMaxOptionBytes, 'x')}}), full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // dump() writes a NUL, a line feed or an escape inside a key as a JSON escape, so the body is
    // well-formed and the refusal is about the key itself.
    http::LocalResponse r = Call("POST", "/api/admin/options", editor_, c.body.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r), json({{"code", 400}, {"message", c.message}}));
  }
  EXPECT_EQ(store_->Get("a"), std::nullopt);
  EXPECT_EQ(store_->Get("k1"), "0");
  Drain();
  EXPECT_TRUE(events_.empty());

  // The last free place is taken, and known keys still change.
  EXPECT_EQ(Call("POST", "/api/admin/options", editor_, R"({"a":1,"k1":2})").status, 200);
  // The save before this put "a" in the last place. Another new key is now refused, while "k2"
  // below, which is already stored, can still change its value.
  EXPECT_EQ(Call("POST", "/api/admin/options", editor_, R"({"b":1})").status, 400);
  EXPECT_EQ(Call("POST", "/api/admin/options", editor_, R"({"k2":"x"})").status, 200);
}

TEST_F(OptionsTest, OneSaveTakesAtMostAThousandShortKeysAndAnnouncesThemOnce) {
  // Builds n distinct keys "k0", "k1" and so on, each filled up with "x" to the wanted length:
  // keys(3, 192) starts with "k0" and 190 times "x". The max keeps a short length from cutting off
  // digits, which would make keys collide, so a length of 0 leaves them as they are.
  auto keys = [](int n, std::size_t length) {
    json body = json::object();
    for (int i = 0; i < n; ++i) {
      std::string key = "k" + std::to_string(i);
      key.resize(std::max(key.size(), length), 'x');
      body[key] = i;
    }
    return body;
  };
  struct Case {
    std::string name;
    json body;
    int status;
    std::string message;
  };
  const std::string too_many = "Too many options (at most 1000 per request)";
  const std::string too_long = "Option key too long (at most 191 bytes)";
  // Each body is one step over a limit: 1001 keys against 1000, and 192 bytes against 191. The
  // last row shows that a single long key refuses the short one beside it as well.
  const std::vector<Case> refused = {
      {"1001 keys", keys(1001, 0), 400, too_many},
      {"a 192-byte key", keys(3, 192), 400, too_long},
      {"one long key among short ones", json({{"a", 1}, {std::string(192, 'k'), 2}}), 400,
       too_long},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    http::LocalResponse r = Call("POST", "/api/admin/options", editor_, c.body.dump());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r), json({{"code", c.status}, {"message", c.message}}));
  }
  EXPECT_EQ(store_->Get("a"), std::nullopt);  // a refused body saves nothing
  Drain();
  EXPECT_TRUE(events_.empty());

  // Exactly at both limits, and still far below the store's own bounds: 1000 keys of 191 bytes
  // come to about 191 kB.
  const json many = keys(1000, 191);
  ASSERT_EQ(Call("POST", "/api/admin/options", editor_, many.dump()).status, 200);
  // Waits for the first event and then for everything behind it, so the count of one below also
  // rules out a second event, such as one for each key.
  Events(1);
  Drain();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], many);
  // Objects keep their keys sorted, so the first is "k0" with its filling, and its value is 0.
  const std::string first_key = many.items().begin().key();
  EXPECT_EQ(store_->Get(first_key), "0");
  json listed = Body(Call("GET", "/api/admin/options", viewer_))["data"];
  for (const auto& [key, value] : many.items()) EXPECT_EQ(listed[key], value) << key;
}

}  // namespace
}  // namespace nabix::router
