// CMS.AI against an engine over a test site and a fake OpenAI-compatible
// provider: availability, the permission, replies, the caller tag in the
// usage rows, failures, the deadline and the paused clock.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/ai/engine.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/sandbox.h"
#include "tests/internal/ai/fake_provider.h"
#include "tests/internal/plugin/fixture.h"
#include "tests/support/expect_ok.h"

namespace nabix::plugin {
namespace {

using namespace std::chrono_literals;
using testing::PluginsRoot;
using testsupport::FakeServer;
using testsupport::RecordedRequest;

const std::string kCaller = std::string(testing::kGuardedJS) + R"JS(
  CMS.RegisterAdminAction("enabled", function () { return CMS.AI.IsEnabled(); });
  CMS.RegisterAdminAction("chat", guarded(function (p) { return CMS.AI.Chat(p.system, p.user); }));
  CMS.RegisterAdminAction("json", guarded(function (p) {
    return CMS.AI.GenerateJSON(p.system, p.user);
  }));
  CMS.RegisterAdminAction("members", function () { return Object.keys(CMS.AI).join(); });
)JS";

std::string ChatReply(const std::string& content) {
  nlohmann::json r = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"model", "m"},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", content}}},
         {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}}}};
  return r.dump();
}

js::HostValue Prompts(const std::string& system, const std::string& user) {
  auto m = js::NewMap();
  (*m)["system"] = system;
  (*m)["user"] = user;
  return js::HostValue(m);
}

using testing::Thrown;

// A site with its engine, a fake provider answering as Reply says, and plugins.
class HostAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = testsupport::StartFakeProvider([this](const RecordedRequest&, FakeServer::Conn& c) {
      Answer answer;
      {
        std::lock_guard lock(answer_mu_);
        answer = answer_;
      }
      if (answer.stall) c.Stall(*answer.stall);
      c.Reply(answer.status, ChatReply(answer.reply));
    });
    engine_ = std::make_unique<ai::Engine>(&site_.db());
    engine_->UpdateConfig(testsupport::OpenAIConfig(provider_->URL("/v1"), "k"));
  }

  std::shared_ptr<Sandbox> Load(const std::string& permissions, ai::Engine* engine,
                                SandboxOptions options = {}, const std::string& script = kCaller) {
    const std::string manifest =
        R"({"id":"p","name":"P","version":"1","permissions":)" + permissions + "}";
    auto m = LoadManifest(root_.Write("p", manifest, script));
    EXPECT_OK(m);
    if (!m.ok()) return nullptr;
    auto sandbox = NewSandbox(*m, nullptr, engine, nullptr, "", std::move(options));
    EXPECT_OK(sandbox);
    return sandbox.ok() ? *sandbox : nullptr;
  }

  // Writes the queued usage rows and reads them back.
  std::vector<models::AIUsageLog> Rows() {
    EXPECT_FALSE(engine_->Shutdown(ctx::Clock::now() + 10s));
    return testsupport::UsageRows(site_.db());
  }

  testsupport::TestSite site_;
  PluginsRoot root_;
  // What the provider answers.
  struct Answer {
    std::string reply = "Hello";
    int status = 200;
    std::optional<std::chrono::milliseconds> stall;
  };
  void Reply(Answer answer) {
    std::lock_guard lock(answer_mu_);
    answer_ = std::move(answer);
  }
  std::mutex answer_mu_;
  Answer answer_;  // guarded by answer_mu_
  std::unique_ptr<FakeServer> provider_;
  std::unique_ptr<ai::Engine> engine_;
};

TEST_F(HostAITest, IsEnabledNeedsThePermissionAnEngineAndAnEnabledOne) {
  ai::Engine disabled(&site_.db());
  models::AIConfig off = testsupport::OpenAIConfig(provider_->URL("/v1"), "k");
  off.enabled = false;
  disabled.UpdateConfig(off);
  struct Case {
    const char* name;
    const char* permissions;
    ai::Engine* engine;
    bool want;
  } cases[] = {
      {"no permission", "[]", engine_.get(), false},
      {"another word", R"(["AI","http"])", engine_.get(), false},
      {"no engine", R"(["ai"])", nullptr, false},
      {"engine disabled", R"(["ai"])", &disabled, false},
      {"granted", R"(["ai"])", engine_.get(), true},
      {"everything granted", R"(["*"])", engine_.get(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sb = Load(c.permissions, c.engine);
    ASSERT_TRUE(sb);
    auto got = sb->CallAdminAction("enabled", {});
    ASSERT_OK(got);
    EXPECT_EQ(*got->AsBool(), c.want);
    EXPECT_EQ(*sb->CallAdminAction("members", {})->AsString(), "IsEnabled,Chat,GenerateJSON");
  }
}

TEST_F(HostAITest, CallsAreRefusedBeforeAnyModelCall) {
  ai::Engine disabled(&site_.db());
  models::AIConfig off = testsupport::OpenAIConfig(provider_->URL("/v1"), "k");
  off.enabled = false;
  disabled.UpdateConfig(off);
  const std::string denied = "Permission denied: 'ai' permission required in plugin.json";
  const std::string unavailable = "AI service is disabled or not configured in system settings";
  struct Case {
    const char* name;
    const char* permissions;
    ai::Engine* engine;
    std::string thrown;
  } cases[] = {
      {"no permission", "[]", engine_.get(), denied},
      {"no permission and no engine", "[]", nullptr, denied},
      {"no engine", R"(["ai"])", nullptr, unavailable},
      {"engine disabled", R"(["ai"])", &disabled, unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sb = Load(c.permissions, c.engine);
    ASSERT_TRUE(sb);
    EXPECT_EQ(Thrown(sb->CallAdminAction("chat", Prompts("s", "u"))), c.thrown);
    EXPECT_EQ(Thrown(sb->CallAdminAction("json", Prompts("s", "u"))), c.thrown);
  }
  EXPECT_TRUE(provider_->Requests().empty());
}

TEST_F(HostAITest, ChatAnswersTheReplyAndTagsTheUsageRowWithThePlugin) {
  Reply({.reply = "Hello plugin"});
  auto sb = Load(R"(["ai"])", engine_.get());
  ASSERT_TRUE(sb);
  auto got = sb->CallAdminAction("chat", Prompts("be brief", "say hello"));
  ASSERT_OK(got);
  ASSERT_TRUE(got->AsString()) << Thrown(got);
  EXPECT_EQ(*got->AsString(), "Hello plugin");

  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = testsupport::BodyOf(requests[0]);
  EXPECT_EQ(body["messages"][0]["content"], "be brief");
  EXPECT_EQ(body["messages"][1]["content"], "say hello");

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].caller, "plugin:p");
  EXPECT_TRUE(rows[0].success);
}

TEST_F(HostAITest, GenerateJSONAnswersTheObject) {
  Reply({.reply = R"({"score":7,"tags":["a","b"],"ok":true})"});
  auto sb = Load(R"(["*"])", engine_.get());
  ASSERT_TRUE(sb);
  auto got = sb->CallAdminAction("json", Prompts("rate it as JSON", "text"));
  ASSERT_OK(got);
  ASSERT_TRUE(got->AsMap()) << Thrown(got);
  const js::Map& m = **got->AsMap();
  ASSERT_TRUE(m.at("score").AsInt());  // an integral script number comes back as an integer
  EXPECT_EQ(*m.at("score").AsInt(), 7);
  EXPECT_EQ((*m.at("tags").AsList())->size(), 2u);
  EXPECT_TRUE(*m.at("ok").AsBool());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].caller, "plugin:p");
}

TEST_F(HostAITest, EngineFailuresAreThrownWithTheirCause) {
  auto sb = Load(R"(["ai"])", engine_.get());
  ASSERT_TRUE(sb);

  Reply({.reply = "no braces at all"});
  const std::string json = Thrown(sb->CallAdminAction("json", Prompts("as JSON", "x")));
  EXPECT_EQ(json.rfind("AI GenerateJSON failed: failed to unmarshal cleaned JSON from AI: ", 0), 0u)
      << json;

  Reply({.reply = "bad request", .status = 400});
  const std::string chat = Thrown(sb->CallAdminAction("chat", Prompts("s", "u")));
  EXPECT_EQ(chat.rfind("AI Chat failed: ", 0), 0u) << chat;
  EXPECT_NE(chat.find("400"), std::string::npos) << chat;
}

TEST_F(HostAITest, TheDeadlineEndsAHangingCall) {
  Reply({.stall = 120s});  // until the provider goes
  SandboxOptions short_deadline;
  short_deadline.ai_timeout = 200ms;
  auto sb = Load(R"(["ai"])", engine_.get(), std::move(short_deadline));
  ASSERT_TRUE(sb);
  for (const char* action : {"chat", "json"}) {
    SCOPED_TRACE(action);
    const std::string thrown = Thrown(sb->CallAdminAction(action, Prompts("s", "u")));
    const std::string prefix =
        std::string(action) == "chat" ? "AI Chat failed: " : "AI GenerateJSON failed: ";
    EXPECT_EQ(thrown.rfind(prefix, 0), 0u) << thrown;
    EXPECT_NE(thrown.find("context deadline exceeded"), std::string::npos) << thrown;
  }
}

TEST_F(HostAITest, ASlowReplyDoesNotCountAgainstTheRunsTime) {
  Reply({.stall = 500ms});  // five times the init run's budget
  const std::string script = std::string(kCaller) +
                             "var got = CMS.AI.Chat('s', 'u');\n"
                             "if (got !== 'Hello') throw 'unexpected reply: ' + got;\n";
  // A cap far above the reply's time: only the paused clock is shown here.
  auto sb = Load(R"(["ai"])", engine_.get(), {.elapsed_cap_factor = 100}, script);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->Health().timeout_count, 0);
  EXPECT_EQ(sb->Health().error_count, 0);
}

}  // namespace
}  // namespace nabix::plugin
