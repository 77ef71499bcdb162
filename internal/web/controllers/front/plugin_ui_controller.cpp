#include "internal/web/controllers/front/plugin_ui_controller.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/http/context.h"
#include "internal/platform/http/files.h"
#include "internal/platform/text/text.h"

namespace nabix::front {
namespace {

// Plugin sources, their databases and environment files sit beside the UI
// folder and are never published, whatever the case of their names.
bool RefusedPluginFile(std::string_view id, std::string_view lower_file) {
  if (lower_file.ends_with(".db") || lower_file.ends_with(".go") || lower_file.ends_with(".env") ||
      lower_file.find("..") != std::string_view::npos) {
    return true;
  }
  return id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string_view::npos;
}

http::Handler PluginUIFile(std::string plugins_dir) {
  return [plugins_dir = std::move(plugins_dir)](http::Context& ctx) {
    const std::string id = ctx.param("id");
    const std::string file = ctx.param("file");
    const std::string lower_file = text::ToLower(file);
    // The tracker is loaded by every public page; the rest changes with the
    // plugin and must never be stale.
    if (lower_file.ends_with("tracker.js")) {
      ctx.set_header("Cache-Control", "public, max-age=300");
    } else {
      ctx.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
      ctx.set_header("Pragma", "no-cache");
      ctx.set_header("Expires", "0");
    }
    if (RefusedPluginFile(id, lower_file)) {
      ctx.text(403, "403 Forbidden");
      return;
    }
    // Resolving the links keeps a link inside ui/ from leading out of it.
    Result<std::string> path = text::ConfinedJoinResolved(plugins_dir + "/" + id + "/ui", file);
    if (!path.ok()) {
      ctx.set_status(404);  // no body: the application's 404 handler answers
      return;
    }
    http::SendFileOptions options;
    if (lower_file.ends_with(".js") || lower_file.ends_with(".mjs")) {
      options.content_type = "application/javascript; charset=utf-8";
    } else if (lower_file.ends_with(".css")) {
      options.content_type = "text/css; charset=utf-8";
    }
    http::SendFile(ctx, *path, options);  // a file it cannot send is a 404 without a body
  };
}

}  // namespace

void RegisterPluginUIRoutes(http::Routes& app, const PluginUIServices& services) {
  app.get("/plugins/{id:string}/ui/{file:path}", PluginUIFile(services.plugins_dir));
}

}  // namespace nabix::front
