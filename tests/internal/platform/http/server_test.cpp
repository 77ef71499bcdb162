// The server over loopback: keep-alive, HTTP/1.0, 100-continue, limits,
// streamed answers, vanishing clients and the graceful stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "internal/platform/context/context.h"
#include "internal/platform/http/server.h"
#include "tests/internal/platform/http/raw_client.h"

namespace nabix::http {
namespace {

using testing::Fetch;
using testing::RawClient;
using namespace std::chrono_literals;

// A one-shot gate a handler can wait on.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    app = std::make_unique<App>(options);
    Register(*app);
    ASSERT_TRUE(app->start("127.0.0.1:0").ok());
    port = app->port();
  }
  virtual void Register(App& a) {
    a.get("/hello", [](Context& c) { c.text(200, "hello " + c.remote_addr().substr(0, 9)); });
    a.post("/echo", [](Context& c) {
       Result<std::string> b = c.body();
       if (!b.ok()) return c.text(400, b.error().message());
       c.text(200, std::to_string(b->size()) + ":" + b->substr(0, 8));
     }).body_limit(1 << 20);
    a.post("/small", [](Context& c) {
       Result<std::string> b = c.body();
       c.text(b.ok() ? 200 : 400, b.ok() ? *b : "bad");
     }).body_limit(16);
  }
  void TearDown() override {
    if (app) app->shutdown(1s);
  }
  std::unique_ptr<App> app;
  uint16_t port = 0;
};

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Start();
  RawClient c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r1 = c.read_response();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "hello 127.0.0.1");
  EXPECT_EQ(r1->header("content-length"), "15");
  EXPECT_FALSE(r1->header("date").empty());
  EXPECT_EQ(r1->header("connection"), "");

  // Two requests in one write come back in order on the same connection.
  ASSERT_TRUE(
      c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
             "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r2 = c.read_response();
  auto r3 = c.read_response();
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(r2->body, "3:abc");
  EXPECT_EQ(r3->status, 404);

  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto r4 = c.read_response();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->header("connection"), "close");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerTest, Http10) {
  Start();
  {
    RawClient c(port);
    ASSERT_TRUE(c.send("GET /hello HTTP/1.0\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    RawClient c(port);
    ASSERT_TRUE(c.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("connection"), "keep-alive");
    ASSERT_TRUE(c.send("GET /hello HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(c.read_response());
  }
}

TEST_F(ServerTest, HeadSendsLengthWithoutBody) {
  Start();
  RawClient c(port);
  ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.read_response(/*head_request=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-length"), "15");
  // Had a body been sent, it would be read as the next status line.
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, ExpectContinueAfterRoutingAndLimit) {
  Start();
  std::string body(200000, 'x');
  {
    RawClient c(port);
    ASSERT_TRUE(
        c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n"));
    auto interim = c.read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send(body));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "200000:xxxxxxxx");
  }
  {
    // Over the route's limit: 413 at once, no 100, connection closed.
    RawClient c(port);
    ASSERT_TRUE(c.send(
        "POST /small HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->header("connection"), "close");
  }
  {
    // No route: answered without asking for the body, then closed.
    RawClient c(port);
    ASSERT_TRUE(c.send(
        "POST /nothing HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->header("connection"), "close");
  }
}

TEST_F(ServerTest, BodyLimits) {
  Start();
  {
    // A declared length over the limit is refused while the client still sends.
    RawClient c(port);
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n"));
    c.send(std::string(300000, 'y'));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    // A chunked body found too large while the handler reads it.
    RawClient c(port);
    ASSERT_TRUE(
        c.send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->header("connection"), "close");
  }
  {
    // Within the limit, chunked works and the connection stays.
    RawClient c(port);
    ASSERT_TRUE(
        c.send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5\r\nhello\r\n0\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.read_response());
  }
  {
    // An unread body within bounds is skipped; the next request is served.
    RawClient c(port);
    ASSERT_TRUE(c.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
    auto r = c.read_response();  // 404: POST has no route
    ASSERT_TRUE(r);
    ASSERT_TRUE(c.send(std::string(100000, 'z')));
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next = c.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(ServerTest, RefusedBeforeAnyFilter) {
  Start();
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET /%2e%2e/x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /a/%00 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GARBAGE\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    auto r = Fetch(port, c.request);
    ASSERT_TRUE(r) << c.request.substr(0, 30);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 30);
    EXPECT_EQ(r->header("connection"), "close");
  }
}

TEST(ServerAddressTest, AllInterfacesAndMappedPeers) {
  App app;
  std::string peer;
  app.get("/", [&peer](Context& c) { peer = c.remote_addr(); });
  ASSERT_TRUE(app.start(":0").ok());
  ASSERT_TRUE(Fetch(app.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reached over IPv4 on a dual-stack socket: shown dotted, not ::ffff:.
  EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u) << peer;

  // The port is taken now.
  Error err = ProbeListen(":" + std::to_string(app.port()));
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("address already in use"), std::string::npos) << err.message();
  App other;
  EXPECT_TRUE(other.start(":" + std::to_string(app.port())));
  EXPECT_TRUE(app.shutdown(1s).ok());
  EXPECT_TRUE(app.wait().ok());
}

TEST(ServerWorkersTest, IdleConnectionHoldsNoWorker) {
  ServerOptions options;
  options.worker_threads = 1;
  App app(options);
  app.get("/", [](Context& c) { c.text(200, "ok"); });
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());
  RawClient idle(app.port());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());
  // The only worker must be free for another client.
  auto r = Fetch(app.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ServerTimeoutTest, IdleAndHeaderDeadlines) {
  ServerOptions options;
  options.idle_timeout = 150ms;
  options.header_timeout = 150ms;
  App app(options);
  app.get("/", [](Context& c) { c.text(200, "ok"); });
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());
  {
    RawClient c(app.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(c.read_response());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  {
    RawClient c(app.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost"));  // never finishes the header
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST(ServerStreamTest, ChunksArriveAsFlushedAndClientGoneIsSeen) {
  App app;
  Gate second;
  std::promise<std::chrono::milliseconds> gone_after;
  app.get("/events", [&](Context& c) {
    c.set_content_type("text/event-stream");
    c.set_header("Cache-Control", "no-cache");
    c.set_header("X-Accel-Buffering", "no");
    ASSERT_TRUE(c.stream().ok());
    c.write_chunk("data: 1\n\n");
    c.flush();
    second.wait();
    c.write_chunk("data: 2\n\n");
    c.flush();
  });
  app.get("/watch", [&](Context& c) {
    c.write_chunk("data: start\n\n");
    c.flush();
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 5s) {
      if (c.client_gone()) break;
      std::this_thread::sleep_for(10ms);
    }
    bool gone = c.client_gone();
    bool write_ok = c.write_chunk("data: late\n\n") && c.flush();
    gone_after.set_value(gone && !write_ok ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - t0)
                                           : std::chrono::milliseconds(-1));
  });
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());

  RawClient c(app.port());
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head;
  ASSERT_TRUE(c.read_until("\r\n\r\n", &head));
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  std::string first;
  ASSERT_TRUE(c.read_until("data: 1\n\n\r\n", &first));  // before the handler ends
  second.open();
  std::string rest;
  ASSERT_TRUE(c.read_until("0\r\n\r\n", &rest));
  EXPECT_NE(rest.find("data: 2\n\n"), std::string::npos);

  RawClient w(app.port());
  ASSERT_TRUE(w.send("GET /watch HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string started;
  ASSERT_TRUE(w.read_until("data: start", &started));
  w.reset();
  auto future = gone_after.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  std::chrono::milliseconds ms = future.get();
  EXPECT_GE(ms.count(), 0) << "client_gone or write_chunk missed the reset";
  EXPECT_LT(ms.count(), 1000);
}

TEST(ServerStreamTest, HeadOfAStreamSendsNoChunks) {
  App app;
  app.get("/stream", [](Context& c) {
    c.write_chunk("data: 1\n\n");
    c.flush();
  });
  app.get("/next", [](Context& c) { c.text(200, "next"); });
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());
  RawClient c(app.port());
  ASSERT_TRUE(c.send("HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.read_response(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  ASSERT_TRUE(c.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status_line.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(next->body, "next");
}

TEST(ServerStopTest, GracefulStopLetsRunningRequestsFinish) {
  App app;
  Gate entered, release;
  app.get("/slow", [&](Context& c) {
    entered.open();
    release.wait();
    c.text(200, "finished");
  });
  app.get("/fast", [](Context& c) { c.text(200, "fast"); });
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());
  uint16_t port = app.port();

  RawClient idle(port);
  ASSERT_TRUE(idle.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());

  RawClient busy(port);
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait());

  std::future<Error> stopped = std::async(std::launch::async, [&] { return app.shutdown(5s); });
  std::future<Error> waited = std::async(std::launch::async, [&] { return app.wait(); });

  // The listening socket is released while the request still runs.
  bool port_free = false;
  for (int i = 0; i < 100 && !port_free; ++i) {
    port_free = ProbeListen("127.0.0.1:" + std::to_string(port)).ok();
    if (!port_free) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(port_free);
  // The idle keep-alive connection is closed at once.
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);

  release.open();
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->header("connection"), "close");
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().ok());
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waited.get().ok());
  EXPECT_TRUE(app.shutdown(1s).ok());  // a second call returns at once
}

TEST(ServerStopTest, DeadlineClosesWhatStillRuns) {
  App app;
  Gate entered;
  std::atomic<bool> handler_saw_gone{false};
  app.get("/stream", [&](Context& c) {
    c.write_chunk("tick\n");
    c.flush();
    entered.open();
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 5s) {
      if (!c.write_chunk("tick\n") || !c.flush()) {
        handler_saw_gone = true;
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());
  RawClient c(app.port());
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait());
  auto t0 = std::chrono::steady_clock::now();
  Error err = app.shutdown(200ms);
  EXPECT_TRUE(errors::Is(err, ctx::ErrDeadlineExceeded)) << err.message();
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  std::string all;
  c.read_to_close(&all);
  EXPECT_EQ(all.find("0\r\n\r\n"), std::string::npos);  // cut off, no last chunk
  for (int i = 0; i < 200 && !handler_saw_gone; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(handler_saw_gone);
}

}  // namespace
}  // namespace nabix::http
