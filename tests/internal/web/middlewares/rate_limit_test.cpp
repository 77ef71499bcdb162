#include "internal/web/middlewares/rate_limit.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/http/server.h"

namespace nabix::middlewares {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const ClientAddress kNobodyTrusted;

// A clock the test moves by hand.
struct FakeClock {
  Clock::time_point now = Clock::time_point(1000h);
  IPRateLimiter::Clock fn() {
    return [this] { return now; };
  }
};

TEST(IPRateLimiter, ThirtyPerMinuteThen429) {
  // Through a real route, as the search endpoint uses it: 30 answers 200,
  // the 31st 429 with the fixed body.
  http::App app;
  app.get("/api/search", {NewIPRateLimiter(30, 60s, kNobodyTrusted)},
          [](http::Context& ctx) { ctx.text(200, "ok"); });
  http::LocalRequest req;
  req.target = "/api/search?q=x";
  req.remote_addr = "198.51.100.7:1000";
  for (int i = 1; i <= 30; ++i) ASSERT_EQ(app.serve_local(req).status, 200) << i;
  http::LocalResponse refused = app.serve_local(req);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(
      nlohmann::json::parse(refused.body),
      nlohmann::json({{"code", 429}, {"message", "Too many requests, please try again later"}}));
  EXPECT_EQ(refused.header("Content-Type"), "application/json; charset=utf-8");

  // Another address has its own window, whatever its port.
  req.remote_addr = "198.51.100.8:1000";
  EXPECT_EQ(app.serve_local(req).status, 200);
  req.remote_addr = "198.51.100.7:2222";
  EXPECT_EQ(app.serve_local(req).status, 429);
}

TEST(IPRateLimiter, CopiesShareOneTable) {
  http::App app;
  http::Middleware limiter = NewIPRateLimiter(2, 60s, kNobodyTrusted);
  app.get("/api/search", {limiter}, [](http::Context& ctx) { ctx.text(200, "ok"); });
  app.get("/en/search", {limiter}, [](http::Context& ctx) { ctx.text(200, "ok"); });
  http::LocalRequest a, b;
  a.target = "/api/search";
  b.target = "/en/search";
  EXPECT_EQ(app.serve_local(a).status, 200);
  EXPECT_EQ(app.serve_local(b).status, 200);
  EXPECT_EQ(app.serve_local(a).status, 429);
  EXPECT_EQ(app.serve_local(b).status, 429);
}

TEST(IPRateLimiter, BehindATrustedProxyCountsEachForwardedClient) {
  const ClientAddress addresses = ClientAddress::Parse({"10.0.0.1"}).value();
  http::App app;
  app.get("/api/search", {NewIPRateLimiter(1, 60s, addresses)},
          [](http::Context& ctx) { ctx.text(200, "ok"); });
  http::LocalRequest req;
  req.target = "/api/search";
  req.remote_addr = "10.0.0.1:1000";
  for (const char* client : {"198.51.100.7", "198.51.100.8"}) {
    req.headers = {{"X-Real-IP", client}};
    EXPECT_EQ(app.serve_local(req).status, 200) << client;
  }
  EXPECT_EQ(app.serve_local(req).status, 429);
  // An untrusted peer cannot pick a fresh address for each request.
  req.remote_addr = "192.0.2.9:1";
  req.headers = {{"X-Real-IP", "203.0.113.1"}};
  EXPECT_EQ(app.serve_local(req).status, 200);
  req.headers = {{"X-Real-IP", "203.0.113.2"}};
  EXPECT_EQ(app.serve_local(req).status, 429);
}

TEST(IPRateLimiter, FixedWindowFromFirstRequest) {
  FakeClock clock;
  IPRateLimiter lim(3, 60s, kNobodyTrusted, clock.fn());
  EXPECT_TRUE(lim.Allow("a"));  // window ends at t0+60s
  clock.now += 30s;
  EXPECT_TRUE(lim.Allow("a"));
  EXPECT_TRUE(lim.Allow("a"));
  EXPECT_FALSE(lim.Allow("a"));
  // Refused requests do not extend the window.
  clock.now += 30s;  // exactly at the end: still inside
  EXPECT_FALSE(lim.Allow("a"));
  clock.now += 1ns;
  EXPECT_TRUE(lim.Allow("a"));  // new window from here
  EXPECT_TRUE(lim.Allow("a"));
  EXPECT_TRUE(lim.Allow("a"));
  EXPECT_FALSE(lim.Allow("a"));
}

TEST(IPRateLimiter, EmptyAddressIsUnknown) {
  FakeClock clock;
  IPRateLimiter lim(1, 60s, kNobodyTrusted, clock.fn());
  EXPECT_TRUE(lim.Allow(""));
  EXPECT_FALSE(lim.Allow("unknown"));

  http::App app;
  app.get("/", {lim.Handler()}, [](http::Context& ctx) { ctx.text(200, "ok"); });
  http::LocalRequest req;
  req.remote_addr = "";
  EXPECT_EQ(app.serve_local(req).status, 429);
}

TEST(IPRateLimiter, SweepsOnlyLargeOldTables) {
  FakeClock clock;
  IPRateLimiter lim(5, 60s, kNobodyTrusted, clock.fn());
  for (int i = 0; i < 256; ++i) lim.Allow(fmt::format("k{}", i));
  clock.now += 121s;
  lim.Allow("fresh");  // 256 buckets before it: no sweep
  EXPECT_EQ(lim.BucketCount(), 257u);
  clock.now += 1s;
  lim.Allow("fresh2");  // more than 256 and two windows since creation: sweep
  EXPECT_EQ(lim.BucketCount(), 2u);
  // The next sweep waits two windows from this one.
  for (int i = 0; i < 300; ++i) lim.Allow(fmt::format("m{}", i));
  clock.now += 100s;
  lim.Allow("x");
  EXPECT_EQ(lim.BucketCount(), 303u);
}

TEST(IPRateLimiter, FullTablePassesNewAddressesUncounted) {
  FakeClock clock;
  IPRateLimiter lim(1, 60s, kNobodyTrusted, clock.fn(), /*max_buckets=*/3);
  EXPECT_TRUE(lim.Allow("a"));
  EXPECT_TRUE(lim.Allow("b"));
  EXPECT_TRUE(lim.Allow("c"));
  EXPECT_TRUE(lim.Allow("d"));
  EXPECT_TRUE(lim.Allow("d"));
  EXPECT_EQ(lim.BucketCount(), 3u);
  EXPECT_FALSE(lim.Allow("a"));  // known addresses are still limited
}

}  // namespace
}  // namespace nabix::middlewares
