// The usage log: one row per attempt that reached a provider, written by the
// engine's single background worker so a model call never waits for the
// database and is never failed by it.
#include <exception>

#include "internal/ai/engine.h"
#include "internal/ai/internal.h"
#include "internal/database/db.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/executor/executor.h"
#include "internal/platform/log/log.h"

namespace nabix::ai {

void Engine::RecordInteraction(const Attempt& attempt, std::string_view provider,
                               std::string_view model, std::string_view mode,
                               models::AIUsageLog row) {
  if (db_ == nullptr || !usage_writer_) return;
  row.caller = attempt.caller;
  row.provider = std::string(provider);
  row.model = std::string(model);
  row.mode = std::string(mode);
  // Stored whole; a provider that echoes the key back gets it masked.
  row.error_msg = MaskSecret(std::move(row.error_msg), attempt.secret);
  row.system_prompt = TruncateForLog(row.system_prompt);
  row.user_prompt = TruncateForLog(row.user_prompt);
  row.response_text = TruncateForLog(MaskSecret(std::move(row.response_text), attempt.secret));

  db::DB* database = db_;
  const bool queued = usage_writer_->Submit([database, row = std::move(row)]() mutable {
    try {
      row.created_at = timefmt::NowUTC();
      if (Error err = db::Create(database->WriteDB(), row)) {
        log::Printf("[AI:Audit] Failed to insert usage log: {}", err);
      }
    } catch (const std::exception& e) {
      log::Printf("[AI:Audit] Panic recovered in recordInteraction: {}", e.what());
    } catch (...) {
      log::Print("[AI:Audit] Panic recovered in recordInteraction: unknown fault");
    }
  });
  // Dropped rather than waited for: a call must not block on the log, and
  // after Shutdown no task may reach a closed database.
  if (!queued) log::Print("[AI:Audit] Failed to insert usage log: queue full");
}

}  // namespace nabix::ai
