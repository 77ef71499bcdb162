#include "internal/platform/executor/executor.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/log/log.h"
#include "tests/support/eventually.h"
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

// ---- Threads made on demand ----

// The names of this process's live threads that start with `prefix`, sorted.
std::vector<std::string> ThreadsNamed(const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t CountThreads(const std::string& prefix) { return ThreadsNamed(prefix).size(); }

// Counts tasks inside a blocking section, the most at once, and holds them
// until the test lets them go. Declared before the pool, so that it outlives
// the pool's threads.
class Hold {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    most_ = std::max(most_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
    ++finished_;
    cv_.notify_all();
  }
  // True once `n` tasks are inside at the same time.
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return inside_ >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return finished_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  int inside_ = 0, most_ = 0, finished_ = 0;
  bool open_ = false;
};

TEST_F(ExecutorTest, StartsOnlyTheKeptThreadsBeforeAnyWork) {
  struct Case {
    const char* name;
    std::size_t workers, kept;
    std::vector<std::string> threads;
  };
  const Case cases[] = {
      {"none kept", 4, 0, {}},
      {"some kept", 4, 2, {"kept-b-0", "kept-b-1"}},
      {"more kept than the bound", 2, 5, {"kept-c-0", "kept-c-1"}},
  };
  char tag = 'a';
  for (const Case& tc : cases) {
    const std::string name = std::string("kept-") + tag++;
    Executor pool(Options{"[Test]", tc.workers, 10, name, tc.kept});
    EXPECT_EQ(ThreadsNamed(name), tc.threads) << tc.name;
  }
}

TEST_F(ExecutorTest, BlockingTasksGetThreadsUpToTheBound) {
  for (std::size_t bound : {1u, 3u, 16u}) {
    const std::string name = "grow-" + std::to_string(bound);
    Hold hold;
    Executor pool(Options{"[Test]", bound, 100, name});
    const int tasks = static_cast<int>(bound) + 2;
    for (int i = 0; i < tasks; ++i) ASSERT_TRUE(pool.Submit([&] { hold.Enter(); }));
    // Every thread the bound allows runs a task at once; the rest wait.
    ASSERT_TRUE(hold.WaitInside(static_cast<int>(bound))) << bound;
    EXPECT_EQ(CountThreads(name), bound);
    hold.Open();
    ASSERT_TRUE(hold.WaitFinished(tasks)) << bound;
    EXPECT_EQ(hold.most(), static_cast<int>(bound));
    EXPECT_FALSE(pool.Shutdown(std::chrono::seconds(10)));
  }
}

TEST_F(ExecutorTest, ThreadsAreNamedForTheirPool) {
  struct Case {
    std::string thread_name;
    std::vector<std::string> threads;
  };
  const Case cases[] = {
      {"names", {"names-0", "names-1", "names-2"}},
      // The system keeps 15 bytes of a name.
      {"a-very-long-pool", {"a-very-long-poo", "a-very-long-poo", "a-very-long-poo"}},
  };
  for (const Case& tc : cases) {
    Hold hold;
    Executor pool(Options{"[Test]", 3, 10, tc.thread_name});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&] { hold.Enter(); }));
    ASSERT_TRUE(hold.WaitInside(3));
    EXPECT_EQ(ThreadsNamed(tc.thread_name.substr(0, 15)), tc.threads);
    hold.Open();
  }
}

// The stack of the calling thread, as the system gave it.
std::size_t OwnStack() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

// The process's default thread stack; `set` replaces it when not 0.
std::size_t DefaultStack(std::size_t set = 0) {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_default_np(&attr) != 0) return 0;
  if (set != 0 && pthread_attr_setstacksize(&attr, set) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// Walks over deep request values need the same stack whatever stack limit
// the process inherited (ulimit -s): a lowered default is raised for the
// threads made here, and a larger one is kept.
TEST_F(ExecutorTest, ThreadsGetTheirStackWhateverTheProcessDefault) {
  struct RestoreDefault {
    std::size_t size = DefaultStack();
    ~RestoreDefault() { DefaultStack(size); }
  } inherited;
  ASSERT_GT(inherited.size, 0u);
  struct Case {
    std::size_t process_default;
    std::size_t want;
  };
  const Case cases[] = {
      {std::size_t{1} << 20, kThreadStackBytes},
      {kThreadStackBytes * 2, kThreadStackBytes * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.process_default);
    ASSERT_EQ(DefaultStack(c.process_default), c.process_default);
    std::size_t started = 0;
    StartThread("stack", [&] { started = OwnStack(); }).join();
    EXPECT_GE(started, c.want);

    ASSERT_EQ(DefaultStack(c.process_default), c.process_default);
    std::promise<std::size_t> pooled;
    {
      Executor pool(Options{"[Test]", 1, 10, "stack"});
      ASSERT_TRUE(pool.Submit([&] { pooled.set_value(OwnStack()); }));
      EXPECT_GE(pooled.get_future().get(), c.want);
    }
  }
}

TEST_F(ExecutorTest, IdleThreadsEndDownToTheKeptOnes) {
  for (std::size_t kept : {0u, 2u}) {
    const std::string name = "shrink-" + std::to_string(kept);
    Hold hold, again;
    Executor pool(Options{"[Test]", 5, 10, name, kept, std::chrono::milliseconds(5)});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([&] { hold.Enter(); }));
    ASSERT_TRUE(hold.WaitInside(5));
    hold.Open();
    ASSERT_TRUE(hold.WaitFinished(5));
    EXPECT_TRUE(testsupport::Eventually([&] { return CountThreads(name) == kept; }))
        << CountThreads(name) << " threads left, " << kept << " kept";

    // A burst after the shrink runs with the full bound again.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([&] { again.Enter(); }));
    EXPECT_TRUE(again.WaitInside(5));
    again.Open();
    EXPECT_FALSE(pool.Shutdown(std::chrono::seconds(10)));
  }
}

// Marks the end of a worker thread: its thread-local objects are destroyed
// as the thread ends, after its last task. The pause between the two counts
// is the window in which a thread that Shutdown did not join still runs.
struct ThreadEnd {
  std::atomic<int>* ending = nullptr;
  std::atomic<int>* ended = nullptr;
  ~ThreadEnd() {
    if (ending == nullptr) return;
    ++*ending;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++*ended;
  }
};

TEST_F(ExecutorTest, ShutdownJoinsEveryThreadAlsoThoseEndingIdle) {
  std::atomic<int> started{0}, ending{0}, ended{0};
  Hold hold;
  Executor pool(Options{"[Test]", 4, 100, "joined", 0, std::chrono::milliseconds(1)});
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      thread_local ThreadEnd mark;
      mark.ending = &ending;
      mark.ended = &ended;
      ++started;
      hold.Enter();
    }));
  }
  ASSERT_TRUE(hold.WaitInside(4));
  hold.Open();
  ASSERT_TRUE(hold.WaitFinished(4));
  ASSERT_TRUE(testsupport::Eventually([&] { return ending.load() > 0; }));
  EXPECT_FALSE(pool.Shutdown(std::chrono::seconds(10)));
  EXPECT_EQ(ended.load(), started.load());
}

TEST_F(ExecutorTest, NoQueuedTaskIsLostToAThreadEndingIdle) {
  // Tasks arrive just as idle threads time out, in single tasks and bursts.
  struct Case {
    const char* name;
    std::size_t workers;
    int burst;
  };
  const Case cases[] = {{"single tasks", 1, 1}, {"bursts beyond the bound", 3, 10}};
  for (const Case& tc : cases) {
    Hold ran;
    Executor pool(Options{"[Test]", tc.workers, 100, "lost", 0, std::chrono::milliseconds(1)});
    ran.Open();
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause_us(0, 2000);
    for (int round = 1; round <= 300; ++round) {
      for (int i = 0; i < tc.burst; ++i) ASSERT_TRUE(pool.Submit([&] { ran.Enter(); }));
      ASSERT_TRUE(ran.WaitFinished(round * tc.burst)) << tc.name << ", round " << round;
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    }
    EXPECT_FALSE(pool.Shutdown(std::chrono::seconds(10)));
  }
}

}  // namespace
}  // namespace nabix::executor
