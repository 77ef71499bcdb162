/*
 * Defines plugin route registration with an empty body, leaving both groups unchanged.
 */
#include "router/plugins.h"

namespace nabix::router {

void RegisterPluginRoutes(http::Routes&, http::Routes&, const PluginRoutes&) {}

}  // namespace nabix::router
