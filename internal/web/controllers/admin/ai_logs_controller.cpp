#include "internal/web/controllers/admin/ai_logs_controller.h"

namespace nabix::admin {

void RegisterAILogsRoutes(http::Routes&, const AILogsServices&) {}

}  // namespace nabix::admin
