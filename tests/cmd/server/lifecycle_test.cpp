#include "cmd/server/lifecycle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/http/server.h"

namespace nabix::server {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownQueue, HoldsOneRequestAndNeverBlocks) {
  ShutdownQueue q;
  EXPECT_FALSE(q.Pending());
  EXPECT_FALSE(q.WaitFor(1ms));
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { q.Request(); });
  for (auto& t : callers) t.join();
  EXPECT_TRUE(q.Pending());
  EXPECT_TRUE(q.WaitFor(0ms));
}

TEST(ShutdownQueue, WakesAWaiter) {
  ShutdownQueue q;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    q.Request();
  });
  EXPECT_TRUE(q.WaitFor(5s));
  t.join();
}

// Holds a listening socket on a free loopback port.
struct HeldPort {
  int fd = -1;
  uint16_t port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  void Release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HeldPort() { Release(); }
};

TEST(WaitForPortAvailable, ReturnsOnceThePortIsFree) {
  HeldPort held;
  const std::string address = "127.0.0.1:" + std::to_string(held.port);
  std::atomic<bool> releasing{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);  // a few tries find it taken
    releasing = true;
    held.Release();
  });
  // A minute of tries, so that no delay of the releaser uses them up.
  auto start = std::chrono::steady_clock::now();
  WaitForPortAvailable(address, 3000, 20ms);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(releasing.load());  // not while the port was held
  releaser.join();
  EXPECT_LT(waited, 30s);  // far below the tries it was allowed
}

TEST(WaitForPortAvailable, GivesUpAfterTheLastTry) {
  HeldPort held;
  const std::string address = "127.0.0.1:" + std::to_string(held.port);
  auto start = std::chrono::steady_clock::now();
  WaitForPortAvailable(address, 3, 10ms);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 30ms);
  EXPECT_LT(waited, 20s);  // neither endless tries nor pauses in seconds
}

TEST(DoneSignal, ReleasesTheWaiter) {
  DoneSignal done;
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    done.Wait();
    passed = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(passed);
  done.Raise();
  waiter.join();
  EXPECT_TRUE(passed);
}

// The stop tests run in a child process, which must end by itself. Should it
// hang instead, the alarm ends it (and the test fails) rather than the run.
constexpr unsigned kChildAlarmSeconds = 120;

// Serves one route that never returns, asks for it, and sends SIGTERM once
// the handler runs; the rest of the stop is `stop_rest`. Returns only when
// the stop let it (then the App's destructor would wait for the handler).
void ServeAStuckRequestThenStop(StopLimits limits, std::function<bool()> stop_rest) {
  ::alarm(kChildAlarmSeconds);
  BlockStopSignals();
  StopDeadline deadline;
  http::App app(http::ServerOptions{.io_threads = 1, .worker_threads = 2, .compute_threads = 1});
  std::promise<void> entered;
  std::promise<void> never;
  std::shared_future<void> forever = never.get_future().share();
  app.get("/stuck", [&](http::Context&) {
    entered.set_value();
    forever.wait();
  });
  std::thread client([&] {
    while (app.port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(app.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::_Exit(3);
    const std::string request = "GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    entered.get_future().wait();
    ::kill(::getpid(), SIGTERM);
  });
  client.detach();
  ShutdownQueue queue;
  const StopReport report = Serve(app, "127.0.0.1:0", queue, limits, deadline, stop_rest);
  EndIfWorkLeftRunning(report);
}

// A request still running at the HTTP deadline is left behind: the rest of
// the stop runs, and the process ends with status 0 instead of waiting for
// the request in the destructors.
TEST(StopTest, ARequestThatNeverEndsDoesNotKeepTheProcessAlive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeAStuckRequestThenStop(
                  {.http = std::chrono::milliseconds(50), .whole = std::chrono::seconds(600)},
                  [] {
                    std::fputs("rest of the stop ran\n", stderr);
                    return false;
                  }),
              ::testing::ExitedWithCode(0),
              "HTTP shutdown error: context deadline exceeded\n.*rest of the stop ran\n.*"
              "Server stopped successfully");
}

// A later step that waits for ever (a script that ignores its allowance) is
// cut off by the stop's deadline, with a "Fatal:" line and status 1.
TEST(StopTest, AStopPastItsDeadlineEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeAStuckRequestThenStop(
                  {.http = std::chrono::milliseconds(50), .whole = std::chrono::milliseconds(300)},
                  [] {
                    std::promise<void> never;
                    never.get_future().wait();
                    return false;
                  }),
              ::testing::ExitedWithCode(1), "Fatal: shut-down did not finish within 300ms");
}

}  // namespace
}  // namespace nabix::server
