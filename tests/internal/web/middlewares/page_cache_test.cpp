/*
 * Drives a PageCache through in-process requests and checks which answers it stores, under which
 * key, when it replays them and what drops them. In the Site fixture a request passes the language
 * middleware, then the cache, and reaches the counting page handler unless a stored page answers
 * it first. The X-Cache header, the render count, Stats() and Lookup() with a spelled-out key show
 * which way a request went. Three tests build their own app, because they need a filter that
 * records inline runs, a handler that flushes, or an event bus.
 */
#include "internal/web/middlewares/page_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/i18n/middleware.h"
#include "internal/platform/http/server.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace nabix::middlewares {
namespace {

// A front site behind the cache, as the route table builds it: the language
// middleware for every route, the cache at the head of the front group, and
// handlers that count how often they render.
struct Site {
  // The page handler captures `this` and reads the fields below at request time, so a test can
  // change body, status or headers between two requests. For the same reason a Site must stay
  // where it was built: a copy's routes would still point to the old object.
  explicit Site(PageCacheLimits limits = {}) : cache(addresses, limits) {
    app.use(i18n::LocaleMiddleware({.default_lang = "zh", .supported_langs = {"zh", "en"}}));
    http::Group front = app.group("", {cache.Handler()});
    auto page = [this](http::Context& ctx) {
      ++renders;
      ctx.set_status(status);
      // Left empty, no type is set here and the answer still goes out as text/html, which
      // MissPresetsHTMLTypeAndStoresIt relies on.
      if (!content_type.empty()) ctx.set_content_type(content_type);
      if (!cache_control.empty()) ctx.set_header("Cache-Control", cache_control);
      ctx.write(body);
    };
    front.get("/", page);
    front.get("/{slug:string}", page);
    front.get("/uploads/{file:path}", page);
    front.get("/api/{x:path}", page);
    front.get("/en/{slug:string}", page);
    front.post("/{slug:string}", page);
  }

  http::LocalResponse Get(std::string target,
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          std::string method = "GET", std::string remote = "127.0.0.1:40000") {
    http::LocalRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    req.remote_addr = std::move(remote);
    return app.serve_local(req);
  }

  testsupport::LogCapture capture;  // keeps flush lines off the test output
  // Must stay above `cache`: members are initialised in declaration order, and the cache's
  // constructor takes this one as an argument.
  const ClientAddress addresses = ClientAddress::Parse({"10.0.0.1"}).value();
  PageCache cache;
  // Holds the handler obtained from `cache`. Being declared after it, the app is destroyed first.
  http::App app;
  int renders = 0;
  int status = 200;
  std::string content_type;
  std::string cache_control;
  std::string body = "<p>page</p>";
};

TEST(PageCache, OnlyAnonymousPageRequestsAreCached) {
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool cacheable;
  };
  const std::vector<Case> cases = {
      {"GET", "/about", {}, true},
      {"GET", "/about?_preview_token=", {}, true},  // empty counts as absent
      {"HEAD", "/about", {}, false},
      {"POST", "/about", {}, false},
      {"GET", "/apiary", {}, false},  // plain prefix test on "/api"
      {"GET", "/api/x", {}, false},
      {"GET", "/uploads/a.png", {}, false},
      {"GET", "/about", {{"Authorization", ""}}, false},  // any value, even empty
      {"GET", "/about", {{"Authorization", "Bearer x"}}, false},
      {"GET", "/about", {{"Accept", "text/html, application/json;q=0.9"}}, false},
      {"GET", "/about?format=json", {}, false},
      {"GET", "/about?_studio_preview=1", {}, false},
      {"GET", "/about?_preview_token=abc", {}, false},
  };
  // Each row gets a fresh Site and is sent twice, because one request cannot tell a stored page
  // from one that is rendered again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Site site;
    http::LocalResponse first = site.Get(c.target, c.headers, c.method);
    http::LocalResponse second = site.Get(c.target, c.headers, c.method);
    // Passing the cache by must not change the outcome: those rows still reach a handler and get
    // their 200.
    EXPECT_EQ(first.status, 200);
    PageCacheStats stats = site.cache.Stats();
    if (c.cacheable) {
      EXPECT_EQ(first.header("X-Cache"), "MISS");
      EXPECT_EQ(second.header("X-Cache"), "HIT");
      EXPECT_EQ(site.renders, 1);
      EXPECT_EQ(stats.hits, 1);
      EXPECT_EQ(stats.misses, 1);
    } else {
      // Untouched: no header, no counter, rendered every time.
      EXPECT_EQ(first.header("X-Cache"), "");
      EXPECT_EQ(second.header("X-Cache"), "");
      EXPECT_EQ(site.renders, 2);
      EXPECT_EQ(stats.hits + stats.misses + stats.total_pages, 0);
    }
  }
}

TEST(PageCache, HitAnswersTheStoredPage) {
  Site site;
  site.content_type = "text/xml; charset=utf-8";
  site.cache_control = "public, max-age=300";
  site.body = "<rss/>";
  http::LocalResponse miss = site.Get("/feed");
  EXPECT_EQ(miss.header("X-Cache"), "MISS");
  EXPECT_EQ(miss.header("X-Cache-Time"), "");
  EXPECT_EQ(miss.header("Cache-Control"), "public, max-age=300");

  // The handler would now send something else; the hit replays the first.
  site.content_type = "";
  // All three answer fields now differ from the stored ones, so a hit that took any of them from
  // the live handler would fail below.
  site.cache_control = "no-cache";
  site.body = "changed";
  http::LocalResponse hit = site.Get("/feed");
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.body, "<rss/>");
  EXPECT_EQ(hit.header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(hit.header("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(hit.header("X-Cache"), "HIT");
  const std::string at = hit.header("X-Cache-Time");
  // An ASSERT, since back() on an empty string is undefined. The 20 characters are 10 for the
  // date, the T, 8 for the time and the Z.
  ASSERT_EQ(at.size(), 20u) << at;  // 2024-03-05T08:09:10Z
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_EQ(site.renders, 1);

  // A page sent without Cache-Control is answered without one.
  site.cache_control = "";
  EXPECT_EQ(site.Get("/about").header("Cache-Control"), "");
  http::LocalResponse plain = site.Get("/about");
  EXPECT_EQ(plain.header("X-Cache"), "HIT");
  // Asks the header map itself, because comparing header() with "" would not tell a header sent
  // empty from one not sent.
  EXPECT_EQ(plain.headers.count("Cache-Control"), 0u);
}

TEST(PageCache, MissPresetsHTMLTypeAndStoresIt) {
  Site site;
  http::LocalResponse miss = site.Get("/about");
  EXPECT_EQ(miss.header("Content-Type"), "text/html; charset=utf-8");
  // The key is "cache:", then scheme and host, language, and request URI, joined by colons. A
  // request without a Host header counts as localhost here, and zh is the default language.
  auto stored = site.cache.Lookup("cache:http://localhost:zh:/about");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(stored->status_code, 200);
  EXPECT_EQ(stored->body, "<p>page</p>");
}

TEST(PageCache, OnlyNonEmptyStatus200AnswersAreStored) {
  struct Case {
    int status;
    std::string body;
    bool stored;
  };
  for (const Case& c : std::vector<Case>{{200, "x", true},
                                         {200, "", false},
                                         {404, "<h1>gone</h1>", false},
                                         {301, "moved", false},
                                         {500, "oops", false}}) {
    SCOPED_TRACE(c.status);
    Site site;
    site.status = c.status;
    site.body = c.body;
    site.Get("/about");
    http::LocalResponse again = site.Get("/about");
    // An answer that is not stored still says MISS, unlike a request the cache leaves alone, which
    // has no X-Cache at all. The second request therefore misses again and renders a second time.
    EXPECT_EQ(again.header("X-Cache"), c.stored ? "HIT" : "MISS");
    EXPECT_EQ(site.renders, c.stored ? 1 : 2);
  }
}

TEST(PageCache, KeyHoldsLanguageAndURIAsReceived) {
  Site site;
  site.Get("/about");
  site.Get("/about?lang=en");
  site.Get("/about?a=1");
  site.Get("/about?a=2");
  site.Get("/en/about");
  site.Get("/ab%6Fut");  // same decoded path, another URI
  // Six requests give six entries, so nothing is normalised: a=1 and a=2 stay apart. For
  // /about?lang=en the key holds the language twice, once as its own part and once inside the URI.
  EXPECT_EQ(site.cache.Stats().total_pages, 6);
  EXPECT_NE(site.cache.Lookup("cache:http://localhost:zh:/about"), nullptr);
  EXPECT_NE(site.cache.Lookup("cache:http://localhost:en:/about?lang=en"), nullptr);
  EXPECT_NE(site.cache.Lookup("cache:http://localhost:en:/en/about"), nullptr);
  EXPECT_NE(site.cache.Lookup("cache:http://localhost:zh:/ab%6Fut"), nullptr);
}

// A stored page is answered on the reading thread; anything else goes to a
// worker.
TEST(PageCache, HitsRunOnTheReadingThread) {
  testsupport::LogCapture capture;
  PageCache cache;
  // Shared by the middleware and the resolver given to HitWhen(), so both find the same language
  // for a request. If they differed, the inline decision would look under another key than the
  // cache handler does.
  const i18n::LocaleConfig locale{.default_lang = "zh", .supported_langs = {"zh", "en"}};
  http::App app;
  std::vector<bool> inline_runs;
  // Registered first, so it wraps the rest of the chain, and it records only after next() returns.
  // Each request adds one entry, which the loop below reads with back().
  app.use_filter(
      [&](http::Context& ctx, http::Next next) {
        next();
        inline_runs.push_back(ctx.runs_inline());
      },
      http::Blocking::kNever);
  app.use(i18n::LocaleMiddleware(locale), http::Blocking::kNever);
  int renders = 0;
  http::Group front = app.group("", {cache.Handler()});
  front
      .get("/{slug:string}",
           [&](http::Context& ctx) {
             ++renders;
             ctx.write("page of " + i18n::GetLang(ctx));
           })
      .inline_when(cache.HitWhen(i18n::NewLangResolver(locale)));

  struct Step {
    const char* target;
    const char* want_cache;
    bool want_inline;
  } steps[] = {
      {"/about", "MISS", false},         {"/about", "HIT", true},
      {"/about?lang=en", "MISS", false}, {"/about?lang=en", "HIT", true},
      {"/about?format=json", "", false},  // not cacheable: never inline
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.target);
    http::LocalRequest req;
    req.target = step.target;
    http::LocalResponse r = app.serve_local(req);
    EXPECT_EQ(r.header("X-Cache"), step.want_cache);
    ASSERT_FALSE(inline_runs.empty());
    EXPECT_EQ(inline_runs.back(), step.want_inline);
  }
  // Rendered were the first /about, the first /about?lang=en and the format=json request. The hits
  // counted at the end are two from the table plus the extra request below.
  EXPECT_EQ(renders, 3);
  http::LocalRequest en;
  en.target = "/about?lang=en";
  EXPECT_EQ(app.serve_local(en).body, "page of en");
  EXPECT_EQ(cache.Stats().hits, 3);
}

// A page rendered for another Host (links, canonical addresses) must never
// reach a visitor of the real one, nor a plain-HTTP page an HTTPS visitor.
TEST(PageCache, KeyHoldsSchemeAndHost) {
  Site site;
  site.body = "evil page";
  EXPECT_EQ(site.Get("/about", {{"Host", "evil.example"}}).header("X-Cache"), "MISS");
  EXPECT_EQ(site.Get("/about", {{"Host", "evil.example"}}).header("X-Cache"), "HIT");
  // Changed before the next host asks, so an entry shared between hosts would show up as "evil
  // page".
  site.body = "real page";
  http::LocalResponse real = site.Get("/about", {{"Host", "blog.example"}});
  EXPECT_EQ(real.header("X-Cache"), "MISS");
  EXPECT_EQ(real.body, "real page");
  // Host names compare without regard to case.
  EXPECT_EQ(site.Get("/about", {{"Host", "Blog.Example"}}).body, "real page");

  // The scheme is the one the page's links were written with: a forged
  // X-Forwarded-Proto only ever meets its own entry.
  site.body = "over https";
  const std::vector<std::pair<std::string, std::string>> https = {{"Host", "blog.example"},
                                                                  {"X-Forwarded-Proto", "https"}};
  EXPECT_EQ(site.Get("/about", https, "GET", "10.0.0.1:1").header("X-Cache"), "MISS");
  EXPECT_EQ(site.Get("/about", https, "GET", "10.0.0.1:1").body, "over https");
  // This peer is not in `addresses`, yet its X-Forwarded-Proto picks the scheme as well: taken as
  // http, the request would have hit the "real page" entry.
  EXPECT_EQ(site.Get("/about", https, "GET", "192.0.2.7:1").body, "over https");
  EXPECT_EQ(site.Get("/about", {{"Host", "blog.example"}}).body, "real page");
  EXPECT_NE(site.cache.Lookup("cache:https://blog.example:zh:/about"), nullptr);
  EXPECT_NE(site.cache.Lookup("cache:http://blog.example:zh:/about"), nullptr);
  EXPECT_NE(site.cache.Lookup("cache:http://evil.example:zh:/about"), nullptr);
  // One entry for evil.example and two for blog.example, http and https. The differently cased
  // host name added none.
  EXPECT_EQ(site.cache.Stats().total_pages, 3);
}

TEST(PageCache, BoundedByEntriesBytesAndEntrySize) {
  // Entry count: the least recently used page goes first.
  {
    // The two byte limits are 1 MiB each, far above these small pages, so only the entry count can
    // cause an eviction.
    Site site({.max_entries = 2, .max_total_bytes = 1 << 20, .max_entry_bytes = 1 << 20});
    site.Get("/a");
    site.Get("/b");
    site.Get("/a");  // hit: "/a" is now the most recent
    site.Get("/c");  // evicts "/b"
    EXPECT_EQ(site.cache.Stats().total_pages, 2);
    EXPECT_NE(site.cache.Lookup("cache:http://localhost:zh:/a"), nullptr);
    EXPECT_EQ(site.cache.Lookup("cache:http://localhost:zh:/b"), nullptr);
    EXPECT_NE(site.cache.Lookup("cache:http://localhost:zh:/c"), nullptr);
  }
  // Total bytes (bodies and keys, 127 bytes a page here).
  {
    // Three bodies alone come to exactly 300, so the keys are what push the third page over the
    // limit. The page that goes is "/a", the one unused for longest.
    Site site({.max_entries = 100, .max_total_bytes = 300, .max_entry_bytes = 200});
    site.body = std::string(100, 'x');
    site.Get("/a");
    site.Get("/b");
    site.Get("/c");
    EXPECT_EQ(site.cache.Stats().total_pages, 2);
    EXPECT_EQ(site.cache.Lookup("cache:http://localhost:zh:/a"), nullptr);
  }
  // A body above the per-entry bound is served but never stored.
  {
    Site site({.max_entries = 100, .max_total_bytes = 1 << 20, .max_entry_bytes = 10});
    // One byte over the bound of 10.
    site.body = std::string(11, 'x');
    EXPECT_EQ(site.Get("/a").body, site.body);
    EXPECT_EQ(site.cache.Stats().total_pages, 0);
  }
}

TEST(PageCache, FlushEmptiesButKeepsCounters) {
  Site site;
  site.Get("/a");
  site.Get("/a");
  site.Get("/b");
  site.cache.Flush();
  PageCacheStats stats = site.cache.Stats();
  EXPECT_EQ(stats.total_pages, 0);
  // Both counts date from before the flush: "/a" missed and then hit, and "/b" missed. Stats() was
  // read before the requests below, so they do not change these numbers.
  EXPECT_EQ(stats.hits, 1);
  EXPECT_EQ(stats.misses, 2);
  EXPECT_EQ(site.Get("/a").header("X-Cache"), "MISS");
  EXPECT_EQ(site.Get("/a").header("X-Cache"), "HIT");
}

TEST(PageCache, PageRenderedBeforeAFlushIsNotStored) {
  // The flush lands while the page is being rendered (a post update during
  // the render): the page may show the old content, so it must not survive.
  PageCache cache;
  http::App app;
  http::Group front = app.group("", {cache.Handler()});
  front.get("/a", [&cache](http::Context& ctx) {
    // Runs after the lookup has missed and before the answer is complete. Emptying the cache at
    // this point is not enough by itself, as the page would be stored afterwards; the cache has to
    // notice that a flush came in between.
    cache.Flush();
    ctx.text(200, "old");
  });
  testsupport::LogCapture capture;
  http::LocalRequest req;
  req.target = "/a";
  // The visitor who asked still gets the rendered page; only storing it is ruled out.
  EXPECT_EQ(app.serve_local(req).body, "old");
  EXPECT_EQ(cache.Stats().total_pages, 0);
}

TEST(PageCache, EachOfTheSixEventsFlushes) {
  testsupport::LogCapture capture;
  bus::EventBus events(16, 1);  // one worker: events are handled in order
  PageCache cache;
  // The cache does not listen to the bus itself: Follow() ties `changed` to the bus, and the cache
  // subscribes to `changed`.
  bus::SiteChanged changed;
  changed.Follow(events);
  cache.Subscribe(changed);
  http::App app;
  app.group("", {cache.Handler()}).get("/a", [](http::Context& ctx) { ctx.text(200, "a"); });
  http::LocalRequest req;
  req.target = "/a";

  for (const char* name : {"post.created", "post.updated", "post.deleted", "post.published",
                           "theme.activated", "options.updated"}) {
    SCOPED_TRACE(name);
    app.serve_local(req);
    // Without a stored page the wait for zero pages would succeed at once and prove nothing, hence
    // the ASSERT.
    ASSERT_EQ(cache.Stats().total_pages, 1);
    events.Publish(name, json::Value::object());
    EXPECT_TRUE(testsupport::Eventually([&] { return cache.Stats().total_pages == 0; }));
    // Waited for separately, because the page count can reach zero before the log line is
    // captured. Each name is published once, so exactly one line must carry it.
    EXPECT_TRUE(testsupport::Eventually([&] {
      return capture.Count(std::string("[PageCache] Invalidation triggered by event: ") + name +
                           "\n") == 1;
    }));
  }
  // Other events leave the cache alone.
  std::atomic<bool> done{false};
  events.SubscribeAsync("test.done", [&done](const bus::Event&) { done = true; });
  // The last round left the cache empty, so this request stores the page that must survive.
  app.serve_local(req);
  events.Publish("term.created", json::Value::object());
  events.Publish("post.viewed", json::Value::object());
  // A marker: with one worker handling events in order, seeing it means the two events before it
  // are done. Without it the final check could pass before they had run.
  events.Publish("test.done", json::Value::object());
  EXPECT_TRUE(testsupport::Eventually([&] { return done.load(); }));
  EXPECT_EQ(cache.Stats().total_pages, 1);
  // Closed while `done`, `changed` and `cache` still exist; declared after `events`, they would
  // otherwise be destroyed before it.
  events.Close();
}

}  // namespace
}  // namespace nabix::middlewares
