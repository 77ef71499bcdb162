// The AI settings routes through the whole pipeline (serve_local) behind the
// bearer and read-only guards, over an engine with the site's database; the
// connection test against loopback fake providers. Every reply and every log
// line of every test is checked for the keys the tests use.
#include "internal/web/controllers/admin/ai_settings_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/ai/engine.h"
#include "internal/ai/pool.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/http/server.h"
#include "internal/platform/json/json.h"
#include "tests/internal/ai/fake_provider.h"
#include "tests/support/admin_group.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ordered = nlohmann::ordered_json;
using testsupport::FakeServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Viewers are stopped with this text on write routes, while an editor gets "Permission denied" on
// the administrator's ones, so comparing the exact message tells which of the two checks answered.
constexpr const char* kReadOnlyMessage = "当前账号为只读角色，无权执行此修改或写入操作";
// The connection test gives this one message both for a blank key and for a masked key that has no
// stored key at the endpoint named. Replies are compared whole, so the text must match to the
// letter.
constexpr const char* kKeyRequired = "API Key is required to test connectivity";

// The installation's Gemini key of the tests that configure one.
constexpr const char* kInstallationKey = "AIza-installation-key-0123";

// Every key the tests store; none may appear in a reply or a log line.
const std::vector<std::string> kSecrets = {"p1-key-abcdef", "p2-key-zzzzzz", "top-key-123456",
                                           "abcdefghi",     "s3cr8",         kInstallationKey};

// Both servers of AIConnectionTest answer with this chat completion. The content of its only
// choice is what the connection test must hand back as data.reply.
constexpr char kChatOK[] =
    R"({"id":"c1","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"AI service connected successfully!"},"finish_reason":"stop"}],"usage":{"prompt_tokens":7,"completion_tokens":2}})";

// Checks that `got` holds every member of `want` (objects by key, arrays
// element by element and of the same length, numbers as doubles).
void ExpectSubset(const json& want, const json& got, const std::string& where) {
  // The shape of `want` picks the comparison, and members of `got` that `want` lacks are ignored.
  // An ASSERT here leaves only the current level of the recursion: the caller goes on with the
  // next member, so one run can report several differences.
  if (want.is_object()) {
    ASSERT_TRUE(got.is_object()) << where << ": " << got.dump();
    for (const auto& [k, v] : want.items()) {
      // A member that is missing from `got` is compared as null. A wanted null therefore accepts
      // both an absent and a null member, as with "profiles":null, while a wanted "" fails on an
      // absent one.
      ExpectSubset(v, got.contains(k) ? got[k] : json(), where + "." + k);
    }
  } else if (want.is_array()) {
    ASSERT_TRUE(got.is_array()) << where << ": " << got.dump();
    // This has to be an ASSERT: the loop below indexes `got` by the positions of `want` and would
    // run past a shorter array.
    ASSERT_EQ(got.size(), want.size()) << where << ": " << got.dump();
    for (size_t i = 0; i < want.size(); ++i) {
      ExpectSubset(want[i], got[i], where + "[" + std::to_string(i) + "]");
    }
  } else if (want.is_number() && got.is_number()) {
    // EXPECT_DOUBLE_EQ forgives a difference of a few units in the last place, so a temperature
    // such as 0.7 may pass through parsing and writing without failing the check.
    EXPECT_DOUBLE_EQ(want.get<double>(), got.get<double>()) << where;
  } else {
    EXPECT_EQ(want, got) << where;
  }
}

// Turns a configuration into plain json by writing it out and parsing the text again. Plain json
// sorts its object keys, so two results compare equal whatever order the members were written in.
// Keys are in clear here, which is why a test that compares with a reply applies MaskConfig first.
json JSONOf(const models::AIConfig& c) {
  return json::parse(nabix::json::MarshalOrdered(models::ToJSON(c)));
}

// The limit lies between eight and nine bytes, counted after blanks are trimmed. "abcdefghi" has
// nine and shows "abc" and "fghi", hiding two; "abcdefgh" has eight and shows nothing of itself.
// An empty or blank key stays empty, so no key still looks like no key. "abc****wxyz" masks to
// itself, so masking twice does no harm.
TEST(MaskAPIKey, ShowsThreeAndFourBytesOfLongKeysOnly) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"abcdefghi", "abc****fghi"},
      {"  abcdefghi\n", "abc****fghi"},
      {"sk-proj-1234567890", "sk-****7890"},
      {"abcdefgh", "sk-****"},
      {"a", "sk-****"},
      {" s3cr8 ", "sk-****"},
      {"", ""},
      {" \t ", ""},
      {"abc****wxyz", "abc****wxyz"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskAPIKey(c.key), c.want) << "[" << c.key << "]";
}

// The last check reads the original after masking: MaskConfig must leave its argument alone, since
// the same configuration goes on holding the keys the engine calls with. A profile without a key
// stays empty and does not turn into "sk-****".
TEST(MaskConfig, MasksTheTopLevelAndEveryProfileOfACopy) {
  models::AIConfig c{.api_key = "abcdefghi",
                     .profiles = {{.id = "a", .api_key = "s3cr8"}, {.id = "b", .api_key = ""}}};
  models::AIConfig masked = MaskConfig(c);
  EXPECT_EQ(masked.api_key, "abc****fghi");
  EXPECT_EQ(masked.profiles[0].api_key, "sk-****");
  EXPECT_EQ(masked.profiles[1].api_key, "");
  EXPECT_EQ(c.profiles[0].api_key, "s3cr8");
}

// The engine's configuration the merge cases start from: the top level at
// http://a/v1, p1 there too (written with a trailing "/"), p2 at DeepSeek, p3
// holding a masked text.
models::AIConfig MergeStored() {
  // The top level and p1 share an endpoint and p1 is active, yet their keys differ on purpose. The
  // key in a merge result thus tells where it was taken from: "top-key-123456" from the top level,
  // "p1-key-abcdef" from the profile.
  models::AIConfig s{.enabled = true,
                     .provider = "openai",
                     .base_url = "http://a/v1",
                     .api_key = "top-key-123456",
                     .default_model = "m",
                     .temperature = 0.7,
                     .timeout_sec = 60,
                     .active_id = "p1"};
  s.profiles = {
      {.id = "p1",
       .name = "One",
       .provider = "openai",
       .base_url = "http://a/v1/",
       .api_key = "p1-key-abcdef",
       .default_model = "m",
       .temperature = 0.7,
       .timeout_sec = 60},
      {.id = "p2",
       .name = "Two",
       .provider = "deepseek",
       .base_url = "https://api.deepseek.com/v1",
       .api_key = "p2-key-zzzzzz",
       .default_model = "deepseek-chat",
       .temperature = 0.5,
       .timeout_sec = 30},
      {.id = "p3",
       .name = "Three",
       .provider = "openai",
       .base_url = "http://a/v1",
       .api_key = "abc****wxyz"},
  };
  return s;
}

TEST(MergeAISettings, KeysStayWithTheirEndpointsAndTheActiveProfileIsMirrored) {
  // A case either saves or is refused. A refused one sets `refused` and leaves `want` null; that
  // works because the loop below deals with the refusal and moves on before it would parse `want`.
  struct Case {
    const char* name;
    const char* body;
    const char* want;               // members the result must hold; null: refused
    const char* stored = nullptr;   // the stored configuration; null: MergeStored()
    const char* refused = nullptr;  // the entry a refusal names
    std::string_view message = kKeyMustBeEnteredAgain;  // of a refusal
  } cases[] = {
      {"the first save's body sent again with the masked key and an empty base URL",
       R"({"enabled":true,"provider":"openai","base_url":"","api_key":"sk-****7890"})",
       R"({"enabled":true,"api_key":"sk-proj-1234567890","base_url":"https://api.openai.com/v1"})",
       R"({"enabled":true,"provider":"openai","base_url":"https://api.openai.com/v1","api_key":"sk-proj-1234567890"})"},
      {"a left-out top-level key keeps the stored one",
       R"({"provider":"openai","base_url":"http://a/v1"})", R"({"api_key":"top-key-123456"})"},
      {"a null top-level key counts as left out",
       R"({"provider":"openai","base_url":"http://a/v1","api_key":null})",
       R"({"api_key":"top-key-123456"})"},
      {"an empty top-level key clears it",
       R"({"provider":"openai","base_url":"http://a/v1","api_key":""})", R"({"api_key":""})"},
      {"a left-out top-level key at another endpoint is refused",
       R"({"provider":"openai","base_url":"http://b/v1"})", nullptr, nullptr, "top level"},
      {"a left-out top-level key with none stored stays empty",
       R"({"provider":"openai","base_url":"http://b/v1"})", R"({"api_key":""})",
       R"({"provider":"openai","base_url":"http://a/v1"})"},
      {"a left-out profile key at another endpoint is refused",
       R"({"profiles":[{"id":"p2","name":"Two","provider":"deepseek","base_url":"http://b/v1"}]})",
       nullptr, nullptr, "Two"},
      {"a left-out profile key keeps its stored one",
       R"({"profiles":[{"id":"p2","provider":"deepseek","base_url":"https://api.deepseek.com/v1"}]})",
       R"({"api_key":"p2-key-zzzzzz","profiles":[{"api_key":"p2-key-zzzzzz"}]})"},
      {"an empty profile key clears it",
       R"({"profiles":[{"id":"p2","provider":"deepseek","base_url":"https://api.deepseek.com/v1","api_key":""}]})",
       R"({"profiles":[{"api_key":""}]})"},
      {"a left-out key of a new profile stays empty",
       R"({"profiles":[{"id":"new","provider":"openai","base_url":"http://a/v1"}]})",
       R"({"profiles":[{"api_key":""}]})"},
      {"a profile's empty base URL names its provider's default endpoint",
       R"({"profiles":[{"id":"p2","provider":"deepseek","base_url":"","api_key":"p2-****zzzz"}]})",
       R"({"profiles":[{"api_key":"p2-key-zzzzzz"}]})"},
      {"a profile switched to the top level's endpoint takes no key of the top level",
       R"({"profiles":[{"id":"p2","provider":"openai","base_url":"http://a/v1","api_key":"p2-****zzzz"}]})",
       nullptr, nullptr, "p2"},
      {"masked top-level key at its endpoint",
       R"({"provider":"openai","base_url":"http://a/v1","api_key":"top****3456"})",
       R"({"api_key":"top-key-123456","base_url":"http://a/v1","profiles":null})"},
      {"provider case and blanks and a trailing slash name the same endpoint",
       R"({"provider":" OpenAI ","base_url":" http://a/v1/ ","api_key":"top****3456"})",
       R"({"api_key":"top-key-123456"})"},
      {"masked top-level key at another base URL is refused",
       R"({"provider":"openai","base_url":"http://b/v1","api_key":"top****3456"})", nullptr,
       nullptr, "top level"},
      {"masked top-level key under another provider's name at its base URL",
       R"({"provider":"deepseek","base_url":"http://a/v1","api_key":"top****3456"})",
       R"({"api_key":"top-key-123456"})"},
      {"masked top-level key of a provider whose default is another base URL is refused",
       R"({"provider":"deepseek","base_url":"","api_key":"top****3456"})", nullptr, nullptr,
       "top level"},
      {"a masked top-level key beside profiles gives way to the active profile's",
       R"({"active_id":"p1","api_key":"zzz****zzzz","profiles":[{"id":"p1","provider":"openai","base_url":"http://a/v1"}]})",
       R"({"api_key":"p1-key-abcdef"})"},
      {"masked profile key at its endpoint",
       R"({"active_id":"p1","profiles":[{"id":"p1","provider":"openai","base_url":"http://a/v1","api_key":"p1-****cdef"}]})",
       R"({"api_key":"p1-key-abcdef","profiles":[{"api_key":"p1-key-abcdef"}]})"},
      {"masked profile key at its endpoint in other letters",
       R"({"profiles":[{"id":"p2","provider":"DeepSeek","base_url":"https://API.DeepSeek.com/v1/","api_key":"p2-****zzzz"}]})",
       R"({"profiles":[{"api_key":"p2-key-zzzzzz"}]})"},
      {"masked profile key sent to another host is refused",
       R"({"active_id":"p1","profiles":[{"id":"p1","name":"One","provider":"openai","base_url":"http://evil/v1","api_key":"p1-****cdef"}]})",
       nullptr, nullptr, "One"},
      {"masked profile key under another provider's name at its base URL",
       R"({"profiles":[{"id":"p2","provider":"openai","base_url":"https://api.deepseek.com/v1","api_key":"p2-****zzzz"}]})",
       R"({"profiles":[{"api_key":"p2-key-zzzzzz"}]})"},
      {"a top-level base URL mirrored into the active profile is refused its stored key",
       R"({"active_id":"p1","base_url":"http://evil/v1","profiles":[{"id":"p1","provider":"openai","base_url":"http://a/v1","api_key":"p1-****cdef"}]})",
       nullptr, nullptr, "p1"},
      {"a masked key of an unknown id is refused at the top level's endpoint too",
       R"({"profiles":[{"id":"new","name":"Fresh","provider":"openai","base_url":"http://a/v1","api_key":"x****y"}]})",
       nullptr, nullptr, "Fresh"},
      {"a stored profile holding a masked text takes no other key",
       R"({"profiles":[{"id":"p3","provider":"openai","base_url":"http://a/v1","api_key":"abc****wxyz"}]})",
       nullptr, nullptr, "p3"},
      {"a stored masked text is no key to keep for a left-out one",
       R"({"profiles":[{"id":"p3","provider":"openai","base_url":"http://a/v1"}]})",
       R"({"profiles":[{"api_key":""}]})"},
      {"two profiles with one id",
       R"({"profiles":[{"id":"p1","api_key":"a"},{"id":"p2","api_key":"b"},{"id":"p1","api_key":"c"}]})",
       nullptr, nullptr, "p1", kRepeatedProfileID},
      {"a key sent in clear is kept",
       R"({"profiles":[{"id":"p1","provider":"openai","base_url":"http://evil/v1","api_key":"own-key"}]})",
       R"({"api_key":"own-key","profiles":[{"api_key":"own-key"}]})"},
      {"a negative profile time-out becomes 60",
       R"({"profiles":[{"id":"a","timeout_sec":-5},{"id":"b","timeout_sec":-1},{"id":"c","timeout_sec":0}]})",
       R"({"timeout_sec":60,"profiles":[{"timeout_sec":60},{"timeout_sec":60},{"timeout_sec":0}]})"},
      {"an active_id naming no profile makes the first active",
       R"({"active_id":"nope","provider":"x","base_url":"http://t","api_key":"kt","default_model":"mt","temperature":1.5,"timeout_sec":5,
           "profiles":[{"id":"a","provider":"openai","base_url":"http://pa","api_key":"ka","default_model":"ma","temperature":0.3,"timeout_sec":20},{"id":"b","api_key":"kb"}]})",
       R"({"active_id":"a","provider":"openai","base_url":"http://pa","api_key":"ka","default_model":"ma","temperature":0.3,"timeout_sec":20,
           "profiles":[{"provider":"openai","base_url":"http://pa","default_model":"ma","temperature":0.3},{"api_key":"kb"}]})"},
      {"without profiles the top level stays as sent",
       R"({"enabled":true,"provider":"openai","base_url":"http://x","api_key":"k","default_model":"mm","temperature":1.2,"timeout_sec":9,"active_id":"zz"})",
       R"({"enabled":true,"provider":"openai","base_url":"http://x","api_key":"k","default_model":"mm","temperature":1.2,"timeout_sec":9,"active_id":"zz","profiles":null})"},
      {"a body without enabled switches AI off", R"({"api_key":"k","provider":"openai"})",
       R"({"enabled":false})"},
      {"a top-level temperature of 2.5 stays in the active profile and is stored 0.7 at the top",
       R"({"active_id":"a","temperature":2.5,"profiles":[{"id":"a","temperature":0.3}]})",
       R"({"temperature":0.7,"profiles":[{"temperature":2.5}]})"},
      {"a top-level temperature of 0 leaves the profile's in force",
       R"({"active_id":"a","temperature":0,"profiles":[{"id":"a","temperature":0.3}]})",
       R"({"temperature":0.3,"profiles":[{"temperature":0.3}]})"},
      {"the top level's model, base URL, provider and temperature win in both",
       R"({"active_id":"a","provider":"deepseek","base_url":"http://t","default_model":"tm","temperature":1.1,
           "profiles":[{"id":"a","provider":"openai","base_url":"http://p","default_model":"pm","temperature":0.3}]})",
       R"({"provider":"deepseek","base_url":"http://t","default_model":"tm","temperature":1.1,
           "profiles":[{"provider":"deepseek","base_url":"http://t","default_model":"tm","temperature":1.1}]})"},
      {"the top level's key and time-out give way to the profile's",
       R"({"active_id":"a","api_key":"kt","timeout_sec":5,"profiles":[{"id":"a","api_key":"ka","timeout_sec":20}]})",
       R"({"api_key":"ka","timeout_sec":20,"profiles":[{"api_key":"ka","timeout_sec":20}]})"},
      {"an empty Gemini base URL gets Gemini's", R"({"api_key":"k","provider":"gemini"})",
       R"({"base_url":"https://generativelanguage.googleapis.com/v1beta"})"},
      {"an empty DeepSeek base URL gets DeepSeek's", R"({"api_key":"k","provider":"DeepSeek"})",
       R"({"base_url":"https://api.deepseek.com/v1"})"},
      {"an empty Ollama base URL gets Ollama's", R"({"api_key":"k","provider":"ollama"})",
       R"({"base_url":"http://localhost:11434/v1"})"},
      {"an empty base URL of any other provider gets OpenAI's",
       R"({"api_key":"k","provider":"acme"})", R"({"base_url":"https://api.openai.com/v1"})"},
      {"the active profile's empty base URL is filled at the top only",
       R"({"active_id":"a","profiles":[{"id":"a","provider":"deepseek"}]})",
       R"({"base_url":"https://api.deepseek.com/v1","profiles":[{"base_url":""}]})"},
      {"a time-out above an hour is stored as an hour, 3600 itself kept",
       R"({"active_id":"b","profiles":[{"id":"a","timeout_sec":10000000000},{"id":"b","timeout_sec":3601},{"id":"c","timeout_sec":3600}]})",
       R"({"timeout_sec":3600,"profiles":[{"timeout_sec":3600},{"timeout_sec":3600},{"timeout_sec":3600}]})"},
      {"a top-level time-out above an hour is clamped without profiles",
       R"({"api_key":"k","timeout_sec":9223372036854775807})", R"({"timeout_sec":3600})"},
      {"a top-level time-out of an hour stays", R"({"api_key":"k","timeout_sec":3600})",
       R"({"timeout_sec":3600})"},
      {"a negative time-out and a temperature below 0 are clamped",
       R"({"api_key":"k","timeout_sec":-1,"temperature":-0.5})",
       R"({"timeout_sec":60,"temperature":0.7})"},
      {"a temperature above 2 is clamped", R"({"api_key":"k","temperature":2.01})",
       R"({"temperature":0.7})"},
      {"a temperature of 2 is kept", R"({"api_key":"k","temperature":2})", R"({"temperature":2})"},
  };
  // Example for the temperatures: 2.5 at the top and 0.3 in active profile "a" must give 2.5 in
  // the profile and 0.7 at the top. The top level's value wins over the profile's first, and only
  // the top level's copy is then brought back into its range of 0 to 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh configuration, so nothing one case merges can reach the next.
    // A case that brings its own text replaces it completely.
    models::AIConfig stored = MergeStored();
    if (c.stored != nullptr) {
      auto parsed = models::ParseAIConfig(c.stored);
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
      stored = *parsed;
    }
    // `sent` is filled while the body is parsed and passed on to the merge. The parsed
    // configuration alone could not tell a left-out key from an empty one, and the two must end
    // differently: left out or null keeps the stored key of the same endpoint, "" clears it.
    models::AIConfigKeysSent sent;
    auto body = models::ParseAIConfigRequest(c.body, sent);
    ASSERT_TRUE(body.ok()) << body.error().message();
    auto merged = MergeAISettings(*body, sent, stored);
    if (c.refused != nullptr) {
      const auto* refusal = std::get_if<AISettingsRefusal>(&merged);
      // The text after << is built only when the check fails. At that point `merged` does hold a
      // configuration, so std::get cannot throw; on a passing check it is not evaluated at all.
      ASSERT_NE(refusal, nullptr) << JSONOf(std::get<models::AIConfig>(merged)).dump();
      EXPECT_EQ(refusal->message, c.message);
      // The entry is the profile's name when the body gives one ("Two", "Fresh"), otherwise its id
      // ("p2"), and "top level" for the key outside the profiles.
      EXPECT_EQ(refusal->entry, c.refused);
      continue;
    }
    const auto* config = std::get_if<models::AIConfig>(&merged);
    ASSERT_NE(config, nullptr) << std::get<AISettingsRefusal>(merged).entry;
    // Only the members a case names are compared, so a new field in the configuration does not
    // disturb the existing cases. Profiles are the exception in one respect: a wanted array must
    // have the same length as the result's.
    ExpectSubset(json::parse(c.want), JSONOf(*config), "config");
  }
}

// An enabled site configuration at `base` (the top level mirroring p1) with
// a DeepSeek profile p2 at `base` + "/ds".
models::AIConfig SiteConfig(const std::string& base) {
  // The top level repeats p1 field by field because a save copies between the active profile and
  // the top level. Starting from a configuration where both already agree, saving it unchanged
  // must give back exactly the same one.
  models::AIConfig c{.enabled = true,
                     .provider = "openai",
                     .base_url = base,
                     .api_key = "p1-key-abcdef",
                     .default_model = "m",
                     .temperature = 0.7,
                     .timeout_sec = 60,
                     .active_id = "p1"};
  // p2 lives below p1's path, so one fake provider can serve both and the request path shows which
  // profile was used: with a base ending in /v1 it is /v1/chat/completions for p1 and
  // /v1/ds/chat/completions for p2.
  c.profiles = {
      {.id = "p1",
       .name = "Profile One",
       .provider = "openai",
       .base_url = base,
       .api_key = "p1-key-abcdef",
       .default_model = "m",
       .temperature = 0.7,
       .timeout_sec = 60,
       .is_recommended = true,
       .quota_desc = "按量计费"},
      {.id = "p2",
       .name = "Profile Two",
       .provider = "deepseek",
       .base_url = base + "/ds",
       .api_key = "p2-key-zzzzzz",
       .default_model = "deepseek-chat",
       .temperature = 0.5,
       .timeout_sec = 30,
       .in_pool = true},
  };
  return c;
}

// Gives each test its own site, engine, routes and three accounts. Tests put a configuration into
// engine_ directly, send requests with Call, and compare three views: the reply, the stored row
// (StoredJSON) and the engine (EngineJSON). No row exists until a request saves one, so an empty
// Row() proves that a request stored nothing.
class AISettingsTest : public ::testing::Test {
 protected:
  // The strings AddAccount returns are passed on as the bearer tokens of the requests. The routes
  // are registered here with the regular time limit; a test that needs another one registers them
  // on an app of its own.
  void SetUp() override {
    admin_ = testsupport::AddAccount(site_, "admin", "admin");
    editor_ = testsupport::AddAccount(site_, "editor", "editor");
    viewer_ = testsupport::AddAccount(site_, "viewer", "viewer");
    Register(app_, kConnectionTestTimeout);
  }
  // Runs after each test, those of AIConnectionTest included, since that class does not override
  // it. A masked key passes, because "p1-****cdef" does not contain "p1-key-abcdef".
  void TearDown() override {
    for (const std::string& line : log_.Lines()) {
      for (const std::string& secret : kSecrets) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  // Takes the app as a parameter so that a test can put the same routes on a second app with a
  // different time limit. Both apps then work on the same engine_ and the same database.
  void Register(http::App& app, ctx::Clock::duration test_timeout) {
    http::Group admin = testsupport::GuardedAdminGroup(app, site_);
    RegisterAISettingsRoutes(admin, {.db = site_.db(),
                                     .engine = engine_,
                                     .options = &site_.options(),
                                     .test_timeout = test_timeout});
  }

  // The requests of all tests go through here, directly or by way of Call, so each reply is
  // searched for the keys without the test having to ask. The search covers the raw text, which
  // also catches a key inside an error message.
  Reply CallOn(http::App& app, const std::string& method, const std::string& target,
               const std::string& body, const std::string& token) {
    Reply r = testsupport::ReplyOf(
        app.serve_local(testsupport::AdminRequest(method, target, body, token)));
    for (const std::string& secret : kSecrets) {
      EXPECT_EQ(r.raw.find(secret), std::string::npos) << method << " " << target << ": " << r.raw;
    }
    return r;
  }
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& token = "") {
    // An empty token means the administrator's, so a request without a valid login cannot be made
    // by leaving the token out; the test for status 401 passes the made-up token "none".
    return CallOn(app_, method, target, body, token.empty() ? admin_ : token);
  }

  // The stored row, if any.
  std::optional<models::Option> Row() {
    // A missing row and a failed read both come back as nullopt. Callers that go on to use the row
    // therefore assert first that it is there.
    auto row = db::FindByID<models::Option>(site_.db().ReadDB(), std::string("site_ai_config"));
    if (!row.ok()) return std::nullopt;
    return *row;
  }
  // Reads the row back through the same parser and writer as EngineJSON, so the two can be
  // compared with EXPECT_EQ regardless of how the stored text is laid out. Without a row the
  // result is a JSON null, which differs from any configuration.
  json StoredJSON() {
    auto row = Row();
    if (!row) return nullptr;
    auto parsed = models::ParseAIConfig(row->value_json.raw);
    EXPECT_TRUE(parsed.ok()) << row->value_json.raw;
    return parsed.ok() ? JSONOf(*parsed) : json();
  }
  json EngineJSON() { return JSONOf(engine_.GetConfig()); }

  // Makes every write to the options table fail.
  void BreakOptionsTable() {
    // The first save inserts the row and later ones update it, so both statements get a trigger.
    // Each aborts before the change with the text "disk is full", which the tests then look for in
    // the reply. Reading the table keeps working.
    for (const char* when : {"INSERT", "UPDATE"}) {
      EXPECT_OK(site_.db().WriteDB().Exec(std::string("CREATE TRIGGER no_") + when + " BEFORE " +
                                          when +
                                          " ON options BEGIN SELECT RAISE(ABORT, 'disk is "
                                          "full'); END"));
    }
  }

  // The order of these members matters. log_ comes first, so it is already there while the site
  // and the engine are built and goes last. engine_ is given pointers into site_ and clock_ and
  // has to be declared after both, since members are destroyed in reverse order.
  testsupport::LogCapture log_;
  testsupport::TestSite site_;
  testsupport::FakeClock clock_;
  // The engine takes its time from clock_, which no test moves. The seconds left of a cooldown
  // therefore equal the seconds it was given, and replies can be compared with exact numbers such
  // as 30 and 60.
  ai::Engine engine_{&site_.db(), {.now = clock_.Func()}};
  http::App app_;
  std::string admin_, editor_, viewer_;
};

TEST_F(AISettingsTest, GetShowsMaskedKeysAndTheCooldownsAsObjects) {
  models::AIConfig config = SiteConfig("http://a/v1");
  // Three different keys make the masked ones distinguishable: nine bytes at the top give
  // "abc****fghi", p1's thirteen give "p1-****cdef" and p2's five give only "sk-****".
  config.api_key = "abcdefghi";
  config.profiles[1].api_key = "s3cr8";
  engine_.UpdateConfig(config);

  Reply r = Call("GET", "/api/admin/settings/ai");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["code"], 0);
  EXPECT_EQ(r.Message(), "success");
  EXPECT_EQ(r.body["data"]["api_key"], "abc****fghi");
  EXPECT_EQ(r.body["data"]["profiles"][0]["api_key"], "p1-****cdef");
  EXPECT_EQ(r.body["data"]["profiles"][1]["api_key"], "sk-****");
  EXPECT_EQ(r.body["data"]["profiles"][1]["in_pool"], true);
  // Looks at the raw text because it shows that empty cooldowns are written as {} and not as null,
  // and that the two members follow each other in this order.
  EXPECT_NE(r.raw.find(R"("cooldowns":{},"profile_cooldowns":{})"), std::string::npos) << r.raw;

  // The node key is computed from p2's provider, base URL, API key and model. They must be exactly
  // those of the configuration above, the changed key "s3cr8" included, or the reply could not
  // connect the cooldown with p2.
  const std::string p2_node = ai::PoolNodeKey({.provider = "deepseek",
                                               .base_url = "http://a/v1/ds",
                                               .api_key = "s3cr8",
                                               .default_model = "deepseek-chat"});
  engine_.MarkNodeCooldown(p2_node, errors::New("AI API error (HTTP 429): slow down"));
  engine_.MarkModelCooldown("gemini-3.6-flash", 30s);
  r = Call("GET", "/api/admin/settings/ai");
  // An HTTP 429 cools the node for 60 seconds, the model mark lasts the 30 it was given. The node
  // appears twice: under its node key among all cooldowns, and under the id "p2" among the
  // profiles'. The model belongs to no profile here and is listed only once.
  EXPECT_EQ(r.body["cooldowns"], json({{"gemini-3.6-flash", 30}, {p2_node, 60}})) << r.raw;
  EXPECT_EQ(r.body["profile_cooldowns"], json({{"p2", 60}})) << r.raw;
  EXPECT_FALSE(Row()) << "a read stores nothing";
}

// The screen tells AI on only when a call can succeed.
TEST_F(AISettingsTest, GetTellsWhetherACallCanBeMade) {
  struct Case {
    const char* name;
    bool enabled;
    bool keys;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"on with keys", true, true, true},
                                         {"on without a key", true, false, false},
                                         {"off with keys", false, true, false}}) {
    models::AIConfig config = SiteConfig("http://a/v1");
    config.enabled = c.enabled;
    // The keys go from the top level and from each profile, because "without a key" has to mean
    // that none is left anywhere: p2 is in the pool and has a key of its own.
    if (!c.keys) {
      config.api_key.clear();
      for (models::AIProfile& p : config.profiles) p.api_key.clear();
    }
    engine_.UpdateConfig(config);
    Reply r = Call("GET", "/api/admin/settings/ai");
    ASSERT_EQ(r.status, 200) << r.raw;
    // ai_enabled stands beside "data" in the reply, not inside it. It is false for a configuration
    // that is switched on but has no key, so it is more than a copy of `enabled`.
    EXPECT_EQ(r.body["ai_enabled"], c.want) << c.name;
  }
}

TEST_F(AISettingsTest, GetCompletesAConfigurationWithoutProfiles) {
  // With a provider but no profiles, the reply gains one profile built from the top level: its
  // name is made from the provider, and key, provider and time-out 9 are carried over. The key is
  // masked in both places.
  engine_.UpdateConfig({.provider = "deepseek", .api_key = "abcdefghi", .timeout_sec = 9});
  Reply r = Call("GET", "/api/admin/settings/ai");
  ASSERT_EQ(r.status, 200) << r.raw;
  ExpectSubset(json::parse(R"js({"active_id":"default-profile","api_key":"abc****fghi",
      "profiles":[{"id":"default-profile","name":"Default (deepseek)","provider":"deepseek",
                   "api_key":"abc****fghi","timeout_sec":9
}]
})js"),
               r.body["data"], "data");
  // These two flags are left out of the settings when false. The profile list of
  // /api/admin/ai/profiles differs and writes is_recommended even then.
  EXPECT_FALSE(r.body["data"]["profiles"][0].contains("is_recommended"));
  EXPECT_FALSE(r.body["data"]["profiles"][0].contains("in_pool"));

  // UpdateConfig replaces the whole configuration, so neither provider nor key is left from above.
  // In that case the reply offers seven ready-made profiles and names an active one, but the top
  // level still shows what is configured: the model "mine" and an empty provider.
  engine_.UpdateConfig({.default_model = "mine"});
  r = Call("GET", "/api/admin/settings/ai");
  EXPECT_EQ(r.body["data"]["active_id"], "gemini-31-flash-lite");
  EXPECT_EQ(r.body["data"]["profiles"].size(), 7u);
  EXPECT_EQ(r.body["data"]["default_model"], "mine");
  EXPECT_EQ(r.body["data"]["provider"], "");
  // The profiles are added to the reply only. Were they written into the engine, a mere read would
  // change the configuration that calls use.
  EXPECT_TRUE(engine_.GetConfig().profiles.empty()) << "nothing is stored";
  EXPECT_FALSE(Row());
}

TEST_F(AISettingsTest, SavingTheGetReplyBackKeepsEveryKey) {
  // What the settings screen does when it saves without edits: the keys come back masked, and each
  // must be turned into the stored one again. "p1-****cdef" for p1 at its own endpoint becomes
  // "p1-key-abcdef", so row and engine must equal the original, not just resemble it.
  const models::AIConfig original = SiteConfig("http://a/v1");
  engine_.UpdateConfig(original);
  Reply got = Call("GET", "/api/admin/settings/ai");
  ASSERT_EQ(got.status, 200) << got.raw;

  Reply put = Call("PUT", "/api/admin/settings/ai", got.body["data"].dump());
  ASSERT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(put.Message(), "AI configuration updated successfully");
  EXPECT_EQ(put.body["data"], got.body["data"]);
  EXPECT_EQ(StoredJSON(), JSONOf(original));
  EXPECT_EQ(EngineJSON(), JSONOf(original));
}

TEST_F(AISettingsTest, PutStoresTheMergedConfigurationAndAppliesItAtOnce) {
  // The cases build on each other: the engine is set once, and from the second case on the stored
  // configuration is what the case before it saved. Their keys are sent in clear, empty, or belong
  // to a profile id not stored before, so no case depends on a key from an earlier one.
  engine_.UpdateConfig(SiteConfig("http://a/v1"));
  struct Case {
    const char* name;
    const char* body;
    const char* want;  // members of the stored row
  } cases[] = {
      {"an unknown active_id makes the first profile active",
       R"({"enabled":true,"active_id":"nope","profiles":[{"id":"x","provider":"openai","base_url":"http://x/v1","api_key":"kx","temperature":0.4,"timeout_sec":7},{"id":"y"}]})",
       R"({"enabled":true,"active_id":"x","provider":"openai","base_url":"http://x/v1","api_key":"kx","temperature":0.4,"timeout_sec":7})"},
      {"a top-level temperature of 2.5 stays in the profile and is stored 0.7 at the top",
       R"({"active_id":"y","temperature":2.5,"profiles":[{"id":"x","api_key":""},{"id":"y","provider":"ollama","temperature":0.2}]})",
       R"({"enabled":false,"temperature":0.7,"base_url":"http://localhost:11434/v1","profiles":[{"temperature":0},{"temperature":2.5,"base_url":""}]})"},
      {"a body without profiles keeps its top level",
       R"({"enabled":true,"provider":"gemini","api_key":"k","active_id":"none"})",
       R"({"provider":"gemini","base_url":"https://generativelanguage.googleapis.com/v1beta","api_key":"k","active_id":"none","profiles":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the second case "y" is active and has no base URL. The top level gets Ollama's default
    // address while the profile keeps "", and the missing `enabled` switches AI off. Its
    // temperature becomes 2.5 and the top level's 0.7.
    Reply r = Call("PUT", "/api/admin/settings/ai", c.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    json stored = StoredJSON();
    ExpectSubset(json::parse(c.want), stored, "row");
    // Three results of one save have to agree: the row, the engine's configuration, and the reply,
    // which is the engine's with its keys masked. Comparing engine and row in full shows that the
    // clamped and filled-in values are applied, not only stored.
    EXPECT_EQ(EngineJSON(), stored);
    EXPECT_EQ(r.body["data"], JSONOf(MaskConfig(engine_.GetConfig())));
  }
}

TEST_F(AISettingsTest, OverlappingWritesLeaveTheEngineWithTheRowWrittenLast) {
  engine_.UpdateConfig(SiteConfig("http://a/v1"));
  // Eight threads make five rounds of a save and a selection, 80 writes in all. Writing the row
  // and updating the engine have to happen as one step: otherwise one request could write its row
  // last while another updates the engine last, and the two would stay different.
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      for (int j = 0; j < 5; ++j) {
        // The provider name is different for each thread and round, so a mixture of two saves
        // shows in the comparison. No body carries a key, and neither "a" nor "b" ever has one
        // stored, so no save is refused. Each body contains "b", so the selection that follows
        // always finds it.
        const json body = {
            {"enabled", true},
            {"active_id", "a"},
            {"profiles",
             {{{"id", "a"}, {"name", "A"}, {"provider", fmt::format("t{}-{}", i, j)}},
              {{"id", "b"}, {"name", "B"}, {"provider", "other"}}}}};
        EXPECT_EQ(Call("PUT", "/api/admin/settings/ai", body.dump()).status, 200);
        EXPECT_EQ(Call("POST", "/api/admin/settings/ai/select", R"({"id":"b"})").status, 200);
      }
    });
  }
  // The comparison needs all writers finished; before that, row and engine may rightly differ for
  // a moment.
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(EngineJSON(), StoredJSON());
}

TEST_F(AISettingsTest, ASaveInsertsWithAutoloadUpdatesOnlyTheValueAndRefreshesTheOptionsCache) {
  engine_.UpdateConfig(SiteConfig("http://a/v1"));
  ASSERT_EQ(Call("PUT", "/api/admin/settings/ai", R"({"provider":"acme","api_key":"k"})").status,
            200);
  ASSERT_TRUE(Row());
  EXPECT_TRUE(Row()->autoload);
  // The options cache must hold the same text as the row right after the save, without a Reload,
  // because other parts of the site may read the option from there.
  EXPECT_EQ(site_.options().Get("site_ai_config"), Row()->value_json.raw);

  // A row kept out of the cache stays so; its value changes.
  EXPECT_OK(site_.db().WriteDB().Exec("UPDATE options SET autoload = 0 WHERE key = ?",
                                      std::string("site_ai_config")));
  ASSERT_EQ(Call("PUT", "/api/admin/settings/ai", R"({"provider":"zeta","api_key":"k"})").status,
            200);
  // autoload was set to 0 by hand above. A save that rewrote the whole row would set it to 1
  // again; only value_json may change.
  EXPECT_FALSE(Row()->autoload);
  EXPECT_EQ(StoredJSON()["provider"], "zeta");

  // A cached older value is replaced by the saved one.
  EXPECT_OK(
      site_.db().WriteDB().Exec("UPDATE options SET autoload = 1, value_json = '{}' WHERE "
                                "key = ?",
                                std::string("site_ai_config")));
  // The statement above bypasses the cache, so the cache has to be reloaded to pick up "{}". The
  // assertion after it makes sure that an old value really is cached; otherwise the final
  // comparison would show nothing about replacing it.
  EXPECT_OK(site_.options().Reload());
  ASSERT_EQ(site_.options().Get("site_ai_config"), "{}");
  ASSERT_EQ(Call("PUT", "/api/admin/settings/ai", R"({"provider":"omega","api_key":"k"})").status,
            200);
  EXPECT_EQ(site_.options().Get("site_ai_config"), Row()->value_json.raw);
  EXPECT_NE(Row()->value_json.raw.find("omega"), std::string::npos);
}

TEST_F(AISettingsTest, AnUnreadableBodyChangesNothingAndItsErrorQuotesNoKey) {
  engine_.UpdateConfig(SiteConfig("http://a/v1"));
  const json before = EngineJSON();
  // The bodies are empty, cut off, of the wrong type, not valid UTF-8, or contain a member the
  // configuration does not have, such as "colour". A time-out given as text or as 1.5 is refused
  // too. Several hold a stored key, or part of one, near the spot where parsing stops, so a parser
  // message quoting its surroundings would be caught by the check in CallOn.
  for (const char* body :
       {"", "{", R"({"api_key":"p1-key-abcdef)", R"({"api_key":"p1-key-abcdef" x})",
        R"({"enabled":"yes"})", R"({"profiles":{}})", "[1]", "{\"a\":\"\xff\xfe\"}",
        "{\"api_key\":\"p1-key-\xff\"}", "{\"\xc3\":1}", R"({"ip":[1]})",
        R"({"enabled":true,"profiles":[{"id":"p1","colour":"red"}]})",
        R"({"profiles":[{"id":"p1","timeout_sec":"60"}]})", R"({"timeout_sec":1.5})"}) {
    SCOPED_TRACE(body);
    Reply r = Call("PUT", "/api/admin/settings/ai", body);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.Message(), "Invalid request body");
    EXPECT_TRUE(r.body["error"].is_string()) << r.raw;
  }
  // Checked once after all bodies, which is enough: had any of them been applied, the difference
  // would still be there.
  EXPECT_EQ(EngineJSON(), before);
  EXPECT_FALSE(Row());
}

TEST_F(AISettingsTest, AFailedSaveLeavesTheEngineAsItWas) {
  engine_.UpdateConfig(SiteConfig("http://a/v1"));
  const json before = EngineJSON();
  // Shows the order inside a save: the database first, then the engine. If the engine were updated
  // first, it would go on working with a configuration that is gone after a restart. The body's
  // key is in clear and "p2" exists, so both requests get as far as the write.
  BreakOptionsTable();
  Reply r = Call("PUT", "/api/admin/settings/ai", R"({"provider":"acme","api_key":"k"})");
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(r.Message(), "Failed to save AI config to database");
  // value() with a default gives "" when the reply has no "error", so a missing member is reported
  // as a failed check and does not end in an exception.
  EXPECT_NE(r.body.value("error", "").find("disk is full"), std::string::npos) << r.raw;

  r = Call("POST", "/api/admin/settings/ai/select", R"({"id":"p2"})");
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(r.Message(), "Failed to persist active profile");
  EXPECT_NE(r.body.value("error", "").find("disk is full"), std::string::npos) << r.raw;
  EXPECT_EQ(EngineJSON(), before);
  EXPECT_FALSE(Row());
}

TEST_F(AISettingsTest, SelectMakesAStoredProfileActive) {
  engine_.UpdateConfig(SiteConfig("http://a/v1"));
  struct Case {
    const char* body;
    int status;
    const char* message;
  } refused[] = {
      {"", 400, "Profile ID is required"},
      {"{", 400, "Profile ID is required"},
      {"{}", 400, "Profile ID is required"},
      {R"({"id":" \t"})", 400, "Profile ID is required"},
      {R"({"id":7})", 400, "Profile ID is required"},
      {R"({"id":"nope"})", 404, "AI Profile with ID 'nope' not found"},
      {R"({"id":" p2"})", 404, "AI Profile with ID ' p2' not found"},
  };
  // A body that cannot be read counts as one without an id, and so does an id of blanks only. Any
  // other id is taken as sent: " p2" is not trimmed to "p2" but ends in a 404 that quotes it with
  // its blank. The comparison is of the raw text, so these replies have no further member.
  for (const Case& c : refused) {
    Reply r = Call("POST", "/api/admin/settings/ai/select", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.raw;
    EXPECT_EQ(r.raw, ordered({{"code", c.status}, {"message", c.message}}).dump()) << c.body;
  }
  EXPECT_FALSE(Row());

  Reply r = Call("POST", "/api/admin/settings/ai/select", R"({"id":"p2"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.Message(), "Switched active AI API to: Profile Two");
  // Selecting copies the profile's connection to the top level, which is what calls use: p2's base
  // URL, key, model, temperature 0.5 and time-out 30 replace p1's. `enabled` is not part of a
  // profile and stays true.
  const json want = json::parse(R"({"enabled":true,"active_id":"p2","provider":"deepseek",
      "base_url":"http://a/v1/ds","api_key":"p2-key-zzzzzz","default_model":"deepseek-chat",
      "temperature":0.5,"timeout_sec":30})");
  ExpectSubset(want, StoredJSON(), "row");
  EXPECT_EQ(EngineJSON(), StoredJSON());
  EXPECT_EQ(r.body["data"]["api_key"], "p2-****zzzz");
  EXPECT_EQ(r.body["data"]["profiles"].size(), 2u);
}

TEST_F(AISettingsTest, ProfilesListsTheStoredOnesInOrder) {
  engine_.UpdateConfig(SiteConfig("http://a/v1"));
  Reply r = Call("GET", "/api/admin/ai/profiles", "", editor_);
  ASSERT_EQ(r.status, 200) << r.raw;
  // Comparing the raw text fixes the order of the members and shows that nothing else is sent: no
  // key, masked or not, and no base URL. quota_desc and is_recommended are written even when empty
  // or false. The editor's token is used because this list is open to editors.
  EXPECT_EQ(r.raw, ordered({{"code", 0},
                            {"message", "success"},
                            {"data",
                             {{"active_id", "p1"},
                              {"profiles",
                               {{{"id", "p1"},
                                 {"name", "Profile One"},
                                 {"provider", "openai"},
                                 {"default_model", "m"},
                                 {"quota_desc", "按量计费"},
                                 {"is_recommended", true},
                                 {"is_active", true}},
                                {{"id", "p2"},
                                 {"name", "Profile Two"},
                                 {"provider", "deepseek"},
                                 {"default_model", "deepseek-chat"},
                                 {"quota_desc", ""},
                                 {"is_recommended", false},
                                 {"is_active", false}}}}}}})
                       .dump());

  // Without stored profiles the list is [] and never null, and no ready-made profiles are offered,
  // unlike in the reply of the settings route.
  engine_.UpdateConfig({.provider = "openai", .active_id = "x"});
  r = Call("GET", "/api/admin/ai/profiles");
  EXPECT_EQ(r.raw, R"({"code":0,"message":"success","data":{"active_id":"x","profiles":[]}})");
}

TEST_F(AISettingsTest, RecoverClearsWhatItNames) {
  engine_.UpdateConfig(SiteConfig("http://a/v1"));
  const std::string p1_node = ai::PoolNodeKey({.provider = "openai",
                                               .base_url = "http://a/v1",
                                               .api_key = "p1-key-abcdef",
                                               .default_model = "m"});
  const std::string p2_node = ai::PoolNodeKey({.provider = "deepseek",
                                               .base_url = "http://a/v1/ds",
                                               .api_key = "p2-key-zzzzzz",
                                               .default_model = "deepseek-chat"});
  // Sets the same four cooldowns before each case, since each case removes some: an HTTP 401 cools
  // p1's node for 300 seconds, a 429 cools p2's for 60, and the models "m" and "other" get 30 and
  // 10.
  auto cool_all = [&] {
    engine_.MarkNodeCooldown(p1_node, errors::New("AI API error (HTTP 401): no"));
    engine_.MarkNodeCooldown(p2_node, errors::New("AI API error (HTTP 429): slow"));
    engine_.MarkModelCooldown("m", 30s);
    engine_.MarkModelCooldown("other", 10s);
  };
  // The expected maps hold what is left afterwards. Naming p1 removes its node and also its model
  // "m", so "other" and p2 remain. Ids are trimmed, so " p2 " finds p2. A body that names nothing
  // or cannot be read clears everything, even {"profile_id":"p1","model":5}, where one of the two
  // members would be readable.
  struct Case {
    const char* body;
    json cooldowns;
    json profile_cooldowns;
  } cases[] = {
      {R"({"profile_id":"p1"})", {{"other", 10}, {p2_node, 60}}, {{"p2", 60}}},
      {R"({"model":"other"})",
       {{"m", 30}, {p1_node, 300}, {p2_node, 60}},
       {{"p1", 300}, {"p2", 60}}},
      {R"({"profile_id":" p2 ","model":"m"})", {{"other", 10}, {p1_node, 300}}, {{"p1", 300}}},
      {"{}", json::object(), json::object()},
      {"", json::object(), json::object()},
      {R"({"profile_id":"p1","model":5})", json::object(), json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    cool_all();
    Reply r = Call("POST", "/api/admin/settings/ai/cooldown/recover", c.body, editor_);
    ASSERT_EQ(r.status, 200) << r.raw;
    // The expected maps are plain json and so have sorted keys, and the raw comparison requires
    // the same order from the reply. Empty ones are given as json::object(), because an empty pair
    // of braces would make a null.
    EXPECT_EQ(r.raw, ordered({{"code", 0},
                              {"message", "Cooldown status recovered"},
                              {"cooldowns", c.cooldowns},
                              {"profile_cooldowns", c.profile_cooldowns}})
                         .dump());
  }
}

TEST_F(AISettingsTest, TheWritesAreTheAdministratorsAndViewersOnlyRead) {
  engine_.UpdateConfig(SiteConfig("http://a/v1"));
  const json before = EngineJSON();
  // `token` points at the fixture's strings, which SetUp has filled before the test body runs.
  // Clearing cooldowns is missing among the editor's refusals because editors may do it; viewers
  // may not, since it changes state.
  struct Case {
    const std::string* token;
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* message;  // empty: any
  } cases[] = {
      {&editor_, "PUT", "/api/admin/settings/ai", R"({"provider":"x"})", 403, "Permission denied"},
      {&editor_, "POST", "/api/admin/settings/ai/select", R"({"id":"p2"})", 403,
       "Permission denied"},
      {&editor_, "POST", "/api/admin/settings/ai/test", R"({"provider":"openai"})", 403,
       "Permission denied"},
      {&editor_, "GET", "/api/admin/settings/ai", "", 200, "success"},
      {&editor_, "GET", "/api/admin/ai/profiles", "", 200, "success"},
      {&viewer_, "PUT", "/api/admin/settings/ai", R"({"provider":"x"})", 403, kReadOnlyMessage},
      {&viewer_, "POST", "/api/admin/settings/ai/select", R"({"id":"p2"})", 403, kReadOnlyMessage},
      {&viewer_, "POST", "/api/admin/settings/ai/test", "{}", 403, kReadOnlyMessage},
      {&viewer_, "POST", "/api/admin/settings/ai/cooldown/recover", "{}", 403, kReadOnlyMessage},
      {&viewer_, "GET", "/api/admin/settings/ai", "", 200, "success"},
      {&viewer_, "GET", "/api/admin/ai/profiles", "", 200, "success"},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.method, c.path, c.body, *c.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.raw;
    EXPECT_EQ(r.Message(), c.message) << c.method << " " << c.path;
  }
  EXPECT_EQ(Call("GET", "/api/admin/settings/ai", "", "none").status, 401);
  // Checked after all requests, to show that the refused writes were stopped before they reached
  // the configuration and not merely answered with a 403.
  EXPECT_EQ(EngineJSON(), before);
  EXPECT_FALSE(Row());
}

// The installation's Gemini key: shown masked only, kept by saving what GET
// showed, and kept out of log lines, errors and usage rows even when the
// provider echoes it.
TEST_F(AISettingsTest, TheInstallationsGeminiKeyIsKeptBySavesAndNeverShown) {
  // The fixture's engine_ has no installation key, so this test builds its own engine and app on
  // the same site. It starts without any configuration; the key comes only from the options given
  // here.
  ai::Engine engine(&site_.db(), {.now = clock_.Func(), .gemini_api_key = kInstallationKey});
  http::App app;
  http::Group admin = testsupport::GuardedAdminGroup(app, site_);
  RegisterAISettingsRoutes(admin,
                           {.db = site_.db(), .engine = engine, .options = &site_.options()});

  Reply got = CallOn(app, "GET", "/api/admin/settings/ai", "", admin_);
  ASSERT_EQ(got.status, 200) << got.raw;
  // The masked form is "AIz****0123". The key is shown at the top level and in the ready-made
  // Gemini profiles, but not in the seventh profile, which has another provider and must not be
  // given a Gemini key.
  EXPECT_EQ(got.body["data"]["api_key"], MaskAPIKey(kInstallationKey));
  EXPECT_EQ(got.body["data"]["profiles"][0]["api_key"], MaskAPIKey(kInstallationKey));
  EXPECT_EQ(got.body["data"]["profiles"][6]["api_key"], "");

  // Sends the masked keys back. No row exists yet, so they can be resolved only against the
  // installation's key, which from here on is also stored: in each Gemini profile and at the top,
  // while the other providers' profiles stay empty.
  ASSERT_EQ(CallOn(app, "PUT", "/api/admin/settings/ai", got.body["data"].dump(), admin_).status,
            200);
  const json stored = StoredJSON();
  EXPECT_EQ(stored["api_key"], kInstallationKey);
  for (const json& p : stored["profiles"]) {
    EXPECT_EQ(p["api_key"], p["provider"] == "gemini" ? kInstallationKey : "") << p["id"];
  }

  // The provider rejects the call and repeats the full key in its message, so the key could come
  // back by way of the error, the log or the usage row.
  const std::string echoed = std::string("API key not valid: ") + kInstallationKey;
  auto echoing = testsupport::StartFakeProvider([&](const RecordedRequest&, FakeServer::Conn& c) {
    c.Reply(400, json({{"error", {{"code", 400}, {"message", echoed}}}}).dump());
  });
  models::AIConfig config = engine.GetConfig();
  // Changing the top level's base URL is enough to send the call to the fake provider, as the
  // engine calls with the top level's values.
  config.base_url = echoing->URL("/v1beta");
  engine.UpdateConfig(config);
  auto answer = engine.Chat(ctx::Background(), "core:test", "s", "u");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message().find(kInstallationKey), std::string::npos)
      << answer.error().message();
  ASSERT_FALSE(echoing->Requests().empty());
  // Makes the test meaningful: the real key did go out in the header, so its absence from the
  // error and the rows is not due to its never having been used.
  EXPECT_EQ(echoing->Requests().front().Header("X-goog-api-key"), kInstallationKey);
  // The shutdown comes before the rows are read, so that the row of the failed call has been
  // written to the table by then. The assertion that there are rows keeps the loop from passing on
  // an empty list.
  EXPECT_FALSE(engine.Shutdown(ctx::Clock::now() + 10s));
  const std::vector<models::AIUsageLog> rows = testsupport::UsageRows(site_.db());
  ASSERT_FALSE(rows.empty());
  for (const models::AIUsageLog& row : rows) {
    const std::string text = nabix::json::MarshalOrdered(models::ToJSON(row));
    EXPECT_EQ(text.find(kInstallationKey), std::string::npos) << text;
  }
}

// The connection test against fake providers.
class AIConnectionTest : public AISettingsTest {
 protected:
  // The base class runs first, as it creates the accounts and routes. Both providers answer alike,
  // so a request that goes to the wrong one still succeeds and shows only in that server's list.
  // elsewhere_ stands for a host the stored keys do not belong to.
  void SetUp() override {
    AISettingsTest::SetUp();
    provider_ = testsupport::StartFakeProvider(
        [](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(200, kChatOK); });
    elsewhere_ = testsupport::StartFakeProvider(
        [](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(200, kChatOK); });
    engine_.UpdateConfig(SiteConfig(provider_->URL("/v1")));
  }
  Reply Test(const json& body) {
    // A null json sends a request without a body. dump() would give the text "null", which is a
    // different input.
    return Call("POST", "/api/admin/settings/ai/test", body.is_null() ? "" : body.dump());
  }
  // A call through the site's engine reaches the provider with p1's key.
  void ExpectACallWithP1sKey() {
    auto answer = engine_.Chat(ctx::Background(), "core:test", "s", "u");
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    // back() needs a recorded request, so the list is checked first. The ASSERT leaves only this
    // helper, not the test that called it.
    ASSERT_FALSE(provider_->Requests().empty());
    EXPECT_EQ(provider_->Requests().back().Header("Authorization"), "Bearer p1-key-abcdef");
  }
  // The usage rows once the shared engine wrote what it had queued.
  std::vector<models::AIUsageLog> UsageRows() {
    // The engine is shut down here, so a test calls this after its last request through the
    // engine.
    EXPECT_FALSE(engine_.Shutdown(ctx::Clock::now() + 10s));
    return testsupport::UsageRows(site_.db());
  }

  std::unique_ptr<FakeServer> provider_;
  std::unique_ptr<FakeServer> elsewhere_;
};

TEST_F(AIConnectionTest, ABodyThatDoesNotReadChangesNothingAndCallsStillSucceed) {
  const json before = EngineJSON();
  // One body is not valid UTF-8, the other is sound JSON with a member that is not known. After
  // each, a real call must still go out with p1's key: a refused save may not disturb the
  // configuration in use.
  for (const char* body : {"{\"a\":\"\xff\xfe\"}", R"({"ip":[1]})"}) {
    SCOPED_TRACE(body);
    Reply r = Call("PUT", "/api/admin/settings/ai", body);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.Message(), "Invalid request body");
    EXPECT_EQ(EngineJSON(), before);
    EXPECT_FALSE(Row());
    ExpectACallWithP1sKey();
  }
}

// A masked or left-out key is the stored key where that key would go, and
// a 400 that changes nothing where it would go elsewhere: whatever the body,
// the engine then calls the provider with the real key, never with a masked
// text.
TEST_F(AIConnectionTest, AMaskedOrLeftOutKeyIsTheStoredOneOrTheSaveIsRefused) {
  const std::string base = provider_->URL("/v1");
  const std::string port = std::to_string(provider_->port());
  const json p1_left_out = {{"id", "p1"},
                            {"name", "Profile One"},
                            {"provider", "openai"},
                            {"base_url", base},
                            {"default_model", "m"}};
  // The masked form of "p1-key-abcdef". The pairs of bodies differ only in this member, so leaving
  // the key out and sending it masked are tested under the same conditions.
  json p1_masked = p1_left_out;
  p1_masked["api_key"] = "p1-****cdef";
  const json top_left_out = {
      {"enabled", true}, {"provider", "openai"}, {"base_url", base}, {"default_model", "m"}};
  json top_masked = top_left_out;
  top_masked["api_key"] = "p1-****cdef";
  // Takes its first argument by value, so the shared bodies above stay as they are. update()
  // replaces whole members and does not merge nested ones.
  auto with = [](json j, const json& changes) {
    j.update(changes);
    return j;
  };
  auto active_p1 = [](const json& p1) {
    return json({{"enabled", true}, {"active_id", "p1"}, {"profiles", {p1}}}).dump();
  };
  const std::string kGetReply;  // the body: what GET answers
  // Stored configurations besides SiteConfig(base).
  auto top_level_only = [&] {
    // Has neither profiles nor an active_id. GET completes it with "default-profile", which is not
    // stored, so a body that sends this profile back must get its key from the top level.
    return models::AIConfig{.enabled = true,
                            .provider = "openai",
                            .base_url = base,
                            .api_key = "p1-key-abcdef",
                            .default_model = "m"};
  };
  // The same server under the name localhost. A case then writes the host as "LocalHost", which
  // must count as the same endpoint, and the call still arrives at provider_.
  auto at_localhost = [&] { return SiteConfig("http://localhost:" + port + "/v1"); };
  auto sharing_an_id = [&] {
    models::AIConfig c = SiteConfig(base);
    c.profiles[1].id = "p1";
    return c;
  };
  constexpr const char* kTop = "top level";
  constexpr const char* kAgain = "API key must be entered again for the changed endpoint";
  // `bearer` and `target` describe the engine's next call and apply to refused cases as well:
  // after a 400 the call has to go out exactly as before the save, with p1's key to p1's path.
  struct Case {
    const char* name;
    std::string body;
    const char* refused = nullptr;                       // the entry a 400 names; null: saved
    const char* message = kAgain;                        // of a 400
    // Kept as a function so that the configuration is built in the loop, when its case comes up.
    std::function<models::AIConfig()> stored = nullptr;  // null: SiteConfig(base)
    // The key and path of the engine's next call.
    const char* bearer = "Bearer p1-key-abcdef";
    const char* target = "/v1/chat/completions";
  } cases[] = {
      {.name = "the GET reply saved back", .body = kGetReply},
      {.name = "the profile's key left out", .body = active_p1(p1_left_out)},
      {.name = "the profile's key masked", .body = active_p1(p1_masked)},
      {.name = "no profiles, the top-level key masked", .body = top_masked.dump()},
      {.name = "no profiles, the top-level key left out", .body = top_left_out.dump()},
      {.name = "no profiles, the top-level key masked under another provider's name",
       .body = with(top_masked, {{"provider", "deepseek"}}).dump()},
      {.name = "a stored top level without profiles, saved back as GET completes it",
       .body = kGetReply,
       .stored = top_level_only},
      {.name = "that profile's key left out",
       .body = json({{"enabled", true},
                     {"active_id", "default-profile"},
                     {"profiles",
                      {{{"id", "default-profile"}, {"provider", "openai"}, {"base_url", base}}}}})
                   .dump(),
       .stored = top_level_only},
      {.name = "a profile's provider changed from deepseek to openai at its base URL",
       .body = json({{"enabled", true},
                     {"active_id", "p2"},
                     {"profiles",
                      {p1_masked,
                       {{"id", "p2"},
                        {"name", "Profile Two"},
                        {"provider", "openai"},
                        {"base_url", base + "/ds"},
                        {"api_key", "p2-****zzzz"},
                        {"default_model", "deepseek-chat"}}}}})
                   .dump(),
       .bearer = "Bearer p2-key-zzzzzz",
       .target = "/v1/ds/chat/completions"},
      {.name = "the host in other letters",
       .body = active_p1(with(p1_masked, {{"base_url", "http://LocalHost:" + port + "/v1"}})),
       .stored = at_localhost},
      {.name = "the top level re-sent with an empty base URL",
       .body = with(top_masked, {{"base_url", ""}}).dump(),
       .refused = kTop},
      {.name = "a profile moved to another provider and host with its masked key",
       .body = active_p1(
           with(p1_masked, {{"provider", "deepseek"}, {"base_url", elsewhere_->URL("/v1")}})),
       .refused = "Profile One"},
      {.name = "a profile moved to another host with its key left out",
       .body = active_p1(with(p1_left_out, {{"base_url", elsewhere_->URL("/v1")}})),
       .refused = "Profile One"},
      {.name = "the active profile moved by the top level's base URL",
       .body = json({{"enabled", true},
                     {"active_id", "p1"},
                     {"base_url", elsewhere_->URL("/v1")},
                     {"profiles", {p1_masked}}})
                   .dump(),
       .refused = "Profile One"},
      {.name = "a new profile with a masked key",
       .body =
           json({{"enabled", true},
                 {"active_id", "p1"},
                 {"profiles", {p1_masked, with(p1_masked, {{"id", "copy"}, {"name", "Copy"}})}}})
               .dump(),
       .refused = "Copy"},
      {.name = "{}", .body = "{}", .refused = kTop},
      {.name = "null", .body = "null", .refused = kTop},
      {.name = "only enabled", .body = R"({"enabled":true})", .refused = kTop},
      {.name = "two profiles sharing an id, saved back as GET shows them",
       .body = kGetReply,
       .refused = "p1",
       .message = "Profile IDs must be unique",
       .stored = sharing_an_id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a row and with its own engine configuration. Without the deletion,
    // a row saved by an earlier case would make the Row() check after a refusal fail.
    EXPECT_OK(site_.db().WriteDB().Exec("DELETE FROM options WHERE key = ?",
                                        std::string("site_ai_config")));
    engine_.UpdateConfig(c.stored ? c.stored() : SiteConfig(base));
    const json before = EngineJSON();
    std::string body = c.body;
    // Fetched only after the engine was set for this case, so the body has the masked keys and the
    // completed profiles of just this configuration.
    if (body.empty()) body = Call("GET", "/api/admin/settings/ai").body["data"].dump();

    Reply r = Call("PUT", "/api/admin/settings/ai", body);
    if (c.refused != nullptr) {
      // The whole reply is compared: `message` says what is wrong and `error` names the entry, so
      // the screen can point to the key that has to be typed in again.
      EXPECT_EQ(r.raw,
                ordered({{"code", 400}, {"message", c.message}, {"error", c.refused}}).dump());
      EXPECT_EQ(EngineJSON(), before);
      EXPECT_FALSE(Row());
    } else {
      EXPECT_EQ(r.status, 200) << r.raw;
      ASSERT_TRUE(Row());
      EXPECT_EQ(StoredJSON(), EngineJSON());
      // "Bearer " is seven characters long, so substr(7) leaves the bare key: "p1-key-abcdef" or,
      // for the case that makes p2 active, "p2-key-zzzzzz".
      EXPECT_EQ(StoredJSON()["api_key"], std::string(c.bearer).substr(7));
    }
    // Applies to saved and refused cases alike. A masked text in the engine would be sent to the
    // provider as if it were a key.
    EXPECT_EQ(EngineJSON().dump().find("****"), std::string::npos) << EngineJSON().dump();

    // provider_ keeps its list over all cases, so the count before the call is needed to see that
    // this call added exactly one request.
    const size_t sent = provider_->Requests().size();
    auto answer = engine_.Chat(ctx::Background(), "core:test", "s", "u");
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    auto requests = provider_->Requests();
    EXPECT_EQ(requests.size(), sent + 1);
    // Goes on with the next case instead of ending the test. Without a new request, back() would
    // look at an older case's request, or at nothing if the list is empty.
    if (requests.size() != sent + 1) continue;
    EXPECT_EQ(requests.back().target, c.target);
    EXPECT_EQ(requests.back().Header("Authorization"), c.bearer);
  }
  // Covers all cases at once: no stored key and no other request ever went to the host that some
  // bodies tried to move a profile to.
  EXPECT_TRUE(elsewhere_->Requests().empty());

  // The counterpart of the left-out key: the same body with "" as the key is a wish to remove it,
  // so the stored key must be gone and not restored.
  json cleared = top_left_out;
  cleared["api_key"] = "";
  ASSERT_EQ(Call("PUT", "/api/admin/settings/ai", cleared.dump()).status, 200);
  EXPECT_EQ(StoredJSON()["api_key"], "");
}

TEST_F(AIConnectionTest, TheStoredConfigurationAnswersAndLeavesNoUsageRow) {
  // All three bodies test the stored configuration. The third has a key but a blank provider, and
  // its key "x" is ignored: the request must carry p1's.
  for (const json& body : {json(), json::object(), json({{"provider", ""}, {"api_key", "x"}})}) {
    SCOPED_TRACE(body.dump());
    const size_t before = provider_->Requests().size();
    Reply r = Test(body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.Message(), "AI connection test succeeded");
    const json& data = r.body["data"];
    EXPECT_EQ(data["reply"], "AI service connected successfully!");
    EXPECT_EQ(data["model"], "m");
    EXPECT_EQ(data["provider"], "openai");
    EXPECT_TRUE(data["latency_ms"].is_number_integer()) << r.raw;
    EXPECT_GE(data["latency_ms"].get<int64_t>(), 0);
    std::vector<std::string> keys;
    // Plain json sorts the members, so the reply is parsed a second time as ordered json to see
    // their order. The parsed value needs a name of its own, because items() only refers to it and
    // a temporary could be gone before the loop ends.
    const ordered in_order = ordered::parse(r.raw);
    for (const auto& [k, v] : in_order["data"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"reply", "model", "provider", "latency_ms"}));

    auto requests = provider_->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, "/v1/chat/completions");
    EXPECT_EQ(requests.back().Header("Authorization"), "Bearer p1-key-abcdef");
    const json sent = testsupport::BodyOf(requests.back());
    EXPECT_EQ(sent["model"], "m");
    EXPECT_EQ(sent["messages"],
              json::parse(R"([{"role":"system","content":"You are a helpful assistant."},
                 {"role":"user","content":"Respond with 'AI service connected successfully!' to confirm connectivity."}])"));
  }
  // Read after three successful tests and after the engine has written its queue, so an empty
  // table means that connection tests are not recorded as usage. They leave no cooldown on the
  // site's engine either.
  EXPECT_TRUE(UsageRows().empty());
  EXPECT_TRUE(engine_.GetCooldownModels().empty());
}

TEST_F(AIConnectionTest, TheBodysProfileIsTestedWithItsOwnOrItsStoredKey) {
  // What decides about a masked key is the base URL and not the provider's name: p2 sent as
  // "openai" at its own address still gets its key. The reply repeats provider and model as sent,
  // so "OpenAI" keeps its capitals and a left-out model comes back empty.
  struct Case {
    const char* name;
    json body;
    const char* target;
    const char* bearer;
    const char* model;
    const char* provider;
  } cases[] = {
      {"a key in clear goes where the body says",
       {{"provider", "acme"},
        {"base_url", elsewhere_->URL("/x")},
        {"api_key", "own-key"},
        {"default_model", "mx"}},
       "/x/chat/completions",
       "Bearer own-key",
       "mx",
       "acme"},
      {"a masked key of a stored profile at its endpoint",
       {{"id", "p2"},
        {"provider", "deepseek"},
        {"base_url", provider_->URL("/v1/ds/")},
        {"api_key", "p2-****zzzz"},
        {"default_model", "dm"}},
       "/v1/ds/chat/completions",
       "Bearer p2-key-zzzzzz",
       "dm",
       "deepseek"},
      {"a masked key under another provider's name at the profile's base URL",
       {{"id", "p2"},
        {"provider", "openai"},
        {"base_url", provider_->URL("/v1/ds")},
        {"api_key", "p2-****zzzz"},
        {"default_model", "dm"}},
       "/v1/ds/chat/completions",
       "Bearer p2-key-zzzzzz",
       "dm",
       "openai"},
      {"a masked key of the active profile in other letters",
       {{"id", "p1"},
        {"provider", "OpenAI"},
        {"base_url", provider_->URL("/v1/")},
        {"api_key", "p1-****cdef"}},
       "/v1/chat/completions",
       "Bearer p1-key-abcdef",
       "",
       "OpenAI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Test(c.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["data"]["model"], c.model);
    EXPECT_EQ(r.body["data"]["provider"], c.provider);
    // The cases go to different servers, so both lists are put together and the newest request is
    // found by its time of arrival. The list must not be empty, or max_element would return the
    // end, which cannot be read.
    std::vector<RecordedRequest> all = provider_->Requests();
    for (const RecordedRequest& q : elsewhere_->Requests()) all.push_back(q);
    ASSERT_FALSE(all.empty());
    auto last = std::max_element(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return a.received < b.received;
    });
    EXPECT_EQ(last->target, c.target);
    EXPECT_EQ(last->Header("Authorization"), c.bearer);
  }
}

TEST_F(AIConnectionTest, AMissingOrDisplacedKeyIsRefusedWithoutARequest) {
  // The masked keys fail for different reasons: another host, an empty base URL that stands for
  // the provider's default address, an id that is not stored, and p2 at the top level's address,
  // where a key is stored but not p2's.
  struct Case {
    const char* name;
    json body;
  } cases[] = {
      {"a blank key",
       {{"provider", "openai"}, {"base_url", provider_->URL("/v1")}, {"api_key", " "}}},
      {"a masked key sent to another base URL",
       {{"id", "p1"},
        {"provider", "openai"},
        {"base_url", elsewhere_->URL("/v1")},
        {"api_key", "p1-****cdef"}}},
      {"a masked key sent with an empty base URL",
       {{"id", "p1"}, {"provider", "openai"}, {"base_url", ""}, {"api_key", "p1-****cdef"}}},
      {"a masked key of an unknown profile at the top level's endpoint",
       {{"id", "new"},
        {"provider", "openai"},
        {"base_url", provider_->URL("/v1")},
        {"api_key", "x****y"}}},
      {"a masked key of a profile switched to the top level's endpoint",
       {{"id", "p2"},
        {"provider", "openai"},
        {"base_url", provider_->URL("/v1")},
        {"api_key", "p2-****zzzz"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Test(c.body);
    EXPECT_EQ(r.status, 400) << r.raw;
    // The reply has no "error" member, unlike that of a test which reached the engine and failed
    // there.
    EXPECT_EQ(r.raw, ordered({{"code", 400}, {"message", kKeyRequired}}).dump());
  }

  models::AIConfig keyless = SiteConfig(provider_->URL("/v1"));
  // Only the top level loses its key while p1 keeps the same one in its profile. The test is
  // refused all the same, so an empty body tests the top level as it stands and does not look into
  // the active profile.
  keyless.api_key = "";
  engine_.UpdateConfig(keyless);
  Reply r = Test(json::object());
  EXPECT_EQ(r.raw, ordered({{"code", 400}, {"message", kKeyRequired}}).dump());
  // Valid for the whole test, as SetUp sends no request itself: each refusal came before any
  // connection was made.
  EXPECT_TRUE(provider_->Requests().empty());
  EXPECT_TRUE(elsewhere_->Requests().empty());
}

TEST_F(AIConnectionTest, AFailingProviderGivesTheEnginesError) {
  // The provider quotes the key it was sent. "abcdefghi" is among kSecrets, so CallOn fails this
  // test if the provider's message is passed on with the key in it.
  auto refusing = testsupport::StartFakeProvider([](const RecordedRequest&, FakeServer::Conn& c) {
    c.Reply(401, R"({"error":{"message":"Incorrect API key provided: abcdefghi"}})");
  });
  // The id is that of a stored profile, but the key is in clear and is used as sent, even at an
  // address that is not p1's.
  Reply r = Test({{"id", "p1"},
                  {"provider", "openai"},
                  {"base_url", refusing->URL("/v1")},
                  {"api_key", "abcdefghi"}});
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.Message(), "AI connection test failed");
  EXPECT_NE(r.body.value("error", "").find("401"), std::string::npos) << r.raw;
  // One request means that a failed connection test is neither repeated nor passed on to another
  // profile, although p2 is in the pool.
  EXPECT_EQ(refusing->Requests().size(), 1u);

  models::AIConfig disabled = SiteConfig(provider_->URL("/v1"));
  disabled.enabled = false;
  engine_.UpdateConfig(disabled);
  // The body is empty, so the stored configuration is tested, and being switched off it ends in an
  // error without a request, although keys are stored.
  r = Test(json::object());
  EXPECT_EQ(r.raw, ordered({{"code", 400},
                            {"message", "AI connection test failed"},
                            {"error", "AI service is disabled or API key is not configured"}})
                       .dump());
  EXPECT_TRUE(provider_->Requests().empty());
  // In normal use a 401 cools a node for 300 seconds. A failed connection test must not do this to
  // the site's engine, or trying out a wrong key could stop calls that work.
  EXPECT_TRUE(engine_.GetCooldownModels().empty()) << "the shared engine cools nothing";
}

TEST_F(AIConnectionTest, AProviderThatNeverAnswersEndsAtTheTestDeadline) {
  auto hanging = testsupport::StartFakeProvider(
      [](const RecordedRequest&, FakeServer::Conn& c) { testsupport::Hang(c); });
  http::App app;
  // A second app with a limit of 200 milliseconds, so the test need not wait for the regular one.
  // It shares the engine and the site's accounts, which is why admin_ is valid here as well.
  Register(app, 200ms);
  Reply r = CallOn(app, "POST", "/api/admin/settings/ai/test",
                   json({{"provider", "openai"},
                         {"base_url", hanging->URL("/v1")},
                         {"api_key", "own-key"},
                         {"timeout_sec", 0}})
                       .dump(),
                   admin_);
  // A provider that stays silent gives the same kind of reply as one that refuses. The text of the
  // error is not fixed, it only has to be there, and the single request shows that the time-out is
  // not followed by another attempt.
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.Message(), "AI connection test failed");
  EXPECT_FALSE(r.body.value("error", "").empty()) << r.raw;
  EXPECT_EQ(hanging->Requests().size(), 1u);
}

}  // namespace
}  // namespace nabix::admin
