// A fixed-window request limiter per client address (ClientAddress::Of).
//
// Each address gets a window that starts with its first request; at most
// `limit` requests pass in it, later ones are answered 429
// {"code":429,"message":"Too many requests, please try again later"}.
// Refused requests neither count nor extend the window; the first request
// after the window's end starts a new one. A request without a usable
// address is counted under the key "unknown".
//
// Expired buckets are swept when more than two windows have passed since the
// last sweep and the table holds more than 256 buckets. The table is also
// capped (max_buckets): once full, requests of addresses not yet in it pass
// without being counted until a sweep makes room, so memory stays bounded
// however many addresses a client can send from.
//
// Thread safety: one limiter serves every request thread; its table is
// guarded by its mutex, held only for the table work, never while the rest of
// the chain runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/http/context.h"
#include "internal/web/middlewares/real_ip.h"

namespace nabix::middlewares {

class IPRateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kDefaultMaxBuckets = 100'000;

  // `addresses` must outlive the limiter. `clock` defaults to the steady
  // clock; tests pass their own.
  IPRateLimiter(int limit, std::chrono::nanoseconds window, const ClientAddress& addresses,
                Clock clock = {}, std::size_t max_buckets = kDefaultMaxBuckets);
  IPRateLimiter(const IPRateLimiter&) = delete;
  IPRateLimiter& operator=(const IPRateLimiter&) = delete;

  // Counts one request of `key` (empty means "unknown"); false when the
  // request must be refused.
  bool Allow(std::string_view key);

  // The middleware step: Allow for the request's client address, then
  // next() or the 429 answer.
  void Serve(http::Context& ctx, http::Next next);
  // Serve as a middleware value. The limiter must outlive it.
  http::Middleware Handler();

  std::size_t BucketCount() const;

 private:
  struct Bucket {
    int count = 0;
    std::chrono::steady_clock::time_point reset_at;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  const int limit_;
  const std::chrono::nanoseconds window_;
  const ClientAddress& addresses_;
  const Clock clock_;
  const std::size_t max_buckets_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket, Hash, std::equal_to<>> buckets_;  // guarded by mu_
  std::chrono::steady_clock::time_point last_sweep_;                        // guarded by mu_
};

// A middleware owning a new limiter; copies of it share that one table.
// `addresses` must outlive every copy. The route table makes one with limit
// 30 and window 60 seconds and puts it on every route it limits.
http::Middleware NewIPRateLimiter(int limit, std::chrono::nanoseconds window,
                                  const ClientAddress& addresses);

}  // namespace nabix::middlewares
