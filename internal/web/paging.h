// The page a list request of the administration asks for. Namespace
// nabix::web (folder internal/web).
#pragma once

#include <cstdint>

namespace nabix::http {
class Context;
}  // namespace nabix::http

namespace nabix::web {

struct Page {
  int64_t number = 1;  // from 1
  int64_t size = 1;    // at least 1
  // The rows before this page; a page far beyond any rows gives int64's
  // largest value rather than overflowing, which SQLite still takes.
  int64_t Offset() const;
};

// ?page (1 when missing or below 1) and ?page_size (`default_size` when
// missing or outside 1..max_size).
Page PageOf(const http::Context& ctx, int64_t default_size, int64_t max_size);

}  // namespace nabix::web
