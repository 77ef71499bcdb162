// Opening, pragmas, pools, migration and the write handle's rules.
#include "internal/database/db.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "tests/internal/database/testdb.h"

namespace nabix::db {
namespace {

using testing::OpenOrDie;
using testing::TempDir;

// Gives one line per schema object, sorted by type and name, so two databases compare as text
// whatever order their objects were made in.
std::string SchemaText(Handle& h) {
  auto rows = h.Query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  std::string out;
  for (const Row& r : *rows) {
    out += r.Text("type") + "|" + r.Text("name") + "|" + r.Text("sql") + "\n";
  }
  return out;
}

// Collects the first column as a set, so neither the order of the rows nor a repeated name matters
// to the comparison.
std::set<std::string> Names(Handle& h, const std::string& sql) {
  auto rows = h.Query(sql);
  EXPECT_TRUE(rows.ok()) << rows.error().message();
  std::set<std::string> out;
  for (const Row& r : *rows) out.insert(r[0].AsText());
  return out;
}

// Lists become "(?,…)" at their own "?", spreads fill one "?" per value, and
// a "?" inside quotes is text.
TEST(BindArgs, ListsAndSpreadsFillThePlaceholdersInOrder) {
  struct Case {
    std::string sql;
    std::vector<Arg> args;
    std::string want_sql;
    std::vector<int64_t> want_values;
  };
  // An empty list turns into "(NULL)", which matches no row and binds no value, so the next
  // argument still finds its own placeholder. A spread leaves the SQL alone, and an empty one uses
  // up no placeholder: in the last case the 1 goes to the first "?".
  const std::vector<Case> cases = {
      {"a = ? AND b IN ?",
       {Arg(1), Arg(std::vector<int64_t>{2, 3})},
       "a = ? AND b IN (?,?)",
       {1, 2, 3}},
      {"a IN ? AND b = ?", {Arg(std::vector<int64_t>{}), Arg(4)}, "a IN (NULL) AND b = ?", {4}},
      {"a = ? OR b IN (?, ?) OR c = ?",
       {Arg(1), Arg(Spread{{2, 3}}), Arg(4)},
       "a = ? OR b IN (?, ?) OR c = ?",
       {1, 2, 3, 4}},
      {"a IN ? AND (b = ? OR b = ?) AND c = '?'",
       {Arg(std::vector<int64_t>{1}), Arg(Spread{{2, 3}})},
       "a IN (?) AND (b = ? OR b = ?) AND c = '?'",
       {1, 2, 3}},
      {"a = ? AND b IN ?",
       {Arg(Spread{}), Arg(1), Arg(std::vector<int64_t>{2})},
       "a = ? AND b IN (?)",
       {1, 2}},
  };
  for (const Case& c : cases) {
    Bound b = BindArgs(c.sql, c.args);
    EXPECT_EQ(b.sql, c.want_sql) << c.sql;
    std::vector<int64_t> got;
    // The values are compared as one flat list, which shows their order across lists, spreads and
    // single arguments.
    for (const Value& v : b.values) got.push_back(v.AsInt());
    EXPECT_EQ(got, c.want_values) << c.sql;
  }
}

TEST(InitDB, CreatesFolderTablesIndexesAndFullTextTable) {
  TempDir dir;
  // Two levels of the path are missing, so a single folder creation would not be enough.
  auto db = OpenOrDie(dir.File("data/nested/cms.db"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data/nested"));

  const std::set<std::string> want = {"users",
                                      "posts",
                                      "post_terms",
                                      "post_revisions",
                                      "terms",
                                      "options",
                                      "webhook_endpoints",
                                      "media",
                                      "repo_files",
                                      "repo_file_downloads",
                                      "repo_ip_bans",
                                      "custom_apis",
                                      "ai_usage_logs",
                                      "cloud_accounts",
                                      "bound_sites",
                                      "trial_claims",
                                      "quota_ledgers",
                                      "ai_gateway_logs",
                                      "cloud_products",
                                      "cloud_orders",
                                      "redirect_rules",
                                      "not_found_logs",
                                      "site_root_files",
                                      "user_sign_ins",
                                      "posts_fts",
                                      "posts_trigram"};
  // In LIKE a bare underscore matches any character, hence the escapes. The filters drop SQLite's
  // own tables and the helper tables of the two full-text indexes, while posts_fts and
  // posts_trigram stay because the patterns ask for one more underscore after the name.
  EXPECT_EQ(Names(db->ReadDB(),
                  "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                  "'sqlite\\_%' ESCAPE '\\' AND name NOT LIKE 'posts\\_fts\\_%' ESCAPE '\\' AND "
                  "name NOT LIKE 'posts\\_trigram\\_%' ESCAPE '\\'"),
            want);
  EXPECT_EQ(Names(db->ReadDB(), "SELECT name FROM sqlite_master WHERE type = 'trigger'"),
            (std::set<std::string>{"posts_trigram_insert", "posts_trigram_delete",
                                   "posts_trigram_update"}));

  // Counts only names starting with idx_; indexes named otherwise, such as posts_admin_order, are
  // not part of the number.
  const auto indexes = Names(db->ReadDB(),
                             "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE "
                             "'idx\\_%' ESCAPE '\\'");
  // The total catches an index gained or lost anywhere, and the names below say which ones must be
  // there. Adding an index with this prefix means raising the number.
  EXPECT_EQ(indexes.size(), 59u);
  for (const char* name :
       {"idx_users_username", "idx_users_email", "idx_lang_slug", "idx_term_lang_slug",
        "idx_posts_published_at", "idx_options_autoload", "idx_repo_file_downloads_created_at",
        "idx_cloud_orders_trade_no", "idx_bound_sites_token_hash", "idx_not_found_logs_eviction",
        "idx_post_terms_term"}) {
    EXPECT_TRUE(indexes.contains(name)) << name;
  }

  auto fts = db->ReadDB().QueryRow("SELECT sql FROM sqlite_master WHERE name = 'posts_fts'");
  ASSERT_TRUE(fts.ok());
  EXPECT_NE(fts->Text("sql").find("tokenize='unicode61'"), std::string::npos);
}

TEST(InitDB, ColumnDefinitionsFollowTheRecords) {
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"));
  auto sql = db->ReadDB().QueryRow("SELECT sql FROM sqlite_master WHERE name = 'posts'");
  ASSERT_TRUE(sql.ok());
  // SQLite keeps the CREATE statement as it was given, so one comparison fixes the order, types,
  // defaults and quoting of the columns.
  EXPECT_EQ(sql->Text("sql"),
            "CREATE TABLE `posts` (`id` integer PRIMARY KEY AUTOINCREMENT,`uuid` text NOT "
            "NULL,`translation_group_id` text NOT NULL,`lang` text NOT NULL DEFAULT "
            "'zh-CN',`type` text NOT NULL DEFAULT 'post',`status` text NOT NULL DEFAULT "
            "'draft',`title` text NOT NULL,`slug` text NOT NULL,`excerpt` text,`content_json` "
            "text,`content_html` text,`meta` text,`author_id` integer,`parent_id` "
            "integer,`menu_order` integer DEFAULT 0,`published_at` datetime,`created_at` "
            "datetime,`updated_at` datetime)");
  auto links = db->ReadDB().QueryRow("SELECT sql FROM sqlite_master WHERE name = 'post_terms'");
  ASSERT_TRUE(links.ok());
  EXPECT_NE(links->Text("sql").find("CONSTRAINT `fk_post_terms_post` FOREIGN KEY (`post_id`) "
                                    "REFERENCES `posts`(`id`)"),
            std::string::npos);
  // table_info gives one row per column in table order, with `pk` at 1 for the first column of the
  // primary key and the default as the text of its expression.
  auto opts = db->ReadDB().Query("PRAGMA table_info(options)");
  ASSERT_TRUE(opts.ok());
  ASSERT_EQ(opts->size(), 3u);
  EXPECT_EQ((*opts)[0].Text("name"), "key");
  EXPECT_EQ((*opts)[0].Int("pk"), 1);
  EXPECT_EQ((*opts)[2].Text("type"), "numeric");
  EXPECT_EQ((*opts)[2].Text("dflt_value"), "1");
}

TEST(InitDB, SecondOpenChangesNothing) {
  TempDir dir;
  const std::string path = dir.File("cms.db");
  std::string first;
  {
    // The inner block ends the first database before the second one opens, so the second open
    // meets a finished file.
    auto db = OpenOrDie(path);
    first = SchemaText(db->ReadDB());
    ASSERT_TRUE(db->Close().ok());
  }
  auto db = OpenOrDie(path);
  // A migration that rebuilt or added something on each start would change this text.
  EXPECT_EQ(SchemaText(db->ReadDB()), first);
}

TEST(InitDB, FolderBlockedByAFileFails) {
  TempDir dir;
  // A plain file takes the name the folder needs.
  std::ofstream(dir.File("data")) << "x";
  auto db = InitDB(dir.File("data/cms.db"));
  ASSERT_FALSE(db.ok());
  EXPECT_TRUE(db.error().message().starts_with("failed to create database directory: "))
      << db.error().message();
}

TEST(InitDB, UnopenableFileFails) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("cms.db"));  // a folder where the file should be
  auto db = InitDB(dir.File("cms.db"));
  ASSERT_FALSE(db.ok());
  EXPECT_TRUE(db.error().message().starts_with("failed to open write db: ") ||
              db.error().message().starts_with("failed to apply pragmas on write db: "))
      << db.error().message();
}

TEST(InitDB, FilesArePrivate) {
  TempDir dir;
  const std::string path = dir.File("cms.db");
  auto db = OpenOrDie(path);
  models::Option o{.key = "k", .value_json = {"1"}};
  // A write makes sure that the log and its shared-memory file exist before their modes are read.
  ASSERT_TRUE(Create(db->WriteDB(), o).ok());
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    // The mask leaves the permission bits: read and write for the owner, nothing for the group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST(InitDB, PragmasHoldOnEveryConnection) {
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"), {.processors = 1});
  // Takes the general handle, so the same checks run on the writer and on single leased
  // connections.
  auto check = [](Handle& h) {
    EXPECT_EQ(h.QueryRow("PRAGMA journal_mode")->Text("journal_mode"), "wal");
    EXPECT_EQ(*h.QueryInt("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*h.QueryInt("PRAGMA synchronous"), 1);  // NORMAL
    // In milliseconds: a statement waits up to five seconds for another connection's lock.
    EXPECT_EQ(*h.QueryInt("PRAGMA busy_timeout"), 5000);
  };
  check(db->WriteDB());
  // Hold every read connection at once, so each one is checked.
  std::vector<Lease> held;
  for (int i = 0; i < db->ReadDB().max_open(); ++i) {
    auto lease = db->ReadDB().Acquire();
    ASSERT_TRUE(lease.ok());
    Tx on(lease->conn());
    check(on);
    held.push_back(std::move(lease).value());
  }
  // One processor still gets a pool of four, so four connections were checked.
  EXPECT_EQ(db->ReadDB().open_count(), 4);
}

TEST(InitDB, OpensTheIdleReadConnectionsWithTheirMemorySizes) {
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"), {.processors = 3});
  // Checked before the first lease, so these three were opened by InitDB itself.
  EXPECT_EQ(db->ReadDB().open_count(), 3);  // before any read asked for one
  const PoolMemory want = MemoryFor(0);
  std::vector<Lease> held;
  for (int i = 0; i < 3; ++i) {
    auto lease = db->ReadDB().Acquire();
    ASSERT_TRUE(lease.ok());
    Tx on(lease->conn());
    // SQLite reads a negative cache_size as KiB and a positive one as pages: 2 MiB for a reader
    // shows as -2048.
    EXPECT_EQ(*on.QueryInt("PRAGMA cache_size"), -want.read.cache_bytes / 1024);
    EXPECT_EQ(*on.QueryInt("PRAGMA mmap_size"), want.read.mmap_bytes);
    held.push_back(std::move(lease).value());
  }
  EXPECT_EQ(db->ReadDB().open_count(), 3);
  EXPECT_EQ(*db->WriteDB().QueryInt("PRAGMA cache_size"), -want.write.cache_bytes / 1024);
}

TEST(MemoryFor, FollowsTheFileSize) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    int64_t file, read_cache, write_cache, mmap;
  } cases[] = {
      {0, 2 * kMiB, 8 * kMiB, 256 * kMiB},
      {48 * kMiB, 6 * kMiB, 12 * kMiB, 256 * kMiB},
      {300 * kMiB, 16 * kMiB, 64 * kMiB, 1200 * kMiB},
      {4096 * kMiB, 16 * kMiB, 64 * kMiB, 0x7fff0000},
  };
  // The rows fit a memory map of four times the file between a floor and a cap: 48 MiB would give
  // 192 and gets the floor of 256, 300 gives 1200, and 4096 stops at 0x7fff0000. The caches grow
  // with the file too, from 2 to 16 MiB for a reader and from 8 to 64 MiB for the writer.
  for (const Case& c : cases) {
    const PoolMemory m = MemoryFor(c.file);
    EXPECT_EQ(m.read.cache_bytes, c.read_cache) << c.file;
    EXPECT_EQ(m.write.cache_bytes, c.write_cache) << c.file;
    EXPECT_EQ(m.read.mmap_bytes, c.mmap) << c.file;
    EXPECT_EQ(m.write.mmap_bytes, c.mmap) << c.file;
  }
}

TEST(ReadPoolSize, FollowsTheProcessorCount) {
  struct Case {
    int processors, max_open, max_idle;
  } cases[] = {{0, 4, 1}, {1, 4, 1}, {2, 4, 2}, {3, 6, 3}, {8, 16, 8}};
  // The rows fit two open connections per processor but at least four, and one idle connection per
  // processor but at least one, so an unknown count of 0 still gives a working pool.
  for (const Case& c : cases) {
    const PoolSize s = ReadPoolSize(c.processors);
    EXPECT_EQ(s.max_open, c.max_open) << c.processors;
    EXPECT_EQ(s.max_idle, c.max_idle) << c.processors;
  }
}

TEST(ReadPool, WaitsWhenEveryConnectionIsInUseAndKeepsOnlyTheIdleLimit) {
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"), {.processors = 1});
  std::vector<Lease> held;
  // Takes all four connections a single processor gets.
  for (int i = 0; i < 4; ++i) held.push_back(std::move(db->ReadDB().Acquire()).value());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto lease = db->ReadDB().Acquire();
    got = lease.ok();
  });
  // Gives the waiter time to reach Acquire. On a slow machine the check below still holds, only
  // with less to say.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  // Letting one lease go is what wakes the waiter; the join below would hang if it did not.
  held.pop_back();
  waiter.join();
  EXPECT_TRUE(got.load());
  held.clear();
  // Four connections were open at once. Those above the idle limit are closed as they come back.
  EXPECT_EQ(db->ReadDB().open_count(), 1);  // one idle kept with one processor
}

int64_t CountOf(Handle& h) {
  auto n = h.QueryInt("SELECT COUNT(*) FROM t");
  EXPECT_TRUE(n.ok()) << n.error().message();
  // A failed count returns -1, which no real count can equal, so the caller's comparison fails
  // too.
  return n.ok() ? *n : -1;
}

// Runs `sql` on `path` from a child process, as another program would.
void CommitInAnotherProcess(const std::string& path, const std::string& sql) {
  // An SQLite connection must not be carried across a fork, so the child opens its own and answers
  // through its exit status: 0 for a commit, 1 for a failure.
  const pid_t child = ::fork();
  if (child == 0) {
    auto c = Conn::Open(path, nullptr);
    ::_exit(c.ok() && (*c)->Exec(sql).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit status, so both conditions are needed.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ReadScope, OneSnapshotOnOneConnectionForItsThread) {
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"), {.processors = 1});
  ASSERT_TRUE(db->WriteDB().Exec("CREATE TABLE t (x INTEGER)").ok());
  ASSERT_TRUE(db->WriteDB().Exec("INSERT INTO t VALUES (1)").ok());
  ReadPool& pool = db->ReadDB();
  {
    // Pins one connection with one snapshot to this thread; reads through the pool on this thread
    // then go to it.
    ReadScope scope(pool);
    ASSERT_TRUE(scope.pinned());
    EXPECT_EQ(CountOf(pool), 1);
    // Commits while the scope is open. The write goes through, and the scope goes on reading the
    // older state.
    ASSERT_TRUE(db->WriteDB().Exec("INSERT INTO t VALUES (2)").ok());
    EXPECT_EQ(CountOf(pool), 1) << "reads inside the scope share its snapshot";
    // A scope inside a scope pins nothing of its own. Reads go on through the outer one, and the
    // lease below still gets its connection.
    ReadScope inner(pool);
    EXPECT_FALSE(inner.pinned());
    // The lease ends with the statement; only the address is kept, to compare which connection was
    // handed out.
    Conn* first = &pool.Acquire().value().conn();
    EXPECT_EQ(&pool.Acquire().value().conn(), first);
    int64_t elsewhere = 0;
    Conn* other = nullptr;
    // Another thread is outside the scope: it gets a different connection and already sees the
    // second row.
    std::thread([&] {
      auto lease = pool.Acquire();
      ASSERT_TRUE(lease.ok());
      other = &lease->conn();
      elsewhere = lease->conn().Query("SELECT COUNT(*) FROM t")->front()[0].AsInt();
    }).join();
    EXPECT_NE(other, first);
    EXPECT_EQ(elsewhere, 2);
  }
  EXPECT_EQ(CountOf(pool), 2);
  // Every connection came back outside a transaction.
  std::vector<Lease> all;
  for (int i = 0; i < pool.max_open(); ++i) all.push_back(std::move(pool.Acquire()).value());
  for (Lease& l : all) {
    // SQLite refuses BEGIN inside an open transaction, so its success shows that none was left
    // over.
    EXPECT_TRUE(l->Exec("BEGIN").ok());
    EXPECT_TRUE(l->Exec("COMMIT").ok());
  }
}

TEST(ReadScope, ScopesHoldAtMostHalfThePool) {
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"), {.processors = 1});
  ReadPool& pool = db->ReadDB();
  ASSERT_EQ(pool.max_open(), 4);
  EXPECT_TRUE(pool.scope_share_free());
  // Waits for all three threads, so three scopes exist at the same moment while the pool of four
  // lets only two be pinned.
  std::latch all_in(3);
  // Keeps the scopes open until the main thread has looked at the pool.
  std::latch checked(1);
  std::atomic<int> pinned{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      ReadScope scope(pool);
      if (scope.pinned()) ++pinned;
      all_in.arrive_and_wait();
      checked.wait();
    });
  }
  all_in.wait();
  EXPECT_FALSE(pool.scope_share_free()) << "both shares are held";
  checked.count_down();
  for (auto& t : threads) t.join();
  // The third scope was neither blocked nor refused: it came back unpinned, to read without a
  // shared snapshot.
  EXPECT_EQ(pinned.load(), 2);
  EXPECT_TRUE(pool.scope_share_free());
  ReadScope later(pool);
  EXPECT_TRUE(later.pinned()) << "a finished scope gives its share back";
}

TEST(ReadScope, AWaitingScopeTakesTheShareAFinishedScopeGivesBack) {
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"), {.processors = 1});
  ReadPool& pool = db->ReadDB();
  ASSERT_EQ(pool.max_open(), 4);
  // Both shares must be taken before the waiter starts, or it could get one without waiting.
  std::latch held(2);
  std::latch done(1);
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] {
      ReadScope scope(pool);
      EXPECT_TRUE(scope.pinned());
      held.count_down();
      done.wait();
    });
  }
  held.wait();
  std::atomic<bool> pinned{false};
  std::thread waiter([&] {
    // With kWait the constructor blocks until a share is free, where the plain constructor returns
    // unpinned, as the scope below shows.
    ReadScope scope(pool, ReadScope::Share::kWait);
    pinned = scope.pinned();
  });
  {
    ReadScope not_waiting(pool);
    EXPECT_FALSE(not_waiting.pinned()) << "the share is taken";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the waiter wait
  // Lets both holders end, which frees the share the waiter is after. The waiter is joined first,
  // since it depends on nothing else.
  done.count_down();
  waiter.join();
  for (auto& t : holders) t.join();
  EXPECT_TRUE(pinned.load()) << "the waiter got a finished scope's share";
}

// A scope reads on in the snapshot its connection kept from the last scope
// only while nothing was committed since, by this process or another; and
// a plain lease never reads in a kept snapshot.
class KeptSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A threshold of zero has every statement reported, which turns the reporter into a counter:
    // each transaction start arrives as a line ending in "] BEGIN".
    db_ = OpenOrDie(path_, {.slow_threshold = std::chrono::nanoseconds(0),
                            .report =
                                [this](std::string_view line) {
                                  std::lock_guard lock(mu_);
                                  if (line.ends_with("] BEGIN")) ++begun_;
                                },
                            .processors = 1});
    ASSERT_TRUE(db_->WriteDB().Exec("CREATE TABLE t (x INTEGER)").ok());
  }
  int begun() {
    // Reports can come from whichever thread runs a statement, so reading the count takes the same
    // lock as raising it.
    std::lock_guard lock(mu_);
    return begun_;
  }
  // A lease held meanwhile, as work on other threads holds them: a pool
  // with nothing leased keeps no snapshot.
  void HoldALease() {
    auto lease = db_->ReadDB().Acquire();
    ASSERT_TRUE(lease.ok());
    // The fixture keeps the lease until a test resets it or the fixture goes.
    held_.emplace(std::move(lease).value());
  }
  TempDir dir_;
  const std::string path_ = dir_.File("cms.db");
  // Declared ahead of db_ so that the lock and the counter outlive the database, whose reporter
  // uses both.
  std::mutex mu_;
  int begun_ = 0;  // guarded by mu_; transactions begun on any connection
  std::unique_ptr<DB> db_;
  std::optional<Lease> held_;  // given back before db_ closes
};

TEST_F(KeptSnapshotTest, AScopeReadsWhatWasCommittedBeforeItBegan) {
  ReadPool& pool = db_->ReadDB();
  auto run = [](Conn& c, const char* sql) {
    auto r = c.Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  };
  struct Case {
    const char* name;
    std::function<void()> between;
    // Whether the step commits a row, and so whether the next scope must count differently.
    bool changes;
  };
  const std::string& path = path_;
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"a read elsewhere", [&] { EXPECT_GE(CountOf(db_->WriteDB()), 0); }, false},
      {"a write rolled back elsewhere",
       [&] {
         auto other = Conn::Open(path, nullptr);
         ASSERT_TRUE(other.ok());
         run(**other, "BEGIN IMMEDIATE");
         run(**other, "INSERT INTO t VALUES (1)");
         run(**other, "ROLLBACK");
       },
       false},
      {"a commit through the writer",
       [&] { ASSERT_TRUE(db_->WriteDB().Exec("INSERT INTO t VALUES (2)").ok()); }, true},
      {"a commit on another connection",
       [&] {
         auto other = Conn::Open(path, nullptr);
         ASSERT_TRUE(other.ok());
         run(**other, "INSERT INTO t VALUES (3)");
       },
       true},
      {"a commit in another process",
       [&] { CommitInAnotherProcess(path, "INSERT INTO t VALUES (4)"); }, true},
  };
  // Needed for the whole loop: without a lease held elsewhere the pool would keep no snapshot, and
  // the "nothing" case would see a new BEGIN.
  HoldALease();
  int64_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The first scope leaves its snapshot behind on its connection when it closes; the second
      // one below may read on in it or must start afresh.
      ReadScope scope(pool);
      ASSERT_TRUE(scope.pinned());
      rows = CountOf(pool);
    }
    // Taken after the first scope has closed, so its own BEGIN is not counted.
    const int before = begun();
    c.between();
    ReadScope scope(pool);
    ASSERT_TRUE(scope.pinned());
    const int64_t now = CountOf(pool);
    // The count of a connection outside the pool, read meanwhile.
    auto fresh = Conn::Open(path, nullptr);
    ASSERT_TRUE(fresh.ok());
    // Compared with a connection that has no part in the pool, so a stale snapshot cannot agree
    // with itself.
    EXPECT_EQ(now, (*fresh)->Query("SELECT COUNT(*) FROM t")->front()[0].AsInt());
    EXPECT_EQ(now != rows, c.changes);
    // Only here are the transaction starts compared. The other cases are judged by what the scope
    // reads.
    if (std::string_view(c.name) == "nothing") {
      EXPECT_EQ(begun(), before) << "the scope read on in the kept snapshot";
    }
  }
}

TEST_F(KeptSnapshotTest, APlainLeaseReadsTheLatestStateAtEachStatement) {
  ReadPool& pool = db_->ReadDB();
  HoldALease();
  { ReadScope scope(pool); EXPECT_EQ(CountOf(pool), 0); }
  // Taken right after a scope closed, when an idle connection may still sit in that scope's
  // snapshot.
  auto lease = pool.Acquire();
  ASSERT_TRUE(lease.ok());
  // Committed after the lease was handed out, so the lease must read the state of each statement,
  // not that of the moment it was taken.
  ASSERT_TRUE(db_->WriteDB().Exec("INSERT INTO t VALUES (1)").ok());
  EXPECT_EQ(lease->conn().Query("SELECT COUNT(*) FROM t")->front()[0].AsInt(), 1);
}

// A kept snapshot never holds a write's checkpoint back: the writer's lease
// ends those of the idle connections first.
TEST_F(KeptSnapshotTest, AKeptSnapshotLetsTheWritersCheckpointEmptyTheLog) {
  ReadPool& pool = db_->ReadDB();
  // The first row stays throughout; each case adds a second one and takes it away again.
  ASSERT_TRUE(db_->WriteDB().Exec("INSERT INTO t VALUES (1)").ok());
  struct Case {
    const char* name;
    bool busy;  // a lease held meanwhile
    std::function<Result<std::vector<Row>>()> checkpoint;
  };
  const std::string& path = path_;
  // Lives outside the lambda, so the checkpointing connection stays open while the size of the log
  // is checked.
  std::unique_ptr<Conn> other;
  const Case cases[] = {
      {"the writer's, with work going on", true,
       [&] { return db_->WriteDB().Query("PRAGMA wal_checkpoint(TRUNCATE)"); }},
      {"another process's, the server idle", false,
       [&]() -> Result<std::vector<Row>> {
         auto c = Conn::Open(path, nullptr);
         if (!c.ok()) return c.error();
         other = std::move(*c);
         return other->Query("PRAGMA wal_checkpoint(TRUNCATE)");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a lease held the pool may keep a snapshot, which the writer then has to end. Without
    // one it keeps none, so another connection can empty the log unaided.
    if (c.busy) HoldALease();
    ASSERT_TRUE(db_->WriteDB().Exec("INSERT INTO t VALUES (1)").ok());  // a log to empty
    { ReadScope scope(pool); EXPECT_EQ(CountOf(pool), 2); }
    auto done = c.checkpoint();
    ASSERT_TRUE(done.ok()) << done.error().message();
    // The first column of a checkpoint's row is its busy flag: 0 means that it ran through without
    // being blocked.
    EXPECT_EQ(done->front()[0].AsInt(), 0) << "no reader kept the checkpoint waiting";
    std::error_code ec;
    // TRUNCATE cuts the log file to zero bytes. If the file were missing, the error value of
    // file_size would not equal 0 either.
    EXPECT_EQ(std::filesystem::file_size(path_ + "-wal", ec), 0u);
    // Given back before the next case, which needs a pool with nothing leased.
    held_.reset();
    ReadScope scope(pool);
    EXPECT_EQ(CountOf(pool), 2);
    // Back to the one row, so the next case counts 2 again.
    ASSERT_TRUE(db_->WriteDB().Exec("DELETE FROM t WHERE rowid > 1").ok());
  }
}

TEST(Migration, AddsMissingColumnsAndKeepsRows) {
  TempDir dir;
  const std::string path = dir.File("cms.db");
  {
    // Builds an older table by hand, with two columns and one row, before the database is opened
    // the regular way.
    auto conn = Conn::Open(path, nullptr);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)
                    ->Exec("CREATE TABLE `redirect_rules` (`id` integer PRIMARY KEY "
                           "AUTOINCREMENT,`source_path` text NOT NULL);"
                           "INSERT INTO redirect_rules (source_path) VALUES ('/old');")
                    .ok());
  }
  // Opening the file is what migrates it.
  auto db = OpenOrDie(path);
  auto rules = From<models::RedirectRule>(db->ReadDB()).Find();
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].source_path, "/old");
  EXPECT_EQ((*rules)[0].target_url, "");  // NOT NULL column added with the zero value
  // The existing row takes the defaults of the added columns, so an old rule works as an enabled
  // permanent redirect.
  EXPECT_EQ((*rules)[0].status_code, 301);
  EXPECT_TRUE((*rules)[0].enabled);
  // The index of a table that already existed has to be made as well, not just its columns.
  auto idx = db->ReadDB().QueryInt(
      "SELECT count(*) FROM sqlite_master WHERE name = 'idx_redirect_rules_source_path'");
  EXPECT_EQ(*idx, 1);
}

TEST(Migration, RebuildsTheLegacyTermSlugIndex) {
  TempDir dir;
  const std::string path = dir.File("cms.db");
  {
    auto db = OpenOrDie(path);
    ASSERT_TRUE(db->WriteDB().Exec("DROP INDEX idx_term_lang_slug").ok());
    // The old index has the expected name but covers only the slug, so a check by name alone would
    // leave it as it is.
    ASSERT_TRUE(db->WriteDB().Exec("CREATE UNIQUE INDEX idx_term_lang_slug ON terms(slug)").ok());
  }
  auto db = OpenOrDie(path);
  // index_info lists the indexed columns in key order, which is what tells the two forms apart.
  auto cols = db->ReadDB().Query("PRAGMA index_info(idx_term_lang_slug)");
  ASSERT_TRUE(cols.ok());
  ASSERT_EQ(cols->size(), 2u);
  EXPECT_EQ((*cols)[0].Text("name"), "lang");
  EXPECT_EQ((*cols)[1].Text("name"), "slug");

  // The first two terms differ only in their language, which the old index would have refused. The
  // third repeats the language and slug of the first and must still be refused.
  models::Term en{.lang = "en", .taxonomy = "category", .name = "News", .slug = "news"};
  models::Term zh{.lang = "zh", .taxonomy = "category", .name = "News", .slug = "news"};
  models::Term again{.lang = "en", .taxonomy = "category", .name = "News 2", .slug = "news"};
  EXPECT_TRUE(Create(db->WriteDB(), en).ok());
  EXPECT_TRUE(Create(db->WriteDB(), zh).ok());
  Error dup = Create(db->WriteDB(), again);
  ASSERT_TRUE(dup);
  EXPECT_NE(dup.message().find("UNIQUE constraint failed"), std::string::npos) << dup.message();
}

// A site made before the list and sitemap indexes gets them at its next
// start, every row kept; each index holds its columns in its order.
TEST(Migration, GivesAnExistingSiteTheListIndexesAndKeepsItsRows) {
  TempDir dir;
  const std::string path = dir.File("cms.db");
  {
    auto db = OpenOrDie(path);
    int n = 0;
    for (const char* type : {"post", "page", "post"}) {
      // The running number keeps uuid, slug and translation group distinct, so no unique index
      // gets in the way of the three rows.
      const std::string key = "u-" + std::to_string(++n);
      models::Post p{
          .uuid = key, .translation_group_id = key, .type = type, .title = "T", .slug = key};
      ASSERT_TRUE(Create(db->WriteDB(), p).ok());
    }
    // Taking the indexes away again stands in for a site from before they were added.
    ASSERT_TRUE(db->WriteDB()
                    .Exec("DROP INDEX posts_admin_count; DROP INDEX posts_admin_order; "
                          "DROP INDEX posts_admin_page_order; "
                          "DROP INDEX posts_update_order")
                    .ok());
  }
  auto db = OpenOrDie(path);
  EXPECT_EQ(*db->ReadDB().QueryInt("SELECT count(*) FROM posts"), 3);
  struct Want {
    const char* index;
    std::vector<std::string> columns;  // "-" before a descending one
  };
  const std::vector<Want> wants = {
      {"posts_admin_count", {"type", "lang", "status"}},
      {"posts_admin_order", {"type", "-created_at", "id", "lang", "status", "title", "slug"}},
      {"posts_admin_page_order",
       {"type", "menu_order", "-created_at", "id", "lang", "status", "title", "slug"}},
      {"posts_update_order", {"status", "type", "-updated_at", "created_at"}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.index);
    // xinfo also tells the direction of each column. The filter on key drops the extra entry
    // SQLite adds for the rowid, and seqno keeps the index's own order.
    auto cols = db->ReadDB().Query(std::string("SELECT name, \"desc\" FROM pragma_index_xinfo('") +
                                   w.index + "') WHERE key = 1 ORDER BY seqno");
    ASSERT_TRUE(cols.ok()) << cols.error().message();
    std::vector<std::string> got;
    // Puts "-" before a descending column, so name and direction compare as one string.
    for (const Row& r : *cols) got.push_back((r[1].AsInt() ? "-" : "") + r.Text("name"));
    EXPECT_EQ(got, w.columns);
  }
}

TEST(WriteHandle, ReentryFromInsideATransactionFailsInsteadOfDeadlocking) {
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"));
  // Declared outside the transaction, so that the refused write and the transaction's own result
  // can be looked at separately.
  Error inner;
  Error err = db->WriteDB().Transaction([&](Tx& tx) -> Error {
    models::Option o{.key = "a", .value_json = {"1"}};
    if (Error e = Create(tx, o); e) return e;
    models::Option wrong{.key = "b", .value_json = {"2"}};
    // The transaction already holds the only write connection on this thread. Waiting for it here
    // would wait for itself, so the handle returns an error at once.
    inner = Create(db->WriteDB(), wrong);  // the wrong handle
    return inner;
  });
  EXPECT_TRUE(errors::Is(inner, ErrWriteReentered));
  EXPECT_TRUE(errors::Is(err, ErrWriteReentered));
  // The row "a" went in through the right handle and is gone as well, because returning the inner
  // error rolled the whole transaction back.
  EXPECT_EQ(*db->ReadDB().QueryInt("SELECT count(*) FROM options"), 0);  // rolled back
  // The handle is free again afterwards.
  models::Option o{.key = "c", .value_json = {"3"}};
  EXPECT_TRUE(Create(db->WriteDB(), o).ok());
}

TEST(WriteHandle, BoundedWaitsGiveUpWhileAnotherThreadHoldsTheConnection) {
  using namespace std::chrono_literals;
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"));
  WriteHandle& w = db->WriteDB();
  {
    // Holds the connection for the whole block. The hour given to the holder's own second try
    // would stall the test if that call waited instead of failing.
    auto held = w.Acquire();
    ASSERT_TRUE(held.ok()) << held.error().message();
    // The holder's own thread is told so, as with Acquire.
    EXPECT_TRUE(errors::Is(w.TryAcquireFor(1h).error(), ErrWriteReentered));
    Error lease_err;
    Error tx_err;
    bool body_ran = false;
    // Needs a thread of its own: on the holding thread both calls would be told of the re-entry
    // and not that the handle is busy.
    std::thread other([&] {
      auto lease = w.TryAcquireFor(10ms);
      // A default Error stands for success, so a lease wrongly given would fail the check below.
      lease_err = lease.ok() ? Error() : lease.error();
      tx_err = w.Transaction(10ms, [&](Tx&) -> Error {
        body_ran = true;
        return {};
      });
    });
    other.join();
    EXPECT_TRUE(errors::Is(lease_err, ErrWriteBusy)) << lease_err.message();
    EXPECT_TRUE(errors::Is(tx_err, ErrWriteBusy)) << tx_err.message();
    // When the wait runs out the transaction has not begun, so its body must not have run.
    EXPECT_FALSE(body_ran);
  }
  // Freed, the connection goes to a bounded wait as to any other.
  {
    auto lease = w.TryAcquireFor(1h);
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    Tx on_lease(lease->conn());
    models::Option first{.key = "leased", .value_json = {"1"}};
    // Written on the lease without a transaction around it, so the row commits by itself and shows
    // in the final list.
    EXPECT_FALSE(Create(on_lease, first));
  }
  EXPECT_FALSE(w.Transaction(1h, [](Tx& tx) -> Error {
    models::Option o{.key = "committed", .value_json = {"1"}};
    return Create(tx, o);
  }));
  // The error of the body comes back as it is, not turned into one about waiting.
  EXPECT_TRUE(errors::Is(w.Transaction(1h, [](Tx&) -> Error { return ErrRecordNotFound; }),
                         ErrRecordNotFound));
  EXPECT_EQ(Names(db->ReadDB(), "SELECT key FROM options"),
            (std::set<std::string>{"committed", "leased"}));
}

TEST(WriteHandle, ABoundedWaitTakesTheConnectionOnceTheHolderLetsGo) {
  using namespace std::chrono_literals;
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"));
  WriteHandle& w = db->WriteDB();
  // The optional lets the test give the connection back at a chosen line and not at the end of the
  // scope.
  std::optional<Result<Lease>> held(w.Acquire());
  ASSERT_TRUE(held->ok());
  // Shows only that the waiter runs, not that it already waits. Either way it has to get the
  // connection, so the test does not hang on timing.
  std::latch started(1);
  Error err = errors::New("not run");
  std::thread waiter([&] {
    started.count_down();
    err = w.Transaction(1h, [](Tx& tx) -> Error {
      models::Option o{.key = "after", .value_json = {"1"}};
      return Create(tx, o);
    });
  });
  started.wait();
  held.reset();
  waiter.join();
  // Would read "not run" if the waiter had never stored a result.
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(*db->ReadDB().QueryInt("SELECT count(*) FROM options WHERE key = 'after'"), 1);
  db->Close();
  // After Close a bounded wait ends with the closed error at once, although an hour was allowed.
  EXPECT_TRUE(errors::Is(w.TryAcquireFor(1h).error(), ErrClosed));
  EXPECT_TRUE(errors::Is(w.Transaction(1h, [](Tx&) -> Error { return {}; }), ErrClosed));
}

TEST(WriteHandle, TransactionCommitsOrRollsBack) {
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"));
  Error ok = db->WriteDB().Transaction([](Tx& tx) -> Error {
    models::Option o{.key = "kept", .value_json = {"1"}};
    return Create(tx, o);
  });
  EXPECT_FALSE(ok);
  // Kept by name so that the check can ask for this very error and not just for a failure.
  const Error boom = errors::New("boom");
  Error failed = db->WriteDB().Transaction([&](Tx& tx) -> Error {
    models::Option o{.key = "dropped", .value_json = {"1"}};
    if (Error e = Create(tx, o); e) return e;
    return boom;
  });
  EXPECT_TRUE(errors::Is(failed, boom));
  // An exception passes through to the caller, but not before the transaction is rolled back: the
  // key "thrown" is missing from the list below.
  EXPECT_THROW(db->WriteDB().Transaction([](Tx& tx) -> Error {
    models::Option o{.key = "thrown", .value_json = {"1"}};
    (void)Create(tx, o);
    throw std::runtime_error("fault");
  }),
               std::runtime_error);
  auto keys = Names(db->ReadDB(), "SELECT key FROM options");
  EXPECT_EQ(keys, std::set<std::string>{"kept"});
}

TEST(WriteHandle, ReadsSeeCommittedWritesAtOnce) {
  // A statement left open would pin an old snapshot on the pooled connection.
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"), {.processors = 1});
  // Five rounds of write and read, since a read connection that keeps an old snapshot shows only
  // at a later count. With one processor a single idle connection is kept, so the reads come back
  // to it.
  for (int i = 0; i < 5; ++i) {
    models::Option o{.key = "k" + std::to_string(i), .value_json = {"1"}};
    ASSERT_TRUE(Create(db->WriteDB(), o).ok());
    auto first = From<models::Option>(db->ReadDB()).First();  // a query stopped after one row
    ASSERT_TRUE(first.ok());
    // The count includes the row committed in this same round.
    EXPECT_EQ(*From<models::Option>(db->ReadDB()).Count(), i + 1);
  }
}

TEST(Conn, SameStatementNestedOnOneConnection) {
  // The cached statement is busy in the outer loop; the inner use must get
  // its own, or the outer iteration would be reset under it.
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"));
  for (const char* key : {"a", "b", "c"}) {
    models::Option o{.key = key, .value_json = {"1"}};
    ASSERT_FALSE(Create(db->WriteDB(), o));
  }
  // One string for both uses, so that they meet in the statement cache.
  const std::string sql = "SELECT key FROM options ORDER BY key";
  std::vector<std::string> outer;
  size_t inner_rows = 0;
  // The transaction keeps the outer and the inner query on the same connection.
  Error err = db->WriteDB().Transaction([&](Tx& tx) -> Error {
    return tx.Each(sql, {}, [&](const Cursor& c) -> Error {
      outer.emplace_back(c.Text(0));
      // Runs to its end while the outer cursor stands on a row, once for each of the three keys.
      auto inner = tx.Query(sql);
      if (!inner.ok()) return inner.error();
      inner_rows += inner->size();
      return {};
    });
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(outer, (std::vector<std::string>{"a", "b", "c"}));
  // Three full inner results of three rows. A reset of the outer statement would change this
  // number or the order of the outer keys.
  EXPECT_EQ(inner_rows, 9u);
  EXPECT_EQ(db->ReadDB().Query(sql)->size(), 3u);  // and reusable afterwards
}

// What a watching connection reports: each of its commits, from the state
// the one before left, with the watched rows it changed; commits of another
// connection as a change without rows or a known start; nothing for a
// rollback or a read.
TEST(Conn, WatchCommitsReportsEachChangeOfState) {
  TempDir dir;
  const std::string path = dir.File("w.db");
  auto writer = Conn::Open(path, nullptr);
  auto other = Conn::Open(path, nullptr);
  ASSERT_TRUE(writer.ok() && other.ok());
  Conn& w = **writer;
  auto run = [](Conn& c, const char* sql) {
    auto r = c.Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  };
  // Comes before the watch is set, so making the tables is not among the reports.
  run(w, "CREATE TABLE a (x); CREATE TABLE b (x)");
  std::vector<Conn::Commit> seen;
  // Only table a is watched. A commit that touches b is still reported, but without rows.
  w.WatchCommits({"a"}, [&](const Conn::Commit& c) { seen.push_back(c); });
  using Rows = std::vector<int64_t>;

  run(w, "INSERT INTO a (rowid, x) VALUES (5, 1), (3, 1)");
  ASSERT_EQ(seen.size(), 1u);
  // Inserted as 5 and then 3, reported in ascending order.
  EXPECT_EQ(seen[0].rowids, (Rows{3, 5}));
  ASSERT_TRUE(seen[0].before && seen[0].after);
  EXPECT_NE(*seen[0].before, *seen[0].after);

  // Row 3 changes twice within one transaction and is listed once; the row of b is not listed.
  run(w, "BEGIN; UPDATE a SET x = 2 WHERE rowid = 3; INSERT INTO b VALUES (1); "
         "UPDATE a SET x = 3 WHERE rowid = 3; COMMIT");
  run(w, "INSERT INTO b VALUES (2)");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].rowids, (Rows{3}));
  EXPECT_EQ(seen[2].rowids, Rows{});
  // Each report starts from the state where the one before it ended. A gap here would mean a
  // missed commit.
  for (size_t i = 1; i < 3; ++i) {
    ASSERT_TRUE(seen[i].before && seen[i].after);
    EXPECT_EQ(*seen[i].before, *seen[i - 1].after) << i;
  }

  run(w, "BEGIN; INSERT INTO a VALUES (9); ROLLBACK");
  run(w, "SELECT count(*) FROM a");
  // Neither the rolled-back insert nor the read added a report.
  EXPECT_EQ(seen.size(), 3u);

  run(**other, "INSERT INTO a (rowid, x) VALUES (7, 1)");
  // The watcher learns of another connection's commit when it next runs a statement of its own, so
  // this read brings the report out.
  run(w, "SELECT count(*) FROM a");
  ASSERT_EQ(seen.size(), 4u);
  // The change was made elsewhere, so neither the state it started from nor its rows are known. A
  // user of the reports has to treat everything as possibly changed.
  EXPECT_FALSE(seen[3].before);
  EXPECT_EQ(seen[3].rowids, Rows{});
  ASSERT_TRUE(seen[3].after);
  EXPECT_NE(*seen[3].after, *seen[2].after);

  run(w, "DELETE FROM a WHERE rowid = 7");
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].rowids, (Rows{7}));
  ASSERT_TRUE(seen[4].before);
  // The foreign commit left a known end state, so the chain goes on from there.
  EXPECT_EQ(*seen[4].before, *seen[3].after);
}

// A reader and a writer on one file with a table t (x).
class ReadMemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Conn::Open(path_, nullptr);
    auto w = Conn::Open(path_, nullptr);
    // Both must be open before the results are moved out.
    ASSERT_TRUE(r.ok() && w.ok());
    reader_ = std::move(*r);
    writer_ = std::move(*w);
    ASSERT_TRUE(writer_->Exec("CREATE TABLE t (x INTEGER)").ok());
  }
  TempDir dir_;
  const std::string path_ = dir_.File("memo.db");
  std::unique_ptr<Conn> reader_, writer_;
};

// The memo outlives a reader's transactions only while no one commits: a
// commit of this connection, another one or another process empties it.
TEST_F(ReadMemoTest, KeptWhileNothingCommitsAndEmptiedByAnyCommit) {
  const std::string& path = path_;
  auto run = [](Conn& c, const char* sql) {
    auto r = c.Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  };
  struct Case {
    const char* name;
    // Runs between the reader's two transactions, with both connections at hand, since one case
    // commits on the reader itself.
    std::function<void(Conn& reader, Conn& writer)> between;
    bool kept;
  };
  const Case cases[] = {
      {"nothing", [](Conn&, Conn&) {}, true},
      {"a read elsewhere", [&](Conn&, Conn& w) { run(w, "SELECT COUNT(*) FROM t"); }, true},
      {"a write rolled back elsewhere",
       [&](Conn&, Conn& w) {
         run(w, "BEGIN");
         run(w, "INSERT INTO t VALUES (1)");
         run(w, "ROLLBACK");
       },
       true},
      {"a commit elsewhere", [&](Conn&, Conn& w) { run(w, "INSERT INTO t VALUES (2)"); }, false},
      {"a schema change elsewhere",
       [&](Conn&, Conn& w) { run(w, "CREATE INDEX IF NOT EXISTS t_x ON t(x)"); }, false},
      {"a commit on the reader", [&](Conn& r, Conn&) { run(r, "INSERT INTO t VALUES (3)"); },
       false},
      {"a commit in another process",
       [&](Conn&, Conn&) {
         // The child leaves the two inherited connections alone and opens its own. Rows from the
         // cases above are in the table by now, so its update does change the file.
         const pid_t child = ::fork();
         if (child == 0) {
           auto c = Conn::Open(path, nullptr);
           ::_exit(c.ok() && (*c)->Exec("UPDATE t SET x = x + 1").ok() ? 0 : 1);
         }
         int status = 0;
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       },
       false},
  };
  // The cases share one pair of connections, so each puts the value in afresh instead of relying
  // on the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(*reader_, "BEGIN");
    // Asked for inside the transaction, since there is no memo outside one.
    ReadMemo* memo = reader_->Memo();
    ASSERT_NE(memo, nullptr);
    memo->Put<int>("answer", std::make_shared<const int>(42), sizeof(int));
    run(*reader_, "COMMIT");
    c.between(*reader_, *writer_);
    run(*reader_, "BEGIN");
    // Fetched again and not reused, because the pointer belonged to the transaction that ended.
    memo = reader_->Memo();
    ASSERT_NE(memo, nullptr);
    auto found = memo->Find<int>("answer");
    EXPECT_EQ(found != nullptr, c.kept);
    run(*reader_, "COMMIT");
  }
}

TEST_F(ReadMemoTest, OnlyForTheStateATransactionReads) {
  Conn& r = *reader_;
  EXPECT_EQ(r.Memo(), nullptr) << "outside a transaction each statement reads its own state";

  ASSERT_TRUE(r.Exec("BEGIN").ok());
  ReadMemo* memo = r.Memo();  // takes the snapshot before any read
  ASSERT_NE(memo, nullptr);
  // The last argument is the size the memo counts for the value, here the three bytes of "old".
  memo->Put<std::string>("row", std::make_shared<const std::string>("old"), 3);
  // Commits after the memo was given out but before the reader's first query. A plain BEGIN takes
  // no snapshot until something is read, so without the memo taking it the query below would count
  // 1.
  ASSERT_TRUE(writer_->Exec("INSERT INTO t VALUES (1)").ok());
  EXPECT_EQ(r.Query("SELECT COUNT(*) FROM t")->front()[0].AsInt(), 0)
      << "the memo's snapshot is the one the transaction reads";
  ASSERT_NE(r.Memo(), nullptr);
  EXPECT_NE(r.Memo()->Find<std::string>("row"), nullptr);
  // The same key under another type finds nothing, and does not hand back a string as an int.
  EXPECT_EQ(r.Memo()->Find<int>("row"), nullptr) << "found only as the type it went in as";
  ASSERT_TRUE(r.Exec("COMMIT").ok());

  ASSERT_TRUE(r.Exec("BEGIN").ok());
  ASSERT_NE(r.Memo(), nullptr);
  EXPECT_EQ(r.Memo()->Find<std::string>("row"), nullptr) << "the next one reads the commit";
  // From here on the transaction sees its own uncommitted row, a state no other reader shares and
  // a rollback would undo.
  ASSERT_TRUE(r.Exec("INSERT INTO t VALUES (2)").ok());
  EXPECT_EQ(r.Memo(), nullptr) << "nor once the transaction has written";
  ASSERT_TRUE(r.Exec("ROLLBACK").ok());
}

TEST(ReadMemo, KeepsAtMostItsBound) {
  TempDir dir;
  auto conn = Conn::Open(dir.File("memo.db"), nullptr);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->Exec("BEGIN").ok());
  ReadMemo* memo = (*conn)->Memo();
  ASSERT_NE(memo, nullptr);
  // One value may take up to a quarter of the bound, and one byte more is not kept at all.
  const size_t quarter = ReadMemo::kBytes / 4;
  // The same small value serves for all keys, as the memo goes by the size it is told.
  auto one = std::make_shared<const int>(1);
  memo->Put<int>("too large", one, quarter + 1);
  EXPECT_EQ(memo->Find<int>("too large"), nullptr);
  for (const char* key : {"a", "b", "c", "d"}) memo->Put<int>(key, one, quarter);
  // At this point the four values fill the bound exactly. If the second "d" were added to the
  // total instead of replacing the first, the memo would have emptied itself.
  memo->Put<int>("d", one, quarter);  // a value put again replaces itself
  EXPECT_EQ(memo->size(), 4u);
  memo->Put<int>("e", one, 1);  // past the bound: the memo empties first
  // Nothing is dropped one by one: a single byte too many clears the memo, and only the new value
  // is left.
  EXPECT_EQ(memo->size(), 1u);
  EXPECT_NE(memo->Find<int>("e"), nullptr);
  ASSERT_TRUE((*conn)->Exec("COMMIT").ok());
}

// A change the file's version does not show (a plugin or a theme file
// changed) empties the memos all the same once the pool is told.
TEST(ReadMemo, ForgottenByThePoolWithoutACommit) {
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"), {.processors = 1});
  ASSERT_TRUE(db->WriteDB().Exec("CREATE TABLE t (x INTEGER)").ok());
  ReadPool& pool = db->ReadDB();
  // Opens a scope of its own on each call, so it tells whether the value lasted from one scope to
  // the next.
  auto kept = [&pool] {
    ReadScope scope(pool);
    ReadMemo* memo = pool.SharedMemo();
    // A fatal assertion cannot be used in a lambda that returns a value, so the failure is
    // recorded and the null is handled below.
    if (memo == nullptr) ADD_FAILURE() << "a scope has a memo";
    return memo != nullptr && memo->Find<int>("answer") != nullptr;
  };
  {
    ReadScope scope(pool);
    ASSERT_NE(pool.SharedMemo(), nullptr);
    pool.SharedMemo()->Put<int>("answer", std::make_shared<const int>(42), sizeof(int));
  }
  EXPECT_TRUE(kept()) << "nothing changed: the next scope finds it";
  pool.ForgetMemos();
  EXPECT_FALSE(kept());

  ReadScope scope(pool);
  pool.SharedMemo()->Put<int>("answer", std::make_shared<const int>(42), sizeof(int));
  // The scope is still open, so the memo in use has to be emptied too, not just those of idle
  // connections.
  pool.ForgetMemos();
  EXPECT_EQ(pool.SharedMemo()->Find<int>("answer"), nullptr) << "told within a scope";
}

TEST(Close, ClosesBothHandles) {
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"));
  // An Error that reads as false means success.
  EXPECT_FALSE(db->Close());
  EXPECT_TRUE(errors::Is(db->WriteDB().Exec("SELECT 1").error(), ErrClosed));
  EXPECT_TRUE(errors::Is(db->ReadDB().Exec("SELECT 1").error(), ErrClosed));
  EXPECT_FALSE(db->Close());  // twice is harmless
}

TEST(InitDB, TwoDatabasesInOneProcessStayApart) {
  TempDir dir;
  auto a = OpenOrDie(dir.File("a.db"));
  auto b = OpenOrDie(dir.File("b.db"));
  // Written to one file and looked for in both, which would show a handle or a pool shared across
  // the process.
  models::Option o{.key = "only-a", .value_json = {"1"}};
  ASSERT_TRUE(Create(a->WriteDB(), o).ok());
  EXPECT_EQ(*b->ReadDB().QueryInt("SELECT count(*) FROM options"), 0);
  EXPECT_EQ(*a->ReadDB().QueryInt("SELECT count(*) FROM options"), 1);
}

// A backup copies on such a reader: it sees what is committed and can change
// nothing of the live file, however the statement run on it is written.
TEST(DB, AReaderOfItsOwnReadsTheFileButNeverWritesIt) {
  TempDir dir;
  auto db = OpenOrDie(dir.File("cms.db"));
  models::Option o{.key = "seen", .value_json = {"1"}};
  ASSERT_TRUE(Create(db->WriteDB(), o).ok());
  // The caller gets a connection apart from the pool and closes it itself.
  auto reader = db->OpenReader();
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  auto seen = (*reader)->Query("SELECT count(*) FROM options WHERE key = 'seen'");
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_EQ((*seen)[0][0].AsInt(), 1);
  // Covers rows, the schema and a rewrite of the whole file, so no kind of statement gets past the
  // refusal.
  for (const char* write : {"INSERT INTO options (key, value_json) VALUES ('w', '1')",
                            "DELETE FROM options", "CREATE TABLE t (x)", "VACUUM"}) {
    EXPECT_FALSE((*reader)->Exec(write).ok()) << write;
  }
  (void)(*reader)->Exec("PRAGMA journal_mode = DELETE");
  EXPECT_FALSE((*reader)->Close());
  // The reader is closed first, and then the database's own handles confirm that the row and the
  // schema are as before.
  EXPECT_EQ(*db->ReadDB().QueryInt("SELECT count(*) FROM options"), 1);
  EXPECT_EQ(*db->ReadDB().QueryInt("SELECT count(*) FROM sqlite_master WHERE name = 't'"), 0);
  EXPECT_EQ(db->ReadDB().QueryRow("PRAGMA journal_mode")->Text("journal_mode"), "wal");
}

TEST(Reporter, ReportsFailedAndSlowStatementsWithoutValues) {
  TempDir dir;
  std::vector<std::string> lines;
  // Guards the lines, as the reporter may be called from any thread that runs a statement.
  std::mutex mu;
  auto sink = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  {
    auto db = OpenOrDie(dir.File("cms.db"), {.report = sink});
    // Drops what opening the database may have reported, so the count below is about the one
    // statement.
    lines.clear();
    (void)db->WriteDB().Exec("INSERT INTO nowhere VALUES (?)", "secret-value");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no such table: nowhere"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("INSERT INTO nowhere VALUES (?)"), std::string::npos);
    // The line shows the statement with its placeholder, while the bound value must not reach the
    // log.
    EXPECT_EQ(lines[0].find("secret-value"), std::string::npos);
  }
  // With a threshold of zero even a trivial read counts as slow. The first database is closed by
  // now, so the file is opened by one at a time.
  auto db = OpenOrDie(dir.File("cms.db"),
                      {.slow_threshold = std::chrono::nanoseconds(0), .report = sink});
  lines.clear();
  ASSERT_TRUE(db->ReadDB().Exec("SELECT ?", 1).ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("SLOW SQL"), std::string::npos) << lines[0];
}

TEST(Durability, KilledWriterLeavesAnIntactDatabase) {
  TempDir dir;
  const std::string path = dir.File("cms.db");
  { auto db = OpenOrDie(path); }
  // The writer reports each commit through a pipe; it is killed once it has
  // reported enough, in the middle of its next write.
  int acks[2];
  // Made before the fork, so both processes share it.
  ASSERT_EQ(::pipe(acks), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(acks[0]);
    // A full pipe never holds the writer up: it goes on without reporting.
    ::fcntl(acks[1], F_SETFL, O_NONBLOCK);
    // An empty reporter keeps the child's statements out of the test's output.
    auto db = InitDB(path, {.report = [](std::string_view) {}});
    // The child leaves with _exit so that it runs none of gtest's own ending. Code 2 means that
    // the database did not open and 3, below, that a commit failed.
    if (!db.ok()) ::_exit(2);
    for (int32_t i = 0;; ++i) {
      Error failed = (*db)->WriteDB().Transaction([&](Tx& tx) -> Error {
        models::AIUsageLog row{
            .caller = "test", .model = "m", .response_text = std::string(2000, 'x')};
        if (Error e = Create(tx, row); e) return e;
        // The second write of the same transaction, into the full-text tables, so a kill can fall
        // between two writes that belong together.
        return SyncPostFTS(tx, i, "en", "title", "some words to index");
      });
      if (failed) ::_exit(3);
      // Sent only after the commit has returned, so a number read by the parent stands for that
      // many finished transactions.
      const int32_t committed = i + 1;
      (void)!::write(acks[1], &committed, sizeof committed);
    }
  }
  ::close(acks[1]);
  constexpr int32_t kReported = 50;
  int32_t reported = 0;
  while (reported < kReported) {
    // Reports are written whole (a pipe write under PIPE_BUF is atomic).
    int32_t next = 0;
    // The parent has closed its own writing end, so once the child is gone the read returns 0 and
    // does not block.
    if (::read(acks[0], &next, sizeof next) != sizeof next) break;  // the writer ended
    reported = next;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(acks[0]);
  // An exit by the child's own doing would mean that it failed before the kill, and its code tells
  // where.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer exited with " << WEXITSTATUS(status);
  ASSERT_GE(reported, kReported);

  // Opening the file again works through the log the killed process left behind.
  auto db = OpenOrDie(path);
  auto check = db->WriteDB().QueryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check->Text("integrity_check"), "ok");
  // No reported commit is lost.
  EXPECT_GE(*db->ReadDB().QueryInt("SELECT count(*) FROM ai_usage_logs"), reported);
}

}  // namespace
}  // namespace nabix::db
