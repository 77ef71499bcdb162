// The download repository's records: one row of repo_file_downloads per
// download attempt and the completed-download counter of repo_files,
// written by one owned thread in batches, off the request path.
//
// The writer starts a batch as soon as an operation is queued and takes
// everything queued at that moment, so a record waits for at most the batch
// being written before its own: under load batches grow instead of queues,
// and a crash loses only what was queued in that short time.
//
// Order: operations are written in the order they were queued, so the end
// of an attempt always finds the row its beginning inserted. A batch is one
// write transaction; a statement that fails is skipped (records are best
// effort) and the others of its batch still land.
//
// Bounded, never lossy: a Begin that finds `capacity` operations waiting
// waits for room (never drops a record), unless told never to wait; such a
// caller (an I/O thread) asks HasRoom first, so the queue goes past its
// capacity by at most one begin per such caller at once. Finish never
// waits: its Begin already took a place, so the ends add at most one
// operation per attempt in flight. Operations queued after Shutdown are
// written on the caller's thread.
//
// Thread-safe: every method may be called from any thread. Shutdown must
// run before the database closes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/database/db.h"
#include "internal/models/models.h"

namespace nabix::sitetools {

// Download statuses of repo_file_downloads.
inline constexpr int64_t kDownloadCompleted = 1;
inline constexpr int64_t kDownloadBlocked = 2;
inline constexpr int64_t kDownloadInterrupted = 3;
inline constexpr int64_t kDownloadNotModified = 4;

class DownloadLog {
 public:
  // An attempt whose row was queued; its end is given to Finish.
  struct Attempt;

  explicit DownloadLog(db::DB& db, std::size_t capacity = 4096);
  DownloadLog(const DownloadLog&) = delete;
  DownloadLog& operator=(const DownloadLog&) = delete;
  // Shutdown.
  ~DownloadLog();

  // Whether a Begin that finds the queue full waits for room.
  enum class Wait { kForRoom, kNever };

  // Queues the insert of `row` (its status as given, 1 when 0).
  std::shared_ptr<Attempt> Begin(models::RepoFileDownload row, Wait wait = Wait::kForRoom);
  // Whether a Begin would find room now.
  bool HasRoom() const;
  // Queues the end of `attempt`: its row's status and duration (when the
  // insert succeeded) and, when `count`, download_count + 1 of its file in
  // one statement. Never waits for room.
  void Finish(const std::shared_ptr<Attempt>& attempt, int64_t status, int64_t duration_ms,
              bool count);
  // Queues the removal of `attempt`'s row, for an answer that sent no part
  // of the file (412, 416): the records keep only download attempts. Never
  // waits for room.
  void Drop(const std::shared_ptr<Attempt>& attempt);
  // Waits until every operation queued before the call is written.
  void Flush();
  // Writes what is queued and stops the thread; later calls write at once.
  void Shutdown();

 private:
  struct Op {
    std::shared_ptr<Attempt> attempt;
    bool finish = false;
    bool drop = false;             // with finish: remove the row instead
    models::RepoFileDownload row;  // for an insert
    int64_t status = 0;
    int64_t duration_ms = 0;
    bool count = false;
  };

  void Push(Op op, Wait wait);
  void Run();
  void Write(std::deque<Op>& batch);
  void Apply(db::Handle& h, Op& op);

  db::DB& db_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // the writer has something to do
  std::condition_variable room_cv_;  // the queue has room
  std::condition_variable done_cv_;  // a batch was written
  std::deque<Op> queue_;             // guarded by mu_
  uint64_t queued_ = 0;              // guarded by mu_: operations ever queued
  uint64_t written_ = 0;             // guarded by mu_: operations ever written
  bool stopping_ = false;            // guarded by mu_
  bool stopped_ = false;             // guarded by mu_: the thread has ended
  std::thread thread_;               // joined by Shutdown
};

}  // namespace nabix::sitetools
