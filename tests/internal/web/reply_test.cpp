/*
 * Checks the JSON envelopes that handlers send and the way errors become a status and a message.
 * Answer runs a handler through a local app, so the tests see status and body as a client would.
 * Bodies are compared as text, which fixes the order of their keys.
 */
#include "internal/web/reply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/platform/http/server.h"

namespace nabix::web::reply {
namespace {

// Answers one request with `answer` and returns status and body as sent.
std::pair<int, std::string> Answer(const std::function<void(http::Context&)>& answer) {
  http::App app;
  app.get("/x", answer);
  http::LocalRequest req;
  req.target = "/x";
  req.headers = {{"Host", "example.com"}};
  http::LocalResponse res = app.serve_local(req);
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  return {res.status, res.body};
}

// Message repeats the status in code except for 200, which becomes 0, the code for success.
// Envelope sets its members beside code, not under data.
TEST(Reply, EnvelopesKeepCodeFirstAndTheGivenOrder) {
  struct Case {
    const char* name;
    std::function<void(http::Context&)> answer;
    int status;
    std::string body;
  } cases[] = {
      {"ok",
       [](http::Context& c) {
         OK(c, nlohmann::ordered_json{{"z", 1}, {"a", 2}});
       },
       200, R"({"code":0,"data":{"z":1,"a":2}})"},
      {"message 200 has code 0", [](http::Context& c) { Message(c, 200, "Saved"); }, 200,
       R"({"code":0,"message":"Saved"})"},
      {"message error", [](http::Context& c) { Message(c, 404, "Post not found"); }, 404,
       R"({"code":404,"message":"Post not found"})"},
      {"envelope",
       [](http::Context& c) {
         Envelope(c, 200, 0,
                  nlohmann::ordered_json{{"message", "Login successful"}, {"token", "t"}});
       },
       200, R"({"code":0,"message":"Login successful","token":"t"})"},
      {"escapes", [](http::Context& c) { Message(c, 400, "<b>&"); }, 400,
       R"({"code":400,"message":"\u003cb\u003e\u0026"})"},
  };
  for (const Case& c : cases) {
    auto [status, body] = Answer(c.answer);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
  }
}

// An error without a kind counts as internal and gives 500.
TEST(Reply, StatusForMapsEachKindOnce) {
  struct Case {
    errors::Kind kind;
    int status;
  } cases[] = {
      {errors::Kind::kNone, 500},      {errors::Kind::kNotFound, 404},
      {errors::Kind::kInvalid, 400},   {errors::Kind::kConflict, 409},
      {errors::Kind::kForbidden, 403}, {errors::Kind::kUnavailable, 503},
      {errors::Kind::kInternal, 500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusFor(errors::New(c.kind, "x")), c.status) << static_cast<int>(c.kind);
    // Wrapping with %w keeps the kind, so adding context on the way up does not change the status.
    EXPECT_EQ(StatusFor(errors::Wrap("outer: %w", errors::New(c.kind, "x"))), c.status);
  }
}

// An error of no particular kind may carry paths or driver text, so the client gets only the
// fallback message; an error with a kind such as kNotFound is sent with its own.
TEST(Reply, FromErrorHidesInternalDetail) {
  auto [status, body] = Answer([](http::Context& c) {
    FromError(c, errors::New("disk I/O error at /var/lib/secret.db"), "Failed to save");
  });
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, R"({"code":500,"message":"Failed to save"})");

  std::tie(status, body) = Answer([](http::Context& c) {
    FromError(c, errors::New(errors::Kind::kNotFound, "Post not found"));
  });
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, R"({"code":404,"message":"Post not found"})");
}

}  // namespace
}  // namespace nabix::web::reply
