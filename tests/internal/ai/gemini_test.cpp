// The engine against a fake Gemini server: request forms, the model chain
// with its cooldowns, reply kinds and streams.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/ai/engine.h"
#include "internal/ai/internal.h"
#include "tests/internal/ai/fake_provider.h"
#include "tests/support/log_capture.h"

namespace nabix::ai {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::RecordedRequest;

// The parts and the total are chosen so that wrong readings show. Joining both parts would give
// "Hello" instead of "Hel", and copying the server's total would give 99 instead of 5 + (2 + 3) =
// 10.
constexpr char kOK[] =
    R"({"candidates":[{"content":{"parts":[{"text":"Hel"},{"text":"lo"}],"role":"model"},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"thoughtsTokenCount":3,"totalTokenCount":99}})";
constexpr char k429[] =
    R"({"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).","status":"RESOURCE_EXHAUSTED"}})";
constexpr char k400[] =
    R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}})";
constexpr char k503[] =
    R"({"error":{"code":503,"message":"The model is overloaded. Please try again later.","status":"UNAVAILABLE"}})";

// Two events whose lines end in CRLF, so the reader has to cope with the CR too. The first has no
// candidate count and no finish reason. The second brings both, and its counts give 2 + 1 = 3
// completion tokens and 5 + 3 = 8 in total.
const std::vector<std::string> kStream = {
    "data: "
    R"({"candidates":[{"content":{"parts":[{"text":"Hel"}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":5,"totalTokenCount":5}})"
    "\r\n\r\n",
    "data: "
    R"({"candidates":[{"content":{"parts":[{"text":"lo"}],"role":"model"},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2,"thoughtsTokenCount":1,"totalTokenCount":8}})"
    "\r\n\r\n",
};

// The model a request names: the path segment between "models/" and ":".
std::string ModelOf(const RecordedRequest& r) {
  // The 7 is the length of "models/", so the target must contain that text. In
  // "/v1beta/models/gemini-3.1-flash-lite:generateContent" it begins at 8, which makes start 15.
  // The colon is at 36, and the 21 characters between them are the model.
  size_t start = r.target.find("models/") + 7;
  return r.target.substr(start, r.target.find(':', start) - start);
}

// Answers per model from a script: "ok", "stream", "close" or a status.
class GeminiTest : public ::testing::Test {
 protected:
  // The handler looks up script_ and fallback_ when a request comes in, not when the server
  // starts. A test can therefore call Script before or after MakeEngine, or between two calls on
  // the same engine.
  void SetUp() override {
    server_ = testsupport::StartFakeProvider([this](const RecordedRequest& r, FakeServer::Conn& c) {
      std::string action;
      {
        // The lock covers just the choice of the action. The reply goes out after it is released,
        // so a slow connection does not hold up Script or another request.
        std::lock_guard lock(mu_);
        // Indexing creates an empty queue for a model the script does not name, and an empty queue
        // leads to the fallback below.
        auto& queue = script_[ModelOf(r)];
        if (!queue.empty()) {
          // A scripted action is used up by the request it answers. With {"429"} for a model, its
          // first request gets the 429 and later ones get the fallback.
          action = queue.front();
          queue.erase(queue.begin());
        } else {
          action = fallback_;
        }
      }
      if (action == "ok") {
        c.Reply(200, kOK);
      } else if (action == "stream") {
        testsupport::SendEvents(c, kStream);
      } else if (action == "close") {
        // No answer at all.
      } else if (action == "429") {
        c.Reply(429, k429);
      } else if (action == "400") {
        c.Reply(400, k400);
      } else if (action == "503") {
        c.Reply(503, k503);
      } else {
        // Any action without a branch of its own is itself the body of a 200. Tests use this to
        // send arbitrary JSON, or text that is no JSON, through Script.
        c.Reply(200, action);
      }
    });
  }
  // Replaces the whole script and the fallback together, so nothing queued earlier is left over.
  // An empty script makes the fallback answer every request, whatever the model.
  void Script(std::map<std::string, std::vector<std::string>> script, std::string fallback = "ok") {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
    fallback_ = std::move(fallback);
  }
  // Needs a running server, because its URL goes into the configuration. The returned reference is
  // good until engine_ is reset or this is called again.
  Engine& MakeEngine(const std::string& model, double temperature = 0) {
    models::AIConfig c = models::DefaultAIConfig();
    c.api_key = "g-key";
    // The trailing slash is deliberate input: the targets expected below have a single slash
    // before "models", so the engine must join the two without doubling it.
    c.base_url = server_->URL("/v1beta/");
    c.default_model = model;
    c.temperature = temperature;
    // Cooldowns run on clock_, so tests end them with Advance instead of waiting.
    engine_ = std::make_unique<Engine>(&site_.db(), EngineOptions{.now = clock_.Func()});
    engine_->UpdateConfig(c);
    return *engine_;
  }
  std::vector<std::string> Models() {
    std::vector<std::string> out;
    for (const auto& r : server_->Requests()) out.push_back(ModelOf(r));
    return out;
  }
  // Usage rows are queued and written in the background, so the engine is shut down first to get
  // them all into the database. Rows of later calls would be dropped, so a test calls this after
  // its last request. The ten seconds are real time, not clock_ time.
  std::vector<models::AIUsageLog> Rows() {
    EXPECT_FALSE(engine_->Shutdown(ctx::Clock::now() + 10s));
    return testsupport::UsageRows(site_.db());
  }
  // A fresh server, engine and usage log for the next case of a table.
  void Reset() {
    // The engine goes before the server it talks to. The script, the fallback and the fake clock's
    // time outlast a Reset, so a case must call Script for itself.
    engine_.reset();
    server_.reset();
    (void)site_.db().WriteDB().Exec("DELETE FROM ai_usage_logs");
    SetUp();
  }

  // Members are destroyed in reverse order: the engine first, then the server, then the script and
  // mutex its handler uses, and last the clock and database the engine was given. Keep this order
  // when adding members.
  testsupport::TestSite site_;
  testsupport::FakeClock clock_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> script_;  // guarded by mu_
  std::string fallback_ = "ok";                             // guarded by mu_
  std::unique_ptr<FakeServer> server_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(GeminiTest, AChatCallsGenerateContentWithTheKeyHeader) {
  // With no model configured the engine has to pick one itself; the checks below pin which.
  Engine& engine = MakeEngine("");
  auto r = engine.ChatWithUsage(ctx::Background(), "core:writing", "", "hi");
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.value, "Hel");  // the first part only
  EXPECT_EQ(r.usage.prompt_tokens, 5);
  EXPECT_EQ(r.usage.completion_tokens, 5);  // candidates + thoughts
  // This is 5 + 5, worked out by the engine; the reply itself claims 99.
  EXPECT_EQ(r.usage.total_tokens, 10);
  EXPECT_EQ(r.usage.model, "gemini-3.1-flash-lite");

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1beta/models/gemini-3.1-flash-lite:generateContent");
  EXPECT_EQ(requests[0].Header("x-goog-api-key"), "g-key");
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
  EXPECT_FALSE(requests[0].HasHeader("authorization"));
  // Comparing the text and not parsed JSON pins the field order as well. The empty system prompt
  // and the temperature of 0 leave no field behind, but generationConfig is still sent as an empty
  // object.
  EXPECT_EQ(requests[0].body,
            R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{}})");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].provider, "gemini");
  EXPECT_EQ(rows[0].model, "gemini-3.1-flash-lite");
  EXPECT_TRUE(rows[0].success);
  EXPECT_EQ(rows[0].response_text, "Hel");
}

// Sends the same three images through the JSON call and the streaming call, because the two build
// their image parts by different rules.
TEST_F(GeminiTest, JSONModeAndImagePartsInBothForms) {
  Script({}, R"({"candidates":[{"content":{"parts":[{"text":"```json\n{\"a\":1}\n```"}]}}]})");
  Engine& engine = MakeEngine("gemini-3.5-flash-lite", 0.4);
  // The first image has a data URL with blanks around it, the second is blank, and the third has
  // blanks around its MIME type. Each shows one difference between the two request forms.
  const std::vector<models::AIImage> images = {
      {"image/png", " data:image/png;base64,QUJD "}, {"", "  "}, {" image/jpeg ", "RA=="}};
  auto r = engine.GenerateMultimodalJSON(ctx::Background(), "ThemeCopilot", "sys", "", images);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, nlohmann::json({{"a", 1}}));
  // Changes the fallback under the running server, so the same engine now gets an event stream.
  Script({}, "stream");
  ASSERT_FALSE(engine.StreamMultimodalChat(ctx::Background(), "t", "", "u", images,
                                           [](std::string_view) { return Error(); }));

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // In the JSON form the data loses its blanks and its data URL prefix, the MIME type keeps its
  // blanks, and the blank image stays as an empty part. The empty user prompt gives no text part.
  EXPECT_EQ(
      requests[0].body,
      R"({"contents":[{"role":"user","parts":[{"inline_data":{"mime_type":"image/png","data":"QUJD"}},{"inline_data":{"mime_type":" image/jpeg ","data":"RA=="}},{}]}],"systemInstruction":{"parts":[{"text":"sys"}]},"generationConfig":{"temperature":0.4,"responseMimeType":"application/json"}})");
  EXPECT_EQ(requests[1].target,
            "/v1beta/models/gemini-3.5-flash-lite:streamGenerateContent?alt=sse");
  // In the streaming form it is the other way round: the data is sent as given, the MIME type is
  // trimmed and the blank image is dropped.
  EXPECT_EQ(
      requests[1].body,
      R"({"contents":[{"role":"user","parts":[{"text":"u"},{"inline_data":{"mime_type":"image/png","data":" data:image/png;base64,QUJD "}},{"inline_data":{"mime_type":"image/jpeg","data":"RA=="}}]}],"generationConfig":{"temperature":0.4}})");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].mode, "multimodal_json");
  // The count is of the images passed in, so the blank one is included.
  EXPECT_EQ(rows[0].image_count, 3);
  EXPECT_EQ(rows[1].mode, "stream");
}

TEST_F(GeminiTest, A429FallsBackAlongTheChainAndCoolsTheModel) {
  testsupport::LogCapture logs;
  // There is a single 429 in the queue, so once the cooldown has ended the model's next request is
  // answered with "ok".
  Script({{"gemini-3.8-flash", {"429"}}});
  Engine& engine = MakeEngine("gemini-3.8-flash");
  auto r = engine.ChatWithUsage(ctx::Background(), "t", "", "hi");
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.usage.model, "gemini-3.1-flash-lite");
  EXPECT_EQ(Models(), (std::vector<std::string>{"gemini-3.8-flash", "gemini-3.1-flash-lite"}));
  // Cooldowns are given in seconds left; 1800 is the full 30 minutes because the fake clock has
  // not moved yet.
  EXPECT_EQ(engine.GetCooldownModels()["gemini-3.8-flash"], 1800);
  EXPECT_EQ(logs.Count("模型 'gemini-3.8-flash' 配额耗尽或过载，进入冷却期 30m0s。"), 1);

  // The next call naming 3.8 goes straight to 3.1-lite, until the cooldown ends.
  ASSERT_FALSE(engine.Chat(ctx::Background(), "t", "", "hi").error());
  EXPECT_EQ(Models().back(), "gemini-3.1-flash-lite");
  // Advancing by exactly the cooldown shows that the model is free again at the 30 minute mark and
  // not some time after it.
  clock_.Advance(30min);
  ASSERT_FALSE(engine.Chat(ctx::Background(), "t", "", "hi").error());
  EXPECT_EQ(Models().back(), "gemini-3.8-flash");

  auto rows = Rows();
  // The server saw four requests: 3.8 refused, 3.1-lite twice, then 3.8 again.
  ASSERT_EQ(rows.size(), 3u);  // the retried attempt is not recorded
  EXPECT_EQ(rows[0].model, "gemini-3.1-flash-lite");
}

// The chain runs from 3.8-flash or 3.6-flash to 3.1-flash-lite and then to 3.5-flash-lite, where
// it ends. A 429 cools the model and moves on, and a 503 moves on without cooling. A lost
// connection cools a flash model but not a lite one, and on a lite model it ends a streaming call.
TEST_F(GeminiTest, ChainRulesPerStatusAndTransport) {
  struct Case {
    const char* name;
    std::string model;
    std::map<std::string, std::vector<std::string>> script;
    bool stream;
    // The models in the order the server was asked for them, the failed attempts included.
    std::vector<std::string> want_models;
    std::string want_error;  // prefix; "" for success
    // Compared as a list, so the names must stand in the order in which GetCooldownModels yields
    // them, which is by name.
    std::vector<std::string> want_cooling;
  } cases[] = {
      {"503 retries without cooling",
       "gemini-3.6-flash",
       {{"gemini-3.6-flash", {"503"}}},
       false,
       {"gemini-3.6-flash", "gemini-3.1-flash-lite"},
       "",
       {}},
      {"429 all the way",
       "gemini-3.8-flash",
       {{"gemini-3.8-flash", {"429"}},
        {"gemini-3.1-flash-lite", {"429"}},
        {"gemini-3.5-flash-lite", {"429"}}},
       false,
       {"gemini-3.8-flash", "gemini-3.1-flash-lite", "gemini-3.5-flash-lite"},
       "Gemini API error (HTTP 429): ",
       {"gemini-3.1-flash-lite", "gemini-3.5-flash-lite", "gemini-3.8-flash"}},
      {"429 on the last model",
       "gemini-3.5-flash-lite",
       {{"gemini-3.5-flash-lite", {"429"}}},
       false,
       {"gemini-3.5-flash-lite"},
       "Gemini API error (HTTP 429): ",
       {"gemini-3.5-flash-lite"}},
      {"transport failure on flash",
       "gemini-3.8-flash",
       {{"gemini-3.8-flash", {"close"}}},
       false,
       {"gemini-3.8-flash", "gemini-3.1-flash-lite"},
       "",
       {"gemini-3.8-flash"}},
      {"transport failure on lite",
       "gemini-3.1-flash-lite",
       {{"gemini-3.1-flash-lite", {"close"}}},
       false,
       {"gemini-3.1-flash-lite", "gemini-3.5-flash-lite"},
       "",
       {}},
      {"streaming transport failure on lite",
       "gemini-3.1-flash-lite",
       {{"gemini-3.1-flash-lite", {"close"}}},
       true,
       {"gemini-3.1-flash-lite"},
       "Gemini stream request failed: ",
       {}},
      {"streaming 429 falls back",
       "gemini-3.8-flash",
       {{"gemini-3.8-flash", {"429"}}},
       true,
       {"gemini-3.8-flash", "gemini-3.1-flash-lite"},
       "",
       {"gemini-3.8-flash"}},
      {"an unknown model never changes",
       "custom-model",
       {{"custom-model", {"429"}}},
       false,
       {"custom-model"},
       "Gemini API error (HTTP 429): ",
       {"custom-model"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset comes before MakeEngine, since it starts the server whose URL the new engine needs. A
    // fresh engine also has no cooldowns from the case before.
    Reset();
    // The fallback has to fit the kind of call, because a streaming call cannot read the plain
    // "ok" body as events.
    Script(c.script, c.stream ? "stream" : "ok");
    Engine& engine = MakeEngine(c.model);
    Error err = c.stream ? engine.StreamChat(ctx::Background(), "t", "", "u",
                                             [](std::string_view) { return Error(); })
                         : engine.Chat(ctx::Background(), "t", "", "u").error();
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().substr(0, c.want_error.size()), c.want_error);
    }
    EXPECT_EQ(Models(), c.want_models);
    std::vector<std::string> cooling;
    for (const auto& [key, secs] : engine.GetCooldownModels()) {
      // Keys with a '|' belong to nodes, which have cooldowns of their own. The table is about
      // models, whose keys are bare names.
      if (key.find('|') == std::string::npos) cooling.push_back(key);
    }
    EXPECT_EQ(cooling, c.want_cooling);
    EXPECT_EQ(Rows().size(), 1u);  // only the attempt that ended the call
    engine_.reset();
  }
}

// The caller's error and the row's error are separate texts and can differ: a reply without parts
// is "empty response parts from Gemini" to the caller but "empty candidate parts" in the row.
TEST_F(GeminiTest, ReplyKindsAndTheirRows) {
  struct Case {
    const char* name;
    // Either the name of a handler action, such as "400", or a body to be sent with a 200.
    std::string reply;
    std::string want_error;
    // A prefix. When it is empty the comparison below compares nothing with nothing, so such a
    // case leaves the row's error text open.
    std::string want_row_error;
    std::string want_row_response;
  } cases[] = {
      {"error in a 200", R"({"error":{"message":"blocked"}})", "blocked", "blocked", ""},
      {"no parts", R"({"candidates":[{"finishReason":"SAFETY","index":0}]})",
       "empty response parts from Gemini", "empty candidate parts", ""},
      {"not JSON", "<html>", "failed to parse Gemini response: ", "", "<html>"},
      {"400", "400", "Gemini API error (HTTP 400): {\"error\"",
       "Gemini API error (HTTP 400): {\"error\"", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Script({}, c.reply);
    // This model is the last of the chain, so a failure is not retried and leaves exactly one row.
    Engine& engine = MakeEngine("gemini-3.5-flash-lite");
    Error err = engine.Chat(ctx::Background(), "t", "", "u").error();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().substr(0, c.want_error.size()), c.want_error);
    // The node cools by the text; a 400 says nothing the table knows: 15 s.
    for (const auto& [key, secs] : engine.GetCooldownModels()) {
      if (key.find('|') != std::string::npos && c.reply == "400") {
        EXPECT_EQ(secs, 15);
      }
    }
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].success);
    EXPECT_EQ(rows[0].error_msg.substr(0, c.want_row_error.size()), c.want_row_error);
    EXPECT_EQ(rows[0].response_text, c.want_row_response);
    engine_.reset();
  }
}

TEST_F(GeminiTest, AJSONCallWhoseReplyDoesNotParseFailsAndIsRecordedAsFailed) {
  // In nlohmann::json a braced list of pairs that begin with a string becomes an object, and one
  // more level of braces around it makes an array. That is how "candidates" and "parts" become
  // arrays of one element.
  auto reply = [](const std::string& text) {
    return nlohmann::json{{"candidates", {{{"content", {{"parts", {{{"text", text}}}}}}}}},
                          {"usageMetadata", {{"promptTokenCount", 4}, {"candidatesTokenCount", 3}}}}
        .dump();
  };
  struct Case {
    const char* name;
    std::string body;
    std::string want_error;  // prefix; "" for success
    std::string want_row_error;
    std::string want_row_response;
  } cases[] = {
      {"a fenced object", reply("```json\n{\"a\":1}\n```"), "", "", "```json\n{\"a\":1}\n```"},
      {"prose without braces", reply("Sure, here you go"),
       "failed to unmarshal JSON from Gemini: ", "invalid JSON: ", "Sure, here you go"},
      {"a broken object", reply("{\"a\":"),
       "failed to unmarshal JSON from Gemini: ", "invalid JSON: ", "{\"a\":"},
      {"a list, not an object", reply("[1,2]"),
       "failed to unmarshal JSON from Gemini: ", "invalid JSON: ", "[1,2]"},
      {"a body that is not JSON", "{\"candidates\":[", "failed to parse Gemini response: ", "",
       "{\"candidates\":["},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Script({}, c.body);
    Engine& engine = MakeEngine("gemini-3.5-flash-lite");
    // No images are passed, and that is why the row's mode is "json" and not "multimodal_json".
    auto r =
        engine.GenerateMultimodalJSONWithUsage(ctx::Background(), "core:translate", "", "u", {});
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].mode, "json");
    // The row keeps the model's text as it came, with its fences. When the body itself cannot be
    // parsed, the row holds the body.
    EXPECT_EQ(rows[0].response_text, c.want_row_response);
    if (c.want_error.empty()) {
      ASSERT_FALSE(r.error) << r.error.message();
      EXPECT_EQ(r.value, nlohmann::json({{"a", 1}}));
      EXPECT_TRUE(rows[0].success);
      continue;
    }
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error.message().substr(0, c.want_error.size()), c.want_error);
    EXPECT_FALSE(rows[0].success);
    // Needed beside the prefix check, which passes for any text when the expected prefix is empty.
    EXPECT_FALSE(rows[0].error_msg.empty());
    EXPECT_EQ(rows[0].error_msg.substr(0, c.want_row_error.size()), c.want_row_error);
    // An expected row error means the outer reply was parsed and just the text inside it was bad,
    // so the counts 4 and 3 are known. The body that is no JSON has none to check.
    if (!c.want_row_error.empty()) {
      // The reply came: its tokens were spent and are reported.
      EXPECT_EQ(r.usage.prompt_tokens, 4);
      EXPECT_EQ(rows[0].prompt_tokens, 4);
      EXPECT_EQ(rows[0].completion_tokens, 3);
    }
    engine_.reset();
  }
}

TEST_F(GeminiTest, StreamsPassEveryPartAndTheLatestUsage) {
  Script({}, "stream");
  Engine& engine = MakeEngine("gemini-3.5-flash-lite");
  std::vector<std::string> chunks;
  auto out = engine.StreamMultimodalChatWithUsage(ctx::Background(), "t", "", "u", {},
                                                  [&](std::string_view c) {
                                                    // The chunk is a view that does not own its text, so
                                                    // it is copied before the callback returns.
                                                    chunks.emplace_back(c);
                                                    return Error();
                                                  });
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(chunks, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(out.usage.prompt_tokens, 5);
  // From the last event: 2 candidate tokens plus 1 thought token. The first event gave no such
  // counts.
  EXPECT_EQ(out.usage.completion_tokens, 3);
  EXPECT_EQ(out.usage.total_tokens, 8);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].response_text, "Hello");
  EXPECT_EQ(rows[0].completion_tokens, 3);
}

// A stream is whole once an event gives a finish reason (or "[DONE]"
// comes); one that closes cleanly before is a failed call, and its row
// says so.
TEST_F(GeminiTest, AStreamClosedBeforeItsEndIsAFailure) {
  const std::string cut = std::string(kStreamCutShort);
  // Carries text and usage but no finish reason, so that neither of them can be mistaken for the
  // end of the answer.
  const std::string no_finish =
      "data: "
      R"({"candidates":[{"content":{"parts":[{"text":"lo"}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":2}})"
      "\n\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool whole;
  };
  const Case cases[] = {
      {"parts, then a clean close", {kStream[0], no_finish}, false},
      {"a finish reason ends it", kStream, true},
      {"[DONE] ends it", {kStream[0], no_finish, "data: [DONE]\n\n"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets up the server by hand instead of through Reset, since this test sends its own pieces
    // and not a scripted action. The engine still goes first.
    engine_.reset();
    server_.reset();
    // All cases share one database, so old rows must go for rows[0] to be this case's row.
    ASSERT_TRUE(site_.db().WriteDB().Exec("DELETE FROM ai_usage_logs").ok());
    server_ = testsupport::StartFakeProvider([&](const RecordedRequest&, FakeServer::Conn& conn) {
      testsupport::SendEvents(conn, c.pieces);
    });
    Engine& engine = MakeEngine("gemini-3.5-flash-lite");
    std::string text;
    auto out = engine.StreamMultimodalChatWithUsage(ctx::Background(), "core:writing", "", "u", {},
                                                    [&](std::string_view piece) {
                                                      text += piece;
                                                      return Error();
                                                    });
    // Holds for the cut stream as well: chunks are handed on as they arrive, before it is known
    // whether the answer is whole.
    EXPECT_EQ(text, "Hello");
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].response_text, "Hello");
    EXPECT_EQ(rows[0].success, c.whole);
    EXPECT_EQ(rows[0].prompt_tokens, 5);
    if (c.whole) {
      EXPECT_FALSE(out.error) << out.error.message();
      EXPECT_EQ(rows[0].error_msg, "");
    } else {
      // The caller's error has a prefix in front of the reason, while the row stores the bare
      // reason.
      EXPECT_EQ(out.error.message(), "reading stream failed: " + cut);
      EXPECT_EQ(rows[0].error_msg, cut);
    }
  }
}

// The Gemini reader is more lenient than the OpenAI one: it accepts "data:" without a blank after
// it and reads a last line that has no line break. Lines it cannot parse are skipped, but a line
// that is too long ends the stream with an error.
TEST_F(GeminiTest, StreamLineVariants) {
  // The text is pasted into the JSON without escaping, so it must not hold quotes or backslashes.
  auto part = [](const std::string& text) {
    return R"({"candidates":[{"content":{"parts":[{"text":")" + text + R"("}]}}]})";
  };
  // The last part of an answer.
  auto last = [](const std::string& text) {
    return R"({"candidates":[{"content":{"parts":[{"text":")" + text +
           R"("}]},"finishReason":"STOP"}]})";
  };
  struct Case {
    const char* name;
    // Sent in order as the stream's body. The long line is 6 + 70000 bytes, past the 65536 of 64
    // KiB.
    std::vector<std::string> pieces;
    std::string want_text;
    std::string want_error;  // prefix
  } cases[] = {
      {"no blank after data:", {"data:" + last("a") + "\n\n"}, "a", ""},
      {"comments, events and junk skipped",
       {": ping\n", "event: x\n", "data: {oops\n", "data: " + last("b") + "\n"},
       "b",
       ""},
      {"a final line without a line break",
       {"data: " + part("c") + "\n", "data: " + last("d")},
       "cd",
       ""},
      {"[DONE] ends",
       {"data: " + part("e") + "\n", "data: [DONE]\n", "data: " + part("f") + "\n"},
       "e",
       ""},
      {"a line over 64 KiB",
       {"data: " + part("g") + "\n", "data: " + std::string(70000, 'x') + "\n"},
       "g",
       "reading stream failed: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    server_.reset();
    server_ = testsupport::StartFakeProvider([&](const RecordedRequest&, FakeServer::Conn& conn) {
      testsupport::SendEvents(conn, c.pieces);
    });
    Engine& engine = MakeEngine("gemini-3.5-flash-lite");
    std::string text;
    Error err = engine.StreamChat(ctx::Background(), "t", "", "u", [&](std::string_view s) {
      text += s;
      return Error();
    });
    // Checked before the error, because text that came before a failure still counts: the case
    // with the long line delivers "g" and then fails.
    EXPECT_EQ(text, c.want_text);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().substr(0, c.want_error.size()), c.want_error);
    }
    engine_.reset();
  }
}

}  // namespace
}  // namespace nabix::ai
