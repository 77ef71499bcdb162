// Date filters: a time, or a text that reads as one, in a reference-moment
// layout (template.h).
#include "internal/platform/template/builtin_filters.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::tmpl::internal {

namespace {

Value FormatTimeFilter(const Value& in, const Value* param, std::string_view fallback) {
  std::string layout = param ? param->ToText() : std::string(fallback);
  if (layout.empty()) layout = fallback;
  if (in.kind() == Kind::kTime) return Value(timefmt::Format(in.as_time(), layout));
  if (in.is_text()) {
    auto t = timefmt::ParseDateFilterInput(in.as_text());
    if (t.ok()) return Value(timefmt::Format(*t, layout));
  }
  return in;
}

}  // namespace

void AddDateFilters(FilterMap& f) {
  f["date"] = [](const Value& in, const Value* p) { return FormatTimeFilter(in, p, "2006-01-02"); };
  f["time"] = [](const Value& in, const Value* p) { return FormatTimeFilter(in, p, "15:04"); };
}

}  // namespace nabix::tmpl::internal
