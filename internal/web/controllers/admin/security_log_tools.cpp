// The AI audit of the system logs, on the "/tools" group (admin only):
//   GET  /tools/security/logs-info  {"code":0,"data":{os, arch, is_linux,
//                                    ai_enabled, sources:[…six…]}}
//   POST /tools/security/ai-scan    {"code":0,"data":{scanned_at,
//                                    scanned_files, total_lines, report}}
// The scan's body {sources, custom_log, max_lines, lang} is read as empty
// when it is not a JSON object, and a member of the wrong type as absent.
// Refusals answer {"code":status,"message":…} with the service's text.
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/platform/http/bind.h"
#include "internal/platform/http/context.h"
#include "internal/sitetools/security_log.h"
#include "internal/web/controllers/admin/tools_routes.h"
#include "internal/web/reply.h"

namespace nabix::admin {
namespace {

using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;

OrderedJSON SourceJSON(const sitetools::LogSource& s) {
  OrderedJSON out = {{"path", s.path},     {"label", s.label},       {"description", s.description},
                     {"exists", s.exists}, {"readable", s.readable}, {"size_bytes", s.size_bytes}};
  if (!s.mod_time.empty()) out["mod_time"] = s.mod_time;
  return out;
}

sitetools::SecurityScanRequest ReadScanRequest(http::Context& ctx) {
  sitetools::SecurityScanRequest req;
  Result<nlohmann::json> body = ctx.bind_json();
  if (!body.ok()) return req;
  http::JsonFields(*body)
      .get("sources", req.sources)
      .get("custom_log", req.custom_log)
      .get("max_lines", req.max_lines)
      .get("lang", req.lang);
  return req;
}

}  // namespace

void RegisterSecurityLogTools(http::Routes& tools, const ToolsServices& services) {
  auto host = std::make_shared<const sitetools::HostEnv>(
      services.host != nullptr ? *services.host : sitetools::HostEnv::Real());
  sitetools::Service* site = &services.tools;

  tools.get("/security/logs-info", [host, site](http::Context& ctx) {
    sitetools::SecurityLogsInfo info = sitetools::InspectSecurityLogs(*host, site->ai_eng);
    OrderedJSON sources = OrderedJSON::array();
    for (const sitetools::LogSource& s : info.sources) sources.push_back(SourceJSON(s));
    reply::OK(ctx, {{"os", info.os},
                    {"arch", info.arch},
                    {"is_linux", info.is_linux},
                    {"ai_enabled", info.ai_enabled},
                    {"sources", std::move(sources)}});
  });

  tools.post("/security/ai-scan", [host, site](http::Context& ctx) {
    const sitetools::SecurityScanRequest req = ReadScanRequest(ctx);
    Result<sitetools::SecurityScanResult> scan =
        sitetools::ScanSecurityLogs(ctx.cancel_context(), *host, site->ai_eng, req);
    if (!scan.ok()) {
      return reply::Message(ctx, reply::StatusFor(scan.error()), scan.error().message());
    }
    reply::OK(ctx, {{"scanned_at", scan->scanned_at},
                    {"scanned_files", scan->scanned_files},
                    {"total_lines", scan->total_lines},
                    {"report", OrderedJSON(scan->report)}});
  });
}

}  // namespace nabix::admin
