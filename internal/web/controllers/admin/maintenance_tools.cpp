#include "internal/web/controllers/admin/tools_routes.h"

namespace nabix::admin {

void RegisterMaintenanceTools(http::Routes& admin, http::Routes& tools,
                              const ToolsServices& services) {
  (void)admin, (void)tools, (void)services;
}

}  // namespace nabix::admin
