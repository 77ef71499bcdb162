// A gate that test handlers block on until the test opens it, with a count of
// arrivals the test can wait for. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nabix::testsupport {

class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Arrive() {
    std::lock_guard lock(mu_);
    ++arrived_;
    cv_.notify_all();
  }
  bool WaitArrived(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return arrived_ >= n; });
  }
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;  // guards open_ and arrived_
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

}  // namespace nabix::testsupport
