// The plugin routes of the route table: the public event beacon and the
// plugin administration under "/api/admin".
#pragma once

#include "internal/platform/http/server.h"

namespace nabix::bus {
class EventBus;
}
namespace nabix::middlewares {
class ClientAddress;
class PageCache;
}  // namespace nabix::middlewares
namespace nabix::plugin {
class Manager;
}

namespace nabix::router {

struct PluginRoutes {
  plugin::Manager& plugins;
  middlewares::PageCache& page_cache;
  // Where the beacon reads the visitor's address and whether forwarding
  // headers are trusted.
  const middlewares::ClientAddress& client_address;
  bus::EventBus* bus = nullptr;
};

// POST /api/plugins/{id:string}/events on `app`; the administration rows on
// `admin` (the "/api/admin" group).
void RegisterPluginRoutes(http::Routes& app, http::Routes& admin, const PluginRoutes& routes);

}  // namespace nabix::router
