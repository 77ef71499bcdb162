// Password hashing on a pool of its own: every bcrypt call of the sign-in
// routes (setup, login, the unknown-user comparison) and, later, of password
// changes runs here, never on the request workers directly.
//
// A bcrypt check at cost 10 takes about 70 ms of CPU. With the work spread
// over the request workers, a loop of sign-in attempts could take every core
// and slow the whole site; here at most `threads` hashes run at once (start-
// up gives half the cores) and at most `queue_capacity` wait. A call beyond
// that fails at once with ErrHasherBusy, which the routes answer 503 "Server
// busy, please retry", so a flood of sign-ins costs a bounded share of the
// machine and of the request workers.
//
// The caller's thread waits for its own hash. Shutdown lets queued hashes
// run until its deadline; those still queued then fail with ErrHasherBusy.
//
// Thread safety: Hash and Check may be called from any thread; Shutdown from
// any thread but the pool's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/executor/executor.h"

namespace nabix::router {

// Kind unavailable, message "Server busy, please retry".
extern const Error ErrHasherBusy;

struct PasswordHasherOptions {
  std::size_t threads = 1;         // hashes running at once; at least 1
  std::size_t queue_capacity = 1;  // hashes waiting for a thread; at least 1
};

class PasswordHasher {
 public:
  explicit PasswordHasher(PasswordHasherOptions options);
  // Shuts down at once (see Shutdown).
  ~PasswordHasher() = default;

  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // crypto::HashPassword on the pool: its result, or ErrHasherBusy.
  Result<std::string> Hash(std::string_view password, int cost);

  // crypto::CheckPassword on the pool: whether `password` matches `hash`,
  // or ErrHasherBusy.
  Result<bool> Check(std::string_view hash, std::string_view password);

  // Takes no more work, runs what is queued until `timeout` has passed,
  // drops the rest (its callers get ErrHasherBusy) and joins the threads.
  // Later calls return at once.
  Error Shutdown(std::chrono::milliseconds timeout);

 private:
  executor::Executor pool_;
};

}  // namespace nabix::router
