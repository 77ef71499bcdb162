/*
 * Drives a real Scheduler through its public calls and checks what it reports back. Jobs go in
 * through Register and run either from their cron schedule after Start or at once through RunNow,
 * on threads other than the test's own. Tests therefore poll snapshots from ListJobs with
 * Eventually, and hold handlers at a Gate when a run has to stay open. Outcomes are read from the
 * job's status, from returned errors and from captured log lines. The later tests cover shut-down:
 * Stop cancels the runs' contexts and waits up to its allowance, while the destructor waits for
 * the handlers themselves.
 */
#include "internal/scheduler/scheduler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"

namespace nabix::scheduler {
namespace {

using namespace std::chrono_literals;

using nabix::testsupport::Eventually;
using nabix::testsupport::Gate;
using nabix::testsupport::LogCapture;

// Returns a copy taken from a fresh ListJobs snapshot, so a result never changes after the call
// and polling code has to call again. An unknown id gives an empty optional; callers that
// dereference the result directly must have registered the job first.
std::optional<JobStatus> Find(const Scheduler& s, std::string_view id) {
  for (auto& st : s.ListJobs()) {
    if (st.id == id) return st;
  }
  return std::nullopt;
}

// The error is captured by value, so the handler stays valid after the argument is gone. A default
// Error is false when tested and stands for a run that succeeded.
Handler Returns(Error err) {
  return [err](const ctx::Context&) { return err; };
}

TEST(Scheduler, RegisterRefusesInvalidJobs) {
  Scheduler s;
  struct Case {
    JobSpec spec;
    const char* error;
  };
  // Messages are compared in full, so a change of wording in the scheduler or in its cron parser
  // shows up here. The second case leaves the handler unset; the others set one, so that the ID or
  // the schedule is what gets refused.
  const Case cases[] = {
      {{.id = "", .schedule = "* * * * *", .handler = Returns(Error())}, "job ID cannot be empty"},
      {{.id = "j", .schedule = "* * * * *"}, "job 'j' handler cannot be nil"},
      {{.id = "j", .schedule = "61 * * * *", .handler = Returns(Error())},
       "invalid cron schedule '61 * * * *' for job 'j': end of range (61) above maximum (59): 61"},
      {{.id = "j", .schedule = "CRON_TZ=UTC", .handler = Returns(Error())},
       "invalid cron schedule 'CRON_TZ=UTC' for job 'j': missing space after time zone prefix: "
       "CRON_TZ=UTC"},
      // Intervals that are not whole seconds, at least one. Rounded, those
      // below one second would fire every second and fractions at another
      // interval than the one written.
      {{.id = "j", .schedule = "@every 0s", .handler = Returns(Error())},
       "invalid cron schedule '@every 0s' for job 'j': @every needs whole seconds, at least one "
       "second: 0s"},
      {{.id = "j", .schedule = "@every -1h", .handler = Returns(Error())},
       "invalid cron schedule '@every -1h' for job 'j': @every needs whole seconds, at least one "
       "second: -1h"},
      {{.id = "j", .schedule = "@every 500ms", .handler = Returns(Error())},
       "invalid cron schedule '@every 500ms' for job 'j': @every needs whole seconds, at least "
       "one second: 500ms"},
      {{.id = "j", .schedule = "TZ=UTC  @every 999ms", .handler = Returns(Error())},
       "invalid cron schedule 'TZ=UTC  @every 999ms' for job 'j': @every needs whole seconds, at "
       "least one second: 999ms"},
      {{.id = "j", .schedule = "@every 0", .handler = Returns(Error())},
       "invalid cron schedule '@every 0' for job 'j': @every needs whole seconds, at least one "
       "second: 0"},
      {{.id = "j", .schedule = "@every 1.5s", .handler = Returns(Error())},
       "invalid cron schedule '@every 1.5s' for job 'j': @every needs whole seconds, at least one "
       "second: 1.5s"},
      {{.id = "j", .schedule = "@every 1500ms", .handler = Returns(Error())},
       "invalid cron schedule '@every 1500ms' for job 'j': @every needs whole seconds, at least "
       "one second: 1500ms"},
      {{.id = "j", .schedule = "CRON_TZ=UTC @every 1m30.5s", .handler = Returns(Error())},
       "invalid cron schedule 'CRON_TZ=UTC @every 1m30.5s' for job 'j': @every needs whole "
       "seconds, at least one second: 1m30.5s"},
      {{.id = "j", .schedule = "@every 5x", .handler = Returns(Error())},
       "invalid cron schedule '@every 5x' for job 'j': failed to parse duration @every 5x: time: "
       "unknown unit \"x\" in duration \"5x\""},
  };
  for (const Case& c : cases) {
    Error err = s.Register(c.spec);
    EXPECT_TRUE(err) << c.error;
    // The check above does not end the test, so the message is read only when there is an error,
    // and the remaining cases still run.
    if (err) {
      EXPECT_EQ(err.message(), c.error);
    }
  }
  // A refused registration must leave nothing behind in the job list.
  EXPECT_TRUE(s.ListJobs().empty());

  // What counts is the resulting duration and not how it is written: 1000ms is one second and 1.5m
  // is 90 seconds, so both are whole. The schedule doubles as the ID, which keeps the four jobs
  // distinct.
  for (const char* schedule :
       {"@every 1s", "@every 1000ms", "@every 1.5m", "CRON_TZ=UTC @every 1m30s"}) {
    EXPECT_FALSE(s.Register({.id = schedule, .schedule = schedule, .handler = Returns(Error())}))
        << schedule;
  }
  EXPECT_EQ(s.ListJobs().size(), 4u);
}

TEST(Scheduler, ListJobsAppliesDefaultsSortsAndOmitsAbsentFields) {
  Scheduler s;
  // Registered out of order on purpose: plugin:ab comes before plugin:a, and zz before aa, so the
  // order checked below cannot come from insertion.
  ASSERT_FALSE(s.Register({.id = "plugin:ab:tick",
                           .owner = "plugin:ab",
                           .schedule = "@hourly",
                           .handler = Returns(Error())}));
  ASSERT_FALSE(s.Register({.id = "plugin:a:tick",
                           .owner = "plugin:a",
                           .schedule = "@daily",
                           .timeout = 30s,
                           .handler = Returns(Error())}));
  ASSERT_FALSE(s.Register({.id = "zz",
                           .schedule = "0 3 * * *",
                           .description = "nightly",
                           .handler = Returns(Error())}));
  ASSERT_FALSE(s.Register({.id = "aa", .schedule = "@every 90s", .handler = Returns(Error())}));

  auto jobs = s.ListJobs();
  ASSERT_EQ(jobs.size(), 4u);
  // Jobs sort by owner first and by ID within an owner. The two jobs registered without an owner
  // are listed under "core", which puts aa and zz ahead of the plugins.
  std::vector<std::string> order;
  for (auto& j : jobs) order.push_back(j.owner + "/" + j.id);
  EXPECT_EQ(order, (std::vector<std::string>{"core/aa", "core/zz", "plugin:a/plugin:a:tick",
                                             "plugin:ab/plugin:ab:tick"}));
  // Without a name of its own, a job takes its ID as its name.
  EXPECT_EQ(jobs[1].name, "zz");
  EXPECT_EQ(jobs[1].last_status, "idle");
  EXPECT_FALSE(jobs[1].next_run_at);  // not started

  // The ordered form fixes the sequence of the keys as well as their values. Zero counters are
  // written out, whereas the unset next run, last run and last error have no key at all.
  EXPECT_EQ(json::MarshalOrdered(ToJSON(jobs[1])),
            R"({"id":"zz","name":"zz","owner":"core","schedule":"0 3 * * *",)"
            R"("description":"nightly","running":false,"run_count":0,"error_count":0,)"
            R"("skip_count":0,"last_duration_ms":0,"last_status":"idle"})");

  // Next run times appear once the scheduler has started, and the hour in the cron expression is
  // read as local time.
  s.Start();
  auto zz = Find(s, "zz");
  ASSERT_TRUE(zz && zz->next_run_at);
  EXPECT_EQ(zz->next_run_at->Local().Hour(), 3);
  auto j = ToJSON(*zz);
  EXPECT_TRUE(j.contains("next_run_at"));
  EXPECT_FALSE(j.contains("last_run_at"));
  EXPECT_FALSE(s.Stop(1s));
}

// The owner "plugin:a" is a prefix of "plugin:ab", so a prefix match would remove one job too
// many.
TEST(Scheduler, RemoveByOwnerMatchesExactly) {
  Scheduler s;
  for (const char* owner : {"plugin:a", "plugin:ab", "plugin:a", "core"}) {
    // The counter is static to survive the loop's iterations and gives the IDs job0 to job3. With
    // a repeated ID, a registration would replace the earlier job instead of adding one.
    static int n = 0;
    ASSERT_FALSE(s.Register({.id = "job" + std::to_string(n++),
                             .owner = owner,
                             .schedule = "@hourly",
                             .handler = Returns(Error())}));
  }
  // Takes out both jobs of this owner, job0 and job2, in one call.
  s.RemoveByOwner("plugin:a");
  std::vector<std::string> owners;
  for (auto& j : s.ListJobs()) owners.push_back(j.owner);
  EXPECT_EQ(owners, (std::vector<std::string>{"core", "plugin:ab"}));
  // Owners are compared case-sensitively, so this call removes nothing and two jobs remain.
  s.RemoveByOwner("PLUGIN:AB");
  EXPECT_EQ(s.ListJobs().size(), 2u);
}

TEST(Scheduler, RunOutcomes) {
  LogCapture logs;
  const Error cause = errors::New("boom");
  struct Case {
    const char* name;
    timefmt::Duration timeout;
    Handler handler;
    const char* status;
    const char* error;
    int64_t errors;
  };
  // Each row gives a handler's behaviour and the status, error text and error count it must lead
  // to. The wrapped-timeout row has no time limit of its own: its status comes from finding the
  // deadline error inside the wrapped one. The late-error row is the reverse, an unrelated error
  // that becomes a time-out because the run's 20 ms had passed.
  const Case cases[] = {
      {"ok", 0s, Returns(Error()), "success", "", 0},
      {"fails", 0s, Returns(cause), "error", "boom", 1},
      {"ctx-timeout", 30ms,
       [](const ctx::Context& c) {
         c.WaitUntilDone();
         return c.Err();
       },
       "timeout", "context deadline exceeded", 1},
      {"wrapped-timeout", 0s, Returns(errors::Wrap("fetch: %w", ctx::ErrDeadlineExceeded)),
       "timeout", "fetch: context deadline exceeded", 1},
      // Any error after the run's own deadline counts as a time-out ...
      {"late-error", 20ms,
       [](const ctx::Context& c) {
         c.WaitUntilDone();
         return errors::New("late");
       },
       "timeout", "late", 1},
      // ... but no error after it is a success.
      {"late-success", 20ms,
       [](const ctx::Context& c) {
         c.WaitUntilDone();
         return Error();
       },
       "success", "", 0},
      {"throws", 0s, [](const ctx::Context&) -> Error { throw std::runtime_error("kaput"); },
       "panic", "panic: kaput", 1},
      {"throws-other", 0s, [](const ctx::Context&) -> Error { throw 7; }, "panic",
       "panic: unknown exception", 1},
  };
  Scheduler s;
  // All the runs are launched before any is checked, so they may overlap. Start is not called:
  // RunNow works without it, and no scheduled firing can add to the counts.
  for (const Case& c : cases) {
    ASSERT_FALSE(s.Register(
        {.id = c.name, .schedule = "@yearly", .timeout = c.timeout, .handler = c.handler}));
    ASSERT_FALSE(s.RunNow(c.name));
  }
  for (const Case& c : cases) {
    // RunNow sets the running flag before it returns, so a job that has not got going yet cannot
    // pass for a finished one. The status is tested too, because it changes separately from the
    // flag.
    ASSERT_TRUE(Eventually([&] {
      auto st = Find(s, c.name);
      return st && !st->running && st->last_status != "running";
    })) << c.name;
    auto st = *Find(s, c.name);
    EXPECT_EQ(st.last_status, c.status) << c.name;
    EXPECT_EQ(st.last_error, c.error) << c.name;
    EXPECT_EQ(st.error_count, c.errors) << c.name;
    EXPECT_EQ(st.run_count, 1) << c.name;
    EXPECT_TRUE(st.last_run_at) << c.name;
  }
  EXPECT_EQ(logs.Count("[Scheduler] Job 'fails' failed ("), 1);
  EXPECT_EQ(logs.Count("ms): boom"), 1);
  EXPECT_EQ(logs.Count("[Scheduler] Job 'ctx-timeout' failed ("), 1);
  // A thrown exception is logged as a panic instead of a failure, not in addition to one, which
  // the zero count on the next line confirms.
  EXPECT_EQ(logs.Count("[Scheduler] Job 'throws' panicked: kaput\n"), 1);
  EXPECT_EQ(logs.Count("[Scheduler] Job 'throws' failed"), 0);
  EXPECT_EQ(logs.Count("[Scheduler] Job 'ok' failed"), 0);
}

TEST(Scheduler, RunNowRefusesUnknownAndRunningJobs) {
  // Declared before the scheduler and so destroyed after it: the scheduler's destructor waits for
  // handlers, and they use this gate.
  Gate gate;
  Scheduler s;
  std::atomic<int> runs{0};
  ASSERT_FALSE(
      s.Register({.id = "slow", .schedule = "@yearly", .handler = [&](const ctx::Context&) {
                    runs.fetch_add(1);
                    gate.Wait();
                    return Error();
                  }}));
  EXPECT_TRUE(errors::Is(s.RunNow("missing"), ErrJobNotFound));
  EXPECT_EQ(s.RunNow("missing").message(), "scheduled job not found");

  ASSERT_FALSE(s.RunNow("slow"));  // returns while the handler waits on the gate
  auto st = Find(s, "slow");
  EXPECT_TRUE(st->running);
  // The running flag is already set when RunNow returns, but the status follows a little later and
  // has to be polled.
  ASSERT_TRUE(Eventually([&] { return Find(s, "slow")->last_status == "running"; }));

  Error again = s.RunNow("slow");
  EXPECT_TRUE(errors::Is(again, ErrJobAlreadyRunning));
  EXPECT_EQ(again.message(), "scheduled job is already running");

  gate.Open();
  ASSERT_TRUE(Eventually([&] { return Find(s, "slow")->last_status == "success"; }));
  // The refused call never reached the handler.
  EXPECT_EQ(runs.load(), 1);
  // Skips count firings of the schedule that found the job busy. A RunNow that is refused reports
  // an error to its caller instead.
  EXPECT_EQ(Find(s, "slow")->skip_count, 0);
}

TEST(Scheduler, ReplacingAJobResetsCountersAndLeavesTheOldRunGoing) {
  Gate gate;
  Scheduler s;
  std::atomic<bool> old_finished{false};
  ASSERT_FALSE(s.Register(
      {.id = "j", .name = "first", .schedule = "@yearly", .handler = [&](const ctx::Context&) {
         gate.Wait();
         old_finished = true;
         return errors::New("old");
       }}));
  ASSERT_FALSE(s.RunNow("j"));
  // The first run must be under way before the job is replaced, otherwise there would be no old
  // run to leave going.
  ASSERT_TRUE(Eventually([&] { return Find(s, "j")->last_status == "running"; }));

  std::atomic<int> new_runs{0};
  // Registering an ID that exists succeeds and replaces the job, even while a run of the old one
  // is held in its handler.
  ASSERT_FALSE(s.Register(
      {.id = "j", .name = "second", .schedule = "@monthly", .handler = [&](const ctx::Context&) {
         new_runs.fetch_add(1);
         return Error();
       }}));
  auto jobs = s.ListJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "second");
  EXPECT_EQ(jobs[0].schedule, "@monthly");
  EXPECT_EQ(jobs[0].run_count, 0);
  EXPECT_FALSE(jobs[0].running);  // the old run has its own flag
  // Accepted although the old handler is still at the gate, because a run of the replaced job does
  // not make the new one busy.
  ASSERT_FALSE(s.RunNow("j"));
  ASSERT_TRUE(Eventually([&] { return new_runs.load() == 1; }));
  EXPECT_FALSE(old_finished.load());

  gate.Open();
  // Stop waits for every run, the old one included.
  s.Start();
  // No error means that both runs ended within the allowance, so the old handler's flag can be
  // checked straight away without polling.
  ASSERT_FALSE(s.Stop(30s));
  EXPECT_TRUE(old_finished.load());
  auto st = *Find(s, "j");
  EXPECT_EQ(st.last_status, "success");  // the old run's error counts for nobody
  EXPECT_EQ(st.error_count, 0);
  EXPECT_EQ(st.run_count, 1);
}

TEST(Scheduler, OverlappingFiringsAreSkippedAndCounted) {
  LogCapture logs;
  Gate gate;
  Scheduler s;
  // Six fields put seconds first, so this job is due every second and the held run is soon
  // overlapped.
  ASSERT_FALSE(s.Register(
      {.id = "every-second", .schedule = "* * * * * *", .handler = [&](const ctx::Context&) {
         gate.Wait();
         return Error();
       }}));
  s.Start();
  // The run is counted when it starts: the gate is still closed here, so the handler cannot have
  // returned.
  ASSERT_TRUE(Eventually([&] { return Find(s, "every-second")->run_count == 1; }));
  ASSERT_TRUE(Eventually([&] { return Find(s, "every-second")->skip_count >= 1; }));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return Find(s, "every-second")->last_status == "success"; }));
  auto st = *Find(s, "every-second");
  // A lower bound, since the schedule keeps firing while the test polls and more than one firing
  // may have been skipped.
  EXPECT_GE(st.skip_count, 1);
  EXPECT_GE(
      logs.Count("[Scheduler] Skipped overlapping run for job 'every-second' (still running)"), 1);
  EXPECT_FALSE(s.Stop(30s));
}

TEST(Scheduler, StopWhenNotStartedIsSilentAndDoubleStopIsHarmless) {
  LogCapture logs;
  Scheduler s;
  EXPECT_FALSE(s.Stop(1s));
  EXPECT_EQ(logs.Size(), 0u);
  s.Start();
  // A second Start changes nothing and logs nothing, hence the single start message.
  s.Start();
  EXPECT_EQ(logs.Count("[Scheduler] Universal kernel scheduler started."), 1);
  EXPECT_FALSE(s.Stop(1s));
  EXPECT_EQ(logs.Count("[Scheduler] All running jobs finished gracefully."), 1);
  EXPECT_FALSE(s.Stop(1s));
  // Two lines in all, one from the first Start and one from the first Stop that had something to
  // stop. The Stop calls before and after them add none.
  EXPECT_EQ(logs.Size(), 2u);
}

TEST(Scheduler, StopCancelsRunsAndRunNowAfterStopGetsACancelledContext) {
  // The mutex and the list come before the scheduler so that they outlive any run, since the
  // handler writes to both from another thread.
  std::mutex mu;
  std::vector<std::string> seen;
  Scheduler s;
  ASSERT_FALSE(
      s.Register({.id = "waits", .schedule = "@yearly", .handler = [&](const ctx::Context& c) {
                    c.WaitUntilDone();
                    std::lock_guard lock(mu);
                    seen.push_back(c.Err().message());
                    return c.Err();
                  }}));
  s.Start();
  ASSERT_FALSE(s.RunNow("waits"));
  ASSERT_TRUE(Eventually([&] { return Find(s, "waits")->last_status == "running"; }));
  // The run ends on the cancellation, long before the allowance.
  EXPECT_FALSE(s.Stop(30s));
  // Cancelled by the shut-down, not by its own deadline: an error.
  EXPECT_EQ(Find(s, "waits")->last_status, "error");

  // RunNow is still accepted after Stop, but the context it hands over is already cancelled. The
  // handler's wait therefore ends at once instead of blocking for good.
  ASSERT_FALSE(s.RunNow("waits"));
  // Both conditions are needed: the count rises when the run starts, and the cleared flag shows
  // that it has ended.
  ASSERT_TRUE(
      Eventually([&] { return Find(s, "waits")->run_count == 2 && !Find(s, "waits")->running; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"context canceled", "context canceled"}));
}

TEST(Scheduler, StopIsBoundedEvenWhenHandlersIgnoreTheirContext) {
  // One run started by the schedule and one by RunNow, both deaf to cancellation.
  Gate gate;
  Scheduler s;
  // Never looks at its context, so nothing but opening the gate can end it.
  auto deaf = [&](const ctx::Context&) {
    gate.Wait();
    return Error();
  };
  ASSERT_FALSE(s.Register({.id = "tick", .schedule = "* * * * * *", .handler = deaf}));
  ASSERT_FALSE(s.Register({.id = "manual", .schedule = "@yearly", .handler = deaf}));
  s.Start();
  // Waits for the schedule itself to start the run, which can take up to about a second.
  ASSERT_TRUE(Eventually([&] { return Find(s, "tick")->running; }));
  ASSERT_FALSE(s.RunNow("manual"));

  auto start = std::chrono::steady_clock::now();
  Error err = s.Stop(300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "scheduler shutdown timed out after 300ms waiting for running jobs");
  // The lower bound shows that Stop did wait for the runs, with 10 ms of slack on the 300 ms
  // allowance.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 4s);  // the allowance given, not the 5 s default
  gate.Open();
  // Runs that outlast Stop still finish normally and clear their flags once the handlers return.
  EXPECT_TRUE(Eventually([&] { return !Find(s, "tick")->running && !Find(s, "manual")->running; }));
}

TEST(Scheduler, AStuckJobDoesNotHoldUpTheOthers) {
  // More stuck jobs than any pool of workers would have.
  constexpr int kStuck = 32;
  Gate gate;
  Scheduler s;
  for (int i = 0; i < kStuck; ++i) {
    std::string id = "stuck" + std::to_string(i);
    ASSERT_FALSE(s.Register({.id = id, .schedule = "@yearly", .handler = [&](const ctx::Context&) {
                               gate.Arrive();
                               gate.Wait();
                               return Error();
                             }}));
    ASSERT_FALSE(s.RunNow(id));
  }
  // No handler can leave before the gate opens, so 32 arrivals mean that 32 handlers are inside at
  // the same moment.
  ASSERT_TRUE(gate.WaitArrived(kStuck));
  ASSERT_FALSE(s.Register({.id = "quick", .schedule = "@yearly", .handler = Returns(Error())}));
  ASSERT_FALSE(s.RunNow("quick"));
  EXPECT_TRUE(Eventually([&] { return Find(s, "quick")->last_status == "success"; }));
  // Has to come before the end of the test, because the scheduler's destructor waits for the 32
  // held runs.
  gate.Open();
}

TEST(Scheduler, TheDestructorWaitsForEveryRun) {
  // A run that outlives Stop (its handler waits past the allowance) still
  // ends before the scheduler is gone, so its captures may live on the
  // caller's stack.
  Gate cancelled, release;
  std::atomic<bool> returned{false};
  // Held by pointer so that the destructor can be run at a chosen point, while the gates and the
  // flag are still alive.
  auto s = std::make_unique<Scheduler>();
  ASSERT_FALSE(
      s->Register({.id = "lingers", .schedule = "@yearly", .handler = [&](const ctx::Context& c) {
                     c.WaitUntilDone();
                     cancelled.Arrive();
                     release.Wait();
                     returned = true;
                     return Error();
                   }}));
  s->Start();
  ASSERT_FALSE(s->RunNow("lingers"));
  ASSERT_TRUE(Eventually([&] { return Find(*s, "lingers")->last_status == "running"; }));
  EXPECT_TRUE(s->Stop(50ms));  // the handler is still held
  // The release has to come from another thread, because this one blocks in the destructor until
  // the handler returns.
  std::thread releaser([&] {
    ASSERT_TRUE(cancelled.WaitArrived(1));
    // A destructor that did not wait would have returned by now.
    std::this_thread::sleep_for(50ms);
    release.Open();
  });
  s.reset();
  // The handler sets this flag just before it returns, so it is certain to be set here only if the
  // destructor waited.
  EXPECT_TRUE(returned.load());
  // Must be joined before it goes out of scope: destroying a joinable std::thread ends the
  // process.
  releaser.join();
}

}  // namespace
}  // namespace nabix::scheduler
