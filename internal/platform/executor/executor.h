// A bounded background executor: worker threads over a bounded queue, for
// work that is started and not waited for (webhook deliveries, hit
// counters, asynchronous hooks) and for the HTTP server's request workers.
//
// Threads are made when tasks wait for them and end when they have had
// nothing to do for a while, so a pool costs threads only while it has
// work. A task queued while no thread is idle gets a new thread, up to
// `workers`: a burst of blocking tasks runs with the pool's full
// parallelism. One thread is made at a time, outside the executor's lock: a
// submitter makes one only when no thread is idle or on its way, and a new
// thread, while tasks still wait, makes the next before it runs its first
// task. So submitters pay for one thread start each time the pool runs dry,
// and a burst of n tasks has its threads after n thread starts. The most
// recently idle thread takes the next task, so the threads a quiet period
// leaves unused are the ones that time out; `kept_workers` of them never
// do.
//
// Submitting never waits for a task or for room (it may take the time of a
// thread start): a full queue or a stopped executor refuses the task.
// Shutdown stops intake, lets the workers drain the queue until a deadline,
// drops what is still queued then, cancels the stop context that tasks may
// watch, and joins every worker, also those that ended while idle; no thread
// outlives it. A task that throws is caught and logged; it never
// ends the worker or the process. Tasks start in the order they were
// queued.
//
// Thread-safe: Submit and Shutdown may be called from any thread (Shutdown
// must not be called from one of the executor's own tasks).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace nabix::executor {

struct Options {
  // Starts every log line of the executor, e.g. "[Webhook]".
  std::string log_prefix = "[Executor]";
  // The most worker threads, and so the most tasks running at once; at
  // least 1.
  std::size_t workers = 4;
  // Tasks waiting for a worker, beyond those running; at least 1.
  std::size_t queue_capacity = 1024;
  // The threads are named "<thread_name>-<n>" (see NameThread), n the
  // lowest number no other live thread of the executor has.
  std::string thread_name = "worker";
  // Threads started at construction and kept while idle; at most `workers`.
  std::size_t kept_workers = 0;
  // A thread beyond kept_workers that has waited this long for a task ends.
  std::chrono::milliseconds idle_timeout{30'000};
};

class Executor {
 public:
  using Task = std::function<void()>;
  // A task that watches the executor's stop context, which Shutdown cancels
  // when its deadline passes (and the destructor at once).
  using StoppableTask = std::function<void(const ctx::Context& stop)>;

  // Throws std::system_error when a kept worker cannot be started.
  explicit Executor(Options options);
  // Shuts down with a deadline of now: nothing queued runs any more, running
  // tasks see the stop context cancelled and are waited for.
  ~Executor();

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues the task. False (the task is dropped, not run) when the queue is
  // full, Shutdown has begun, or no thread can be started while none runs.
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
  struct Worker;
  struct Queued {
    Task task;  // set for a plain task, else `stoppable`
    StoppableTask stoppable;
    uint64_t number = 0;  // in the order of queueing
  };

  Error ShutdownUntil(ctx::Clock::time_point deadline, ctx::Clock::duration timeout);
  bool Enqueue(Queued task);
  // Whether queued tasks wait for a thread that nobody is making.
  bool NeedsWorkerLocked() const;
  // Counts a new worker in, before its thread exists; mu_ must be held.
  Worker* ReserveWorkerLocked();
  // Makes the reserved worker's thread; mu_ must not be held. Throws
  // std::system_error when no thread can start (the reservation is undone).
  void LaunchWorker(Worker* worker);
  void WorkerLoop(Worker* self);
  void RunTask(Queued& task);

  const Options options_;
  const std::size_t max_workers_;
  const std::size_t kept_workers_;
  ctx::Context stop_ctx_;
  ctx::CancelFunc cancel_stop_;

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;        // the queue emptied and a task finished
  std::condition_variable registered_cv_;  // a launch finished
  // Guarded by mu_:
  std::deque<Queued> queue_;
  uint64_t queued_ = 0;  // tasks ever queued
  std::size_t running_ = 0;
  bool accepting_ = true;
  bool shut_down_ = false;
  std::size_t dropped_ = 0;
  std::vector<std::unique_ptr<Worker>> workers_;  // reserved, running or idle
  std::vector<Worker*> idle_;                     // waiting for a task; the last went idle last
  std::size_t woken_ = 0;                         // woken and not yet back at the queue
  std::size_t starting_ = 0;       // reserved threads that have not yet reached the queue
  std::size_t launching_ = 0;      // reserved workers whose thread handle is not stored yet
  std::vector<bool> names_taken_;  // by number, of the workers in workers_
  // A worker that ended while idle, joined by the next one that ends or by
  // Shutdown.
  std::unique_ptr<Worker> ended_;

  std::mutex shutdown_mu_;  // serialises Shutdown calls
};

// Names a thread for ps, top and debuggers (pthread_setname_np), cut to the
// 15 bytes the system keeps.
void NameThread(std::thread::native_handle_type thread, std::string_view name);

// The least stack of a thread that StartThread makes (the executors' workers,
// the HTTP server's I/O, request and compute threads among them). Request
// values are walked by code that recurses once per level, and at
// json::kMaxDepth the deepest walk takes about 1.4 MiB in an
// address-sanitizer build; the thread sanitizer keeps about 770 KiB of its
// own in each thread's stack. 8 MiB, the usual default, leaves several
// times that, whatever stack limit the process was started with.
inline constexpr std::size_t kThreadStackBytes = std::size_t{8} << 20;

// Raises the stack that std::thread gives new threads (the process's
// default thread attributes) to kThreadStackBytes when it is smaller; a
// larger one is kept.
void EnsureThreadStack();

// Starts `body` on a new thread (as std::thread does) with a stack of at
// least kThreadStackBytes, and names it `name` before returning, so it never
// shows under its creator's name once this returns. Threads that others then
// start with std::thread get the raised stack too. Throws std::system_error
// when no thread can start.
template <typename Body>
std::thread StartThread(std::string_view name, Body&& body) {
  EnsureThreadStack();
  std::thread thread(std::forward<Body>(body));
  NameThread(thread.native_handle(), name);
  return thread;
}

// The processors this process may run on (its affinity mask, what `nproc`
// shows), at least 1.
int UsableProcessors();

}  // namespace nabix::executor
