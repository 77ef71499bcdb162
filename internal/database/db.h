// The database pair: one write connection that carries every write,
// transaction and the migration, and a read pool for queries, both on one
// SQLite file in write-ahead-log mode.
//
//   auto db = db::InitDB(cfg.db_path);
//   if (!db.ok()) log::Fatalf("Fatal: Database initialization failed: {}", db.error());
//   (*db)->ReadDB() ... (*db)->WriteDB().Transaction([&](db::Tx& tx) { ... });
//   ...
//   (*db)->Close();   // last, at shut-down
//
// InitDB keeps no global state: it may open several databases in one
// process (a hot backup opens its copy). A DB is thread-safe; it must
// outlive every user and be closed after they stop. It owns the search
// cache (fts.h), which it empties after every committed change to posts or
// posts_fts made through its write handle, and a checkpoint worker: once
// the write-ahead log holds 1000 pages, a commit asks that worker to copy
// them back into the database file instead of doing it itself, so a save
// does not wait for it (only a log past 16000 pages, which the worker has
// not kept up with, is checkpointed by the commit).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/database/handle.h"
#include "internal/platform/errors/errors.h"

namespace nabix::executor {
class Executor;
}

namespace nabix::db {

class SearchCache;

struct Options {
  // Statements slower than this are reported (see Reporter); negative: never.
  std::chrono::nanoseconds slow_threshold = std::chrono::milliseconds(200);
  // Where reports (and migration progress) go; empty: standard output
  // behind the log prefix.
  std::function<void(std::string_view line)> report;
  // Processors the read pool is sized for; 0: the machine's count.
  int processors = 0;
};

// Read pool limits for a processor count (0 counts as 1): at most
// max(2 × processors, 4) open connections, `processors` kept idle.
struct PoolSize {
  int max_open;
  int max_idle;
};
PoolSize ReadPoolSize(int processors);

// Memory for the connections of a database whose file (with its log) has
// `file_bytes`: the memory map covers the file with room to grow (four
// times its size, from 256 MiB up to SQLite's ceiling of 2 GiB), so reads
// take pages straight from the operating system's cache; the page cache
// holds what the map does not serve (pages still in the log, sorts): an
// eighth of the file, 2 to 16 MiB, per read connection, and a quarter, 8 to
// 64 MiB, for the write connection, whose index merges re-read pages.
struct PoolMemory {
  ConnMemory read;
  ConnMemory write;
};
PoolMemory MemoryFor(int64_t file_bytes);

class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();  // closes when Close was not called

  WriteHandle& WriteDB() { return *write_; }
  ReadPool& ReadDB() { return *read_; }
  // Pass to SearchPublishedPosts with ReadDB(); subscribe its Invalidate to
  // the post events for writes that do not go through WriteDB().
  SearchCache& search_cache() { return *search_cache_; }
  const std::string& path() const { return path_; }

  // A read-only connection of its own to the database file
  // (Conn::OpenReadOnly), sized for the file as it is now (MemoryFor) and
  // reporting where the pool's connections do: for one long read, such as
  // a backup's copy, that should hold neither the write connection nor a
  // pooled one. The caller owns it, uses it from one thread at a time and
  // closes it before Close.
  Result<std::unique_ptr<Conn>> OpenReader();

  // Creates or extends every table, the link table and their indexes
  // through the write handle; never drops a table, column, index or row.
  // Then ensures the unique indexes idx_lang_slug on posts(lang, slug) and
  // idx_term_lang_slug on terms(lang, slug), rebuilding the latter when it
  // covers other columns; failures of these two are ignored.
  Error AutoMigrate();

  // Closes the write connection, then stops the checkpoint worker, then
  // closes the read pool (all always attempted); returns the write side's
  // error if any, else the read side's. Later calls on the handles fail
  // with ErrClosed.
  Error Close();

 private:
  friend Result<std::unique_ptr<DB>> InitDB(const std::string& path, Options options);
  DB();
  // Called inside a commit of the write connection: queues one checkpoint.
  bool LogCommitted(int pages);

  std::string path_;
  std::shared_ptr<const Reporter> reporter_;   // shared by every connection
  std::unique_ptr<SearchCache> search_cache_;  // before write_: its watch calls it
  std::unique_ptr<WriteHandle> write_;
  std::unique_ptr<ReadPool> read_;
  std::unique_ptr<Conn> checkpoint_conn_;  // used only by checkpointer_'s one worker
  std::unique_ptr<executor::Executor> checkpointer_;
  std::atomic<bool> checkpoint_queued_{false};
};

// Opens the database at `path`:
//  1. creates its folder with parents (0755): "failed to create database
//     directory: %w";
//  2. creates the file with mode 0600 when missing (its -wal and -shm files
//     take the same mode), opens the write connection: "failed to open write
//     db: %w", and one read connection: "failed to open read db: %w";
//  3. every connection gets a 5000 ms busy time-out and the four pragmas as
//     it opens, then the cache and map sizes of MemoryFor: "failed to apply
//     pragmas on write db: %w" (or read db) around "executing %s failed:
//     %w";
//  4. AutoMigrate: "failed to auto migrate tables: %w";
//  5. creates posts_fts and the substring index, migrating an older
//     database (progress lines go to the report sink): "failed to
//     initialize FTS5: %w";
//  6. opens the read pool's idle share of connections, so no request waits
//     for one to open: "failed to open read db: %w".
Result<std::unique_ptr<DB>> InitDB(const std::string& path, Options options = {});

}  // namespace nabix::db
