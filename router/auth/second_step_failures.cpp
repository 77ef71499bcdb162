/*
 * Counts failed second-step attempts, per challenge and per user, to tell when either has reached
 * its limit. RecordFailure adds to both maps and then sweeps out expired entries, RecordSuccess
 * clears both, and the two Blocked methods read them. One mutex guards this state; the methods
 * ending in Locked expect the caller to hold it.
 */
#include "router/auth/second_step_failures.h"

#include <algorithm>

namespace nabix::router {

bool SecondStepFailures::ChallengeBlocked(std::string_view challenge) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = challenges_.find(std::string(challenge));
  return it != challenges_.end() && it->second.count >= kMaxPerChallenge;
}

bool SecondStepFailures::UserBlocked(uint64_t user_id, TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(user_id);
  if (it == users_.end()) return false;
  // Pruning here too lets a block end by the passing of time, with no new call to RecordFailure.
  // The deque may be left empty, for SweepLocked to remove.
  PruneLocked(it->second, now);
  return static_cast<int>(it->second.size()) >= kMaxPerUser;
}

void SecondStepFailures::RecordFailure(std::string_view challenge, TimePoint challenge_expiry,
                                       uint64_t user_id, TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  ChallengeEntry& entry = challenges_[std::string(challenge)];
  ++entry.count;
  entry.expires = std::max(entry.expires, challenge_expiry);

  std::deque<TimePoint>& times = users_[user_id];
  PruneLocked(times, now);
  times.push_back(now);
  // Only the newest kMaxPerUser failures can decide a refusal.
  while (static_cast<int>(times.size()) > kMaxPerUser) times.pop_front();

  SweepLocked(now);
}

void SecondStepFailures::RecordSuccess(std::string_view challenge, uint64_t user_id) {
  std::lock_guard<std::mutex> lock(mu_);
  challenges_.erase(std::string(challenge));
  users_.erase(user_id);
}

std::size_t SecondStepFailures::ChallengeEntries() {
  std::lock_guard<std::mutex> lock(mu_);
  return challenges_.size();
}

std::size_t SecondStepFailures::UserEntries() {
  std::lock_guard<std::mutex> lock(mu_);
  return users_.size();
}

// Times are added at the back, so with a clock that moves forward the oldest is in front and the
// loop can stop at the first one inside the window. A failure exactly kUserWindow old is dropped.
void SecondStepFailures::PruneLocked(std::deque<TimePoint>& times, TimePoint now) {
  while (!times.empty() && now - times.front() >= kUserWindow) times.pop_front();
}

void SecondStepFailures::SweepLocked(TimePoint now) {
  if (challenges_.size() >= challenge_sweep_mark_) {
    // Token expiry is judged by the real clock, as the token parser does.
    const TimePoint real_now = std::chrono::system_clock::now();
    std::erase_if(challenges_, [&](const auto& kv) { return kv.second.expires <= real_now; });
    // The next sweep waits until the map has doubled, which keeps full scans rare: 3000 entries
    // left put the mark at 6000, unless kMinSweepMark is higher.
    challenge_sweep_mark_ = std::max(kMinSweepMark, 2 * challenges_.size());
  }
  if (users_.size() >= user_sweep_mark_) {
    // The newest failure is at the back.
    std::erase_if(users_, [&](const auto& kv) {
      return kv.second.empty() || now - kv.second.back() >= kUserWindow;
    });
    user_sweep_mark_ = std::max(kMinSweepMark, 2 * users_.size());
  }
}

}  // namespace nabix::router
