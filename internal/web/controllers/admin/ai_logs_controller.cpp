/*
 * Serves the AI usage log as a filtered page, a single row and a pruning operation, reading
 * through the read pool and deleting through the write database. A list request turns its query
 * text into one set of filters and applies that set to both a count and a page query, so the total
 * and the items follow the same conditions. It then adds a table-wide summary and caller list,
 * either of which may fail without failing the reply. The handlers share one constant controller,
 * kept alive by the route closures, and keep nothing between requests.
 */
#include "internal/web/controllers/admin/ai_logs_controller.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/database/db.h"
#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/http/context.h"
#include "internal/platform/text/text.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/paging.h"
#include "internal/web/reply.h"

namespace nabix::admin {
namespace {

using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;

constexpr web::PageRule kListPages{.default_size = 20, .max_size = 100, .trim = true};
// Smaller than the 160 characters the page query fetches, so a text the database has cut still
// exceeds this limit and shows its "...", unless white space fills the difference. With a limit of
// 160 or more the cut would go unmarked.
constexpr size_t kPreviewLimit = 100;
constexpr int64_t kSecondsPerDay = 86400;

// Has five placeholders, for which ApplyFilters passes the same pattern five times; a further
// column here needs a further argument there. The outer parentheses keep the OR terms together
// when other filters are joined to the condition.
constexpr std::string_view kKeywordCondition =
    "(caller LIKE ? ESCAPE '\\' OR model LIKE ? ESCAPE '\\' OR user_prompt LIKE ? ESCAPE '\\' "
    "OR response_text LIKE ? ESCAPE '\\' OR error_msg LIKE ? ESCAPE '\\')";

// The stored texts are cut to 160 characters by the database, so a page
// never fetches a long prompt or response whole.
constexpr std::string_view kPageColumns =
    "id, caller, provider, model, mode, image_count, prompt_tokens, completion_tokens, "
    "duration_ms, success, error_msg, substr(user_prompt, 1, 160) AS user_prompt, "
    "substr(response_text, 1, 160) AS response_text, created_at";

// COUNT gives 0 over no rows, but SUM and AVG give NULL, hence the COALESCE around the token sums
// and the average.
constexpr std::string_view kSummarySQL =
    "SELECT COUNT(*) AS total_count, SUM(CASE WHEN success = 1 THEN 1 ELSE 0 END) AS "
    "success_count, COALESCE(SUM(prompt_tokens), 0) AS total_prompt_tokens, "
    "COALESCE(SUM(completion_tokens), 0) AS total_completion_tokens, "
    "COALESCE(AVG(duration_ms), 0) AS avg_duration_ms FROM ai_usage_logs";

constexpr std::string_view kCallersSQL =
    "SELECT DISTINCT caller FROM ai_usage_logs ORDER BY caller ASC";

struct ListFilters {
  std::string caller;
  std::string model;
  // Unset means no filter on the outcome, which differs from false: that keeps the failed calls
  // alone.
  std::optional<bool> success;
  std::string keyword;
};

ListFilters FiltersOf(const http::Context& ctx) {
  ListFilters f;
  f.caller = text::TrimSpace(ctx.query("caller"));
  f.model = text::TrimSpace(ctx.query("model"));
  const std::string status = text::TrimSpace(ctx.query("status"));
  if (status == "success") f.success = true;
  if (status == "failed") f.success = false;
  f.keyword = text::TrimSpace(ctx.query("keyword"));
  return f;
}

void ApplyFilters(db::Query<models::AIUsageLog>& q, const ListFilters& f) {
  if (!f.caller.empty()) q.Where("caller = ?", f.caller);
  if (!f.model.empty()) q.Where("model = ?", f.model);
  if (f.success) q.Where("success = ?", *f.success);
  if (!f.keyword.empty()) {
    // The keyword is escaped before the outer percent signs are added, so its own wildcards match
    // literally while the outer two still match any text. The keyword 50% becomes %50\%%, which
    // finds "50%" anywhere in a column.
    const std::string pattern = "%" + db::EscapeLike(f.keyword) + "%";
    q.Where(kKeywordCondition, pattern, pattern, pattern, pattern, pattern);
  }
}

// The summary of the whole table; zeros when it cannot be read.
OrderedJSON Summary(db::Handle& h) {
  int64_t total = 0, succeeded = 0, prompt_tokens = 0, completion_tokens = 0, avg_ms = 0;
  if (Result<db::Row> row = h.QueryRow(kSummarySQL); row.ok()) {
    total = row->Int("total_count");
    succeeded = row->Int("success_count");  // NULL on an empty table: 0
    prompt_tokens = row->Int("total_prompt_tokens");
    completion_tokens = row->Int("total_completion_tokens");
    avg_ms = static_cast<int64_t>(row->Real("avg_duration_ms"));
  }
  return OrderedJSON{{"total_count", total},
                     {"success_count", succeeded},
                     {"total_prompt_tokens", prompt_tokens},
                     {"total_completion_tokens", completion_tokens},
                     {"avg_duration_ms", avg_ms}};
}

// The distinct callers of the whole table; [] when they cannot be read.
OrderedJSON Callers(db::Handle& h) {
  OrderedJSON callers = OrderedJSON::array();
  if (Result<std::vector<db::Row>> rows = h.Query(kCallersSQL); rows.ok()) {
    for (const db::Row& row : *rows) callers.push_back(row.Text("caller"));
  }
  return callers;
}

// One list item from a page row; fails when the row's time does not read.
Result<OrderedJSON> ItemOf(const db::Row& row) {
  timefmt::Time created_at;  // NULL reads as the zero time, as the mapper reads it
  if (const db::Value& v = row.Get("created_at"); !v.is_null()) {
    Result<timefmt::Time> t = timefmt::ParseDB(v.AsText());
    // A time that is present but unreadable fails the item, and List then answers 500 for the
    // whole page instead of leaving the row out.
    if (!t.ok()) return t.error();
    created_at = *t;
  }
  OrderedJSON item{{"id", row.Int("id")},
                   {"caller", row.Text("caller")},
                   {"provider", row.Text("provider")},
                   {"model", row.Text("model")},
                   {"mode", row.Text("mode")},
                   {"image_count", row.Int("image_count")},
                   {"prompt_tokens", row.Int("prompt_tokens")},
                   {"completion_tokens", row.Int("completion_tokens")},
                   {"duration_ms", row.Int("duration_ms")},
                   {"success", row.Int("success") != 0}};
  if (const std::string& error_msg = row.Text("error_msg"); !error_msg.empty()) {
    item["error_msg"] = error_msg;
  }
  item["user_prompt_preview"] = TruncatePreview(row.Text("user_prompt"), kPreviewLimit);
  item["response_preview"] = TruncatePreview(row.Text("response_text"), kPreviewLimit);
  item["created_at"] = models::TimeJSON(created_at);
  return item;
}

// The bound of a pruning: `days` days before `now`. In UTC every calendar
// day has 86400 seconds; a bound before the zero time is the zero time,
// which no stored row precedes.
timefmt::Time PruneBound(const timefmt::Time& now, int64_t days) {
  const int64_t span = now.Unix() - timefmt::Time().Unix();
  // Dividing the span, rather than multiplying the days first, keeps a huge `days` from
  // overflowing: past this test the product is at most the span. With a span of 200000 seconds the
  // quotient is 2, so 3 days gives the zero time and 2 days goes on to subtract 172800.
  if (days > span / kSecondsPerDay) return timefmt::Time();
  // The nanoseconds of `now` are carried over, so the bound lies whole days back to the same
  // fraction of a second.
  return timefmt::FromUnix(now.Unix() - days * kSecondsPerDay, now.Nanosecond());
}

class AILogsController {
 public:
  explicit AILogsController(AILogsServices services) : s_(std::move(services)) {}

  void List(http::Context& ctx) const;
  void GetDetail(http::Context& ctx) const;
  void Clear(http::Context& ctx) const;

 private:
  const AILogsServices s_;
};

void AILogsController::List(http::Context& ctx) const {
  db::ReadPool& read = s_.db.ReadDB();
  const ListFilters filters = FiltersOf(ctx);
  const web::Page page = web::PageOf(ctx, kListPages);

  // Carries no limit or offset, so the total covers every row the filters keep and not just the
  // requested page.
  auto counted = db::From<models::AIUsageLog>(read);
  ApplyFilters(counted, filters);
  Result<int64_t> total = counted.Count();
  if (!total.ok()) return reply::Message(ctx, 500, "Failed to count AI logs");

  OrderedJSON summary = Summary(read);
  OrderedJSON callers = Callers(read);

  auto paged = db::From<models::AIUsageLog>(read);
  ApplyFilters(paged, filters);
  // The fixed order by id makes the split into pages repeatable; without it the database could
  // return rows in another order for each offset.
  Result<std::vector<db::Row>> rows =
      paged.Select(kPageColumns).Order("id DESC").Limit(page.size).Offset(page.Offset()).Rows();
  if (!rows.ok()) return reply::Message(ctx, 500, "Failed to query AI logs");
  OrderedJSON items = OrderedJSON::array();
  for (const db::Row& row : *rows) {
    Result<OrderedJSON> item = ItemOf(row);
    if (!item.ok()) return reply::Message(ctx, 500, "Failed to query AI logs");
    items.push_back(std::move(*item));
  }

  web::ReplyPage(ctx, page, *total, std::move(items),
                 OrderedJSON{{"callers", std::move(callers)}, {"summary", std::move(summary)}});
}

void AILogsController::GetDetail(http::Context& ctx) const {
  std::optional<uint64_t> id = ctx.param_uint("id");
  // Row ids are looked up as signed 64-bit integers. A larger value would turn negative in the
  // cast below, so it is refused before the database is read.
  if (!id || *id > static_cast<uint64_t>(INT64_MAX)) {
    return reply::Message(ctx, 400, "Invalid log ID");
  }
  Result<models::AIUsageLog> row =
      db::FindByID<models::AIUsageLog>(s_.db.ReadDB(), static_cast<int64_t>(*id));
  if (!row.ok()) return reply::Message(ctx, 404, "Log not found");
  reply::OK(ctx, models::ToJSON(*row));
}

void AILogsController::Clear(http::Context& ctx) const {
  const int64_t days = text::Atoi(text::TrimSpace(ctx.query("days"))).value_or(0);
  // The lambda is called at once and gives both kinds of deletion one result, so the error reply
  // and the deleted count below serve either.
  Result<db::ExecResult> deleted = [&]() -> Result<db::ExecResult> {
    if (days <= 0) return s_.db.WriteDB().Exec("DELETE FROM ai_usage_logs WHERE 1 = 1");
    // The injected clock is used only when one is set, since calling an empty std::function
    // throws. The time is read once per request, so a single bound applies to the whole deletion.
    const timefmt::Time now = s_.now ? s_.now() : timefmt::NowUTC();
    // The comparison is textual: the bound is bound as the mapper stores
    // times (timefmt::FormatDB in UTC).
    return s_.db.WriteDB().Exec("DELETE FROM ai_usage_logs WHERE created_at < ?",
                                PruneBound(now.UTC(), days).UTC());
  }();
  if (!deleted.ok()) {
    return reply::Message(ctx, 500, "Failed to clear logs: " + deleted.error().message());
  }
  reply::OK(ctx, OrderedJSON{{"deleted_count", deleted->rows_affected}});
}

}  // namespace

// Trimming comes before counting, so surrounding blanks do not use up the limit. With a limit of
// 3, " abcd " becomes "abc..." and " abc " becomes "abc". The dots come on top of the limit, so a
// shortened preview is limit + 3 characters long.
std::string TruncatePreview(std::string_view text, size_t limit) {
  std::string trimmed = text::TrimSpace(text);
  if (text::RuneCount(trimmed) <= limit) return trimmed;
  return text::TruncateRunes(trimmed, limit) + "...";
}

void RegisterAILogsRoutes(http::Routes& admin, const AILogsServices& services) {
  auto logs = std::make_shared<const AILogsController>(services);
  using Op = void (AILogsController::*)(http::Context&) const;
  // The outer lambda borrows the local pointer during registration only. The handler it returns
  // holds its own copy of the shared pointer and of the member function pointer, so it stays valid
  // after this function returns and keeps the controller alive.
  auto bind = [&logs](Op op) {
    return http::Handler([logs, op](http::Context& ctx) { (logs.get()->*op)(ctx); });
  };
  // Per route rather than a group: the AI settings routes share the prefix
  // and keep their own guards.
  admin.get("/settings/ai/logs", {middlewares::RequireRole({"admin"})},
            bind(&AILogsController::List));
  admin.get("/settings/ai/logs/{id:uint}", {middlewares::RequireRole({"admin"})},
            bind(&AILogsController::GetDetail));
  admin.del("/settings/ai/logs", {middlewares::RequireRole({"admin"})},
            bind(&AILogsController::Clear));
}

}  // namespace nabix::admin
