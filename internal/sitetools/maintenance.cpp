#include "internal/sitetools/maintenance.h"

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "internal/content/forms.h"
#include "internal/database/fts.h"
#include "internal/models/visibility.h"
#include "internal/platform/executor/executor.h"
#include "internal/platform/text/text.h"
#include "internal/sitetools/host_env.h"

// jemalloc's control call, present when the executable runs on it (the
// server does), else null: glibc's figures then hold.
extern "C" int mallctl(const char* name, void* old_value, size_t* old_len, void* new_value,
                       size_t new_len) __attribute__((weak));

// A sanitizer's allocator replaces malloc and answers glibc's figures with
// zeros; it keeps its own.
#if defined(__SANITIZE_ADDRESS__)
#define NABIX_SANITIZER_HEAP "address sanitizer"
#elif defined(__SANITIZE_THREAD__)
#define NABIX_SANITIZER_HEAP "thread sanitizer"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NABIX_SANITIZER_HEAP "address sanitizer"
#elif __has_feature(thread_sanitizer)
#define NABIX_SANITIZER_HEAP "thread sanitizer"
#endif
#endif
#ifdef NABIX_SANITIZER_HEAP
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
#endif

namespace nabix::sitetools {
namespace {

namespace fs = std::filesystem;

// Every backup folder's name and every copy's name begin with it.
constexpr std::string_view kBackupFolderPrefix = "nabix-backup-";

constexpr double kMiB = 1048576.0;

constexpr const char* kCompilerVersion =
#if defined(__clang__)
    __VERSION__;  // already names clang
#elif defined(__GNUC__)
    "gcc " __VERSION__;
#else
    "unknown";
#endif

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

int LiveThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Threads:")) continue;
    int n = std::atoi(line.c_str() + 8);
    return n > 0 ? n : 1;
  }
  return 1;
}

// The `-wal` companion's size, 0 when there is no database path.
int64_t WALSize(const std::string& db_path) {
  return db_path.empty() ? 0 : FileSizeOrZero(db_path + "-wal");
}

int64_t CountOrZero(db::Handle& h, std::string_view sql) {
  Result<int64_t> n = h.QueryInt(sql);
  return n.ok() ? *n : 0;
}

int64_t TreeBytes(const std::string& root) {
  std::error_code ec;
  int64_t total = 0;
  auto it =
      fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!fs::is_regular_file(it->symlink_status(entry_ec)) || entry_ec) continue;
    const std::uintmax_t size = it->file_size(entry_ec);
    if (!entry_ec) total += static_cast<int64_t>(size);
  }
  return total;
}

void RemoveTree(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Puts a closed database file into rollback-journal mode. Only a file's one
// connection can leave WAL mode: every open one holds a shared lock on it.
void LeaveWAL(const std::string& file) {
  auto quiet = std::make_shared<const db::Reporter>(
      db::Reporter{.slow = std::chrono::nanoseconds(-1), .sink = [](std::string_view) {}});
  Result<std::unique_ptr<db::Conn>> conn = db::Conn::Open(file, quiet);
  if (!conn.ok()) return;
  (void)(*conn)->Exec("PRAGMA journal_mode = DELETE");
  (void)(*conn)->Close();
}

// Copies one snapshot of `db` into the new file `file` on a reader of its
// own: a VACUUM INTO only reads the live database, and on that connection
// it takes no writer's turn and no pooled connection for its whole length.
Error CopyDatabase(db::DB& db, const std::string& file, const BackupOptions& options) {
  Result<std::unique_ptr<db::Conn>> reader = db.OpenReader();
  if (!reader.ok()) return reader.error();
  db::Conn& conn = **reader;
  if (options.while_copying) {
    // Often enough to come even in a small database's copy.
    conn.OnProgress(16, [&options, called = false]() mutable {
      if (called) return;
      called = true;
      options.while_copying();
    });
  }
  const db::Value target[] = {db::Value(file)};
  Result<db::ExecResult> copied = conn.Exec("VACUUM INTO ?", target);
  (void)conn.Close();
  return copied.ok() ? Error() : copied.error();
}

// The copy's own checks, after which it is one file in rollback-journal
// mode. An empty answer when the copy could not be opened.
std::string CheckCopy(const std::string& file) {
  Result<std::unique_ptr<db::DB>> copy =
      db::InitDB(file, {.slow_threshold = std::chrono::nanoseconds(-1),
                        .report = [](std::string_view) {},
                        .processors = 1});
  if (!copy.ok()) return "";
  db::DB& c = **copy;
  (void)c.WriteDB().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::string answer;
  if (Result<db::Row> row = c.ReadDB().QueryRow("PRAGMA integrity_check");
      row.ok() && row->size() > 0) {
    answer = (*row)[0].AsText();
  }
  (void)c.Close();
  LeaveWAL(file);
  std::error_code ec;
  fs::remove(file + "-wal", ec);
  fs::remove(file + "-shm", ec);
  return answer;
}

const RE2& MarkupTag() {
  static const RE2* re = new RE2("<[^>]+>");
  return *re;
}

// A post as a batch read it, with the text worked out from it.
struct IndexRow {
  int64_t id = 0;
  std::string lang, title, content_json, content_html;
  std::string text;
};

IndexRow ReadIndexRow(const db::Row& p) {
  return IndexRow{.id = p.Int("id"),
                  .lang = p.Text("lang"),
                  .title = p.Text("title"),
                  .content_json = p.Text("content_json"),
                  .content_html = p.Text("content_html")};
}

constexpr std::string_view kBatchPosts =
    "SELECT id, lang, title, content_json, content_html FROM posts WHERE id > ? ORDER BY id "
    "LIMIT ?";
// The batch's posts as they are now, and whether each has an index row.
constexpr std::string_view kBatchPostsNow =
    "SELECT id, lang, title, content_json, content_html, EXISTS (SELECT 1 FROM posts_fts WHERE "
    "posts_fts.rowid = posts.id) AS indexed FROM posts WHERE id > ? AND id <= ?";
constexpr std::string_view kRemoveStrayRows =
    "DELETE FROM posts_fts WHERE rowid > ? AND rowid <= ? AND rowid NOT IN (SELECT id FROM posts "
    "WHERE id > ? AND id <= ?)";

// The text the index keeps of a post.
std::string PlainText(const std::string& content_json, const std::string& content_html) {
  std::string text;
  if (Result<compiler::Compiled> compiled = content::CompilePostContent(content_json);
      compiled.ok()) {
    text = std::move(compiled->text);
  }
  if (!text::TrimSpace(text).empty() || content_html.empty()) return text;
  std::string stripped = content_html;
  RE2::GlobalReplace(&stripped, MarkupTag(), " ");
  return text::TrimSpace(stripped);
}

}  // namespace

int64_t FileSizeOrZero(const std::string& path) {
  if (path.empty()) return 0;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

namespace {

struct HeapFigures {
  size_t in_use = 0;
  size_t obtained = 0;
  std::string_view allocator;
};

HeapFigures ReadHeap() {
#ifdef NABIX_SANITIZER_HEAP
  return {__sanitizer_get_current_allocated_bytes(), __sanitizer_get_heap_size(),
          NABIX_SANITIZER_HEAP};
#endif
  if (mallctl != nullptr) {
    // The statistics are a snapshot taken at each new epoch.
    uint64_t epoch = 1;
    size_t len = sizeof(epoch);
    size_t allocated = 0, mapped = 0, size_len = sizeof(size_t);
    if (mallctl("epoch", &epoch, &len, &epoch, len) == 0 &&
        mallctl("stats.allocated", &allocated, &size_len, nullptr, 0) == 0 &&
        mallctl("stats.mapped", &mapped, &size_len, nullptr, 0) == 0) {
      return {allocated, mapped, "jemalloc"};
    }
  }
  const struct mallinfo2 mi = ::mallinfo2();
  // Large blocks are mapped one by one: in use and obtained alike.
  return {mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd, "glibc"};
}

}  // namespace

SystemHealth ReadSystemHealth(const std::string& db_path,
                              std::chrono::steady_clock::time_point started) {
  SystemHealth h;
  h.os = BuildOS();
  h.arch = BuildArch();
  h.runtime_version = kCompilerVersion;
  h.hostname = HostName();
  h.num_cpu = executor::UsableProcessors();
  h.num_threads = LiveThreads();
  const HeapFigures heap = ReadHeap();
  h.mem_alloc_mb = static_cast<double>(heap.in_use) / kMiB;
  h.mem_sys_mb = static_cast<double>(heap.obtained) / kMiB;
  h.mem_allocator = heap.allocator;
  h.uptime_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  h.db_size_bytes = FileSizeOrZero(db_path);
  h.wal_size_bytes = WALSize(db_path);
  return h;
}

DBStats ReadDBStats(db::DB& db, const std::string& db_path, const std::string& upload_dir) {
  DBStats s;
  s.db_path = db_path;
  s.db_size_bytes = FileSizeOrZero(db_path);
  s.wal_size_bytes = WALSize(db_path);
  db::ReadPool& r = db.ReadDB();
  s.posts_count = CountOrZero(r, "SELECT count(*) FROM posts");
  s.published_count =
      CountOrZero(r, "SELECT count(*) FROM posts WHERE " + models::VisiblePosts{}.Where());
  s.fts_count = CountOrZero(r, "SELECT count(*) FROM posts_fts");
  s.media_count = CountOrZero(r, "SELECT count(*) FROM media");
  s.uploads_size_bytes = TreeBytes(upload_dir);
  return s;
}

std::string BackupFileName(const timefmt::Time& t) {
  return std::string(kBackupFolderPrefix) + timefmt::Format(t, timefmt::kSnapshotID) + ".db";
}

std::string BackupWorkDir(std::string_view db_path) {
  return (fs::path(db_path).parent_path() / "backup-work").string();
}

Result<int> SweepBackupWork(std::string_view db_path) {
  if (text::TrimSpace(db_path).empty()) return 0;
  const std::string work = BackupWorkDir(db_path);
  std::error_code ec;
  fs::directory_iterator it(work, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) return errors::Errorf("read {}: {}", work, ec.message());
  int removed = 0;
  Error first;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (!entry.filename().string().starts_with(kBackupFolderPrefix)) continue;
    if (!fs::is_directory(fs::symlink_status(entry, ec))) continue;
    if (fs::remove_all(entry, ec); ec) {
      if (!first) first = errors::Errorf("remove {}: {}", entry.string(), ec.message());
      continue;
    }
    ++removed;
  }
  if (ec && !first) first = errors::Errorf("read {}: {}", work, ec.message());
  if (first) return first;
  return removed;
}

HotBackup::HotBackup(HotBackup&& other) noexcept
    : folder_(std::move(other.folder_)), file_(std::move(other.file_)) {
  other.folder_.clear();
}

HotBackup::~HotBackup() { RemoveTree(folder_); }

Result<HotBackup> MakeHotBackup(db::DB& db, std::string_view db_path,
                                const BackupOptions& options) {
  if (text::TrimSpace(db_path).empty()) {
    return errors::New(errors::Kind::kInvalid, "未配置数据库路径");
  }
  const fs::path work = BackupWorkDir(db_path);
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) {
    return errors::Errorf(errors::Kind::kInternal, "创建临时目录失败: {}", ec.message());
  }
  std::string pattern = (work / (std::string(kBackupFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return errors::Errorf(errors::Kind::kInternal, "创建临时目录失败: {}",
                          std::error_code(errno, std::generic_category()).message());
  }
  // Owns the folder from here: every return below removes it.
  HotBackup backup(pattern, (fs::path(pattern) / BackupFileName(timefmt::Now())).string());

  if (Error err = CopyDatabase(db, backup.file(), options); err) {
    return errors::WithKind(errors::Kind::kInternal, errors::Wrap("热备份失败: %w", err));
  }

  const std::string answer = CheckCopy(backup.file());
  if (!answer.empty() && answer != "ok") {
    return errors::Errorf(errors::Kind::kInternal, "备份完整性校验失败: {}", answer);
  }
  return backup;
}

namespace {

// One batch's transaction over the ids in (after, upto]: the rows of the
// posts in `rows` that still exist, and no row without a post. Returns how
// many posts of `rows` still exist.
Result<int64_t> WriteBatch(db::Tx& tx, const std::vector<IndexRow>& rows, int64_t after,
                           int64_t upto) {
  Result<std::vector<db::Row>> now = tx.Query(kBatchPostsNow, after, upto);
  if (!now.ok()) return now.error();
  std::unordered_map<int64_t, const db::Row*> current;
  for (const db::Row& r : *now) current.emplace(r.Int("id"), &r);
  int64_t indexed = 0;
  for (const IndexRow& row : rows) {
    auto found = current.find(row.id);
    if (found == current.end()) continue;  // deleted since, with its row
    const db::Row& r = *found->second;
    const IndexRow stored = ReadIndexRow(r);
    const bool unchanged = stored.lang == row.lang && stored.title == row.title &&
                           stored.content_json == row.content_json &&
                           stored.content_html == row.content_html;
    ++indexed;
    // A post saved since the read has the row its save wrote, which is newer.
    if (!unchanged && r.Int("indexed") != 0) continue;
    if (Error e = db::SyncPostFTS(tx, row.id, row.lang, row.title, row.text); e) return e;
  }
  if (Result<db::ExecResult> removed = tx.Exec(kRemoveStrayRows, after, upto, after, upto);
      !removed.ok()) {
    return removed.error();
  }
  return indexed;
}

}  // namespace

Result<int64_t> RebuildPostIndex(db::DB& db, const RebuildOptions& options) {
  const int64_t batch_size = std::max<int64_t>(1, options.batch_size);
  int64_t after = 0;
  int64_t indexed = 0;
  for (bool last = false; !last;) {
    std::vector<IndexRow> rows;
    {
      Result<std::vector<db::Row>> posts = db.ReadDB().Query(kBatchPosts, after, batch_size);
      if (!posts.ok()) return errors::New(errors::Kind::kInternal, "读取文章失败");
      rows.reserve(posts->size());
      for (const db::Row& p : *posts) rows.push_back(ReadIndexRow(p));
    }
    for (IndexRow& row : rows) row.text = PlainText(row.content_json, row.content_html);
    last = static_cast<int64_t>(rows.size()) < batch_size;
    const int64_t upto = last ? std::numeric_limits<int64_t>::max() : rows.back().id;
    if (options.before_write) {
      std::vector<int64_t> ids;
      for (const IndexRow& row : rows) ids.push_back(row.id);
      options.before_write(ids);
    }

    Result<int64_t> written = 0;
    Error err = db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
      written = WriteBatch(tx, rows, after, upto);
      return written.ok() ? Error{} : written.error();
    });
    if (err) {
      return errors::WithKind(errors::Kind::kInternal, errors::Wrap("重建索引失败: %w", err));
    }
    indexed += *written;
    after = upto;
  }
  return indexed;
}

Result<int64_t> PostIndexRebuilds::Run(db::DB& db, const RebuildOptions& options) {
  std::unique_lock lock(running_, std::try_to_lock);
  if (!lock.owns_lock()) return errors::New(errors::Kind::kConflict, "索引重建正在进行中");
  return RebuildPostIndex(db, options);
}

}  // namespace nabix::sitetools
