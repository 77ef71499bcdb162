// The cloud AI gateway route: when it is chosen, what it sends, how its
// replies and streams are read, and that the site token stays secret.
#include <gtest/gtest.h>

#include "internal/ai/engine.h"
#include "internal/version/trust.h"
#include "tests/internal/ai/fake_provider.h"
#include "tests/support/log_capture.h"

namespace nabix::ai {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::RecordedRequest;

// A distinctive value, so that a plain text search of the log lines and usage rows shows whether
// the token leaked.
constexpr char kToken[] = "tok-secret-1";
constexpr char kUnbound[] =
    "This site is not bound to Orvane Cloud yet. Please go to Settings -> AI Config to authorize "
    "and bind.";

// The development rule: loopback addresses pass.
Error DevRule(std::string_view url) {
  // Only dev_build is set, so the tests can use the fake server's plain HTTP address on loopback.
  return version::ValidateReleaseURL(url, version::TrustAnchors{.dev_build = true});
}

// A gateway stream that closes cleanly before "[DONE]".
constexpr char kGatewayCut[] =
    "the gateway stream closed before the answer was complete (no [DONE])";

// Call order matters: Serve first, then Bind, which stores the server's address, then MakeEngine.
// The engine is declared last and so destroyed first, while the server and the database it points
// to still exist.
class GatewayTest : public ::testing::Test {
 protected:
  // Replaces any earlier server. A binding stored before this call still names the old address, so
  // Bind has to be called again.
  void Serve(FakeServer::Handler handler) { server_ = testsupport::StartFakeProvider(handler); }
  // Writes the three option rows that make a site bound. With `quoted` the values are JSON
  // strings, such as "site-1" inside its quotes; without it they are bare text. Needs a running
  // server.
  void Bind(bool quoted = true) {
    auto q = [&](const std::string& v) { return quoted ? "\"" + v + "\"" : v; };
    testsupport::SetOptionRow(site_.db(), "cloud_site_token", q(kToken));
    testsupport::SetOptionRow(site_.db(), "cloud_site_id", q("site-1"));
    testsupport::SetOptionRow(site_.db(), "cloud_base_url", q(server_->URL("/")));
  }
  // Replaces the engine of an earlier call, so references returned before are dead once this runs
  // again.
  Engine& MakeEngine(const std::string& api_key = "",
                     std::function<Error(std::string_view)> rule = DevRule) {
    return MakeEngineWith(api_key, EngineOptions{.validate_gateway_url = rule});
  }
  Engine& MakeEngineWith(const std::string& api_key, EngineOptions options) {
    engine_ = std::make_unique<Engine>(&site_.db(), std::move(options));
    // The configuration is handed over through UpdateConfig, not stored as an option row; only the
    // binding is read from the table.
    models::AIConfig c = models::DefaultAIConfig();
    c.api_key = api_key;
    c.enabled = false;  // the gateway does not look at it
    engine_->UpdateConfig(c);
    return *engine_;
  }
  // Stops the engine, waiting at most ten seconds, before reading the table, so the rows are
  // counted after its shutdown has finished without error.
  std::vector<models::AIUsageLog> Rows() {
    EXPECT_FALSE(engine_->Shutdown(ctx::Clock::now() + 10s));
    return testsupport::UsageRows(site_.db());
  }

  testsupport::TestSite site_;
  std::unique_ptr<FakeServer> server_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(GatewayTest, ABoundSiteSendsEveryCallToTheGatewayWithItsToken) {
  testsupport::LogCapture logs;
  // One handler serves all three calls and picks the reply from the request body: an event stream,
  // a JSON result or plain content.
  Serve([](const RecordedRequest& r, FakeServer::Conn& c) {
    auto body = testsupport::BodyOf(r);
    if (body["stream"] == true) {
      testsupport::SendEvents(
          c,
          {"data: {\"chunk\":\"Hel\"}\n\n",
           "data: "
           R"({"chunk":"lo","usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6,"model":"cloud-x"}})"
           "\n\n",
           "data: [DONE]\n\n"});
    } else if (body["response_format"] == "json") {
      c.Reply(200, R"({"code":0,"message":"ok","data":{"result":{"title":"T"}}})");
    } else {
      c.Reply(200, R"({"code":0,"message":"ok","data":{"content":"Hello"}})");
    }
  });
  Bind(false);  // plain values, without JSON quotes, are read too
  // A provider key does not keep a bound site off the gateway.
  Engine& engine = MakeEngine("sk-provider");
  EXPECT_TRUE(engine.IsEnabled());

  auto chat = engine.ChatWithUsage(ctx::Background(), "core:writing", "S", "U");
  ASSERT_FALSE(chat.error) << chat.error.message();
  EXPECT_EQ(chat.value, "Hello");
  // A plain chat reply carries no usage here, so the count stays zero.
  EXPECT_EQ(chat.usage.total_tokens, 0);
  // The object comes from data.result of the reply, without the envelope around it.
  auto object = engine.GenerateMultimodalJSON(ctx::Background(), "core:translate", "S", "U",
                                              {{"image/png", "AAAA"}});
  ASSERT_TRUE(object.ok()) << object.error().message();
  EXPECT_EQ(*object, nlohmann::json({{"title", "T"}}));
  std::string streamed;
  auto stream = engine.StreamMultimodalChatWithUsage(ctx::Background(), "core:writing", "S", "U",
                                                     {}, [&](std::string_view c) {
                                                       streamed += c;
                                                       return Error();
                                                     });
  ASSERT_FALSE(stream.error) << stream.error.message();
  EXPECT_EQ(streamed, "Hello");
  EXPECT_EQ(stream.usage.total_tokens, 0);  // the caller sees zero usage

  auto requests = server_->Requests();
  // Stops the test on a wrong count, because the checks below index up to requests[2].
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/api/gateway/ai/chat");
    EXPECT_EQ(r.Header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.Header("x-site-id"), "site-1");
    EXPECT_EQ(r.Header("content-type"), "application/json");
  }
  // The body is compared as text, which also fixes the order of the keys and "images" being null
  // when there are none.
  EXPECT_EQ(
      requests[0].body,
      R"({"caller":"core:writing","system_prompt":"S","user_prompt":"U","response_format":"text","stream":false,"images":null})");
  EXPECT_EQ(
      requests[1].body,
      R"({"caller":"core:translate","system_prompt":"S","user_prompt":"U","response_format":"json","stream":false,"images":[{"mime_type":"image/png","data":"AAAA"}]})");
  EXPECT_EQ(requests[2].Header("accept"), "text/event-stream");
  // The stream was given an empty image list, which must be sent as null and not as [].
  EXPECT_EQ(testsupport::BodyOf(requests[2])["images"], nullptr);

  // One row, for the stream only.
  auto rows = Rows();
  // Three calls were made, yet the chat and the JSON call leave no row. The row keeps the stream's
  // real token counts although the caller was given zero.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].provider, "cloud_gateway");
  EXPECT_EQ(rows[0].mode, "stream");
  EXPECT_EQ(rows[0].model, "cloud-x");
  EXPECT_EQ(rows[0].prompt_tokens, 4);
  EXPECT_EQ(rows[0].completion_tokens, 2);
  EXPECT_EQ(rows[0].response_text, "Hello");
  // The token was sent in a header on each call, so both the log lines and the stored texts are
  // searched for it.
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  for (const auto& row : rows) {
    EXPECT_EQ(row.error_msg.find(kToken), std::string::npos);
    EXPECT_EQ(row.response_text.find(kToken), std::string::npos);
  }
}

// Goes through the routes in turn on one site, which stays unbound until Bind is called halfway.
// The error text tells which route was taken.
TEST_F(GatewayTest, ChoiceOfRoute) {
  // The reply has a success code and no data, which the bound engine below has to accept.
  Serve([](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(200, R"({"code":0})"); });
  // No key and no binding: the gateway, which refuses.
  Engine& unbound = MakeEngine("");
  EXPECT_FALSE(unbound.IsEnabled());
  // Both forms of call give the same refusal, the stream as its returned error.
  EXPECT_EQ(unbound.Chat(ctx::Background(), "t", "", "u").error().message(), kUnbound);
  EXPECT_EQ(unbound.StreamChat(ctx::Background(), "t", "", "u", nullptr).message(), kUnbound);
  // Two calls were refused but one row is expected, so the plain chat adds none. Rows shuts this
  // engine down, and the checks below still use it for its choice of route.
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);  // the refused stream is recorded
  EXPECT_EQ(rows[0].error_msg, kUnbound);

  // Keys only in pool profiles do not count: still the gateway.
  models::AIConfig pooled = models::DefaultAIConfig();
  // The pool is on and its first profile has a key, but the top-level key is what decides the
  // route.
  pooled.pool_enabled = true;
  pooled.profiles[0].in_pool = true;
  pooled.profiles[0].api_key = "g-key";
  unbound.UpdateConfig(pooled);
  EXPECT_FALSE(unbound.IsEnabled());
  EXPECT_EQ(unbound.Chat(ctx::Background(), "t", "", "u").error().message(), kUnbound);

  // A key and no binding: the providers (here disabled), never the gateway.
  Engine& keyed = MakeEngine("sk-1");
  EXPECT_EQ(keyed.Chat(ctx::Background(), "t", "", "u").error().message(),
            "AI service is disabled or API key is not configured");

  // Bound: a reply without data is an empty answer, not an error.
  Bind();
  Engine& bound = MakeEngine("");
  auto r = bound.Chat(ctx::Background(), "t", "", "u");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "");
  // For a JSON call the empty answer is an empty object, not null.
  auto o = bound.GenerateJSON(ctx::Background(), "t", "", "u");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(*o, nlohmann::json::object());
  // Only the two bound calls reached the server; the refused ones before them sent nothing.
  EXPECT_TRUE(server_->Requests().size() == 2u);

  // The production rule refuses a loopback address over plain HTTP.
  Engine& production = MakeEngine("", [](std::string_view url) {
    return version::ValidateReleaseURL(url, version::TrustAnchors{.official_host = "cloud.test"});
  });
  EXPECT_FALSE(production.IsEnabled());
  EXPECT_EQ(production.Chat(ctx::Background(), "t", "", "u").error().message(),
            "release URL must use HTTPS");
  // The count has not moved, so the address was refused before a request went out.
  EXPECT_EQ(server_->Requests().size(), 2u);
}

// The installation's settings reach the gateway: its default address is
// "https://<official_host>", and a client held to https refuses another
// scheme before anything is sent.
TEST_F(GatewayTest, InstallationSettingsShapeTheGatewayAddressAndClient) {
  // The rule captures the anchors by value, so the engines hold a copy that does not depend on
  // this variable.
  const version::TrustAnchors anchors{.dev_build = false, .official_host = "cloud.example"};
  auto rule = [anchors](std::string_view url) { return version::ValidateReleaseURL(url, anchors); };
  // The token and the site id are stored without cloud_base_url, which leaves the engine to build
  // the address from official_host.
  testsupport::SetOptionRow(site_.db(), "cloud_site_token", "\"" + std::string(kToken) + "\"");
  testsupport::SetOptionRow(site_.db(), "cloud_site_id", "\"site-1\"");
  // The same rule judges both engines: the host "cloud.example" matches its anchor and
  // "other.example" does not. Only IsEnabled is asked, so no call goes to either host.
  EXPECT_TRUE(MakeEngineWith("", {.validate_gateway_url = rule, .official_host = "cloud.example"})
                  .IsEnabled());
  EXPECT_FALSE(MakeEngineWith("", {.validate_gateway_url = rule, .official_host = "other.example"})
                   .IsEnabled());

  Serve([](const RecordedRequest&, FakeServer::Conn& c) {
    c.Reply(200, R"({"code":0,"message":"ok","data":{"content":"Hello"}})");
  });
  Bind();
  // DevRule lets the http address through, so the failure can only come from the client being held
  // to https.
  Engine& held = MakeEngineWith("", {.validate_gateway_url = DevRule, .gateway_https_only = true});
  auto chat = held.ChatWithUsage(ctx::Background(), "core:writing", "S", "U");
  EXPECT_TRUE(chat.error);
  EXPECT_TRUE(server_->Requests().empty());
  // The same binding without the https setting succeeds, which shows the setting was the cause
  // above and not the server or the address.
  Engine& plain = MakeEngine();
  auto sent = plain.ChatWithUsage(ctx::Background(), "core:writing", "S", "U");
  EXPECT_FALSE(sent.error) << sent.error.message();
  EXPECT_EQ(sent.value, "Hello");
}

TEST_F(GatewayTest, ErrorRepliesAndStreamEvents) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool stream;
    // The reply's own message when it can be read, otherwise a general text with the status. The
    // 70,000 bytes of padding push "message" beyond 65,536 bytes, so that case expects the general
    // text.
    std::string want_error;
    // What the callback received before the end; empty for plain calls. In the case about ignored
    // lines, "data:{" lacks the space and the last "[DONE]" lacks its blank line, so only "b"
    // arrives and the stream counts as cut.
    std::string want_text;
  } cases[] = {
      {"code", 200, R"({"code":4002,"message":"quota exhausted"})", false, "quota exhausted", ""},
      {"status with message", 402, R"({"message":"余额不足"})", false, "余额不足", ""},
      {"status with html", 500, "<html>", false, "Cloud AI Gateway returned an error (HTTP 500)",
       ""},
      {"status with {}", 500, "{}", false, "Cloud AI Gateway returned an error (HTTP 500)", ""},
      {"message past 64 KiB", 500,
       R"({"pad":")" + std::string(70000, 'p') + R"(","message":"late"})", false,
       "Cloud AI Gateway returned an error (HTTP 500)", ""},
      {"stream error event keeps its chunk back", 200,
       "data: {\"chunk\":\"a\"}\n\ndata: {\"error\":\"quota exhausted\",\"chunk\":\"x\"}\n\n", true,
       "quota exhausted", "a"},
      {"stream lines without the blank and a tail are ignored", 200,
       "data:{\"chunk\":\"x\"}\n\ndata: {\"chunk\":\"b\"}\n\ndata: [DONE]", true, kGatewayCut, "b"},
      {"stream ends at [DONE]", 200,
       "data: {\"chunk\":\"b\"}\n\ndata: [DONE]\n\ndata: {\"chunk\":\"late\"}\n\n", true, "", "b"},
      {"stream status", 503, R"({"message":"busy"})", true, "busy", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine of the previous case goes before Serve replaces the server it was talking to.
    engine_.reset();
    Serve([&](const RecordedRequest&, FakeServer::Conn& conn) {
      // Only a stream with status 200 is sent as events, all in one chunk, so the engine has to
      // split them itself. Error statuses get an ordinary reply even when a stream was asked for.
      if (c.stream && c.status == 200) {
        testsupport::SendEvents(conn, {c.body});
      } else {
        conn.Reply(c.status, c.body);
      }
    });
    Bind();
    Engine& engine = MakeEngine();
    std::string text;
    Error err = c.stream ? engine.StreamChat(ctx::Background(), "t", "", "u",
                                             [&](std::string_view s) {
                                               text += s;
                                               return Error();
                                             })
                         : engine.Chat(ctx::Background(), "t", "", "u").error();
    // A call without an error is compared as an empty text, which is what the "[DONE]" case
    // expects.
    EXPECT_EQ(err ? err.message() : "", c.want_error);
    EXPECT_EQ(text, c.want_text);
  }
}

// Usage events replace one another and are not added up: 1 and 1 followed by 3 and 5 must give 3
// and 5, not 4 and 6. The last event has no chunk and still counts.
TEST_F(GatewayTest, TheLastUsageEventWins) {
  Serve([](const RecordedRequest&, FakeServer::Conn& c) {
    testsupport::SendEvents(
        c,
        {"data: {\"chunk\":\"a\",\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1,"
         "\"model\":\"first\"}}\n\n",
         "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":5,\"model\":\"last\"}}\n\n",
         "data: [DONE]\n\n"});
  });
  Bind();
  Engine& engine = MakeEngine();
  // A null callback is allowed; the stream is read to its end and recorded all the same.
  ASSERT_FALSE(engine.StreamChat(ctx::Background(), "t", "", "u", nullptr));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].model, "last");
  EXPECT_EQ(rows[0].prompt_tokens, 3);
  EXPECT_EQ(rows[0].completion_tokens, 5);
  EXPECT_TRUE(rows[0].success);
}

// Its events carry no finish reason, so only "[DONE]" makes a stream whole:
// one that closes cleanly before it is a failed call, and its row says so.
TEST_F(GatewayTest, AStreamClosedBeforeDoneIsAFailure) {
  // SendEvents ends the chunked body properly, so the transfer itself shows no error and the
  // absence of "[DONE]" is the only sign of a cut.
  Serve([](const RecordedRequest&, FakeServer::Conn& c) {
    testsupport::SendEvents(
        c, {"data: {\"chunk\":\"Hel\"}\n\n", "data: {\"chunk\":\"lo\"}\n\n",
            "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2,\"model\":\"g\"}}\n\n"});
  });
  Bind();
  Engine& engine = MakeEngine();
  std::string text;
  Error err =
      engine.StreamChat(ctx::Background(), "core:writing", "", "u", [&](std::string_view s) {
        text += s;
        return Error();
      });
  // The chunks were passed on as they came, so the caller already holds the text when the error is
  // returned.
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(err ? err.message() : "", kGatewayCut);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // The failed row still keeps the text and the token counts that arrived, so the partial answer
  // and its use are not lost.
  EXPECT_FALSE(rows[0].success);
  EXPECT_EQ(rows[0].error_msg, kGatewayCut);
  EXPECT_EQ(rows[0].response_text, "Hello");
  EXPECT_EQ(rows[0].completion_tokens, 2);
}

}  // namespace
}  // namespace nabix::ai
