// Nodes, their order and the cooldown table, on a fake clock.
#include "internal/ai/pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/ai/engine.h"
#include "tests/internal/ai/fake_provider.h"
#include "tests/support/log_capture.h"

namespace nabix::ai {
namespace {

using namespace std::chrono_literals;

// Flattens nodes to their API keys, keeping order and duplicates, so one comparison checks both
// which nodes came out and in what sequence.
std::vector<std::string> Keys(const std::vector<models::AIConfig>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.api_key);
  return out;
}

// Commas and newlines separate. Each piece is trimmed, which also removes the CR of a CRLF, and
// empty pieces are dropped. Order and duplicates survive: the first row yields b twice, once from
// before the commas and once from the last line.
TEST(SplitAPIKeys, SeparatorsBlanksAndOrder) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {" a \r\nb\n, c ,,\n\nb", {"a", "b", "c", "b"}},
      {"one", {"one"}},
      {" , ,\r\n", {}},
      {"", {}},
      {"x\ry", {"x\ry"}},  // a lone CR is no separator
  };
  for (const auto& c : cases) EXPECT_EQ(SplitAPIKeys(c.in), c.want) << c.in;
}

// A list becomes one node per key, and a lone key is still trimmed. When splitting leaves nothing,
// the result is one node with its key untouched, not an empty list, so callers must handle a blank
// key themselves.
TEST(ExpandConfigKeys, OneNodePerKey) {
  models::AIConfig c{.provider = "openai", .api_key = " k1 , k2"};
  EXPECT_EQ(Keys(ExpandConfigKeys(c)), (std::vector<std::string>{"k1", "k2"}));
  c.api_key = "  solo ";
  EXPECT_EQ(Keys(ExpandConfigKeys(c)), std::vector<std::string>{"solo"});
  c.api_key = " , ";
  EXPECT_EQ(Keys(ExpandConfigKeys(c)), std::vector<std::string>{" , "});  // unchanged
}

TEST(BuildPoolCandidates, PoolProfilesThenTopLevel) {
  models::AIConfig c;
  c.enabled = true;
  c.pool_enabled = true;
  c.api_key = "top";
  // These two values are the fallbacks: p1 below has 0 for both and inherits 0.7 and 60, while p2
  // sets its own 0.2 and 5.
  c.temperature = 0.7;
  c.timeout_sec = 60;
  c.profiles = {
      {.id = "p1",
       .provider = "openai",
       .api_key = "a1\na2",
       .default_model = "m1",
       .temperature = 0,
       .timeout_sec = 0,
       .in_pool = true},
      {.id = "off", .provider = "openai", .api_key = "x", .in_pool = false},
      {.id = "blank", .provider = "openai", .api_key = "  ", .in_pool = true},
      {.id = "p2",
       .provider = "deepseek",
       .api_key = "b1",
       .default_model = "m2",
       .temperature = 0.2,
       .timeout_sec = 5,
       .in_pool = true},
  };
  // p1 contributes two nodes and p2 one, in profile order. "off" is skipped because it is not in
  // the pool, "blank" because its key trims to nothing. "top" is absent because the top-level keys
  // are only a fallback.
  auto nodes = BuildPoolCandidates(c);
  ASSERT_EQ(Keys(nodes), (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_TRUE(nodes[0].enabled);
  EXPECT_EQ(nodes[0].default_model, "m1");
  EXPECT_EQ(nodes[0].temperature, 0.7);  // the profile's 0 takes the top level
  EXPECT_EQ(nodes[0].timeout_sec, 60);
  EXPECT_EQ(nodes[2].provider, "deepseek");
  EXPECT_EQ(nodes[2].temperature, 0.2);
  EXPECT_EQ(nodes[2].timeout_sec, 5);
  // A candidate is a flat configuration for one key, so the profile list and the active id are not
  // carried into it.
  EXPECT_TRUE(nodes[2].profiles.empty());
  EXPECT_TRUE(nodes[2].active_id.empty());

  // No profile taking part: the top-level keys; a blank one too: nothing.
  for (auto& p : c.profiles) p.in_pool = false;
  EXPECT_EQ(Keys(BuildPoolCandidates(c)), std::vector<std::string>{"top"});
  c.api_key = " ";
  EXPECT_TRUE(BuildPoolCandidates(c).empty());
  // With pooling off, the top-level key list is still split into one candidate per key.
  c.pool_enabled = false;
  c.api_key = "t1,t2";
  EXPECT_EQ(Keys(BuildPoolCandidates(c)), (std::vector<std::string>{"t1", "t2"}));
}

// The node key joins provider, base URL, model and the first 12 hex digits of the key's SHA-256
// with '|'. The provider is trimmed and lowercased, the model trimmed, and both trailing slashes
// are cut from the URL, so differently typed copies of one node share a cooldown entry.
TEST(PoolNodeKey, NormalisedFieldsAndAHashedKey) {
  models::AIConfig a{.provider = " OpenAI ",
                     .base_url = "http://h/v1//",
                     .api_key = "secret",
                     .default_model = " m "};
  models::AIConfig b{
      .provider = "openai", .base_url = "http://h/v1", .api_key = "secret", .default_model = "m"};
  // SHA-256("secret") begins 2bb80d537b1d.
  EXPECT_EQ(PoolNodeKey(a), "openai|http://h/v1|m|2bb80d537b1d");
  EXPECT_EQ(PoolNodeKey(a), PoolNodeKey(b));
  b.api_key = " secret";  // the key is hashed untrimmed
  EXPECT_NE(PoolNodeKey(a), PoolNodeKey(b));
}

class CooldownTest : public ::testing::Test {
 protected:
  // Must stay declared before engine_: members are initialised in declaration order, and the
  // engine's options take their time function from this clock.
  testsupport::FakeClock clock_;
  Engine engine_{nullptr, EngineOptions{.now = clock_.Func()}};
};

TEST_F(CooldownTest, RotationMovesCoolingNodesLast) {
  models::AIConfig c{.enabled = true, .api_key = "k1,k2,k3"};
  std::vector<std::string> first;
  // Each selection starts one node further on. Three calls lead with k1, k2 and k3, and the fourth
  // wraps round to k1.
  for (int i = 0; i < 3; ++i) first.push_back(engine_.SelectPoolCandidates(c)[0].api_key);
  EXPECT_EQ(first, (std::vector<std::string>{"k1", "k2", "k3"}));
  EXPECT_EQ(Keys(engine_.SelectPoolCandidates(c)), (std::vector<std::string>{"k1", "k2", "k3"}));

  // A single candidate leaves the cursor where it was.
  models::AIConfig single{.enabled = true, .api_key = "only"};
  engine_.SelectPoolCandidates(single);
  EXPECT_EQ(engine_.SelectPoolCandidates(c)[0].api_key, "k2");

  // A new engine starts with its cursor at the first node, so the orders below do not depend on
  // the selections made above.
  Engine fresh(nullptr, EngineOptions{.now = clock_.Func()});
  auto nodes = ExpandConfigKeys(c);
  fresh.MarkNodeCooldown(PoolNodeKey(nodes[0]), errors::New("boom"));
  EXPECT_EQ(Keys(fresh.SelectPoolCandidates(c)), (std::vector<std::string>{"k2", "k3", "k1"}));
  // With every node cooling, none is dropped. This second selection starts at k2, and the plain
  // rotation k2, k3, k1 stands because there is no healthy node to move ahead.
  for (const auto& n : nodes) fresh.MarkNodeCooldown(PoolNodeKey(n), errors::New("boom"));
  EXPECT_EQ(Keys(fresh.SelectPoolCandidates(c)), (std::vector<std::string>{"k2", "k3", "k1"}));
}

TEST_F(CooldownTest, TheErrorTextDecidesTheDuration) {
  struct Case {
    const char* error;
    int64_t want;
  } cases[] = {
      {"AI API error (HTTP 401): bad", 300},
      {"Invalid API Key given", 300},
      {"AI API error (HTTP 403): no", 300},
      {"AI API error (HTTP 429): slow", 60},
      {"Rate limit reached", 60},
      {"AI API error (HTTP 500): quota used up", 60},  // the first matching row wins
      {"AI API error (HTTP 503): busy", 30},
      {"dial timeout", 30},
      {"Post \"http://127.0.0.1:9101/v1\": context deadline exceeded", 15},
  };
  for (const auto& c : cases) {
    // Two blank arguments empty the whole table, so each row starts without the entry of the row
    // before.
    engine_.ClearCooldown("", "");
    engine_.MarkNodeCooldown("n", errors::New(c.error));
    EXPECT_EQ(engine_.GetCooldownModels()["n"], c.want) << c.error;
  }
  engine_.ClearCooldown("", "");
  // A default-constructed Error means no failure, and it must not create an entry.
  engine_.MarkNodeCooldown("n", Error());
  EXPECT_TRUE(engine_.GetCooldownModels().empty());
}

TEST_F(CooldownTest, ExpiryFollowsTheClock) {
  engine_.MarkNodeCooldown("n", errors::New("boom"));  // 15 s
  EXPECT_TRUE(engine_.IsNodeCooling("n"));
  clock_.Advance(14500ms);
  EXPECT_TRUE(engine_.IsNodeCooling("n"));
  EXPECT_EQ(engine_.GetCooldownModels()["n"], 0);  // truncated
  // Exactly 15 s have now passed. The end itself no longer counts as cooling, and the entry also
  // leaves the listing.
  clock_.Advance(500ms);
  EXPECT_FALSE(engine_.IsNodeCooling("n"));
  EXPECT_TRUE(engine_.GetCooldownModels().empty());
  // A later failure replaces the end.
  engine_.MarkNodeCooldown("n", errors::New("HTTP 401"));
  // The newest failure wins even when it is shorter: 300 s from the 401 become 15 s, not the
  // longer of the two.
  engine_.MarkNodeCooldown("n", errors::New("boom"));
  EXPECT_EQ(engine_.GetCooldownModels()["n"], 15);
}

TEST_F(CooldownTest, ProfilesListTheirLongestCooldownAtLeastOneSecond) {
  models::AIConfig c = models::DefaultAIConfig();
  c.api_key = "top";
  c.profiles = {
      {.id = "p1",
       .provider = "openai",
       .base_url = "http://a/",
       .api_key = "x,y",
       .default_model = "m1"},
      {.id = "p2",
       .provider = "openai",
       .base_url = "http://b",
       .api_key = "z",
       .default_model = "m2"},
      {.id = "p3", .provider = "openai", .api_key = "w"},
  };
  // The engine needs the profiles before it can match node keys back to profile ids.
  engine_.UpdateConfig(c);
  auto node = [&](const char* base, const char* key, const char* model) {
    return PoolNodeKey(
        {.provider = "openai", .base_url = base, .api_key = key, .default_model = model});
  };
  engine_.MarkNodeCooldown(node("http://a", "x", "m1"), errors::New("boom"));      // 15 s
  engine_.MarkNodeCooldown(node("http://a", "y", "m1"), errors::New("HTTP 429"));  // 60 s
  engine_.MarkNodeCooldown(node("http://b", "z", "m2"), errors::New("boom"));
  // If this entry counted, p2 would report 1785 s below instead of 1.
  engine_.MarkModelCooldown("m2", 30min);  // model names do not count per profile
  clock_.Advance(14500ms);
  // p1 has 0.5 s left on x and 45.5 s on y, so the longer one is truncated to 45. p2's 0.5 s is
  // raised to 1, while the per-node listing shows 0 for the same entry. p3 has no cooling node and
  // is left out.
  EXPECT_EQ(engine_.GetProfileCooldowns(), (std::map<std::string, int64_t>{{"p1", 45}, {"p2", 1}}));
  EXPECT_EQ(engine_.GetCooldownModels()[node("http://b", "z", "m2")], 0);

  // Clearing by profile removes its node keys and its model name only.
  engine_.ClearCooldown(" p2 ", "");
  EXPECT_EQ(engine_.GetProfileCooldowns(), (std::map<std::string, int64_t>{{"p1", 45}}));
  EXPECT_FALSE(engine_.IsModelInCooldown("m2"));
  engine_.MarkModelCooldown("gemini-3.8-flash", 10min);
  engine_.ClearCooldown("", "gemini-3.8-flash");
  EXPECT_FALSE(engine_.IsModelInCooldown("gemini-3.8-flash"));
  // An unknown profile id removes nothing. The two entries left are p1's nodes x and y, x still
  // having half a second to run.
  engine_.ClearCooldown("nobody", "");
  EXPECT_EQ(engine_.GetCooldownModels().size(), 2u);
  // Arguments of spaces only count as blank, so this clears everything.
  engine_.ClearCooldown("  ", " ");
  EXPECT_TRUE(engine_.GetCooldownModels().empty());
}

TEST_F(CooldownTest, ModelCooldownsLogAndSteerTheGeminiChain) {
  testsupport::LogCapture logs;
  engine_.MarkModelCooldown("gemini-3.8-flash", 30min);
  EXPECT_EQ(logs.Only("熔断器生效"),
            "[AI Engine] 熔断器生效: 模型 'gemini-3.8-flash' 配额耗尽或过载，进入冷却期 30m0s。"
            "在此期间请求将自动直连推荐高配额模型，杜绝无效 RPD 浪费。\n");
  // A cooling model is replaced by the next one in the chain that is not cooling. A model that is
  // not cooling is returned as it is, as the 3.6 line shows.
  EXPECT_EQ(engine_.GetEffectiveModel("gemini-3.8-flash"), "gemini-3.1-flash-lite");
  EXPECT_EQ(engine_.GetEffectiveModel("gemini-3.6-flash"), "gemini-3.6-flash");
  engine_.MarkModelCooldown("gemini-3.1-flash-lite", 30min);
  EXPECT_EQ(engine_.GetEffectiveModel("gemini-3.8-flash"), "gemini-3.5-flash-lite");
  EXPECT_EQ(engine_.GetEffectiveModel("gemini-3.1-flash-lite"), "gemini-3.5-flash-lite");
  engine_.MarkModelCooldown("gemini-3.5-flash-lite", 30min);
  // Once the last fallback is cooling too, the requested model itself comes back instead of an
  // empty name.
  EXPECT_EQ(engine_.GetEffectiveModel("gemini-3.5-flash-lite"), "gemini-3.5-flash-lite");
  engine_.MarkModelCooldown("custom", 30min);
  // A model outside the chain has no substitute, so it is returned even while cooling.
  EXPECT_EQ(engine_.GetEffectiveModel("custom"), "custom");
  // All the marks were made at the same fake time, so this one step ends every cooldown and the
  // first choice returns.
  clock_.Advance(30min);
  EXPECT_EQ(engine_.GetEffectiveModel("gemini-3.8-flash"), "gemini-3.8-flash");
}

TEST_F(CooldownTest, GetConfigSeesWholeConfigurations) {
  models::AIConfig a = models::DefaultAIConfig();
  models::AIConfig b = a;
  a.provider = "a";
  a.default_model = "a";
  b.provider = "b";
  b.default_model = "b";
  b.profiles.resize(2);
  // Installed before the writer starts, so the reader can only meet a or b and not the engine's
  // initial configuration.
  engine_.UpdateConfig(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) engine_.UpdateConfig(i % 2 ? a : b);
  });
  int torn = 0;
  for (int i = 0; i < 2000; ++i) {
    models::AIConfig got = engine_.GetConfig();
    // In a and in b the provider equals the default model, and the profile count belongs to the
    // provider. A read that mixed two updates would break one of these pairings.
    if (got.provider != got.default_model ||
        got.profiles.size() != (got.provider == "b" ? 2u : a.profiles.size())) {
      ++torn;
    }
  }
  // Must come before join, because the writer loops until it sees the flag.
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace nabix::ai
