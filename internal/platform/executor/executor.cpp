#include "internal/platform/executor/executor.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/platform/log/log.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::executor {

struct Executor::Worker {
  std::thread thread;  // stored by LaunchWorker, under mu_
  std::condition_variable wake;
  bool woken = false;       // guarded by mu_: handed a task, or the executor stops
  bool registered = false;  // guarded by mu_: `thread` is this worker's, and named
  std::size_t number = 0;   // its name's; fixed before the thread starts
};

Executor::Executor(Options options)
    : options_(std::move(options)),
      max_workers_(std::max<std::size_t>(1, options_.workers)),
      kept_workers_(std::min(options_.kept_workers, max_workers_)) {
  auto [stop_ctx, cancel] = ctx::WithCancel(ctx::Background());
  stop_ctx_ = std::move(stop_ctx);
  cancel_stop_ = std::move(cancel);
  try {
    for (std::size_t i = 0; i < kept_workers_; ++i) {
      Worker* worker;
      {
        std::lock_guard lock(mu_);
        worker = ReserveWorkerLocked();
      }
      LaunchWorker(worker);
    }
  } catch (...) {
    (void)Shutdown(ctx::Clock::now());  // joins the ones that started
    throw;
  }
}

Executor::~Executor() { Shutdown(ctx::Clock::now()); }

bool Executor::Submit(Task task) {
  if (!task) return false;
  return Enqueue({.task = std::move(task)});
}

bool Executor::Submit(StoppableTask task) {
  if (!task) return false;
  return Enqueue({.stoppable = std::move(task)});
}

bool Executor::Enqueue(Queued task) {
  const std::size_t capacity = options_.queue_capacity > 0 ? options_.queue_capacity : 1;
  Worker* launch = nullptr;
  uint64_t number = 0;
  {
    std::lock_guard lock(mu_);
    if (!accepting_ || queue_.size() >= capacity) return false;
    task.number = number = ++queued_;
    queue_.push_back(std::move(task));
    if (!idle_.empty()) {
      Worker* next = idle_.back();
      idle_.pop_back();
      next->woken = true;
      ++woken_;
      // Under mu_: once it is released the worker may take the task, end
      // while idle and be joined before a later notify could reach it.
      next->wake.notify_one();
      return true;
    }
    if (!NeedsWorkerLocked()) return true;
    launch = ReserveWorkerLocked();
  }
  try {
    LaunchWorker(launch);
  } catch (const std::system_error& e) {
    log::Printf("{} Could not start a worker thread: {}\n", options_.log_prefix, e.what());
    std::lock_guard lock(mu_);
    if (!workers_.empty()) return true;  // one of them takes it
    // Nobody would ever run it.
    const auto mine = std::find_if(queue_.begin(), queue_.end(),
                                   [number](const Queued& q) { return q.number == number; });
    if (mine != queue_.end()) {
      queue_.erase(mine);
      return false;
    }
  }
  return true;
}

bool Executor::NeedsWorkerLocked() const {
  // A thread on its way takes a task, and so does each woken one; one thread
  // starts at a time, and it looks again once it is there.
  return !shut_down_ && starting_ == 0 && workers_.size() < max_workers_ && queue_.size() > woken_;
}

Executor::Worker* Executor::ReserveWorkerLocked() {
  auto worker = std::make_unique<Worker>();
  const auto free = std::find(names_taken_.begin(), names_taken_.end(), false);
  worker->number = static_cast<std::size_t>(free - names_taken_.begin());
  if (free == names_taken_.end()) {
    names_taken_.push_back(true);
  } else {
    *free = true;
  }
  Worker* reserved = worker.get();
  workers_.push_back(std::move(worker));
  ++starting_;
  ++launching_;
  return reserved;
}

void Executor::LaunchWorker(Worker* worker) {
  // Outside mu_: making a thread may take a millisecond on a loaded machine,
  // and submitters and workers go on meanwhile.
  std::thread thread;
  try {
    thread = StartThread(options_.thread_name + "-" + std::to_string(worker->number),
                         [this, worker] { WorkerLoop(worker); });
  } catch (...) {
    std::lock_guard lock(mu_);
    names_taken_[worker->number] = false;
    --starting_;
    --launching_;
    std::erase_if(workers_, [worker](const auto& w) { return w.get() == worker; });
    registered_cv_.notify_all();
    throw;
  }
  std::lock_guard lock(mu_);
  worker->thread = std::move(thread);
  worker->registered = true;
  --launching_;
  worker->wake.notify_one();
  registered_cv_.notify_all();
}

void Executor::WorkerLoop(Worker* self) {
  std::unique_lock lock(mu_);
  // Named and in the books before it takes anything.
  self->wake.wait(lock, [self] { return self->registered; });
  --starting_;
  for (;;) {
    if (!queue_.empty()) {
      Queued task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      // While tasks still wait, the next thread starts before this task,
      // which may block for long.
      Worker* next = NeedsWorkerLocked() ? ReserveWorkerLocked() : nullptr;
      lock.unlock();
      if (next != nullptr) {
        try {
          LaunchWorker(next);
        } catch (const std::system_error& e) {
          log::Printf("{} Could not start a worker thread: {}\n", options_.log_prefix, e.what());
        }
      }
      RunTask(task);
      task = {};  // release what the task holds outside the lock
      lock.lock();
      --running_;
      if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
      continue;
    }
    if (!accepting_) return;  // intake stopped and nothing left: Shutdown joins
    self->woken = false;
    idle_.push_back(self);
    const auto woken = [self] { return self->woken; };
    if (workers_.size() <= kept_workers_) {
      self->wake.wait(lock, woken);
      --woken_;
      continue;
    }
    if (self->wake.wait_for(lock, options_.idle_timeout, woken)) {
      --woken_;
      continue;
    }
    // Nobody needed this thread for a whole idle_timeout: it ends, unless
    // the others have ended meanwhile down to the kept ones.
    idle_.erase(std::find(idle_.begin(), idle_.end(), self));
    if (workers_.size() <= kept_workers_) continue;
    const auto mine = std::find_if(workers_.begin(), workers_.end(),
                                   [self](const auto& w) { return w.get() == self; });
    std::unique_ptr<Worker> previous = std::move(ended_);
    ended_ = std::move(*mine);
    workers_.erase(mine);
    names_taken_[self->number] = false;
    lock.unlock();
    // The one that ended before is past its last lock: joining it is quick.
    if (previous) previous->thread.join();
    return;
  }
}

void Executor::RunTask(Queued& queued) {
  // A fault ends only its own task: it is logged and the worker goes on.
  try {
    if (queued.task) {
      queued.task();
    } else {
      queued.stoppable(stop_ctx_);
    }
  } catch (const std::exception& e) {
    log::Printf("{} Recovered from panic in background task: {}", options_.log_prefix, e.what());
  } catch (...) {
    log::Printf("{} Recovered from panic in background task: unknown exception",
                options_.log_prefix);
  }
}

Error Executor::Shutdown(ctx::Clock::time_point deadline) {
  // The time left, in whole milliseconds, names the time-out.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ctx::Clock::now() +
                                                                    std::chrono::microseconds(500));
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  return ShutdownUntil(deadline, left);
}

Error Executor::Shutdown(ctx::Clock::duration timeout) {
  return ShutdownUntil(ctx::Clock::now() + timeout, timeout);
}

Error Executor::ShutdownUntil(ctx::Clock::time_point deadline, ctx::Clock::duration timeout) {
  std::lock_guard shutdown_lock(shutdown_mu_);
  std::size_t dropped = 0;
  std::vector<std::unique_ptr<Worker>> to_join;
  {
    std::unique_lock lock(mu_);
    if (shut_down_) return Error();
    accepting_ = false;
    for (Worker* w : idle_) {
      w->woken = true;
      ++woken_;
      w->wake.notify_one();
    }
    idle_.clear();
    idle_cv_.wait_until(lock, deadline, [&] { return queue_.empty() && running_ == 0; });
    dropped = queue_.size();
    dropped_ += dropped;
    queue_.clear();
    shut_down_ = true;
    // No worker is reserved from here on; one being launched gets its
    // handle first. Then each worker is here or in ended_.
    registered_cv_.wait(lock, [&] { return launching_ == 0; });
    to_join = std::move(workers_);
    workers_.clear();
    if (ended_) to_join.push_back(std::move(ended_));
  }
  cancel_stop_();
  for (const auto& worker : to_join) worker->thread.join();
  if (dropped == 0) return Error();
  return errors::Errorf(
      "{} shutdown timed out after {}, {} queued tasks dropped", options_.log_prefix,
      timefmt::FormatDuration(std::chrono::duration_cast<timefmt::Duration>(timeout)), dropped);
}

std::size_t Executor::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void NameThread(std::thread::native_handle_type thread, std::string_view name) {
  // The kernel keeps 16 bytes with the terminating NUL.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(thread, cut.c_str());
}

void EnsureThreadStack() {
  // std::thread takes the process's default attributes, which start from
  // the stack limit (ulimit -s) the process inherited: 8 MiB usually, but
  // 2 MiB when it is unlimited and less when it was lowered.
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  std::size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) == 0 && size < kThreadStackBytes &&
      pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0) {
    pthread_setattr_default_np(&attr);
  }
  pthread_attr_destroy(&attr);
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace nabix::executor
