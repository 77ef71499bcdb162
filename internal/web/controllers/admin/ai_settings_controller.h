#pragma once

#include "internal/platform/http/router.h"

namespace nabix::db {
class DB;
}
namespace nabix::ai {
class Engine;
}
namespace nabix::options {
class Store;
}

namespace nabix::admin {

struct AISettingsServices {
  db::DB& db;
  ai::Engine& engine;
  options::Store* options = nullptr;
};

void RegisterAISettingsRoutes(http::Routes& admin, const AISettingsServices& services);

}  // namespace nabix::admin
