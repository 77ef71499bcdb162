/*
 * Connects the site tools service to HTTP in two ways: hooks that run around the other handlers,
 * and JSON endpoints under "/tools". The filter tries a root file, then a redirect, and calls the
 * rest of the chain only when neither answered. A 404 status afterwards leads to the same
 * recording function that the 404 handler uses, and a value kept on the request stops the two from
 * counting one miss twice. The endpoints turn a body or a path id into service input and the
 * service's Result into a reply.
 */
#include "internal/web/controllers/admin/tools_controller.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/http/bind.h"
#include "internal/platform/http/context.h"
#include "internal/web/controllers/admin/tools_routes.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/reply.h"

namespace nabix::admin {
namespace {

using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;

constexpr std::string_view kMsgInvalidJSON = "Invalid JSON payload";
constexpr std::string_view kRootFileCacheControl = "public, max-age=300";

// Paths the site-root-file and redirect filter leaves to routing. "/admin"
// has no slash, so "/administrator" is left alone too.
constexpr std::array<std::string_view, 5> kFilterSkips = {"/api/", "/admin", "/uploads/",
                                                          "/themes/", "/plugins/"};

// Set once a request's miss went to the service.
constexpr http::Key<bool> kMissRecorded{"not_found_recorded"};

// The row id of a "{id:uint}" route, when it fits a row id.
std::optional<int64_t> RowID(const http::Context& ctx) {
  // Ids are signed in the service, so a value above INT64_MAX would turn negative in the cast:
  // 9223372036854775808 gives nullopt here, and the delete handlers answer it with 400.
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id || *id > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*id);
}

template <typename T>
void ReplyList(http::Context& ctx, const Result<std::vector<T>>& rows) {
  if (!rows.ok()) return reply::OK(ctx, nullptr);
  // Starting from array() keeps an empty result as []. A default-constructed JSON value is null,
  // which here stands for a failed read.
  OrderedJSON items = OrderedJSON::array();
  for (const T& row : *rows) items.push_back(models::ToJSON(row));
  reply::OK(ctx, std::move(items));
}

// A saved row, or the service's refusal with its own text.
template <typename T>
void ReplySaved(http::Context& ctx, const Result<T>& saved) {
  if (!saved.ok()) {
    return reply::Message(ctx, reply::StatusFor(saved.error()), saved.error().message());
  }
  reply::OK(ctx, models::ToJSON(*saved));
}

// Returns true only after writing a complete answer, which tells the filter to end the request.
// Each false return comes before the first change to the response, so a redirect or the router can
// still answer.
bool ServeSiteRootFile(const ToolsServices& s, http::Context& ctx) {
  std::string_view path = ctx.path();
  if (!path.starts_with('/')) return false;
  std::string_view name = path.substr(1);
  // Root files have one path segment: "/robots.txt" looks up "robots.txt", while "/" gives an
  // empty name and "/a/b.txt" holds a second slash, so neither reaches the service.
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  std::optional<sitetools::RootFile> file = s.tools.FindRootFile(name);
  if (!file) return false;
  ctx.set_status(200);
  ctx.set_content_type(file->content_type);
  ctx.set_header("Cache-Control", kRootFileCacheControl);
  // Administrators write these files, in the site's origin: a browser must
  // not guess a type that runs script.
  ctx.set_header("X-Content-Type-Options", "nosniff");
  // Calling an empty std::function throws, hence the test. The call comes before the body is
  // written, because headers have to be in place ahead of the content.
  if (s.decorate) s.decorate(ctx, file->content_type);
  ctx.write(file->content);
  return true;
}

bool MatchRedirect(const ToolsServices& s, http::Context& ctx) {
  std::optional<sitetools::Redirect> redirect = s.tools.FindRedirect(ctx.path());
  if (!redirect) return false;
  ctx.redirect(redirect->status, redirect->target_url);
  return true;
}

void RecordNotFound(const ToolsServices& s, http::Context& ctx) {
  // The test is for the mark's presence, not its value. HEAD requests pass through the filter as
  // well but are dropped here.
  if (ctx.method() != "GET" || ctx.value(kMissRecorded) != nullptr) return;
  ctx.set_value(kMissRecorded, true);
  s.tools.RecordNotFound(ctx.path(), ctx.header("Referer"), ctx.header("User-Agent"));
}

class ToolsController {
 public:
  explicit ToolsController(sitetools::Service& tools) : tools_(tools) {}

  void ListRedirects(http::Context& ctx) { ReplyList(ctx, tools_.ListRedirects()); }

  void SaveRedirect(http::Context& ctx) {
    Result<nlohmann::json> body = ctx.bind_json();
    if (!body.ok()) return reply::Message(ctx, 400, kMsgInvalidJSON);
    uint64_t id = 0;
    sitetools::RedirectInput in;
    http::JsonFields f(*body);
    f.get("id", id)
        .get("source_path", in.source_path)
        .get("target_url", in.target_url)
        .get("status_code", in.status_code)
        .get("hits", in.hits)
        .get("enabled", in.enabled)
        .get("note", in.note);
    // One check after the last get covers the whole chain of fields. The range test has to come
    // before the cast below, which would turn a larger id into a negative one.
    if (f.error() || id > static_cast<uint64_t>(INT64_MAX)) {
      return reply::Message(ctx, 400, kMsgInvalidJSON);
    }
    in.id = static_cast<int64_t>(id);
    ReplySaved(ctx, tools_.SaveRedirect(std::move(in)));
  }

  void DeleteRedirect(http::Context& ctx) {
    std::optional<int64_t> id = RowID(ctx);
    if (!id) return ctx.set_status(400);
    tools_.DeleteRedirect(*id);
    reply::Message(ctx, 200, "deleted");
  }

  void ListNotFoundLogs(http::Context& ctx) { ReplyList(ctx, tools_.ListNotFoundLogs()); }

  void ClearNotFoundLogs(http::Context& ctx) {
    tools_.ClearNotFoundLogs();
    reply::Message(ctx, 200, "cleared");
  }

  void ListRootFiles(http::Context& ctx) { ReplyList(ctx, tools_.ListRootFiles()); }

  void SaveRootFile(http::Context& ctx) {
    Result<nlohmann::json> body = ctx.bind_json();
    if (!body.ok()) return reply::Message(ctx, 400, kMsgInvalidJSON);
    sitetools::RootFileInput in;
    http::JsonFields f(*body);
    f.get("filename", in.filename)
        .get("content_type", in.content_type)
        .get("content", in.content)
        .get("enabled", in.enabled);
    if (f.error()) return reply::Message(ctx, 400, kMsgInvalidJSON);
    ReplySaved(ctx, tools_.SaveRootFile(std::move(in)));
  }

  void DeleteRootFile(http::Context& ctx) {
    std::optional<int64_t> id = RowID(ctx);
    if (!id) return ctx.set_status(400);
    tools_.DeleteRootFile(*id);
    reply::Message(ctx, 200, "deleted");
  }

 private:
  sitetools::Service& tools_;
};

}  // namespace

// Copying the struct copies `decorate`, but `tools` stays a reference and `host` a pointer, so
// what they refer to must outlive the returned middleware.
http::Middleware SiteRootFileAndRedirectFilter(const ToolsServices& services) {
  return [s = services](http::Context& ctx, http::Next next) {
    const std::string& method = ctx.method();
    if (method == "GET" || method == "HEAD") {
      bool skipped = false;
      // Matching is by plain prefix: "/api/users" is skipped, while "/apis" lacks the second slash
      // and is still looked up.
      for (std::string_view prefix : kFilterSkips)
        skipped = skipped || ctx.path().starts_with(prefix);
      // The order decides precedence: || stops at the first true, so a root file wins over a
      // redirect rule for the same path.
      if (!skipped && (ServeSiteRootFile(s, ctx) || MatchRedirect(s, ctx))) return;
    }
    next();
    // The status is known only once next() has returned. Skipped paths and other methods reach
    // this line too, and RecordNotFound then keeps just the GET requests.
    if (ctx.status() == 404) RecordNotFound(s, ctx);
  };
}

http::Handler NotFoundRecorder(const ToolsServices& services) {
  return [s = services](http::Context& ctx) { RecordNotFound(s, ctx); };
}

void RegisterToolsRoutes(http::Routes& admin, const ToolsServices& services) {
  // Each handler captures this pointer, so the controller lives as long as the last handler that
  // uses it. A local object would be gone when this function returns.
  auto c = std::make_shared<ToolsController>(services.tools);
  auto bind = [c](void (ToolsController::*handler)(http::Context&)) {
    return http::Handler([c, handler](http::Context& ctx) { ((*c).*handler)(ctx); });
  };
  // The role check belongs to the group, so it also covers the routes that the calls at the end
  // add through `g`; a route added through `admin` directly does not get it.
  http::Group g = admin.group("/tools", {middlewares::RequireRole({"admin"})});
  g.get("/redirects", bind(&ToolsController::ListRedirects));
  g.post("/redirects", bind(&ToolsController::SaveRedirect));
  g.del("/redirects/{id:uint}", bind(&ToolsController::DeleteRedirect));
  g.get("/not-found-logs", bind(&ToolsController::ListNotFoundLogs));
  g.del("/not-found-logs", bind(&ToolsController::ClearNotFoundLogs));
  g.get("/root-files", bind(&ToolsController::ListRootFiles));
  g.post("/root-files", bind(&ToolsController::SaveRootFile));
  g.del("/root-files/{id:uint}", bind(&ToolsController::DeleteRootFile));
  RegisterMaintenanceTools(admin, g, services);
  RegisterMediaTools(g, services);
  RegisterKernelTools(g, services);
  RegisterSecurityLogTools(g, services);
}

}  // namespace nabix::admin
