#include "internal/platform/executor/executor.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/log/log.h"
#include "tests/support/log_capture.h"

namespace nabix::executor {
namespace {

using std::chrono::milliseconds;

// A gate tasks block on until the test opens it.
class Gate {
 public:
  void Open() { promise_.set_value(); }
  void Wait() const { future_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Captures log lines for the life of the fixture.
class ExecutorTest : public ::testing::Test {
 protected:
  std::vector<std::string> Lines() { return log_.Lines(); }

 private:
  testsupport::LogCapture log_;
};

TEST_F(ExecutorTest, RunsEverySubmittedTask) {
  Executor pool(Options{"[Test]", 3, 100});
  std::atomic<int> runs{0};
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Submit([&] { ++runs; }));
  EXPECT_FALSE(pool.Shutdown(std::chrono::seconds(10)));
  EXPECT_EQ(runs.load(), 100);
  EXPECT_EQ(pool.dropped(), 0u);
}

TEST_F(ExecutorTest, FullQueueRefusesWithoutBlocking) {
  Executor pool(Options{"[Test]", 1, 2});
  Gate gate;
  std::promise<void> started;
  ASSERT_TRUE(pool.Submit([&] {
    started.set_value();
    gate.Wait();
  }));
  started.get_future().wait();  // the worker is busy; the queue is empty
  std::atomic<int> runs{0};
  EXPECT_TRUE(pool.Submit([&] { ++runs; }));
  EXPECT_TRUE(pool.Submit([&] { ++runs; }));
  EXPECT_FALSE(pool.Submit([&] { ++runs; }));
  gate.Open();
  EXPECT_FALSE(pool.Shutdown(std::chrono::seconds(10)));
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(ExecutorTest, ShutdownStopsIntake) {
  Executor pool(Options{"[Test]", 2, 10});
  EXPECT_FALSE(pool.Shutdown(std::chrono::seconds(1)));
  EXPECT_FALSE(pool.Submit([] {}));
  EXPECT_FALSE(pool.Submit([](const ctx::Context&) {}));
  EXPECT_FALSE(pool.Shutdown(std::chrono::seconds(1)));  // again: nothing to do
}

TEST_F(ExecutorTest, DeadlineDropsQueuedTasksAndCancelsRunningOnes) {
  Executor pool(Options{"[Webhook]", 1, 10});
  std::promise<void> started;
  std::atomic<bool> saw_stop{false};
  ASSERT_TRUE(pool.Submit([&](const ctx::Context& stop) {
    started.set_value();
    saw_stop = stop.WaitFor(std::chrono::seconds(10));
  }));
  started.get_future().wait();
  std::atomic<int> queued_runs{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&] { ++queued_runs; }));

  const Error err = pool.Shutdown(milliseconds(50));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "[Webhook] shutdown timed out after 50ms, 3 queued tasks dropped");
  EXPECT_EQ(pool.dropped(), 3u);
  EXPECT_TRUE(saw_stop.load());  // and the task returned before Shutdown did
  EXPECT_EQ(queued_runs.load(), 0);
}

TEST_F(ExecutorTest, QueueDrainsBeforeTheDeadline) {
  Executor pool(Options{"[Test]", 1, 10});
  std::atomic<int> runs{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      std::this_thread::sleep_for(milliseconds(2));
      ++runs;
    }));
  }
  EXPECT_FALSE(pool.Shutdown(std::chrono::seconds(10)));
  EXPECT_EQ(runs.load(), 5);
}

TEST_F(ExecutorTest, FaultsAreLoggedAndWorkGoesOn) {
  Executor pool(Options{"[Hooks]", 1, 10});
  std::atomic<int> runs{0};
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Submit([] { throw 42; }));
  ASSERT_TRUE(pool.Submit([&] { ++runs; }));
  EXPECT_FALSE(pool.Shutdown(std::chrono::seconds(10)));
  EXPECT_EQ(runs.load(), 1);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[Hooks] Recovered from panic in background task: boom"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("[Hooks] Recovered from panic in background task: unknown exception"),
            std::string::npos)
      << lines[1];
}

TEST_F(ExecutorTest, DestructorAbandonsQueueAndJoins) {
  std::atomic<int> runs{0};
  auto shared = std::make_shared<int>(7);
  std::weak_ptr<int> watch = shared;
  {
    Executor pool(Options{"[Test]", 1, 10});
    std::promise<void> started;
    ASSERT_TRUE(pool.Submit([&](const ctx::Context& stop) {
      started.set_value();
      stop.WaitFor(std::chrono::seconds(10));
      ++runs;
    }));
    started.get_future().wait();
    ASSERT_TRUE(pool.Submit([&, shared = std::move(shared)] { runs += *shared; }));
  }
  // The running task finished inside the destructor; the queued one never ran
  // and what it held is released.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(watch.expired());
}

TEST_F(ExecutorTest, ConcurrentSubmittersNeverExceedTheBound) {
  Executor pool(Options{"[Test]", 2, 16});
  std::atomic<int> accepted{0};
  std::atomic<int> runs{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (pool.Submit([&] { ++runs; })) ++accepted;
      }
    });
  }
  for (auto& s : submitters) s.join();
  EXPECT_FALSE(pool.Shutdown(std::chrono::seconds(10)));
  EXPECT_EQ(runs.load(), accepted.load());
  EXPECT_GT(accepted.load(), 0);
}

}  // namespace
}  // namespace nabix::executor
