// How the engine loads its configuration from the options table.
#include "internal/ai/engine.h"

#include <gtest/gtest.h>

#include "tests/internal/ai/fake_provider.h"

namespace nabix::ai {
namespace {

// A null `stored` leaves the options table without the row, which is a different case from a row
// holding bad text. The row is written before the engine is built, and the engine ends with this
// call.
models::AIConfig Loaded(testsupport::TestSite& site, const char* stored) {
  if (stored != nullptr) testsupport::SetOptionRow(site.db(), "site_ai_config", stored);
  Engine engine(&site.db());
  return engine.GetConfig();
}

// Rows that are absent or unreadable must give the defaults, so those cases expect values taken
// from DefaultAIConfig. Readable rows without profiles are merged into the default profiles.
TEST(EngineConfig, LoadsTheStoredConfiguration) {
  const models::AIConfig defaults = models::DefaultAIConfig();
  struct Case {
    const char* name;
    const char* stored;  // null: no row
    bool want_enabled;
    std::string want_provider;
    std::string want_active_id;
  } cases[] = {
      {"no row", nullptr, true, "gemini", defaults.active_id},
      {"not JSON", "{oops", true, "gemini", defaults.active_id},
      {"a wrong type", R"({"enabled":"yes"})", true, "gemini", defaults.active_id},
      {"no enabled key loads disabled", R"({"provider":"openai","api_key":"k"})", false, "openai",
       "openai-gpt4o"},
      {"deepseek takes over its default profile",
       R"({"enabled":true,"provider":"deepseek","api_key":"sk-d","default_model":"deepseek-x","base_url":"http://d/v1"})",
       true, "deepseek", "deepseek-chat"},
      {"no key keeps the default active id", R"({"enabled":true,"provider":"deepseek"})", true,
       "deepseek", defaults.active_id},
      {"a provider no profile names", R"({"enabled":true,"provider":"ollama","api_key":"k"})", true,
       "ollama", defaults.active_id},
  };
  // Each case gets its own site, so a row stored by one case cannot reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestSite site;
    models::AIConfig got = Loaded(site, c.stored);
    EXPECT_EQ(got.enabled, c.want_enabled);
    EXPECT_EQ(got.provider, c.want_provider);
    EXPECT_EQ(got.active_id, c.want_active_id);
    // None of the stored texts lists profiles, so the default list must come through at its full
    // length.
    EXPECT_EQ(got.profiles.size(), defaults.profiles.size());
  }

  testsupport::TestSite site;
  models::AIConfig deepseek = Loaded(
      site,
      R"({"enabled":true,"provider":"deepseek","api_key":"sk-d","default_model":"deepseek-x","base_url":"http://d/v1"})");
  // The top-level settings go to the one profile that becomes active; a key copied to any other
  // profile would be sent to the wrong provider.
  for (const auto& p : deepseek.profiles) {
    if (p.id == "deepseek-chat") {
      EXPECT_EQ(p.api_key, "sk-d");
      EXPECT_EQ(p.default_model, "deepseek-x");
      EXPECT_EQ(p.base_url, "http://d/v1");
    } else {
      EXPECT_EQ(p.api_key, "");
    }
  }
  // Nothing is written back.
  auto rows =
      site.db().ReadDB().Query("SELECT value_json FROM options WHERE key = ?", "site_ai_config");
  ASSERT_TRUE(rows.ok());
  // The stored text has no "profiles" key, so finding the word here would mean the merged
  // configuration had been saved over the site's row.
  EXPECT_EQ((*rows)[0][0].AsText().find("profiles"), std::string::npos);
}

// A stored profile list replaces the default one instead of being added to it, so one profile in
// gives one profile out.
TEST(EngineConfig, StoredProfilesStayAsTheyAre) {
  testsupport::TestSite site;
  models::AIConfig got = Loaded(
      site,
      R"({"enabled":true,"active_id":"mine","profiles":[{"id":"mine","provider":"openai"}]})");
  ASSERT_EQ(got.profiles.size(), 1u);
  EXPECT_EQ(got.active_id, "mine");
}

TEST(EngineConfig, TheInstallationsGeminiKeyReachesTheDefaultGeminiProfilesOnly) {
  const std::string key = "AIza-installation-key-0123";
  struct Case {
    const char* name;
    const char* stored;  // null: no row
    // Expected top-level key: the installation's key fills it only when no row exists, and a
    // stored "sk-d" wins over it.
    const char* top_key;
  } cases[] = {
      {"no stored configuration", nullptr, "AIza-installation-key-0123"},
      {"a stored one without profiles gets the default profiles with the key",
       R"({"enabled":true,"provider":"deepseek","api_key":"sk-d"})", "sk-d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestSite site;
    if (c.stored != nullptr) testsupport::SetOptionRow(site.db(), "site_ai_config", c.stored);
    Engine engine(&site.db(), {.gemini_api_key = key});
    const models::AIConfig got = engine.GetConfig();
    EXPECT_EQ(got.api_key, c.top_key);
    ASSERT_EQ(got.profiles.size(), 7u);
    for (const models::AIProfile& p : got.profiles) {
      // Every Gemini profile must hold the key, while the OpenAI one must stay empty. Profiles of
      // other providers are not checked, because the stored deepseek key may rightly sit in one of
      // them.
      if (p.provider == "gemini") {
        EXPECT_EQ(p.api_key, key) << p.id;
      } else if (p.id == "openai-gpt4o") {
        EXPECT_EQ(p.api_key, "") << p.id;
      }
    }
    EXPECT_EQ(engine.DefaultConfig().profiles[0].api_key, key);
  }

  // Stored profiles are the site's own: the key is not added to them.
  testsupport::TestSite site;
  testsupport::SetOptionRow(
      site.db(), "site_ai_config",
      R"({"enabled":true,"active_id":"g","profiles":[{"id":"g","provider":"gemini"}]})");
  Engine engine(&site.db(), {.gemini_api_key = key});
  // An empty key in a stored Gemini profile stays empty even though the engine was given one.
  EXPECT_EQ(engine.GetConfig().profiles[0].api_key, "");
}

}  // namespace
}  // namespace nabix::ai
