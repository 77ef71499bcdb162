// The server over loopback: keep-alive, HTTP/1.0, 100-continue, limits,
// streamed answers, vanishing clients and the graceful stop.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/http/files.h"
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
  // The flag is set under the mutex, so a waiter that has just seen it false is already asleep in
  // wait_for when the notice comes. Nothing clears it again: a wait that begins after open returns
  // at once.
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns true once the gate is open and false when the limit runs out first. Tests assert on
  // that result, while handlers mostly ignore it, so a test that fails before opening its gate
  // does not leave a handler blocked for good.
  bool wait(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Tests call Start themselves rather than relying on SetUp, so options can be passed before the
// server exists. Routes come from Register, which a derived fixture can replace.
class ServerTest : public ::testing::Test {
 protected:
  // Routes must be in place before start. Port 0 asks the system for a free port, so the real
  // number can be read from the app only afterwards.
  void Start(ServerOptions options = {}) {
    app = std::make_unique<App>(options);
    Register(*app);
    ASSERT_TRUE(app->start("127.0.0.1:0").ok());
    port = app->port();
  }
  virtual void Register(App& a) {
    a.get("/hello", [](Context& c) { c.text(200, "hello " + c.remote_addr().substr(0, 9)); });
    // Answers with the body's size and its first 8 bytes, which proves a large body arrived
    // without sending it back: 200000 times 'x' gives "200000:xxxxxxxx". The limit is 1 << 20, or
    // 1048576 bytes.
    a.post("/echo", [](Context& c) {
       Result<std::string> b = c.body();
       if (!b.ok()) return c.text(400, b.error().message());
       c.text(200, std::to_string(b->size()) + ":" + b->substr(0, 8));
     }).body_limit(1 << 20);
    // With a limit of 16, a 17-byte body is one too many. The handler's own failure status is 400,
    // while the tests expect 413 for an oversized body, so the two refusals cannot be confused.
    a.post("/small", [](Context& c) {
       Result<std::string> b = c.body();
       c.text(b.ok() ? 200 : 400, b.ok() ? *b : "bad");
     }).body_limit(16);
    // The handler would answer 500 on a failed read and the route's own over-limit answer is 400,
    // so a 400 with the JSON body can have come only from body_limit_answer.
    a.post("/small-own",
           [](Context& c) {
             Result<std::string> b = c.body();
             c.text(b.ok() ? 200 : 500, b.ok() ? *b : "bad");
           })
        .body_limit(16)
        .body_limit_answer(400, "application/json; charset=utf-8", R"({"message":"too big"})");
  }
  // The pointer is null when a test never called Start or has already reset the app.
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
  // HTTP/1.1 connections persist by default, so the answer has no need to say so.
  EXPECT_EQ(r1->header("connection"), "");

  // Two requests in one write come back in order on the same connection.
  ASSERT_TRUE(
      c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
             "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Content-Length 3 must end the first body right after "abc"; reading further would swallow the
  // start of the GET that came in the same write. The 404 must leave the connection usable, since
  // the next request goes over it too.
  auto r2 = c.read_response();
  auto r3 = c.read_response();
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(r2->body, "3:abc");
  EXPECT_EQ(r3->status, 404);

  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto r4 = c.read_response();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->header("connection"), "close");
  // The client asked for the close, so the server must really end the connection and not just
  // announce it.
  EXPECT_TRUE(c.closed_by_peer());
}

// A body handed over whole (write of a std::string&&) goes out as written,
// whatever the connection's earlier answers left in its buffers: larger and
// smaller than the last, after bytes written before it, and empty.
TEST(ServerBodyTest, HandedOverBodiesKeepTheirBytesOnOneConnection) {
  App app;
  // The fill letter depends on the size, so bytes left from an earlier answer show up as wrong
  // content: 10 gives 'k', 70000 gives 'i' (70000 % 26 = 8) and 100000 gives 'e' (100000 % 26 =
  // 4).
  app.get("/sized/{n:uint}", [](Context& c) {
    const std::size_t n = static_cast<std::size_t>(c.param_uint("n").value_or(0));
    // A byte written first means the moved string meets an answer that already has content, so it
    // must be appended and cannot simply take the place of the body.
    if (c.query("lead") == "1") c.write("<");
    std::string body(n, static_cast<char>('a' + n % 26));
    c.write(std::move(body));
  });
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());
  // The order matters, because each answer follows the leftovers of the one before: large then
  // small, the same size without and with a lead, then empty. The case {0, true} must give "<"
  // with length 1, and {0, false} a length of 0.
  struct Case {
    std::size_t size;
    bool lead;
  } cases[] = {{100000, false}, {10, false},   {70000, false}, {70000, true},
               {65536, false},  {1, true},     {2000, false},  {0, false},
               {0, true},       {90000, true}, {3, false}};
  // One client serves the whole loop; a new connection per case would start with fresh buffers and
  // test nothing about reuse.
  RawClient c(app.port());
  ASSERT_TRUE(c.connected());
  for (const Case& k : cases) {
    ASSERT_TRUE(c.send("GET /sized/" + std::to_string(k.size) + (k.lead ? "?lead=1" : "") +
                       " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r) << k.size;
    const std::string want =
        (k.lead ? "<" : "") + std::string(k.size, static_cast<char>('a' + k.size % 26));
    EXPECT_EQ(r->body.size(), want.size()) << k.size << (k.lead ? " with a lead" : "");
    // Compared inside EXPECT_TRUE so that a mismatch does not print bodies of up to 100000 bytes.
    EXPECT_TRUE(r->body == want) << k.size << (k.lead ? " with a lead" : "");
    EXPECT_EQ(r->header("content-length"), std::to_string(want.size())) << k.size;
  }
  app.shutdown(1s);
}

// HTTP/1.0 reverses the default: the connection closes unless the client asks to keep it. These
// requests also carry no Host, which that version does not require.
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
    // A 1.0 client cannot assume persistence, so the server has to confirm it in the answer. The
    // second request then proves the connection really stayed open.
    EXPECT_EQ(r->header("connection"), "keep-alive");
    ASSERT_TRUE(c.send("GET /hello HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(c.read_response());
  }
}

// Only a GET route exists for /hello, so HEAD has to be served from it, with the length the GET
// would have had (15).
TEST_F(ServerTest, HeadSendsLengthWithoutBody) {
  Start();
  RawClient c(port);
  ASSERT_TRUE(c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The flag tells the client that no body follows, or it would wait for the 15 bytes the header
  // declares.
  auto r = c.read_response(/*head_request=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-length"), "15");
  // Had a body been sent, it would be read as the next status line.
  ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// The server may send 100 only once it knows it wants the body, so the route lookup and the limit
// check have to come first.
TEST_F(ServerTest, ExpectContinueAfterRoutingAndLimit) {
  Start();
  // 200000 bytes stay below the /echo limit of 1048576, so this request earns its 100.
  std::string body(200000, 'x');
  {
    RawClient c(port);
    ASSERT_TRUE(
        c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n"));
    // The body is held back until the interim answer is read, as a real client would do. A server
    // that waited for the body first would stall here.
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
    // The first thing read is the 413, which shows that no 100 came before it.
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
    // After a final answer in place of 100, a client may or may not still send its body. Closing
    // spares the server from guessing whether the next bytes are body or a new request.
    EXPECT_EQ(r->header("connection"), "close");
  }
}

// An oversized body can be noticed at three different moments, and the answer set by
// body_limit_answer must come out the same from each of them.
TEST_F(ServerTest, ARoutesOwnAnswerReplacesEveryOverLimitRefusal) {
  Start();
  const std::string chunked =
      "POST /small-own HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: "a" is 10, so two such chunks make 20 bytes against a limit of
  // 16. The last case announces the largest 64-bit number and sends only 2 bytes, so the refusal
  // must rest on the announced size.
  const std::string cases[] = {
      // declared, refused before the body is read
      "POST /small-own HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n",
      // found while the handler reads it
      chunked + "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
      // a chunk announced beyond what is left
      chunked + "ffffffffffffffff\r\nab",
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
    RawClient c(port);
    ASSERT_TRUE(c.send(request));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->body, R"({"message":"too big"})");
    // The unread rest of the body makes the stream useless for another request, so the custom
    // answer must close the connection just as the plain 413 does.
    EXPECT_EQ(r->header("connection"), "close");
  }
}

TEST_F(ServerTest, BodyLimits) {
  Start();
  {
    // A declared length over the limit is refused while the client still sends.
    RawClient c(port);
    // 5000000 is above the 1048576 allowed for /echo, so the header alone decides.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n"));
    // The result is left unchecked, because the server may have answered and closed before it
    // takes all 300000 bytes. What counts is that the client can still read the 413.
    c.send(std::string(300000, 'y'));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    // A chunked body found too large while the handler reads it.
    RawClient c(port);
    // Each chunk of 10 fits the limit of 16 by itself; the second brings the sum to 20. The count
    // therefore has to run across chunks.
    ASSERT_TRUE(
        c.send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->header("connection"), "close");
  }
  // In the second case 10 of 16 bytes are used, which leaves 6, and a chunk of 7 is announced.
  // Neither request is ever completed, so a server that waited for the announced bytes would not
  // answer.
  for (const char* chunks : {"ffffffffffffffff\r\nab", "a\r\n0123456789\r\n7\r\n"}) {
    // A chunk announced beyond what the limit leaves is refused at once,
    // before its bytes are waited for.
    SCOPED_TRACE(chunks);
    RawClient c(port);
    ASSERT_TRUE(c.send(
        std::string("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") +
        chunks));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->header("connection"), "close");
  }
  {
    // Within the limit, chunked works and the connection stays.
    RawClient c(port);
    // The follow-up GET works only if the zero chunk and its closing blank line were consumed
    // together with the body.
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
    // The 404 is sent while the 100000 body bytes are still to come. They must then be discarded
    // by count; otherwise the run of 'z' would be parsed as a request line.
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
  // In the first two targets the escapes decode to ".." and to a NUL byte, so the check has to
  // look at the decoded path. The third has no target or version, and the last carries a header
  // value of 9000 bytes, answered with 431.
  const std::vector<Case> cases = {
      {"GET /%2e%2e/x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /a/%00 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GARBAGE\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
  };
  // Messages show just the first 30 characters, since one of the requests is more than 9000 bytes
  // long.
  for (const Case& c : cases) {
    auto r = Fetch(port, c.request);
    ASSERT_TRUE(r) << c.request.substr(0, 30);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 30);
    EXPECT_EQ(r->header("connection"), "close");
  }
}

// An address without a host, such as ":0", listens on all interfaces. The handler stores the peer
// for the test, which reads it only after Fetch has returned with the answer.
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
  // An Error converts to true when it holds a failure, so this expects the probe to fail. The
  // second App below must fail on the same port in the same way.
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("address already in use"), std::string::npos) << err.message();
  App other;
  EXPECT_TRUE(other.start(":" + std::to_string(app.port())));
  EXPECT_TRUE(app.shutdown(1s).ok());
  // After a finished shutdown, wait must return with success and not block.
  EXPECT_TRUE(app.wait().ok());
}

// A keep-alive connection may stay open long after its last answer. If it kept its thread, as many
// idle clients as there are workers would stop the server; one worker makes that visible with one
// client.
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

// Blocking requests in a burst run all at once, up to worker_threads, on
// workers made for them; the rest wait in line.
TEST(ServerWorkersTest, ABurstOfBlockingRequestsGetsEveryWorker) {
  for (int workers : {1, 8}) {
    ServerOptions options;
    options.worker_threads = workers;
    App app(options);
    std::mutex mu;
    std::condition_variable cv;
    // inside counts the handlers running now, and most keeps the highest value it reached.
    int inside = 0, most = 0;  // guarded by mu
    app.get("/hold", [&](Context& c) {
      std::unique_lock lock(mu);
      most = std::max(most, ++inside);
      cv.notify_all();
      // Each waits until every worker holds a request.
      const bool all_in = cv.wait_for(lock, 60s, [&] { return most >= workers; });
      --inside;
      c.text(200, all_in ? "together" : "alone");
    });
    ASSERT_TRUE(app.start("127.0.0.1:0").ok());
    std::vector<std::unique_ptr<RawClient>> clients;
    // Two requests more than there are workers, so that something has to wait in line: 3 for one
    // worker, 10 for eight.
    for (int i = 0; i < workers + 2; ++i) {
      clients.push_back(std::make_unique<RawClient>(app.port()));
      ASSERT_TRUE(clients.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    for (auto& client : clients) {
      auto r = client->read_response();
      ASSERT_TRUE(r) << workers;
      EXPECT_EQ(r->body, "together") << workers;
    }
    std::lock_guard lock(mu);
    // Equality checks both sides: every worker was used, and the two extra requests did not push
    // the number above the limit.
    EXPECT_EQ(most, workers);
  }
}

// Two separate waits are covered: a connection between requests, and one whose header has begun
// but does not end. In both the client keeps its side open, so the close has to come from the
// server.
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
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    RawClient c(app.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost"));  // never finishes the header
    EXPECT_TRUE(c.closed_by_peer());
  }
}

// The first half shows that flushed chunks leave while the handler is still running, the second
// that a handler can find out its client is gone. Gates fix the order, so the result does not hang
// on timing.
TEST(ServerStreamTest, ChunksArriveAsFlushedAndClientGoneIsSeen) {
  App app;
  Gate second, reset_seen;
  std::promise<bool> gone_after;
  // The handler stops between its two chunks until the test has read the first. If flush merely
  // buffered, the test would not see "data: 1" before opening the gate.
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
    reset_seen.wait(30s);
    // The reset has reached the client side; the server's socket sees it
    // as soon as the kernel delivers it, which a poll loop waits for.
    auto t0 = std::chrono::steady_clock::now();
    // Polling stops at the first report of a lost client, or after 30 s, so a missed reset fails
    // the test and does not hang it.
    while (!c.client_gone() && std::chrono::steady_clock::now() - t0 < 30s) {
      std::this_thread::sleep_for(5ms);
    }
    bool gone = c.client_gone();
    // Writing or flushing to the lost client must report failure. If write_chunk already returns
    // false, flush is not called.
    bool write_ok = c.write_chunk("data: late\n\n") && c.flush();
    gone_after.set_value(gone && !write_ok);
  });
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());

  RawClient c(app.port());
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head;
  ASSERT_TRUE(c.read_until("\r\n\r\n", &head));
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  std::string first;
  // The extra "\r\n" is the end of the chunk itself, so the whole chunk has arrived.
  ASSERT_TRUE(c.read_until("data: 1\n\n\r\n", &first));  // before the handler ends
  second.open();
  std::string rest;
  // A chunk of size zero ends the body, and it comes only after the handler has returned.
  ASSERT_TRUE(c.read_until("0\r\n\r\n", &rest));
  EXPECT_NE(rest.find("data: 2\n\n"), std::string::npos);

  RawClient w(app.port());
  ASSERT_TRUE(w.send("GET /watch HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string started;
  ASSERT_TRUE(w.read_until("data: start", &started));
  // The connection is reset before the gate opens, so the handler starts to look for the loss
  // after it has happened on the client side.
  w.reset();
  reset_seen.open();
  auto future = gone_after.get_future();
  // 60 s covers both 30 s waits in the handler, so the promise is set before this gives up.
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(future.get()) << "client_gone or write_chunk missed the reset";
}

// The handler is the same for GET and HEAD and writes its chunk either way, so the server has to
// drop it.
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
  // Reusing the connection exposes any stray output: a sent chunk would begin with "9" for its 9
  // bytes, right where the next status line belongs.
  ASSERT_TRUE(c.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status_line.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(next->body, "next");
}

// A streamed head states what the connection does next, whatever
// Connection header the handler set.
TEST(ServerStreamTest, AStreamedHeadSaysWhetherTheConnectionStays) {
  App app;
  app.get("/stream", [](Context& c) {
    c.set_header("Connection", "keep-alive");
    c.write_chunk("data: 1\n\n");
    c.flush();
  });
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());
  // The handler sets keep-alive in every case, so the expected connection value shows when the
  // server has to overrule it.
  struct Case {
    const char* request;
    const char* connection;
    bool chunked;
    bool stays;
  };
  // HTTP/1.0 has no chunked coding, so a stream of unknown length can end only by closing. That is
  // why the last case gets "close" although the client asked for keep-alive.
  const Case cases[] = {
      {"GET /stream HTTP/1.1\r\nHost: x\r\n\r\n", "keep-alive", true, true},
      {"GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", true, false},
      {"GET /stream HTTP/1.0\r\n\r\n", "close", false, false},
      {"GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "close", false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    RawClient c(app.port());
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    // Exactly one Connection header: the server's must replace the handler's, not stand beside it.
    EXPECT_EQ(r->headers.count("connection"), 1u);
    EXPECT_EQ(r->header("connection"), tc.connection);
    EXPECT_EQ(r->chunked, tc.chunked);
    EXPECT_EQ(r->body, "data: 1\n\n");
    if (tc.stays) {
      ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto next = c.read_response();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "data: 1\n\n");
    } else {
      EXPECT_TRUE(c.closed_by_peer());
    }
  }
}

// During the stop a new connection, an idle one and a busy one are treated differently: the port
// is released, the idle client is closed, and the running request gets its answer.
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

  // A completed request turns this into an idle keep-alive connection.
  RawClient idle(port);
  ASSERT_TRUE(idle.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_response());

  RawClient busy(port);
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The stop must not begin until the handler is running, or there would be no request for it to
  // wait for.
  ASSERT_TRUE(entered.wait());

  // shutdown blocks until the slow request ends, and this thread is the one that lets it end, so
  // the call needs a thread of its own. wait runs on another to show that both return after the
  // same stop.
  std::future<Error> stopped = std::async(std::launch::async, [&] { return app.shutdown(5s); });
  std::future<Error> waited = std::async(std::launch::async, [&] { return app.wait(); });

  // The listening socket is released while the request still runs.
  bool port_free = false;
  // The stop begins on another thread at an unknown moment, so the port is tried up to 100 times
  // at 10 ms intervals, about one second in total.
  for (int i = 0; i < 100 && !port_free; ++i) {
    port_free = ProbeListen("127.0.0.1:" + std::to_string(port)).ok();
    if (!port_free) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(port_free);
  // The idle keep-alive connection is closed at once.
  EXPECT_TRUE(idle.closed_by_peer());
  // The slow handler is still held, so shutdown must still be waiting; a result within these 50 ms
  // would mean it gave up the request.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);

  release.open();
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  // The client did not ask for a close. The server announces it because no further request will be
  // served on this connection.
  EXPECT_EQ(r->header("connection"), "close");
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().ok());
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waited.get().ok());
  EXPECT_TRUE(app.shutdown(1s).ok());  // a second call returns at once
}

// This handler does not end by itself, so the 200 ms must run out. shutdown then cuts the
// connection and reports the deadline, and the handler learns of it from its failing writes.
TEST(ServerStopTest, DeadlineClosesWhatStillRuns) {
  App app;
  Gate entered, saw_gone;
  app.get("/stream", [&](Context& c) {
    c.write_chunk("tick\n");
    c.flush();
    // Opened after the flush, so the answer is already under way when the test calls shutdown.
    entered.open();
    // Until the stop cuts the connection; the test waits for that event.
    while (c.write_chunk("tick\n") && c.flush()) std::this_thread::sleep_for(5ms);
    saw_gone.open();
  });
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());
  RawClient c(app.port());
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered.wait());
  Error err = app.shutdown(200ms);
  EXPECT_TRUE(errors::Is(err, ctx::ErrDeadlineExceeded)) << err.message();
  EXPECT_EQ(err.message(), "context deadline exceeded");
  std::string all;
  c.read_to_close(&all);
  // Without the zero-size chunk the client can tell that the answer was cut off and not complete.
  EXPECT_EQ(all.find("0\r\n\r\n"), std::string::npos);  // cut off, no last chunk
  EXPECT_TRUE(saw_gone.wait(60s));
}

// ---- Hostile clients ----

// A few workers and routes that read bodies, as the sign-in route does.
class HostileClientTest : public ::testing::Test {
 protected:
  // Two workers whatever the caller passes, so that a handful of clients is enough to outnumber
  // them.
  void Start(ServerOptions options) {
    options.worker_threads = 2;
    app = std::make_unique<App>(options);
    app->get("/health", [](Context& c) { c.text(200, "ok"); });
    // Answers with the body's size, so a test can see that the body was complete by the time the
    // handler had read it.
    app->post("/login", [](Context& c) {
      Result<std::string> b = c.body();
      c.text(b.ok() ? 200 : 400, b.ok() ? std::to_string(b->size()) : b.error().message());
    });
    ASSERT_TRUE(app->start("127.0.0.1:0").ok());
    port = app->port();
  }
  void TearDown() override {
    if (app) app->shutdown(1s);
  }
  std::unique_ptr<App> app;
  uint16_t port = 0;
};

TEST_F(HostileClientTest, SlowBodiesHoldNoWorker) {
  Start({});
  // More slow senders than workers, each declaring a large body.
  std::vector<std::unique_ptr<RawClient>> slow;
  // Six requests against two workers, each sending 1 byte of the declared 100000. If a worker were
  // tied up waiting for a body, two of these would take them both and /health could not answer.
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(
        slow.back()->send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{"));
  }
  for (int i = 0; i < 3; ++i) {
    auto r = Fetch(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << "health did not answer while slow bodies arrive";
    EXPECT_EQ(r->status, 200);
  }
  // A body that does arrive is complete when its handler runs.
  ASSERT_TRUE(slow[0]->send(std::string(99999, 'x')));
  auto r = slow[0]->read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "100000");
}

TEST_F(HostileClientTest, BodyBelowItsRateOrPausingIsRefused408) {
  struct Case {
    const char* name;
    std::size_t rate;
    std::chrono::milliseconds grace;
    std::chrono::milliseconds pause;
  };
  // Each case leaves one rule able to fire. The first allows a pause of 60 s, so 3 bytes against a
  // minimum rate of 1024 must fail soon after the 200 ms grace. The second has a rate of 0, which
  // nothing can fall below, so the 200 ms pause decides.
  const Case cases[] = {
      {"below the minimum rate", 1024, 200ms, 60'000ms},
      {"a pause beyond the body time-out", 0, 0ms, 200ms},
  };
  for (const Case& tc : cases) {
    ServerOptions options;
    options.min_body_rate = tc.rate;
    options.body_rate_grace = tc.grace;
    options.body_timeout = tc.pause;
    Start(options);
    RawClient c(port);
    ASSERT_TRUE(c.send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc"));
    auto r = c.read_response();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 408) << tc.name;
    EXPECT_EQ(r->header("connection"), "close") << tc.name;
    EXPECT_EQ(r->body, "408 Request Timeout") << tc.name;
    EXPECT_TRUE(c.closed_by_peer()) << tc.name;
    // The loop starts a new server with other options each time, so the old one is stopped and
    // released first. TearDown then finds a null pointer and skips it.
    app->shutdown(1s);
    app.reset();
  }
}

// Two readers that disagree on where a body ends would take the following bytes for different
// things. Requests whose length is unclear are therefore refused outright and the connection is
// closed, so nothing after them is interpreted.
TEST_F(HostileClientTest, FramingAProxyMightReadOtherwiseIsRefused) {
  Start({});
  // Each is followed by a request that must never run.
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // The cases are codings other than chunked, chunked listed with another coding, the header given
  // twice, chunked together with Content-Length in either order, and chunked under HTTP/1.0, which
  // does not define it.
  const std::vector<std::string> cases = {
      "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 24\r\n\r\n",
      "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
      "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
      "0\r\n\r\n",
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\n",
      "POST /login HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
  };
  for (const std::string& request : cases) {
    RawClient c(port);
    ASSERT_TRUE(c.send(request + smuggled));
    auto r = c.read_response();
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->status, 400) << request;
    EXPECT_EQ(r->header("connection"), "close") << request;
    std::string rest;
    c.read_to_close(&rest);
    // An answer to the appended /health request would show up here.
    EXPECT_EQ(rest, "") << request;  // exactly one answer
    EXPECT_TRUE(c.closed_by_peer()) << request;
  }
  // The one accepted coding, in any case, still works and keeps the
  // connection.
  RawClient c(port);
  // Here the body's end is clear, so the appended request is an ordinary second one and gets its
  // "ok". The first answer is "3", the size of "abc" without its chunk framing.
  ASSERT_TRUE(c.send(
      "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
      smuggled));
  auto r1 = c.read_response();
  auto r2 = c.read_response();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "3");
  EXPECT_EQ(r2->body, "ok");
}

TEST_F(HostileClientTest, Http11NeedsExactlyOneHost) {
  Start({});
  struct Case {
    std::string request;
    int status;
  };
  // Header names ignore case, so "host" counts as a second Host even with an equal value. HTTP/1.0
  // came before the header became mandatory, so there it may be absent.
  const std::vector<Case> cases = {
      {"GET /health HTTP/1.1\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: a\r\n\r\n", 200},
      {"GET /health HTTP/1.1\r\nHost:\r\n\r\n", 200},  // empty is allowed
      {"GET /health HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& tc : cases) {
    auto r = Fetch(port, tc.request);
    ASSERT_TRUE(r) << tc.request;
    EXPECT_EQ(r->status, tc.status) << tc.request;
    if (tc.status == 400) {
      EXPECT_EQ(r->header("connection"), "close") << tc.request;
    }
  }
  // The in-memory transport applies the same rule.
  LocalRequest none{.target = "/health", .host = ""};
  EXPECT_EQ(app->serve_local(none).status, 400);
  LocalRequest two{.target = "/health", .headers = {{"Host", "a"}, {"Host", "b"}}};
  EXPECT_EQ(app->serve_local(two).status, 400);
  // A local request with just its target set passes the rule, so callers need not name a host.
  EXPECT_EQ(app->serve_local({.target = "/health"}).status, 200);
}

// The stop closes the listening socket on the thread that accepts, so an
// accept in flight never reads a closed acceptor (a race a thread
// sanitizer build reports).
TEST(ServerStopTest, StopWhileClientsConnect) {
  // Ten rounds, because the stop has to meet an accept in progress, and a single try may miss that
  // moment.
  for (int round = 0; round < 10; ++round) {
    App app;
    app.get("/", [](Context& c) { c.text(200, "ok"); });
    ASSERT_TRUE(app.start("127.0.0.1:0").ok());
    uint16_t port = app.port();
    std::atomic<bool> stop{false};
    std::thread clients([&] {
      while (!stop.load()) {
        RawClient c(port, 200);
        // Connecting may fail once the listening socket is closed, and that is expected here, so
        // neither step is asserted.
        if (c.connected()) c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      }
    });
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(app.shutdown(60s));  // generous: requests in flight finish first
    // The flag is set after shutdown returns, so clients keep connecting during the whole stop.
    // The thread must be joined before the round ends, since it uses stop by reference and a
    // joinable std::thread may not be destroyed.
    stop = true;
    clients.join();
  }
}

// A download from a route that may block: the kernel sends the file from
// the I/O thread, so a client that does not read holds no worker.
TEST(ServerWorkersTest, ASlowDownloadHoldsNoWorker) {
  // The process id in the name keeps test runs going on at the same time from sharing the file.
  std::string path = ::testing::TempDir() + "nabix-download-" + std::to_string(::getpid());
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(1 << 20, 'd');
    // 16 blocks of 1 MiB make 16777216 bytes, meant to be more than the socket buffers take, so
    // the transfer cannot finish while the client is not reading.
    for (int i = 0; i < 16; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  ServerOptions options;
  options.worker_threads = 1;
  App app(options);
  app.get("/download", [&](Context& c) { SendFile(c, path); });
  app.get("/ok", [](Context& c) { c.text(200, "ok"); });
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());
  RawClient reader(app.port());
  ASSERT_TRUE(reader.send("GET /download HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head;
  // Once the head has arrived the handler has started the download, so the /ok request below
  // really competes with it for the one worker.
  ASSERT_TRUE(reader.read_until("\r\n\r\n", &head));  // then reads nothing more
  auto r = Fetch(app.port(), "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r) << "the only worker is still sending the file";
  EXPECT_EQ(r->body, "ok");
  std::string rest;
  // Some of the file may have come in together with the head. read_exact is asked for 16 MiB less
  // what is pending, and the two sizes must add up to the whole file.
  std::size_t total = reader.pending().size();
  reader.read_exact((16u << 20) - total, &rest);
  EXPECT_EQ(rest.size() + total, 16u << 20);
  app.shutdown(1s);
  // Removed after the shutdown, when no request needs the file any more.
  std::remove(path.c_str());
}

// ---- Where chains run ----

TEST(InlineChainTest, NeverBlockingChainsRunOnTheIOThread) {
  // The single worker is held by /block, so an answer from another route proves that its chain ran
  // elsewhere. The bodies also name the place, through runs_inline.
  ServerOptions options;
  options.worker_threads = 1;
  App app(options);
  Gate entered, release;
  // Atomic because the filter runs on the I/O thread for some requests and on a worker for others.
  std::atomic<int> filter_runs{0};
  // The filter is declared as not blocking; a filter without that promise would send every chain
  // to the workers.
  app.use_filter(
      [&](Context&, Next next) {
        ++filter_runs;
        next();
      },
      Blocking::kNever);
  app.get("/block", [&](Context& c) {
    entered.open();
    release.wait(60s);
    c.text(200, c.runs_inline() ? "inline" : "worker");
  });
  app.get("/fast", [](Context& c) { c.text(200, c.runs_inline() ? "inline" : "worker"); })
      .non_blocking();
  static constexpr Key<std::string> kFound{"found"};
  app.get("/maybe/{name}",
          [](Context& c) {
            // The pointer is null when nothing was stored, which would show as "-" in the answer.
            const std::string* found = c.value(kFound);
            c.text(200,
                   std::string(c.runs_inline() ? "inline:" : "worker:") + (found ? *found : "-"));
          })
      .inline_when([](Context& c) {
        // The value is stored before the decision, so the handler must find it on either path:
        // "inline:hit" after a yes, "worker:miss" after a no.
        c.set_value(kFound, c.param("name"));
        return c.param("name") == "hit";
      });
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());

  // The only worker is held; chains that never block still answer.
  RawClient busy(app.port());
  ASSERT_TRUE(busy.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waiting here makes sure the worker is taken before /fast is asked for.
  ASSERT_TRUE(entered.wait());
  RawClient c(app.port());
  ASSERT_TRUE(c.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto fast = c.read_response();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "inline");
  ASSERT_TRUE(c.send("GET /maybe/hit HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto hit = c.read_response();
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->body, "inline:hit");
  release.open();
  auto blocked = busy.read_response();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->body, "worker");
  // The predicate said no: a worker runs it, with what it kept.
  ASSERT_TRUE(c.send("GET /maybe/miss HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto miss = c.read_response();
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->body, "worker:miss");
  // One run for each of /block, /fast, /maybe/hit and /maybe/miss. A fifth would mean that moving
  // the last chain to a worker had run the filter again.
  EXPECT_EQ(filter_runs.load(), 4);

  // serve_local makes the same choice.
  EXPECT_EQ(app.serve_local({.target = "/fast"}).body, "inline");
  EXPECT_EQ(app.serve_local({.target = "/maybe/miss"}).body, "worker:miss");
}

// Compute routes have threads of their own: a held worker does not stop
// them, and a held compute thread does not stop the workers.
TEST(InlineChainTest, ComputeRoutesRunApartFromTheWorkers) {
  // One thread of each kind, so a single held request blocks its whole group and the other group
  // has to answer alone.
  ServerOptions options;
  options.worker_threads = 1;
  options.compute_threads = 1;
  App app(options);
  Gate worker_in, worker_go, compute_in, compute_go;
  app.get("/hold-worker", [&](Context& c) {
    worker_in.open();
    worker_go.wait(60s);
    c.text(200, "worker");
  });
  app.get("/worker", [](Context& c) { c.text(200, "worker"); });
  app.get("/hold-page",
          [&](Context& c) {
            compute_in.open();
            compute_go.wait(60s);
            c.text(200, "page");
          })
      .compute();
  // The body tells only inline from not inline. That /page did not use a worker follows from the
  // one worker being held while it answers.
  app.get("/page", [](Context& c) { c.text(200, c.runs_inline() ? "inline" : "page"); }).compute();
  // The predicate says yes each time, so the chain runs inline even though the route is marked
  // compute.
  app.get("/hit", [](Context& c) { c.text(200, c.runs_inline() ? "inline" : "page"); })
      .compute()
      .inline_when([](Context&) { return true; });
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());

  RawClient held(app.port());
  ASSERT_TRUE(held.send("GET /hold-worker HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(worker_in.wait());
  RawClient c(app.port());
  for (auto [target, want] : {std::pair{"/page", "page"}, {"/hit", "inline"}}) {
    ASSERT_TRUE(c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->body, want);
  }
  worker_go.open();
  // The answer is read before the connection is used again, so the next request on it gets its own
  // reply.
  ASSERT_TRUE(held.read_response());

  ASSERT_TRUE(held.send("GET /hold-page HTTP/1.1\r\nHost: x\r\n\r\n"));
  // From here the one compute thread is busy, and /worker below must be answered regardless.
  ASSERT_TRUE(compute_in.wait());
  ASSERT_TRUE(c.send("GET /worker HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto w = c.read_response();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->body, "worker");
  compute_go.open();
  auto page = held.read_response();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "page");
}

TEST(InlineChainTest, AFilterThatMayBlockSendsEveryChainToTheWorkers) {
  App app;
  // Without a Blocking argument the filter counts as one that may block. It is part of every
  // chain, so the route's own non_blocking cannot keep the I/O thread for it.
  app.use_filter([](Context&, Next next) { next(); });
  app.get("/fast", [](Context& c) { c.text(200, c.runs_inline() ? "inline" : "worker"); })
      .non_blocking();
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());
  auto r = Fetch(app.port(), "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "worker");
}

// Every kind of answer leaves an inline chain intact, and the connection
// goes on after it.
TEST(InlineChainTest, StreamedAndCommittedAnswersInline) {
  App app;
  // The three small parts are flushed, while the 40000 bytes after them are not, so finishing the
  // answer has to send what is left.
  app.get("/stream",
          [](Context& c) {
            c.set_content_type("text/plain");
            for (int i = 0; i < 3; ++i) c.write_chunk("part" + std::to_string(i) + ";");
            c.flush();
            c.write_chunk(std::string(40000, 'z'));
          })
      .non_blocking();
  app.get("/buffered", [](Context& c) { c.text(200, "buffered"); }).non_blocking();
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());
  RawClient c(app.port());
  // Four requests in one write, so each answer must end cleanly before the next begins. The
  // streams alternate with buffered answers, and HEAD comes third to show that its dropped chunks
  // do not disturb the fourth.
  ASSERT_TRUE(
      c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /buffered HTTP/1.1\r\nHost: x\r\n\r\n"
             "HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /buffered HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto stream = c.read_response();
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->chunked);
  // Three parts of 6 bytes and then the long one, 40018 bytes in all, put together in the order
  // they were written.
  EXPECT_EQ(stream->body, "part0;part1;part2;" + std::string(40000, 'z'));
  auto buffered = c.read_response();
  ASSERT_TRUE(buffered);
  EXPECT_EQ(buffered->body, "buffered");
  auto head = c.read_response(/*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto after = c.read_response();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "buffered");
}

}  // namespace
}  // namespace nabix::http
