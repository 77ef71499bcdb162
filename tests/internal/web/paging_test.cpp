/*
 * Checks how a paged list goes from query to reply: PageOf reads a Page out of the request under a
 * PageRule, the Page gives the limit and offset of its rows, and ReplyPage writes the rows with
 * their totals as JSON. Serve runs one handler in an app of its own; PageFor and the reply test
 * build on it. Bad numbers are not an error in these cases, they fall back to usable ones.
 */
#include "internal/web/paging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/platform/http/server.h"

namespace nabix::web {
namespace {

// Runs `handle` on one local GET request for `target`; returns the body.
std::string Serve(const std::string& target, const std::function<void(http::Context&)>& handle) {
  http::App app;
  app.get("/list", handle);
  http::LocalRequest req;
  req.target = target;
  return app.serve_local(req).body;
}

// The page is read inside the handler, where the Context lives, and copied out through the
// capture; this works because serve_local has run the handler by the time it returns. A query that
// is not empty brings its own "?".
Page PageFor(const std::string& query, const PageRule& rule) {
  Page page;
  Serve("/list" + query, [&](http::Context& ctx) { page = PageOf(ctx, rule); });
  return page;
}

// A size out of bounds falls back to the default and is not cut to the nearest bound: 201 over a
// maximum of 200 gives 24, not 200. A page number too large for int64 likewise becomes 1.
TEST(Paging, EachRuleReadsPageAndSizeWithinItsBounds) {
  constexpr PageRule kPlain{.default_size = 24, .max_size = 200};
  constexpr PageRule kTrimmed{.default_size = 20, .max_size = 100, .trim = true};
  // all_size may exceed max_size: ?all=true gives page 1 of 500 rows, whatever page and page_size
  // say.
  constexpr PageRule kWithAll{.default_size = 10, .max_size = 100, .all_size = 500};
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* query;
    PageRule rule;
    int64_t number, size;
  } cases[] = {
      {"", kPlain, 1, 24},
      {"?page=3&page_size=200", kPlain, 3, 200},
      {"?page=0&page_size=201", kPlain, 1, 24},
      {"?page=-3&page_size=0", kPlain, 1, 24},
      {"?page=x&page_size=2.5", kPlain, 1, 24},
      {"?page=%2B2&page_size=%2B5", kPlain, 2, 5},
      {"?page=99999999999999999999", kPlain, 1, 24},
      {"?page=9223372036854775807", kPlain, kMax, 24},
      // Padding is a number only where the rule trims it.
      {"?page=%202&page_size=%205%20", kPlain, 1, 24},
      {"?page=%202&page_size=%205%20", kTrimmed, 2, 5},
      {"?page_size=101", kTrimmed, 1, 20},
      // ?all asks for the whole list only where the rule has one.
      {"?all=true&page=3&page_size=5", kWithAll, 1, 500},
      {"?all=1", kWithAll, 1, 500},
      {"?all=yes&page=3", kWithAll, 3, 10},
      {"?all=false&page_size=5", kWithAll, 1, 5},
      {"?all=true&page=3", kPlain, 3, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Page page = PageFor(c.query, c.rule);
    EXPECT_EQ(page.number, c.number);
    EXPECT_EQ(page.size, c.size);
  }
}

// The rows of a page for any number and size, without overflowing: a
// number below 1 is page 1, a size below 1 is 1, and a page whose first row
// lies beyond int64 starts at int64's largest value, past any rows.
TEST(Paging, OffsetStopsAtTheLargestNumber) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t number, size;
    int64_t limit, offset;
  } cases[] = {
      {1, 24, 24, 0},
      {3, 10, 10, 20},
      {0, 10, 10, 0},
      {-3, 10, 10, 0},
      {kMin, 10, 10, 0},
      {2, 0, 1, 1},
      {3, -5, 1, 2},
      {kMax, 2, 2, kMax},
      {kMax, 1, 1, kMax - 1},
      {kMax, kMax, kMax, kMax},
      {922337203685477581, 10, 10, 9223372036854775800},  // the last that fits
      {922337203685477582, 10, 10, kMax},
      {2, kMax, kMax, kMax},
      {3, kMax, kMax, kMax},
  };
  // Offset is (number - 1) * size where that fits. Page 922337203685477581 of 10 starts at
  // 9223372036854775800, 7 below the largest int64; the next page would start 10 later and so
  // stops at kMax.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.number) + " of " + std::to_string(c.size));
    const Page page{.number = c.number, .size = c.size};
    EXPECT_EQ(page.Limit(), c.limit);
    EXPECT_EQ(page.Offset(), c.offset);
    EXPECT_FALSE(page.Holds(c.offset - 1));
    EXPECT_TRUE(page.Holds(c.offset));
    // Written as a subtraction so that the test itself cannot overflow; c.offset + c.limit would,
    // for the cases whose offset is kMax.
    if (c.offset <= kMax - c.limit) {
      EXPECT_TRUE(page.Holds(c.offset + c.limit - 1));
      EXPECT_FALSE(page.Holds(c.offset + c.limit));
    }
  }
}

// Bodies are compared as text, so the order of keys is part of what is tested; ordered_json keeps
// them as inserted. The total comes from the caller and not from the items, so 21 can stand beside
// two items.
TEST(Paging, ReplyPageWritesTheKeysInOneOrder) {
  using OrderedJSON = nlohmann::ordered_json;
  const Page page{.number = 2, .size = 10};
  struct Case {
    const char* name;
    std::function<void(http::Context&)> answer;
    std::string body;
  } cases[] = {
      {"plain",
       [&](http::Context& c) {
         ReplyPage(c, page, 21, OrderedJSON::array({1, 2}));
       },
       R"({"code":0,"data":{"total":21,"page":2,"page_size":10,"items":[1,2]}})"},
      {"with the page count",
       [&](http::Context& c) {
         // 21 rows at 10 a page round up to 3 pages, while 20 give exactly 2.
         ReplyPage(c, page, 21, OrderedJSON::array(), nullptr, PageCount::kAnswered);
       },
       R"({"code":0,"data":{"total":21,"total_pages":3,"page":2,"page_size":10,"items":[]}})"},
      {"no rows count no pages",
       [&](http::Context& c) {
         ReplyPage(c, page, 0, OrderedJSON::array(), nullptr, PageCount::kAnswered);
       },
       R"({"code":0,"data":{"total":0,"total_pages":0,"page":2,"page_size":10,"items":[]}})"},
      {"a full last page",
       [&](http::Context& c) {
         ReplyPage(c, page, 20, OrderedJSON::array(), nullptr, PageCount::kAnswered);
       },
       R"({"code":0,"data":{"total":20,"total_pages":2,"page":2,"page_size":10,"items":[]}})"},
      {"extra members before the items, in their order",
       [&](http::Context& c) {
         ReplyPage(c, page, 1, OrderedJSON::array(), OrderedJSON{{"z", 1}, {"a", OrderedJSON{}}});
       },
       R"({"code":0,"data":{"total":1,"page":2,"page_size":10,"z":1,"a":null,"items":[]}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serve("/list", c.answer), c.body) << c.name;
  }
}

}  // namespace
}  // namespace nabix::web
