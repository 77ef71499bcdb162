#include "router/auth/password_hasher.h"

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "internal/platform/crypto/bcrypt.h"

namespace nabix::router {

const Error ErrHasherBusy = errors::New(errors::Kind::kUnavailable, "Server busy, please retry");

namespace {

// Runs `work` on `pool` and waits for its value; nullopt when the pool
// refused it or dropped it unrun. The promise lives only in the task, so a
// dropped task breaks it and the waiter wakes.
template <typename T, typename Work>
std::optional<T> RunOn(executor::Executor& pool, Work work) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> done = promise->get_future();
  const bool queued = pool.Submit(
      [promise = std::move(promise), work = std::move(work)] { promise->set_value(work()); });
  if (!queued) return std::nullopt;
  try {
    return done.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace

PasswordHasher::PasswordHasher(PasswordHasherOptions options)
    : pool_(executor::Options{.log_prefix = "[Auth]",
                              .workers = std::max<std::size_t>(1, options.threads),
                              .queue_capacity = std::max<std::size_t>(1, options.queue_capacity)}) {
}

Result<std::string> PasswordHasher::Hash(std::string_view password, int cost) {
  std::optional<Result<std::string>> hashed = RunOn<Result<std::string>>(
      pool_,
      [password = std::string(password), cost] { return crypto::HashPassword(password, cost); });
  if (!hashed) return ErrHasherBusy;
  return std::move(*hashed);
}

Result<bool> PasswordHasher::Check(std::string_view hash, std::string_view password) {
  std::optional<bool> matched =
      RunOn<bool>(pool_, [hash = std::string(hash), password = std::string(password)] {
        return crypto::CheckPassword(hash, password);
      });
  if (!matched) return ErrHasherBusy;
  return *matched;
}

Error PasswordHasher::Shutdown(std::chrono::milliseconds timeout) {
  return pool_.Shutdown(timeout);
}

}  // namespace nabix::router
