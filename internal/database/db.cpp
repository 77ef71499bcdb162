/*
 * Opens and closes the SQLite connections behind DB, sizes their memory and hands log checkpoints
 * to a worker. InitDB hooks the write connection's commits to the search cache and to
 * LogCommitted, then runs the migrations through the write handle. LogCommitted queues work for
 * one thread that has a connection of its own. Since a commit can reach the cache, the read pool
 * and the worker, these must exist before the first migration write and last until the write side
 * is closed, which fixes the order of steps in InitDB and Close.
 */
#include "internal/database/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/database/fts.h"
#include "internal/platform/executor/executor.h"

namespace nabix::db {
namespace {

// mkdir -p with mode 0755 (less the umask) for every folder it creates.
Error MakeDirs(const std::filesystem::path& dir) {
  // A bare file name such as blog.db has an empty parent path, so there is nothing to create.
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (Error err = MakeDirs(dir.parent_path()); err) return err;
  }
  // EEXIST is accepted because another process may make the folder after the check above; a plain
  // file of that name gives it too, and the test below catches that.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return errors::Errorf("mkdir {}: {}", dir.string(), std::strerror(errno));
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return errors::Errorf("mkdir {}: not a directory", dir.string());
  }
  return {};
}

// The database holds password hashes and API keys: a new file is created
// private, and SQLite gives its -wal and -shm files the same mode.
void CreatePrivate(const std::string& path) {
  if (path.empty() || path == ":memory:") return;
  // O_EXCL makes this fail on an existing file, which keeps its mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// The file and its log; 0 when neither exists yet.
int64_t FileBytes(const std::string& path) {
  int64_t total = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) total += st.st_size;
  if (::stat((path + "-wal").c_str(), &st) == 0) total += st.st_size;
  return total;
}

}  // namespace

PoolSize ReadPoolSize(int processors) {
  // With 1 processor this gives 4 open and 1 idle, with 8 it gives 16 and 8.
  const int n = std::max(1, processors);
  return PoolSize{std::max(2 * n, 4), n};
}

PoolMemory MemoryFor(int64_t file_bytes) {
  constexpr int64_t kMiB = 1 << 20;
  // An 80 MiB database gives a read connection a 10 MiB cache and a 320 MiB map, and the write
  // connection a 20 MiB cache; an empty one gets the lower bounds of 2, 256 and 8 MiB.
  const int64_t size = std::max<int64_t>(file_bytes, 0);
  const ConnMemory read{.cache_bytes = std::clamp(size / 8, 2 * kMiB, 16 * kMiB),
                        .mmap_bytes = std::clamp(size * 4, 256 * kMiB, int64_t{0x7fff0000})};
  ConnMemory write = read;
  write.cache_bytes = std::clamp(size / 4, 8 * kMiB, 64 * kMiB);
  return {read, write};
}

DB::DB() = default;

DB::~DB() { Close(); }

// The write side goes first so that no commit queues another checkpoint, and the worker stops
// before the connection and pool its job uses. The null checks matter when InitDB fails half-way
// and the destructor runs this on a partly built DB.
Error DB::Close() {
  Error write_err = write_ ? write_->Close() : Error();
  if (checkpointer_) (void)checkpointer_->Shutdown(std::chrono::seconds(10));
  if (checkpoint_conn_) (void)checkpoint_conn_->Close();
  Error read_err = read_ ? read_->Close() : Error();
  return write_err ? write_err : read_err;
}

Result<std::unique_ptr<Conn>> DB::OpenReader() {
  return Conn::OpenReadOnly(path_, reporter_, MemoryFor(FileBytes(path_)).read);
}

bool DB::LogCommitted(int pages) {
  constexpr int kCheckpointPages = 1000;  // SQLite's own threshold
  constexpr int kInlinePages = 16000;
  if (pages < kCheckpointPages) return false;
  // Only the commit that flips the flag from false submits a job, so a burst of commits queues one
  // checkpoint.
  if (!checkpoint_queued_.exchange(true)) {
    const bool queued = checkpointer_->Submit([this] {
      checkpoint_queued_ = false;  // commits from now on may queue the next one
      read_->EndKeptReads();
      (void)checkpoint_conn_->Exec("PRAGMA wal_checkpoint(PASSIVE);");
    });
    // Without this reset a refused job would leave the flag set and no later commit could queue
    // one.
    if (!queued) checkpoint_queued_ = false;
  }
  return pages >= kInlinePages;
}

Result<std::unique_ptr<DB>> InitDB(const std::string& path, Options options) {
  const std::filesystem::path file(path);
  if (Error err = MakeDirs(file.parent_path()); err) {
    return errors::Wrap("failed to create database directory: %w", err);
  }
  // Must precede Conn::Open, or SQLite would create the file with its own default mode.
  CreatePrivate(path);

  auto reporter = std::make_shared<Reporter>();
  reporter->slow = options.slow_threshold;
  reporter->sink = std::move(options.report);
  const PoolMemory memory = MemoryFor(FileBytes(path));

  bool open_failed = false;
  auto write = Conn::Open(path, reporter, &open_failed, memory.write);
  if (!write.ok()) {
    return errors::Wrap(
        open_failed ? "failed to open write db: %w" : "failed to apply pragmas on write db: %w",
        write.error());
  }
  auto read = Conn::Open(path, reporter, &open_failed, memory.read);
  if (!read.ok()) {
    return errors::Wrap(
        open_failed ? "failed to open read db: %w" : "failed to apply pragmas on read db: %w",
        read.error());
  }

  int processors = options.processors;
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  const PoolSize size = ReadPoolSize(processors);

  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<DB> db(new DB());
  db->path_ = path;
  db->reporter_ = reporter;
  db->search_cache_ = std::make_unique<SearchCache>();
  SearchCache* cache = db->search_cache_.get();
  (*write)->WatchCommits({"posts", "posts_fts_content", "posts_fts_docsize"},
                         [cache](const Conn::Commit& commit) {
                           // A commit without watched rows leaves cached results alone, but
                           // Committed must still see it to move the row copy on to the new log
                           // state.
                           if (!commit.rowids.empty()) cache->Invalidate();
                           cache->indexed().Committed(commit);
                         });
  // The raw pointer stays valid when the unique_ptr is returned, since the DB itself never moves.
  DB* self = db.get();
  (*write)->OnLogCommit([self](int pages) { return self->LogCommitted(pages); });
  db->write_ = std::make_unique<WriteHandle>(std::move(write).value());
  db->read_ = std::make_unique<ReadPool>(path, size.max_open, size.max_idle, reporter, memory.read);
  db->read_->Adopt(std::move(read).value());
  // A write may restart the log only with no reader left on its older part.
  db->write_->OnLease([pool = db->read_.get()] { pool->EndKeptReads(); });
  auto checkpoint = Conn::Open(path, reporter, &open_failed);
  if (!checkpoint.ok()) {
    return errors::Wrap(
        open_failed ? "failed to open write db: %w" : "failed to apply pragmas on write db: %w",
        checkpoint.error());
  }
  db->checkpoint_conn_ = std::move(checkpoint).value();
  // Needed before AutoMigrate, whose commits may call LogCommitted, which uses the worker
  // unchecked.
  db->checkpointer_ = std::make_unique<executor::Executor>(executor::Options{
      .log_prefix = "[Database]", .workers = 1, .queue_capacity = 1, .thread_name = "checkpoint"});

  if (Error err = db->AutoMigrate(); err) {
    return errors::Wrap("failed to auto migrate tables: %w", err);
  }
  // Runs after AutoMigrate because its triggers and the order index are made on the posts table.
  if (Error err =
          InitFTS5(db->WriteDB(), [reporter](std::string_view line) { reporter->Note(line); });
      err) {
    return errors::Wrap("failed to initialize FTS5: %w", err);
  }
  if (Error err = db->read_->OpenIdle(); err)
    return errors::Wrap("failed to open read db: %w", err);
  return db;
}

}  // namespace nabix::db
