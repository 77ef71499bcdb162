/*
 * Checks the per-plugin SQLite databases behind StorageManager: which SQL is refused, what the
 * files look like on disk, and when they are created, closed and blocked. A test builds a
 * temporary plugins root and a manager on it, works through the manager, and often looks at the
 * result from outside, with the sqlite3 command or the file system. Databases open on first use,
 * so several tests check that an operation left no file or folder behind. The last tests follow an
 * uninstall: Retire shuts a plugin's id, its folder is removed, and Revive allows it again.
 */
#include "internal/plugin/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "internal/database/sqlite.h"
#include "internal/platform/json/json.h"
#include "internal/plugin/sandbox.h"
#include "tests/internal/plugin/fixture.h"
#include "tests/support/command.h"
#include "tests/support/expect_ok.h"

namespace nabix::plugin {
namespace {

namespace fs = std::filesystem;
using testing::PluginsRoot;

// Answers the permission bits alone, without the file type, and -1 when the path cannot be read. A
// missing file therefore never compares equal to a real mode.
int ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// Reads the file through a separate process, so it sees what is really on disk and not the
// manager's own connection state. The statement is put between double quotes on the command line
// and so must not contain any itself.
std::string Sqlite(const fs::path& db, const std::string& sql) {
  return testsupport::RunCommand("sqlite3 '" + db.string() + "' \"" + sql + "\"")
      .value_or("<failed>");
}

// The passing cases hold the forbidden words inside a string, a comment or a quoted name, or as
// part of a longer word such as `attached`. The refused ones show that letter case and extra
// spaces do not matter, and that the scan finds its way out of a string again: the `--` in 'a--b'
// starts no comment, and the doubled quote in 'it''s' does not end the string.
TEST(PluginSQLGuard, TheTextScan) {
  struct Case {
    const char* sql;
    const char* error;  // "" when it passes
  } cases[] = {
      {"SELECT 'attach' AS x", ""},
      {"SELECT 1 -- attach", ""},
      {"SELECT 1 /* detach\n */", ""},
      {"PRAGMA table_info(kv_store)", ""},
      {"SELECT attached FROM t", ""},
      {"SELECT \"attach\" FROM t", ""},
      {"CREATE TABLE a(x); INSERT INTO a VALUES (1)", ""},
      {"ATTACH DATABASE 'x.db' AS x",
       "forbidden cross-database SQL statement (ATTACH/DETACH is not allowed)"},
      {"attach 'x.db' as y",
       "forbidden cross-database SQL statement (ATTACH/DETACH is not allowed)"},
      {"DETACH y", "forbidden cross-database SQL statement (ATTACH/DETACH is not allowed)"},
      {"pragma   DATABASE_LIST",
       "forbidden cross-database SQL statement (ATTACH/DETACH is not allowed)"},
      {"SELECT 'a--b'; ATTACH 'x.db' AS y",
       "forbidden cross-database SQL statement (ATTACH/DETACH is not allowed)"},
      {"SELECT 'it''s'; attach 'x' as y",
       "forbidden cross-database SQL statement (ATTACH/DETACH is not allowed)"},
      {"  \n\t ", "sql query cannot be empty"},
  };
  for (const Case& c : cases) {
    Error err = ValidatePluginSQL(c.sql);
    EXPECT_EQ(err ? err.message() : "", c.error) << c.sql;
  }
}

// What the text scan lets through, SQLite itself refuses, and no file appears.
TEST(PluginSQLGuard, TheEngineRefusesWhatTheScanMisses) {
  PluginsRoot root;
  StorageManager storage(root.root());
  // The statements name '../../x.db', which from the plugin's folder plugins/p leads to the base
  // folder. The loop also looks in plugins, one level down.
  const fs::path outside = root.base() / "x.db";
  // In the bracket and backtick cases the scan takes the apostrophe in it's for the start of a
  // string that runs to the last quote, so the ATTACH or DETACH between them is hidden from it.
  // SQLite reads a quoted name there and does meet the statement. The other two do not contain a
  // word the scan looks for in that form.
  const char* statements[] = {
      "SELECT 1 AS [it's]; ATTACH '../../x.db' AS y; --'",
      "SELECT 1 AS `it's`; ATTACH '../../x.db' AS y; --'",
      "VACUUM INTO '../../x.db'",
      "SELECT * FROM pragma_database_list",
      "SELECT 1 AS [it's]; DETACH main; --'",
  };
  for (const char* sql : statements) {
    // Makes sure the refusal below comes from the engine. If the scan learned to catch one of
    // these, the case would no longer test the second barrier.
    ASSERT_OK(ValidatePluginSQL(sql));  // the scan alone would let it pass
    auto res = storage.Exec("p", sql, {});
    ASSERT_FALSE(res.ok()) << sql;
    EXPECT_TRUE(errors::Is(res.error(), ErrForbiddenCrossDatabase))
        << sql << ": " << res.error().message();
    EXPECT_FALSE(fs::exists(outside)) << sql;
    EXPECT_FALSE(fs::exists(root.base() / "plugins/x.db"));
  }
  EXPECT_OK(storage.Exec("p", "VACUUM", {}));  // plain VACUUM attaches "" internally
  // The odd column name alone is no reason to refuse: the quoted name from the cases above works
  // when no forbidden statement follows it.
  auto rows = storage.Query("p", "SELECT 1 AS [it's]", {});
  ASSERT_OK(rows);
  EXPECT_EQ(*(*(*rows)[0])["it's"].AsInt(), 1);
}

TEST(PluginStorage, TheFileFormat) {
  PluginsRoot root;
  StorageManager storage(root.root());
  // Reading a key that is not there still opens the database, and that creates the folder, the
  // file and the tables examined below.
  auto missing = storage.GetKV("audit", "k");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), db::ErrRecordNotFound));
  EXPECT_EQ(missing.error().message(), "record not found");
  const fs::path dir = root.base() / "plugins/audit";
  const fs::path file = dir / "audit.db";
  EXPECT_EQ(ModeOf(dir), 0755);
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(Sqlite(file, "PRAGMA journal_mode"), "delete");
  // The automatic index belongs to kv_store, whose primary key is text. post_audits has none,
  // since an integer primary key is the row id itself in SQLite.
  EXPECT_EQ(Sqlite(file, "SELECT name FROM sqlite_master ORDER BY name"),
            "idx_post_audits_score\nkv_store\npost_audits\nsqlite_autoindex_kv_store_1");
  EXPECT_EQ(Sqlite(file,
                   "SELECT group_concat(name || ':' || lower(type) || ':' || pk) FROM "
                   "pragma_table_info('kv_store')"),
            "key:text:1,value_json:text:0,updated_at:datetime:0");
  EXPECT_EQ(Sqlite(file,
                   "SELECT group_concat(name || ':' || lower(type) || ':' || pk) FROM "
                   "pragma_table_info('post_audits')"),
            "post_id:integer:1,score:integer:0,audit_json:text:0,updated_at:datetime:0");

  ASSERT_OK(storage.SetKV("audit", "k", json::Value(5)));
  // In LIKE an underscore stands for one character, so the pattern checks the layout of the stored
  // time and its +00:00 offset without knowing the time. The 1 after the bar means that it
  // matched.
  EXPECT_EQ(Sqlite(file,
                   "SELECT value_json || '|' || (updated_at LIKE '____-__-__ __:__:__%+00:00') "
                   "FROM kv_store"),
            "5|1");

  // The journal of a running transaction has the file's mode.
  std::vector<std::vector<js::HostValue>> rows(3000,
                                               std::vector<js::HostValue>{js::HostValue("x")});
  // Three outcomes stay apart: -2 if the stop test was never polled, -1 if the journal was missing
  // at the first poll, and otherwise its mode.
  int journal_mode = -2;
  auto inserted =
      storage.BatchExec("audit", "INSERT INTO kv_store(key) VALUES (random() || ?)", rows, [&] {
        // The stop test is used as a probe, because it runs while the transaction is open and the
        // journal exists. One look is enough, and answering false lets the batch go on.
        if (journal_mode == -2) {
          journal_mode = ModeOf(fs::path(file.string() + "-journal"));
        }
        return false;
      });
  ASSERT_OK(inserted);
  // The key joins a random number with the parameter "x", so the rows do not collide on the
  // primary key although they all pass the same value.
  EXPECT_EQ(*inserted, 3000);
  EXPECT_EQ(journal_mode, 0600);
}

TEST(PluginStorage, AnExistingFileOpensAndGainsWhatIsMissing) {
  PluginsRoot root;
  const fs::path file = root.base() / "plugins/old/old.db";
  fs::create_directories(file.parent_path());
  // Makes a table in an older shape, without updated_at, before a manager touches the file. The
  // value `abc` is no valid JSON, and GetAllKV is expected to answer it as a plain string instead
  // of failing.
  Sqlite(file,
         "CREATE TABLE kv_store (key text, value_json text, PRIMARY KEY (key)); "
         "INSERT INTO kv_store VALUES ('a', '[1,2]'), ('b', 'abc')");
  StorageManager storage(root.root());
  auto all = storage.GetAllKV("old");
  ASSERT_OK(all);
  EXPECT_EQ(json::Marshal(*all), R"({"a":[1,2],"b":"abc"})");
  EXPECT_EQ(
      Sqlite(file, "SELECT count(*) FROM pragma_table_info('kv_store') WHERE name = 'updated_at'"),
      "1");
}

TEST(PluginStorage, KeyValuesAndAudits) {
  PluginsRoot root;
  StorageManager storage(root.root());
  ASSERT_OK(storage.SetKV("p", "n", json::Value(5)));
  EXPECT_EQ(json::Marshal(*storage.GetKV("p", "n")), "5");
  EXPECT_TRUE(storage.GetKV("p", "n")->is_number_float());  // decoded as a double
  // Writing the same key replaces the row, as the count of 1 below confirms. The number 5 and the
  // string "5" stay different values when they are read back.
  ASSERT_OK(storage.SetKV("p", "n", json::Value("5")));
  EXPECT_EQ(*storage.GetKV("p", "n"), json::Value("5"));
  EXPECT_EQ(Sqlite(root.base() / "plugins/p/p.db", "SELECT count(*) FROM kv_store"), "1");
  // JSON has no NaN, so the value is refused while it is being encoded, and the error says so.
  Error nan = storage.SetKV("p", "bad", json::Value(std::nan("")));
  EXPECT_EQ(nan.message(), "failed to marshal value: json: unsupported value: NaN");

  ASSERT_OK(storage.SavePostAudit("p", 7, 42, json::Value{{"ok", true}}));
  // Saving a second audit for post 7 replaces the first, so the score read back is 43 and not 42.
  ASSERT_OK(storage.SavePostAudit("p", 7, 43, json::Value{{"ok", false}}));
  auto audit = storage.GetPostAudit("p", 7);
  ASSERT_OK(audit);
  EXPECT_EQ(audit->score, 43);
  EXPECT_EQ(audit->audit_json, R"({"ok":false})");
  EXPECT_GT(audit->updated_at.Unix(), 0);
  auto other = storage.GetPostAudit("p", 8);
  EXPECT_TRUE(errors::Is(other.error(), db::ErrRecordNotFound));

  // Closing just drops the open connection. The next operation opens the file again and finds the
  // data there.
  ASSERT_OK(storage.ClosePluginDB("p"));
  EXPECT_EQ(*storage.GetKV("p", "n"), json::Value("5"));  // opened again
}

TEST(PluginStorage, SettingsAndAuditReadsCreateNothing) {
  PluginsRoot root;
  StorageManager storage(root.root());
  // A plugin folder without a database, and no folder at all.
  std::filesystem::create_directories(root.base() / "plugins/bare");
  // GetKV creates a database on first use, but these two reads must not: they answer an empty
  // object and "not found" while the disk stays as it was.
  for (const std::string id : {"bare", "ghost"}) {
    auto all = storage.GetAllKV(id);
    ASSERT_OK(all);
    EXPECT_EQ(json::Marshal(*all), "{}") << id;
    EXPECT_TRUE(errors::Is(storage.GetPostAudit(id, 1).error(), db::ErrRecordNotFound)) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(root.base() / "plugins/bare/bare.db"));
  EXPECT_FALSE(std::filesystem::exists(root.base() / "plugins/ghost"));
  // An id the rule refuses is refused before the file system.
  EXPECT_EQ(storage.GetAllKV("..").error().message(), "无效的插件 ID: ..");

  // Once written, both read back, also after the pool let the file go.
  ASSERT_OK(storage.SetKV("bare", "k", json::Value("v")));
  ASSERT_OK(storage.SavePostAudit("bare", 1, 9, json::Value(nullptr)));
  ASSERT_OK(storage.ClosePluginDB("bare"));
  EXPECT_EQ(json::Marshal(*storage.GetAllKV("bare")), R"({"k":"v"})");
  EXPECT_EQ(storage.GetPostAudit("bare", 1)->score, 9);
}

TEST(PluginStorage, RawSQL) {
  PluginsRoot root;
  StorageManager storage(root.root());
  ASSERT_OK(storage.Exec("p", "CREATE TABLE t(a, b)", {}));
  auto empty = storage.Query("p", "SELECT * FROM t", {});
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  // Each statement takes its own parameters; the last one's count is answered.
  auto two = storage.Exec("p", "INSERT INTO t VALUES (?, ?); INSERT INTO t VALUES (?, x'6869')",
                          {js::HostValue(1), js::HostValue("one"), js::HostValue(2.5)});
  ASSERT_OK(two);
  // Two rows went in but the answer is 1, the count of the second statement. The parameters were
  // split by placeholders: the first statement took 1 and "one", the second 2.5.
  EXPECT_EQ(*two, 1);
  auto rows = storage.Query("p", "SELECT a, b, b AS a FROM t ORDER BY rowid", {});
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*(*(*rows)[0])["a"].AsString(), "one");  // the later of two "a" columns wins
  EXPECT_EQ(*(*(*rows)[1])["b"].AsString(), "hi");   // a blob arrives as text

  std::vector<std::vector<js::HostValue>> batch = {
      {js::HostValue(1)}, {js::HostValue(2)}, {js::HostValue(3), js::HostValue(4)}};
  ASSERT_OK(storage.Exec("p", "CREATE TABLE u(a)", {}));
  // The third row has two values for one placeholder. The batch is one transaction, so the two
  // good rows before it are undone as well, and the count below is 0. Without the bad row the same
  // batch inserts 2.
  auto failed = storage.BatchExec("p", "INSERT INTO u(a) VALUES (?)", batch);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "sql: expected 1 arguments, got 2");
  EXPECT_EQ(*(*(*storage.Query("p", "SELECT count(*) AS n FROM u", {}))[0])["n"].AsInt(), 0);
  batch.pop_back();
  EXPECT_EQ(*storage.BatchExec("p", "INSERT INTO u(a) VALUES (?)", batch), 2);

  // An empty batch answers 0 before any database is opened, so not even the plugin's folder
  // appears.
  auto none = storage.BatchExec("fresh", "INSERT INTO u(a) VALUES (?)", {});
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
  EXPECT_FALSE(fs::exists(root.base() / "plugins/fresh"));

  // A map cannot be bound as an SQL parameter, so the call fails even though the statement is
  // valid.
  auto bad_param = storage.Exec("p", "SELECT ?", {js::HostValue(js::NewMap())});
  EXPECT_FALSE(bad_param.ok());
}

TEST(PluginStorage, IdsThatBreakTheRuleCreateNothing) {
  PluginsRoot root;
  StorageManager storage(root.root());
  // The ids become folder and file names, so the rule is applied before anything is made: not even
  // the plugins folder exists afterwards.
  for (const char* id : {"..", "a\\b", "a.b", "a b", ""}) {
    auto res = storage.GetKV(id, "k");
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), std::string("无效的插件 ID: ") + id);
  }
  EXPECT_FALSE(fs::exists(root.base() / "plugins"));
}

TEST(PluginStorage, ARunawayStatementStopsWhenItsStopTestSaysSo) {
  PluginsRoot root;
  StorageManager storage(root.root());
  std::atomic<int> polls{0};
  // The recursive query has no end of its own. The stop test is polled while it runs and answers
  // true from the 101st poll on, which SQLite reports as "interrupted".
  auto res = storage.Query(
      "p", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c",
      {}, [&] { return ++polls > 100; });
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "interrupted");
  EXPECT_OK(storage.Exec("p", "SELECT 1", {}));  // the connection goes on
}

// What an uninstall does to the pool: once retired, no operation opens or
// makes anything for the id, until it is revived.
TEST(PluginStorage, ARetiredIdOpensNothingUntilRevived) {
  PluginsRoot root;
  StorageManager storage(root.root());
  const fs::path folder = root.base() / "plugins/p";
  ASSERT_OK(storage.SetKV("p", "k", json::Value(1)));
  ASSERT_OK(storage.SetKV("q", "k", json::Value(1)));
  ASSERT_OK(storage.Retire("p"));
  // With the folder gone, an operation that wrongly opened the database would have to make it
  // again, and the check after the loop would find it.
  fs::remove_all(folder);  // as the uninstall goes on to do

  const std::vector<js::HostValue> none;
  const std::vector<std::vector<js::HostValue>> one_row = {{js::HostValue(1)}};
  // Lists the storage operations that take a plugin id and could open its file, so an operation
  // added to the manager belongs in this table too. They must agree on the message, the sentinel
  // error and its kind.
  const std::vector<std::pair<const char*, std::function<Error()>>> operations = {
      {"GetPluginDB", [&] { return storage.GetPluginDB("p").error(); }},
      {"GetKV", [&] { return storage.GetKV("p", "k").error(); }},
      {"SetKV", [&] { return storage.SetKV("p", "k", json::Value(2)); }},
      {"GetAllKV", [&] { return storage.GetAllKV("p").error(); }},
      {"SavePostAudit", [&] { return storage.SavePostAudit("p", 1, 2, json::Value(nullptr)); }},
      {"GetPostAudit", [&] { return storage.GetPostAudit("p", 1).error(); }},
      {"Exec", [&] { return storage.Exec("p", "CREATE TABLE t(a)", none).error(); }},
      {"Query", [&] { return storage.Query("p", "SELECT 1", none).error(); }},
      {"BatchExec", [&] { return storage.BatchExec("p", "SELECT ?", one_row).error(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    const Error err = operation();
    EXPECT_EQ(err.message(), "plugin database of 'p' is closed: the plugin was uninstalled");
    EXPECT_TRUE(errors::Is(err, ErrPluginUninstalled));
    EXPECT_EQ(err.kind(), errors::Kind::kNotFound);
  }
  // A retired id does not count as waiting to be opened, although it has no open database. After
  // Revive the same question is answered with true.
  EXPECT_FALSE(storage.NeedsOpen("p"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(json::Marshal(*storage.GetKV("q", "k")), "1");  // other plugins go on

  storage.Revive("p");
  EXPECT_TRUE(storage.NeedsOpen("p"));
  ASSERT_OK(storage.SetKV("p", "k", json::Value(3)));
  EXPECT_EQ(json::Marshal(*storage.GetKV("p", "k")), "3");
  EXPECT_TRUE(fs::exists(folder / "p.db"));
}

// An uninstall does not wait for a plugin's statement that would not end.
TEST(PluginStorage, RetireStopsAStatementUnderWay) {
  PluginsRoot root;
  StorageManager storage(root.root());
  // Set from inside the stop test, so Retire is called when the statement is certainly running.
  // Otherwise it could come first, and the query would fail as retired instead of being stopped.
  std::promise<void> running;
  std::atomic<bool> polled{false};
  std::atomic<bool> gave_up{false};
  const auto start = std::chrono::steady_clock::now();
  auto query = std::async(std::launch::async, [&] {
    return storage.Query(
        "p", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c",
        {}, [&] {
          // The stop test is polled many times, but a promise can be set just once and throws on a
          // second attempt; the exchange lets the first poll through alone.
          if (!polled.exchange(true)) running.set_value();
          // Only so that a fault ends the test rather than hanging it.
          if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
            gave_up = true;
          }
          return gave_up.load();
        });
  });
  running.get_future().wait();
  ASSERT_OK(storage.Retire("p"));
  auto stopped = query.get();
  // The query's own stop test kept answering false, so the interruption came from Retire and not
  // from the 60 second limit.
  EXPECT_FALSE(gave_up);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "interrupted");
}

// A running call of an uninstalled plugin writes nothing and makes no file;
// the plugin's database opens on first use, never at load.
TEST(PluginStorage, ACallOfAnUninstalledPluginMakesNoDatabase) {
  PluginsRoot root;
  StorageManager storage(root.root());
  const std::string dir = root.Write("linger", R"({"id":"linger","permissions":["storage","db"]})",
                                     std::string(testing::kGuardedJS) + R"JS(
    CMS.RegisterHook("POST_SAVE", function () {});
    CMS.RegisterAdminAction("write", guarded(function () {
      CMS.Storage.Set("k", 1);
      return { thrown: "" };
    }));
    CMS.RegisterAdminAction("sql", guarded(function () {
      CMS.DB.Exec("CREATE TABLE IF NOT EXISTS t(a)");
      return { thrown: "" };
    }));)JS");
  auto manifest = LoadManifest(dir);
  ASSERT_OK(manifest);
  auto sandbox = NewSandbox(*manifest, nullptr, nullptr, &storage);
  ASSERT_OK(sandbox);
  const fs::path file = fs::path(dir) / "linger.db";
  // The script has run and registered its actions by now, yet no database exists, even with both
  // storage permissions granted. The first write creates it.
  EXPECT_FALSE(fs::exists(file));
  // Answers the text the action threw, or "" when it went through, so success and failure are
  // compared in the same way.
  auto call = [&](const char* action) {
    return testing::Thrown((*sandbox)->CallAdminAction(action, js::HostValue(js::NewMap())));
  };
  EXPECT_EQ(call("write"), "");
  EXPECT_TRUE(fs::exists(file));

  ASSERT_OK(storage.Retire("linger"));
  fs::remove_all(dir);
  // The sandbox is still alive and its actions still run after the folder is gone. What fails is
  // the storage call inside them, and the script gets that as an error it can catch.
  EXPECT_EQ(call("write"),
            "Failed to save storage to plugin db: plugin database of 'linger' is closed: the "
            "plugin was uninstalled");
  EXPECT_EQ(call("sql"),
            "CMS.DB.Exec failed: plugin database of 'linger' is closed: the plugin was "
            "uninstalled");
  EXPECT_FALSE(fs::exists(dir));

  // The same sandbox works again after Revive, without being loaded anew. Its next statement makes
  // the folder and the database again.
  storage.Revive("linger");
  EXPECT_EQ(call("sql"), "");
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace nabix::plugin
