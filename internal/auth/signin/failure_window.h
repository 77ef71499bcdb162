// Failed attempts per key (a client address, a user name, a user id) within
// a sliding window: a key with `limit` failures or more within the last
// `window` is blocked until the oldest of them is `window` old. Only the
// newest `limit` failures of a key are kept, so a key costs at most that
// many time stamps.
//
// The table is bounded twice. Keys whose newest failure has left the window
// are swept once the table has grown past a sweep mark; the mark then
// doubles the size left, so sweeping stays cheap per failure. And it never
// holds more than `max_keys` keys: when it is full of keys that still
// matter, a failure of a new key is not counted (a flood of new keys must
// not push the counts of the keys under attack out of the table).
//
// Thread safety: one object serves every request thread; its table is
// guarded by its mutex, held only for the table work.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace nabix::signin {

class FailureWindow {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  static constexpr std::size_t kDefaultMaxKeys = 100'000;

  FailureWindow(int limit, std::chrono::seconds window, std::size_t max_keys = kDefaultMaxKeys);
  FailureWindow(const FailureWindow&) = delete;
  FailureWindow& operator=(const FailureWindow&) = delete;

  // True when `key` has `limit` failures or more within the window before
  // `now`.
  bool Blocked(std::string_view key, TimePoint now);

  // Counts one failure of `key` at `now`.
  void RecordFailure(std::string_view key, TimePoint now);

  // Forgets the failures of `key`.
  void Clear(std::string_view key);

  // Keys held, for tests of the bounds.
  std::size_t Entries();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Times = std::deque<TimePoint>;  // oldest first

  // Removes the failures of `times` older than the window. Caller holds mu_.
  void PruneLocked(Times& times, TimePoint now) const;
  // Caller holds mu_.
  void SweepLocked(TimePoint now);

  static constexpr std::size_t kMinSweepMark = 1024;

  const int limit_;
  const std::chrono::seconds window_;
  const std::size_t max_keys_;

  std::mutex mu_;
  std::unordered_map<std::string, Times, Hash, std::equal_to<>> keys_;  // guarded by mu_
  std::size_t sweep_mark_ = kMinSweepMark;                              // guarded by mu_
};

}  // namespace nabix::signin
