// The cloud binding routes through the whole pipeline (serve_local) behind
// the bearer and read-only guards, against a fake cloud centre on 127.0.0.1
// over plain HTTP, which development-build anchors admit. No reply and no
// log line of any test may hold a site token the tests use.
#include "internal/web/controllers/admin/cloud_client_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/options/store.h"
#include "internal/platform/http/server.h"
#include "tests/support/admin_group.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeServer;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::RoutedFakeServer;

// Twenty bytes long, so CloudTokenPrefix shows half of it: the replies below expect
// "tok-012345...".
constexpr const char* kToken = "tok-0123456789abcdef";
constexpr const char* kOldToken = "old-token-secret-42";
// The refusal for a signed-in account that is not an administrator; the read-only guard answers a
// viewer's writes with kReadOnly instead.
constexpr const char* kDenied = "Permission denied";
constexpr const char* kReadOnly = "当前账号为只读角色，无权执行此修改或写入操作";
constexpr const char* kBindPath = "/api/cloud/bind-by-code";
constexpr const char* kExchangePath = "/api/cloud/oauth/exchange";
constexpr const char* kStatusPath = "/api/cloud/site/status";

// Searched for in each reply CallOn returns and, in TearDown, in each captured log line. A test
// that brings in a new secret token must add it here to be covered. Short tokens such as "t" or
// "t-1" are not listed, since they could match ordinary text.
const std::vector<std::string> kSecrets = {kToken, kOldToken};

using testsupport::FakeClock;

// A loopback port nothing listens on (one a fake server just gave up).
int ClosedPort() {
  // The port number is read before gone is destroyed at the end of the function, so it outlives
  // the server that held it.
  FakeServer gone([](const RecordedRequest&, FakeServer::Conn&) {});
  return gone.port();
}

// Accepts only the 8-4-4-4-12 form with lower-case hex digits; an id in upper case fails although
// other UUID readers would take it.
bool IsLowerUUIDv4(const std::string& id) {
  // The length check comes first because the last line indexes positions 14 and 19 directly.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version, 4. Index 19 opens the fourth group,
  // where the RFC variant allows only 8, 9, a or b.
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

// Each test gets its own site, clock, fake centre and development-build app. Requests go in
// through Call or CallOn, the routes read and write options of site_, and cloud_ records what they
// send out, so a test can check the reply, the stored state and the outgoing request separately.
class CloudClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = testsupport::AddAccount(site_, "admin", "admin");
    editor_ = testsupport::AddAccount(site_, "editor", "editor");
    viewer_ = testsupport::AddAccount(site_, "viewer", "viewer");
    Mount(app_, {.dev_build = true});
    // Points the routes at the fake centre, so a request without a cloud_url of its own lands on
    // cloud_. Tests that need the default or an unreachable centre overwrite this option.
    SetOption("cloud_base_url", CloudURL());
  }
  // Runs after the test body while log_ is still alive, so it covers all lines logged by the
  // requests, failed ones included.
  void TearDown() override {
    for (const std::string& line : log_.Lines()) {
      for (const std::string& secret : kSecrets) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  // May be called for a second app within one test. Both apps then share site_ and clock_, so a
  // binding stored through one is seen by the other, while the anchors differ.
  void Mount(http::App& app, version::TrustAnchors anchors) {
    http::Group admin = testsupport::GuardedAdminGroup(app, site_);
    // The clock is injected so that tests can move time past the life of an authorization state
    // without waiting.
    RegisterCloudClientRoutes(
        admin, {.options = site_.options(), .anchors = std::move(anchors), .now = clock_.Func()});
  }

  // An empty token means the administrator, so this helper cannot send a request without
  // credentials. The host matters to oauth/start, which puts it into the authorize URL when the
  // site_url option is empty.
  Reply CallOn(http::App& app, const std::string& method, const std::string& target,
               const std::string& body = "", const std::string& token = "",
               const std::string& host = "localhost") {
    http::LocalRequest req =
        testsupport::AdminRequest(method, target, body, token.empty() ? admin_ : token);
    req.host = host;
    Reply r = testsupport::ReplyOf(app.serve_local(req));
    // The raw reply is searched, not the parsed body, so a token inside an error message or an
    // unexpected key is found as well.
    for (const std::string& secret : kSecrets) {
      EXPECT_EQ(r.raw.find(secret), std::string::npos) << method << " " << target << ": " << r.raw;
    }
    return r;
  }
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& token = "") {
    return CallOn(app_, method, target, body, token);
  }
  Reply Bind(const json& body) {
    return Call("POST", "/api/admin/cloud/bind-by-code", body.dump());
  }

  // The base URL without a trailing slash, the form in which the routes store and report it.
  std::string CloudURL() { return cloud_.URL(""); }
  std::string Option(std::string_view key) { return site_.options().GetString(key); }
  void SetOption(std::string_view key, const std::string& value) {
    // Set yields something that tests true on failure. A failed ASSERT returns from this helper
    // only, so the calling test still runs on.
    ASSERT_FALSE(site_.options().Set(key, value, true));
  }
  // Writes the options directly, past the routes, so the centre is not called and untidy values
  // such as an e-mail with spaces can be stored.
  void StoreBinding(const std::string& token, const std::string& email) {
    SetOption("cloud_site_token", token);
    SetOption("cloud_bound_email", email);
  }
  // The first status request creates the id if none exists. Call it before StoreBinding when
  // requests to the centre are counted, because the status of a bound site makes one.
  std::string SiteID() {
    Reply r = Call("GET", "/api/admin/cloud/status");
    return r.body["data"].value("site_id", "");
  }

  // Members are destroyed in reverse order: app_ goes before the site, clock and centre that its
  // routes use, and log_ goes last.
  testsupport::LogCapture log_;
  testsupport::TestSite site_;
  FakeClock clock_;
  RoutedFakeServer cloud_;
  http::App app_;
  std::string admin_, editor_, viewer_;
};

// Each expected value shows the smaller of 14 and half the length, rounded down: 20 bytes show 10,
// 40 and 41 show 14, 3 show 1, and 1 shows none but still gets the dots. Only the empty token
// gives an empty string.
TEST(CloudTokenPrefix, ShowsAtMostFourteenBytesAndNeverHalf) {
  struct Case {
    std::string token;
    std::string want;
  } cases[] = {
      {"tok-0123456789abcdef", "tok-012345..."},
      {std::string(40, 'a') + "z", std::string(14, 'a') + "..."},
      {"0123456789abcdefghijklmnopqrstuvwxyz0123", "0123456789abcd..."},
      {"abc", "a..."},
      {"x", "..."},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CloudTokenPrefix(c.token), c.want) << c.token;
}

TEST_F(CloudClientTest, SiteIDIsMadeOnceAndKept) {
  // Neither mounting the routes nor adding accounts makes an id; the first request that needs one
  // does.
  EXPECT_TRUE(Option("cloud_site_id").empty());
  Reply first = Call("GET", "/api/admin/cloud/status");
  ASSERT_EQ(first.status, 200) << first.raw;
  const std::string id = first.body["data"].value("site_id", "");
  EXPECT_TRUE(IsLowerUUIDv4(id)) << id;
  EXPECT_EQ(Option("cloud_site_id"), id);
  // The whole body is compared, so an unbound status must carry neither token_prefix nor
  // remote_error, and remote_data must be present as null.
  EXPECT_EQ(
      first.body,
      json::parse(R"({"code":0,"data":{"site_id":")" + id + R"(","cloud_url":")" + CloudURL() +
                  R"(","is_dev":true,"bound":false,"email":"","remote_data":null}})"))
      << first.raw;

  EXPECT_EQ(SiteID(), id);
  // The OAuth start must reuse the stored id, since the centre ties a binding to it.
  Reply start = Call("POST", "/api/admin/cloud/oauth/start", R"({"callback_url":"x"})");
  EXPECT_EQ(start.body["data"].value("site_id", ""), id) << start.raw;
  // An unbound status and an OAuth start are answered locally; neither contacts the centre.
  EXPECT_TRUE(cloud_.server().Requests().empty());
}

// Eight requests race to create the id on a fresh site. A check followed by a separate write could
// let two of them report different ids.
TEST(CloudClientSiteID, FirstRequestsAtOnceAgreeOnOneID) {
  testsupport::TestSite site;
  const std::string admin = testsupport::AddAccount(site, "admin", "admin");
  http::App app;
  http::Group group = testsupport::GuardedAdminGroup(app, site);
  RegisterCloudClientRoutes(group, {.options = site.options(), .anchors = {.dev_build = true}});
  // Sized before the first thread starts and not resized afterwards, so each thread writes to its
  // own element without a lock.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::string& id : ids) {
    threads.emplace_back([&] {
      Reply r = testsupport::ReplyOf(
          app.serve_local(testsupport::AdminRequest("GET", "/api/admin/cloud/status", "", admin)));
      id = r.body["data"].value("site_id", "");
    });
  }
  // All threads must be joined before ids is read.
  for (std::thread& t : threads) t.join();
  const std::string stored = site.options().GetString("cloud_site_id");
  EXPECT_TRUE(IsLowerUUIDv4(stored)) << stored;
  // A request that loses the race has to report the id that was stored, not the one it may have
  // generated itself.
  for (const std::string& id : ids) EXPECT_EQ(id, stored);
}

TEST_F(CloudClientTest, BindByCodeStoresTheTokenAndRepliesWithoutIt) {
  cloud_.Set(kBindPath,
             {.body = R"({"code":0,"message":"ok","data":{"site_token":")" + std::string(kToken) +
                      R"(","email":"owner@example.com","plan":"pro"}})"});
  // The outer spaces and the characters & < > exercise the trimming and escaping checked in the
  // request body below.
  SetOption("site_title", "  Bars & <Tea>  ");
  // Creates the id up front so that the expected request body can be built from it.
  const std::string id = SiteID();

  Reply r = Bind({{"bind_code", "  BC-1  "}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // An exact comparison: e-mail and plan are passed on from the centre's data, while site_token is
  // taken out.
  EXPECT_EQ(r.body, json::parse(R"({"code":0,"data":{"email":"owner@example.com","plan":"pro"}})"))
      << r.raw;
  EXPECT_EQ(Option("cloud_site_token"), kToken);
  EXPECT_EQ(Option("cloud_bound_email"), "owner@example.com");

  std::vector<RecordedRequest> sent = cloud_.To(kBindPath);
  // Fatal on purpose, because sent[0] is read next.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // Compact, keys sorted, the title trimmed and HTML-safe escaped.
  EXPECT_EQ(sent[0].body, R"({"bind_code":"BC-1","site_id":")" + id +
                              R"(","site_name":"Bars \u0026 \u003cTea\u003e","site_url":""})");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  // Binding by code happens before the site holds a token, so there is nothing to authorize with.
  EXPECT_FALSE(sent[0].HasHeader("Authorization"));

  // The status now shows the binding by its prefix only.
  cloud_.Set(kStatusPath, {.body = R"({"code":0,"data":{}})"});
  Reply status = Call("GET", "/api/admin/cloud/status");
  EXPECT_EQ(status.body["data"]["token_prefix"], "tok-012345...") << status.raw;
  EXPECT_EQ(status.body["data"]["bound"], true);
  // The centre's status data is empty here, so the e-mail shown comes from the stored option.
  EXPECT_EQ(status.body["data"]["email"], "owner@example.com");
}

// Covers malformed JSON, a code of the wrong type, a blank or absent code, and URLs the anchors
// refuse. The URL cases carry a good code, so only the URL can cause the refusal. Plain HTTP to a
// named host is refused even in a development build; the loopback address is not.
TEST_F(CloudClientTest, BindRefusesBadInputBeforeCallingOut) {
  struct Case {
    const char* body;
    int status;
    const char* message;
  } cases[] = {
      {"not json", 400, "Invalid JSON payload"},
      {R"({"bind_code":7})", 400, "Invalid JSON payload"},
      {R"({"bind_code":"   "})", 400, "Please enter the bind code"},
      {R"({})", 400, "Please enter the bind code"},
      {R"({"bind_code":"c","cloud_url":"ftp://localhost/x"})", 400, "unsupported URL scheme"},
      {R"({"bind_code":"c","cloud_url":"http://cloud.example"})", 400,
       "release URL must use HTTPS"},
  };
  for (const Case& c : cases) {
    Reply r = Call("POST", "/api/admin/cloud/bind-by-code", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.raw;
    EXPECT_EQ(r.Message(), c.message) << c.body;
    // Error replies repeat the HTTP status in the code field of the body.
    EXPECT_EQ(r.body["code"], c.status) << c.body;
  }
  EXPECT_TRUE(cloud_.server().Requests().empty());
  // A refused cloud_url must not replace the stored base URL.
  EXPECT_EQ(Option("cloud_base_url"), CloudURL());
}

// The centre's answers that bind nothing: each leaves the stored binding as
// it was.
TEST_F(CloudClientTest, FailedExchangesAnswerWithTheCentresVerdict) {
  // The padding alone is kMaxCloudReplyBytes long, so the surrounding JSON takes the reply over
  // the limit. It is otherwise a valid success with a token, so only its size can make it fail.
  const std::string too_long = R"({"code":0,"data":{"site_token":"t","pad":")" +
                               std::string(kMaxCloudReplyBytes, 'x') + R"("}})";
  // The centre_ fields are what the fake centre sends; status and message are what the
  // administrator gets. A non-zero code under HTTP 200 becomes 400, an error status with a JSON
  // object is passed on, and a reply of the wrong shape or without a usable token becomes 502. In
  // the 404 case the HTTP status decides although the code is 0.
  struct Case {
    const char* name;
    int centre_status;
    std::string centre_body;
    int status;
    const char* message;
  } cases[] = {
      {"code 7", 200, R"({"code":7,"message":"bind code expired"})", 400, "bind code expired"},
      {"404 with JSON", 404, R"({"code":0,"message":"no such code"})", 404, "no such code"},
      {"409 without message", 409, R"({"code":409})", 409, ""},
      {"HTML error page", 502, "<html><body>Bad Gateway</body></html>", 502,
       "Invalid response format from Cloud Center"},
      {"HTML with 200", 200, "<html>ok</html>", 502, "Invalid response format from Cloud Center"},
      {"empty body", 200, "", 502, "Invalid response format from Cloud Center"},
      {"code as text", 200, R"({"code":"0","data":{"site_token":"t"}})", 502,
       "Invalid response format from Cloud Center"},
      {"data as list", 200, R"({"code":0,"data":["t"]})", 502,
       "Invalid response format from Cloud Center"},
      {"reply beyond 1 MiB", 200, too_long, 502, "Invalid response format from Cloud Center"},
      {"numeric token", 200, R"({"code":0,"data":{"site_token":12345,"email":"e@x"}})", 502,
       "Cloud Center did not return a valid site_token"},
      {"empty token", 200, R"({"code":0,"data":{"site_token":"","email":"e@x"}})", 502,
       "Cloud Center did not return a valid site_token"},
      {"no data", 200, R"({"code":0,"message":"ok"})", 502,
       "Cloud Center did not return a valid site_token"},
  };
  // Stored once before the loop, so a case that overwrote or cleared the binding would fail at its
  // own check.
  StoreBinding(kOldToken, "old@example.com");
  for (const Case& c : cases) {
    cloud_.Set(kBindPath, {.status = c.centre_status, .body = c.centre_body});
    Reply r = Bind({{"bind_code", "c"}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    EXPECT_EQ(r.body["code"], c.status) << c.name;
    EXPECT_EQ(r.Message(), c.message) << c.name;
    EXPECT_EQ(Option("cloud_site_token"), kOldToken) << c.name;
    EXPECT_EQ(Option("cloud_bound_email"), "old@example.com") << c.name;
  }
  // One request for each case in total, so a hidden retry after a failure would show up here.
  EXPECT_EQ(cloud_.To(kBindPath).size(), std::size(cases));
}

TEST_F(CloudClientTest, ExchangeFollowsNoRedirectAndReportsTransportFailures) {
  // A 307 keeps method and body, so a client that followed it would repeat the POST at the real
  // fake centre and get a valid token there.
  FakeServer moved([&](const RecordedRequest&, FakeServer::Conn& c) {
    c.Reply(307, "", "Location: " + cloud_.URL(kBindPath) + "\r\n");
  });
  cloud_.Set(kBindPath,
             {.body = R"({"code":0,"data":{"site_token":")" + std::string(kToken) + R"("}})"});
  // The cloud_url in the request takes precedence over the stored option, which still points at
  // cloud_.
  Reply r = Bind({{"bind_code", "c"}, {"cloud_url", moved.URL("")}});
  EXPECT_EQ(r.status, 502) << r.raw;
  // The redirect is treated as the final answer, and its empty body is not a JSON object.
  EXPECT_EQ(r.Message(), "Invalid response format from Cloud Center");
  EXPECT_TRUE(cloud_.To(kBindPath).empty());
  EXPECT_TRUE(Option("cloud_site_token").empty());

  Reply down =
      Bind({{"bind_code", "c"}, {"cloud_url", "http://127.0.0.1:" + std::to_string(ClosedPort())}});
  EXPECT_EQ(down.status, 502) << down.raw;
  // Position 0 means the message starts with this text. The port and the system's own error
  // wording after it vary, so they are not compared.
  EXPECT_EQ(down.Message().find("Failed to connect to Cloud Center: Post \"http://127.0.0.1:"), 0u)
      << down.raw;
}

TEST_F(CloudClientTest, CloudURLIsTrimmedOfSlashesAndStoredByADevelopmentBuild) {
  cloud_.Set(kBindPath, {.body = R"({"code":0,"data":{"site_token":"t-1"}})"});
  // Emptied first, so that the value found afterwards can only come from the request.
  SetOption("cloud_base_url", "");
  // Both the outer spaces and all three trailing slashes have to go; a leftover slash would also
  // change the path the centre is called on and miss kBindPath.
  Reply r = Bind({{"bind_code", "c"}, {"cloud_url", " " + cloud_.URL("///") + " "}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(Option("cloud_base_url"), CloudURL());
  EXPECT_EQ(cloud_.To(kBindPath).size(), 1u);
}

TEST_F(CloudClientTest, AProductionBuildAdmitsOnlyTheOfficialHostAndStoresNoURL) {
  // A second app on the same site: the routes differ only in their anchors, while options and
  // accounts are shared.
  http::App production;
  Mount(production, {.dev_build = false, .official_host = "localhost"});
  // With no stored URL the production build falls back to its official host, which the status
  // check at the end relies on.
  SetOption("cloud_base_url", "");
  // The loopback URL that the development build accepts is refused here for its scheme, and
  // another https host for its name. The last case shows that the port takes no part in the host
  // check: it gets as far as connecting and fails only there.
  struct Case {
    std::string cloud_url;
    int status;
    std::string message;  // a prefix
  } cases[] = {
      {CloudURL(), 400, "release URL must use HTTPS"},
      {"https://cloud.example", 400,
       "untrusted release host \"cloud.example\": only localhost is allowed"},
      // Passes the rule; nothing listens on the port.
      {"https://localhost:" + std::to_string(ClosedPort()), 502,
       "Failed to connect to Cloud Center: "},
  };
  for (const Case& c : cases) {
    Reply r = CallOn(production, "POST", "/api/admin/cloud/bind-by-code",
                     json{{"bind_code", "c"}, {"cloud_url", c.cloud_url}}.dump());
    EXPECT_EQ(r.status, c.status) << c.cloud_url << ": " << r.raw;
    EXPECT_EQ(r.Message().find(c.message), 0u) << r.raw;
  }
  // The option is still empty after all three requests, the admitted URL included.
  EXPECT_TRUE(Option("cloud_base_url").empty());
  EXPECT_TRUE(cloud_.server().Requests().empty());

  Reply status = CallOn(production, "GET", "/api/admin/cloud/status");
  // The address is built from the official host, as nothing is stored.
  EXPECT_EQ(status.body["data"]["cloud_url"], "https://localhost") << status.raw;
  EXPECT_EQ(status.body["data"]["is_dev"], false);
}

TEST_F(CloudClientTest, StatusChecksTheBindingLive) {
  // The fields from bound to remote_error describe the reply; kept says whether the stored options
  // survive. Only 401 and 403 drop the binding. Other unusable answers leave it in place with
  // remote_data null, since they do not say that the centre has revoked it. A non-empty e-mail
  // from the centre wins over the stored one.
  struct Case {
    const char* name;
    int centre_status;
    const char* centre_body;
    bool bound;
    const char* email;
    json remote_data;
    const char* remote_error;
    bool kept;
  } cases[] = {
      {"bound", 200, R"({"code":0,"data":{"email":"cloud@example.com","plan":"pro"}})", true,
       "cloud@example.com", json{{"email", "cloud@example.com"}, {"plan", "pro"}}, "", true},
      {"bound, no e-mail", 200, R"({"code":0,"data":{"email":""}})", true, "me@example.com",
       json{{"email", ""}}, "", true},
      {"refused code", 200, R"({"code":3,"data":{"email":"x@y"}})", true, "me@example.com", nullptr,
       "", true},
      {"not JSON", 200, "<html>", true, "me@example.com", nullptr, "", true},
      {"server error", 500, R"({"code":500})", true, "me@example.com", nullptr, "", true},
      {"unauthorized", 401, "", false, "me@example.com", nullptr,
       "Site authorization has expired or been unbound on the Cloud Center", false},
      {"forbidden", 403, "{}", false, "me@example.com", nullptr,
       "Site authorization has expired or been unbound on the Cloud Center", false},
  };
  // Fetched while the site is still unbound, so it adds no request to the count checked after the
  // loop.
  const std::string id = SiteID();
  for (const Case& c : cases) {
    // Stored anew for each case because 401 and 403 erase it. The spaces show that the reply trims
    // the e-mail while the option stays untouched.
    StoreBinding(kToken, " me@example.com ");
    cloud_.Set(kStatusPath, {.status = c.centre_status, .body = c.centre_body});
    Reply r = Call("GET", "/api/admin/cloud/status");
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.raw;
    // A const json does not insert missing keys, and operator[] requires the key to exist, so the
    // reply has to contain each key read below.
    const json& data = r.body["data"];
    EXPECT_EQ(data["site_id"], id) << c.name;
    EXPECT_EQ(data["bound"], c.bound) << c.name;
    EXPECT_EQ(data["email"], c.email) << c.name;
    // Also expected after 401 and 403: the reply still describes the binding it has just dropped,
    // so the administrator can see which one it was.
    EXPECT_EQ(data["token_prefix"], "tok-012345...") << c.name;
    EXPECT_EQ(data["remote_data"], c.remote_data) << c.name;
    EXPECT_EQ(data["remote_error"], c.remote_error) << c.name;
    EXPECT_EQ(Option("cloud_site_token"), c.kept ? kToken : "") << c.name;
    EXPECT_EQ(Option("cloud_bound_email"), c.kept ? " me@example.com " : "") << c.name;
  }
  std::vector<RecordedRequest> sent = cloud_.To(kStatusPath);
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_EQ(sent[0].method, "GET");
  // The site proves itself with the full token towards the centre, though the browser sees only
  // the prefix.
  EXPECT_EQ(sent[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(sent[0].Header("X-Site-ID"), id);
}

TEST_F(CloudClientTest, StatusKeepsTheBindingWhenTheCentreIsOutOfReach) {
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(ClosedPort());
  SetOption("cloud_base_url", unreachable);
  StoreBinding(kToken, "me@example.com");
  Reply r = Call("GET", "/api/admin/cloud/status");
  // An unreachable centre is reported inside a successful reply, not as a failed request.
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["data"]["bound"], true);
  EXPECT_EQ(r.body["data"]["remote_data"], nullptr);
  EXPECT_EQ(r.body["data"]["remote_error"].get<std::string>().find("Get \"" + unreachable + "/"),
            0u)
      << r.raw;
  // A transport failure says nothing about the authorization, so unlike a 401 it must not erase
  // the token.
  EXPECT_EQ(Option("cloud_site_token"), kToken);

  // A stored URL the rule refuses is never called, so the token stays here.
  SetOption("cloud_base_url", "https://elsewhere.example");
  http::App production;
  Mount(production, {.dev_build = false, .official_host = "cloud.example"});
  Reply refused = CallOn(production, "GET", "/api/admin/cloud/status");
  EXPECT_EQ(refused.body["data"]["bound"], true) << refused.raw;
  // A refused URL is reported as an empty cloud_url together with the reason in remote_error, and
  // the site still counts as bound.
  EXPECT_EQ(refused.body["data"]["cloud_url"], "");
  EXPECT_EQ(refused.body["data"]["remote_error"],
            "untrusted release host \"elsewhere.example\": only cloud.example is allowed");
  EXPECT_EQ(Option("cloud_site_token"), kToken);
}

TEST_F(CloudClientTest, AnAuthorizationStateWorksOnce) {
  cloud_.Set(kExchangePath, {.body = R"({"code":0,"data":{"site_token":")" + std::string(kToken) +
                                     R"(","email":"o@example.com"}})"});
  SetOption("site_title", "My Blog");
  const std::string id = SiteID();
  // The callback URL has outer spaces to be trimmed, and the request host carries a port. As the
  // site_url option is empty, that host becomes the site_url of the authorize link.
  Reply start = CallOn(app_, "POST", "/api/admin/cloud/oauth/start",
                       R"({"callback_url":" https://blog.example/admin/settings?tab=cloud "})", "",
                       "blog.example:8080");
  ASSERT_EQ(start.status, 200) << start.raw;
  const std::string state = start.body["data"].value("state", "");
  // Thirty-two lower-case hex digits, which is 128 bits.
  ASSERT_EQ(state.size(), 32u);
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
  EXPECT_EQ(start.body["data"]["site_id"], id);
  // The parameters stand in alphabetical order and are form-encoded: the space in the title
  // becomes a plus sign and the colon before the port becomes %3A.
  EXPECT_EQ(start.body["data"]["authorize_url"],
            CloudURL() +
                "/admin/cloud-auth?callback_url=https%3A%2F%2Fblog.example%2Fadmin%2Fsettings%"
                "3Ftab%3Dcloud&site_id=" +
                id + "&site_name=My+Blog&site_url=blog.example%3A8080&state=" + state);

  // Spaces around code and state are trimmed before the state is looked up and the code is sent
  // on.
  const std::string callback = json{{"code", " c1 "}, {"state", " " + state + " "}}.dump();
  Reply done = Call("POST", "/api/admin/cloud/oauth/callback", callback);
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body, json::parse(R"({"code":0,"data":{"email":"o@example.com"}})"));
  EXPECT_EQ(Option("cloud_site_token"), kToken);
  std::vector<RecordedRequest> sent = cloud_.To(kExchangePath);
  ASSERT_EQ(sent.size(), 1u);
  // The exchange sends the site_url option as it is: empty.
  EXPECT_EQ(sent[0].body,
            R"({"code":"c1","site_id":")" + id + R"(","site_name":"My Blog","site_url":""})");
  EXPECT_FALSE(sent[0].HasHeader("Authorization"));

  // The very same body again: the first callback used up the state, so this one is refused
  // although no time has passed.
  Reply again = Call("POST", "/api/admin/cloud/oauth/callback", callback);
  EXPECT_EQ(again.status, 400) << again.raw;
  EXPECT_EQ(again.Message(), "Invalid or expired authorization state, please try again");
  // An unknown state gets the same message as a used one.
  Reply unknown = Call("POST", "/api/admin/cloud/oauth/callback", json{{"state", "feed"}}.dump());
  EXPECT_EQ(unknown.Message(), "Invalid or expired authorization state, please try again");
  EXPECT_EQ(Call("POST", "/api/admin/cloud/oauth/callback", "[").Message(), "Invalid JSON payload");
  // Neither the replay, the unknown state nor the broken JSON reached the centre.
  EXPECT_EQ(cloud_.To(kExchangePath).size(), 1u);
}

TEST_F(CloudClientTest, AStateLastsTenMinutesAndGoesWhenPresentedLate) {
  cloud_.Set(kExchangePath, {.body = R"({"code":0,"data":{"site_token":"t-1"}})"});
  auto start = [&] {
    return Call("POST", "/api/admin/cloud/oauth/start", "{}").body["data"].value("state", "");
  };
  // Sends no code: the route passes the request on with the state alone, and the fake centre
  // grants it.
  auto present = [&](const std::string& state) {
    return Call("POST", "/api/admin/cloud/oauth/callback", json{{"state", state}}.dump()).status;
  };
  const std::string on_time = start();
  // Exactly the full lifetime is still accepted, so the limit is inclusive; the next case goes one
  // second beyond it.
  clock_.Advance(kCloudStateLifetime);
  EXPECT_EQ(present(on_time), 200);

  const std::string late = start();
  clock_.Advance(kCloudStateLifetime + 1s);
  EXPECT_EQ(present(late), 400);
  // Puts the clock back to the moment the late state was made, so its age can no longer explain
  // the refusal.
  clock_.Advance(-(kCloudStateLifetime + 1s));
  EXPECT_EQ(present(late), 400);  // gone, although now within its time again
  // Only the state presented on time led to an exchange.
  EXPECT_EQ(cloud_.To(kExchangePath).size(), 1u);
}

// Six callbacks race for one state. Looking it up and removing it must be one step, or two
// callbacks could both find it and both go to the centre.
TEST_F(CloudClientTest, AStatePresentedTwiceAtOnceWorksForOneOnly) {
  cloud_.Set(kExchangePath, {.body = R"({"code":0,"data":{"site_token":"t-1"}})"});
  const std::string state =
      Call("POST", "/api/admin/cloud/oauth/start", "{}").body["data"].value("state", "");
  std::atomic<int> accepted = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      // Goes straight to serve_local, so the secret scan of CallOn does not run; the token used
      // here is not in kSecrets.
      Reply r = testsupport::ReplyOf(app_.serve_local(testsupport::AdminRequest(
          "POST", "/api/admin/cloud/oauth/callback", json{{"state", state}}.dump(), admin_)));
      if (r.status == 200) ++accepted;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  // The losers must be turned away before the exchange, not after it.
  EXPECT_EQ(cloud_.To(kExchangePath).size(), 1u);
}

TEST_F(CloudClientTest, DisconnectForgetsTheBindingLocally) {
  const std::string id = SiteID();
  StoreBinding(kToken, "me@example.com");
  Reply r = Call("POST", "/api/admin/cloud/disconnect");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body,
            json::parse(R"({"code":0,"message":"Local Cloud service binding disconnected"})"));
  EXPECT_TRUE(Option("cloud_site_token").empty());
  EXPECT_TRUE(Option("cloud_bound_email").empty());
  // The site id outlives the binding, so a later binding presents the same site to the centre.
  EXPECT_EQ(Option("cloud_site_id"), id);
  // Disconnecting is purely local; the centre is not told.
  EXPECT_TRUE(cloud_.server().Requests().empty());
  EXPECT_EQ(Call("GET", "/api/admin/cloud/status").body["data"]["bound"], false);
}

TEST_F(CloudClientTest, OnlyAdministratorsReachTheRoutes) {
  // A stored binding makes the checks at the end meaningful: a disconnect that slipped through
  // would erase the token, and a status request would call the centre.
  StoreBinding(kToken, "me@example.com");
  struct Case {
    const char* method;
    const char* path;
  } routes[] = {
      {"GET", "/api/admin/cloud/status"},          {"POST", "/api/admin/cloud/oauth/start"},
      {"POST", "/api/admin/cloud/oauth/callback"}, {"POST", "/api/admin/cloud/bind-by-code"},
      {"POST", "/api/admin/cloud/disconnect"},
  };
  for (const Case& route : routes) {
    // The same body goes to each route, valid for bind-by-code, so that the refusal is due to the
    // role and not to the input.
    Reply editor = Call(route.method, route.path, R"({"bind_code":"c"})", editor_);
    EXPECT_EQ(editor.status, 403) << route.path << ": " << editor.raw;
    EXPECT_EQ(editor.Message(), kDenied) << route.path;
    // A viewer's writes meet the read-only guard first.
    Reply viewer = Call(route.method, route.path, R"({"bind_code":"c"})", viewer_);
    EXPECT_EQ(viewer.status, 403) << route.path << ": " << viewer.raw;
    // A GET passes the read-only guard and is then refused for the role, hence the different
    // message.
    EXPECT_EQ(viewer.Message(), std::string(route.method) == "GET" ? kDenied : kReadOnly)
        << route.path;
  }
  EXPECT_TRUE(cloud_.server().Requests().empty());
  EXPECT_EQ(Option("cloud_site_token"), kToken);
  // No handler ran at all: a status or start request would have created the id.
  EXPECT_TRUE(Option("cloud_site_id").empty());
}

// A production installation reaches its cloud centre over https, trusting
// the CA file the installation names, and nothing without it.
TEST_F(CloudClientTest, AProductionSiteBindsOverHTTPSWithTheInstallationsCA) {
  testsupport::SelfSigned cert;
  // Grants a binding to whatever request arrives, so only the TLS handshake can make the
  // difference between the two rounds.
  testsupport::FakeHTTPSServer centre(cert, [](const testsupport::HTTPSRequest&) {
    return testsupport::HTTPSReply{
        .headers = {{"Content-Type", "application/json"}},
        .body =
            json{{"code", 0}, {"data", {{"site_token", kToken}, {"email", "a@b.example"}}}}.dump()};
  });
  // The official host is the loopback address, so the fake centre's URL passes the production
  // rule.
  const version::TrustAnchors production{.dev_build = false, .official_host = "127.0.0.1"};
  const std::string body = json{{"bind_code", "B"}, {"cloud_url", centre.URL("")}}.dump();
  // The round without the CA has to come first: it expects no stored token, and the second round
  // stores one.
  for (const bool with_ca : {false, true}) {
    SCOPED_TRACE(with_ca ? "with the CA file" : "without it");
    // The CA file is handed over at registration, so each round mounts the routes on an app of its
    // own.
    http::App app;
    http::Group admin = testsupport::GuardedAdminGroup(app, site_);
    RegisterCloudClientRoutes(admin, {.options = site_.options(),
                                      .anchors = production,
                                      .ca_file = with_ca ? cert.cert.string() : "",
                                      .now = clock_.Func()});
    Reply r = CallOn(app, "POST", "/api/admin/cloud/bind-by-code", body);
    // An untrusted certificate counts as a failure to reach the centre, hence 502.
    EXPECT_EQ(r.status, with_ca ? 200 : 502) << r.raw;
    EXPECT_EQ(Option("cloud_site_token"), with_ca ? kToken : "");
  }
  EXPECT_EQ(centre.Requests().size(), 1u) << "the handshake without the CA sends no request";
}

}  // namespace
}  // namespace nabix::admin
