// The options store: encoding, cache behaviour, direct writers and races.
#include "internal/options/store.h"

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/database/mapper.h"
#include "tests/internal/database/testdb.h"

namespace nabix::options {
namespace {

using db::testing::OpenOrDie;
using db::testing::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : path_(dir_.File("cms.db")), db_(OpenOrDie(path_, {.report = [](std::string_view) {}})) {
    store_ = MakeStore();
  }

  std::unique_ptr<Store> MakeStore() {
    auto s = NewStore(db_->WriteDB(), db_->ReadDB());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return std::move(s).value();
  }

  db::Row StoredRow(const std::string& key) {
    auto row =
        db_->ReadDB().QueryRow("SELECT value_json, autoload FROM options WHERE key = ?", key);
    EXPECT_TRUE(row.ok()) << key;
    return std::move(row).value();
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, SetStoresCompactGoStyleJSON) {
  ASSERT_FALSE(store_->Set("site_title", "Blog", true));
  EXPECT_EQ(StoredRow("site_title").Text("value_json"), "\"Blog\"");
  EXPECT_EQ(StoredRow("site_title").Int("autoload"), 1);
  EXPECT_EQ(store_->GetString("site_title"), "Blog");
  EXPECT_EQ(store_->GetAll()["site_title"], "Blog");

  ASSERT_FALSE(store_->Set("n", 5.0, true));  // numbers from the API are doubles
  EXPECT_EQ(StoredRow("n").Text("value_json"), "5");
  EXPECT_EQ(store_->GetInt("n"), 5);
  EXPECT_EQ(store_->GetString("n"), "5");

  nlohmann::json obj = {{"z", 1}, {"a", "<b>&\u2028"}};
  ASSERT_FALSE(store_->Set("obj", obj, true));
  EXPECT_EQ(StoredRow("obj").Text("value_json"), R"({"a":"\u003cb\u003e\u0026\u2028","z":1})");
  EXPECT_EQ(store_->GetString("obj"), R"({"a":"\u003cb\u003e\u0026\u2028","z":1})");

  nlohmann::ordered_json rec = {{"z", 1}, {"a", 2}};
  ASSERT_FALSE(store_->SetOrdered("rec", rec, true));
  EXPECT_EQ(StoredRow("rec").Text("value_json"), R"({"z":1,"a":2})");

  Error nan = store_->Set("bad", std::nan(""), true);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(nan.message().starts_with("failed to marshal option value: ")) << nan.message();
  EXPECT_FALSE(store_->Get("bad"));
}

TEST_F(StoreTest, ReadsOfEveryShape) {
  struct Case {
    const char* stored;
    std::string want_string;
    int64_t want_int;
  } cases[] = {
      {R"("42")", "42", 42},
      {"42", "42", 42},
      {"-7", "-7", -7},
      {"5.0", "5.0", 0},
      {"1e3", "1e3", 0},
      {R"("abc")", "abc", 0},
      {"null", "null", 0},
      {"true", "true", 0},
      {R"({"a":1})", R"({"a":1})", 0},
      {R"(" 12 ")", " 12 ", 12},
      {"", "", 0},
      {"18446744073709551616", "18446744073709551616", 0},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(db_->WriteDB()
                     .Exec("INSERT OR REPLACE INTO options (key, value_json, autoload) VALUES "
                           "('k', ?, 0)",
                           std::string(c.stored))
                     .error());
    EXPECT_EQ(store_->GetString("k"), c.want_string) << c.stored;
    EXPECT_EQ(store_->GetInt("k"), c.want_int) << c.stored;
  }
  EXPECT_EQ(store_->GetString("missing"), "");
  EXPECT_EQ(store_->GetInt("missing"), 0);
  EXPECT_FALSE(store_->Get("missing"));

  ASSERT_FALSE(store_->Set("list", nlohmann::json::array({"en", "zh"}), false));
  std::vector<std::string> langs;
  EXPECT_TRUE(store_->GetParsed("list", langs));
  EXPECT_EQ(langs, (std::vector<std::string>{"en", "zh"}));
  int64_t wrong = 0;
  EXPECT_FALSE(store_->GetParsed("list", wrong));
  EXPECT_FALSE(store_->GetParsed("missing", langs));
}

TEST_F(StoreTest, AutoloadOffLivesOnlyInTheDatabase) {
  ASSERT_FALSE(store_->Set("updater_release_url", "https://example.com/feed", true));
  ASSERT_TRUE(store_->GetAll().contains("updater_release_url"));
  ASSERT_FALSE(store_->Set("updater_release_url", "https://example.com/feed2", false));
  EXPECT_EQ(StoredRow("updater_release_url").Int("autoload"), 0);
  EXPECT_FALSE(store_->GetAll().contains("updater_release_url"));
  EXPECT_EQ(store_->GetString("updater_release_url"), "https://example.com/feed2");
  auto restarted = MakeStore();
  EXPECT_EQ(restarted->GetString("updater_release_url"), "https://example.com/feed2");
  EXPECT_FALSE(restarted->GetAll().contains("updater_release_url"));
}

TEST_F(StoreTest, DeleteAndItsFailures) {
  EXPECT_FALSE(store_->Delete("never-there"));
  ASSERT_FALSE(store_->Set("gone", "x", true));
  ASSERT_FALSE(store_->Delete("gone"));
  EXPECT_FALSE(store_->Get("gone"));
  EXPECT_FALSE(store_->GetAll().contains("gone"));

  ASSERT_FALSE(store_->Set("kept", "old", true));
  ASSERT_FALSE(db_->WriteDB()
                   .Exec("CREATE TRIGGER no_writes BEFORE UPDATE ON options BEGIN SELECT "
                         "RAISE(ABORT, 'read only'); END;"
                         "CREATE TRIGGER no_deletes BEFORE DELETE ON options BEGIN SELECT "
                         "RAISE(ABORT, 'read only'); END;")
                   .error());
  Error set = store_->Set("kept", "new", true);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set.message().starts_with("failed to save option to db: ")) << set.message();
  EXPECT_EQ(store_->GetString("kept"), "old");
  Error del = store_->Delete("kept");
  ASSERT_TRUE(del);
  EXPECT_TRUE(del.message().starts_with("failed to delete option 'kept': ")) << del.message();
  EXPECT_EQ(store_->GetString("kept"), "old");
}

TEST_F(StoreTest, DirectWritersRefreshOneKey) {
  ASSERT_FALSE(store_->Set("plugin_states", nlohmann::json::object(), true));
  ASSERT_FALSE(db_->WriteDB()
                   .Exec("UPDATE options SET value_json = '{\"a\":true}' WHERE key = "
                         "'plugin_states'")
                   .error());
  EXPECT_EQ(store_->GetString("plugin_states"), "{}");  // stale until refreshed
  ASSERT_FALSE(store_->Refresh("plugin_states"));
  EXPECT_EQ(store_->GetString("plugin_states"), R"({"a":true})");

  ASSERT_FALSE(
      db_->WriteDB().Exec("UPDATE options SET autoload = 0 WHERE key = 'plugin_states'").error());
  ASSERT_FALSE(store_->Refresh("plugin_states"));
  EXPECT_FALSE(store_->GetAll().contains("plugin_states"));
  EXPECT_EQ(store_->GetString("plugin_states"), R"({"a":true})");
  EXPECT_FALSE(store_->Refresh("no-such-key"));
}

TEST_F(StoreTest, ReloadKeepsKeysGoneFromTheTable) {
  ASSERT_FALSE(store_->Set("a", "1", true));
  ASSERT_FALSE(db_->WriteDB().Exec("DELETE FROM options WHERE key = 'a'").error());
  ASSERT_FALSE(db_->WriteDB()
                   .Exec("INSERT INTO options (key, value_json, autoload) VALUES ('b', '2', 1)")
                   .error());
  ASSERT_FALSE(store_->Reload());
  EXPECT_EQ(store_->GetString("a"), "1");
  EXPECT_EQ(store_->GetInt("b"), 2);
  const nlohmann::json all = store_->GetAll();
  EXPECT_TRUE(all["b"].is_number_float());  // decoded as an untyped value
}

TEST_F(StoreTest, CreationFailsWhenOptionsCannotBeRead) {
  ASSERT_FALSE(db_->WriteDB().Exec("DROP TABLE options").error());
  auto s = NewStore(db_->WriteDB(), db_->ReadDB());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message().starts_with("failed to load autoload options: "));
}

TEST_F(StoreTest, RacingWritersLeaveCacheEqualToDatabase) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 40; ++i) (void)store_->Set("race", t * 1000 + i, true);
    });
  }
  std::thread reader([this] {
    for (int i = 0; i < 2000; ++i) (void)store_->GetInt("race");
  });
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_EQ(store_->GetString("race"), StoredRow("race").Text("value_json"));
}

}  // namespace
}  // namespace nabix::options
