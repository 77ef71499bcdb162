#include "internal/scheduler/scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/stacktrace.hpp>

#include "internal/platform/cron/cron.h"
#include "internal/platform/executor/executor.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"

namespace nabix::scheduler {

const Error ErrJobNotFound = errors::New("scheduled job not found");
const Error ErrJobAlreadyRunning = errors::New("scheduled job is already running");

namespace {

using namespace std::chrono_literals;
using timefmt::Time;

constexpr timefmt::Duration kDefaultTimeout = 60s;
constexpr timefmt::Duration kDefaultStopTimeout = 5s;
// The runner wakes at least this often, so a changed wall clock is noticed.
constexpr auto kMaxSleep = 1min;

// Counts runs in progress; waiters block until the count is zero.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  // True when the count reached zero before `deadline`.
  bool WaitUntil(ctx::Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

struct ManagedJob {
  JobSpec spec;  // defaults applied; never changed
  int entry_id = 0;

  std::atomic<bool> running{false};
  std::atomic<int64_t> run_count{0}, error_count{0}, skip_count{0};

  mutable std::shared_mutex mu;
  // Guarded by mu:
  std::optional<Time> last_run_at;
  int64_t last_duration_ms = 0;
  std::string last_status = "idle";
  std::string last_error;
};

// What every run shares with the scheduler.
struct RunContext {
  ctx::Context root;
  ctx::CancelFunc cancel_root;
  WaitGroup all_runs;     // every run in progress
  WaitGroup runner_runs;  // runs started by the cron runner
};

// The threads of runs. Each is joined once its run has returned: by the next
// Start or Reap, at the latest by JoinAll, so no thread is left unjoined and
// finished ones do not pile up.
class RunThreads {
 public:
  ~RunThreads() { JoinAll(); }

  // Starts `body` on a new thread named `name`; throws std::system_error
  // when no thread can start.
  void Start(std::string name, std::function<void()> body) {
    std::lock_guard lock(mu_);
    ReapLocked();
    const uint64_t id = next_id_++;
    // The thread records its end under mu_, so it cannot end before it is
    // in threads_.
    threads_.emplace(id, executor::StartThread(name, [this, id, body = std::move(body)] {
                       body();
                       std::lock_guard end_lock(mu_);
                       finished_.push_back(id);
                     }));
  }

  // Joins the threads whose runs have returned.
  void Reap() {
    std::lock_guard lock(mu_);
    ReapLocked();
  }

  // Waits for every thread. No Start may run meanwhile.
  void JoinAll() {
    std::map<uint64_t, std::thread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
      finished_.clear();
    }
    for (auto& [id, thread] : all) thread.join();
    std::lock_guard lock(mu_);
    finished_.clear();
  }

 private:
  void ReapLocked() {
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      it->second.join();  // quick: the thread is past its last lock
      threads_.erase(it);
    }
    finished_.clear();
  }

  std::mutex mu_;
  // Guarded by mu_:
  std::map<uint64_t, std::thread> threads_;  // runs started and not yet joined
  std::vector<uint64_t> finished_;           // threads whose runs have returned
  uint64_t next_id_ = 1;
};

// Runs one job to its end on the calling thread. `job->running` is already
// set by the caller; the run clears it and leaves the wait groups.
void ExecuteJob(const std::shared_ptr<ManagedJob>& job, RunContext& rc) {
  const Time start = timefmt::Now();
  const auto started = std::chrono::steady_clock::now();
  job->run_count.fetch_add(1);
  {
    std::unique_lock lock(job->mu);
    job->last_run_at = start;
    job->last_status = "running";
    job->last_error.clear();
  }

  auto [run_ctx, cancel] = ctx::WithTimeout(rc.root, job->spec.timeout);
  Error err;
  bool panicked = false;
  std::string fault;
  try {
    err = job->spec.handler(run_ctx);
  } catch (const std::exception& e) {
    panicked = true;
    fault = e.what();
  } catch (...) {
    panicked = true;
    fault = "unknown exception";
  }
  if (panicked) {
    err = errors::Errorf("panic: {}", fault);
    // The trace shows where the fault was caught, which names the job's thread.
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    log::Printf("[Scheduler] Job '{}' panicked: {}\n{}\n", job->spec.id, fault, trace.str());
  }

  const int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count();
  bool log_failure = false;
  {
    std::unique_lock lock(job->mu);
    job->last_duration_ms = duration_ms;
    if (panicked) {
      job->error_count.fetch_add(1);
      job->last_status = "panic";
      job->last_error = err.message();
    } else if (err) {
      job->error_count.fetch_add(1);
      bool timed_out = errors::Is(err, ctx::ErrDeadlineExceeded) ||
                       errors::Is(run_ctx.Err(), ctx::ErrDeadlineExceeded);
      job->last_status = timed_out ? "timeout" : "error";
      job->last_error = err.message();
      log_failure = true;
    } else {
      job->last_status = "success";
    }
  }
  if (log_failure) {
    log::Printf("[Scheduler] Job '{}' failed ({}ms): {}\n", job->spec.id, duration_ms, err);
  }
  cancel();
  job->running.store(false);
}

// Starts a run of `job` on a thread of `threads`, counted in `runner_runs`
// too when the cron runner fired it. The caller has set `job->running`.
void LaunchRun(std::shared_ptr<ManagedJob> job, std::shared_ptr<RunContext> rc, RunThreads& threads,
               bool from_runner) {
  rc->all_runs.Add();
  if (from_runner) rc->runner_runs.Add();
  try {
    threads.Start("job-" + job->spec.id, [job, rc, from_runner] {
      ExecuteJob(job, *rc);
      if (from_runner) rc->runner_runs.Done();
      rc->all_runs.Done();
    });
  } catch (const std::system_error& e) {
    job->running.store(false);
    if (from_runner) rc->runner_runs.Done();
    rc->all_runs.Done();
    log::Printf("[Scheduler] Job '{}' could not start: {}\n", job->spec.id, e.what());
  }
}

// Starts a run unless one is in progress; a skip is counted and logged.
void FireJob(const std::shared_ptr<ManagedJob>& job, const std::shared_ptr<RunContext>& rc,
             RunThreads& threads) {
  bool expected = false;
  if (!job->running.compare_exchange_strong(expected, true)) {
    job->skip_count.fetch_add(1);
    log::Printf("[Scheduler] Skipped overlapping run for job '{}' (still running)\n", job->spec.id);
    return;
  }
  LaunchRun(job, rc, threads, /*from_runner=*/true);
}

// The cron runner: one thread that fires entries when their next time comes.
// Its lock is taken inside the scheduler's lock, never the other way round.
class Runner {
 public:
  using Fire = std::function<void()>;

  ~Runner() { Stop(); }

  int Add(cron::Schedule schedule, Fire fire) {
    std::lock_guard lock(mu_);
    Entry entry{next_id_++, std::move(schedule), std::nullopt, std::move(fire)};
    if (running_) entry.next = entry.schedule.Next(timefmt::Now());
    entries_.push_back(std::move(entry));
    cv_.notify_all();
    return entries_.back().id;
  }

  void Remove(int id) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
    cv_.notify_all();
  }

  void Start() {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    stop_ = false;
    Time now = timefmt::Now();
    for (Entry& e : entries_) e.next = e.schedule.Next(now);
    thread_ = executor::StartThread("scheduler", [this] { Loop(); });
  }

  // Returns once the runner thread has ended: no firing starts after that.
  void Stop() {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      if (!running_) return;
      running_ = false;
      stop_ = true;
      thread = std::move(thread_);
      cv_.notify_all();
    }
    thread.join();
  }

  // Entry ID to its next firing; entries without one are left out.
  std::map<int, Time> NextTimes() const {
    std::lock_guard lock(mu_);
    std::map<int, Time> out;
    for (const Entry& e : entries_) {
      if (e.next) out.emplace(e.id, *e.next);
    }
    return out;
  }

 private:
  struct Entry {
    int id;
    cron::Schedule schedule;
    std::optional<Time> next;
    Fire fire;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      Time now = timefmt::Now();
      // Fire due entries earliest first, as the order of their log lines shows.
      std::vector<Entry*> due;
      for (Entry& e : entries_) {
        if (e.next && *e.next <= now) due.push_back(&e);
      }
      std::sort(due.begin(), due.end(), [](Entry* a, Entry* b) { return *a->next < *b->next; });
      for (Entry* e : due) {
        e->fire();  // quick: starts a thread or counts a skip
        e->next = e->schedule.Next(now);
      }

      auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxSleep);
      for (const Entry& e : entries_) {
        if (e.next) sleep = std::min(sleep, std::max(*e.next - now, timefmt::Duration(0)));
      }
      cv_.wait_for(lock, sleep);
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;  // entries changed, or stop
  // Guarded by mu_:
  std::vector<Entry> entries_;
  int next_id_ = 1;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

struct Scheduler::State {
  std::shared_ptr<RunContext> rc = std::make_shared<RunContext>();
  RunThreads threads;  // before runner: the runner, which starts runs, goes first
  Runner runner;

  mutable std::shared_mutex mu;
  // Guarded by mu:
  std::map<std::string, std::shared_ptr<ManagedJob>, std::less<>> jobs;
  bool started = false;
};

Scheduler::Scheduler() : state_(std::make_shared<State>()) {
  auto [root, cancel] = ctx::WithCancel(ctx::Background());
  state_->rc->root = root;
  state_->rc->cancel_root = cancel;
}

Scheduler::~Scheduler() {
  state_->runner.Stop();
  state_->rc->cancel_root();
  state_->threads.JoinAll();
}

void Scheduler::Start() {
  std::unique_lock lock(state_->mu);
  if (state_->started) return;
  state_->started = true;
  state_->runner.Start();
  log::Print("[Scheduler] Universal kernel scheduler started.");
}

Error Scheduler::Stop(timefmt::Duration timeout) {
  if (timeout <= timefmt::Duration(0)) timeout = kDefaultStopTimeout;
  const auto deadline =
      ctx::Clock::now() + std::chrono::duration_cast<ctx::Clock::duration>(timeout);
  {
    std::unique_lock lock(state_->mu);
    if (!state_->started) return Error();
    state_->started = false;
    state_->runner.Stop();
  }
  // Runs started by the schedule may end on their own first; the whole wait
  // stays within the allowance even when a handler ignores its context.
  state_->rc->runner_runs.WaitUntil(deadline);
  state_->rc->cancel_root();
  const bool all_ended = state_->rc->all_runs.WaitUntil(deadline);
  state_->threads.Reap();
  if (!all_ended) {
    return errors::Errorf("scheduler shutdown timed out after {} waiting for running jobs",
                          timefmt::FormatDuration(timeout));
  }
  log::Print("[Scheduler] All running jobs finished gracefully.");
  return Error();
}

Error Scheduler::Register(JobSpec spec) {
  if (spec.id.empty()) return errors::New("job ID cannot be empty");
  if (!spec.handler) return errors::Errorf("job '{}' handler cannot be nil", spec.id);
  auto schedule = cron::Parse(spec.schedule);
  if (!schedule.ok()) {
    return errors::Wrap(
        fmt::format("invalid cron schedule '{}' for job '{}': %w", spec.schedule, spec.id),
        schedule.error());
  }
  if (spec.name.empty()) spec.name = spec.id;
  if (spec.owner.empty()) spec.owner = "core";
  if (spec.timeout <= timefmt::Duration(0)) spec.timeout = kDefaultTimeout;

  auto job = std::make_shared<ManagedJob>();
  job->spec = std::move(spec);

  std::unique_lock lock(state_->mu);
  if (auto it = state_->jobs.find(job->spec.id); it != state_->jobs.end()) {
    state_->runner.Remove(it->second->entry_id);
    state_->jobs.erase(it);
  }
  std::weak_ptr<ManagedJob> weak = job;
  std::weak_ptr<RunContext> weak_rc = state_->rc;
  RunThreads* threads = &state_->threads;  // outlives the runner
  job->entry_id = state_->runner.Add(std::move(*schedule), [weak, weak_rc, threads] {
    auto j = weak.lock();
    auto rc = weak_rc.lock();
    if (j && rc) FireJob(j, rc, *threads);
  });
  state_->jobs.emplace(job->spec.id, job);
  return Error();
}

void Scheduler::RemoveByOwner(std::string_view owner) {
  std::unique_lock lock(state_->mu);
  for (auto it = state_->jobs.begin(); it != state_->jobs.end();) {
    if (it->second->spec.owner == owner) {
      state_->runner.Remove(it->second->entry_id);
      it = state_->jobs.erase(it);
    } else {
      ++it;
    }
  }
}

Error Scheduler::RunNow(std::string_view id) {
  std::shared_ptr<ManagedJob> job;
  {
    std::shared_lock lock(state_->mu);
    auto it = state_->jobs.find(id);
    if (it == state_->jobs.end()) return ErrJobNotFound;
    job = it->second;
  }
  bool expected = false;
  if (!job->running.compare_exchange_strong(expected, true)) return ErrJobAlreadyRunning;
  LaunchRun(job, state_->rc, state_->threads, /*from_runner=*/false);
  return Error();
}

std::vector<JobStatus> Scheduler::ListJobs() const {
  std::vector<JobStatus> out;
  {
    std::shared_lock lock(state_->mu);
    std::map<int, Time> next_times = state_->runner.NextTimes();
    out.reserve(state_->jobs.size());
    for (const auto& [id, job] : state_->jobs) {
      JobStatus s;
      s.id = job->spec.id;
      s.name = job->spec.name;
      s.owner = job->spec.owner;
      s.schedule = job->spec.schedule;
      s.description = job->spec.description;
      s.running = job->running.load();
      s.run_count = job->run_count.load();
      s.error_count = job->error_count.load();
      s.skip_count = job->skip_count.load();
      if (auto it = next_times.find(job->entry_id); it != next_times.end()) {
        s.next_run_at = it->second;
      }
      std::shared_lock job_lock(job->mu);
      s.last_run_at = job->last_run_at;
      s.last_duration_ms = job->last_duration_ms;
      s.last_status = job->last_status;
      s.last_error = job->last_error;
      out.push_back(std::move(s));
    }
  }
  std::sort(out.begin(), out.end(), [](const JobStatus& a, const JobStatus& b) {
    if (a.owner != b.owner) return a.owner < b.owner;
    return a.id < b.id;
  });
  return out;
}

json::OrderedValue ToJSON(const JobStatus& s) {
  json::OrderedValue v = json::OrderedValue::object();
  v["id"] = s.id;
  v["name"] = s.name;
  v["owner"] = s.owner;
  v["schedule"] = s.schedule;
  v["description"] = s.description;
  v["running"] = s.running;
  v["run_count"] = s.run_count;
  v["error_count"] = s.error_count;
  v["skip_count"] = s.skip_count;
  if (s.last_run_at) v["last_run_at"] = timefmt::FormatRFC3339Nano(s.last_run_at->Local());
  if (s.next_run_at) v["next_run_at"] = timefmt::FormatRFC3339Nano(s.next_run_at->Local());
  v["last_duration_ms"] = s.last_duration_ms;
  v["last_status"] = s.last_status;
  if (!s.last_error.empty()) v["last_error"] = s.last_error;
  return v;
}

}  // namespace nabix::scheduler
