// Waits for a condition that another thread makes true, for tests that
// cannot wait on a gate (tests/support/gate.h). The time-out only bounds how
// long a failing test hangs: make it generous, so that a loaded machine never
// fails a test that would pass.
#pragma once

#include <chrono>
#include <thread>

namespace nabix::testsupport {

// True as soon as `predicate` holds, checked every few milliseconds; false
// when it still does not hold after `generous_timeout`.
template <typename Predicate>
bool Eventually(Predicate predicate,
                std::chrono::milliseconds generous_timeout = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + generous_timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return predicate();
}

}  // namespace nabix::testsupport
