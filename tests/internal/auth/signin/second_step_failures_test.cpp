// The failure tables of the second sign-in step, on their own: the user
// window's edges and the sweep that keeps both tables bounded.
#include "internal/auth/signin/second_step_failures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace nabix::signin {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using TimePoint = SecondStepFailures::TimePoint;

const TimePoint kT0 = TimePoint(seconds(1'700'000'000));

TEST(SecondStepFailures, UserWindowSlidesOverTheLastFifteenMinutes) {
  SecondStepFailures f;
  const TimePoint live = std::chrono::system_clock::now() + minutes(5);
  // Failures at 0, 1, 2, 3 and 4 minutes, each with a challenge of its own.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(f.UserBlocked(7, kT0 + minutes(i)));
    f.RecordFailure("c" + std::to_string(i), live, 7, kT0 + minutes(i));
  }
  EXPECT_TRUE(f.UserBlocked(7, kT0 + minutes(4)));
  EXPECT_FALSE(f.UserBlocked(8, kT0 + minutes(4)));
  EXPECT_TRUE(f.UserBlocked(7, kT0 + minutes(15) - seconds(1)));
  // The oldest failure leaves the window: one more attempt, and its failure
  // locks again until the next oldest leaves.
  EXPECT_FALSE(f.UserBlocked(7, kT0 + minutes(15)));
  f.RecordFailure("c5", live, 7, kT0 + minutes(15));
  EXPECT_TRUE(f.UserBlocked(7, kT0 + minutes(16) - seconds(1)));
  EXPECT_FALSE(f.UserBlocked(7, kT0 + minutes(16)));

  // Per challenge, keyed by the exact text: the fifth failure blocks it.
  for (int i = 0; i < 4; ++i) f.RecordFailure("x", live, 9, kT0);
  EXPECT_FALSE(f.ChallengeBlocked("x"));
  f.RecordFailure("x", live, 9, kT0);
  EXPECT_TRUE(f.ChallengeBlocked("x"));
  EXPECT_FALSE(f.ChallengeBlocked(" x"));
  EXPECT_FALSE(f.ChallengeBlocked("c1"));

  f.RecordSuccess("x", 7);
  EXPECT_FALSE(f.ChallengeBlocked("x"));
  EXPECT_FALSE(f.UserBlocked(7, kT0 + minutes(15)));
  EXPECT_TRUE(f.UserBlocked(9, kT0 + minutes(1)));  // other users keep theirs
}

TEST(SecondStepFailures, SweepDropsOnlyWhatCanNoLongerMatter) {
  SecondStepFailures f;
  const TimePoint expired = std::chrono::system_clock::now() - seconds(1);
  const TimePoint live = std::chrono::system_clock::now() + minutes(5);
  // Expired challenges of users whose failures have left the window, then
  // live ones; the table reaches its sweep mark during the live ones.
  for (int i = 0; i < 1000; ++i) {
    f.RecordFailure("old" + std::to_string(i), expired, 1000 + i, kT0);
  }
  const TimePoint later = kT0 + minutes(20);
  for (int i = 0; i < 100; ++i) f.RecordFailure("live" + std::to_string(i), live, 5000 + i, later);
  EXPECT_EQ(f.ChallengeEntries(), 100u);
  EXPECT_EQ(f.UserEntries(), 100u);
  // What still matters stays and keeps counting.
  for (int i = 0; i < 4; ++i) f.RecordFailure("live0", live, 5000, later);
  EXPECT_TRUE(f.ChallengeBlocked("live0"));
  EXPECT_TRUE(f.UserBlocked(5000, later + minutes(1)));
}

}  // namespace
}  // namespace nabix::signin
