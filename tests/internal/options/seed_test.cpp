// Start-up seeding of options and of the first administrator.
#include "internal/options/seed.h"

#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/models/ai.h"
#include "internal/platform/crypto/bcrypt.h"
#include "internal/platform/log/log.h"
#include "tests/internal/database/testdb.h"
#include "tests/support/log_capture.h"

namespace nabix::options {
namespace {

using db::testing::OpenOrDie;
using db::testing::TempDir;

// Runs the start-up seeding against a new database for each test, then checks the options and
// users tables and the captured log. The option tests seed through the store and read back through
// it or, where the exact text matters, by SQL; the administrator tests hand the database itself to
// the seeding. Member order matters: the directory has to exist before the database file is opened
// in it, and destruction in reverse order drops the store before the database it was built on, and
// the database before its directory.
class SeedTest : public ::testing::Test {
 protected:
  SeedTest() : db_(OpenOrDie(dir_.File("cms.db"), {.report = [](std::string_view) {}})) {
    store_ = std::move(NewStore(db_->WriteDB(), db_->ReadDB())).value();
  }

  bool Logged(std::string_view text) { return log_.Count(text) > 0; }

  // Reads the row by SQL instead of through the store, so a test can compare the exact JSON text,
  // key order included. A failed query or an absent row gives a marker that is not valid JSON and
  // so cannot pass for a stored value.
  std::string Stored(const std::string& key) {
    auto row = db_->ReadDB().QueryRow("SELECT value_json FROM options WHERE key = ?", key);
    return row.ok() ? row->Text("value_json") : "<missing>";
  }

  int64_t Users() { return *db::From<models::User>(db_->ReadDB()).Count(); }

  TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Store> store_;
  // Constructed after db_ but before the constructor body runs, so the capture does not cover the
  // opening of the database.
  testsupport::LogCapture log_;
};

TEST_F(SeedTest, SeedsEveryMissingOption) {
  SeedDefaultOptions(*store_);
  EXPECT_EQ(store_->GetString("site_title"), "orvane");
  EXPECT_EQ(store_->GetString("site_description"), kDefaultSiteDescription);
  EXPECT_EQ(store_->GetString("active_theme"), "default");
  EXPECT_EQ(store_->GetString("default_language"), "zh-CN");
  // Counts over the whole table, so adding an autoloaded default, or dropping the flag from one,
  // changes this number.
  EXPECT_EQ(*db_->ReadDB().QueryInt("SELECT count(*) FROM options WHERE autoload = 1"), 5);
  EXPECT_TRUE(Logged("[Database] Seeded initial AI API configuration into options table."));

  const std::string ai = Stored("site_ai_config");
  // Compared as text because parsing would hide the key order. The top level carries the model of
  // the active profile, gemini-3.1-flash-lite, although the 3.8 profile comes first in the list.
  EXPECT_TRUE(ai.starts_with(
      R"j({"enabled":true,"provider":"gemini","base_url":"https://generativelanguage.googleapis.com/v1beta","api_key":"","default_model":"gemini-3.1-flash-lite","temperature":0.7,"timeout_sec":60,"active_id":"gemini-31-flash-lite","profiles":[{"id":"gemini-38-flash","name":"Gemini 3.8 Flash","provider":"gemini","base_url":"https://generativelanguage.googleapis.com/v1beta","api_key":"","default_model":"gemini-3.8-flash","temperature":0.7,"timeout_sec":60,"quota_desc":"5 RPM / 20 RPD"},)j"))
      << ai;
  EXPECT_NE(ai.find(R"j("name":"Gemini 3.1 Flash Lite (推荐)")j"), std::string::npos);
  EXPECT_NE(ai.find(R"j("is_recommended":true,"quota_desc":"15 RPM / 500 RPD (推荐使用)"})j"),
            std::string::npos);
  EXPECT_TRUE(ai.ends_with(
      R"j({"id":"openai-gpt4o","name":"OpenAI 官方 API","provider":"openai","base_url":"https://api.openai.com/v1","api_key":"","default_model":"gpt-4o-mini","temperature":0.7,"timeout_sec":60,"quota_desc":"按量计费"}]})j"));
  // These two keys must be absent from the default text altogether, not merely written with an off
  // value.
  EXPECT_EQ(ai.find("pool_enabled"), std::string::npos);
  EXPECT_EQ(ai.find("in_pool"), std::string::npos);
  auto parsed = models::ParseAIConfig(ai);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->profiles.size(), 7u);
}

TEST_F(SeedTest, ANewAIConfigurationGivesTheInstallationsGeminiKeyToItsGeminiProfiles) {
  const std::string key = "AIza-installation-key-0123";
  SeedDefaultOptions(*store_, "", key);
  auto parsed = models::ParseAIConfig(Stored("site_ai_config"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->api_key, key) << "the top level mirrors a Gemini profile";
  int gemini = 0;
  for (const models::AIProfile& p : parsed->profiles) {
    const bool is_gemini = p.provider == "gemini";
    gemini += is_gemini;
    EXPECT_EQ(p.api_key, is_gemini ? key : "") << p.id;
  }
  // Without this count the loop would also pass if no profile were a Gemini one. Five of the seven
  // default profiles are, which leaves two that must keep an empty key.
  EXPECT_EQ(gemini, 5);
  // The key is a secret: seeding may log that it created the configuration, but no line may
  // contain the key.
  for (const std::string& line : log_.Lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;

  // An existing configuration keeps its own keys.
  ASSERT_FALSE(store_->Set("site_ai_config", nlohmann::json::object(), true));
  SeedDefaultOptions(*store_, "", "AIza-another-key-4567");
  EXPECT_EQ(Stored("site_ai_config"), "{}");
}

TEST_F(SeedTest, ANewSiteTakesTheConfiguredLanguage) {
  struct Case {
    std::string configured, seeded;
  };
  // An empty setting falls back to zh-CN, a bare zh is widened to zh-CN, and " en " loses its
  // spaces; ja and zh-TW pass through unchanged.
  for (const Case& c : std::vector<Case>{
           {"", "zh-CN"}, {"zh", "zh-CN"}, {" en ", "en"}, {"ja", "ja"}, {"zh-TW", "zh-TW"}}) {
    // Seeding skips a key that exists, so each round has to clear the previous one's value. In the
    // first round there is nothing to delete, and that must still succeed: an Error tests true
    // only on failure.
    ASSERT_FALSE(store_->Delete("default_language"));
    SeedDefaultOptions(*store_, c.configured);
    EXPECT_EQ(store_->GetString("default_language"), c.seeded) << "'" << c.configured << "'";
  }
  // A site that has one keeps it.
  SeedDefaultOptions(*store_, "de");
  // Relies on zh-TW being the last case of the loop, which leaves that value in place.
  EXPECT_EQ(store_->GetString("default_language"), "zh-TW");
}

TEST_F(SeedTest, StoredTextsAreEscapedTheGoWay) {
  models::AIConfig c = models::DefaultAIConfig();
  c.profiles[0].name = "<a> & b";
  ASSERT_FALSE(store_->SetOrdered("site_ai_config", models::ToJSON(c), true));
  EXPECT_NE(Stored("site_ai_config").find(R"j("name":"\u003ca\u003e \u0026 b")j"),
            std::string::npos);
}

TEST_F(SeedTest, NeverOverwritesAnExistingOption) {
  ASSERT_FALSE(store_->Set("site_title", "Mine", true));
  // An empty object is still an existing row: the presence of the key decides, not what it holds.
  ASSERT_FALSE(store_->Set("site_ai_config", nlohmann::json::object(), true));
  SeedDefaultOptions(*store_);
  EXPECT_EQ(store_->GetString("site_title"), "Mine");
  EXPECT_EQ(Stored("site_ai_config"), "{}");
  EXPECT_FALSE(Logged("Seeded initial AI API configuration"));
}

TEST_F(SeedTest, LegacySiteNameBecomesTheTitle) {
  ASSERT_FALSE(store_->Set("site_name", "Blog", true));
  // The old name has to be taken over before the default title is seeded. The other way round,
  // site_title would already exist as orvane and Blog would be lost.
  SeedDefaultOptions(*store_);
  EXPECT_EQ(store_->GetString("site_title"), "Blog");
  EXPECT_FALSE(store_->Get("site_name"));
  EXPECT_TRUE(Logged("[Migration] Deprecated 'site_name' removed and unified into 'site_title'."));
}

TEST_F(SeedTest, LegacySiteNameIsOnlyDeletedWhenTheTitleExists) {
  ASSERT_FALSE(store_->Set("site_title", "Kept", true));
  ASSERT_FALSE(store_->Set("site_name", "Blog", false));  // an uncached row counts too
  SeedDefaultOptions(*store_);
  EXPECT_EQ(store_->GetString("site_title"), "Kept");
  EXPECT_FALSE(store_->Get("site_name"));
}

TEST_F(SeedTest, EmptyLegacySiteNameIsLeftAlone) {
  // Written by SQL so that value_json is truly empty; Set would store an empty JSON string, which
  // is two quote characters.
  ASSERT_FALSE(db_->WriteDB()
                   .Exec("INSERT INTO options (key, value_json) VALUES ('site_name', '')")
                   .error());
  SeedDefaultOptions(*store_);
  EXPECT_EQ(store_->GetString("site_title"), "orvane");
  EXPECT_TRUE(store_->Get("site_name"));
  EXPECT_FALSE(Logged("[Migration]"));
}

TEST_F(SeedTest, FirstAdminFromTheEnvironment) {
  // The spaces around the name are trimmed before the username, email and display name are derived
  // from it. The password has exactly the minimum of eight bytes.
  ASSERT_FALSE(SeedFirstAdmin(*db_, "  root ", "12345678"));
  auto row = db_->ReadDB().QueryRow(
      "SELECT username, email, role, active, display_name, "
      "totp_enabled, password_hash FROM users");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Text("username") + "|" + row->Text("email") + "|" + row->Text("role") + "|" +
                std::to_string(row->Int("active")),
            "root|root@localhost|admin|1");
  EXPECT_EQ(row->Text("display_name"), "root");
  EXPECT_EQ(row->Int("totp_enabled"), 0);
  // The salt differs on each run, so the whole hash cannot be compared. The prefix fixes the
  // bcrypt variant and a cost of 10, and CheckPassword proves that the rest belongs to this
  // password.
  EXPECT_TRUE(row->Text("password_hash").starts_with("$2b$10$"));
  EXPECT_TRUE(crypto::CheckPassword(row->Text("password_hash"), "12345678"));
  EXPECT_TRUE(Logged("[Database] Seeded initial admin user 'root' from environment variables."));

  // With a user present nothing changes.
  ASSERT_FALSE(SeedFirstAdmin(*db_, "other", "abcdefghij"));
  // The second call reports success, so a restart with the variables still set is not an error.
  EXPECT_EQ(Users(), 1);
}

TEST_F(SeedTest, FirstAdminNeedsANameAndEightBytes) {
  struct Case {
    const char* user;
    const char* password;
  } cases[] = {{"root", "1234567"}, {"   ", "12345678"}, {"", ""}};
  for (const Case& c : cases) {
    // Seven bytes is one short of the minimum, and a name of spaces trims to nothing. Neither is
    // an error: start-up goes on without a user, so the cases can share one database.
    ASSERT_FALSE(SeedFirstAdmin(*db_, c.user, c.password));
    EXPECT_EQ(Users(), 0) << c.user;
  }
  EXPECT_TRUE(
      Logged("[Database] No admin user found. Please complete first-run setup at /admin/login"));
}

TEST_F(SeedTest, FirstAdminPasswordThatCannotBeHashedStopsStartUp) {
  // One byte more than the 72 that bcrypt accepts.
  Error err = SeedFirstAdmin(*db_, "root", std::string(73, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "failed to hash admin password: bcrypt: password length exceeds 72 bytes");
  // Hashing comes before the insert, so a failure there leaves no user behind.
  EXPECT_EQ(Users(), 0);
  // The explicit length keeps all nine bytes, the NUL included. Without it the string would end at
  // abcd, which is too short and would be skipped without an error.
  Error nul = SeedFirstAdmin(*db_, "root", std::string("abcd\0efgh", 9));
  ASSERT_TRUE(nul);
  EXPECT_TRUE(nul.message().starts_with("failed to hash admin password: "));
}

TEST_F(SeedTest, FirstAdminInsertFailureIsReported) {
  // The trigger lets the users table be read and found empty, then refuses the insert, so the
  // failure comes from that last step. The text given to RAISE becomes the end of the reported
  // message.
  ASSERT_FALSE(db_->WriteDB()
                   .Exec("CREATE TRIGGER no_users BEFORE INSERT ON users BEGIN SELECT "
                         "RAISE(ABORT, 'refused'); END")
                   .error());
  Error err = SeedFirstAdmin(*db_, "root", "12345678");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to create initial admin user: refused");
}

}  // namespace
}  // namespace nabix::options
