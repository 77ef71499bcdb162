// Routing, intake normalisation, HEAD, error-status handlers and middleware
// order, run through the whole pipeline without a network.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/http/intake.h"
#include "internal/platform/http/pipeline.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"
#include "internal/platform/timefmt/timefmt.h"
#include "tests/support/log_capture.h"

namespace nabix::http {
namespace {

// A handler that answers its route name and the parameters it saw.
Handler Echo(std::string name, std::vector<std::string> params = {}) {
  // The name and parameter list are captured by copy, because the handler outlives this call.
  // Echo("post", {"slug"}) answers /posts/hello with "post|slug=hello", so a body shows both which
  // route ran and what it captured.
  return [name, params](Context& c) {
    std::string out = name;
    for (const std::string& p : params) out += "|" + p + "=" + c.param(p);
    c.text(200, out);
  };
}

LocalResponse Do(App& app, std::string method, std::string target) {
  LocalRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  return app.serve_local(r);
}

// The routes of the public site, which exercise every priority rule.
class RoutingTest : public ::testing::Test {
 protected:
  RoutingTest() {
    // Most specific match wins, whatever the order of registration. "/feed" and "/feed/" are
    // separate routes, and neither answers for "/feed//".
    app.get("/", Echo("index"));
    app.get("/feed", Echo("feed"));
    app.get("/feed/", Echo("feed/"));
    app.get("/posts/{slug:string}", Echo("post", {"slug"}));
    app.get("/archives/{id:uint}", Echo("archive", {"id"}));
    // A uint parameter hands over its text unchanged: "05" stays "05" and doesn't become "5".
    app.get("/{year:uint}/{month:uint}/{day:uint}/{slug:string}",
            Echo("dated4", {"year", "month", "day", "slug"}));
    app.get("/{year:uint}/{month:uint}/{slug:string}", Echo("dated3", {"year", "month", "slug"}));
    app.get("/category", Echo("category-root"));
    app.get("/category/{slug:string}", Echo("category", {"slug"}));
    // The fallback for two segments: /about/team lands here, and so does /archives/4x2 once the
    // uint branch has refused "4x2".
    app.get("/{base:string}/{slug:string}", Echo("dynamic", {"base", "slug"}));
    app.get("/{slug}", Echo("slug", {"slug"}));
    app.get("/uploads", Echo("uploads-root"));
    // A path parameter takes the rest of the target, slashes included, so /uploads/a/ gives "a/".
    // It doesn't match an empty rest: /uploads/ is a 404.
    app.get("/uploads/{file:path}", Echo("uploads", {"file"}));
    app.get("/themes/{file:path}", Echo("themes", {"file"}));
    // Registered after the wildcard above, yet it wins for this one path because literal segments
    // go first.
    app.get("/themes/active/editor-style.css", Echo("editor-style"));
    // Backtracking: the uint branch matches "12" but has no "w" below it.
    app.get("/b/{n:uint}/z", Echo("b-uint", {"n"}));
    app.get("/b/{s:string}/w", Echo("b-string", {"s"}));
    // Backtracking by method: the uint route has no GET handler.
    app.post("/m/{id:uint}", Echo("m-post", {"id"}));
    app.get("/m/{name:string}", Echo("m-get", {"name"}));
    // The two /h handlers write bodies of different length, 8 and 5 bytes, so Content-Length alone
    // tells a HEAD test which one ran.
    app.head("/h", [](Context& c) { c.text(200, "own head"); });
    app.get("/h", Echo("h-get"));
    app.any("/wp-login.php", Echo("any"));
  }
  App app;
};

TEST_F(RoutingTest, PriorityBacktrackingAndIntake) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // checked when the status is 200
  };
  // Plus signs stay as they are in a path, unlike in a query. Dot segments are refused with 400
  // whether written plainly or as %2e, while "..a" is an ordinary name. Broken escapes and an
  // encoded NUL get 400 as well.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "index"},
      {"GET", "/feed", 200, "feed"},
      {"GET", "/feed/", 200, "feed/"},
      {"GET", "/feed//", 404, ""},
      {"GET", "/posts/hello", 200, "post|slug=hello"},
      {"GET", "/posts/a%20b", 200, "post|slug=a b"},
      {"GET", "/posts/a+b", 200, "post|slug=a+b"},
      {"GET", "/archives/42", 200, "archive|id=42"},
      // Not a uint: falls to the string parameter of /{base}/{slug}.
      {"GET", "/archives/4x2", 200, "dynamic|base=archives|slug=4x2"},
      // Beyond uint64: not a uint either.
      {"GET", "/archives/18446744073709551616", 200,
       "dynamic|base=archives|slug=18446744073709551616"},
      {"GET", "/archives/18446744073709551615", 200, "archive|id=18446744073709551615"},
      {"GET", "/2024/05/09/my-post", 200, "dated4|year=2024|month=05|day=09|slug=my-post"},
      {"GET", "/2024/05/my-post", 200, "dated3|year=2024|month=05|slug=my-post"},
      // uint/uint/string does not fit "2024/x/y": backtrack to string/string... which
      // needs two segments, so nothing matches three segments here.
      {"GET", "/2024/x/y", 404, ""},
      {"GET", "/2024/post", 200, "dynamic|base=2024|slug=post"},
      {"GET", "/category", 200, "category-root"},
      {"GET", "/category/news", 200, "category|slug=news"},
      {"GET", "/about", 200, "slug|slug=about"},
      {"GET", "/about/team", 200, "dynamic|base=about|slug=team"},
      {"GET", "/uploads", 200, "uploads-root"},
      {"GET", "/uploads/", 404, ""},
      {"GET", "/uploads/images/2024/a.png", 200, "uploads|file=images/2024/a.png"},
      {"GET", "/uploads/a/", 200, "uploads|file=a/"},
      {"GET", "/themes/active/editor-style.css", 200, "editor-style"},
      {"GET", "/themes/active/other.css", 200, "themes|file=active/other.css"},
      {"GET", "/b/12/z", 200, "b-uint|n=12"},
      {"GET", "/b/12/w", 200, "b-string|s=12"},
      {"GET", "/m/7", 200, "m-get|name=7"},
      {"POST", "/m/7", 200, "m-post|id=7"},
      // Wrong method: 404, never 405.
      {"POST", "/category", 404, ""},
      {"DELETE", "/posts/x", 404, ""},
      {"BREW", "/", 404, ""},
      {"PATCH", "/wp-login.php", 200, "any"},
      {"TRACE", "/wp-login.php", 200, "any"},
      {"CONNECT", "/wp-login.php", 200, "any"},
      // Intake normalisation.
      {"GET", "/%2e%2e/x", 400, ""},
      {"GET", "/%2E%2e/x", 400, ""},
      {"GET", "/uploads/../../etc/passwd", 400, ""},
      {"GET", "/uploads/.%2e/x", 400, ""},
      {"GET", "/a/./b", 400, ""},
      {"GET", "/a/%2E", 400, ""},
      {"GET", "/a/..", 400, ""},
      {"GET", "/a%00b", 400, ""},
      {"GET", "/a%zzb", 400, ""},
      {"GET", "/a%4", 400, ""},
      {"GET", "/posts/..a", 200, "post|slug=..a"},
      // Decoded before matching: three segments, which no route has.
      {"GET", "/posts/a%2Fb", 404, ""},
      {"GET", "http://example.com/category?x=1", 200, "category-root"},
      {"GET", "relative", 400, ""},
  };
  for (const Case& c : cases) {
    LocalResponse r = Do(app, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // For other statuses the body is left unchecked, so the empty strings in the table aren't
    // expectations.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
  }
}

TEST_F(RoutingTest, HeadRunsTheGetRouteWithoutBody) {
  LocalResponse get = Do(app, "GET", "/category/news");
  LocalResponse head = Do(app, "HEAD", "/category/news");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The body is dropped but its length is still reported: "category|slug=news" gives 18.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("Content-Type"), "text/plain; charset=utf-8");

  // A route's own HEAD handler wins over its GET handler.
  LocalResponse own = Do(app, "HEAD", "/h");
  // "own head" has 8 bytes; falling back to the GET handler would give 5 for "h-get".
  EXPECT_EQ(own.header("Content-Length"), "8");
}

TEST(IntakeTest, KeepsRawTargetAndSplitsQuery) {
  // The path is decoded, while raw_path and raw_query keep their escapes, so %41 in the query
  // isn't turned into "A" here.
  Result<Target> t = NormalizeTarget("/a%20b/c?x=1&y=%41");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->path, "/a b/c");
  EXPECT_EQ(t->raw_path, "/a%20b/c");
  EXPECT_EQ(t->raw_query, "x=1&y=%41");

  App app;
  std::string seen_uri, seen_path;
  // No route is registered, so this also relies on filters running for requests that match
  // nothing.
  app.use_filter([&](Context& c, Next next) {
    seen_uri = c.uri();
    seen_path = c.path();
    next();
  });
  Do(app, "GET", "/x%2Fy//z/?q=1");
  EXPECT_EQ(seen_uri, "/x%2Fy//z/?q=1");
  // The decoded %2F becomes a plain slash. The double slash and the trailing slash are kept, not
  // merged or trimmed.
  EXPECT_EQ(seen_path, "/x/y//z/");
}

TEST(QueryTest, GoStyleParsing) {
  struct Case {
    std::string query, name;
    std::string value;
    int64_t as_int;  // query_int with fallback -1
  };
  // The first of several equal names wins: limit=20&limit=30 gives 20. A pair that holds a
  // semicolon or a broken escape is dropped whole and the rest still parses, so "a=1;b=2&limit=3"
  // yields an empty a and a limit of 3. A plus sign decodes to a space, which makes " 7" no
  // integer, while %2B7 decodes to "+7" and counts as 7.
  const std::vector<Case> cases = {
      {"q=a+b", "q", "a b", -1},
      {"q=%E4%B8%AD", "q", "中", -1},
      {"limit=20&limit=30", "limit", "20", 20},
      {"limit=%2B7", "limit", "+7", 7},
      {"limit=+7", "limit", " 7", -1},
      {"limit=-5", "limit", "-5", -5},
      {"limit=abc", "limit", "abc", -1},
      {"limit=", "limit", "", -1},
      {"limit=1.5", "limit", "1.5", -1},
      {"limit=99999999999999999999", "limit", "99999999999999999999", -1},
      {"other=1", "limit", "", -1},
      {"a=1;b=2&limit=3", "limit", "3", 3},
      {"a=1;b=2&limit=3", "a", "", -1},
      {"bad=%zz&limit=4", "limit", "4", 4},
      {"flag", "flag", "", -1},
  };
  for (const Case& c : cases) {
    App app;
    std::string value;
    int64_t as_int = 0;
    // Capturing by reference works because Do returns after the handler has run, within the same
    // loop pass.
    app.get("/", [&](Context& ctx) {
      value = ctx.query(c.name);
      // The -1 comes back for missing, empty, malformed and out-of-range values alike.
      as_int = ctx.query_int(c.name, -1);
    });
    Do(app, "GET", "/?" + c.query);
    EXPECT_EQ(value, c.value) << c.query;
    EXPECT_EQ(as_int, c.as_int) << c.query;
  }
}

TEST(MiddlewareTest, OrderOfFiltersAppGroupRouteAndHandler) {
  App app;
  std::string trace;
  // Writes "name>" on the way in and "<name" on the way out, so correct nesting reads as matching
  // pairs. The name is captured by copy because the middleware outlives this call; the trace is
  // shared by reference.
  auto mark = [&trace](std::string name) -> Middleware {
    return [&trace, name](Context&, Next next) {
      trace += name + ">";
      next();
      trace += "<" + name;
    };
  };
  app.use_filter(mark("f1"));
  app.use_filter(mark("f2"));
  Group outer = app.group("/api", {mark("g1")});
  // A nested group runs its parent's middleware before its own.
  Group inner = outer.group("/admin", {mark("g2")});
  inner.get("/users", {mark("r")}, [&trace](Context& c) {
    trace += "h";
    c.text(200, "ok");
  });
  app.use(mark("u"));  // applies to routes registered before it too
  app.get("/plain", [&trace](Context& c) {
    trace += "p";
    c.text(200, "ok");
  });
  app.on_error(404, [&trace](Context& c) {
    trace += "404";
    c.text(404, "not found page");
  });

  Do(app, "GET", "/api/admin/users");
  // From the outside in: filters, app middleware, outer group, inner group, route, handler. The
  // way out mirrors it.
  EXPECT_EQ(trace, "f1>f2>u>g1>g2>r>h<r<g2<g1<u<f2<f1");

  trace.clear();
  Do(app, "GET", "/plain");
  // /plain belongs to no group, so g1, g2 and r are missing.
  EXPECT_EQ(trace, "f1>f2>u>p<u<f2<f1");

  // No route: filters and the 404 handler only, no route or group middleware.
  trace.clear();
  LocalResponse r = Do(app, "GET", "/api/admin/nothing");
  // The 404 handler runs inside the filters, before their second halves, so a filter sees the
  // error page on its way out. The app middleware "u" is left out too, although it applies to
  // every route.
  EXPECT_EQ(trace, "f1>f2>404<f2<f1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found page");
}

TEST(MiddlewareTest, FilterMayAnswerAndStop) {
  App app;
  bool route_ran = false;
  app.use_filter([](Context& c, Next next) {
    // Set before the branch, so the header is on the short answer as well as on those that go on
    // to a route.
    c.set_header("Access-Control-Allow-Origin", "*");
    if (c.method() == "OPTIONS") {
      c.no_content();
      // Returning without calling next() ends the chain here; the /x route is registered and would
      // match, but it doesn't run.
      return;
    }
    next();
  });
  app.options("/x", [&](Context& c) {
    route_ran = true;
    c.text(200, "route");
  });
  LocalResponse r = Do(app, "OPTIONS", "/x");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  // A 204 carries no Content-Length, not even zero.
  EXPECT_EQ(r.header("Content-Length"), "");
  EXPECT_FALSE(route_ran);
}

TEST(MiddlewareTest, GroupMiddlewareBelongsToRoutesNotPrefixes) {
  App app;
  int guard_runs = 0;
  // Answers without calling next, so a guarded request gets 401 and its handler isn't reached.
  Middleware guard = [&guard_runs](Context& c, Next) {
    ++guard_runs;
    c.text(401, "no token");
  };
  Group admin = app.group("/api/admin", {guard});
  admin.get("/files/{id:uint}", Echo("file", {"id"}));
  // Registered on the app, so it lacks the guard although its path starts with the group's prefix.
  app.get("/api/admin/files/{identifier:string}/download", Echo("download", {"identifier"}));

  // The uint branch accepts "7" but has no "download" below it, so matching backs up to the string
  // branch. Trying the guarded branch on the way must not run its guard.
  EXPECT_EQ(Do(app, "GET", "/api/admin/files/7/download").body, "download|identifier=7");
  EXPECT_EQ(guard_runs, 0);
  EXPECT_EQ(Do(app, "GET", "/api/admin/files/7").status, 401);
  EXPECT_EQ(guard_runs, 1);
  // An unknown path under the prefix is a plain 404, not a 401: the count stays at 1.
  EXPECT_EQ(Do(app, "GET", "/api/admin/unknown").status, 404);
  EXPECT_EQ(guard_runs, 1);
}

constexpr RouteMark kTestMark{"test_mark"};
constexpr RouteMark kOtherMark{"other_mark"};

TEST(MiddlewareTest, GroupMiddlewareSeesTheMarksOfTheMatchedRouteAndMethod) {
  App app;
  // Answers by itself, so the Echo handlers don't run. The body shows which marks are visible
  // before the handler would start.
  Middleware tell = [](Context& c, Next) {
    c.text(200, std::string(c.route_has(kTestMark) ? "marked" : "plain") +
                    (c.route_has(kOtherMark) ? "+other" : ""));
  };
  Group g = app.group("/g", {tell});
  // PUT and POST share this path, but the mark belongs to PUT alone.
  g.put("/me", Echo("put")).mark(kTestMark);
  g.post("/me", Echo("post"));
  // Marks add up: the second call keeps the first.
  g.post("/{id:uint}/x", Echo("x")).mark(kOtherMark).mark(kTestMark);
  g.get("/", Echo("root")).mark(kTestMark);  // both "/g" and "/g/"
  struct Case {
    const char* method;
    const char* path;
    const char* seen;
  } cases[] = {
      {"PUT", "/g/me", "marked"}, {"POST", "/g/me", "plain"}, {"POST", "/g/3/x", "marked+other"},
      {"GET", "/g", "marked"},    {"GET", "/g/", "marked"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Do(app, c.method, c.path).body, c.seen) << c.method << " " << c.path;
  }
}

TEST(MiddlewareTest, GroupRootAnswersAtPrefixWithAndWithoutSlash) {
  App app;
  Group front = app.group("/");
  front.get("/", Echo("front-index"));
  // The parent prefix "/" must not double the slash; the route is /zh-cn, not //zh-cn.
  Group zh = front.group("/zh-cn");
  zh.get("/", Echo("zh-index"));
  zh.get("/feed", Echo("zh-feed"));
  EXPECT_EQ(Do(app, "GET", "/").body, "front-index");
  EXPECT_EQ(Do(app, "GET", "/zh-cn").body, "zh-index");
  EXPECT_EQ(Do(app, "GET", "/zh-cn/").body, "zh-index");
  EXPECT_EQ(Do(app, "GET", "/zh-cn/feed").body, "zh-feed");
  // Two slashes aren't folded into the root path.
  EXPECT_EQ(Do(app, "GET", "//").status, 404);
}

TEST(ErrorHandlerTest, RunsForNoRouteAndForEmptyBody404Once) {
  App app;
  int runs = 0;
  app.on_error(404, [&runs](Context& c) {
    ++runs;
    c.set_status(404);  // answers 404 itself without a body: must not loop
  });
  // A 404 with an empty body is handed to the 404 handler, as if no route had matched.
  app.get("/favicon.ico", [](Context& c) { c.set_status(404); });
  app.get("/user", [](Context& c) { c.json(404, nlohmann::json{{"message", "User not found"}}); });
  app.get("/plugin-ui", [](Context& c) {
    c.set_header("Cache-Control", "no-store");
    c.set_status(404);
  });

  LocalResponse r = Do(app, "GET", "/nothing");
  EXPECT_EQ(r.status, 404);
  // Exactly one run, although the handler itself leaves an empty 404 behind.
  EXPECT_EQ(runs, 1);

  Do(app, "GET", "/favicon.ico");
  EXPECT_EQ(runs, 2);

  // A 404 with a body is the handler's own answer.
  r = Do(app, "GET", "/user");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(r.body, R"({"message":"User not found"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");

  // Headers set before the hand-over stay.
  r = Do(app, "GET", "/plugin-ui");
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

TEST(ErrorHandlerTest, DefaultNotFoundWithoutHandler) {
  App app;
  LocalResponse r = Do(app, "GET", "/x");
  EXPECT_EQ(r.status, 404);
  // Without a handler for 404 the framework supplies this text.
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST(RecordingTest, MiddlewareReadsFinalAnswerAfterNext) {
  App app;
  int seen_status = 0;
  std::string seen_type, seen_body;
  std::size_t seen_size = 0;
  app.use_filter([&](Context& c, Next next) {
    // The answer is complete once next() returns, so what is read below it includes whatever the
    // route wrote.
    next();
    seen_status = c.status();
    seen_type = c.content_type();
    seen_body = c.response_body();
    seen_size = c.body_size();
  });
  app.get("/page", [](Context& c) {
    c.set_content_type("text/html; charset=utf-8");
    c.write("<p>");
    c.write("hi</p>");
  });
  LocalResponse r = Do(app, "GET", "/page");
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(seen_type, "text/html; charset=utf-8");
  EXPECT_EQ(seen_body, "<p>hi</p>");
  // The two writes are joined: 3 bytes and 6 bytes make 9.
  EXPECT_EQ(seen_size, 9u);
  EXPECT_EQ(r.body, "<p>hi</p>");
}

TEST(RecoveryTest, ExceptionBecomes500) {
  // Must outlive both blocks below, since the lines from the two apps are read together at the
  // end.
  testsupport::LogCapture log;
  {
    // No recovery filter: the framework still answers 500 and logs.
    App app;
    app.get("/boom", [](Context& c) {
      c.set_header("X-Before", "1");
      c.write("partial");
      throw std::runtime_error("kaput");
    });
    LocalResponse r = Do(app, "GET", "/boom");
    EXPECT_EQ(r.status, 500);
    // What was written before the throw is discarded, while the header set before it stays.
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("X-Before"), "1");
  }
  {
    App app;
    // Registered first, so it wraps the filter below and catches what passes through it.
    app.use_filter(Recover());
    bool after_ran = false;
    app.use_filter([&](Context&, Next next) {
      next();
      // Not reached: the exception unwinds through next() and skips the rest of the filter.
      after_ran = true;
    });
    // An int has no what(), so the log line says "unknown exception".
    app.get("/boom", [](Context&) { throw 42; });
    LocalResponse r = Do(app, "GET", "/boom");
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(after_ran);
  }
  const std::vector<std::string> lines = log.Lines();
  // One line per failed request: the first from the framework's own catch, the second from
  // Recover.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("kaput (GET /boom)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[Recovery] Panic recovered: unknown exception (GET /boom)"),
            std::string::npos)
      << lines[1];
}

TEST(ResponseTest, HelpersAndHeaderSafety) {
  App app;
  app.get("/redirect", [](Context& c) { c.redirect(301, "/admin/"); });
  app.get("/dir/page", [](Context& c) { c.redirect(302, "../other/x/?a=1"); });
  app.post("/redirect-post", [](Context& c) { c.redirect(307, "https://example.com/a b"); });
  app.get("/header", [](Context& c) {
    // The length of 21 is given because the text holds a NUL, at which a plain C string would end.
    c.set_header("X-Value", std::string_view("a\r\nSet-Cookie: evil\0x", 21));
    c.set_header("Bad Name", "v");
    c.add_header("X-Multi", "1");
    // Header names ignore case, so this adds a second value to X-Multi.
    c.add_header("x-multi", "2");
    c.text(200, "ok");
  });
  app.get("/sniff", [](Context& c) { c.write("<!DOCTYPE html><html></html>"); });

  LocalResponse r = Do(app, "GET", "/redirect");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/admin/");
  EXPECT_EQ(r.body, "<a href=\"/admin/\">Moved Permanently</a>.\n\n");

  r = Do(app, "GET", "/dir/page");
  // Resolved against the request path: from /dir/, ".." leads to the root, then other/x/ follows.
  // The query is kept.
  EXPECT_EQ(r.header("Location"), "/other/x/?a=1");

  r = Do(app, "POST", "/redirect-post");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("Location"), "https://example.com/a b");
  // The answer to a redirected POST has no link page, unlike the GET above.
  EXPECT_EQ(r.body, "");

  r = Do(app, "GET", "/header");
  // CR, LF and NUL are removed and the rest is joined, so the value can't start a second header
  // line.
  EXPECT_EQ(r.header("X-Value"), "aSet-Cookie: evilx");
  // A name with a space in it isn't a valid header name, and the whole header is left out.
  EXPECT_EQ(r.header("Bad Name"), "");
  EXPECT_EQ(r.headers.count("X-MULTI"), 2u);

  r = Do(app, "GET", "/sniff");
  // No type was set, so it is derived from the body, which opens with an HTML doctype.
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
}

constexpr Key<int> kUserIdKey{"user_id"};
constexpr Key<int> kOtherIntKey{"user_id"};  // same name, another key
constexpr Key<std::string> kBigKey{"big"};

// Counts live copies, so a test sees every stored value released once.
struct Counted {
  static inline int live = 0;
  // Copies and moves count as new objects too, and a moved-from object still counts until it is
  // destroyed. Assignment leaves the count alone, since it creates nothing.
  explicit Counted(std::size_t n) : payload(n, 'x') { ++live; }
  Counted(const Counted& o) : payload(o.payload) { ++live; }
  Counted(Counted&& o) noexcept : payload(std::move(o.payload)) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { --live; }
  std::string payload;
};
// Over 512 bytes in size, so the value store is tried with a large type as well as a small one.
// The inner Counted does the counting.
struct LargeCounted {
  Counted c{1};
  std::array<char, 512> pad{};
};
constexpr Key<Counted> kSmallKey{"small"};
constexpr Key<LargeCounted> kLargeKey{"large"};

TEST(RequestTest, ParamsValuesHeadersAndPeer) {
  App app;
  std::optional<uint64_t> id, bad;
  std::string agent, peer;
  const int* stored = nullptr;
  int stored_value = 0;
  app.use_filter([](Context& c, Next next) {
    c.set_value(kUserIdKey, 98);
    // Setting the same key again replaces the value: the handler reads 99, not 98.
    c.set_value(kUserIdKey, 99);
    next();
  });
  app.get("/x/{id:uint}/{name}", [&](Context& c) {
    // The value in the target is the largest uint64, 2^64 - 1, and must come through without loss.
    id = c.param_uint("id");
    bad = c.param_uint("name");
    agent = c.header("user-AGENT");
    peer = c.remote_addr();
    stored = c.value(kUserIdKey);
    // Copied while the request is alive, because the stored value is destroyed with the request.
    if (stored) stored_value = *stored;
    // Keys are told apart by identity: this one has the same name and type as kUserIdKey, yet
    // finds nothing.
    EXPECT_EQ(c.value(kOtherIntKey), nullptr);
    EXPECT_EQ(c.value(kBigKey), nullptr);
  });
  LocalRequest req;
  req.target = "/x/18446744073709551615/abc";
  req.headers = {{"User-Agent", "curl/8"}};
  req.remote_addr = "192.0.2.1:5000";
  app.serve_local(req);
  EXPECT_EQ(id, 18446744073709551615ull);
  EXPECT_EQ(bad, std::nullopt);
  EXPECT_EQ(agent, "curl/8");
  EXPECT_EQ(peer, "192.0.2.1:5000");
  EXPECT_EQ(stored_value, 99);
}

TEST(RequestTest, ValuesLiveUntilTheRequestEnds) {
  App app;
  int live_in_handler = -1;
  std::size_t large_size = 0;
  app.get("/v", [&](Context& c) {
    c.set_value(kSmallKey, Counted(3));
    c.set_value(kSmallKey, Counted(4));  // replaces, does not add
    // Eight sets on one key leave one value; the seven replaced ones must be destroyed.
    for (int i = 0; i < 8; ++i) c.set_value(kLargeKey, LargeCounted{});
    // The temporaries passed in are gone by now, so this counts the stored values: one small and
    // one large, 2 in total.
    live_in_handler = Counted::live;
    large_size = c.value(kLargeKey)->c.payload.size();
    ASSERT_NE(c.value(kSmallKey), nullptr);
    EXPECT_EQ(c.value(kSmallKey)->payload, "xxxx");
  });
  app.serve_local({.target = "/v"});
  EXPECT_EQ(live_in_handler, 2);
  EXPECT_EQ(large_size, 1u);
  // Back to zero when serve_local returns. A leak would leave it above zero, a double release
  // below.
  EXPECT_EQ(Counted::live, 0);
}

TEST(BodyTest, JsonBindingSemantics) {
  struct Case {
    std::string body;
    bool ok;
    std::string dump;  // of the result when ok
  };
  // A bare null counts as an empty object, while arrays, strings and an empty body are refused.
  // Space around the value is fine, other text after it isn't. An invalid UTF-8 byte is replaced
  // by U+FFFD, not refused.
  const std::vector<Case> cases = {
      {R"({"a":1,"extra":[1,2]})", true, R"({"a":1,"extra":[1,2]})"},
      {"  {\"a\":null}\n", true, R"({"a":null})"},
      {"null", true, "{}"},
      {"", false, ""},
      {"{\"a\":1", false, ""},
      {"{\"a\":1} x", false, ""},
      {"{\"a\":1}{}", false, ""},
      {"[1,2]", false, ""},
      {"\"text\"", false, ""},
      {"{\"a\":\"\xff\"}", true, "{\"a\":\"\xef\xbf\xbd\"}"},
  };
  for (const Case& c : cases) {
    App app;
    // Starts as an error, so a handler that didn't run can't pass for success.
    Result<nlohmann::json> got = errors::New("not run");
    app.post("/", [&](Context& ctx) { got = ctx.bind_json(); });
    LocalRequest req;
    req.method = "POST";
    req.body = c.body;
    app.serve_local(req);
    EXPECT_EQ(got.ok(), c.ok) << c.body;
    // EXPECT_EQ carries on after a mismatch, so ok() is tested again before the result is
    // dereferenced.
    if (c.ok && got.ok()) {
      EXPECT_EQ(got->dump(), c.dump) << c.body;
    }
  }
}

TEST(BodyTest, LimitPerRoute) {
  App app;
  app.post("/small",
           [](Context& c) {
             Result<std::string> b = c.body();
             c.text(200, b.ok() ? *b : "error");
           })
      .body_limit(4);
  app.post("/default", [](Context& c) { c.text(200, *c.body()); });

  LocalRequest req;
  req.method = "POST";
  req.target = "/small";
  req.body = "1234";
  // Exactly at the limit of 4 bytes is still accepted; the fifth byte below is refused.
  EXPECT_EQ(app.serve_local(req).body, "1234");
  req.body = "12345";
  LocalResponse r = app.serve_local(req);
  EXPECT_EQ(r.status, 413);
  // The refusal also marks the connection to be closed.
  EXPECT_TRUE(r.close);
  req.target = "/default";
  // The same five bytes pass here, so the limit of 4 belongs to /small alone.
  EXPECT_EQ(app.serve_local(req).body, "12345");
}

// The server's own HTTP-date writer against the general one, over leap
// days, century rules and a spread of times.
TEST(ResponseTest, HTTPDateMatchesTheGeneralFormatter) {
  // In UTC: the epoch, the leap days of 1972 and 2000, an ordinary time in 2024, 1 January and 1
  // March 2100 (not a leap year), and the last second of 9999.
  std::vector<int64_t> times = {0,          68169600,   951782400,   1704164645,
                                4102444800, 4107542400, 253402300799};
  // Steps of 7919 days plus 1 h 1 min 11 s. As 7919 leaves 2 when divided by 7, the weekday moves
  // on by two each time, and the clock time shifts too. Six times are added before 2100.
  for (int64_t t = 1; t < 4102444800; t += 7919 * 86400 + 3671) times.push_back(t);
  for (int64_t t : times) {
    EXPECT_EQ(detail::HTTPDate(t), timefmt::FormatHTTPDate(timefmt::FromUnix(t))) << t;
  }
}

}  // namespace
}  // namespace nabix::http
