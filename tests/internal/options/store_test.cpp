// The options store: encoding, cache behaviour, direct writers and races.
#include "internal/options/store.h"
#include "internal/options/store_parsed.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/database/mapper.h"
#include "internal/platform/json/json.h"
#include "tests/internal/database/testdb.h"
#include "tests/support/expect_ok.h"

namespace nabix::options {
namespace {

using db::testing::OpenOrDie;
using db::testing::TempDir;

// Members are declared in the order they depend on each other: the path comes from the directory,
// the database from the path, the store from the database. Destruction runs backwards, so the
// store goes before the database it uses, and the database before its directory.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : path_(dir_.File("cms.db")), db_(OpenOrDie(path_, {.report = [](std::string_view) {}})) {
    store_ = MakeStore();
  }

  // Builds another store over the same database and leaves store_ alone, which lets a test act out
  // a restart. EXPECT is used because ASSERT cannot return from a function with a result; after a
  // failure, value() is still called.
  std::unique_ptr<Store> MakeStore() {
    auto s = NewStore(db_->WriteDB(), db_->ReadDB());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return std::move(s).value();
  }

  // Reads the row with plain SQL, past the store and its cache, so a test can compare what was
  // persisted with what the store answers.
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
  // An Error is true when something failed, so ASSERT_FALSE around a store call means the call
  // succeeded.
  ASSERT_FALSE(store_->Set("site_title", "Blog", true));
  EXPECT_EQ(StoredRow("site_title").Text("value_json"), "\"Blog\"");
  EXPECT_EQ(StoredRow("site_title").Int("autoload"), 1);
  EXPECT_EQ(store_->GetString("site_title"), "Blog");
  EXPECT_EQ(store_->GetAll()["site_title"], "Blog");

  // 5.0 must be written as 5, without a fraction: GetInt gives 0 for the text 5.0, as the table in
  // ReadsOfEveryShape shows.
  ASSERT_FALSE(store_->Set("n", 5.0, true));  // numbers from the API are doubles
  EXPECT_EQ(StoredRow("n").Text("value_json"), "5");
  EXPECT_EQ(store_->GetInt("n"), 5);
  EXPECT_EQ(store_->GetString("n"), "5");

  nlohmann::json obj = {{"z", 1}, {"a", "<b>&\u2028"}};
  ASSERT_FALSE(store_->Set("obj", obj, true));
  EXPECT_EQ(StoredRow("obj").Text("value_json"), R"({"a":"\u003cb\u003e\u0026\u2028","z":1})");
  EXPECT_EQ(store_->GetString("obj"), R"({"a":"\u003cb\u003e\u0026\u2028","z":1})");

  // ordered_json keeps insertion order, and SetOrdered must carry it into the row: "z" stays first
  // here, while the same keys through Set would be sorted.
  nlohmann::ordered_json rec = {{"z", 1}, {"a", 2}};
  ASSERT_FALSE(store_->SetOrdered("rec", rec, true));
  EXPECT_EQ(StoredRow("rec").Text("value_json"), R"({"z":1,"a":2})");

  // JSON has no NaN, so encoding fails before anything is stored, and the key must stay unknown
  // afterwards.
  Error nan = store_->Set("bad", std::nan(""), true);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(nan.message().starts_with("failed to marshal option value: ")) << nan.message();
  EXPECT_FALSE(store_->Get("bad"));
}

TEST_F(StoreTest, ReadsOfEveryShape) {
  // Raw column text with the two readings expected of it. GetString unquotes a JSON string and
  // otherwise returns the text as stored. GetInt accepts whole numbers, also inside a string with
  // spaces around them (" 12 " gives 12), and falls back to 0 for the rest: 5.0, 1e3, or
  // 18446744073709551616, which is 2^64 and does not fit an int64_t.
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
    // The row is written behind the store with autoload 0, so it is never cached and each read
    // goes to the database. With a cached key, the second case would still see the first one's
    // value.
    ASSERT_FALSE(db_->WriteDB()
                     .Exec("INSERT OR REPLACE INTO options (key, value_json, autoload) VALUES "
                           "('k', ?, 0)",
                           std::string(c.stored))
                     .error());
    EXPECT_EQ(store_->GetString("k"), c.want_string) << c.stored;
    EXPECT_EQ(store_->GetInt("k"), c.want_int) << c.stored;
  }
  // A missing key reads like a row with empty text, "" and 0; Get is the call that reports the
  // absence.
  EXPECT_EQ(store_->GetString("missing"), "");
  EXPECT_EQ(store_->GetInt("missing"), 0);
  EXPECT_FALSE(store_->Get("missing"));

  ASSERT_FALSE(store_->Set("list", nlohmann::json::array({"en", "zh"}), false));
  std::vector<std::string> langs;
  EXPECT_TRUE(store_->GetParsed("list", langs));
  EXPECT_EQ(langs, (std::vector<std::string>{"en", "zh"}));
  // GetParsed returns false both when the JSON does not fit the target type, here an array into an
  // integer, and when the key is missing.
  int64_t wrong = 0;
  EXPECT_FALSE(store_->GetParsed("list", wrong));
  EXPECT_FALSE(store_->GetParsed("missing", langs));
}

TEST_F(StoreTest, AutoloadOffLivesOnlyInTheDatabase) {
  ASSERT_FALSE(store_->Set("updater_release_url", "https://example.com/feed", true));
  ASSERT_TRUE(store_->GetAll().contains("updater_release_url"));
  EXPECT_EQ(store_->GetCachedString("updater_release_url"), "https://example.com/feed");
  // The key was cached by the first Set, so this write has to evict it as well as update the row.
  // Otherwise GetAll and GetCachedString would go on giving the old address.
  ASSERT_FALSE(store_->Set("updater_release_url", "https://example.com/feed2", false));
  EXPECT_EQ(StoredRow("updater_release_url").Int("autoload"), 0);
  EXPECT_FALSE(store_->GetAll().contains("updater_release_url"));
  EXPECT_EQ(store_->GetString("updater_release_url"), "https://example.com/feed2");
  EXPECT_EQ(store_->GetCachedString("updater_release_url"), "");  // never the database
  // A new store loads only the autoload rows at creation, yet GetString still finds this one by
  // falling back to the database.
  auto restarted = MakeStore();
  EXPECT_EQ(restarted->GetString("updater_release_url"), "https://example.com/feed2");
  EXPECT_FALSE(restarted->GetAll().contains("updater_release_url"));
}

TEST_F(StoreTest, DeleteAndItsFailures) {
  // Deleting a key that does not exist counts as success.
  EXPECT_FALSE(store_->Delete("never-there"));
  ASSERT_FALSE(store_->Set("gone", "x", true));
  ASSERT_FALSE(store_->Delete("gone"));
  EXPECT_FALSE(store_->Get("gone"));
  EXPECT_FALSE(store_->GetAll().contains("gone"));

  ASSERT_FALSE(store_->Set("kept", "old", true));
  // The triggers make SQLite abort updates and deletes on the table, while reads still work.
  // "kept" already exists, so both the Set and the Delete below have to touch its row and fail.
  ASSERT_FALSE(db_->WriteDB()
                   .Exec("CREATE TRIGGER no_writes BEFORE UPDATE ON options BEGIN SELECT "
                         "RAISE(ABORT, 'read only'); END;"
                         "CREATE TRIGGER no_deletes BEFORE DELETE ON options BEGIN SELECT "
                         "RAISE(ABORT, 'read only'); END;")
                   .error());
  Error set = store_->Set("kept", "new", true);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set.message().starts_with("failed to save option to db: ")) << set.message();
  // The cache may change only once the database has accepted the write; after a refused one both
  // must still hold "old".
  EXPECT_EQ(store_->GetString("kept"), "old");
  Error del = store_->Delete("kept");
  ASSERT_TRUE(del);
  EXPECT_TRUE(del.message().starts_with("failed to delete option 'kept': ")) << del.message();
  EXPECT_EQ(store_->GetString("kept"), "old");
}

TEST_F(StoreTest, DirectWritersRefreshOneKey) {
  ASSERT_FALSE(store_->Set("plugin_states", nlohmann::json::object(), true));
  // Plain SQL changes the row without the store noticing, so the cached value stays in use until
  // Refresh rereads that key.
  ASSERT_FALSE(db_->WriteDB()
                   .Exec("UPDATE options SET value_json = '{\"a\":true}' WHERE key = "
                         "'plugin_states'")
                   .error());
  EXPECT_EQ(store_->GetString("plugin_states"), "{}");  // stale until refreshed
  ASSERT_FALSE(store_->Refresh("plugin_states"));
  EXPECT_EQ(store_->GetString("plugin_states"), R"({"a":true})");

  ASSERT_FALSE(
      db_->WriteDB().Exec("UPDATE options SET autoload = 0 WHERE key = 'plugin_states'").error());
  // Refresh follows the autoload flag as well as the value: with the flag now 0 the key leaves the
  // cache, and GetString reads it from the database.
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
  // Reload merges the table into the cache and does not replace it: "b" is picked up, while "a",
  // whose row is gone, keeps its cached value.
  ASSERT_FALSE(store_->Reload());
  EXPECT_EQ(store_->GetString("a"), "1");
  EXPECT_EQ(store_->GetInt("b"), 2);
  const nlohmann::json all = store_->GetAll();
  EXPECT_TRUE(all["b"].is_number_float());  // decoded as an untyped value
}

TEST_F(StoreTest, CreationFailsWhenOptionsCannotBeRead) {
  // Creating a store reads the autoload rows, so without the table NewStore must return an error
  // instead of an empty store.
  ASSERT_FALSE(db_->WriteDB().Exec("DROP TABLE options").error());
  auto s = NewStore(db_->WriteDB(), db_->ReadDB());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message().starts_with("failed to load autoload options: "));
}

TEST_F(StoreTest, RacingWritersLeaveCacheEqualToDatabase) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([this, t] {
      // Each value names its write: 3005 is thread 3, step 5. The 320 writes therefore all differ,
      // and a cache left on another write than the database's last cannot match by chance.
      for (int i = 0; i < 40; ++i) (void)store_->Set("race", t * 1000 + i, true);
    });
  }
  // Reads overlap the writes here; their results are not checked, because any value written so far
  // would be right.
  std::thread reader([this] {
    for (int i = 0; i < 2000; ++i) (void)store_->GetInt("race");
  });
  for (auto& w : writers) w.join();
  reader.join();
  // Which writer comes last is not fixed, so the test names no value. It holds only if cache
  // updates happen in the same order as the database commits.
  EXPECT_EQ(store_->GetString("race"), StoredRow("race").Text("value_json"));
}

TEST_F(StoreTest, SetManyWritesEveryKeyInOneTransaction) {
  ASSERT_OK(store_->Set("kept", "old", true));
  ASSERT_OK(store_->Set("quiet", "q", true));
  // The nested braces build an object, which is stored like one passed to Set: keys sorted and <
  // escaped.
  ASSERT_OK(store_->SetMany({{"kept", "new"}, {"n", 7}, {"obj", {{"b", 1}, {"a", "<"}}}}, true));
  EXPECT_EQ(StoredRow("kept").Text("value_json"), R"("new")");
  EXPECT_EQ(StoredRow("obj").Text("value_json"), R"({"a":"\u003c","b":1})");
  EXPECT_EQ(store_->GetString("kept"), "new");
  EXPECT_EQ(store_->GetInt("n"), 7);
  EXPECT_EQ(store_->GetAll()["obj"], (nlohmann::json{{"a", "<"}, {"b", 1}}));

  // Autoload off takes the keys out of the cache, as Set does.
  ASSERT_OK(store_->SetMany({{"quiet", "r"}}, false));
  EXPECT_FALSE(store_->GetAll().contains("quiet"));
  EXPECT_EQ(store_->GetString("quiet"), "r");
  EXPECT_EQ(StoredRow("quiet").Int("autoload"), 0);

  // An empty object is valid input and succeeds with nothing to write.
  ASSERT_OK(store_->SetMany(nlohmann::json::object(), true));
}

TEST_F(StoreTest, SetManyWritesNothingWhenAnyKeyFails) {
  ASSERT_OK(store_->Set("a", "old-a", true));
  ASSERT_OK(store_->Set("c", "old-c", true));
  // Only an insert of key "b" is refused. Object keys iterate sorted, so "a" has been written by
  // the time "b" fails, and the transaction has to take it back.
  ASSERT_FALSE(db_->WriteDB()
                   .Exec("CREATE TRIGGER no_b BEFORE INSERT ON options WHEN NEW.key = 'b' BEGIN "
                         "SELECT RAISE(ABORT, 'b refused'); END;")
                   .error());
  // One byte past the limit: 192 when the limit is 191.
  const std::string long_key(kMaxKeyBytes + 1, 'k');
  // want_key is what SetMany reports through its last argument: the key that failed, or "" when
  // the input as a whole is wrong. Bad keys or shapes give kInvalid; failures to encode or save
  // give kNone.
  struct Case {
    const char* name;
    nlohmann::json values;
    std::string want_key;
    errors::Kind want_kind;
    std::string want_prefix;
  } cases[] = {
      {"row refused mid-way",
       {{"a", "new"}, {"b", "x"}, {"c", "new"}},
       "b",
       errors::Kind::kNone,
       "failed to save option to db: "},
      {"key too long",
       {{"a", "new"}, {long_key, "x"}},
       long_key,
       errors::Kind::kInvalid,
       "option key longer than 191 bytes"},
      {"not an object", nlohmann::json::array({"a"}), "", errors::Kind::kInvalid,
       "options must be a JSON object"},
      {"non-finite value",
       {{"a", "new"}, {"c", std::nan("")}},
       "c",
       errors::Kind::kNone,
       "failed to marshal option value: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a value no case expects, so the check below proves that SetMany wrote it, also
    // when it reports an empty key.
    std::string failed = "unset";
    Error err = store_->SetMany(c.values, true, &failed);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(c.want_prefix)) << err.message();
    EXPECT_EQ(err.kind(), c.want_kind);
    EXPECT_EQ(failed, c.want_key);
    // Rows and cache are both checked, since a rollback in the database alone would leave the
    // cache ahead of it.
    EXPECT_EQ(StoredRow("a").Text("value_json"), R"("old-a")");
    EXPECT_EQ(StoredRow("c").Text("value_json"), R"("old-c")");
    EXPECT_EQ(store_->GetString("a"), "old-a");
    EXPECT_FALSE(store_->Get("b"));
  }
  EXPECT_EQ(db_->ReadDB().QueryInt("SELECT COUNT(*) FROM options WHERE length(key) > 191").value(),
            0);
}

TEST_F(StoreTest, KeysLongerThanTheLimitAreRefused) {
  // A key of exactly the limit is taken; the refusals start one byte later.
  const std::string at_limit(kMaxKeyBytes, 'k');
  EXPECT_OK(store_->Set(at_limit, 1, true));
  const std::string over(kMaxKeyBytes + 1, 'k');
  for (Error err : {store_->Set(over, 1, true), store_->SetOrdered(over, 1, true)}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), errors::Kind::kInvalid);
  }
  EXPECT_FALSE(store_->Get(over));
}

TEST_F(StoreTest, KeysWithControlCharactersAreRefused) {
  // The first key needs its explicit length, or the string would end at the NUL. The last two hold
  // U+0085 and U+009F in UTF-8, so the check must see code points beyond ASCII. U+00A0, the first
  // one after that range, is accepted further down.
  const std::vector<std::string> refused = {
      std::string("a\0b", 3), "tab\there", "line\nbreak", "\r", "del\x7f", "c1\xc2\x85", "\xc2\x9f",
  };
  for (const std::string& key : refused) {
    SCOPED_TRACE(testing::PrintToString(key));
    // SetMany also gets a valid key, to show that one bad key keeps the whole batch out.
    for (Error err : {store_->Set(key, 1, true), store_->SetOrdered(key, 1, true),
                      store_->SetMany({{"fine", 1}, {key, 2}}, true)}) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.kind(), errors::Kind::kInvalid);
      EXPECT_EQ(err.message(), "option key holds a control character");
    }
    EXPECT_FALSE(store_->Get(key));
  }
  EXPECT_FALSE(store_->Get("fine"));
  EXPECT_EQ(db_->ReadDB().QueryInt("SELECT COUNT(*) FROM options").value(), 0);
  // Letters of any script, spaces and punctuation are keys like any other.
  for (std::string key : {"site title", "键", "clé-é", "nbsp\xc2\xa0", "a.b_c:d"}) {
    EXPECT_OK(store_->Set(key, 1, true)) << key;
  }
}

// The cache holds at most kMaxOptions options of kMaxOptionBytes in all; a
// write that would go past a bound and grow the cache stores nothing.
TEST_F(StoreTest, TheCacheIsBoundedByCountAndBytes) {
  nlohmann::json fill = nlohmann::json::object();
  // Fills the cache to exactly its count bound, in one SetMany, so the next new autoload key is
  // one too many.
  for (size_t i = 0; i < kMaxOptions; ++i) fill["k" + std::to_string(i)] = 0;
  ASSERT_OK(store_->SetMany(fill, true));

  struct Case {
    const char* name;
    std::function<Error()> write;
  };
  const Case refused[] = {
      {"a new key", [&] { return store_->Set("new", 1, true); }},
      {"a new key among known ones",
       [&] {
         // Changing "k0" alone would be allowed, but the batch also adds a key. It is refused
         // whole, which is why "k0" must still read 0 below.
         return store_->SetMany({{"k0", 5}, {"new", 1}}, true);
       }},
      {"a new ordered key", [&] { return store_->SetOrdered("new", 1, true); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Error err = c.write();
    EXPECT_TRUE(errors::Is(err, ErrTableFull)) << err.message();
    EXPECT_EQ(err.kind(), errors::Kind::kInvalid);
    EXPECT_FALSE(store_->Get("new"));
    EXPECT_EQ(store_->GetInt("k0"), 0);
  }
  // Known keys change, options that stay on disk are not counted, and a
  // deleted one makes room.
  EXPECT_OK(store_->SetMany({{"k0", 7}, {"k1", 8}}, true));
  EXPECT_OK(store_->Set("on-disk", 1, false));
  ASSERT_OK(store_->Delete("k2"));
  EXPECT_OK(store_->Set("new", 1, true));
  EXPECT_EQ(store_->GetAll().size(), kMaxOptions);
  // Deleting "k2" and adding "new" cancel out, and "on-disk" is the one row beyond the cached
  // ones.
  EXPECT_EQ(db_->ReadDB().QueryInt("SELECT COUNT(*) FROM options").value(), kMaxOptions + 1);
}

TEST_F(StoreTest, TheByteBoundCountsKeysAndTexts) {
  // "big" and its text, quotes included, fill the bound exactly.
  const std::string fits(kMaxOptionBytes - 3 - 2, 'x');
  ASSERT_OK(store_->Set("big", fits, true));
  // Even an empty string costs 3 bytes here: 1 for the key and 2 for the quotes.
  EXPECT_TRUE(errors::Is(store_->Set("b", "", true), ErrTableFull));
  EXPECT_TRUE(errors::Is(store_->Set("big", fits + "x", true), ErrTableFull));
  EXPECT_EQ(store_->GetString("big").size(), fits.size());
  EXPECT_FALSE(store_->Get("b"));

  // A table already past the bound (written before it, or directly) loads
  // whole; writes that shrink it are taken, writes that grow it are not.
  ASSERT_OK(db_->WriteDB().Exec(
      "INSERT INTO options (key, value_json, autoload) VALUES ('more', '\"abc\"', 1)"));
  // The total is now 9 bytes over the bound: 4 for the key "more" and 5 for "abc" with its quotes.
  ASSERT_OK(store_->Reload());
  EXPECT_EQ(store_->GetString("more"), "abc");
  // "abcd" would make the total one byte larger and is refused. "ab" makes it one smaller and is
  // taken, though the cache is still 8 bytes over. Once "big" shrinks there is room for "b" again.
  EXPECT_TRUE(errors::Is(store_->Set("more", "abcd", true), ErrTableFull));
  EXPECT_OK(store_->Set("more", "ab", true));
  EXPECT_OK(store_->Set("big", "small", true));
  EXPECT_OK(store_->Set("b", "", true));
}

// Readers share one version of the cache; a write frees the version it
// replaced once the reads under way end, whatever the readers do next.
TEST_F(StoreTest, ReadersShareOneVersionAndHoldNoneBetweenReads) {
  ASSERT_OK(store_->Set("title", "one", true));
  constexpr int kReaders = 4;
  // Addresses are kept only for comparison and must not be dereferenced. Holding a shared_ptr here
  // would keep the version alive and defeat the expiry check.
  std::vector<const Store::Cache*> seen(kReaders);
  std::vector<std::string> read(kReaders);
  std::promise<void> written;
  // A shared_future lets one set_value release all the readers, while the idle and again promises
  // report each reader's progress separately.
  std::shared_future<void> go = written.get_future().share();
  std::vector<std::promise<void>> idle(kReaders), again(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      read[i] = store_->GetString("title");
      seen[i] = store_->CurrentCache().get();
      idle[i].set_value();
      go.wait();  // alive, and reading nothing, while the write happens
      read[i] = store_->GetString("title");
      seen[i] = store_->CurrentCache().get();
      again[i].set_value();
    });
  }
  for (auto& p : idle) p.get_future().wait();
  // A weak_ptr watches the version without owning it, so it can tell when the last owner lets go.
  std::weak_ptr<const Store::Cache> first = store_->CurrentCache();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(read[i], "one");
    EXPECT_EQ(seen[i], first.lock().get()) << i;
  }

  ASSERT_OK(store_->Set("title", "two", true));
  // The readers are still alive but waiting, so expiry here shows that a thread keeps no hold on a
  // version between reads.
  EXPECT_TRUE(first.expired());
  written.set_value();
  for (auto& p : again) p.get_future().wait();
  for (auto& t : readers) t.join();
  const auto second = store_->CurrentCache();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(read[i], "two");
    EXPECT_EQ(seen[i], second.get()) << i;
  }
}

// While readers read without pause, every write returns only once the
// version it replaced is gone, and no reader ever sees an older value after
// a newer one.
TEST_F(StoreTest, AWriteFreesTheVersionItReplacedWhileReadersRun) {
  ASSERT_OK(store_->Set("n", 0, true));
  std::atomic<bool> stop{false};
  std::atomic<int> went_back{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!stop.load()) {
        const int64_t n = store_->GetInt("n");
        // The writer only counts upwards, from 0 to 50, so a smaller number than the last one read
        // means an older version was served.
        if (n < last) went_back.fetch_add(1);
        last = n;
        (void)store_->GetAll();
      }
    });
  }
  for (int i = 1; i <= 50; ++i) {
    // Taken before the write, and weak, so that the test itself does not hold the version that Set
    // is expected to release.
    std::weak_ptr<const Store::Cache> old = store_->CurrentCache();
    ASSERT_OK(store_->Set("n", i, true));
    EXPECT_TRUE(old.expired()) << i;
  }
  // The readers loop until this is set; joining them first would never return.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(went_back.load(), 0);
}

// A write on one thread reaches another thread's next read.
TEST_F(StoreTest, AThreadSeesWritesMadeOnAnother) {
  ASSERT_OK(store_->Set("title", "one", true));
  // The promises force the order: first read, write, second read. Without them the reader could do
  // both reads on the same side of the write.
  std::promise<void> read_once, written, done;
  std::string first, second;
  std::thread reader([&] {
    first = store_->GetString("title");
    read_once.set_value();
    written.get_future().wait();
    second = store_->GetString("title");
    done.set_value();
  });
  read_once.get_future().wait();
  ASSERT_OK(store_->Set("title", "two", true));
  written.set_value();
  done.get_future().wait();
  reader.join();
  EXPECT_EQ(first, "one");
  EXPECT_EQ(second, "two");
}

// A thread reading several stores reads each one's own cache, and a new
// store (perhaps at the address of a destroyed one) never answers from the
// old one's.
TEST_F(StoreTest, SnapshotsBelongToTheirStore) {
  ASSERT_OK(store_->Set("k", "first", true));
  auto other = MakeStore();
  for (int i = 0; i < 8; ++i) {
    const std::string value = "v" + std::to_string(i);
    ASSERT_OK(db_->WriteDB().Exec("UPDATE options SET value_json = ? WHERE key = 'k'",
                                  json::Marshal(value)));
    // The old store is destroyed before the new one is built, so the allocator may hand out the
    // same address. Assigning alone would keep both alive at once and rule that out.
    store_.reset();
    store_ = MakeStore();
    EXPECT_EQ(store_->GetString("k"), value);
    EXPECT_EQ(other->GetString("k"), "first");  // loaded before the direct writes
  }
}

}  // namespace
}  // namespace nabix::options
