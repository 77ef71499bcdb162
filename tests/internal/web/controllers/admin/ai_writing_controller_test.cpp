// The writing assistant: its prompts, and POST /api/admin/ai/writing/stream
// served over loopback behind the bearer and read-only guards, on a real
// engine whose provider is a scripted fake.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/engine.h"
#include "internal/platform/http/server.h"
#include "internal/web/controllers/admin/ai_writing_controller.h"
#include "tests/internal/ai/fake_provider.h"
#include "tests/internal/platform/http/raw_client.h"
#include "tests/support/admin_group.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"
#include "tests/support/reply.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeServer;
using testsupport::RecordedRequest;

// ---- BuildPrompt ----

constexpr char kGeneralTask[] =
    "Generate high-quality content strictly following the user's instructions and context.";

// The user prompt is compared whole, the system prompt only by its frame: the task at the very
// end, one language line, and the rules in between. The wording of the rules can therefore change
// without touching the table.
TEST(BuildPrompt, TaskLanguageAndUserPromptFollowTheRequest) {
  struct Case {
    std::string name;
    AIWritingRequest request;
    std::string lang;  // in "Target Language: %s."
    std::string task;  // after "\n\nTask: "
    std::string user;
  };
  // An image adds no text of its own: the case that has nothing but this image expects a user
  // prompt with no heading, only the closing sentence.
  const std::vector<models::AIImage> image = {{.mime_type = "image/png", .data = "iVBOR"}};
  // The closing sentence depends on what is left after trimming: instruction and context,
  // instruction alone, or no instruction, where the action is inserted just as it was sent. So "
  // expand" keeps its space there, yet gets the general task, because actions are matched exactly.
  // A missing language becomes zh-CN, and " en " becomes en.
  const Case cases[] = {
      {"only images, no action",
       {.images = image},
       "zh-CN",
       kGeneralTask,
       "请根据上述上下文进行创作输出："},
      {"a capital letter is another action",
       {.action = "Expand", .context_text = "Text"},
       "zh-CN",
       kGeneralTask,
       "【现有文章上下文 / 参考内容】:\nText\n\n请根据上述上下文进行Expand创作输出："},
      {"a leading space is another action",
       {.action = " expand", .context_text = "Text"},
       "zh-CN",
       kGeneralTask,
       "【现有文章上下文 / 参考内容】:\nText\n\n请根据上述上下文进行 expand创作输出："},
      {"custom with an instruction, in both prompts",
       {.action = "custom", .custom_prompt = "  Write a haiku \n"},
       "zh-CN",
       "Follow the user's specific instruction carefully: Write a haiku",
       "【用户具体写作需求 / 指令】:\nWrite a haiku\n\n请严格按照用户的上述写作需求进行创作输出："},
      {"custom without an instruction",
       {.action = "custom", .context_text = "Text", .custom_prompt = " \t"},
       "zh-CN",
       "Follow the user's specific instruction carefully.",
       "【现有文章上下文 / 参考内容】:\nText\n\n请根据上述上下文进行custom创作输出："},
      {"instruction and context, both trimmed",
       {.action = "polish",
        .lang = " en ",
        .context_text = "\n Text \n",
        .custom_prompt = " Shorter "},
       "en",
       "Polish and refine the text, improving clarity, flow, and elegance according to the user's "
       "requirements while preserving core meaning.",
       "【用户具体写作需求 / 指令】:\nShorter\n\n【现有文章上下文 / 参考内容】:\nText\n\n"
       "请结合上述上下文，严格遵循用户的具体写作需求进行创作输出："},
      {"expand",
       {.action = "expand", .lang = "ja", .context_text = "T"},
       "ja",
       "Expand and elaborate on the text, adding vivid details, supportive arguments, and depth "
       "based on the user's requirements.",
       "【现有文章上下文 / 参考内容】:\nT\n\n请根据上述上下文进行expand创作输出："},
      {"article",
       {.action = "article", .custom_prompt = "Tea"},
       "zh-CN",
       "Write a comprehensive, professional, well-structured section or article based on the "
       "user's prompt and topic.",
       "【用户具体写作需求 / 指令】:\nTea\n\n请严格按照用户的上述写作需求进行创作输出："},
      {"continue",
       {.action = "continue", .context_text = "T"},
       "zh-CN",
       "Continue writing seamlessly, picking up directly from the context while strictly "
       "incorporating the user's specific writing requirements.",
       "【现有文章上下文 / 参考内容】:\nT\n\n请根据上述上下文进行continue创作输出："},
      {"summarize",
       {.action = "summarize", .context_text = "T"},
       "zh-CN",
       "Summarize the key points of the text concisely and accurately, highlighting the core "
       "takeaways requested by the user.",
       "【现有文章上下文 / 参考内容】:\nT\n\n请根据上述上下文进行summarize创作输出："},
      {"rewrite_all",
       {.action = "rewrite_all", .context_text = "T"},
       "zh-CN",
       "Rewrite the entire article from start to finish based on the provided context and the "
       "user's specific requirements, delivering a complete, well-organized, comprehensive "
       "full-length article.",
       "【现有文章上下文 / 参考内容】:\nT\n\n请根据上述上下文进行rewrite_all创作输出："},
      {"an unknown action with an instruction",
       {.action = "translate", .custom_prompt = "Into French"},
       "zh-CN",
       kGeneralTask,
       "【用户具体写作需求 / 指令】:\nInto French\n\n请严格按照用户的上述写作需求进行创作输出："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [system, user] = BuildPrompt(c.request);
    EXPECT_EQ(user, c.user);
    const std::string task = "\n\nTask: " + c.task;
    // Asserted rather than expected, because the match also proves that the prompt is at least as
    // long as the task. The unsigned subtraction in the next statement would wrap round otherwise.
    ASSERT_TRUE(system.ends_with(task)) << system;
    const std::string preamble = system.substr(0, system.size() - task.size());
    EXPECT_TRUE(preamble.starts_with("You are an elite AI writing assistant")) << preamble;
    // The language line once, before the rules; the task after them.
    const std::string lang_line = "\nTarget Language: " + c.lang + ".\n";
    const size_t lang_at = preamble.find(lang_line);
    // Stops here when the line is missing, since the next search starts at an offset computed from
    // this position.
    ASSERT_NE(lang_at, std::string::npos) << preamble;
    // The search resumes just behind the first language line, so a second one anywhere before the
    // task fails the test.
    EXPECT_EQ(preamble.find("Target Language:", lang_at + lang_line.size()), std::string::npos);
    const size_t rules_at = preamble.find("CRITICAL RULES:\n1. ");
    ASSERT_NE(rules_at, std::string::npos) << preamble;
    EXPECT_LT(lang_at, rules_at);
    EXPECT_NE(preamble.find("\n4. ", rules_at), std::string::npos);
    // The task was cut off above, so a hit here would mean that the prompt names a task twice.
    EXPECT_EQ(preamble.find("Task:"), std::string::npos);
  }
}

// ---- The route ----

const std::vector<std::string> kStreamEvents = {
    "data: "
    R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})"
    "\n\n",
    "data: "
    R"({"choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})"
    "\n\n",
    "data: "
    R"({"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":null}]})"
    "\n\n",
    "data: "
    R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}})"
    "\n\n",
    "data: [DONE]\n\n",
};
// What the route makes of kStreamEvents: five events go in and three come out. The opening delta
// with empty content and the usage event produce nothing for the client, and the two texts and the
// end marker remain.
constexpr char kHelloBody[] =
    "data: {\"text\":\"Hel\"}\n\ndata: {\"text\":\"lo\"}\n\ndata: [DONE]\n\n";

// One upstream event with a single choice: Delta("Hel") gives data:
// {"choices":[{"delta":{"content":"Hel"}}]} and a blank line. dump() escapes quotes and line
// breaks inside the content, so the event stays on one line whatever text is passed.
std::string Delta(std::string_view content) {
  return "data: " + json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n\n";
}

// The payloads of a body's events ("data: <payload>\n\n" each); a body that
// is not made of such events fails the test.
std::vector<std::string> Events(std::string_view body) {
  // Cuts the body at each blank line and strips the "data: " prefix, so "data: a\n\ndata: b\n\n"
  // gives {"a", "b"}. An empty body gives an empty list without a failure, which is why callers
  // check the number of events where it matters.
  std::vector<std::string> out;
  while (!body.empty()) {
    const size_t end = body.find("\n\n");
    EXPECT_NE(end, std::string_view::npos) << body;
    // The function returns a value, so ASSERT cannot be used and the loop has to be left by hand.
    // Going on with npos would make end + 2 wrap to 1 and nibble the rest away byte by byte.
    if (end == std::string_view::npos) break;
    std::string_view event = body.substr(0, end);
    EXPECT_TRUE(event.starts_with("data: ")) << event;
    EXPECT_EQ(event.find('\n'), std::string_view::npos) << event;
    if (event.starts_with("data: ")) event.remove_prefix(6);
    out.emplace_back(event);
    body.remove_prefix(end + 2);
  }
  return out;
}

// Tests call Serve first, then send requests with Post, Local or a raw client, and read the usage
// log with Rows last, because Rows shuts the engine down.
class AIWritingRouteTest : public ::testing::Test {
 protected:
  static constexpr char kPath[] = "/api/admin/ai/writing/stream";

  void SetUp() override {
    // What AddAccount returns is sent as the bearer token of the requests; the two accounts differ
    // in role, so the read-only guard can be tried with the viewer.
    editor_ = testsupport::AddAccount(site_, "editor", "editor");
    viewer_ = testsupport::AddAccount(site_, "viewer", "viewer");
  }
  void TearDown() override {
    // The gate opens before the shutdown, because a fake provider still waiting on it would keep
    // its stream, and with it the server, busy. app_ is null when a test ended before Serve
    // created it.
    release_.Open();
    if (app_) app_->shutdown(10s);
  }

  // The route on a fresh engine over `config`, listening on loopback.
  void Serve(models::AIConfig config, ai::EngineOptions options = {}) {
    // The engine logs to the site's database, the same one that Rows reads afterwards.
    engine_ = std::make_unique<ai::Engine>(&site_.db(), std::move(options));
    engine_->UpdateConfig(std::move(config));
    app_ = std::make_unique<http::App>(http::ServerOptions{.cancel_poll_interval = 5ms});
    http::Group admin = testsupport::GuardedAdminGroup(*app_, site_);
    // The routes work on this very engine, so a later engine_->UpdateConfig in a test takes effect
    // on the running server without registering anything again.
    RegisterAIWritingRoutes(admin, {.engine = *engine_});
    // Port 0 lets the system choose a free port; clients ask app_->port() for it.
    ASSERT_TRUE(app_->start("127.0.0.1:0").ok());
  }
  // One enabled node on `provider`, without a deadline of its own.
  static models::AIConfig NodeOn(const FakeServer& provider) {
    models::AIConfig config = testsupport::OpenAIConfig(provider.URL("/v1"), "k");
    config.timeout_sec = 0;
    return config;
  }

  // The request as the editor sends it, on the wire.
  std::string Request(const std::string& body, std::string_view version = "HTTP/1.1",
                      std::string_view extra_headers = "") const {
    // Each extra header must bring its own line end, because the empty line that closes the head
    // follows directly. The length is counted in bytes of the body, so a body with multi-byte
    // characters is framed correctly too.
    return "POST " + std::string(kPath) + " " + std::string(version) +
           "\r\nHost: x\r\nAuthorization: Bearer " + editor_ +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(extra_headers) + "\r\n" + body;
  }
  std::optional<http::testing::RawResponse> Post(const std::string& body) {
    // Goes over a real socket and returns the complete response, so it suits tests that need not
    // look at the stream while it is running. It signs in as the editor.
    return http::testing::Fetch(app_->port(), Request(body));
  }
  testsupport::Reply Local(const std::string& body, const std::string& token) {
    // Runs the request in process, without a socket, and takes the token as an argument. The
    // refusals use it, since they are plain JSON replies and one of them needs the viewer.
    return testsupport::ReplyOf(
        app_->serve_local(testsupport::AdminRequest("POST", kPath, body, token)));
  }
  std::vector<models::AIUsageLog> Rows() {
    // The engine is stopped before the table is read, so no call is still running when the rows
    // are counted. Nothing can be asked of the engine in the same test after this.
    EXPECT_FALSE(engine_->Shutdown(ctx::Clock::now() + 30s));
    return testsupport::UsageRows(site_.db());
  }

  // Declared first and so destroyed last: the engine and the routes both work on this site's
  // database.
  testsupport::TestSite site_;
  std::string editor_, viewer_;
  // Opened at the end of every test, so that no fake waits on it for ever.
  testsupport::Gate release_;
  // Stands before app_ so that the server is destroyed first; its routes refer to this engine.
  std::unique_ptr<ai::Engine> engine_;
  std::unique_ptr<http::App> app_;
};

// The provider is held at the gate, so the response head can only arrive if the route sends it
// without waiting for the model. A route that waited would leave the first read without its blank
// line until the client gives up.
TEST_F(AIWritingRouteTest, TheHeadersComeBeforeTheModelAnswersThenOneEventPerChunk) {
  auto provider = testsupport::StartFakeProvider([&](const RecordedRequest&, FakeServer::Conn& c) {
    release_.Wait();
    testsupport::SendEvents(c, kStreamEvents);
  });
  Serve(NodeOn(*provider));
  const json body = {{"action", "polish"},
                     {"context_text", "Text"},
                     {"images", {{{"mime_type", "image/png"}, {"data", "iVBOR"}}}}};

  http::testing::RawClient client(app_->port(), 60'000);
  ASSERT_TRUE(client.send(Request(body.dump())));
  std::string head;
  ASSERT_TRUE(client.read_until("\r\n\r\n", &head));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  for (const char* line : {"\r\nContent-Type: text/event-stream\r\n",
                           "\r\nCache-Control: no-cache\r\n", "\r\nConnection: keep-alive\r\n",
                           "\r\nX-Accel-Buffering: no\r\n", "\r\nTransfer-Encoding: chunked\r\n"}) {
    EXPECT_NE(head.find(line), std::string::npos) << line << head;
  }
  EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
  // The request has reached the provider while the gate is still shut, and the head has been read
  // already. Opening the gate earlier would no longer prove that order.
  ASSERT_TRUE(provider->WaitForRequests(1, 60s));
  release_.Open();

  // The rest of the chunked body.
  std::string received;
  // Decodes the chunked framing by hand: a size in hexadecimal, that many bytes, then a line end.
  // The event carrying "Hel" is 22 bytes long, for example, so a chunk holding just that event is
  // announced as 16.
  for (;;) {
    std::string size_line;
    ASSERT_TRUE(client.read_until("\r\n", &size_line));
    const size_t size = std::stoul(size_line, nullptr, 16);
    std::string chunk;
    // The two extra bytes are the line end after the data. For the closing chunk of size 0 they
    // are the empty line that ends the body, so it is read before the loop stops.
    ASSERT_TRUE(client.read_exact(size + 2, &chunk));
    if (size == 0) break;
    received += chunk.substr(0, size);
  }
  EXPECT_EQ(received, kHelloBody);

  // The model got the prompts and the images as sent.
  const json sent = testsupport::BodyOf(provider->Requests()[0]);
  // The expected prompts come from BuildPrompt with the same fields, not from literals: their
  // wording is tested above, and here only the way to the provider counts.
  AIWritingRequest request{.action = "polish",
                           .context_text = "Text",
                           .images = {{.mime_type = "image/png", .data = "iVBOR"}}};
  const auto [system, user] = BuildPrompt(request);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["messages"][0]["content"], system);
  EXPECT_EQ(sent["messages"][1]["content"][0]["text"], user);
  // With an image the user message is a list, the text first and then the image, whose type and
  // base64 data are joined into one data URL.
  EXPECT_EQ(sent["messages"][1]["content"][1]["image_url"]["url"], "data:image/png;base64,iVBOR");

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].caller, "core:writing");
  EXPECT_EQ(rows[0].mode, "stream");
  EXPECT_EQ(rows[0].image_count, 1);
  EXPECT_TRUE(rows[0].success);
  // The log holds the joined text of both chunks, "Hel" and "lo", not the events.
  EXPECT_EQ(rows[0].response_text, "Hello");
}

// Whatever the provider does once the stream is open, the answer is 200,
// its chunks, at most one error event and "[DONE]", each event one line of
// JSON.
TEST_F(AIWritingRouteTest, ProviderOutcomesBecomeEventsEndedByDone) {
  // Without an error_prefix the body must match exactly. With one, only the start of the error
  // text is compared, since the rest may come from the transport.
  struct Case {
    std::string name;
    FakeServer::Handler first;
    bool second_node;  // a pool whose second node would answer
    std::string body;  // the whole body; with `error_prefix`, what precedes the error event
    std::string error_prefix;
  };
  const Case cases[] = {
      {"a 503 before the first chunk",
       [](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(503, "busy"); }, false,
       "data: {\"error\":\"AI stream error (HTTP 503): busy\"}\n\ndata: [DONE]\n\n"},
      {"a failure after a chunk tries no other node",
       [](const RecordedRequest&, FakeServer::Conn& c) {
         // The handler returns after one chunk, so the body breaks off instead of ending. The next
         // case ends its body properly through SendEvents but never sends "[DONE]", and that must
         // count as a failure as well.
         testsupport::StartChunked(c);
         testsupport::SendChunk(c, Delta("Hel"));
       },
       true, "data: {\"text\":\"Hel\"}\n\n", "error reading SSE stream: "},
      {"a stream closed cleanly before its end is no answer",
       [](const RecordedRequest&, FakeServer::Conn& c) {
         testsupport::SendEvents(c, {Delta("Hel")});
       },
       false, "data: {\"text\":\"Hel\"}\n\n",
       "error reading SSE stream: the stream closed before the answer was complete"},
      {"quotes, angle brackets, ampersands and line breaks stay on one line",
       [](const RecordedRequest&, FakeServer::Conn& c) {
         testsupport::SendEvents(c, {Delta("say \"hi\"\n<b>&</b>\r\n\tend\\"), "data: [DONE]\n\n"});
       },
       false,
       "data: {\"text\":\"say "
       "\\\"hi\\\"\\n\\u003cb\\u003e\\u0026\\u003c/b\\u003e\\r\\n\\tend\\\\\"}"
       "\n\ndata: [DONE]\n\n"},
  };
  // Only a starting configuration: every case replaces it before its request, so nothing is sent
  // to this address.
  Serve(testsupport::OpenAIConfig("http://127.0.0.1:1/v1", "k"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = testsupport::StartFakeProvider(c.first);
    // Would answer in full. If the engine moved on to it after the first node had failed, its text
    // would show up in the body and its request list would not be empty.
    auto second = testsupport::StartFakeProvider([](const RecordedRequest&, FakeServer::Conn& s) {
      testsupport::SendEvents(s, kStreamEvents);
    });
    models::AIConfig config = NodeOn(*first);
    if (c.second_node) {
      // The engine's first pool call starts its rotation at the first node.
      config.pool_enabled = true;
      // Both nodes are in the pool. The case relies on this being the engine's first pool call, so
      // a further pool case in the table could not count on starting at node "a".
      config.profiles = {
          {.id = "a",
           .provider = "openai",
           .base_url = first->URL("/v1"),
           .api_key = "k1",
           .in_pool = true},
          {.id = "b",
           .provider = "openai",
           .base_url = second->URL("/v1"),
           .api_key = "k2",
           .in_pool = true},
      };
    }
    engine_->UpdateConfig(config);

    auto r = Post(json{{"custom_prompt", "Go"}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "text/event-stream");
    const std::vector<std::string> events = Events(r->body);
    // Leaves out the last event, "[DONE]", which is not JSON. Written as i + 1 < size, the
    // condition also holds up for an empty list, where size() - 1 would wrap round.
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      // With exceptions switched off, a payload that does not parse becomes a discarded value,
      // which is no object, and so fails the next check instead of throwing.
      const json payload = json::parse(events[i], nullptr, false);
      EXPECT_TRUE(payload.is_object() && payload.size() == 1) << events[i];
    }
    if (c.error_prefix.empty()) {
      EXPECT_EQ(r->body, c.body);
    } else {
      // The assertion has to come before substr, which throws when the body is shorter than the
      // expected start.
      ASSERT_TRUE(r->body.starts_with(c.body)) << r->body;
      const std::vector<std::string> rest = Events(r->body.substr(c.body.size()));
      ASSERT_EQ(rest.size(), 2u) << r->body;
      const json error = json::parse(rest[0], nullptr, false);
      ASSERT_TRUE(error.is_object() && error.size() == 1 && error["error"].is_string()) << rest[0];
      EXPECT_TRUE(error["error"].get<std::string>().starts_with(c.error_prefix)) << rest[0];
      EXPECT_EQ(rest[1], "[DONE]");
    }
    // Exactly one upstream request per case: a failed call is repeated neither on the same node
    // nor on the other.
    EXPECT_EQ(first->Requests().size(), 1u);
    EXPECT_TRUE(second->Requests().empty());
  }
}

TEST_F(AIWritingRouteTest, RefusalsAreOrdinaryRepliesAndCallNoModel) {
  auto provider = testsupport::StartFakeProvider([](const RecordedRequest&, FakeServer::Conn& c) {
    testsupport::SendEvents(c, kStreamEvents);
  });
  models::AIConfig enabled = NodeOn(*provider);
  models::AIConfig disabled = enabled;
  disabled.enabled = false;
  const std::string kDisabled =
      "AI service is disabled or API Key is not configured. Please enable it in Admin Settings "
      "first.";
  const std::string kNothing = "Please provide custom_prompt, context_text, or reference images";
  const std::string kInvalid = "Invalid request parameters: ";
  struct Case {
    std::string name;
    // Points at one of the two configurations above, which outlive the table.
    const models::AIConfig* config;
    std::string body;
    bool viewer;
    int status;
    std::string message;  // ending in ": ", a prefix followed by a reason
  };
  // The rows also fix the order of the checks. A body that is not JSON gets the "disabled" message
  // while the engine is off, so the engine is checked before the body, and the viewer is turned
  // away with 403 although the body is valid.
  const Case cases[] = {
      {"an empty object", &enabled, "{}", false, 400, kNothing},
      {"blank texts and no images", &enabled,
       R"({"action":"expand","context_text":" \n","custom_prompt":"\t","images":[]})", false, 400,
       kNothing},
      {"images null", &enabled, R"({"context_text":"","images":null})", false, 400, kNothing},
      {"not JSON", &enabled, "action=expand", false, 400, kInvalid},
      {"an empty body", &enabled, "", false, 400, kInvalid},
      {"a text that is a number", &enabled, R"({"context_text":5})", false, 400, kInvalid},
      {"images that are not a list", &enabled, R"({"context_text":"T","images":"x"})", false, 400,
       kInvalid},
      {"the engine first, before the body", &disabled, "action=expand", false, 400, kDisabled},
      {"a disabled engine", &disabled, R"({"context_text":"T"})", false, 400, kDisabled},
      {"a viewer", &enabled, R"({"context_text":"T"})", true, 403,
       "当前账号为只读角色，无权执行此修改或写入操作"},
  };
  Serve(enabled);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->UpdateConfig(*c.config);
    testsupport::Reply r = Local(c.body, c.viewer ? viewer_ : editor_);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body["code"], c.status) << r.raw;
    EXPECT_TRUE(r.Header("Content-Type").starts_with("application/json")) << r.raw;
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r.Message().starts_with(c.message)) << r.raw;
      // A prefix alone is not enough; the reason announced by the colon has to follow.
      EXPECT_GT(r.Message().size(), c.message.size()) << r.raw;
    } else {
      EXPECT_EQ(r.Message(), c.message);
    }
  }
  // Checked before the request below, which does reach the provider.
  EXPECT_TRUE(provider->Requests().empty());

  // The images alone are enough to work on.
  engine_->UpdateConfig(enabled);
  auto r = Post(R"({"images":[{"mime_type":"image/png","data":"iVBOR"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kHelloBody);
}

// Follows a departure through the whole chain: the client drops its connection, the server
// notices, the engine gives up its request, and the provider's next send fails, which fulfils the
// promise.
TEST_F(AIWritingRouteTest, AClientThatLeavesClosesTheUpstreamRequest) {
  // Declared before the provider, whose handler refers to it, so it is destroyed after the
  // provider.
  std::promise<void> upstream_closed;
  auto provider = testsupport::StartFakeProvider([&](const RecordedRequest&, FakeServer::Conn& c) {
    testsupport::StartChunked(c);
    testsupport::SendChunk(c, Delta("Hel"));
    // Comments, which the engine skips, until a send finds the engine gone.
    while (testsupport::SendChunk(c, ": ping\n")) c.Stall(5ms);
    upstream_closed.set_value();
  });
  Serve(NodeOn(*provider));
  {
    http::testing::RawClient client(app_->port(), 60'000);
    ASSERT_TRUE(client.send(Request(R"({"context_text":"T"})")));
    std::string first;
    // Leaves only after the first text has arrived, so the stream is certainly open and there is a
    // partial answer to be logged.
    ASSERT_TRUE(client.read_until("data: {\"text\":\"Hel\"}\n\n", &first));
    client.reset();
  }
  ASSERT_EQ(upstream_closed.get_future().wait_for(60s), std::future_status::ready);
  // Waits for the row while the engine is still running. Rows shuts the engine down, and a row
  // that appeared only then would not show that the departure had ended the call.
  ASSERT_TRUE(testsupport::Eventually([&] { return !testsupport::UsageRows(site_.db()).empty(); }));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].caller, "core:writing");
  EXPECT_FALSE(rows[0].success);
  // The text received up to the departure is kept although the call counts as failed.
  EXPECT_EQ(rows[0].response_text, "Hel");
}

TEST_F(AIWritingRouteTest, AStreamOutlivingTheClientTimeOutEndsWithOneErrorEvent) {
  auto provider = testsupport::StartFakeProvider([&](const RecordedRequest&, FakeServer::Conn& c) {
    // The provider opens its answer and then sends no event, so the call hangs in the middle of
    // the stream and not while connecting.
    testsupport::StartChunked(c);
    c.Stall(60s);
  });
  // No node deadline: only the client's overall time-out can end the call.
  Serve(NodeOn(*provider), {.client_timeout_floor = 200ms});
  auto r = Post(R"({"context_text":"T"})");
  ASSERT_TRUE(r);
  // The status is still 200, because the head had gone out before the time-out struck; the failure
  // can only be told as an event.
  EXPECT_EQ(r->status, 200);
  const std::vector<std::string> events = Events(r->body);
  ASSERT_EQ(events.size(), 2u) << r->body;
  const json error = json::parse(events[0], nullptr, false);
  ASSERT_TRUE(error.is_object() && error["error"].is_string()) << events[0];
  EXPECT_NE(error["error"].get<std::string>().find("Client.Timeout"), std::string::npos)
      << events[0];
  EXPECT_EQ(events[1], "[DONE]");
}

// How the stream is framed for each kind of client.
TEST_F(AIWritingRouteTest, TheFramingSuitsTheClient) {
  auto provider = testsupport::StartFakeProvider([](const RecordedRequest&, FakeServer::Conn& c) {
    testsupport::SendEvents(c, kStreamEvents);
  });
  Serve(NodeOn(*provider));
  struct Case {
    std::string name;
    std::string version;
    std::string extra_headers;
    std::string connection;  // the answer's Connection header
    bool chunked;
    bool reusable;  // a second request follows on the same connection
  };
  // HTTP/1.0 knows no chunked coding, so there the end of the connection marks the end of the
  // body. That is why the answer is "close" even to a client that asked to keep the connection.
  const Case cases[] = {
      {"HTTP/1.1", "HTTP/1.1", "", "keep-alive", true, true},
      {"HTTP/1.1 asking to close", "HTTP/1.1", "Connection: close\r\n", "close", true, false},
      {"HTTP/1.0, the body ended by closing", "HTTP/1.0", "", "close", false, false},
      {"HTTP/1.0 asking to keep the connection", "HTTP/1.0", "Connection: keep-alive\r\n", "close",
       false, false},
  };
  const std::string body = R"({"context_text":"T"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::RawClient client(app_->port(), 60'000);
    ASSERT_TRUE(client.send(Request(body, c.version, c.extra_headers)));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.count("connection"), 1u);
    EXPECT_EQ(r->header("connection"), c.connection);
    EXPECT_EQ(r->chunked, c.chunked);
    EXPECT_EQ(r->body, kHelloBody);
    if (c.reusable) {
      // An empty object is refused with 400 without calling the model. Getting that reply on the
      // same connection shows that the stream before it was ended cleanly and left no stray bytes.
      ASSERT_TRUE(client.send(Request("{}")));
      auto next = client.read_response();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 400);
    } else {
      EXPECT_TRUE(client.closed_by_peer());
    }
  }

  // HEAD is no way into the stream: the route answers POST only.
  const size_t before = provider->Requests().size();
  http::testing::RawClient client(app_->port(), 60'000);
  ASSERT_TRUE(client.send("HEAD " + std::string(kPath) +
                          " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + editor_ + "\r\n\r\n"));
  // The flag tells the reader to expect no body, which a reply to HEAD never carries, whatever its
  // headers announce.
  auto head = client.read_response(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_NE(head->status, 200);
  EXPECT_EQ(provider->Requests().size(), before);
}

}  // namespace
}  // namespace nabix::admin
