// The request's cancel context: done when the client leaves, when the server
// begins to stop and when the chain returns, never before for a client that
// waits. Each test waits for the event it expects, not for a time.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "internal/platform/context/context.h"
#include "internal/platform/http/server.h"
#include "tests/internal/platform/http/raw_client.h"
#include "tests/support/gate.h"

namespace nabix::http {
namespace {

using testing::RawClient;
using namespace std::chrono_literals;

// A short poll, so the client's leaving is seen soon after it happens.
ServerOptions QuickPoll() {
  ServerOptions options;
  options.cancel_poll_interval = 2ms;
  return options;
}

// What a handler saw of its context, handed to the test.
struct Seen {
  std::mutex mu;
  std::optional<ctx::Context> context;  // guarded by mu
  std::string err;                      // guarded by mu
};

TEST(CancelContextTest, AClientThatLeavesCancelsIt) {
  struct Case {
    std::string name;
    bool reset;  // a reset, else a plain close
  };
  const Case cases[] = {{"reset", true}, {"close", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app(QuickPoll());
    testsupport::Gate entered;
    std::promise<std::string> err;
    app.get("/wait", [&](Context& ctx) {
      const ctx::Context& cancel = ctx.cancel_context();
      entered.Open();
      cancel.WaitUntilDone();
      err.set_value(cancel.Err().message());
      ctx.text(200, "late");
    });
    ASSERT_TRUE(app.start("127.0.0.1:0").ok());
    RawClient client(app.port());
    ASSERT_TRUE(client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    entered.Wait();
    if (c.reset) {
      client.reset();
    } else {
      client.close();
    }
    EXPECT_EQ(err.get_future().get(), "context canceled");
  }
}

TEST(CancelContextTest, ShutDownCancelsRunningRequests) {
  App app(QuickPoll());
  testsupport::Gate entered;
  app.get("/wait", [&](Context& ctx) {
    const ctx::Context& cancel = ctx.cancel_context();
    entered.Open();
    cancel.WaitUntilDone();
    ctx.text(200, cancel.Err().message());
  });
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());
  RawClient client(app.port(), 60'000);
  ASSERT_TRUE(client.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.Wait();
  std::future<Error> stopped = std::async(std::launch::async, [&] { return app.shutdown(60s); });
  // The client stays: only the stop ends the wait, and the answer still
  // reaches it.
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "context canceled");
  EXPECT_TRUE(stopped.get().ok());
}

// A client that waits keeps the context open for the whole chain (through
// many polls); it ends when the chain returns. Over the network and without.
TEST(CancelContextTest, AWaitingClientKeepsItUntilTheChainReturns) {
  App app(QuickPoll());
  Seen seen;
  app.get("/work", [&](Context& ctx) {
    const ctx::Context& cancel = ctx.cancel_context();
    // Several polls pass while the handler works.
    const bool done = cancel.WaitFor(20ms);
    std::lock_guard lock(seen.mu);
    seen.context = cancel;
    seen.err = done ? cancel.Err().message() : "";
    // Asked again, the same context.
    ctx.text(200, &ctx.cancel_context() == &cancel ? "same" : "other");
  });
  ASSERT_TRUE(app.start("127.0.0.1:0").ok());

  for (const bool network : {true, false}) {
    SCOPED_TRACE(network ? "network" : "local");
    std::string body;
    if (network) {
      RawClient client(app.port());
      ASSERT_TRUE(client.send("GET /work HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto r = client.read_response();
      ASSERT_TRUE(r);
      body = r->body;
    } else {
      body = app.serve_local({.target = "/work"}).body;
    }
    EXPECT_EQ(body, "same");
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.err, "") << "done while the client waited";
    ASSERT_TRUE(seen.context);
    EXPECT_EQ(seen.context->Err().message(), "context canceled") << "open after the chain";
  }
}

}  // namespace
}  // namespace nabix::http
