// The failure window's bound on its keys. Its sliding window is tested
// through the tables that use it (the second step's failures and the sign-in
// limits, here, in the sign-in routes' and in the account routes' tests).
#include "internal/auth/signin/failure_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace nabix::signin {
namespace {

using std::chrono::minutes;
using TimePoint = FailureWindow::TimePoint;

const TimePoint kT0 = TimePoint(std::chrono::seconds(1'700'000'000));

TEST(FailureWindow, AFullTableKeepsItsKeysAndCountsNoNewOne) {
  FailureWindow w(2, minutes(15), /*max_keys=*/3);
  for (std::string key : {"a", "b", "c"}) w.RecordFailure(key, kT0);
  w.RecordFailure("d", kT0);
  w.RecordFailure("d", kT0);
  EXPECT_FALSE(w.Blocked("d", kT0));  // not counted: no room
  EXPECT_EQ(w.Entries(), 3u);
  w.RecordFailure("a", kT0);
  EXPECT_TRUE(w.Blocked("a", kT0));  // the keys held keep counting

  // Once the window has passed, a new key's failure sweeps the table.
  const TimePoint later = kT0 + minutes(15);
  w.RecordFailure("d", later);
  w.RecordFailure("d", later);
  EXPECT_TRUE(w.Blocked("d", later));
  EXPECT_EQ(w.Entries(), 1u);
  EXPECT_FALSE(w.Blocked("a", later));
}

}  // namespace
}  // namespace nabix::signin
