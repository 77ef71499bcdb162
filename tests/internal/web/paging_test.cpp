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

Page PageFor(const std::string& query, const PageRule& rule) {
  Page page;
  Serve("/list" + query, [&](http::Context& ctx) { page = PageOf(ctx, rule); });
  return page;
}

TEST(Paging, EachRuleReadsPageAndSizeWithinItsBounds) {
  constexpr PageRule kPlain{.default_size = 24, .max_size = 200};
  constexpr PageRule kTrimmed{.default_size = 20, .max_size = 100, .trim = true};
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

TEST(Paging, OffsetStopsAtTheLargestNumber) {
  EXPECT_EQ((Page{.number = 1, .size = 24}).Offset(), 0);
  EXPECT_EQ((Page{.number = 3, .size = 10}).Offset(), 20);
  EXPECT_EQ((Page{.number = std::numeric_limits<int64_t>::max(), .size = 2}).Offset(),
            std::numeric_limits<int64_t>::max());
}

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
