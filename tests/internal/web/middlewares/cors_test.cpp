/*
 * Sends four requests through an in-process app whose first filter is CORS() and checks how far
 * each one gets. OPTIONS must end in that filter with an empty 204, whether or not a route
 * matches, while the other methods go on to the next filter and then to a route or the 404 answer.
 * All four answers carry the same headers.
 */
#include "internal/web/middlewares/cors.h"

#include <gtest/gtest.h>

#include "internal/platform/http/server.h"

namespace nabix::middlewares {
namespace {

TEST(CORS, OptionsStopsEverythingAndOthersGetHeaders) {
  http::App app;
  int later_filter_runs = 0;
  app.use_filter(CORS());
  app.use_filter([&](http::Context&, http::Next next) {
    ++later_filter_runs;
    next();
  });
  app.get("/known", [](http::Context& c) { c.text(200, "hello"); });
  // Registered so that its text would show up, with status 200, if the filter let OPTIONS through.
  app.options("/known", [](http::Context& c) { c.text(200, "route ran"); });

  struct Case {
    std::string method, target;
    int status;
    std::string body;
    int filter_runs;
  };
  const Case cases[] = {
      {"OPTIONS", "/known", 204, "", 0},
      {"OPTIONS", "/any/path", 204, "", 0},
      {"GET", "/known", 200, "hello", 1},
      {"POST", "/known", 404, "404 page not found\n", 1},
  };
  for (const auto& c : cases) {
    later_filter_runs = 0;
    http::LocalResponse r = app.serve_local({.method = c.method, .target = c.target});
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(later_filter_runs, c.filter_runs);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
              "Content-Type, Authorization, Accept, X-Requested-With");
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "");
  }
}

}  // namespace
}  // namespace nabix::middlewares
