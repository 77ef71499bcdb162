// Password hashing on a pool of its own: every bcrypt call of the sign-in
// routes (setup, login, the unknown-user comparison) and, later, of password
// changes runs here, never on the request workers directly. Namespace
// nabix::password (folder internal/auth/password); start-up builds the one
// Hasher of the process.
//
// A bcrypt check at cost 10 takes about 70 ms of CPU. With the work spread
// over the request workers, a loop of sign-in attempts could take every core
// and slow the whole site; here at most `threads` hashes run at once (start-
// up gives half the cores) and at most `queue_capacity` wait. A call beyond
// that fails at once with ErrHasherBusy, which the routes answer 503 "Server
// busy, please retry", so a flood of sign-ins costs a bounded share of the
// machine and of the request workers.
//
// A refused client usually asks again at once, so refusals come as a
// stream: the queue should hold an ordinary burst, and Full() lets a route
// refuse before it does any other work, which keeps the stream cheap.
//
// The caller's thread waits for its own hash, so up to capacity() callers
// wait at once. The pool's threads ("hasher-<n>") are made as hashes wait
// for one and end after a while idle, so a server nobody signs in to has
// none. Shutdown lets queued hashes run until its deadline; those
// still queued then fail with ErrHasherBusy.
//
// Thread safety: Hash, Check, Full and capacity may be called from any
// thread; Shutdown from any thread but the pool's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/executor/executor.h"

namespace nabix::password {

// Kind unavailable, message "Server busy, please retry".
extern const Error ErrHasherBusy;

struct HasherOptions {
  std::size_t threads = 1;         // hashes running at once; at least 1
  std::size_t queue_capacity = 1;  // hashes waiting for a thread; at least 1
};

class Hasher {
 public:
  explicit Hasher(HasherOptions options);
  // Shuts down at once (see Shutdown).
  ~Hasher() = default;

  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // crypto::HashPassword on the pool: its result, or ErrHasherBusy.
  Result<std::string> Hash(std::string_view password, int cost);

  // crypto::CheckPassword on the pool: whether `password` matches `hash`,
  // or ErrHasherBusy.
  Result<bool> Check(std::string_view hash, std::string_view password);

  // True while `capacity()` calls are running or waiting, so the next one
  // would fail with ErrHasherBusy. Only a hint: another call may end or
  // begin right after.
  bool Full() const { return in_flight_.load(std::memory_order_relaxed) >= capacity_; }

  // Calls that may run or wait at once: threads plus queue_capacity.
  std::size_t capacity() const { return capacity_; }

  // Takes no more work, runs what is queued until `timeout` has passed,
  // drops the rest (its callers get ErrHasherBusy) and joins the threads.
  // Later calls return at once.
  Error Shutdown(std::chrono::milliseconds timeout);

 private:
  template <typename T, typename Work>
  std::optional<T> RunOnPool(Work work);

  const std::size_t capacity_;
  std::atomic<std::size_t> in_flight_{0};  // calls admitted and not yet returned
  executor::Executor pool_;
};

}  // namespace nabix::password
