#include "cmd/server/lifecycle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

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
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    held.Release();
  });
  auto start = std::chrono::steady_clock::now();
  WaitForPortAvailable(address, 50, 20ms);
  auto waited = std::chrono::steady_clock::now() - start;
  releaser.join();
  EXPECT_GE(waited, 80ms);
  EXPECT_LT(waited, 900ms);  // far below the 50 tries it was allowed
}

TEST(WaitForPortAvailable, GivesUpAfterTheLastTry) {
  HeldPort held;
  const std::string address = "127.0.0.1:" + std::to_string(held.port);
  auto start = std::chrono::steady_clock::now();
  WaitForPortAvailable(address, 3, 10ms);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 30ms);
  EXPECT_LT(waited, 2s);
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

}  // namespace
}  // namespace nabix::server
