// The tool routes each file of the tools controller adds: `tools` is the
// "/tools" group behind RequireRole({"admin"}), `admin` the "/api/admin"
// group itself (for what viewers may read). Private to the controller.
#pragma once

#include "internal/platform/http/router.h"
#include "internal/web/controllers/admin/tools_controller.h"

namespace nabix::admin {

// maintenance_tools.cpp: health, database figures, hot backup, index rebuild.
void RegisterMaintenanceTools(http::Routes& admin, http::Routes& tools,
                              const ToolsServices& services);
// media_tools.cpp: orphan uploads and broken links.
void RegisterMediaTools(http::Routes& tools, const ToolsServices& services);
// kernel_tools.cpp: the kernel's network and file-handle settings.
void RegisterKernelTools(http::Routes& tools, const ToolsServices& services);
// security_log_tools.cpp: the AI audit of the system logs.
void RegisterSecurityLogTools(http::Routes& tools, const ToolsServices& services);

}  // namespace nabix::admin
