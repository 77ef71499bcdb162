// The engine against a fake OpenAI-compatible server: failover, cooldowns,
// request shapes, reply kinds, streams and the usage rows they leave.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "internal/ai/engine.h"
#include "internal/ai/internal.h"
#include "internal/ai/pool.h"
#include "internal/platform/text/text.h"
#include "tests/internal/ai/fake_provider.h"
#include "tests/support/log_capture.h"

namespace nabix::ai {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::RecordedRequest;

// The total of 99 does not match 7 + 2 = 9, so a test can tell whether the engine adds up the
// counts itself.
constexpr char kChatOK[] =
    R"({"id":"chatcmpl-1","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":99}})";

// Puts the content in through a parsed reply, so that quotes and line breaks in it are escaped.
// The usage stays 7 and 2.
std::string ChatReply(std::string_view content) {
  nlohmann::json r = nlohmann::json::parse(kChatOK);
  r["choices"][0]["message"]["content"] = content;
  return r.dump();
}

// The first event has empty content and must not reach the callback, so "Hel" and "lo" are the two
// chunks. The usage is null or absent until an event with no choices brings it, just before
// "[DONE]".
const std::vector<std::string> kStreamEvents = {
    "data: "
    R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}],"usage":null})"
    "\n\n",
    "data: "
    R"({"choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}],"usage":null})"
    "\n\n",
    "data: "
    R"({"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":null}]})"
    "\n\n",
    "data: "
    R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}})"
    "\n\n",
    "data: [DONE]\n\n",
};

// One complete event ending in a blank line, with no finish reason and no usage. Its first six
// bytes are "data: ", which the line tests cut off or split.
std::string Delta(std::string_view content) {
  return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() +
         "\n\n";
}

// The last event of an answer that ends without "[DONE]".
const std::string kFinished =
    "data: "
    R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
    "\n\n";

// A site, an engine over it on a fake clock, and a fake provider.
class OpenAIEngineTest : public ::testing::Test {
 protected:
  // Replaces any earlier server, and Base then gives a new address. Start the server before
  // building a configuration from Base.
  void StartServer(FakeServer::Handler handler) {
    server_ = testsupport::StartFakeProvider(std::move(handler));
  }
  std::string Base() const { return server_->URL("/v1"); }
  // Drops the previous engine together with its cooldowns. UpdateConfig on the returned engine
  // changes the settings without a new engine.
  Engine& MakeEngine(models::AIConfig config) {
    engine_ = std::make_unique<Engine>(&site_.db(), EngineOptions{.now = clock_.Func()});
    engine_->UpdateConfig(std::move(config));
    return *engine_;
  }
  // Writes the queued usage rows and reads them back.
  std::vector<models::AIUsageLog> Rows() {
    // The limit is real time, as the fake clock does not advance by itself. After this the engine
    // still answers calls but records no more rows.
    EXPECT_FALSE(engine_->Shutdown(ctx::Clock::now() + 10s));
    return testsupport::UsageRows(site_.db());
  }

  // The engine is declared last so that it is destroyed first, while the server, the clock and the
  // database it was given still exist.
  testsupport::TestSite site_;
  testsupport::FakeClock clock_;
  std::unique_ptr<FakeServer> server_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(OpenAIEngineTest, FirstKeyRefusedSecondAnswersAndTheFirstCools) {
  StartServer([](const RecordedRequest& r, FakeServer::Conn& c) {
    // The handler tells the two nodes apart by the key, because they share one URL.
    if (r.Header("Authorization") == "Bearer key-a") {
      c.Reply(
          401,
          R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})");
    } else {
      c.Reply(200, kChatOK);
    }
  });
  // A list of keys separated by commas makes one node for each key, tried in order here. The blank
  // after the comma is not part of the second key.
  Engine& engine = MakeEngine(testsupport::OpenAIConfig(Base(), "key-a, key-b"));
  auto reply = engine.ChatWithUsage(ctx::Background(), "core:writing", "be brief", "hi");
  ASSERT_FALSE(reply.error) << reply.error.message();
  EXPECT_EQ(reply.value, "Hello");
  // The reply's total (99) is not used.
  EXPECT_EQ(reply.usage.prompt_tokens, 7);
  EXPECT_EQ(reply.usage.completion_tokens, 2);
  EXPECT_EQ(reply.usage.total_tokens, 9);
  EXPECT_EQ(reply.usage.model, "m");

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer key-a");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer key-b");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // Temperature 0 is left out; the system message comes first.
  EXPECT_EQ(
      requests[0].body,
      R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}]})");

  auto cooldowns = engine.GetCooldownModels();
  ASSERT_EQ(cooldowns.size(), 1u);
  const std::string& key = cooldowns.begin()->first;
  // A node's cooldown key is provider, base URL, model and a tail of 12 characters, joined by '|'.
  // The tail tells keys of the same endpoint apart without showing the key itself.
  EXPECT_EQ(key.rfind("openai|" + Base() + "|m|", 0), 0u) << key;
  EXPECT_EQ(key.size(), ("openai|" + Base() + "|m|").size() + 12);
  EXPECT_EQ(key.find("key-a"), std::string::npos);
  // A refused key costs its node 300 seconds, far longer than the passing errors in the table
  // below.
  EXPECT_EQ(cooldowns.begin()->second, 300);

  auto rows = Rows();
  // Every node tried leaves a row of its own, unlike a step along the Gemini model chain, where
  // just the attempt that ends the call is recorded.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].success);
  EXPECT_EQ(rows[0].error_msg.rfind("AI API error (HTTP 401): {\"error\"", 0), 0u);
  EXPECT_TRUE(rows[1].success);
  EXPECT_EQ(rows[1].response_text, "Hello");
  for (const auto& row : rows) {
    EXPECT_EQ(row.caller, "core:writing");
    EXPECT_EQ(row.provider, "openai");
    EXPECT_EQ(row.mode, "chat");
    EXPECT_EQ(row.system_prompt, "be brief");
    EXPECT_EQ(row.user_prompt, "hi");
  }
  EXPECT_EQ(rows[1].prompt_tokens, 7);
  EXPECT_EQ(rows[1].completion_tokens, 2);
}

// The cooldown follows the status and the wording: 300 s for the 401, 60 s for the 429, 30 s for
// the 503. Text about a quota gives 60 s even in a 500 or a 200, and replies that fit nothing else
// get 15 s.
TEST_F(OpenAIEngineTest, EachReplyKindGivesItsErrorCooldownAndRow) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_error;  // prefix; "" for success
    int64_t want_cooldown;   // 0: none
    // A prefix of the row's error. Left empty in a failing case, it means the text is not fixed
    // and just has to be there.
    std::string want_row_error;
    std::string want_row_response;
  } cases[] = {
      {"success", 200, kChatOK, "", 0, "", "Hello"},
      {"unauthorized", 401, R"({"error":{"message":"Incorrect API key provided"}})",
       "AI API error (HTTP 401): ", 300, "AI API error (HTTP 401): ", ""},
      {"rate limited", 429, "slow down", "AI API error (HTTP 429): slow down", 60,
       "AI API error (HTTP 429): slow down", ""},
      {"unavailable", 503, "busy", "AI API error (HTTP 503): busy", 30,
       "AI API error (HTTP 503): busy", ""},
      {"quota in a 500", 500, "quota exceeded", "AI API error (HTTP 500): quota", 60,
       "AI API error (HTTP 500): quota", ""},
      {"error object in a 200", 200,
       R"({"error":{"message":"You exceeded your current quota","type":"insufficient_quota"}})",
       "You exceeded your current quota", 60, "You exceeded your current quota", ""},
      {"no choices", 200, R"({"choices":[]})", "empty response choices from AI provider", 15,
       "empty response choices", ""},
      {"not JSON", 200, "<html>", "failed to parse AI response: ", 15, "", "<html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A site, server and engine for each case, so that no row or cooldown carries over. They are
    // declared in this order so that the engine is destroyed first.
    testsupport::TestSite site;
    auto server = testsupport::StartFakeProvider(
        [&](const RecordedRequest&, FakeServer::Conn& conn) { conn.Reply(c.status, c.body); });
    Engine engine(&site.db(), {.now = clock_.Func()});
    engine.UpdateConfig(testsupport::OpenAIConfig(server->URL("/v1"), "k"));
    auto reply = engine.ChatWithUsage(ctx::Background(), "t", "", "hi");
    if (c.want_error.empty()) {
      EXPECT_FALSE(reply.error) << reply.error.message();
    } else {
      ASSERT_TRUE(reply.error);
      EXPECT_EQ(reply.error.message().substr(0, c.want_error.size()), c.want_error);
      // A failed call gives no text, but its usage still names the model, so the caller can report
      // which one failed.
      EXPECT_TRUE(reply.value.empty());
      EXPECT_EQ(reply.usage.model, "m");
    }
    auto cooldowns = engine.GetCooldownModels();
    if (c.want_cooldown == 0) {
      EXPECT_TRUE(cooldowns.empty());
    } else {
      ASSERT_EQ(cooldowns.size(), 1u);
      // Exact seconds can be compared because the fake clock stands still between the failure and
      // this check.
      EXPECT_EQ(cooldowns.begin()->second, c.want_cooldown);
    }
    ASSERT_FALSE(engine.Shutdown(ctx::Clock::now() + 10s));
    auto rows = testsupport::UsageRows(site.db());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].success, c.want_error.empty());
    EXPECT_EQ(rows[0].error_msg.substr(0, c.want_row_error.size()), c.want_row_error);
    if (c.want_row_error.empty() && !c.want_error.empty()) {
      EXPECT_FALSE(rows[0].error_msg.empty());
    }
    EXPECT_EQ(rows[0].response_text, c.want_row_response);
  }
}

TEST_F(OpenAIEngineTest, JSONRequestsAndReplies) {
  // Atomic because the handler that counts requests does not run on the test's own thread.
  std::atomic<int> n{0};
  const std::vector<std::string> contents = {
      "```json\n{\"title\":\"T\"}\n```",
      "Sure! Here it is: no braces at all",
  };
  StartServer([&](const RecordedRequest&, FakeServer::Conn& c) {
    // Request 0 gets the fenced object and request 1 the prose; the modulo keeps the index inside
    // the list if more requests come.
    c.Reply(200, ChatReply(contents[static_cast<size_t>(n++) % contents.size()]));
  });
  models::AIConfig config = testsupport::OpenAIConfig(Base(), "k");
  // Not zero, so that the temperature shows up in the chat body; a zero would be left out.
  config.temperature = 0.5;
  Engine& engine = MakeEngine(config);

  auto fenced =
      engine.GenerateMultimodalJSONWithUsage(ctx::Background(), "core:translate", "", "hi", {});
  ASSERT_FALSE(fenced.error) << fenced.error.message();
  EXPECT_EQ(fenced.value, nlohmann::json({{"title", "T"}}));
  EXPECT_EQ(fenced.usage.total_tokens, 9);

  auto prose =
      engine.GenerateMultimodalJSONWithUsage(ctx::Background(), "ThemeCopilot", "Answer in JSON",
                                             "hi", {{"image/png", "AAAA"}, {"", "  "}});
  ASSERT_TRUE(prose.error);
  // The caller's error quotes the raw text, so that a bad answer can be judged from the message.
  // The row puts the reason after "invalid JSON: " and keeps the text in its own column.
  EXPECT_EQ(prose.error.message().rfind("failed to unmarshal cleaned JSON from AI: ", 0), 0u);
  EXPECT_NE(prose.error.message().find("(raw: Sure! Here it is: no braces at all)"),
            std::string::npos);
  // The reply did arrive and cost tokens, so the usage is given although the call failed.
  EXPECT_EQ(prose.usage.prompt_tokens, 7);

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // An empty system prompt becomes the JSON instruction with its line end.
  EXPECT_EQ(
      requests[0].body,
      R"({"model":"m","messages":[{"role":"system","content":"\nYou must output valid JSON format."},{"role":"user","content":"hi"}],"temperature":0.5,"response_format":{"type":"json_object"}})");
  // A prompt naming JSON is sent unchanged; images go as image parts, the
  // blank one left out.
  auto body = testsupport::BodyOf(requests[1]);
  EXPECT_EQ(body["messages"][0]["content"], "Answer in JSON");
  EXPECT_EQ(
      body["messages"][1]["content"],
      nlohmann::json::parse(
          R"([{"type":"text","text":"hi"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}])"));

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].success);
  EXPECT_EQ(rows[0].mode, "json");
  EXPECT_EQ(rows[0].response_text, contents[0]);  // raw, before cutting down
  EXPECT_FALSE(rows[1].success);
  EXPECT_EQ(rows[1].mode, "multimodal_json");
  // Counts both images passed in, although the blank one was not sent.
  EXPECT_EQ(rows[1].image_count, 2);
  EXPECT_EQ(rows[1].error_msg.rfind("invalid JSON: ", 0), 0u);
  EXPECT_EQ(rows[1].prompt_tokens, 7);
  EXPECT_EQ(rows[1].response_text, contents[1]);
}

// The same kind of body gives a plain chat the provider's message and 60 seconds, as in the table
// above. The JSON call looks at the choices alone, finds none and uses the general 15 seconds.
TEST_F(OpenAIEngineTest, AJSONCallIgnoresAnErrorObjectAndCoolsFifteenSeconds) {
  StartServer([](const RecordedRequest&, FakeServer::Conn& c) {
    c.Reply(200, R"({"error":{"message":"You exceeded your current quota"}})");
  });
  Engine& engine = MakeEngine(testsupport::OpenAIConfig(Base(), "k"));
  auto r = engine.GenerateJSON(ctx::Background(), "t", "", "hi");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "empty response choices from AI provider");
  EXPECT_EQ(engine.GetCooldownModels().begin()->second, 15);
}

TEST_F(OpenAIEngineTest, AStreamDeliversItsChunksInOrder) {
  StartServer([](const RecordedRequest&, FakeServer::Conn& c) {
    testsupport::SendEvents(c, kStreamEvents);
  });
  Engine& engine = MakeEngine(testsupport::OpenAIConfig(Base(), "k"));
  std::vector<std::string> chunks;
  auto out = engine.StreamMultimodalChatWithUsage(ctx::Background(), "core:writing", "s", "u", {},
                                                  [&](std::string_view c) {
                                                    chunks.emplace_back(c);
                                                    return Error();
                                                  });
  ASSERT_FALSE(out.error) << out.error.message();
  // The first event's empty content produced no chunk.
  EXPECT_EQ(chunks, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(out.usage.prompt_tokens, 9);
  EXPECT_EQ(out.usage.completion_tokens, 2);
  // The sum 9 + 2 equals the total in the usage event, so this stream does not show which of the
  // two is used.
  EXPECT_EQ(out.usage.total_tokens, 11);

  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Accept"), "text/event-stream");
  // A streaming body sends the temperature even when it is 0, where the chat body leaves it out.
  // It also asks for the usage event, which the counts above come from.
  EXPECT_EQ(
      requests[0].body,
      R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],"temperature":0,"stream":true,"stream_options":{"include_usage":true}})");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].success);
  EXPECT_EQ(rows[0].mode, "stream");
  EXPECT_EQ(rows[0].response_text, "Hello");
  EXPECT_EQ(rows[0].completion_tokens, 2);
}

TEST_F(OpenAIEngineTest, StreamLinesAreReadByTheirRules) {
  // Without a usage event the completion tokens are the chunk count; lines
  // without "data: ", comments, event names and unparsable payloads are
  // skipped; a last line without LF is not looked at.
  StartServer([](const RecordedRequest&, FakeServer::Conn& c) {
    // substr(6) drops "data: " and leaves a line with no blank after the colon. Delta("b") is
    // split after "dat", so the reader must join pieces before it looks for lines. The finish
    // reason comes before "never", which has lost both its line breaks, so the stream is whole
    // without that line.
    testsupport::SendEvents(
        c, {": keep-alive\n", "event: message\n", "data:" + Delta("skipped").substr(6),
            "data: {not json}\n\n", Delta("a"), Delta("b").substr(0, 3), Delta("b").substr(3),
            Delta("c"), kFinished, Delta("never").substr(0, Delta("never").size() - 2)});
  });
  Engine& engine = MakeEngine(testsupport::OpenAIConfig(Base(), "k"));
  std::string text;
  auto out = engine.StreamMultimodalChatWithUsage(ctx::Background(), "t", "", "u", {},
                                                  [&](std::string_view c) {
                                                    text += c;
                                                    return Error();
                                                  });
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(out.usage.prompt_tokens, 0);
  // The three chunks "a", "b" and "c" are counted, since no usage event came.
  EXPECT_EQ(out.usage.completion_tokens, 3);
}

// A stream is whole once it says so, by "[DONE]" or a finish reason; one
// that closes cleanly before either is a failed call, and its row says so.
TEST_F(OpenAIEngineTest, AStreamClosedBeforeItsEndIsAFailure) {
  // Its 2 completion tokens equal the number of chunks in the cases, so the same count is expected
  // with or without this event.
  const std::string usage =
      "data: "
      R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2}})"
      "\n\n";
  const std::string cut = std::string(kStreamCutShort);
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool whole;
  };
  const Case cases[] = {
      {"chunks, then a clean close", {Delta("Hel"), Delta("lo")}, false},
      {"a usage event is no end", {Delta("Hel"), Delta("lo"), usage}, false},
      {"a finish reason of null is none",
       {"data: "
        R"({"choices":[{"delta":{"content":"Hel"},"finish_reason":null}]})"
        "\n\n",
        Delta("lo")},
       false},
      {"a finish reason ends it", {Delta("Hel"), Delta("lo"), kFinished, usage}, true},
      {"[DONE] ends it", {Delta("Hel"), Delta("lo"), "data: [DONE]\n\n"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine goes before StartServer replaces the server it was using.
    engine_.reset();
    ASSERT_TRUE(site_.db().WriteDB().Exec("DELETE FROM ai_usage_logs").ok());
    // The handler holds c by reference. That works because the call below is finished before the
    // loop moves on.
    StartServer([&](const RecordedRequest&, FakeServer::Conn& conn) {
      testsupport::SendEvents(conn, c.pieces);
    });
    Engine& engine = MakeEngine(testsupport::OpenAIConfig(Base(), "k"));
    std::string text;
    auto out = engine.StreamMultimodalChatWithUsage(ctx::Background(), "core:writing", "", "u", {},
                                                    [&](std::string_view piece) {
                                                      text += piece;
                                                      return Error();
                                                    });
    EXPECT_EQ(text, "Hello");
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].response_text, "Hello");
    EXPECT_EQ(rows[0].success, c.whole);
    // Two chunks, or the 2 of the usage event: a cut stream reports its tokens like a whole one.
    EXPECT_EQ(rows[0].completion_tokens, 2);
    if (c.whole) {
      EXPECT_FALSE(out.error) << out.error.message();
      EXPECT_EQ(rows[0].error_msg, "");
    } else {
      // The caller sees the prefix and the reason, the row just the reason.
      EXPECT_EQ(out.error.message(), "error reading SSE stream: " + cut);
      EXPECT_EQ(out.usage.completion_tokens, 2);
      EXPECT_EQ(rows[0].error_msg, cut);
    }
  }
}

TEST_F(OpenAIEngineTest, AStreamBrokenAfterAChunkTriesNoOtherNode) {
  // Counts what reaches the second node; a single request there would mean that the engine failed
  // over in the middle of an answer.
  std::atomic<int> second_node_requests{0};
  auto second = testsupport::StartFakeProvider([&](const RecordedRequest&, FakeServer::Conn& c) {
    ++second_node_requests;
    testsupport::SendEvents(c, kStreamEvents);
  });
  StartServer([](const RecordedRequest&, FakeServer::Conn& c) {
    // Chunked encoding has an end marker. Returning without sending it makes the client see a
    // broken body, unlike the clean close in the test before.
    testsupport::StartChunked(c);
    testsupport::SendChunk(c, Delta("Hel"));
    // The connection closes inside the chunked body.
  });
  models::AIConfig config = testsupport::OpenAIConfig("", "k");
  // With the pool on, the nodes come from the profiles marked in_pool, here "a" and then "b".
  config.pool_enabled = true;
  config.profiles = {
      {.id = "a",
       .provider = "openai",
       .base_url = Base(),
       .api_key = "k1",
       .default_model = "m",
       .in_pool = true},
      {.id = "b",
       .provider = "openai",
       .base_url = second->URL("/v1"),
       .api_key = "k2",
       .default_model = "m",
       .in_pool = true},
  };
  Engine& engine = MakeEngine(config);
  std::vector<std::string> chunks;
  auto out = engine.StreamMultimodalChatWithUsage(ctx::Background(), "t", "", "u", {},
                                                  [&](std::string_view c) {
                                                    chunks.emplace_back(c);
                                                    return Error();
                                                  });
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error.message().rfind("error reading SSE stream: ", 0), 0u) << out.error.message();
  EXPECT_EQ(chunks, std::vector<std::string>{"Hel"});
  // No usage event came before the break, so the one delivered chunk is what counts.
  EXPECT_EQ(out.usage.completion_tokens, 1);
  // Once text has gone to the caller, another node would start the answer again from the beginning
  // and the caller would get "Hel" twice.
  EXPECT_EQ(second_node_requests.load(), 0);
  EXPECT_TRUE(engine.GetCooldownModels().empty());  // the node that spoke is not cooled
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].success);
  EXPECT_EQ(rows[0].response_text, "Hel");
  EXPECT_EQ(rows[0].completion_tokens, 1);
}

TEST_F(OpenAIEngineTest, AStreamFailingBeforeAnyChunkMovesOn) {
  auto second = testsupport::StartFakeProvider([](const RecordedRequest&, FakeServer::Conn& c) {
    testsupport::SendEvents(c, kStreamEvents);
  });
  StartServer([](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(503, "busy"); });
  models::AIConfig config = testsupport::OpenAIConfig("", "");
  config.pool_enabled = true;
  config.profiles = {
      {.id = "a", .provider = "openai", .base_url = Base(), .api_key = "k1", .in_pool = true},
      {.id = "b",
       .provider = "openai",
       .base_url = second->URL("/v1"),
       .api_key = "k2",
       .in_pool = true},
  };
  // The gateway is chosen for a blank top-level key, so keep one there.
  config.api_key = "top";
  Engine& engine = MakeEngine(config);
  std::string text;
  // Used by the second call below. It is made here so that the same error can be both returned
  // from the callback and compared afterwards.
  Error callback_error = errors::New("client went away");
  auto out = engine.StreamChat(ctx::Background(), "t", "", "u", [&](std::string_view c) {
    text += c;
    return Error();
  });
  // The 503 of the first node does not reach the caller, because the second node gave a whole
  // answer and no chunk had been delivered before the change.
  ASSERT_FALSE(out) << out.message();
  EXPECT_EQ(text, "Hello");
  auto cooldowns = engine.GetProfileCooldowns();
  // Profile cooldowns are keyed by the profile's id, not by the long node key. 30 seconds is the
  // cooldown of a 503, and "b" is absent because it answered.
  EXPECT_EQ(cooldowns, (std::map<std::string, int64_t>{{"a", 30}}));

  // A callback error comes back unchanged and ends the stream.
  auto refused = engine.StreamChat(ctx::Background(), "t", "", "u",
                                   [&](std::string_view) { return callback_error; });
  // Profile "a" is still cooling, as the fake clock has not moved, so this stream came from "b".
  // Its first chunk met the callback's refusal.
  EXPECT_TRUE(errors::Is(refused, callback_error));
}

TEST_F(OpenAIEngineTest, LongTextsAreCutOnCharacterBoundariesErrorsKeptWhole) {
  // Longer than the limit for prompts, so that cutting errors by the same rule would show.
  const std::string long_error(40000, 'e');
  StartServer([&](const RecordedRequest& r, FakeServer::Conn& c) {
    if (r.Header("Authorization") == "Bearer bad") {
      c.Reply(400, long_error);
    } else {
      c.Reply(200, kChatOK);
    }
  });
  Engine& engine = MakeEngine(testsupport::OpenAIConfig(Base(), "k"));
  const std::string ascii(40000, 's');
  // "é" is two bytes: 32767 ASCII bytes put one across the cut.
  const std::string multibyte = std::string(32767, 'x') + "ééé";
  ASSERT_FALSE(engine.Chat(ctx::Background(), "t", ascii, multibyte).error());
  // Exactly at the limit of 32768 bytes, where nothing is cut and no mark is added.
  const std::string exact(32768, 'q');
  ASSERT_FALSE(engine.Chat(ctx::Background(), "t", exact, "u").error());
  // Same engine with another key, which makes the handler answer with the long error. All three
  // rows end up in one log.
  engine.UpdateConfig(testsupport::OpenAIConfig(Base(), "bad"));
  ASSERT_TRUE(engine.Chat(ctx::Background(), "t", "", "u").error());

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].system_prompt, std::string(32768, 's') + "\n...[truncated]");
  // The first "é" takes the bytes at 32767 and 32768. A cut after 32768 bytes would keep half of
  // it, so the cut moves back to 32767, and the mark is added after that.
  EXPECT_EQ(rows[0].user_prompt, std::string(32767, 'x') + "\n...[truncated]");
  EXPECT_TRUE(text::ValidUTF8(rows[0].user_prompt));
  EXPECT_EQ(rows[1].system_prompt, exact);
  EXPECT_EQ(rows[2].error_msg, "AI API error (HTTP 400): " + long_error);
}

TEST_F(OpenAIEngineTest, ANodeDeadlineEndsAHangingCallAndCoolsFifteenSeconds) {
  // The request is accepted but not answered, so that nothing but the node's own deadline can end
  // the call.
  StartServer([](const RecordedRequest&, FakeServer::Conn& c) { testsupport::Hang(c); });
  models::AIConfig config = testsupport::OpenAIConfig(Base(), "k");
  config.timeout_sec = 2;
  Engine& engine = MakeEngine(config);
  // Real time, because the deadline does not follow the fake clock, which is not advanced in this
  // test.
  const auto start = std::chrono::steady_clock::now();
  auto r = engine.Chat(ctx::Background(), "t", "", "u");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("AI request failed: ", 0), 0u);
  // The deadline error must stay findable under the "AI request failed: " text, so that callers
  // can test for it without reading the message.
  EXPECT_TRUE(errors::Is(r.error(), ctx::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_GE(took, 2s);
  // A deadline of the node counts against the node. Compare the caller's deadline further down,
  // which cools nothing.
  EXPECT_EQ(engine.GetCooldownModels().begin()->second, 15);
}

// A time-out beyond the clock's range is a deadline far ahead: the call is
// answered instead of failing at once with a deadline that wrapped into the
// past.
TEST_F(OpenAIEngineTest, ATimeOutBeyondTheClocksRangeLetsEveryCallThrough) {
  StartServer([](const RecordedRequest& r, FakeServer::Conn& c) {
    // Chat bodies have no "stream" field, so the default of false sends them to the plain reply.
    // One server thus serves both calls of a case.
    if (testsupport::BodyOf(r).value("stream", false)) {
      testsupport::SendEvents(c, kStreamEvents);
    } else {
      c.Reply(200, kChatOK);
    }
  });
  // 10^10 seconds are 10^19 nanoseconds, more than the roughly 9.22 * 10^18 that an int64_t can
  // hold. The time-out must therefore be limited before it is turned into a point in time.
  struct Case {
    const char* name;
    int64_t top;
    int64_t profile;  // 0: no pool
  } cases[] = {
      {"top level 10^10 seconds", 10'000'000'000, 0},
      {"top level int64's largest", INT64_MAX, 0},
      {"pool profile 10^10 seconds", 60, 10'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::AIConfig config = testsupport::OpenAIConfig(Base(), "k");
    config.timeout_sec = c.top;
    // The pool case keeps an ordinary 60 at the top level, so that the profile's own time-out is
    // the one put to the test.
    if (c.profile != 0) {
      config.pool_enabled = true;
      config.profiles = {{.id = "p",
                          .provider = "openai",
                          .base_url = Base(),
                          .api_key = "pk",
                          .default_model = "m",
                          .timeout_sec = c.profile,
                          .in_pool = true}};
    }
    Engine& engine = MakeEngine(config);
    auto chat = engine.Chat(ctx::Background(), "t", "", "u");
    EXPECT_TRUE(chat.ok()) << chat.error().message();
    std::string streamed;
    Error streamed_err =
        engine.StreamChat(ctx::Background(), "t", "", "u", [&](std::string_view s) {
          streamed += s;
          return Error();
        });
    EXPECT_FALSE(streamed_err) << streamed_err.message();
    EXPECT_EQ(streamed, "Hello");
    // A deadline in the past would have failed the node and cooled it, even if some other path had
    // answered.
    EXPECT_TRUE(engine.GetCooldownModels().empty());
  }
}

TEST_F(OpenAIEngineTest, TheCallersEndStopsTheFailoverWithoutCooling) {
  std::atomic<int> requests{0};
  StartServer([&](const RecordedRequest&, FakeServer::Conn& c) {
    ++requests;
    testsupport::Hang(c);
  });
  // Three keys give three nodes, so there would be two more to try if the engine went on after the
  // caller's end.
  Engine& engine = MakeEngine(testsupport::OpenAIConfig(Base(), "k1,k2,k3"));
  // The caller's limit must be shorter than the node's time-out, so that it is the caller who
  // gives up and not the node that fails.
  auto [caller, cancel] = ctx::WithTimeout(ctx::Background(), 300ms);
  auto r = engine.Chat(caller, "plugin:x", "", "u");
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ctx::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(requests.load(), 1);
  // The node was not at fault, so it stays available to other callers.
  EXPECT_TRUE(engine.GetCooldownModels().empty());

  // A caller already gone reaches no node at all.
  auto [gone, cancel_gone] = ctx::WithCancel(ctx::Background());
  cancel_gone();
  auto refused = engine.Chat(gone, "plugin:x", "", "u");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.error(), ctx::ErrCanceled));
  EXPECT_EQ(requests.load(), 1);
  // The attempt that was cut off is recorded; the call refused at the start reached no node and
  // has no row.
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(OpenAIEngineTest, ADisabledConfigurationMakesNoRequestAndNoRow) {
  StartServer([](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(200, kChatOK); });
  models::AIConfig config = testsupport::OpenAIConfig(Base(), "k");
  config.enabled = false;
  Engine& engine = MakeEngine(config);
  EXPECT_FALSE(engine.IsEnabled());
  EXPECT_EQ(engine.Chat(ctx::Background(), "t", "", "u").error().message(), kDisabledMessage);
  EXPECT_EQ(engine.GenerateJSON(ctx::Background(), "t", "", "u").error().message(),
            kDisabledMessage);
  // The null callback is never used, because the disabled check comes before any streaming.
  EXPECT_EQ(engine.StreamChat(ctx::Background(), "t", "", "u", nullptr).message(),
            kDisabledMessage);
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(Rows().empty());
}

TEST_F(OpenAIEngineTest, AnEngineWithoutADatabaseUsesNodesAndRecordsNothing) {
  StartServer([](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(200, kChatOK); });
  // Built without the fixture's database, so there is nowhere to write usage rows. The calls must
  // work all the same.
  Engine engine(nullptr);
  models::AIConfig config = testsupport::OpenAIConfig(Base(), "");
  engine.UpdateConfig(config);
  EXPECT_FALSE(engine.IsEnabled());  // no key, and no gateway without a database
  // The same configuration with a key: now a node exists, and that alone is enough to enable the
  // engine.
  config.api_key = "k";
  engine.UpdateConfig(config);
  EXPECT_TRUE(engine.IsEnabled());
  auto r = engine.ChatWithUsage(ctx::Background(), "admin:test", "", "ping");
  EXPECT_EQ(r.value, "Hello");
  EXPECT_TRUE(testsupport::UsageRows(site_.db()).empty());
}

TEST_F(OpenAIEngineTest, RowsAfterShutdownAreDroppedWithALogLine) {
  StartServer([](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(200, kChatOK); });
  Engine& engine = MakeEngine(testsupport::OpenAIConfig(Base(), "k"));
  // A deadline of now is enough, since no call has been made and the queue is empty.
  ASSERT_FALSE(engine.Shutdown(ctx::Clock::now()));
  testsupport::LogCapture logs;
  EXPECT_EQ(*engine.Chat(ctx::Background(), "t", "", "u"), "Hello");
  // A queue that has been stopped is reported with the same line as one that is full.
  EXPECT_EQ(logs.Count("[AI:Audit] Failed to insert usage log: queue full"), 1);
  EXPECT_TRUE(testsupport::UsageRows(site_.db()).empty());
}

TEST_F(OpenAIEngineTest, AKeyEchoedByTheProviderIsMasked) {
  testsupport::LogCapture logs;
  StartServer([](const RecordedRequest& r, FakeServer::Conn& c) {
    // The 7 is the length of "Bearer ", so what is put into the message is the key as the provider
    // received it.
    c.Reply(401, R"({"error":{"message":"Incorrect API key provided: )" +
                     r.Header("Authorization").substr(7) + R"("}})");
  });
  Engine& engine = MakeEngine(testsupport::OpenAIConfig(Base(), "sk-live-secret"));
  auto r = engine.Chat(ctx::Background(), "t", "", "u");
  ASSERT_FALSE(r.ok());
  // The whole message is compared, so it is the key alone that is replaced by "****"; the rest of
  // the provider's text stays readable.
  EXPECT_EQ(r.error().message(),
            R"(AI API error (HTTP 401): {"error":{"message":"Incorrect API key provided: ****"}})");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error_msg, r.error().message());
  // The log is captured from before the engine exists, so this also covers lines written while it
  // is configured.
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("sk-live"), std::string::npos);
}

TEST_F(OpenAIEngineTest, AFullUsageQueueDropsRowsInsteadOfWaiting) {
  StartServer([](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(200, kChatOK); });
  // Built directly because MakeEngine has no parameter for the queue size. A capacity of 1 makes
  // the queue fill after very few calls.
  engine_ = std::make_unique<Engine>(
      &site_.db(), EngineOptions{.now = clock_.Func(), .usage_queue_capacity = 1});
  engine_->UpdateConfig(testsupport::OpenAIConfig(Base(), "k"));
  // Hold the write connection, so the writer blocks on its first row.
  std::promise<void> release;
  std::promise<void> holding;
  std::thread holder([&] {
    (void)site_.db().WriteDB().Transaction([&](db::Tx&) {
      // Signals from inside the transaction, so the test goes on once the write connection is
      // really held.
      holding.set_value();
      release.get_future().wait();
      return Error();
    });
  });
  holding.get_future().wait();
  testsupport::LogCapture logs;
  // The calls return their answers while nothing can be written, which shows that recording does
  // not block them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*engine_->Chat(ctx::Background(), "t", "", "u"), "Hello");
  const int dropped = logs.Count("[AI:Audit] Failed to insert usage log: queue full");
  // At most one row is with the blocked writer and one in the queue, so of three at least one is
  // dropped. Two are dropped if the writer has not yet taken the first when the second arrives;
  // hence no exact number.
  EXPECT_GE(dropped, 1);
  // Must come before Rows, because the shutdown there waits for the writer, and the writer for
  // this connection.
  release.set_value();
  holder.join();
  // Every row that was not reported as dropped must have been written.
  EXPECT_EQ(Rows().size(), static_cast<size_t>(3 - dropped));
}

TEST_F(OpenAIEngineTest, OnlyTheExactProviderGeminiPicksTheGeminiAdapter) {
  StartServer([](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(200, kChatOK); });
  models::AIConfig config = testsupport::OpenAIConfig(Base(), "k");
  // The capital letter matters: this name is treated like any other OpenAI-compatible provider.
  config.provider = "Gemini";
  Engine& engine = MakeEngine(config);
  EXPECT_EQ(*engine.Chat(ctx::Background(), "t", "", "u"), "Hello");
  config.provider = "gemini";
  engine.UpdateConfig(config);
  EXPECT_FALSE(engine.Chat(ctx::Background(), "t", "", "u").ok());  // not a Gemini reply
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  // The base URL's "/v1" is kept, and just the part after it follows the Gemini form. The model
  // "m" is not in the chain, so the failure brings no further request.
  EXPECT_EQ(requests[1].target, "/v1/models/m:generateContent");
}

// Trailing slashes are dropped, however many, and a base that already ends in the chat path is not
// extended. An empty base takes the provider's default, found without regard to case; an empty
// provider gets the OpenAI one.
TEST(Endpoint, BaseURLAndProvider) {
  struct Case {
    const char *provider, *base, *want;
  } cases[] = {
      {"openai", "http://h/v1/", "http://h/v1/chat/completions"},
      {"openai", "http://h/v1//", "http://h/v1/chat/completions"},
      {"x", "http://h/v1/chat/completions", "http://h/v1/chat/completions"},
      {"OLLAMA", "", "http://localhost:11434/v1/chat/completions"},
      {"deepseek", "", "https://api.deepseek.com/v1/chat/completions"},
      {"", "", "https://api.openai.com/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    models::AIConfig node{.provider = c.provider, .base_url = c.base};
    EXPECT_EQ(EndpointForConfig(node), c.want) << c.provider << " " << c.base;
  }
}

// Where a node's key goes decides whether a stored key may be used for it;
// the provider's name counts only through its default base URL.
TEST(SameNodeBaseURL, ComparesWhereTheKeyGoesNotTheLabel) {
  // Case does not count in the scheme and host but does in the path, so "/v1" and "/V1" differ.
  // Outer blanks and a trailing slash are ignored, while a different scheme, host or port makes
  // another node. An empty base stands for the provider's default.
  struct Case {
    const char *provider_a, *base_a, *provider_b, *base_b;
    bool want;
  } cases[] = {
      {"deepseek", "https://api.deepseek.com/v1", "openai", "https://api.deepseek.com/v1", true},
      {"deepseek", "https://api.deepseek.com/v1", "deepseek", "https://API.DeepSeek.com/v1", true},
      {"openai", "HTTPS://api.openai.com/v1/", "openai", " https://api.openai.com/v1 ", true},
      {"openai", "https://api.openai.com/v1", "openai", "", true},
      {"deepseek", "", "openai", "https://api.deepseek.com/v1", true},
      {"gemini", "", "gemini", "https://generativelanguage.googleapis.com/v1beta", true},
      {"openai", "http://127.0.0.1:8080/v1", "openai", "", false},
      {"deepseek", "", "openai", "", false},
      {"openai", "https://api.deepseek.com/v1", "openai", "https://api.deepseek.com/V1", false},
      {"openai", "https://a.example/v1", "openai", "https://b.example/v1", false},
      {"openai", "http://a.example/v1", "openai", "https://a.example/v1", false},
      {"openai", "http://a.example:8080/v1", "openai", "http://a.example:8081/v1", false},
      {"openai", "not a url", "openai", "NOT A URL", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameNodeBaseURL(c.provider_a, c.base_a, c.provider_b, c.base_b), c.want)
        << c.provider_a << " [" << c.base_a << "] " << c.provider_b << " [" << c.base_b << "]";
    // The same pair the other way round, since the answer must not depend on which node is named
    // first.
    EXPECT_EQ(SameNodeBaseURL(c.provider_b, c.base_b, c.provider_a, c.base_a), c.want);
  }
}

// The cut runs from the first '{' to the last '}', so nested objects stay whole and prose or
// fences around them fall away. Without such a pair in that order, as in "} backwards {", the
// braces are ignored and outer blanks are trimmed.
TEST(CleanJSONMarkdown, CutsToTheObject) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  Here: {\"a\":{\"b\":2}} hope it helps ", "{\"a\":{\"b\":2}}"},
      {"[1,2]", "[1,2]"},
      {" no braces ", "no braces"},
      {"```{\"a\":1}```", "{\"a\":1}"},
      {"} backwards {", "} backwards {"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanJSONMarkdown(c.in), c.want) << c.in;
}

TEST(TokenUsage, JSONFormLeavesOutAnEmptyModel) {
  // The values are prompt, completion, total and model, in that order. The total is written as
  // given, and the comparison as text pins the order of the fields.
  EXPECT_EQ(json::MarshalOrdered(ToJSON(TokenUsage{1, 2, 3, ""})),
            R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})");
  EXPECT_EQ(json::MarshalOrdered(ToJSON(TokenUsage{1, 2, 3, "m"})),
            R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"model":"m"})");
}

}  // namespace
}  // namespace nabix::ai
