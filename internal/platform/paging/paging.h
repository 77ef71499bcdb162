// One page of a list and the rows it covers: the one rule by which every
// paged list, in the web layer and below it, turns a page number and a size
// into LIMIT and OFFSET. Namespace nabix::paging (folder
// internal/platform/paging).
//
//   const paging::Page page{.number = n, .size = 20};
//   ... LIMIT page.Limit() OFFSET page.Offset() ...
//
// No caller multiplies a page number by a size itself: a number taken from
// a request may be as large as int64 holds, and the product would overflow.
//
// A Page is a plain value; its functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace nabix::paging {

struct Page {
  int64_t number = 1;  // from 1; a number below 1 counts as 1
  int64_t size = 1;    // rows per page, from 1; a size below 1 counts as 1

  // The rows the page holds at most: size, at least 1.
  constexpr int64_t Limit() const { return size < 1 ? 1 : size; }

  // The rows before this page: (number - 1) x Limit(), 0 for a number
  // below 2. A page whose first row lies beyond int64 gives int64's largest
  // value instead: it is past any rows, and SQLite takes that offset.
  constexpr int64_t Offset() const {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (number <= 1) return 0;
    const int64_t before = number - 1;
    return before > kMax / Limit() ? kMax : before * Limit();
  }

  // Whether the row at `index` (from 0) of the whole list is on this page.
  constexpr bool Holds(int64_t index) const {
    return index >= Offset() && index - Offset() < Limit();
  }
};

}  // namespace nabix::paging
