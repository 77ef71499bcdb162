/*
 * Keeps the recent failure times of each key in arrival order and judges a key by how many are
 * left after pruning. The public methods take the mutex and the two helpers rely on it being held.
 * Time always comes from the caller.
 */
#include "internal/auth/signin/failure_window.h"

#include <algorithm>

namespace nabix::signin {

FailureWindow::FailureWindow(int limit, std::chrono::seconds window, std::size_t max_keys)
    : limit_(std::max(1, limit)), window_(window), max_keys_(std::max<std::size_t>(1, max_keys)) {}

bool FailureWindow::Blocked(std::string_view key, TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  PruneLocked(it->second, now);
  return static_cast<int>(it->second.size()) >= limit_;
}

void FailureWindow::RecordFailure(std::string_view key, TimePoint now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    // Sweeping first may free a slot for this new key. A key already in the table skips this
    // branch, so its count goes on even when the table is full.
    if (keys_.size() >= sweep_mark_ || keys_.size() >= max_keys_) SweepLocked(now);
    if (keys_.size() >= max_keys_) return;
    it = keys_.emplace(std::string(key), Times()).first;
  }
  Times& times = it->second;
  PruneLocked(times, now);
  times.push_back(now);
  while (static_cast<int>(times.size()) > limit_) times.pop_front();
}

void FailureWindow::Clear(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
}

std::size_t FailureWindow::Entries() {
  std::lock_guard<std::mutex> lock(mu_);
  return keys_.size();
}

// A failure exactly `window_` old is out: with 900 s, one made at 0 s goes at 900 s.
void FailureWindow::PruneLocked(Times& times, TimePoint now) const {
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
}

void FailureWindow::SweepLocked(TimePoint now) {
  // The newest failure is at the back.
  std::erase_if(keys_, [&](const auto& kv) {
    return kv.second.empty() || now - kv.second.back() >= window_;
  });
  // With 3000 keys left the next sweep waits for 6000; with 100 left, for 1024.
  sweep_mark_ = std::max(kMinSweepMark, 2 * keys_.size());
}

}  // namespace nabix::signin
