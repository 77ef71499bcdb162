/*
 * Exposes the media and link checks of the site tools as three JSON endpoints: list orphaned
 * media, clean a given list of paths, and look for broken links in posts. Each handler calls one
 * service function and copies its result into the reply.
 */
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/http/bind.h"
#include "internal/platform/http/context.h"
#include "internal/sitetools/media_scan.h"
#include "internal/web/controllers/admin/tools_routes.h"
#include "internal/web/reply.h"

namespace nabix::admin {
namespace {

using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;

void ScanOrphanMedia(const ToolsServices& s, http::Context& ctx) {
  Result<sitetools::OrphanScan> scan = sitetools::ScanOrphanMedia(s.tools.db, s.tools.upload_dir);
  if (!scan.ok()) return reply::Message(ctx, 500, "读取文章引用失败");
  OrderedJSON orphans = OrderedJSON::array();
  for (const sitetools::OrphanItem& item : scan->orphans) {
    orphans.push_back({{"id", item.id},
                       {"file_name", item.file_name},
                       {"file_path", item.file_path},
                       {"file_size", item.file_size},
                       {"in_db", item.in_db}});
  }
  reply::OK(ctx, {{"orphans", std::move(orphans)}, {"total_bytes", scan->total_bytes}});
}

void CleanOrphanMedia(const ToolsServices& s, http::Context& ctx) {
  std::vector<std::string> paths;
  Result<nlohmann::json> body = ctx.bind_json();
  // A body that is no JSON or has an unusable "paths" is refused with a bare status before
  // anything is cleaned.
  if (!body.ok() || http::JsonFields(*body).get("paths", paths).error()) {
    return ctx.set_status(400);
  }
  Result<sitetools::CleanResult> cleaned =
      sitetools::CleanOrphanMedia(s.tools.db, s.tools.upload_dir, paths);
  if (!cleaned.ok()) return ctx.set_status(500);
  reply::OK(ctx,
            {{"deleted_count", cleaned->deleted_count}, {"freed_bytes", cleaned->freed_bytes}});
}

void ScanBrokenLinks(const ToolsServices& s, http::Context& ctx) {
  // The networks come from the services, not from the request: a client chooses whether outside
  // links are checked, but not which networks are allowed.
  sitetools::LinkCheckOptions options{.allowed_networks = s.fetch_allowed_networks};
  // A missing or unreadable body asks for no outside checks.
  if (Result<nlohmann::json> body = ctx.bind_json(); body.ok()) {
    http::JsonFields(*body).get("check_external", options.check_external);
  }
  // The scan gets the request's cancel context, which ties its work to the request that asked for
  // it. It returns a plain result, hence no failure branch.
  sitetools::BrokenLinkScan scan =
      sitetools::ScanBrokenLinks(ctx.cancel_context(), s.tools.db, s.tools.upload_dir, options);
  OrderedJSON broken = OrderedJSON::array();
  for (const sitetools::BrokenItem& item : scan.broken) {
    broken.push_back({{"post_id", item.post_id},
                      {"post_title", item.post_title},
                      {"url", item.url},
                      {"type", item.type},
                      {"reason", item.reason}});
  }
  reply::OK(ctx, {{"broken", std::move(broken)}, {"scanned_posts", scan.scanned_posts}});
}

}  // namespace

void RegisterMediaTools(http::Routes& tools, const ToolsServices& services) {
  // Turns a plain function into a route handler. The services are captured by value, so the
  // caller's struct may go after registration; what it refers to must live on.
  auto bind = [services](void (*handler)(const ToolsServices&, http::Context&)) {
    return http::Handler([services, handler](http::Context& ctx) { handler(services, ctx); });
  };
  tools.get("/orphan-media", bind(&ScanOrphanMedia));
  tools.post("/orphan-media/clean", bind(&CleanOrphanMedia));
  tools.post("/broken-links", bind(&ScanBrokenLinks));
}

}  // namespace nabix::admin
