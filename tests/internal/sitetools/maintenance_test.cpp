// The maintenance tools over a real database in a temporary folder: the
// health and database figures, the hot backup (under concurrent writes too)
// and the rebuild of the full-text index.
#include "internal/sitetools/maintenance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/compiler/tiptap.h"
#include "internal/content/service.h"
#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "tests/support/command.h"
#include "tests/support/expect_ok.h"
#include "tests/support/gate.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_site.h"
#include "tests/support/tmpdir_env.h"

namespace nabix::sitetools {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedTmpDir;
using testsupport::SQLiteFile;
using testsupport::TempDir;
using testsupport::WriteText;

// Looks one level deep and gives bare names in whatever order the file system returns them, so a
// caller comparing several names sorts first. A folder that cannot be opened gives an empty list
// instead of an exception, so an expectation of "empty" also holds when the folder itself is gone.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  return names;
}

class MaintenanceTest : public ::testing::Test {
 protected:
  db::DB& DB() { return site_.db(); }
  const std::string& DBPath() { return site_.config().db_path; }

  // Inserts the row straight through the mapper, past the content service, so no row appears in
  // posts_fts for it. Tests rely on that: they start from an empty index and fill it by a rebuild
  // or by hand. The id returned is the one that Create put into the model.
  int64_t AddPost(const std::string& title, const std::string& content_json,
                  const std::string& content_html, std::string_view type = models::kTypePost,
                  std::string_view status = models::kStatusPublished, std::string lang = "zh") {
    // Counted before use, so the first post of a test is uuid-1 with slug p-1, and no two posts
    // from this helper share a uuid or slug.
    ++posts_;
    models::Post p{.uuid = "uuid-" + std::to_string(posts_),
                   .lang = std::move(lang),
                   .type = std::string(type),
                   .status = std::string(status),
                   .title = title,
                   .slug = "p-" + std::to_string(posts_),
                   .content_json = models::JSONB{content_json},
                   .content_html = content_html};
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The same holds for the other helpers here that return something.
    EXPECT_OK(db::Create(DB().WriteDB(), p));
    return p.id;
  }

  // Gives -1 when the query fails. No row count can be -1, so the comparison in the calling test
  // fails as well instead of passing by chance.
  int64_t Int(const std::string& sql) {
    Result<int64_t> n = DB().ReadDB().QueryInt(sql);
    EXPECT_OK(n);
    return n.ok() ? *n : -1;
  }

  std::string IndexedText(int64_t post_id) {
    Result<db::Row> row =
        DB().ReadDB().QueryRow("SELECT plain_content FROM posts_fts WHERE post_id = ?", post_id);
    EXPECT_OK(row);
    // A marker of its own for a failed lookup, since an empty string is a valid indexed text for a
    // post with neither document nor markup.
    return row.ok() ? row->Text("plain_content") : "<missing>";
  }

  // A set folds repeated rows into one. A test that must rule out two index rows for one post
  // therefore checks count(*) beside it.
  std::set<int64_t> IndexedPosts() {
    std::set<int64_t> ids;
    Result<std::vector<db::Row>> rows = DB().ReadDB().Query("SELECT post_id FROM posts_fts");
    EXPECT_OK(rows);
    if (rows.ok()) {
      for (const db::Row& r : *rows) ids.insert(r.Int("post_id"));
    }
    return ids;
  }

  // Runs a real full-text query, so it shows what a search would find and not just what the row
  // stores. The word is bound as a value, but MATCH still parses it as a query expression, so
  // callers pass plain single words.
  std::set<int64_t> Matching(const std::string& word) {
    std::set<int64_t> ids;
    Result<std::vector<db::Row>> rows =
        DB().ReadDB().Query("SELECT post_id FROM posts_fts WHERE posts_fts MATCH ?", word);
    EXPECT_OK(rows);
    if (rows.ok()) {
      for (const db::Row& r : *rows) ids.insert(r.Int("post_id"));
    }
    return ids;
  }

  // A new fixture object is built for each test, so each one gets its own site and database and
  // the counter below starts again at zero.
  testsupport::TestSite site_;
  int posts_ = 0;
};

// The text is spliced into the JSON without escaping, so it must hold no quotes, backslashes or
// control characters. Paragraph("alpha") gives a doc with one paragraph whose single text node is
// "alpha".
std::string Paragraph(const std::string& text) {
  return R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":")" +
         text + R"("}]}]})";
}

// ---- Health and figures ----

TEST_F(MaintenanceTest, HealthNamesTheHostAndProcessorsAsTheSystemDoes) {
  SystemHealth h = ReadSystemHealth(DBPath(), std::chrono::steady_clock::now());
  EXPECT_EQ(h.os, "linux");
  EXPECT_FALSE(h.arch.empty());
  EXPECT_FALSE(h.runtime_version.empty());
  // nproc lets these two OpenMP variables change its answer: with OMP_NUM_THREADS=2 set it would
  // print 2 on an eight-processor machine. Both are dropped so that the figure depends on the
  // processors open to the process.
  std::optional<std::string> nproc =
      testsupport::RunCommand("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc");
  ASSERT_TRUE(nproc.has_value());
  EXPECT_EQ(std::to_string(h.num_cpu), *nproc);
  std::optional<std::string> hostname =
      testsupport::RunCommand("uname -n");  // the node name, as `hostname` prints it
  ASSERT_TRUE(hostname.has_value());
  EXPECT_EQ(h.hostname, *hostname);
}

// The allocator this test runs on: the server's (jemalloc, linked in) unless
// a sanitizer brings its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::string_view kAllocator = "address sanitizer";
#elif defined(__SANITIZE_THREAD__)
constexpr std::string_view kAllocator = "thread sanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in a nested #if because a compiler without __has_feature could not parse
// the call, even behind a defined() check on the same line.
constexpr std::string_view kAllocator = "address sanitizer";
#elif __has_feature(thread_sanitizer)
constexpr std::string_view kAllocator = "thread sanitizer";
#else
constexpr std::string_view kAllocator = "jemalloc";
#endif
#else
// Reached when the compiler sets neither sanitizer macro and has no __has_feature to ask.
constexpr std::string_view kAllocator = "jemalloc";
#endif

// Parks a known number of threads and takes two readings around one large allocation. The thread
// count can then be checked against a floor and the memory figures by their difference, whatever
// else the process is using.
TEST_F(MaintenanceTest, HealthCountsLiveThreadsAndHeapAndUptime) {
  constexpr int kParked = 6;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int parked = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kParked; ++i) {
    threads.emplace_back([&] {
      // The wait below gives the mutex up while it sleeps, which is what lets the next thread in
      // to count itself. The predicate keeps a thread parked through spurious wake-ups and through
      // the notify_all calls of the others.
      std::unique_lock lock(mu);
      ++parked;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mu);
    // Holds the first reading back until all six have checked in, so they are known to be running
    // when the threads are counted.
    cv.wait(lock, [&] { return parked == kParked; });
  }

  // A start time set 90 seconds back gives a known lowest uptime without any sleeping.
  const auto started = std::chrono::steady_clock::now() - std::chrono::seconds(90);
  SystemHealth before = ReadSystemHealth(DBPath(), started);
  // 64 shifted left by 20 is 67,108,864 bytes, which is 64 MB at 1,048,576 bytes each. That is
  // large enough to stand out from the small allocations around it.
  constexpr size_t kBig = 64u << 20;
  auto big = std::make_unique<char[]>(kBig);
  // The write here and the read at the end of the test keep the block in use across the second
  // reading.
  big[kBig - 1] = 1;
  SystemHealth after = ReadSystemHealth(DBPath(), started);

  // The six parked threads and the one running the test. A lower limit, since libraries may keep
  // threads of their own.
  EXPECT_GE(before.num_threads, kParked + 1);
  // The allocation adds 64 MB; the missing 0.1 leaves room for rounding and for small blocks freed
  // between the two readings.
  EXPECT_GE(after.mem_alloc_mb - before.mem_alloc_mb, 63.9);
  EXPECT_GE(after.mem_sys_mb - before.mem_sys_mb, 63.9);
  EXPECT_LE(after.mem_alloc_mb, after.mem_sys_mb);
  EXPECT_EQ(after.mem_allocator, kAllocator);
  EXPECT_GE(before.uptime_seconds, 90);
  // An hour of slack for a slow machine, yet tight enough to catch a wrong unit: 90 seconds given
  // in milliseconds would read 90000, far above 3690.
  EXPECT_LT(before.uptime_seconds, 90 + 3600);

  {
    std::lock_guard lock(mu);
    // Set under the mutex, so the change cannot fall between a waiter's check of the predicate and
    // its going to sleep, where the wake-up would be lost.
    release = true;
  }
  cv.notify_all();
  // The threads use mu, cv and release by reference, so they must end before those go out of
  // scope. Destroying a thread that was never joined would also terminate the process.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(big[kBig - 1], 1);
}

TEST_F(MaintenanceTest, FileSizesAreZeroWithoutAPathOrAFile) {
  // A write first, so that the write-ahead log has content. With an empty log the expected size
  // would be 0 and could not be told from the "no file" cases.
  AddPost("wal", "", "<p>x</p>");
  // Both sizes are read after the last write. Another write between here and the loop would change
  // the log and make the expected figures stale.
  const int64_t db_bytes = static_cast<int64_t>(fs::file_size(DBPath()));
  const int64_t wal_bytes = static_cast<int64_t>(fs::file_size(DBPath() + "-wal"));
  ASSERT_GT(wal_bytes, 0);

  struct Case {
    std::string name, path;
    int64_t db, wal;
  };
  const std::vector<Case> cases = {
      {"no path", "", 0, 0},
      {"no file", site_.File("data/missing.db"), 0, 0},
      {"the live database", DBPath(), db_bytes, wal_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemHealth h = ReadSystemHealth(c.path, std::chrono::steady_clock::now());
    EXPECT_EQ(h.db_size_bytes, c.db);
    EXPECT_EQ(h.wal_size_bytes, c.wal);
    // The open database and the path are passed separately, and the sizes follow the path: with an
    // empty path they are 0 although the connection is live.
    DBStats s = ReadDBStats(DB(), c.path, site_.config().upload_dir);
    EXPECT_EQ(s.db_path, c.path);
    EXPECT_EQ(s.db_size_bytes, c.db);
    EXPECT_EQ(s.wal_size_bytes, c.wal);
  }

  // Without a log file beside it, the database reports none.
  TempDir other;
  // 4096 bytes of 'x' are no SQLite database. The health reading just measures the file, so that
  // does not matter here.
  WriteText(other.File("plain.db"), std::string(4096, 'x'));
  SystemHealth h = ReadSystemHealth(other.File("plain.db"), std::chrono::steady_clock::now());
  EXPECT_EQ(h.db_size_bytes, 4096);
  EXPECT_EQ(h.wal_size_bytes, 0);
}

// The rows are chosen so that the figures differ: four posts, three of them published (the page
// counts, the draft does not), two media rows and one index row. A count taken from the wrong
// table or filter then shows.
TEST_F(MaintenanceTest, StatsCountPostsMediaIndexAndUploadBytesWithoutFollowingLinks) {
  AddPost("a", "", "<p>a</p>");
  AddPost("b", "", "<p>b</p>");
  AddPost("draft", "", "<p>c</p>", models::kTypePost, models::kStatusDraft);
  AddPost("page", "", "<p>d</p>", models::kTypePage);
  // Rows alone, with no files behind them, so the media figure has to come from the table and not
  // from the upload folder.
  for (const char* name : {"x.png", "y.png"}) {
    models::Media m{.file_name = name, .file_path = std::string("/uploads/images/") + name};
    ASSERT_OK(db::Create(DB().WriteDB(), m));
  }
  ASSERT_OK(
      DB().WriteDB().Exec("INSERT INTO posts_fts (rowid, post_id, lang, title, plain_content) "
                          "VALUES (1, 1, 'zh', 't', 'x')"));

  const fs::path uploads = site_.config().upload_dir;
  // 10 bytes here and 5 below make the 15 expected. They sit in different subfolders, so the sum
  // has to go down the whole tree.
  WriteText(uploads / "images/2026/01/a.jpg", std::string(10, 'a'));
  WriteText(uploads / "files/2026/02/b.zip", std::string(5, 'b'));
  TempDir outside;
  WriteText(outside.path() / "big.bin", std::string(1000, 'z'));
  // Following this link would add 1000 bytes, and going through the folder link below another
  // 1000. The exact 15 also shows that the links' own sizes are left out.
  fs::create_symlink(outside.path() / "big.bin", uploads / "images/link.bin");
  fs::create_directory_symlink(outside.path(), uploads / "outside");

  DBStats s = ReadDBStats(DB(), DBPath(), uploads);
  EXPECT_EQ(s.posts_count, 4);
  EXPECT_EQ(s.published_count, 3);
  EXPECT_EQ(s.fts_count, 1);
  EXPECT_EQ(s.media_count, 2);
  EXPECT_EQ(s.uploads_size_bytes, 15);

  EXPECT_EQ(ReadDBStats(DB(), DBPath(), site_.File("no-such-folder")).uploads_size_bytes, 0);
}

// ---- Hot backup ----

TEST(BackupFileNameTest, IsTheLocalTimeInEightAndSixDigits) {
  // Single-digit hour and second, so the zero padding shows: 9:30:05 has to become 093005. The
  // digits are those of the zone the time value carries, here UTC.
  const timefmt::Time t = timefmt::Date(2026, 2, 14, 9, 30, 5, 0, timefmt::UTCZone());
  EXPECT_EQ(BackupFileName(t), "nabix-backup-20260214_093005.db");
}

class HotBackupTest : public MaintenanceTest {
 protected:
  // A temporary folder whose path holds a quote, which a path spliced into
  // the SQL text would break on.
  TempDir tmp_root_;
  // The declaration order matters. Members are initialised from top to bottom, so the root must
  // exist before this path is built from it, and the path before scoped_ takes it. Destruction
  // runs the other way, so scoped_ is finished before the folder is removed.
  fs::path tmp_ = tmp_root_.path() / "it's tmp";
  ScopedTmpDir scoped_{tmp_};
};

TEST_F(HotBackupTest, RefusesWithoutADatabasePathAndLeavesNothing) {
  // A path of blanks counts as no path, just like an empty one.
  for (const char* path : {"", "   "}) {
    SCOPED_TRACE(std::string("path '") + path + "'");
    Result<HotBackup> b = MakeHotBackup(DB(), path);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), "未配置数据库路径");
    EXPECT_EQ(b.error().kind(), errors::Kind::kInvalid);
  }
  EXPECT_TRUE(scoped_.Entries().empty());
}

TEST_F(HotBackupTest, CopyIsOneCheckedRollbackJournalFileRemovedWithItsFolder) {
  const int64_t id = AddPost("kept", "", "<p>kept</p>");
  // Copied out of the backup so that the paths can still be checked after the inner block has
  // destroyed it.
  std::string folder, file;
  {
    Result<HotBackup> b = MakeHotBackup(DB(), DBPath());
    ASSERT_OK(b);
    folder = b->folder();
    file = b->file();
    // Beside the database, where a start-up sweeps what a crash leaves.
    EXPECT_EQ(fs::path(folder).parent_path(), fs::path(DBPath()).parent_path() / "backup-work");
    EXPECT_TRUE(fs::path(folder).filename().string().starts_with("nabix-backup-"));
    const std::string name = fs::path(file).filename();
    // The time in the name varies, so the sample gives just the length: 13 characters of prefix, 8
    // + 1 + 6 for the time and 3 for ".db", 31 in all.
    EXPECT_EQ(name.size(), std::string("nabix-backup-20260214_093005.db").size()) << name;
    EXPECT_TRUE(name.starts_with("nabix-backup-") && name.ends_with(".db")) << name;
    // Nothing but the one file: no -wal or -shm beside it.
    EXPECT_EQ(Entries(folder), std::vector<std::string>{name});

    // Opened after the folder has been listed, so nothing that reading the copy might leave beside
    // it can affect that listing.
    SQLiteFile copy(file);
    ASSERT_TRUE(copy.ok());
    // SQLite records write-ahead mode in the database file itself. A copy that reports "delete" is
    // therefore a plain single file that does not need a -wal or -shm when it is opened.
    EXPECT_EQ(copy.Text("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(copy.Text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(copy.Text("SELECT title FROM posts WHERE id = " + std::to_string(id)), "kept");
  }
  // The backup went out of scope at the brace above, and its destructor takes the folder and the
  // file with it. A caller must keep the object for as long as it reads the copy.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(Entries(BackupWorkDir(DBPath())).empty());
  EXPECT_TRUE(scoped_.Entries().empty());
}

TEST_F(HotBackupTest, TwoAtOnceUseTheirOwnFolders) {
  AddPost("both", "", "<p>x</p>");
  // Empty optionals let the thread build its result in place and let the test destroy each backup
  // at a chosen moment further down.
  std::optional<Result<HotBackup>> first, second;
  std::thread t([&] { first.emplace(MakeHotBackup(DB(), DBPath())); });
  second.emplace(MakeHotBackup(DB(), DBPath()));
  // The other thread writes first, so it may be read only after the join.
  t.join();
  ASSERT_OK(*first);
  ASSERT_OK(*second);
  // The folders are compared and not the file names: two backups made in the same second get the
  // same time in their names.
  EXPECT_NE((*first)->folder(), (*second)->folder());
  for (const Result<HotBackup>* b : {&*first, &*second}) {
    SQLiteFile copy((*b)->file());
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(copy.Text("PRAGMA integrity_check"), "ok");
  }
  // Ends both backups while the test is still running, so the check that nothing is left can
  // follow.
  first.reset();
  second.reset();
  EXPECT_TRUE(Entries(BackupWorkDir(DBPath())).empty());
  EXPECT_TRUE(scoped_.Entries().empty());
}

// Sets out two leftovers that must go, one with files and one empty, beside entries that each miss
// one condition: a file with the right prefix, a folder with another name, a matching name one
// level too deep, and a link with the right prefix.
TEST_F(HotBackupTest, SweepRemovesOnlyLeftBackupFolders) {
  const fs::path work = BackupWorkDir(DBPath());
  WriteText(work / "nabix-backup-a1B2c3/nabix-backup-20260214_093005.db", "copy");
  WriteText(work / "nabix-backup-a1B2c3/nabix-backup-20260214_093005.db-wal", "wal");
  fs::create_directories(work / "nabix-backup-x9Y8z7");
  WriteText(work / "nabix-backup-20260214_093005.db", "a file, not a folder");
  WriteText(work / "keep.txt", "k");
  WriteText(work / "other/nabix-backup-inner/f", "f");
  WriteText(tmp_root_.path() / "elsewhere/f", "kept");
  fs::create_directory_symlink(tmp_root_.path() / "elsewhere", work / "nabix-backup-link");

  Result<int> swept = SweepBackupWork(DBPath());
  ASSERT_OK(swept);
  // The two folders ending in a1B2c3 and x9Y8z7. The count is of folders, not of the files inside
  // them.
  EXPECT_EQ(*swept, 2);
  std::vector<std::string> left = Entries(work);
  // Directory order is unspecified, so the names are sorted before they are compared with a fixed
  // list.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.txt", "nabix-backup-20260214_093005.db",
                                            "nabix-backup-link", "other"}));
  EXPECT_TRUE(fs::exists(work / "other/nabix-backup-inner/f"));
  // The link led to this folder. The file still being there shows that the sweep did not delete
  // through it.
  EXPECT_TRUE(fs::exists(tmp_root_.path() / "elsewhere/f"));

  // Nothing to sweep: no database path, or no work folder yet.
  EXPECT_EQ(SweepBackupWork("  ").value_or(-1), 0);
  fs::remove_all(work);
  EXPECT_EQ(SweepBackupWork(DBPath()).value_or(-1), 0);
}

TEST_F(HotBackupTest, TakenDuringWritesEveryWriteLandsAndTheCopyChecks) {
  ASSERT_OK(DB().WriteDB().Exec("CREATE TABLE ticks (n INTEGER NOT NULL)"));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> written{0};
  std::atomic<int64_t> failed{0};
  std::thread writer([&] {
    // n grows by one with each try, starting at 1. As long as no insert fails, the rows are 1, 2,
    // 3 and so on without a gap, which the last check of this test builds on.
    for (int64_t n = 1; !stop.load(); ++n) {
      if (DB().WriteDB().Exec("INSERT INTO ticks (n) VALUES (?)", n).ok()) {
        // Counted after the insert has returned, so a number seen here stands for rows that are
        // already committed.
        written.fetch_add(1);
      } else {
        failed.fetch_add(1);
      }
    }
  });
  // Also returns once an insert has failed. Otherwise a broken writer would leave the test
  // spinning forever on a count that no longer rises.
  auto wait_for = [&](int64_t n) {
    while (written.load() < n && failed.load() == 0) std::this_thread::yield();
  };
  wait_for(200);
  Result<HotBackup> b = MakeHotBackup(DB(), DBPath());
  const int64_t after_backup = written.load();
  // The writer has to get 200 more rows in after the copy, which shows that the backup left the
  // write connection usable.
  wait_for(after_backup + 200);
  stop = true;
  writer.join();

  // Checked only after the join. An ASSERT that returned earlier would destroy a running thread
  // and terminate the whole test program.
  ASSERT_OK(b);
  EXPECT_EQ(failed.load(), 0);
  // Together with the distinct count below this shows that no write was lost and none was stored
  // twice.
  EXPECT_EQ(Int("SELECT count(*) FROM ticks"), written.load());
  EXPECT_EQ(Int("SELECT count(DISTINCT n) FROM ticks"), written.load());

  SQLiteFile copy(b->file());
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy.Text("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(copy.Text("PRAGMA integrity_check"), "ok");
  const int64_t copied = std::stoll(copy.Text("SELECT count(*) FROM ticks"));
  // 200 rows were committed before the backup began, so its snapshot must hold at least those.
  EXPECT_GE(copied, 200);
  EXPECT_LE(copied, after_backup);
  // A consistent copy: the rows it holds are the first ones written.
  EXPECT_EQ(copy.Text("SELECT max(n) FROM ticks"), std::to_string(copied));
}

// The copy held part way, its snapshot taken: a save through the write
// connection commits meanwhile and stays out of the copy.
TEST_F(HotBackupTest, ASaveCommitsWhileTheCopyIsHeldAndStaysOutOfIt) {
  using namespace std::chrono_literals;
  const int64_t before = AddPost("before", "", "<p>before</p>");
  testsupport::Gate copying, release;
  // The hook runs on the backup's thread. It reports that the copy is under way and then blocks
  // there, which keeps the copy open until the test opens the second gate.
  BackupOptions options{.while_copying = [&] {
    copying.Arrive();
    release.Wait();
  }};
  std::optional<Result<HotBackup>> b;
  std::thread backup([&] { b.emplace(MakeHotBackup(DB(), DBPath(), options)); });
  // The result is kept instead of asserted on the spot, since the backup thread must first be
  // released and joined on every path.
  const bool held = copying.WaitArrived(1, 60s);
  models::Post during{.uuid = "uuid-during",
                      .lang = "zh",
                      .type = std::string(models::kTypePost),
                      .status = std::string(models::kStatusPublished),
                      .title = "during",
                      .slug = "during"};
  // Bounded, so that a copy holding the write connection fails the test
  // instead of hanging it.
  const Error saved =
      held ? DB().WriteDB().Transaction(30s, [&](db::Tx& tx) { return db::Create(tx, during); })
           : Error();
  // Opened whether or not the copy arrived and the save worked, because the join below would
  // otherwise wait forever on a blocked hook.
  release.Open();
  backup.join();
  ASSERT_TRUE(held) << "the copy never got under way";
  // An Error converts to true when it holds a failure, so false means that the save went through.
  EXPECT_FALSE(saved) << saved.message();
  // The row is in the live database, so its absence from the copy further down is due to the
  // snapshot and not to a failed save.
  EXPECT_EQ(Int("SELECT count(*) FROM posts WHERE title = 'during'"), 1);

  ASSERT_OK(*b);
  SQLiteFile copy((*b)->file());
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(copy.Text("SELECT title FROM posts WHERE id = " + std::to_string(before)), "before");
  EXPECT_EQ(copy.Text("SELECT count(*) FROM posts WHERE title = 'during'"), "0");
}

// ---- Index rebuild ----

TEST_F(MaintenanceTest, RebuildRestoresOneRowPerPostFromTheDocumentOrTheMarkup) {
  struct Case {
    std::string name, title, lang, content_json, content_html;
    std::string_view type, status;
    std::string want;  // the indexed text; "*" + word: the text holds the word
  };
  // The document wins where it yields text; broken, absent or empty ones fall back to the markup.
  // In "beta  x" the two spaces stand where the tags </p> and <b> were, and the outer ends are
  // trimmed. Drafts and pages are indexed like published posts, and a post with no text at all
  // still gets a row.
  const std::vector<Case> cases = {
      {"a document", "Doc", "zh", Paragraph("alpha"), "<p>ignored</p>", models::kTypePost,
       models::kStatusPublished, "*alpha"},
      {"not JSON: the markup", "Broken", "zh", "{not json", "<p>beta</p><b>x</b>",
       models::kTypePost, models::kStatusPublished, "beta  x"},
      {"no document", "Html", "zh", "", "<h1 class=\"t\">Gamma</h1>\n", models::kTypePost,
       models::kStatusDraft, "Gamma"},
      {"an empty document", "Empty", "zh", R"({"type":"doc","content":[]})", "<div>delta</div>",
       models::kTypePage, models::kStatusPublished, "delta"},
      {"neither", "Nothing", "en", "", "", models::kTypePage, models::kStatusDraft, ""},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    ids.push_back(AddPost(c.title, c.content_json, c.content_html, c.type, c.status, c.lang));
  }

  Result<int64_t> first = RebuildPostIndex(DB());
  ASSERT_OK(first);
  EXPECT_EQ(*first, static_cast<int64_t>(cases.size()));
  // Clearing the index before the second run shows that the rows are made from the posts and not
  // carried over from the first run.
  ASSERT_OK(DB().WriteDB().Exec("DELETE FROM posts_fts"));
  ASSERT_EQ(Int("SELECT count(*) FROM posts_fts"), 0);

  Result<int64_t> again = RebuildPostIndex(DB());
  ASSERT_OK(again);
  EXPECT_EQ(*again, static_cast<int64_t>(cases.size()));
  EXPECT_EQ(IndexedPosts(), std::set<int64_t>(ids.begin(), ids.end()));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Looked up by rowid with the post's id: the index keeps the two equal, and a row stored under
    // another rowid would not be found here.
    Result<db::Row> row = DB().ReadDB().QueryRow(
        "SELECT post_id, lang, title, plain_content FROM posts_fts WHERE rowid = ?", ids[i]);
    ASSERT_OK(row);
    EXPECT_EQ(row->Int("post_id"), ids[i]);
    EXPECT_EQ(row->Text("lang"), c.lang);
    EXPECT_EQ(row->Text("title"), c.title);
    if (c.want.starts_with('*')) {
      // "*alpha" is searched as "alpha" and must find this post and no other. The exact text the
      // compiler makes from a document is left open.
      EXPECT_EQ(Matching(c.want.substr(1)), std::set<int64_t>{ids[i]});
    } else {
      EXPECT_EQ(row->Text("plain_content"), c.want);
    }
  }
}

TEST_F(MaintenanceTest, RebuildWithoutPostsEmptiesTheIndex) {
  // A leftover row for a post that does not exist. With no posts to walk, the rebuild writes
  // nothing, so the row goes only if the old index is cleared too.
  ASSERT_OK(
      DB().WriteDB().Exec("INSERT INTO posts_fts (rowid, post_id, lang, title, plain_content) "
                          "VALUES (42, 42, 'zh', 'gone', 'stale')"));
  Result<int64_t> n = RebuildPostIndex(DB());
  ASSERT_OK(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Int("SELECT count(*) FROM posts_fts"), 0);
}

TEST_F(MaintenanceTest, RebuildFailureLeavesTheOldIndex) {
  const int64_t a = AddPost("first", "", "<p>oldword</p>");
  const int64_t b = AddPost("second", "", "<p>other</p>");
  ASSERT_OK(RebuildPostIndex(DB()));
  // A plain UPDATE changes the post but not its index row, so index and post now disagree. Whether
  // "oldword" or "newword" is found afterwards tells if the rebuild was undone.
  ASSERT_OK(
      DB().WriteDB().Exec("UPDATE posts SET content_html = '<p>newword</p>' WHERE id = ?", a));
  // This title is what the trigger below looks for. In the FTS5 content table the columns are
  // numbered from c0, so c2 is the third one, the title.
  ASSERT_OK(DB().WriteDB().Exec("UPDATE posts SET title = 'refused' WHERE id = ?", b));
  // The index's own row store refuses the second post's new row.
  ASSERT_OK(DB().WriteDB().Exec(
      "CREATE TRIGGER refuse_row BEFORE INSERT ON posts_fts_content WHEN NEW.c2 = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'row refused'); END"));

  Result<int64_t> n = RebuildPostIndex(DB());
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().message().starts_with("重建索引失败: ")) << n.error().message();
  // The message names the post that failed, so that whoever reads it can find the row.
  EXPECT_NE(n.error().message().find("post " + std::to_string(b)), std::string::npos)
      << n.error().message();
  // Both old rows are back with their old text, including that of the first post, whose own new
  // row was not refused. The rebuild takes effect as a whole or not at all.
  EXPECT_EQ(IndexedPosts(), (std::set<int64_t>{a, b}));
  EXPECT_EQ(Matching("oldword"), std::set<int64_t>{a});
  EXPECT_TRUE(Matching("newword").empty());
  EXPECT_EQ(IndexedText(b), "other");
}

// A block renderer that writes through the write connection, as a plugin's
// may: it can do so only when no transaction of the rebuild holds it.
TEST_F(MaintenanceTest, RebuildCompilesEveryTextBeforeItsTransaction) {
  ASSERT_OK(DB().WriteDB().Exec("CREATE TABLE renders (post TEXT NOT NULL)"));
  std::vector<std::string> refused;
  // The compiler is shared by the whole process, and the renderer holds references to this test's
  // locals. It must be unregistered before they go, which the guard below sees to.
  compiler::DefaultCompiler().RegisterBlockRenderer(
      "writeProbe",
      [&](const compiler::PMNode& node,
          const compiler::ChildCompileFunc&) -> Result<compiler::Rendered> {
        (void)node;
        Result<db::ExecResult> w = DB().WriteDB().Exec("INSERT INTO renders (post) VALUES ('x')");
        if (!w.ok()) {
          refused.push_back(w.error().message());
          return w.error();
        }
        // The text differs from the markup on purpose: a search for "probedword" can match only if
        // the index took the renderer's text.
        return compiler::Rendered{.html = "<p>probed</p>", .text = "probedword"};
      });
  // A destructor runs on every way out, including an early return from an ASSERT. The guard is
  // declared after refused, so it is destroyed first and the renderer never outlives what it
  // refers to.
  struct Unregister {
    ~Unregister() { compiler::DefaultCompiler().UnregisterBlockRenderer("writeProbe"); }
  } unregister;

  const std::string doc = R"({"type":"doc","content":[{"type":"writeProbe"}]})";
  const int64_t a = AddPost("one", doc, "");
  const int64_t b = AddPost("two", doc, "");

  Result<int64_t> n = RebuildPostIndex(DB());
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
  // One render for each of the two posts: AddPost compiles nothing, and the rebuild does not
  // compile a post twice.
  EXPECT_EQ(Int("SELECT count(*) FROM renders"), 2);
  EXPECT_EQ(Matching("probedword"), (std::set<int64_t>{a, b}));
}

// Four writers create, update and delete posts through the content service
// while the index is rebuilt three times, in small batches. In the gap
// between each batch's read and its write, the rebuilding thread itself
// updates one post of the batch and deletes another (posts no writer
// touches), then waits until the writers have saved six times more.
TEST_F(MaintenanceTest, RebuildUnderWritersKeepsOneCurrentRowPerPost) {
  content::Service posts({.db = DB()});
  std::atomic<int> next_marker{0};
  // Creates a post without an id and updates the given one otherwise. Each save gets a marker of
  // its own, such as "m12x"; the closing x keeps one marker from being the start of another, as
  // "m1" would be of "m12".
  auto save = [&](std::optional<int64_t> id) -> std::pair<int64_t, std::string> {
    const std::string marker = "m" + std::to_string(next_marker++) + "x";
    content::PostInput in{.status = std::string(models::kStatusPublished),
                          .title = "t " + marker,
                          .body = {.content_json = Paragraph("shared " + marker)}};
    Result<models::Post> saved = id ? posts.Update(*id, in, {}) : posts.Create(in, {});
    EXPECT_OK(saved);
    return {saved.ok() ? saved->id : 0, marker};
  };
  std::map<int64_t, std::string> seeded;
  for (int i = 0; i < 120; ++i) seeded.insert(save(std::nullopt));

  std::mutex mu;
  std::condition_variable saved_cv;
  int64_t saves = 0;  // guarded by mu
  std::atomic<bool> stop{false};
  // Each writer's posts and the marker of their last save; the last map is
  // the rebuilding thread's.
  std::vector<std::map<int64_t, std::string>> mine(5);
  {
    int w = 0;
    // Deals the 120 seeded posts out in turn, 24 to each of the five maps. Each post has one
    // owner, so the marker an owner keeps is that of the last save.
    for (const auto& [id, marker] : seeded) mine[w++ % 5].emplace(id, marker);
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // No lock is needed: each thread touches its own map, and the vector is not resized after
      // this, so the references stay valid.
      std::map<int64_t, std::string>& own = mine[w];
      for (int round = 0; !stop; ++round) {
        // Rounds repeat as create, update, delete, so a writer's number of posts stays about level
        // while the ids keep changing.
        if (round % 3 == 2 && !own.empty()) {
          ASSERT_OK(posts.Delete(own.begin()->first));
          own.erase(own.begin());
        } else if (round % 3 == 1 && !own.empty()) {
          auto it = std::next(own.begin(), round % own.size());
          it->second = save(it->first).second;
        } else {
          own.insert(save(std::nullopt));
        }
        std::lock_guard lock(mu);
        ++saves;
        saved_cv.notify_all();
      }
    });
  }
  std::map<int64_t, std::string>& in_gap = mine[4];
  int gap_updates = 0, gap_deletes = 0;
  // Called with the ids of a batch after its texts have been read and before they are written.
  // Whatever is saved here makes the texts in hand out of date.
  auto gap = [&](std::span<const int64_t> batch) {
    std::vector<int64_t> ours;
    for (int64_t id : batch) {
      if (in_gap.contains(id)) ours.push_back(id);
    }
    if (ours.size() >= 1) {
      // The rebuild now holds the text from before this save and must not put it over the newer
      // index row.
      in_gap[ours[0]] = save(ours[0]).second;
      ++gap_updates;
    }
    if (ours.size() >= 2) {
      // The batch still names this post, and the rebuild must not bring its index row back.
      EXPECT_OK(posts.Delete(ours[1]));
      in_gap.erase(ours[1]);
      ++gap_deletes;
    }
    std::unique_lock lock(mu);
    const int64_t seen = saves;
    // Only a guard: the writers never stop on their own.
    saved_cv.wait_for(lock, std::chrono::seconds(60), [&] { return saves > seen + 5; });
  };
  for (int run = 0; run < 3; ++run) {
    EXPECT_OK(RebuildPostIndex(DB(), {.batch_size = 32, .before_write = gap}));
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  // One per run at the least. Without these floors the test could pass without having met the
  // cases it is for.
  EXPECT_GE(gap_updates, 3);
  EXPECT_GE(gap_deletes, 3);

  std::set<int64_t> existing;
  Result<std::vector<db::Row>> rows = DB().ReadDB().Query("SELECT id FROM posts");
  ASSERT_OK(rows);
  for (const db::Row& r : *rows) existing.insert(r.Int("id"));
  std::map<int64_t, std::string> current;
  // The maps share no ids, so joining them loses nothing, and the result is what the owners
  // believe exists.
  for (const auto& own : mine) current.insert(own.begin(), own.end());
  ASSERT_EQ(existing.size(), current.size());
  // The row count and the set of ids work together: equal counts alone could hide a missing post
  // beside a doubled one, and the set alone would hide the double.
  EXPECT_EQ(Int("SELECT count(*) FROM posts_fts"), static_cast<int64_t>(existing.size()));
  EXPECT_EQ(IndexedPosts(), existing);
  EXPECT_EQ(Int("SELECT count(*) FROM posts_fts WHERE rowid IS NOT post_id"), 0);

  // Search finds every published post by the text of its last save.
  Result<db::FTSPage> all = db::SearchPostsFTS(DB().ReadDB(), "", "shared", 10, 0);
  ASSERT_OK(all);
  // The page is limited to 10 results, while total counts all matches.
  EXPECT_EQ(all->total, static_cast<int64_t>(current.size()));
  for (const auto& [id, marker] : current) {
    Result<db::FTSPage> found = db::SearchPostsFTS(DB().ReadDB(), "", marker, 10, 0);
    ASSERT_OK(found);
    // The marker of an older save would find nothing, and a second row for the post would give two
    // results.
    ASSERT_EQ(found->results.size(), 1u) << "post " << id << " by " << marker;
    EXPECT_EQ(found->results[0].PostID, static_cast<uint64_t>(id)) << marker;
  }
}

// A rebuild held in its first batch: a second one is refused at once
// rather than walking the posts beside it, and one may run again after.
TEST_F(MaintenanceTest, OneRebuildRunsAtATime) {
  for (int i = 0; i < 5; ++i) AddPost("p" + std::to_string(i), Paragraph("word"), "");
  PostIndexRebuilds rebuilds;
  testsupport::Gate gate;
  std::vector<size_t> batches;  // posts per batch; the rebuilding thread's
  Result<int64_t> first = 0;
  std::thread running([&] {
    // Small batches make the hook run more than once. It stops in the first batch until the gate
    // opens; once open, the later batches pass straight through.
    first =
        rebuilds.Run(DB(), {.batch_size = 2, .before_write = [&](std::span<const int64_t> read) {
                              batches.push_back(read.size());
                              gate.Arrive();
                              gate.Wait();
                            }});
  });
  ASSERT_TRUE(gate.WaitArrived(1, std::chrono::minutes(1)));
  // Runs on the test's own thread while the first is held. Had it waited for its turn, the gate
  // below would never open.
  Result<int64_t> second = rebuilds.Run(DB());
  gate.Open();
  running.join();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), errors::Kind::kConflict);
  EXPECT_EQ(second.error().message(), "索引重建正在进行中");
  ASSERT_OK(first);
  EXPECT_EQ(*first, 5);
  // The posts were read two at a time.
  EXPECT_EQ(batches, (std::vector<size_t>{2, 2, 1}));
  // Shows that the mark of a running rebuild is cleared when it ends.
  Result<int64_t> after = rebuilds.Run(DB());
  ASSERT_OK(after);
  EXPECT_EQ(*after, 5);
}

}  // namespace
}  // namespace nabix::sitetools
