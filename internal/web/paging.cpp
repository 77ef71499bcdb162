/*
 * Turns a list request's query into a Page, putting defaults in place of bad numbers instead of
 * failing, and writes a Page with its rows through reply::OK.
 */
#include "internal/web/paging.h"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/platform/http/context.h"
#include "internal/platform/text/text.h"
#include "internal/web/reply.h"

namespace nabix::web {
namespace {

std::optional<int64_t> NumberOf(const http::Context& ctx, std::string_view name, bool trim) {
  const std::string raw = ctx.query(name);
  return text::Atoi(trim ? text::TrimSpace(raw) : raw);
}

}  // namespace

Page PageOf(const http::Context& ctx, const PageRule& rule) {
  if (rule.all_size > 0 && text::ParseBool(ctx.query("all")).value_or(false)) {
    return Page{.number = 1, .size = rule.all_size};
  }
  Page p;
  const std::optional<int64_t> number = NumberOf(ctx, "page", rule.trim);
  p.number = number && *number >= 1 ? *number : 1;
  const std::optional<int64_t> size = NumberOf(ctx, "page_size", rule.trim);
  // An oversized value falls back to the default and is not clamped: with default_size 24 and
  // max_size 200, page_size=500 gives 24.
  p.size = size && *size >= 1 && *size <= rule.max_size ? *size : rule.default_size;
  return p;
}

void ReplyPage(http::Context& ctx, const Page& page, int64_t total, nlohmann::ordered_json items,
               nlohmann::ordered_json extra, PageCount count) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["total"] = total;
  if (count == PageCount::kAnswered) {
    // Rounds up without adding to total, which could overflow: at 20 a page, 40 rows give 39 / 20
    // + 1 = 2 and 41 give 3.
    data["total_pages"] = total <= 0 ? 0 : (total - 1) / page.Limit() + 1;
  }
  data["page"] = page.number;
  data["page_size"] = page.size;
  // A null extra, as the shorter overload passes, adds nothing.
  if (extra.is_object()) {
    for (auto& [key, value] : extra.items()) data[key] = std::move(value);
  }
  data["items"] = std::move(items);
  reply::OK(ctx, std::move(data));
}

void ReplyPage(http::Context& ctx, const Page& page, int64_t total, nlohmann::ordered_json items) {
  ReplyPage(ctx, page, total, std::move(items), nullptr);
}

}  // namespace nabix::web
