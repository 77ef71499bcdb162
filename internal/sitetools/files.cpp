/*
 * Turns calls from request threads into queued operations and applies them to the database on one
 * writer thread. Begin, Finish and Drop each build an Op for Push; Run swaps the whole queue out
 * under mu_ and gives it to Write, which calls Apply per Op inside one transaction. The Attempt
 * shared by the Ops of one download carries the inserted row's id to the later update or delete.
 * Shutdown sets stopping_, the writer empties the queue and sets stopped_, and from then on Push
 * applies operations itself.
 */
#include "internal/sitetools/files.h"

#include <utility>

#include "internal/database/mapper.h"
#include "internal/platform/executor/executor.h"
#include "internal/platform/log/log.h"

namespace nabix::sitetools {

struct DownloadLog::Attempt {
  int64_t file_id = 0;
  int64_t row_id = 0;  // set by the writer once inserted; read by it only
};

// A capacity of 0 becomes 1, since no queue size is below 0 and a Begin waiting for room would
// wait until the writer ends. thread_ is the last member declared, so the mutex, conditions and
// queue exist before Run uses them.
DownloadLog::DownloadLog(db::DB& db, std::size_t capacity)
    : db_(db),
      capacity_(capacity == 0 ? 1 : capacity),
      thread_(executor::StartThread("downloads", [this] { Run(); })) {}

DownloadLog::~DownloadLog() { Shutdown(); }

std::shared_ptr<DownloadLog::Attempt> DownloadLog::Begin(models::RepoFileDownload row, Wait wait) {
  auto attempt = std::make_shared<Attempt>();
  attempt->file_id = row.file_id;
  if (row.status == 0) row.status = kDownloadCompleted;
  Push(Op{.attempt = attempt, .row = std::move(row)}, wait);
  return attempt;
}

bool DownloadLog::HasRoom() const {
  std::lock_guard lock(mu_);
  return stopped_ || queue_.size() < capacity_;
}

void DownloadLog::Finish(const std::shared_ptr<Attempt>& attempt, int64_t status,
                         int64_t duration_ms, bool count) {
  if (attempt == nullptr) return;
  Push(Op{.attempt = attempt,
          .finish = true,
          .status = status,
          .duration_ms = duration_ms,
          .count = count},
       Wait::kNever);
}

void DownloadLog::Drop(const std::shared_ptr<Attempt>& attempt) {
  if (attempt == nullptr) return;
  Push(Op{.attempt = attempt, .finish = true, .drop = true}, Wait::kNever);
}

void DownloadLog::Push(Op op, Wait wait) {
  std::unique_lock lock(mu_);
  if (wait == Wait::kForRoom) {
    room_cv_.wait(lock, [&] { return stopped_ || queue_.size() < capacity_; });
  }
  if (stopped_) {
    // After Shutdown: written here, one at a time under the lock.
    db_.WriteDB().Transaction([&](db::Tx& tx) {
      Apply(tx, op);
      return Error();
    });
    return;
  }
  queue_.push_back(std::move(op));
  ++queued_;
  // A writer busy with a batch finds this one when it comes back.
  if (queue_.size() == 1) work_cv_.notify_one();
}

void DownloadLog::Flush() {
  std::unique_lock lock(mu_);
  // Fixes the goal at the time of the call: with 10 queued and 7 written it waits for 10, however
  // many are added meanwhile.
  const uint64_t target = queued_;
  done_cv_.wait(lock, [&] { return stopped_ || written_ >= target; });
}

void DownloadLog::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    work_cv_.notify_all();
  }
  // Joined without the lock, because Run needs mu_ to empty the queue and set stopped_.
  if (thread_.joinable()) thread_.join();
}

void DownloadLog::Run() {
  for (;;) {
    std::deque<Op> batch;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue ends the wait only when stopping_ is set, so whatever was queued before is
      // written first.
      if (queue_.empty()) {
        stopped_ = true;
        room_cv_.notify_all();
        done_cv_.notify_all();
        return;
      }
      // Everything that queued while the last batch was written.
      batch.swap(queue_);
      room_cv_.notify_all();
    }
    Write(batch);
    std::lock_guard lock(mu_);
    // Counted even when the transaction failed, or Flush would wait for a total that is never
    // reached.
    written_ += batch.size();
    done_cv_.notify_all();
  }
}

void DownloadLog::Write(std::deque<Op>& batch) {
  Error err = db_.WriteDB().Transaction([&](db::Tx& tx) {
    for (Op& op : batch) Apply(tx, op);
    return Error();
  });
  if (err) log::Printf("[Files] Writing {} download records failed: {}", batch.size(), err);
}

void DownloadLog::Apply(db::Handle& h, Op& op) {
  if (!op.finish) {
    if (Error err = db::Create(h, op.row)) {
      log::Printf("[Files] Recording a download of file {} failed: {}", op.row.file_id, err);
      return;
    }
    op.attempt->row_id = op.row.id;
    return;
  }
  if (op.drop) {
    if (op.attempt->row_id == 0) return;
    auto res = h.Exec("DELETE FROM repo_file_downloads WHERE id = ?", op.attempt->row_id);
    if (!res.ok()) log::Printf("[Files] Removing a download record failed: {}", res.error());
    return;
  }
  // Comes before the row check, so a download whose insert failed (row_id still 0) is counted all
  // the same.
  if (op.count) {
    auto res = h.Exec("UPDATE repo_files SET download_count = download_count + ? WHERE id = ?",
                      int64_t{1}, op.attempt->file_id);
    if (!res.ok()) log::Printf("[Files] Counting a download failed: {}", res.error());
  }
  if (op.attempt->row_id == 0) return;
  auto res = h.Exec("UPDATE repo_file_downloads SET status = ?, duration_ms = ? WHERE id = ?",
                    op.status, op.duration_ms, op.attempt->row_id);
  if (!res.ok()) log::Printf("[Files] Ending a download record failed: {}", res.error());
}

}  // namespace nabix::sitetools
