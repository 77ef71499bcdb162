#include "internal/web/middlewares/rate_limit.h"

#include <nlohmann/json.hpp>

#include "internal/web/middlewares/real_ip.h"

namespace nabix::middlewares {
namespace {

constexpr std::size_t kSweepThreshold = 256;

}  // namespace

IPRateLimiter::IPRateLimiter(int limit, std::chrono::nanoseconds window, Clock clock,
                             std::size_t max_buckets)
    : limit_(limit),
      window_(window),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      max_buckets_(max_buckets),
      last_sweep_(clock_()) {}

bool IPRateLimiter::Allow(std::string_view key) {
  const auto now = clock_();
  const std::string k = key.empty() ? std::string("unknown") : std::string(key);
  std::lock_guard<std::mutex> lock(mu_);
  if (now - last_sweep_ > 2 * window_ && buckets_.size() > kSweepThreshold) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      it = it->second.reset_at < now ? buckets_.erase(it) : std::next(it);
    }
    last_sweep_ = now;
  }
  auto it = buckets_.find(k);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_buckets_) return true;  // full: pass uncounted
    buckets_.emplace(k, Bucket{1, now + window_});
    return true;
  }
  Bucket& b = it->second;
  if (now > b.reset_at) {
    b = Bucket{1, now + window_};
    return true;
  }
  if (b.count >= limit_) return false;
  ++b.count;
  return true;
}

std::size_t IPRateLimiter::BucketCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_.size();
}

void IPRateLimiter::Serve(http::Context& ctx, http::Next next) {
  if (!Allow(GetRealIP(ctx).client)) {
    ctx.json(429, nlohmann::json{{"code", 429},
                                 {"message", "Too many requests, please try again later"}});
    return;
  }
  next();
}

http::Middleware IPRateLimiter::Handler() {
  return [this](http::Context& ctx, http::Next next) { Serve(ctx, next); };
}

http::Middleware NewIPRateLimiter(int limit, std::chrono::nanoseconds window) {
  auto limiter = std::make_shared<IPRateLimiter>(limit, window);
  return [limiter](http::Context& ctx, http::Next next) { limiter->Serve(ctx, next); };
}

}  // namespace nabix::middlewares
