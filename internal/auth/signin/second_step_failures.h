// The failure counts of the second sign-in step, in two tables. Namespace
// nabix::signin (folder internal/auth/signin); start-up builds the one table
// pair of the process and hands it to the sign-in routes.
//
//   - per challenge token, keyed by the token exactly as the client sent it
//     (not trimmed): from 5 failures on, every attempt with that challenge is
//     refused, the right code included. A successful step removes the entry;
//     an entry whose token has expired can no longer matter (the token no
//     longer verifies) and is swept.
//   - per user (the id from the verified challenge): 5 failures within the
//     last 15 minutes refuse every attempt of that user until the oldest of
//     them is 15 minutes old, however many new challenges a password sign-in
//     hands out. A successful step clears the user's failures. This table is
//     a FailureWindow (failure_window.h), bounded and swept as it says.
//
// Thread safety: one object serves every request thread; the challenge table
// is guarded by its mutex, the user table by its own, each held only for the
// table work, never around database work or token signing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/auth/signin/failure_window.h"

namespace nabix::signin {

class SecondStepFailures {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  static constexpr int kMaxPerChallenge = 5;
  static constexpr int kMaxPerUser = 5;
  static constexpr std::chrono::minutes kUserWindow{15};

  SecondStepFailures() = default;
  SecondStepFailures(const SecondStepFailures&) = delete;
  SecondStepFailures& operator=(const SecondStepFailures&) = delete;

  // True when `challenge` has failed kMaxPerChallenge times or more.
  bool ChallengeBlocked(std::string_view challenge);

  // True when `user_id` has kMaxPerUser failures or more within kUserWindow
  // before `now`.
  bool UserBlocked(uint64_t user_id, TimePoint now);

  // Counts one failed attempt of `user_id` with `challenge`, whose token
  // expires at `challenge_expiry` (real time; the entry is swept once that
  // has passed). `now` is the time of the user's failure window.
  void RecordFailure(std::string_view challenge, TimePoint challenge_expiry, uint64_t user_id,
                     TimePoint now);

  // Forgets the failures of `challenge` and of `user_id`.
  void RecordSuccess(std::string_view challenge, uint64_t user_id);

  // Entries held, for tests of the sweep.
  std::size_t ChallengeEntries();
  std::size_t UserEntries();

 private:
  struct ChallengeEntry {
    int count = 0;
    TimePoint expires;
  };

  // Drops expired challenges once the table has grown past its sweep mark;
  // the mark then doubles the size left, so sweeping stays cheap per
  // failure. Caller holds mu_.
  void SweepLocked();

  static constexpr std::size_t kMinSweepMark = 1024;

  std::mutex mu_;
  std::unordered_map<std::string, ChallengeEntry> challenges_;  // guarded by mu_
  std::size_t challenge_sweep_mark_ = kMinSweepMark;            // guarded by mu_
  FailureWindow users_{kMaxPerUser, kUserWindow};               // guards itself; keyed by id
};

}  // namespace nabix::signin
