// The AI usage log: the rows of table `ai_usage_logs` that the AI engine
// writes after each model call, for administrators to browse and prune.
// Namespace nabix::admin (folder internal/web/controllers/admin).
//
// On the "/api/admin" group (bearer and read-only guards), each route behind
// RequireRole({"admin"}), so any other role gets 403 "Permission denied":
//   GET    /settings/ai/logs            {"code":0,"data":{"total","page",
//                                        "page_size","callers","summary",
//                                        "items"}}, no "message"
//   GET    /settings/ai/logs/{id:uint}  {"code":0,"data":AIUsageLog}
//   DELETE /settings/ai/logs            {"code":0,"data":{"deleted_count"}}
//
// The list. Query parameters, each trimmed: `page` (below 1, missing or not
// a number: 1), `page_size` (1 to 100 used, anything else 20), `caller` and
// `model` (equal), `status` ("success" or "failed" exactly, any other text
// no filter), `keyword` (a literal substring, "%" and "_" included, of the
// caller, model, user prompt, response or error). `total` counts the rows
// the filters keep; `summary` ({total_count, success_count,
// total_prompt_tokens, total_completion_tokens, avg_duration_ms}, the
// average cut to whole milliseconds) and `callers` (distinct, ascending)
// describe the whole table whatever the filters, and read as zeros and []
// when their query fails. `items`, newest id first, hold per row the keys
// id, caller, provider, model, mode, image_count, prompt_tokens,
// completion_tokens, duration_ms, success (boolean), error_msg (whole; left
// out when empty), user_prompt_preview, response_preview (TruncatePreview of
// the text's first 160 characters, limit 100) and created_at. The database
// cuts the prompt and the response before they are read: the list never
// reads the long texts whole. Count, summary and page are separate reads, so
// a row recorded between them may make `total` and `items` disagree by one.
// Failures: 500 "Failed to count AI logs", 500 "Failed to query AI logs".
//
// The detail: the whole row (its long texts left out when empty); 404 "Log
// not found" for a missing row and for any failed read.
//
// Pruning: `days` above 0 deletes the rows recorded before now (UTC) less
// that many days, so ?days=7 keeps the last seven days; missing, not a
// number, 0 or less deletes every row. Failure: 500 "Failed to clear logs: "
// followed by the error.
//
// Failure replies are {"code":<status>,"message":…}. Bound parameters only.
//
// Thread safety: the routes run on request threads at once and hold only a
// copy of the services: the database pair, which guards itself, and a clock
// that must be safe to call concurrently.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/http/router.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::db {
class DB;
}

namespace nabix::admin {

struct AILogsServices {
  // Must outlive the serving of the routes.
  db::DB& db;
  // The current time for pruning; empty: timefmt::NowUTC.
  std::function<timefmt::Time()> now;
};

// The preview of a text: trimmed of white space; the trimmed text when it
// holds at most `limit` characters (code points, an invalid byte counting as
// one), else its first `limit` characters followed by "...".
std::string TruncatePreview(std::string_view text, size_t limit);

// Registers the three routes above on `admin`, each behind
// RequireRole({"admin"}).
void RegisterAILogsRoutes(http::Routes& admin, const AILogsServices& services);

}  // namespace nabix::admin
