#include "internal/web/middlewares/logger.h"
#include <atomic>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/web/middlewares/real_ip.h"
#include "tests/support/gate.h"
#include "tests/support/log_capture.h"

namespace nabix::middlewares {
namespace {

class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.use_filter(http::Recover());
    app_.use_filter(RequestLogger(log_, addresses_));
    app_.get("/health", [](http::Context& ctx) { ctx.text(200, "ok"); });
    app_.get("/slow", [](http::Context& ctx) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      ctx.text(201, "done");
    });
    app_.get("/boom", [](http::Context&) -> void { throw std::runtime_error("boom"); });
    app_.on_error(404, [](http::Context& ctx) { ctx.text(404, "not found page"); });
  }

  // The access lines written while serving `req`.
  std::vector<std::string> Serve(http::LocalRequest req) {
    const size_t before = capture_.Size();
    app_.serve_local(req);
    log_.Flush();
    std::vector<std::string> lines = capture_.Lines();
    std::vector<std::string> access;
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i].find("[INFO] ") != std::string::npos) access.push_back(lines[i]);
    }
    return access;
  }

  static http::LocalRequest Get(std::string target) {
    http::LocalRequest r;
    r.target = std::move(target);
    return r;
  }

  testsupport::LogCapture capture_;
  const ClientAddress addresses_ = ClientAddress::Parse({"10.0.0.0/8"}).value();
  AccessLog log_;
  http::App app_;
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

// The time texts are kept per thread for one second: lines written by
// several threads at once, across the change of a second, each carry the
// second they were written in, and their own minute is that second's.
TEST_F(AccessLogTest, TimeFollowsTheClockOnEveryThread) {
  using namespace std::chrono_literals;
  // Start late in a second, so the run crosses into the next one soon.
  while (std::chrono::system_clock::now().time_since_epoch() % 1s < 900ms) {
    std::this_thread::sleep_for(5ms);
  }
  struct Sent {
    std::time_t before, after;
  };
  constexpr int kThreads = 4;
  std::vector<std::vector<Sent>> sent(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &sent] {
      const std::time_t first = std::time(nullptr);
      int after_change = 0;
      for (int i = 0; after_change < 10; ++i) {
        Sent s;
        s.before = std::time(nullptr);
        app_.serve_local(Get(fmt::format("/health?t={}&i={}", t, i)));
        s.after = std::time(nullptr);
        sent[t].push_back(s);
        if (s.before > first) ++after_change;
        std::this_thread::sleep_for(100us);
      }
    });
  }
  for (auto& th : threads) th.join();
  log_.Flush();

  const std::regex rest(R"(^127\.0\.0\.1 GET /health\?t=(\d+)&i=(\d+)$)");
  std::vector<std::set<int64_t>> seconds(kThreads);
  size_t checked = 0;
  for (const std::string& line : capture_.Lines()) {
    std::smatch m, r;
    if (!std::regex_match(line, m, kLine)) continue;
    const std::string tail = m[5];
    ASSERT_TRUE(std::regex_match(tail, r, rest)) << line;
    const int t = std::stoi(r[1]), i = std::stoi(r[2]);
    ASSERT_LT(t, kThreads);
    ASSERT_LT(static_cast<size_t>(i), sent[t].size());
    auto written =
        timefmt::ParseInLocation("2006/01/02 15:04:05", line.substr(0, 19), timefmt::LocalZone());
    ASSERT_TRUE(written.ok()) << line;
    EXPECT_GE(written->Unix(), sent[t][i].before) << line;
    EXPECT_LE(written->Unix(), sent[t][i].after) << line;
    EXPECT_EQ(m[2], m[1]) << line;
    seconds[t].insert(written->Unix());
    ++checked;
  }
  size_t want = 0;
  for (int t = 0; t < kThreads; ++t) {
    want += sent[t].size();
    EXPECT_GE(seconds[t].size(), 2u) << "thread " << t;
  }
  EXPECT_EQ(checked, want);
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

// Lines from several threads: every line arrives once, each thread's in the
// order it queued them.
TEST(AccessLogWriter, KeepsEveryLineInOrder) {
  testsupport::LogCapture capture;
  AccessLog log({.gather = std::chrono::milliseconds(1)});
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.Append(fmt::format("t{} {}\n", t, i));
    });
  }
  for (auto& th : threads) th.join();
  log.Flush();
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : capture.Lines()) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d\n", &t, &i), 2) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
  EXPECT_EQ(log.dropped(), 0u);
}

// Stop while threads still append: every line arrives once, in its
// thread's order, whether it was queued before the last batch or written
// directly after it.
TEST(AccessLogWriter, StopWhileThreadsAppendLosesNoLine) {
  testsupport::LogCapture capture;
  AccessLog log({.gather = std::chrono::milliseconds(1)});
  constexpr int kThreads = 4, kLines = 2000;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, &started, t] {
      for (int i = 0; i < kLines; ++i) {
        log.Append(fmt::format("t{} {}\n", t, i));
        if (i == kLines / 4) ++started;
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  log.Stop();
  for (auto& th : threads) th.join();
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : capture.Lines()) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d\n", &t, &i), 2) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

// A sink that holds the writer, as a blocked standard error would.
class BlockedSink {
 public:
  BlockedSink() {
    log::SetSinkForTesting([this](std::string_view line) {
      gate_.Arrive();
      gate_.Wait();
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~BlockedSink() { log::SetSinkForTesting(nullptr); }
  testsupport::Gate& gate() { return gate_; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  testsupport::Gate gate_;
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

TEST(AccessLogWriter, BlockedOutputDropsAndCountsInsteadOfWaiting) {
  BlockedSink sink;
  // Room for three 10-byte lines.
  AccessLog log({.max_queued_bytes = 30,
                 .max_wait = std::chrono::milliseconds(1),
                 .gather = std::chrono::milliseconds(0)});
  log.Append("line 0000\n");
  ASSERT_TRUE(sink.gate().WaitArrived(1));  // the writer is stuck on it
  for (int i = 1; i <= 10; ++i) log.Append(fmt::format("line {:04}\n", i), i % 2 == 0);
  // Every call above returned although nothing more could be written.
  EXPECT_EQ(log.dropped(), 7u);
  sink.gate().Open();
  log.Stop();
  std::vector<std::string> want = {"line 0000\n", "line 0001\n", "line 0002\n", "line 0003\n"};
  std::vector<std::string> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines.back().ends_with("[AccessLog] Dropped 7 lines: the log could not keep up\n"))
      << lines.back();
  lines.pop_back();
  EXPECT_EQ(lines, want);
}

TEST(AccessLogWriter, StopWritesWhatIsQueuedThenWritesDirectly) {
  testsupport::LogCapture capture;
  AccessLog log({.gather = std::chrono::seconds(30)});  // only Stop ends the wait
  log.Append("a\nb\n");
  log.Stop();
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"a\n", "b\n"}));
  log.Append("c\n");
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"a\n", "b\n", "c\n"}));
  log.Stop();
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
