#include "internal/web/middlewares/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/web/middlewares/real_ip.h"

namespace nabix::middlewares {
namespace {

class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
    app_.use_filter(http::Recover());
    app_.use_filter(RequestLogger());
    app_.get("/health", [](http::Context& ctx) { ctx.text(200, "ok"); });
    app_.get("/slow", [](http::Context& ctx) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      ctx.text(201, "done");
    });
    app_.get("/boom", [](http::Context&) -> void { throw std::runtime_error("boom"); });
    app_.on_error(404, [](http::Context& ctx) { ctx.text(404, "not found page"); });
  }
  void TearDown() override {
    log::SetSinkForTesting({});
    ASSERT_TRUE(SetTrustedProxies({}).ok());
  }

  // The access lines written while serving `req`.
  std::vector<std::string> Serve(http::LocalRequest req) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.clear();
    }
    app_.serve_local(req);
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> access;
    for (const std::string& l : lines_) {
      if (l.find("[INFO] ") != std::string::npos) access.push_back(l);
    }
    return access;
  }

  static http::LocalRequest Get(std::string target) {
    http::LocalRequest r;
    r.target = std::move(target);
    return r;
  }

  http::App app_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// "<log prefix> [INFO] <YYYY/MM/DD HH:MM> <status> <duration> <rest>"
const std::regex kLine(
    R"(^(\d{4}/\d\d/\d\d \d\d:\d\d):\d\d \[INFO\] (\d{4}/\d\d/\d\d \d\d:\d\d) (\d{3}) (\S+) (.*)\n$)");

TEST_F(AccessLogTest, LineFormat) {
  auto lines = Serve(Get("/slow?x=1&y=%20"));
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  // The doubled time: the process log's own prefix, then ours to the minute
  // (the two may differ only across a minute boundary).
  EXPECT_EQ(m[3], "201");
  auto elapsed = timefmt::ParseDuration(m[4].str());
  ASSERT_TRUE(elapsed.ok()) << m[4];
  EXPECT_GE(*elapsed, std::chrono::milliseconds(3));
  EXPECT_TRUE(m[4].str().ends_with("ms")) << m[4];
  EXPECT_EQ(m[5], "127.0.0.1 GET /slow?x=1&y=%20");
  // Ours is taken first, so it is never later than the log's own.
  EXPECT_TRUE(m[2] == m[1] || m[2].str() < m[1].str()) << lines[0];
}

TEST_F(AccessLogTest, DurationInGoForm) {
  auto lines = Serve(Get("/health"));
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  // A fast request: nanoseconds or microseconds ("µs", U+00B5), never a bare
  // number.
  EXPECT_TRUE(std::regex_match(m[4].str(), std::regex(R"(^\d+(\.\d+)?(ns|µs|ms)$)"))) << m[4];
  EXPECT_EQ(m[3], "200");
}

TEST_F(AccessLogTest, LogsNotFoundAndFilterAnswers) {
  auto lines = Serve(Get("/missing"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 404 "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" 127.0.0.1 GET /missing\n")) << lines[0];

  app_.use_filter([](http::Context& ctx, http::Next next) {
    if (ctx.path() == "/filtered") return ctx.redirect(301, "/health");
    next();
  });
  lines = Serve(Get("/filtered"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 301 "), std::string::npos) << lines[0];
}

TEST_F(AccessLogTest, FaultPassesWithoutLine) { EXPECT_TRUE(Serve(Get("/boom")).empty()); }

TEST_F(AccessLogTest, CDNPeerInParentheses) {
  ASSERT_TRUE(SetTrustedProxies({"10.0.0.0/8"}).ok());
  http::LocalRequest req = Get("/health");
  req.remote_addr = "10.0.0.5:3333";
  req.headers = {{"CF-Connecting-IP", "203.0.113.9"}};
  auto lines = Serve(req);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" 203.0.113.9 (CDN:10.0.0.5) GET /health\n")) << lines[0];

  req.headers = {{"CF-Connecting-IP", "10.0.0.5"}};  // equal to the peer
  lines = Serve(req);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" 10.0.0.5 GET /health\n")) << lines[0];

  req.remote_addr = "192.0.2.1:1";  // untrusted: header ignored
  req.headers = {{"CF-Connecting-IP", "203.0.113.9"}};
  lines = Serve(req);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" 192.0.2.1 GET /health\n")) << lines[0];
}

TEST_F(AccessLogTest, PreviewTokenRedacted) {
  auto lines = Serve(Get("/health?_preview_token=eyJhbGciOi.x.y&a=1"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" GET /health?_preview_token=***&a=1\n")) << lines[0];
  EXPECT_EQ(lines[0].find("eyJ"), std::string::npos);
}

TEST(RedactURI, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"/p?a=1", "/p?a=1"},
      {"/p?_preview_token=abc", "/p?_preview_token=***"},
      {"/p?a=1&_preview_token=abc&_preview_token=def&b=2",
       "/p?a=1&_preview_token=***&_preview_token=***&b=2"},
      {"/p?%5Fpreview_token=abc", "/p?%5Fpreview_token=***"},  // escaped key
      {"/p?_preview_token=", "/p?_preview_token=***"},
      {"/p?_preview_token", "/p?_preview_token"},  // no value to hide
      {"/p?x_preview_token=abc", "/p?x_preview_token=abc"},
      {"/p?_studio_preview=1&&", "/p?_studio_preview=1&&"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURI(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace nabix::middlewares
