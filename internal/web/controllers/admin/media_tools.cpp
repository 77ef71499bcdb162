#include "internal/web/controllers/admin/tools_routes.h"

namespace nabix::admin {

void RegisterMediaTools(http::Routes& tools, const ToolsServices& services) {
  (void)tools, (void)services;
}

}  // namespace nabix::admin
