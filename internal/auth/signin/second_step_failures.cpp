/*
 * Counts wrong second-step attempts twice, by challenge in a map under `mu_` and by user in a
 * FailureWindow with its own mutex. Recording a failure or a success updates both, one after the
 * other, so the two locks are never held together.
 */
#include "internal/auth/signin/second_step_failures.h"

#include <algorithm>

namespace nabix::signin {

bool SecondStepFailures::ChallengeBlocked(std::string_view challenge) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = challenges_.find(std::string(challenge));
  // Looked up with find, so a mere check adds no entry.
  return it != challenges_.end() && it->second.count >= kMaxPerChallenge;
}

bool SecondStepFailures::UserBlocked(uint64_t user_id, TimePoint now) {
  return users_.Blocked(std::to_string(user_id), now);
}

void SecondStepFailures::RecordFailure(std::string_view challenge, TimePoint challenge_expiry,
                                       uint64_t user_id, TimePoint now) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A new entry starts with count 0 and the epoch as expiry, which the max below replaces.
    ChallengeEntry& entry = challenges_[std::string(challenge)];
    ++entry.count;
    entry.expires = std::max(entry.expires, challenge_expiry);
    // Must follow the expiry update, or a sweep would drop the new entry as long expired.
    SweepLocked();
  }
  users_.RecordFailure(std::to_string(user_id), now);
}

void SecondStepFailures::RecordSuccess(std::string_view challenge, uint64_t user_id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    challenges_.erase(std::string(challenge));
  }
  users_.Clear(std::to_string(user_id));
}

std::size_t SecondStepFailures::ChallengeEntries() {
  std::lock_guard<std::mutex> lock(mu_);
  return challenges_.size();
}

std::size_t SecondStepFailures::UserEntries() { return users_.Entries(); }

void SecondStepFailures::SweepLocked() {
  if (challenges_.size() < challenge_sweep_mark_) return;
  // Token expiry is judged by the real clock, as the token parser does.
  const TimePoint real_now = std::chrono::system_clock::now();
  std::erase_if(challenges_, [&](const auto& kv) { return kv.second.expires <= real_now; });
  challenge_sweep_mark_ = std::max(kMinSweepMark, 2 * challenges_.size());
}

}  // namespace nabix::signin
