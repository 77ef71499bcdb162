/*
 * Exercises cancellation contexts: children derived from Background by WithCancel, WithTimeout or
 * WithDeadline, and functions hung on them with AfterDone. Cancellation and expiry travel from a
 * parent down to its descendants, not up or sideways, and the first error a context reports stays.
 * The AfterDone tests pin down when a function runs, on which thread, and what Stop returns.
 * Several of them rely on the function having finished by the time cancel returns, so they check
 * its effect without waiting.
 */
#include "internal/platform/context/context.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nabix::ctx {
namespace {

using std::chrono::milliseconds;

// Bounds only how long a failing test hangs; a loaded machine stays far inside.
constexpr auto kGenerous = std::chrono::seconds(60);

TEST(ContextTest, SentinelTexts) {
  EXPECT_EQ(ErrCanceled.message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.message(), "context deadline exceeded");
  EXPECT_FALSE(errors::Is(ErrCanceled, ErrDeadlineExceeded));
}

TEST(ContextTest, BackgroundIsNeverDone) {
  const Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(milliseconds(1)));
  // A default-constructed Context must be usable too, and behaves as not done.
  EXPECT_FALSE(Context().Done());
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // With an hour to go, the grandchild's own deadline cannot fire here, so an error on it must
  // come from the child's cancellation.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, std::chrono::hours(1));
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(errors::Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(errors::Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(errors::Is(parent.Err(), ErrCanceled));
  EXPECT_TRUE(errors::Is(sibling.Err(), ErrCanceled));
  // A zero wait acts as a poll: it returns true because the child is already done.
  EXPECT_TRUE(child.WaitFor(milliseconds(0)));
  cancel_sibling();
  cancel_grandchild();
}

TEST(ContextTest, ChildOfDoneParentIsBornDone) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(errors::Is(child.Err(), ErrCanceled));

  // The deadline is already 1 ms past, so the context must be expired on creation, without any
  // wait.
  auto [expired, cancel_expired] = WithDeadline(Background(), Clock::now() - milliseconds(1));
  EXPECT_TRUE(errors::Is(expired.Err(), ErrDeadlineExceeded));
  // A child takes over the parent's reason: it reports the deadline error although it was made by
  // WithCancel.
  auto [late_child, cancel_late] = WithCancel(expired);
  EXPECT_TRUE(errors::Is(late_child.Err(), ErrDeadlineExceeded));
  cancel_child();
  cancel_expired();
  cancel_late();
}

TEST(ContextTest, DeadlineFiresAndPropagates) {
  auto [parent, cancel] = WithTimeout(Background(), milliseconds(30));
  auto [child, cancel_child] = WithCancel(parent);
  ASSERT_TRUE(parent.Deadline().has_value());
  // The child sets no deadline of its own and reports the one it inherits.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // Waiting on the child rather than the parent shows that the expiry wakes waiters further down.
  ASSERT_TRUE(child.WaitFor(kGenerous));
  // Never done early; how late depends on the machine's load.
  EXPECT_GE(Clock::now(), *parent.Deadline());
  EXPECT_TRUE(errors::Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(errors::Is(parent.Err(), ErrDeadlineExceeded));
  // A later cancel does not change the first error.
  cancel();
  EXPECT_TRUE(errors::Is(parent.Err(), ErrDeadlineExceeded));
  cancel_child();
}

TEST(ContextTest, DeadlineIsTheEarliestInTheChain) {
  const auto now = Clock::now();
  auto [parent, cancel] = WithDeadline(Background(), now + std::chrono::hours(1));
  // Asking for two hours under a one-hour parent yields one hour, because a child can shorten the
  // limit but not extend it.
  auto [later, cancel_later] = WithDeadline(parent, now + std::chrono::hours(2));
  auto [sooner, cancel_sooner] = WithDeadline(parent, now + milliseconds(20));
  EXPECT_EQ(later.Deadline(), now + std::chrono::hours(1));
  EXPECT_EQ(sooner.Deadline(), now + milliseconds(20));
  // The shorter child expires alone.
  ASSERT_TRUE(sooner.WaitFor(kGenerous));
  EXPECT_GE(Clock::now(), now + milliseconds(20));
  EXPECT_TRUE(errors::Is(sooner.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(later.Err());
  cancel();
  cancel_later();
  cancel_sooner();
}

TEST(ContextTest, ErrReportsAPassedDeadlineAtOnce) {
  auto [c, cancel] = WithTimeout(Background(), milliseconds(5));
  // The sleep lasts at least 6 ms, past the 5 ms deadline, so Err has to report the expiry even if
  // no timer has marked it yet.
  std::this_thread::sleep_for(milliseconds(6));
  // Whether or not the timer thread got there first.
  EXPECT_TRUE(errors::Is(c.Err(), ErrDeadlineExceeded));
  cancel();
}

TEST(ContextTest, TimeArithmeticSaturatesAtTheClocksRange) {
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(AddSaturated(t0, std::chrono::seconds(5)), t0 + std::chrono::seconds(5));
  EXPECT_EQ(AddSaturated(t0, -std::chrono::seconds(5)), t0 - std::chrono::seconds(5));
  EXPECT_EQ(AddSaturated(t0, Clock::duration::max()), Clock::time_point::max());
  // One second above the minimum less two seconds would fall below the range, so the result clamps
  // to the minimum instead of wrapping round.
  EXPECT_EQ(
      AddSaturated(Clock::time_point::min() + std::chrono::seconds(1), -std::chrono::seconds(2)),
      Clock::time_point::min());

  EXPECT_EQ(SecondsSaturated(60), std::chrono::seconds(60));
  EXPECT_EQ(SecondsSaturated(-60), -std::chrono::seconds(60));
  // On a nanosecond clock, 10^10 seconds are 10^19 ticks, more than the 9.2 * 10^18 that a signed
  // 64-bit count holds.
  EXPECT_EQ(SecondsSaturated(10'000'000'000), Clock::duration::max());
  EXPECT_EQ(SecondsSaturated(INT64_MIN), Clock::duration::min());

  // A time-out of centuries is a deadline far ahead, not one in the past.
  for (Clock::duration far : {Clock::duration::max(), SecondsSaturated(10'000'000'000)}) {
    auto [c, cancel] = WithTimeout(Background(), far);
    EXPECT_FALSE(c.Err());
    ASSERT_TRUE(c.Deadline());
    // A sum that wrapped would lie in the past and expire the context at once; a saturated one
    // stays over a century ahead.
    EXPECT_GT(*c.Deadline(), Clock::now() + std::chrono::hours(24 * 365 * 100));
    EXPECT_FALSE(c.WaitFor(milliseconds(1)));
    cancel();
  }

  // Waiting "for ever" waits for the cancellation.
  auto [c, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(10));
    cancel();
  });
  // Adding the maximum duration to the current time would overflow, so an unsaturated wait could
  // end at once and return false.
  EXPECT_TRUE(c.WaitFor(Clock::duration::max()));
  canceller.join();
}

TEST(ContextTest, WaitReturnsWhenCancelledFromAnotherThread) {
  auto [c, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(10));
    cancel();
  });
  EXPECT_TRUE(c.WaitFor(kGenerous));
  canceller.join();
  // Nobody cancels this temporary context, so the wait runs out and returns false.
  EXPECT_FALSE(WithCancel(Background()).first.WaitFor(milliseconds(5)));
}

TEST(AfterDoneTest, RunsOnceOnCancellation) {
  auto [c, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  // The handle must be kept in a variable, since destroying it drops the registration.
  AfterDoneHandle handle = c.AfterDone([&] { ++runs; });
  EXPECT_EQ(runs.load(), 0);
  cancel();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  // Stop returns false because the function has already run and there is nothing left to prevent.
  EXPECT_FALSE(handle.Stop());
}

TEST(AfterDoneTest, StoppedOrDestroyedHandlesNeverRun) {
  auto [c, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  AfterDoneHandle stopped = c.AfterDone([&] { ++runs; });
  // True means this call prevented the run; the second Stop finds no registration and returns
  // false.
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  {
    AfterDoneHandle dropped = c.AfterDone([&] { ++runs; });
  }
  cancel();
  EXPECT_EQ(runs.load(), 0);
}

TEST(AfterDoneTest, RunsAtOnceOnADoneContext) {
  auto [c, cancel] = WithCancel(Background());
  cancel();
  // A plain bool is enough, as the function runs on this thread inside AfterDone.
  bool ran = false;
  AfterDoneHandle handle = c.AfterDone([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(handle.Stop());
}

TEST(AfterDoneTest, DeadlineRunsItOnTheTimerThread) {
  // Registered after its deadline, the function runs here, as it should; a
  // loaded machine can get there late, so such a round tries again with a
  // longer deadline.
  for (auto timeout = milliseconds(10);; timeout *= 2) {
    // The time-out doubles from 10 ms up to 81,920 ms; the next value, 163,840 ms, exceeds two
    // minutes and fails the test instead of looping for ever.
    ASSERT_LT(timeout, std::chrono::minutes(2));
    auto [c, cancel] = WithTimeout(Background(), timeout);
    std::promise<std::thread::id> ran_on;
    // The handle is declared after the promise and so is destroyed before it, which keeps the
    // function from touching a dead promise.
    AfterDoneHandle handle = c.AfterDone([&] { ran_on.set_value(std::this_thread::get_id()); });
    if (Clock::now() >= *c.Deadline()) {
      handle.Stop();
      cancel();
      continue;
    }
    auto future = ran_on.get_future();
    ASSERT_EQ(future.wait_for(kGenerous), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
    cancel();
    return;
  }
}

TEST(AfterDoneTest, RegistrationOnChildSeesParentCancel) {
  auto [parent, cancel] = WithCancel(Background());
  std::atomic<bool> ran{false};
  // Declared outside the block so that the registration outlives the child context.
  AfterDoneHandle handle;
  {
    // The child's own handle is gone; the registration keeps it observable.
    auto [child, cancel_child] = WithCancel(parent);
    handle = child.AfterDone([&] { ran = true; });
  }
  cancel();
  EXPECT_TRUE(ran.load());
}

TEST(AfterDoneTest, StopWaitsForARunningFunction) {
  auto [c, cancel] = WithCancel(Background());
  std::promise<void> started;
  std::atomic<bool> finished{false};
  AfterDoneHandle handle = c.AfterDone([&] {
    started.set_value();
    std::this_thread::sleep_for(milliseconds(30));
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  // Waiting for the start signal ensures that Stop is called after the function has begun, so it
  // can no longer prevent the run.
  started.get_future().wait();
  EXPECT_FALSE(handle.Stop());
  EXPECT_TRUE(finished.load());  // Stop returned only after the function did
  canceller.join();
}

TEST(AfterDoneTest, FunctionMayCancelAndStopItself) {
  auto [a, cancel_a] = WithCancel(Background());
  auto [b, cancel_b] = WithCancel(Background());
  AfterDoneHandle on_a;
  AfterDoneHandle on_b;
  // Starts as true so that the final check also proves the function ran and stored the result of
  // Stop.
  bool stopped_own = true;
  // Cancelling another context from inside a function must not deadlock, nor
  // must stopping its own handle or another's.
  on_a = a.AfterDone([&, cancel_b = cancel_b] {
    cancel_b();
    on_b.Stop();
    // Stop normally waits for a running function; called from that same function it must return
    // false at once, or it would wait for itself.
    stopped_own = on_a.Stop();
  });
  // Both handles must be assigned before cancel_a, because the function on the first context uses
  // them by reference.
  on_b = b.AfterDone([] {});
  cancel_a();
  EXPECT_TRUE(b.Done());
  EXPECT_FALSE(stopped_own);
}

TEST(ContextTest, ConcurrentDerivationAndCancellation) {
  auto [root, cancel_root] = WithCancel(Background());
  std::vector<std::thread> threads;
  std::atomic<int> done_seen{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, root = root] {
      for (int j = 0; j < 200; ++j) {
        // The time-outs cycle through 0, 1 and 2 ms, so expiry, the explicit cancels and the
        // root's cancellation race in varying orders.
        auto [c, cancel] = WithTimeout(root, milliseconds(j % 3));
        auto [g, cancel_g] = WithCancel(c);
        AfterDoneHandle h = g.AfterDone([] {});
        if (j % 2 == 0) cancel();
        if (g.Done()) ++done_seen;
        cancel_g();
      }
    });
  }
  // Cancels the root while the threads may still be deriving children from it.
  cancel_root();
  for (auto& t : threads) t.join();
  // Even rounds cancel before looking, so each thread sees at least 100 of its 200 contexts done,
  // whatever the timing.
  EXPECT_GT(done_seen.load(), 0);
  auto [late, cancel_late] = WithCancel(root);
  EXPECT_TRUE(errors::Is(late.Err(), ErrCanceled));
}

}  // namespace
}  // namespace nabix::ctx
