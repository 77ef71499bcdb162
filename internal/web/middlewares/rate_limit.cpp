/*
 * Limits requests per client address with a table of counters, each holding a count and the time
 * its window ends. Serve resolves the address and asks Allow, which does all the table work under
 * the mutex and releases it before the rest of the chain runs. Expired counters are restarted when
 * their address returns, or removed by a sweep that runs inside Allow itself, so no timer is
 * needed.
 */
#include "internal/web/middlewares/rate_limit.h"

#include "internal/web/reply.h"

namespace nabix::middlewares {
namespace {

constexpr std::size_t kSweepThreshold = 256;

}  // namespace

IPRateLimiter::IPRateLimiter(int limit, std::chrono::nanoseconds window,
                             const ClientAddress& addresses, Clock clock, std::size_t max_buckets)
    : limit_(limit),
      window_(window),
      addresses_(addresses),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      max_buckets_(max_buckets),
      last_sweep_(clock_()) {}

bool IPRateLimiter::Allow(std::string_view key) {
  const auto now = clock_();
  const std::string_view k = key.empty() ? std::string_view("unknown") : key;
  std::lock_guard<std::mutex> lock(mu_);
  // The sweep walks the whole table under the lock, hence both conditions. The time is reset only
  // after a real sweep, so a small table that later outgrows the threshold is swept at once.
  if (now - last_sweep_ > 2 * window_ && buckets_.size() > kSweepThreshold) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      it = it->second.reset_at < now ? buckets_.erase(it) : std::next(it);
    }
    last_sweep_ = now;
  }
  auto it = buckets_.find(k);
  if (it == buckets_.end()) {
    // Reached only by new keys; addresses that already have a bucket stay limited while the table
    // is full.
    if (buckets_.size() >= max_buckets_) return true;  // full: pass uncounted
    buckets_.emplace(std::string(k), Bucket{1, now + window_});
    return true;
  }
  Bucket& b = it->second;
  // Strict, like the sweep's test, so a request exactly at reset_at still belongs to the old
  // window.
  if (now > b.reset_at) {
    b = Bucket{1, now + window_};
    return true;
  }
  // With limit 30, the first request sets the count to 1, the 30th raises it to 30 and the 31st is
  // refused with the count still 30.
  if (b.count >= limit_) return false;
  ++b.count;
  return true;
}

std::size_t IPRateLimiter::BucketCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_.size();
}

void IPRateLimiter::Serve(http::Context& ctx, http::Next next) {
  if (!Allow(addresses_.Of(ctx).client)) {
    web::reply::Message(ctx, 429, "Too many requests, please try again later");
    return;
  }
  next();
}

http::Middleware IPRateLimiter::Handler() {
  return [this](http::Context& ctx, http::Next next) { Serve(ctx, next); };
}

http::Middleware NewIPRateLimiter(int limit, std::chrono::nanoseconds window,
                                  const ClientAddress& addresses) {
  auto limiter = std::make_shared<IPRateLimiter>(limit, window, addresses);
  return [limiter](http::Context& ctx, http::Next next) { limiter->Serve(ctx, next); };
}

}  // namespace nabix::middlewares
