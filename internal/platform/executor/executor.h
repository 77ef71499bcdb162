// A bounded background executor: a fixed number of worker threads over a
// bounded queue, for work that is started and not waited for (webhook
// deliveries, hit counters, asynchronous hooks).
//
// Submitting never blocks: a full queue or a stopped executor refuses the
// task. Shutdown stops intake, lets the workers drain the queue until a
// deadline, drops what is still queued then, cancels the stop context that
// tasks may watch, and joins every worker; no thread outlives it. A task that
// throws is caught and logged; it never ends the worker or the process.
//
// Thread-safe: Submit and Shutdown may be called from any thread (Shutdown
// must not be called from one of the executor's own tasks).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace nabix::executor {

struct Options {
  // Starts every log line of the executor, e.g. "[Webhook]".
  std::string log_prefix = "[Executor]";
  // Worker threads, started at construction; at least 1.
  std::size_t workers = 4;
  // Tasks waiting for a worker, beyond those running; at least 1.
  std::size_t queue_capacity = 1024;
};

class Executor {
 public:
  using Task = std::function<void()>;
  // A task that watches the executor's stop context, which Shutdown cancels
  // when its deadline passes (and the destructor at once).
  using StoppableTask = std::function<void(const ctx::Context& stop)>;

  explicit Executor(Options options);
  // Shuts down with a deadline of now: nothing queued runs any more, running
  // tasks see the stop context cancelled and are waited for.
  ~Executor();

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues the task. False (the task is dropped, not run) when the queue is
  // full or Shutdown has begun.
  bool Submit(Task task);
  bool Submit(StoppableTask task);

  // Stops intake and waits for the queue to drain, but only until `deadline`;
  // then drops the tasks still queued, cancels the stop context and waits for
  // the running tasks to return (a task that ignores the stop context and
  // blocks delays Shutdown by as long). Returns an empty Error when every
  // queued task ran, else "<log_prefix> shutdown timed out after <timeout>,
  // <n> queued tasks dropped". Later calls return at once with no error.
  Error Shutdown(ctx::Clock::time_point deadline);
  Error Shutdown(ctx::Clock::duration timeout);

  // Tasks dropped by Shutdown so far.
  std::size_t dropped() const;

 private:
  Error ShutdownUntil(ctx::Clock::time_point deadline, ctx::Clock::duration timeout);
  void WorkerLoop();
  void RunTask(const StoppableTask& task);
  bool Enqueue(StoppableTask task);

  const Options options_;
  ctx::Context stop_ctx_;
  ctx::CancelFunc cancel_stop_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a task was queued, or intake stopped
  std::condition_variable idle_cv_;  // the queue emptied and a task finished
  // Guarded by mu_:
  std::deque<StoppableTask> queue_;
  std::size_t running_ = 0;
  bool accepting_ = true;
  bool shut_down_ = false;
  std::size_t dropped_ = 0;

  std::mutex shutdown_mu_;            // serialises Shutdown calls
  std::vector<std::thread> workers_;  // joined by the first Shutdown, under shutdown_mu_
};

// The processors this process may run on (its affinity mask, what `nproc`
// shows), at least 1.
int UsableProcessors();

}  // namespace nabix::executor
