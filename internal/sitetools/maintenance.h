// The maintenance tools about the running server and its database: the
// health report, the database figures, a hot backup of the live database
// and a rebuild of the posts' full-text index. No HTTP here: the tools
// controller (internal/web/controllers/admin/maintenance_tools.cpp) answers
// with these.
//
// Thread safety: every function may be called from any thread at once.
// Each of the rebuild's short batch transactions holds the write
// connection, so other writers wait for it meanwhile; a backup holds
// neither the write connection nor a pooled one: writers and readers go on
// while it copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/database/db.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::sitetools {

// The size of the file at `path`; 0 when `path` is empty or the file cannot
// be inspected.
int64_t FileSizeOrZero(const std::string& path);

// The process and its database file as the health report shows them.
struct SystemHealth {
  std::string os;               // the build's operating system: "linux", "darwin", "windows"
  std::string arch;             // the build's processor: "amd64", "arm64", ...
  std::string runtime_version;  // the version text of the compiler that built it
  std::string hostname;         // "" when it cannot be read
  int num_cpu = 1;              // processors the process may run on
  int num_threads = 1;          // live threads of the process, at least 1
  double mem_alloc_mb = 0;      // heap bytes in use / 1048576
  double mem_sys_mb = 0;        // heap bytes obtained from the system / 1048576
  int64_t uptime_seconds = 0;   // whole seconds since `started`
  int64_t db_size_bytes = 0;    // FileSizeOrZero(db_path)
  int64_t wal_size_bytes = 0;   // FileSizeOrZero(db_path + "-wal"), 0 when db_path is empty
  // Whose figures mem_alloc_mb and mem_sys_mb are: the allocator in use,
  // "jemalloc", "glibc", "address sanitizer" or "thread sanitizer".
  std::string mem_allocator;
};

// Never fails: a figure that cannot be read keeps its default.
SystemHealth ReadSystemHealth(const std::string& db_path,
                              std::chrono::steady_clock::time_point started);

// The database's figures; each one that cannot be read is 0.
struct DBStats {
  std::string db_path;  // as configured
  int64_t db_size_bytes = 0, wal_size_bytes = 0;
  int64_t posts_count = 0;      // posts and pages of every status
  int64_t published_count = 0;  // status "published"
  int64_t fts_count = 0;        // rows of posts_fts
  int64_t media_count = 0;      // rows of media
  // Regular files under the upload folder, walked recursively without
  // following links; entries that cannot be read are skipped.
  int64_t uploads_size_bytes = 0;
};

// Reads through the read pool and walks the upload folder; never fails.
DBStats ReadDBStats(db::DB& db, const std::string& db_path, const std::string& upload_dir);

// "nabix-backup-YYYYMMDD_HHMMSS.db" for `t` in its own zone.
std::string BackupFileName(const timefmt::Time& t);

struct BackupOptions;

// A checked copy of the database in a folder of its own, which goes, with
// everything in it, when the object does. Move-only.
class HotBackup {
 public:
  HotBackup(HotBackup&& other) noexcept;
  HotBackup& operator=(HotBackup&&) = delete;
  HotBackup(const HotBackup&) = delete;
  ~HotBackup();

  // The copy: one SQLite file in rollback-journal mode, no companion files.
  const std::string& file() const { return file_; }
  const std::string& folder() const { return folder_; }

 private:
  friend Result<HotBackup> MakeHotBackup(db::DB& db, std::string_view db_path,
                                         const BackupOptions& options);
  HotBackup(std::string folder, std::string file)
      : folder_(std::move(folder)), file_(std::move(file)) {}

  std::string folder_;  // empty once moved from
  std::string file_;
};

// The backups' working folder: "backup-work" beside the database file
// ("data/backup-work" for "data/cms.db"). The server owns it, so what a
// backup killed mid-way leaves there (a full copy of the database) is swept
// at the next start.
std::string BackupWorkDir(std::string_view db_path);

// Removes every folder named "nabix-backup-*" in BackupWorkDir(db_path),
// with all it holds, and leaves every other entry (a link of that name
// too). Meant for start-up, before any backup can run, when every such
// folder is a crashed backup's. Returns how many went: 0 for a blank
// `db_path` or a missing work folder. Fails when the folder cannot be read
// or an entry cannot be removed; the others are still removed.
Result<int> SweepBackupWork(std::string_view db_path);

// How a backup runs. The defaults are the server's.
struct BackupOptions {
  // Called once on the backing-up thread from inside the copy (step 3
  // below), its snapshot taken. For tests: it may write, or block to hold
  // the copy there.
  std::function<void()> while_copying;
};

// Copies the live database `db` (whose configured path is `db_path`) into a
// new folder "nabix-backup-*" of BackupWorkDir(db_path), made when missing,
// named BackupFileName(now, local):
//   1. `db_path` blank: kind invalid, "未配置数据库路径";
//   2. the folder cannot be made: "创建临时目录失败: %v";
//   3. on a read-only connection of its own (DB::OpenReader) "VACUUM INTO
//      ?" with the copy's path bound, which copies the one snapshot it reads
//      (the log's committed pages included): "热备份失败: %v". Neither the
//      write connection nor the read pool is held meanwhile, so saves and
//      download records commit while it copies, and no checkpoint is asked
//      for (TRUNCATE would wait for every reader and hold every writer).
//      What they commit stays in the log until the copy ends, since no
//      checkpoint can pass its snapshot;
//   4. the copy opened as a database of its own (InitDB); when that fails it
//      is given unchecked. Otherwise on the copy a checkpoint and the first
//      answer of "PRAGMA integrity_check" through its read pool; the copy
//      is closed, put into rollback-journal mode ("journal_mode = DELETE")
//      on a connection of its own, and its -wal and -shm removed; an answer
//      neither empty nor "ok": "备份完整性校验失败: %s".
// Every failure removes the folder again; those after step 1 are internal.
Result<HotBackup> MakeHotBackup(db::DB& db, std::string_view db_path,
                                const BackupOptions& options = {});

// How a rebuild walks the posts. The defaults are the server's.
struct RebuildOptions {
  // Posts read, compiled and written per batch; below 1 counts as 1.
  int64_t batch_size = 256;
  // Called on the rebuilding thread for each batch between its read and its
  // transaction (steps 2 and 3 below), with the ids of the posts it read;
  // nothing is held meanwhile. For tests: it may write, or block to hold the
  // rebuild there.
  std::function<void(std::span<const int64_t> post_ids)> before_write;
};

// Rebuilds posts_fts from every post (every type and status), in batches of
// `options.batch_size` posts by ascending id, so that neither the posts nor
// the write connection are held for the whole rebuild:
//   1. a batch is read through the read pool: "读取文章失败";
//   2. each text is worked out outside any transaction (a custom block
//      renderer may itself write): the plain text of the compiled document
//      when content_json holds one, else, when that is blank, content_html
//      with every "<[^>]+>" replaced by a blank and trimmed;
//   3. one short write transaction reads the batch's posts again and gives
//      each post read in step 1 that still exists its row with SyncPostFTS;
//      a post changed since step 1 keeps the row its own save wrote, and
//      gets the text of step 2 only when it has none. Rows of the batch's id
//      range whose post is gone are removed; the last batch's range runs to
//      the end, so rows above every post go too. A failure rolls that batch
//      back (the batches before it stay rebuilt): "重建索引失败: %v".
// Returns the number of posts indexed. Writes made meanwhile through the
// content service keep their rows: afterwards every post has exactly one
// row, holding at worst the text of its previous save.
Result<int64_t> RebuildPostIndex(db::DB& db, const RebuildOptions& options = {});

// Lets one index rebuild run at a time, so that simultaneous requests do not
// each walk and compile every post. Thread-safe; running_ is held for the
// length of a rebuild.
class PostIndexRebuilds {
 public:
  PostIndexRebuilds() = default;
  PostIndexRebuilds(const PostIndexRebuilds&) = delete;
  PostIndexRebuilds& operator=(const PostIndexRebuilds&) = delete;

  // RebuildPostIndex, or at once kind conflict "索引重建正在进行中" while
  // another rebuild started here runs.
  Result<int64_t> Run(db::DB& db, const RebuildOptions& options = {});

 private:
  std::mutex running_;
};

}  // namespace nabix::sitetools
