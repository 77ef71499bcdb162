#include "internal/auth/password/hasher.h"

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "internal/platform/crypto/bcrypt.h"

namespace nabix::password {

const Error ErrHasherBusy = errors::New(errors::Kind::kUnavailable, "Server busy, please retry");

namespace {

std::size_t AtLeastOne(std::size_t n) { return std::max<std::size_t>(1, n); }

}  // namespace

Hasher::Hasher(HasherOptions options)
    : capacity_(AtLeastOne(options.threads) + AtLeastOne(options.queue_capacity)),
      pool_(executor::Options{.log_prefix = "[Auth]",
                              .workers = AtLeastOne(options.threads),
                              // capacity_ bounds the calls; room for all of them here
                              // keeps a call just admitted from meeting a queue whose
                              // worker has not yet taken the next task.
                              .queue_capacity = capacity_,
                              .thread_name = "hasher"}) {}

// Runs `work` on the pool and waits for its value; nullopt when the hasher
// is full, or the pool refused the work or dropped it unrun. The promise
// lives only in the task, so a dropped task breaks it and the waiter wakes.
template <typename T, typename Work>
std::optional<T> Hasher::RunOnPool(Work work) {
  if (in_flight_.fetch_add(1, std::memory_order_relaxed) >= capacity_) {
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  struct Leave {
    std::atomic<std::size_t>& count;
    ~Leave() { count.fetch_sub(1, std::memory_order_relaxed); }
  } leave{in_flight_};
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> done = promise->get_future();
  const bool queued = pool_.Submit(
      [promise = std::move(promise), work = std::move(work)] { promise->set_value(work()); });
  if (!queued) return std::nullopt;
  try {
    return done.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

Result<std::string> Hasher::Hash(std::string_view password, int cost) {
  std::optional<Result<std::string>> hashed = RunOnPool<Result<std::string>>(
      [password = std::string(password), cost] { return crypto::HashPassword(password, cost); });
  if (!hashed) return ErrHasherBusy;
  return std::move(*hashed);
}

Result<bool> Hasher::Check(std::string_view hash, std::string_view password) {
  std::optional<bool> matched =
      RunOnPool<bool>([hash = std::string(hash), password = std::string(password)] {
        return crypto::CheckPassword(hash, password);
      });
  if (!matched) return ErrHasherBusy;
  return *matched;
}

Error Hasher::Shutdown(std::chrono::milliseconds timeout) { return pool_.Shutdown(timeout); }

}  // namespace nabix::password
