#include "internal/web/controllers/admin/tools_routes.h"

namespace nabix::admin {

void RegisterSecurityLogTools(http::Routes& tools, const ToolsServices& services) {
  (void)tools, (void)services;
}

}  // namespace nabix::admin
