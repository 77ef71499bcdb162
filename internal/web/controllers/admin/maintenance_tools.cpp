// The maintenance tools over HTTP, on the "/api/admin" group:
//   GET  /tools/system-health  any signed-in role; the process and its database
//   GET  /tools/db-stats       admin; the database's figures
//   GET  /tools/db-backup      admin; a checked copy of the live database as
//                              the download "nabix-backup-YYYYMMDD_HHMMSS.db"
//   POST /tools/fts-rebuild    admin; {"indexed_count": n}, or 409 while
//                              another rebuild runs
// What each does is the service's (internal/sitetools/maintenance.h).
#include <chrono>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/platform/http/context.h"
#include "internal/platform/http/files.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/sitetools/maintenance.h"
#include "internal/web/controllers/admin/tools_routes.h"
#include "internal/web/reply.h"

namespace nabix::admin {
namespace {

using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;

// The moment the health report's uptime counts from: taken once, when the
// routes are first registered at start-up.
std::chrono::steady_clock::time_point ProcessStart() {
  static const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  return started;
}

void ReplyError(http::Context& ctx, const Error& err) {
  reply::Message(ctx, reply::StatusFor(err), err.message());
}

}  // namespace

void RegisterMaintenanceTools(http::Routes& admin, http::Routes& tools,
                              const ToolsServices& services) {
  const std::chrono::steady_clock::time_point started = ProcessStart();
  sitetools::Service& s = services.tools;

  admin.get("/tools/system-health", [&s, started](http::Context& ctx) {
    const sitetools::SystemHealth h = sitetools::ReadSystemHealth(s.db_path, started);
    reply::OK(ctx, OrderedJSON{{"os", h.os},
                               {"arch", h.arch},
                               {"runtime_version", h.runtime_version},
                               {"hostname", h.hostname},
                               {"num_cpu", h.num_cpu},
                               {"num_threads", h.num_threads},
                               {"mem_alloc_mb", h.mem_alloc_mb},
                               {"mem_sys_mb", h.mem_sys_mb},
                               {"mem_allocator", h.mem_allocator},
                               {"uptime_seconds", h.uptime_seconds},
                               {"db_size_bytes", h.db_size_bytes},
                               {"wal_size_bytes", h.wal_size_bytes}});
  });

  tools.get("/db-stats", [&s](http::Context& ctx) {
    const sitetools::DBStats st = sitetools::ReadDBStats(s.db, s.db_path, s.upload_dir);
    reply::OK(ctx, OrderedJSON{{"db_path", st.db_path},
                               {"db_size_bytes", st.db_size_bytes},
                               {"wal_size_bytes", st.wal_size_bytes},
                               {"posts_count", st.posts_count},
                               {"published_count", st.published_count},
                               {"fts_count", st.fts_count},
                               {"media_count", st.media_count},
                               {"uploads_size_bytes", st.uploads_size_bytes}});
  });

  tools.get("/db-backup", [&s](http::Context& ctx) {
    Result<sitetools::HotBackup> backup = sitetools::MakeHotBackup(s.db, s.db_path);
    if (!backup.ok()) return ReplyError(ctx, backup.error());
    // The copy stays open for the send, so its folder may go when this
    // handler returns, before the bytes leave.
    http::SendFileOptions options;
    options.attachment_name = sitetools::BackupFileName(timefmt::Now());
    http::SendResult sent = http::SendFile(ctx, backup->file(), options);
    if (sent.status == 404) {
      reply::Message(ctx, 500, "发送备份文件失败: the copy could not be opened");
    }
  });

  tools.post("/fts-rebuild", [&s](http::Context& ctx) {
    Result<int64_t> indexed = s.post_index_rebuilds.Run(s.db);
    if (!indexed.ok()) return ReplyError(ctx, indexed.error());
    reply::OK(ctx, OrderedJSON{{"indexed_count", *indexed}});
  });
}

}  // namespace nabix::admin
