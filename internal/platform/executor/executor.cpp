#include "internal/platform/executor/executor.h"

#include <sched.h>

#include <exception>
#include <thread>
#include <utility>

#include "internal/platform/log/log.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::executor {

Executor::Executor(Options options) : options_(std::move(options)) {
  auto [stop_ctx, cancel] = ctx::WithCancel(ctx::Background());
  stop_ctx_ = std::move(stop_ctx);
  cancel_stop_ = std::move(cancel);
  const std::size_t workers = options_.workers > 0 ? options_.workers : 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

Executor::~Executor() { Shutdown(ctx::Clock::now()); }

bool Executor::Submit(Task task) {
  if (!task) return false;
  return Enqueue([task = std::move(task)](const ctx::Context&) { task(); });
}

bool Executor::Submit(StoppableTask task) {
  if (!task) return false;
  return Enqueue(std::move(task));
}

bool Executor::Enqueue(StoppableTask task) {
  const std::size_t capacity = options_.queue_capacity > 0 ? options_.queue_capacity : 1;
  {
    std::lock_guard lock(mu_);
    if (!accepting_ || queue_.size() >= capacity) return false;
    queue_.push_back(std::move(task));
  }
  work_cv_.notify_one();
  return true;
}

void Executor::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return !queue_.empty() || !accepting_; });
    if (queue_.empty()) return;  // intake stopped and nothing left
    StoppableTask task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    RunTask(task);
    task = nullptr;  // release what the task holds outside the lock
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

void Executor::RunTask(const StoppableTask& task) {
  // A fault ends only its own task: it is logged and the worker goes on.
  try {
    task(stop_ctx_);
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
  {
    std::unique_lock lock(mu_);
    if (shut_down_) return Error();
    accepting_ = false;
    work_cv_.notify_all();
    idle_cv_.wait_until(lock, deadline, [&] { return queue_.empty() && running_ == 0; });
    dropped = queue_.size();
    dropped_ += dropped;
    queue_.clear();
    shut_down_ = true;
  }
  cancel_stop_();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  if (dropped == 0) return Error();
  return errors::Errorf(
      "{} shutdown timed out after {}, {} queued tasks dropped", options_.log_prefix,
      timefmt::FormatDuration(std::chrono::duration_cast<timefmt::Duration>(timeout)), dropped);
}

std::size_t Executor::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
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
