#include "internal/web/controllers/admin/theme_studio_controller.h"

#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/http/bind.h"
#include "internal/theme/engine.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/middlewares/page_cache.h"
#include "internal/web/reply.h"

namespace nabix::admin {

namespace {

constexpr auto kPreviewLifetime = std::chrono::hours(2);

using Deps = std::shared_ptr<const ThemeStudioServices>;

// After a successful change: the active theme re-read, the pages re-rendered.
void Reactivate(const ThemeStudioServices& d, const std::string& id) {
  if (d.theme_mgr != nullptr) {
    if (auto active = d.theme_mgr->GetActiveTheme(); active && active->name == id) {
      (void)d.theme_mgr->ActivateTheme(id);
    }
  }
  if (d.cache != nullptr) d.cache->Flush();
}

void BadRequest(http::Context& ctx, const Error& err) {
  web::reply::Message(ctx, 400, err.message());
}

// The commit's files; false when the body is not an object holding a list
// of {path, content} objects.
bool ReadFiles(const nlohmann::json& body, std::string& summary,
               std::vector<theme::FileChange>& files) {
  nlohmann::json list;
  if (http::JsonFields(body).get("summary", summary).get("files", list).error()) return false;
  if (list.is_null()) return true;
  if (!list.is_array()) return false;
  for (const nlohmann::json& item : list) {
    if (!item.is_object() && !item.is_null()) return false;
    theme::FileChange change;
    if (!item.is_null() &&
        http::JsonFields(item).get("path", change.path).get("content", change.content).error()) {
      return false;
    }
    files.push_back(std::move(change));
  }
  return true;
}

void Commit(const ThemeStudioServices& d, http::Context& ctx) {
  const std::string id = ctx.param("id");
  std::string summary;
  std::vector<theme::FileChange> files;
  auto body = ctx.bind_json();
  if (!body.ok() || !body->is_object() || !ReadFiles(*body, summary, files) || files.empty()) {
    web::reply::Message(ctx, 400, "Files list cannot be empty");
    return;
  }
  if (summary.empty()) summary = fmt::format("Studio Commit: {} files modified", files.size());
  Result<std::string> snapshot = d.files.CreateSnapshot(id, summary);
  if (!snapshot.ok()) {
    web::reply::Message(ctx, 500, "Failed to create snapshot: " + snapshot.error().message());
    return;
  }
  size_t failed = 0;
  if (Error err = d.files.WriteFilesBehindSnapshot(id, *snapshot, files, &failed)) {
    web::reply::Message(ctx, 400,
                        fmt::format("Validation failed for {}: {} (rolled back)",
                                    files[failed].path, err.message()));
    return;
  }
  Reactivate(d, id);
  web::reply::Envelope(
      ctx, 200, 0, {{"message", "Theme files committed successfully"}, {"snapshot_id", *snapshot}});
}

}  // namespace

void RegisterThemeStudioRoutes(http::Routes& admin, const ThemeStudioServices& services) {
  const Deps deps = std::make_shared<const ThemeStudioServices>(services);
  admin.get("/studio/preview-token", [deps](http::Context& ctx) {
    const middlewares::JWTClaims* claims = middlewares::CurrentUser(ctx);
    const uint64_t user_id = claims != nullptr ? claims->user_id : 0;
    Result<std::string> token =
        middlewares::GeneratePreviewToken(deps->jwt_secret, user_id, kPreviewLifetime);
    if (!token.ok()) {
      web::reply::Message(ctx, 500, "Failed to generate preview token");
      return;
    }
    web::reply::OK(ctx, {{"preview_token", *token}});
  });

  admin.post("/themes/create", [deps](http::Context& ctx) {
    std::string id, name, description, author;
    auto body = ctx.bind_json();
    Error err = body.ok() && body->is_object() ? http::JsonFields(*body)
                                                     .get("id", id)
                                                     .get("name", name)
                                                     .get("description", description)
                                                     .get("author", author)
                                                     .error()
                                               : errors::New("unreadable");
    if (err || id.empty()) {
      web::reply::Message(ctx, 400, "Theme ID is required");
      return;
    }
    if (Error failed = deps->files.CreateThemeFromStarter(id, name, description, author)) {
      BadRequest(ctx, failed);
      return;
    }
    web::reply::Envelope(ctx, 200, 0,
                         {{"message", "Theme created successfully"}, {"theme_id", id}});
  });

  admin.get("/themes/{id:string}/files", [deps](http::Context& ctx) {
    auto list = deps->files.ListFiles(ctx.param("id"));
    if (!list.ok()) return BadRequest(ctx, list.error());
    web::reply::OK(ctx, theme::FileNodesJSON(*list));
  });

  admin.get("/themes/{id:string}/file", [deps](http::Context& ctx) {
    const std::string path = ctx.query("path");
    if (path.empty()) {
      web::reply::Message(ctx, 400, "path parameter is required");
      return;
    }
    auto content = deps->files.ReadFile(ctx.param("id"), path);
    if (!content.ok()) return BadRequest(ctx, content.error());
    web::reply::OK(ctx, {{"path", path}, {"content", *content}});
  });

  admin.post("/themes/{id:string}/file", [deps](http::Context& ctx) {
    const std::string id = ctx.param("id");
    std::string path, content;
    auto body = ctx.bind_json();
    Error err = body.ok() && body->is_object()
                    ? http::JsonFields(*body).get("path", path).get("content", content).error()
                    : errors::New("unreadable");
    if (err || path.empty()) {
      web::reply::Message(ctx, 400, "Invalid request body or path is empty");
      return;
    }
    if (Error failed = deps->files.WriteFile(id, path, content)) return BadRequest(ctx, failed);
    Reactivate(*deps, id);
    web::reply::Message(ctx, 200, "File saved successfully");
  });

  admin.post("/themes/{id:string}/commit", [deps](http::Context& ctx) { Commit(*deps, ctx); });

  admin.get("/themes/{id:string}/snapshots", [deps](http::Context& ctx) {
    auto list = deps->files.ListSnapshots(ctx.param("id"));
    if (!list.ok()) return BadRequest(ctx, list.error());
    web::reply::OK(ctx, theme::SnapshotsJSON(*list));
  });

  admin.post("/themes/{id:string}/snapshots", [deps](http::Context& ctx) {
    // The note is optional: an unreadable body takes a snapshot without one.
    std::string note;
    if (auto body = ctx.bind_json(); body.ok() && body->is_object()) {
      (void)http::JsonFields(*body).get("note", note).error();
    }
    auto id = deps->files.CreateSnapshot(ctx.param("id"), note);
    if (!id.ok()) return BadRequest(ctx, id.error());
    web::reply::OK(ctx, {{"snapshot_id", *id}});
  });

  admin.post("/themes/{id:string}/snapshots/restore", [deps](http::Context& ctx) {
    const std::string id = ctx.param("id");
    std::string snapshot_id;
    auto body = ctx.bind_json();
    Error err = body.ok() && body->is_object()
                    ? http::JsonFields(*body).get("snapshot_id", snapshot_id).error()
                    : errors::New("unreadable");
    if (err || snapshot_id.empty()) {
      web::reply::Message(ctx, 400, "Snapshot ID is required");
      return;
    }
    if (Error failed = deps->files.RestoreSnapshot(id, snapshot_id)) {
      return BadRequest(ctx, failed);
    }
    Reactivate(*deps, id);
    web::reply::Message(ctx, 200, "Theme restored from snapshot successfully");
  });

  admin.post("/themes/{id:string}/copilot", [deps](http::Context& ctx) {
    // The copilot's steps come with its service, which needs an AI engine;
    // until one is given this is the answer, before the body is read.
    (void)deps;
    web::reply::Message(ctx, 400, "AI Engine is not available");
  });
}

}  // namespace nabix::admin
