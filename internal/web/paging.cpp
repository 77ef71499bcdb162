#include "internal/web/paging.h"

#include <limits>

#include "internal/platform/http/context.h"

namespace nabix::web {

int64_t Page::Offset() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return number - 1 > kMax / size ? kMax : (number - 1) * size;
}

Page PageOf(const http::Context& ctx, int64_t default_size, int64_t max_size) {
  Page p;
  p.number = ctx.query_int("page", 1);
  if (p.number < 1) p.number = 1;
  p.size = ctx.query_int("page_size", default_size);
  if (p.size < 1 || p.size > max_size) p.size = default_size;
  return p;
}

}  // namespace nabix::web
