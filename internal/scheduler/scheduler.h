// The job scheduler: runs registered jobs on cron schedules (see
// internal/platform/cron for the expressions), each run under a time limit,
// never two runs of one job at once, and keeps per job the counters and the
// outcome of its last run.
//
// Runs: each firing, and each RunNow, runs the job's handler on a thread of
// its own ("job-<id>", cut to 15 bytes) with a context derived from the
// scheduler's root context and the job's time-out. The scheduler owns these
// threads: it joins each once its run has returned, and its destructor
// waits for every one. A thread per run
// (rather than a fixed pool) keeps one stuck job from holding up the others;
// their number stays bounded because a job whose previous run is still going
// is skipped (and the skip counted). The time-out only cancels the context: a
// handler that ignores it runs on. A handler that throws ends as status
// "panic"; the scheduler and the process go on.
//
// Firing: the cron runner (thread "scheduler") computes each job's next
// firing from the current time (missed firings collapse into one), wakes for
// the earliest, and at least once a minute to notice clock changes.
//
// Thread-safety: every member function may be called from any thread, also
// from inside a handler (except Stop and the destructor, which would wait for
// themselves). No lock of the scheduler is held while a handler runs. A run
// may outlive Stop but never the Scheduler object, so a handler's captures
// need only outlive the scheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/json/value_fwd.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::scheduler {

// "scheduled job not found"
extern const Error ErrJobNotFound;
// "scheduled job is already running"
extern const Error ErrJobAlreadyRunning;

// The work of a job. The context is cancelled at the job's time-out and when
// the scheduler stops.
using Handler = std::function<Error(const ctx::Context&)>;

// One job as registered.
struct JobSpec {
  std::string id;                // unique key; required
  std::string name;              // display name; the ID when empty
  std::string owner;             // "core" when empty; plugin jobs use "plugin:<id>"
  std::string schedule;          // cron expression, evaluated in the server's zone
  timefmt::Duration timeout{0};  // limit of one run; 60 s when zero or less
  std::string description;
  Handler handler;  // required
};

// What ListJobs reports for a job.
struct JobStatus {
  std::string id;
  std::string name;
  std::string owner;
  std::string schedule;
  std::string description;
  bool running = false;
  int64_t run_count = 0;                     // runs started
  int64_t error_count = 0;                   // runs that failed, faulted or timed out
  int64_t skip_count = 0;                    // firings skipped while a run was in progress
  std::optional<timefmt::Time> last_run_at;  // start of the last run
  std::optional<timefmt::Time> next_run_at;  // none before Start, or never firing
  int64_t last_duration_ms = 0;
  std::string last_status;  // "idle", "running", "success", "error", "timeout", "panic"
  std::string last_error;   // "" when none
};

// The JSON form of a status: keys in the order of the fields above; times in
// RFC 3339 with fraction (trailing zeros dropped) in the server's local zone;
// last_run_at and next_run_at left out when absent, last_error when empty.
json::OrderedValue ToJSON(const JobStatus& status);

class Scheduler {
 public:
  // A stopped scheduler with no jobs and a fresh root context.
  Scheduler();
  // Stops the cron runner, cancels the root context and waits for every run
  // to return; a handler that ignores its context holds the destructor as
  // long. A process whose Stop timed out should end without destroying the
  // scheduler (std::_Exit) rather than wait here.
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the cron runner and logs "[Scheduler] Universal kernel scheduler
  // started."; does nothing when already started.
  void Start();

  // Stops the cron runner (no new firing starts), waits for runs it started,
  // cancels the root context and waits for every run, all within `timeout`
  // (0 or less means 5 s), even when a handler ignores its context. Returns
  // "scheduler shutdown timed out after <timeout> waiting for running jobs"
  // when runs are still going at the end (they stay the scheduler's, and its
  // destructor waits for them), else logs "[Scheduler] All running jobs
  // finished gracefully.". On a stopped scheduler: no error, no log.
  // Jobs stay registered; RunNow still works, with a cancelled context.
  Error Stop(timefmt::Duration timeout);

  // Adds the job, or replaces the job with the same ID (a run of the old one
  // in progress goes on, apart from the new job, whose counters start at 0).
  // Errors: "job ID cannot be empty", "job '<id>' handler cannot be nil",
  // "invalid cron schedule '<schedule>' for job '<id>': <parser error>", such
  // as "invalid cron schedule '@every 500ms' for job '<id>': @every needs
  // whole seconds, at least one second: 500ms" (the parser refuses what is
  // not whole seconds rather than rounding it). Nothing changes on an error.
  Error Register(JobSpec spec);

  // Removes every job whose owner is exactly `owner` (byte for byte). Runs in
  // progress are not interrupted.
  void RemoveByOwner(std::string_view owner);

  // Starts one run of the job now, without waiting for it. ErrJobNotFound
  // when no job has the ID, ErrJobAlreadyRunning when a run is in progress.
  Error RunNow(std::string_view id);

  // The status of every job, sorted by owner, then ID (byte order).
  std::vector<JobStatus> ListJobs() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nabix::scheduler
