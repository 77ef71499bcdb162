#include "internal/web/controllers/admin/ai_settings_controller.h"

namespace nabix::admin {

void RegisterAISettingsRoutes(http::Routes&, const AISettingsServices&) {}

}  // namespace nabix::admin
