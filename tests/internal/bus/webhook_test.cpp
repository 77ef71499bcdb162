#include "internal/bus/webhook/webhook.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/database/db.h"
#include "internal/database/mapper.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/log_capture.h"

namespace nabix::webhook {
namespace {

using namespace std::chrono_literals;
using nabix::testsupport::Eventually;
using nabix::testsupport::FakeServer;
using nabix::testsupport::RecordedRequest;

using nabix::testsupport::LogCapture;

models::WebhookEndpoint Endpoint(std::string url, std::string events, std::string secret = "") {
  models::WebhookEndpoint e;
  e.url = std::move(url);
  e.events.raw = std::move(events);
  e.secret = std::move(secret);
  return e;
}

EndpointSource Fixed(std::vector<models::WebhookEndpoint> endpoints) {
  return [endpoints]() -> Result<std::vector<models::WebhookEndpoint>> { return endpoints; };
}

bus::Event MakeEvent(std::string name, json::Value data) {
  return bus::Event{std::move(name), timefmt::FromUnix(1772352930),  // 2026-03-01T08:15:30Z
                    std::make_shared<const json::Value>(std::move(data))};
}

httpclient::Client FiveSeconds() { return httpclient::Client(httpclient::Options{.timeout = 5s}); }

TEST(Webhook, SubscriptionTest) {
  const struct {
    const char* events;
    const char* name;
    bool want;
  } cases[] = {
      {R"(["*"])", "plugin.fault", true},
      {R"(["POST.PUBLISHED"])", "post.published", true},
      {R"(["post.created","post.updated"])", "post.updated", true},
      {"[\"\xE2\x84\xAA"
       "ey.set\"]",
       "key.set", true},  // Kelvin sign folds to k
      {R"(["post.created"])", "post.updated", false},
      {R"(["post.*"])", "post.updated", false},
      {"", "post.updated", false},
      {"null", "post.updated", false},
      {R"("*")", "post.updated", false},
      {R"([1])", "post.updated", false},
      {R"(["*",1])", "post.updated", false},
      {R"({"a":"*"})", "post.updated", false},
      {"[", "post.updated", false},
      {"[]", "post.updated", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSubscribed(c.events, c.name), c.want) << c.events;
}

TEST(Webhook, BodyIsCompactSortedAndEscaped) {
  auto body =
      BuildBody(MakeEvent("post.published", {{"title", "<b>Fish & Chips</b>"},
                                             {"id", 7},
                                             {"lang", "en"},
                                             {"score", 3.0},
                                             {"nested", {{"z", 1}, {"a", {1.5, nullptr, true}}}}}));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"data":{"id":7,"lang":"en","nested":{"a":[1.5,null,true],"z":1},"score":3,)"
                   R"("title":"\u003cb\u003eFish \u0026 Chips\u003c/b\u003e"},)"
                   R"("event":"post.published","timestamp":"2026-03-01T08:15:30Z"})");

  // Whole seconds, in UTC, whatever the zone and fraction of the event time.
  bus::Event e = MakeEvent("post.deleted", {{"id", 1}});
  e.timestamp = timefmt::FromUnix(1772352930, 999999999, timefmt::FixedZone("X", 3600));
  EXPECT_EQ(*BuildBody(e),
            R"({"data":{"id":1},"event":"post.deleted","timestamp":"2026-03-01T08:15:30Z"})");

  // Credentials submitted with the options never leave the server.
  auto options = BuildBody(MakeEvent(
      "options.updated",
      {{"site_title", "Blog"}, {"site_ai_config", {{"api_key", "k"}}}, {"cloud_site_token", "t"}}));
  EXPECT_EQ(*options, R"({"data":{"site_title":"Blog"},"event":"options.updated",)"
                      R"("timestamp":"2026-03-01T08:15:30Z"})");

  auto nan = BuildBody(MakeEvent("x", {{"v", std::nan("")}}));
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().message(), "json: unsupported value: NaN");
}

TEST(Webhook, SignatureIsHexHmacSha256) {
  // The published test vector of HMAC-SHA256.
  EXPECT_EQ(Sign("key", "The quick brown fox jumps over the lazy dog"),
            "sha256=f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(Webhook, DeliversExactBodyAndHeaders) {
  LogCapture logs;
  FakeServer server([](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(204); });
  Dispatcher d(Fixed({Endpoint(server.URL("/signed"), R"(["post.published"])", "s3cret"),
                      Endpoint(server.URL("/plain"), R"(["*"])"),
                      Endpoint(server.URL("/other"), R"(["post.deleted"])")}),
               FiveSeconds());
  bus::EventBus bus(16, 2);
  d.RegisterToEventBus(bus);
  bus.Publish("post.published", {{"id", 3}, {"title", "A&B"}});
  ASSERT_TRUE(server.WaitForRequests(2));
  std::this_thread::sleep_for(100ms);
  bus.Close();
  EXPECT_FALSE(d.Shutdown(1s));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::sort(reqs.begin(), reqs.end(),
            [](const RecordedRequest& a, const RecordedRequest& b) { return a.target > b.target; });
  for (const RecordedRequest& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body.substr(0, 35), R"({"data":{"id":3,"title":"A\u0026B"})");
    EXPECT_NE(r.body.find(R"("event":"post.published","timestamp":")"), std::string::npos);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "Nabix-Webhook-Dispatcher/1.0");
    EXPECT_EQ(r.Header("X-CMS-Event"), "post.published");
    std::string id = r.Header("X-CMS-Delivery");
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
  EXPECT_EQ(reqs[0].target, "/signed");
  EXPECT_EQ(reqs[0].Header("X-CMS-Signature"), Sign("s3cret", reqs[0].body));
  EXPECT_EQ(reqs[1].target, "/plain");
  EXPECT_FALSE(reqs[1].HasHeader("X-CMS-Signature"));
  EXPECT_NE(reqs[0].Header("X-CMS-Delivery"), reqs[1].Header("X-CMS-Delivery"));
  EXPECT_TRUE(logs.Matching("[Webhook]").empty());
}

TEST(Webhook, FailingEndpointGetsThreeTriesWithOneDeliveryId) {
  LogCapture logs;
  FakeServer server([](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(500, "no"); });
  // The user-info must not reach the log.
  std::string url = "http://hook:pa55@127.0.0.1:" + std::to_string(server.port()) + "/x";
  Dispatcher d(Fixed({Endpoint(url, R"(["*"])")}), FiveSeconds());
  d.Dispatch(MakeEvent("post.updated", {{"id", 1}}));
  ASSERT_TRUE(Eventually([&] { return !logs.Matching("Failed to deliver").empty(); }));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("X-CMS-Delivery"), reqs[1].Header("X-CMS-Delivery"));
  EXPECT_EQ(reqs[1].Header("X-CMS-Delivery"), reqs[2].Header("X-CMS-Delivery"));
  auto gap1 = reqs[1].received - reqs[0].received, gap2 = reqs[2].received - reqs[1].received;
  EXPECT_GE(gap1, 100ms);
  EXPECT_LT(gap1, 200ms);
  EXPECT_GE(gap2, 200ms);
  EXPECT_LT(gap2, 400ms);
  EXPECT_EQ(logs.Only("Failed to deliver"),
            "[Webhook] Failed to deliver event 'post.updated' to http://127.0.0.1:" +
                std::to_string(server.port()) + "/x after 3 attempts (err: <nil>)\n");
  EXPECT_TRUE(logs.Matching("pa55").empty());
}

TEST(Webhook, SuccessAtFirstTryStopsRetrying) {
  LogCapture logs;
  FakeServer server([](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(201); });
  Dispatcher d(Fixed({Endpoint(server.URL(), R"(["*"])")}), FiveSeconds());
  d.Dispatch(MakeEvent("theme.activated", {{"theme", "default"}}));
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_FALSE(d.Shutdown(1s));
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(logs.Matching("[Webhook]").empty());
}

TEST(Webhook, MalformedURLIsOneBuildErrorWithoutRetry) {
  LogCapture logs;
  Dispatcher d(
      Fixed({Endpoint("http://[::1", R"(["*"])"), Endpoint("http://user:pw@[::1", R"(["*"])")}),
      FiveSeconds());
  d.Dispatch(MakeEvent("post.created", {}));
  EXPECT_FALSE(d.Shutdown(2s));
  auto lines = logs.Matching("[Webhook]");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[Webhook] Error building request for http://[::1: parse "
                          "\"http://[::1\": missing ']' in host\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("[Webhook] Error building request for http://[::1: parse "
                          "\"http://[::1\": missing ']' in host\n"),
            std::string::npos)
      << lines[1];
}

TEST(Webhook, UnsupportedSchemeFailsAtSendAndIsTriedThreeTimes) {
  LogCapture logs;
  Dispatcher d(Fixed({Endpoint("example.invalid/hook", R"(["*"])"),
                      Endpoint("ftp://127.0.0.1/hook", R"(["*"])")}),
               FiveSeconds());
  auto start = std::chrono::steady_clock::now();
  d.Dispatch(MakeEvent("post.created", {}));
  ASSERT_TRUE(Eventually([&] { return logs.Matching("Failed to deliver").size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);  // both waits happened
  EXPECT_EQ(logs.Only("example.invalid"),
            "[Webhook] Failed to deliver event 'post.created' to example.invalid/hook after 3 "
            "attempts (err: Post \"example.invalid/hook\": unsupported protocol scheme \"\")\n");
  EXPECT_EQ(logs.Only("ftp://"),
            "[Webhook] Failed to deliver event 'post.created' to ftp://127.0.0.1/hook after 3 "
            "attempts (err: Post \"ftp://127.0.0.1/hook\": unsupported protocol scheme \"ftp\")\n");
}

TEST(Webhook, QueryFailureIsLogged) {
  LogCapture logs;
  Dispatcher d(
      []() -> Result<std::vector<models::WebhookEndpoint>> { return errors::New("db gone"); },
      FiveSeconds());
  d.Dispatch(MakeEvent("post.created", {}));
  EXPECT_EQ(logs.Only("[Webhook]"), "[Webhook] Failed to query webhook endpoints: db gone\n");
}

TEST(Webhook, ShutdownCancelsRunningDeliveries) {
  LogCapture logs;
  FakeServer server([](const RecordedRequest&, FakeServer::Conn& c) {
    c.Stall(10s);
    c.Reply(200);
  });
  Dispatcher d(Fixed({Endpoint(server.URL(), R"(["*"])")}), FiveSeconds());
  d.Dispatch(MakeEvent("post.created", {}));
  ASSERT_TRUE(server.WaitForRequests(1));
  auto start = std::chrono::steady_clock::now();
  d.Shutdown(100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the server stalls for 10 s
  EXPECT_EQ(server.Requests().size(), 1u);                  // no retry once stopped
  EXPECT_TRUE(logs.Matching("Failed to deliver").empty());
}

TEST(Webhook, ActiveEndpointsReadsOnlyActiveRows) {
  auto dir =
      std::filesystem::temp_directory_path() / ("webhook_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto opened = db::InitDB((dir / "cms.db").string());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& database = **opened;
  for (auto [url, active] :
       {std::pair{"http://a/", true}, {"http://b/", false}, {"http://c/", true}}) {
    models::WebhookEndpoint e = Endpoint(url, R"(["*"])");
    e.active = active;
    ASSERT_FALSE(db::Create(database.WriteDB(), e));
  }
  auto rows = ActiveEndpoints(database.ReadDB())();
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::vector<std::string> urls;
  for (auto& r : *rows) urls.push_back(r.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://a/", "http://c/"}));
  database.Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nabix::webhook
