#pragma once

#include "internal/platform/http/router.h"

namespace nabix::db {
class DB;
}

namespace nabix::admin {

struct AILogsServices {
  db::DB& db;
};

void RegisterAILogsRoutes(http::Routes& admin, const AILogsServices& services);

}  // namespace nabix::admin
