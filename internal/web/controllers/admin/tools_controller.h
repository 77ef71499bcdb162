// The site operations' tools over HTTP: the request hooks of the route table
// (site root files and redirects before routing, the not-found log on 404)
// and the administration endpoints that edit them. Namespace nabix::admin
// (folder internal/web/controllers/admin). What the tools do and keep is
// the service's (internal/sitetools/sitetools.h).
//
// Request hooks:
//   - SiteRootFileAndRedirectFilter, before routing: a GET or HEAD whose
//     path begins with none of "/api/", "/admin", "/uploads/", "/themes/"
//     and "/plugins/" is answered by a root file when the path is "/<name>"
//     (one segment) and <name> is one: 200 with its content type,
//     "Cache-Control: public, max-age=300", "X-Content-Type-Options:
//     nosniff" (the content is the administrators', served in the site's
//     origin) and its content, `decorate` then adding the headers that depend
//     on the type, as for custom endpoints; else by a redirect rule: a
//     redirect to its target with its status, the query not carried over.
//     The first that answers ends the request. A request that the rest of
//     the chain answers with 404 goes to the not-found recording: the public
//     site answers most misses itself, so the 404 handler never sees them.
//     Never blocks.
//   - NotFoundRecorder, for the 404 handler: a GET is recorded in the
//     not-found log. Never writes to the response; a request is recorded at
//     most once, however many callers see it.
//
// On the "/api/admin" group, each behind RequireRole({"admin"}):
//   GET    /tools/redirects             {"code":0,"data":[rule…]} newest id first
//   POST   /tools/redirects             {"code":0,"data":rule}
//   DELETE /tools/redirects/{id:uint}   {"code":0,"message":"deleted"}
//   GET    /tools/not-found-logs        the top 100 by hits, then latest seen
//   DELETE /tools/not-found-logs        {"code":0,"message":"cleared"}
//   GET    /tools/root-files            by filename ascending
//   POST   /tools/root-files            {"code":0,"data":file}
//   DELETE /tools/root-files/{id:uint}  {"code":0,"message":"deleted"}
//   GET    /tools/orphan-media          {"code":0,"data":{"orphans":[item…],
//                                        "total_bytes":n}}; 500 "读取文章引用失败"
//   POST   /tools/orphan-media/clean    {"paths":[…]} → {"deleted_count","freed_bytes"};
//                                        a body that is not such an object: 400, empty
//   POST   /tools/broken-links          {"check_external":bool} (unreadable: false)
//                                        → {"broken":[item…],"scanned_posts":n}
//   (sitetools/media_scan.h says what they look at and remove.)
//   GET    /tools/db-stats              the database's figures
//   GET    /tools/db-backup             a checked copy of the live database, as
//                                        a download
//   POST   /tools/fts-rebuild           {"indexed_count": n}; 409 while another
//                                        rebuild runs
//   (maintenance_tools.cpp; sitetools/maintenance.h)
//   GET    /tools/kernel/inspect?profile=        the host's report
//   POST   /tools/kernel/apply          {"profile":…, "overrides":{key:value}}
//   POST   /tools/kernel/rollback
//   GET    /tools/kernel/script?profile=&format=
//   (kernel_tools.cpp; sitetools/kernel.h)
//   GET    /tools/security/logs-info    the readable log sources, AI on or off
//   POST   /tools/security/ai-scan      {sources, custom_log, max_lines, lang}
//                                        → the AI audit's report
//   (security_log_tools.cpp; sitetools/security_log.h)
// On the "/api/admin" group for every signed-in role:
//   GET    /tools/system-health         the process and its database
//                                        (maintenance_tools.cpp)
// A list whose read fails answers "data": null. A body that is not a JSON
// object (or holds a value of the wrong type) is 400 "Invalid JSON payload".
// A save the service refuses answers its message: 400 for a refused input
// and an insert's database failure (and a redirect update's), 500 for a root
// file update's.
//
// Thread safety: the hooks and handlers run on request threads at once; they
// hold only the services below, and the tools service guards itself.
#pragma once

#include <functional>
#include <string_view>

#include "internal/platform/http/router.h"
#include "internal/platform/netaddr/netaddr.h"
#include "internal/sitetools/host_env.h"
#include "internal/sitetools/sitetools.h"

namespace nabix::admin {

struct ToolsServices {
  // The site tools; start-up builds them once and shuts their writer down
  // before the database closes. Must outlive the serving of the routes.
  sitetools::Service& tools;
  // Called with a root file's content type before its answer goes out, to
  // add headers that depend on it (the route table adds the sandbox policy
  // of active content); may be empty.
  std::function<void(http::Context&, std::string_view content_type)> decorate;
  // The host the kernel and log tools look at; null: the real one.
  const sitetools::HostEnv* host = nullptr;
  // Special-purpose networks the broken-link scan's outside checks may
  // reach (security.fetch_allowed_networks); empty: public addresses only.
  netaddr::RangeSet fetch_allowed_networks;
};

// The before-routing filter described above.
http::Middleware SiteRootFileAndRedirectFilter(const ToolsServices& services);

// The 404 handler's recording of a miss, described above.
http::Handler NotFoundRecorder(const ToolsServices& services);

// Registers the eight routes above on `admin`, behind RequireRole({"admin"}).
void RegisterToolsRoutes(http::Routes& admin, const ToolsServices& services);

}  // namespace nabix::admin
