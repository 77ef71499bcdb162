// The download records' writer over a real database: order, a full queue
// that makes callers wait instead of dropping, and the drain at shut-down.
#include "internal/sitetools/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/timefmt/timefmt.h"
#include "tests/support/expect_ok.h"
#include "tests/support/test_site.h"

namespace nabix::sitetools {
namespace {

class DownloadLogTest : public ::testing::Test {
 protected:
  int64_t AddFile() {
    models::RepoFile f{.file_name = "f",
                       .file_path = "/uploads/files/f",
                       .stored_name = "f",
                       .mime_type = "application/octet-stream"};
    EXPECT_OK(db::Create(site_.db().WriteDB(), f));
    return f.id;
  }
  models::RepoFileDownload Row(int64_t file_id, const std::string& ip) {
    return {.file_id = file_id, .ip = ip, .created_at = timefmt::Now()};
  }
  int64_t Count(std::string_view where) {
    return site_.db()
        .ReadDB()
        .QueryInt(std::string("SELECT COUNT(*) FROM repo_file_downloads WHERE ") +
                  std::string(where))
        .value();
  }
  int64_t DownloadCount(int64_t id) {
    return db::FindByID<models::RepoFile>(site_.db().ReadDB(), id).value().download_count;
  }

  testsupport::TestSite site_;
};

// Many threads against a queue of one place: every record lands, each end
// on its own row.
TEST_F(DownloadLogTest, AFullQueueMakesCallersWaitAndLosesNothing) {
  const int64_t file = AddFile();
  DownloadLog log(site_.db(), 1);
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto attempt = log.Begin(Row(file, "10.0.0." + std::to_string(t)));
        const bool done = i % 2 == 0;
        log.Finish(attempt, done ? kDownloadCompleted : kDownloadInterrupted, 7, done);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  log.Flush();
  EXPECT_EQ(Count("1 = 1"), kThreads * kEach);
  EXPECT_EQ(Count("status = 1 AND duration_ms = 7"), kThreads * kEach / 2);
  EXPECT_EQ(Count("status = 3 AND duration_ms = 7"), kThreads * kEach / 2);
  EXPECT_EQ(DownloadCount(file), kThreads * kEach / 2);
}

TEST_F(DownloadLogTest, ShutdownWritesWhatIsQueuedAndLaterRecordsAtOnce) {
  const int64_t file = AddFile();
  DownloadLog log(site_.db());
  std::vector<std::shared_ptr<DownloadLog::Attempt>> open;
  for (int i = 0; i < 500; ++i) open.push_back(log.Begin(Row(file, "10.0.0.1")));
  log.Begin([&] {
    models::RepoFileDownload blocked = Row(file, "10.0.0.2");
    blocked.status = kDownloadBlocked;
    return blocked;
  }());
  log.Shutdown();
  EXPECT_EQ(Count("status = 1"), 500);
  EXPECT_EQ(Count("status = 2"), 1);
  // An answer that ends after the stop still finds its row.
  log.Finish(open[0], kDownloadNotModified, 3, false);
  log.Flush();
  EXPECT_EQ(Count("status = 4 AND duration_ms = 3"), 1);
  EXPECT_EQ(DownloadCount(file), 0);
}

// While the writer is stuck on the write connection and the queue is full,
// a caller that must not wait (an I/O thread) and every end still queue at
// once, and nothing is lost once the writer goes on.
TEST_F(DownloadLogTest, CallersThatMustNotWaitQueuePastAFullQueue) {
  const int64_t file = AddFile();
  DownloadLog log(site_.db(), 1);
  std::optional<Result<db::Lease>> held(site_.db().WriteDB().Acquire());
  ASSERT_OK(*held);
  auto first = log.Begin(Row(file, "10.0.0.1"));
  // The writer has taken the first record and now waits for the connection.
  while (!log.HasRoom()) std::this_thread::yield();
  auto second = log.Begin(Row(file, "10.0.0.2"));
  EXPECT_FALSE(log.HasRoom());

  auto queued = std::async(std::launch::async, [&] {
    auto third = log.Begin(Row(file, "10.0.0.3"), DownloadLog::Wait::kNever);
    log.Finish(first, kDownloadCompleted, 5, true);
    log.Finish(second, kDownloadInterrupted, 6, false);
    log.Finish(third, kDownloadNotModified, 7, false);
  });
  // Bounded only so that a wait fails the test instead of hanging it.
  const bool returned = queued.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a caller that must not wait waited for room";
  held.reset();
  queued.wait();
  log.Flush();
  EXPECT_EQ(Count("ip = '10.0.0.1' AND status = 1 AND duration_ms = 5"), 1);
  EXPECT_EQ(Count("ip = '10.0.0.2' AND status = 3 AND duration_ms = 6"), 1);
  EXPECT_EQ(Count("ip = '10.0.0.3' AND status = 4 AND duration_ms = 7"), 1);
  EXPECT_EQ(DownloadCount(file), 1);
}

// What queued while the writer waited for the connection is written in one
// transaction as soon as it is free, not a slice at a time behind the
// others: a reader never sees part of that backlog.
TEST_F(DownloadLogTest, ABacklogLandsInOneTransaction) {
  const int64_t file = AddFile();
  DownloadLog log(site_.db(), 1);
  std::optional<Result<db::Lease>> held(site_.db().WriteDB().Acquire());
  ASSERT_OK(*held);
  auto first = log.Begin(Row(file, "10.0.0.1"));
  // The writer has taken the first record and now waits for the connection.
  while (!log.HasRoom()) std::this_thread::yield();
  constexpr int64_t kBacklog = 1000;
  for (int64_t i = 0; i < kBacklog; ++i) {
    log.Finish(log.Begin(Row(file, "10.0.0.2"), DownloadLog::Wait::kNever), kDownloadCompleted, 1,
               true);
  }
  held.reset();
  std::vector<int64_t> seen;
  // Bounded only so that a writer that never writes fails the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int64_t n = 0; n <= kBacklog && std::chrono::steady_clock::now() < give_up;) {
    n = Count("1 = 1");
    if (seen.empty() || seen.back() != n) seen.push_back(n);
  }
  for (int64_t n : seen) {
    EXPECT_TRUE(n == 0 || n == 1 || n == kBacklog + 1) << "part of the backlog was visible: " << n;
  }
  log.Flush();
  EXPECT_EQ(DownloadCount(file), kBacklog);
}

// A dropped attempt (an answer that sent none of the file) leaves no row
// and no count, whether its row is written yet or not.
TEST_F(DownloadLogTest, ADroppedAttemptLeavesNoRow) {
  const int64_t file = AddFile();
  DownloadLog log(site_.db());
  auto queued = log.Begin(Row(file, "10.0.0.1"));
  log.Drop(queued);
  auto written = log.Begin(Row(file, "10.0.0.2"));
  log.Flush();
  ASSERT_EQ(Count("ip = '10.0.0.2'"), 1);
  log.Drop(written);
  log.Finish(log.Begin(Row(file, "10.0.0.3")), kDownloadCompleted, 2, true);
  log.Flush();
  EXPECT_EQ(Count("1 = 1"), 1);
  EXPECT_EQ(Count("ip = '10.0.0.3' AND status = 1"), 1);
  EXPECT_EQ(DownloadCount(file), 1);
}

// A record whose insert failed still counts its completed download.
TEST_F(DownloadLogTest, ACountedEndWithoutItsRowStillCounts) {
  const int64_t file = AddFile();
  ASSERT_OK(
      site_.db().WriteDB().Exec("CREATE TRIGGER refuse BEFORE INSERT ON repo_file_downloads BEGIN "
                                "SELECT RAISE(ABORT, 'refused'); END"));
  DownloadLog log(site_.db());
  auto attempt = log.Begin(Row(file, "10.0.0.1"));
  log.Finish(attempt, kDownloadCompleted, 1, true);
  log.Flush();
  EXPECT_EQ(Count("1 = 1"), 0);
  EXPECT_EQ(DownloadCount(file), 1);
}

}  // namespace
}  // namespace nabix::sitetools
