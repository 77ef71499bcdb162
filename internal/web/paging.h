// The one pager of the administration's paged lists: which page a list
// request asks for, under the rule of its route, and the answer that carries
// the page. Namespace nabix::web (folder internal/web).
//
// A list route states its rule once and reads and answers through it:
//
//   constexpr web::PageRule kPages{.default_size = 24, .max_size = 200};
//   const web::Page page = web::PageOf(ctx, kPages);
//   ... Limit(page.size).Offset(page.Offset()) ...
//   web::ReplyPage(ctx, page, total, std::move(items));
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/paging/paging.h"

namespace nabix::http {
class Context;
}  // namespace nabix::http

namespace nabix::web {

// The page a request asks for: its number and size, and the rows it covers
// (Limit, Offset, Holds) by the one rule of internal/platform/paging.
using Page = paging::Page;

// How one list route reads ?page and ?page_size.
struct PageRule {
  int64_t default_size = 20;  // at least 1
  int64_t max_size = 100;     // at least default_size
  // The numbers may stand between white space: "?page=%202" is page 2.
  bool trim = false;
  // Above 0: ?all=<true> (text::ParseBool) asks for page 1 of this size,
  // whatever ?page and ?page_size say. 0: the route has no whole list.
  int64_t all_size = 0;
};

// The page a request asks for under `rule`: ?page is the number (1 when
// missing, not a number or below 1); ?page_size the size (default_size when
// missing, not a number or outside 1..max_size). A number is read as
// text::Atoi reads it, after trimming when the rule says so.
Page PageOf(const http::Context& ctx, const PageRule& rule);

// Whether a list answers how many pages its total fills.
enum class PageCount { kLeftOut, kAnswered };

// 200 {"code":0,"data":{"total":total, then "total_pages" (the pages of
// page.size that `total` fills, 0 for none) when `count` is kAnswered,
// "page","page_size", then the members of `extra` in their order (an object
// or null), then "items":items}}.
void ReplyPage(http::Context& ctx, const Page& page, int64_t total, nlohmann::ordered_json items,
               nlohmann::ordered_json extra, PageCount count = PageCount::kLeftOut);
// The same with no extra members and no page count.
void ReplyPage(http::Context& ctx, const Page& page, int64_t total, nlohmann::ordered_json items);

}  // namespace nabix::web
