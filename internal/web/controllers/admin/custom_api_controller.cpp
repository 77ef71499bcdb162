/*
 * Answers GET requests under "/api/" from rows of a database table and gives administrators the
 * routes that list, create, change and delete those rows. Both sides clean a path with the same
 * function and test it against the same reserved prefixes, so a stored path compares equal to the
 * request that asks for it. The controller holds nothing but its services, so the filter and the
 * routes meet only in the table. A request that finds no row goes on to normal routing with
 * nothing written.
 */
#include "internal/web/controllers/admin/custom_api_controller.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/http/bind.h"
#include "internal/platform/http/context.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/web/reply.h"

namespace nabix::admin {
namespace {

using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;

// Written in lower case and without a trailing "/", because ReservedCustomAPIPrefix compares them
// with a lowered path and looks for the "/" itself.
constexpr std::array<std::string_view, 9> kReservedPrefixes = {
    "/api/admin",  "/api/auth",  "/api/v1",      "/api/search", "/api/plugins",
    "/api/health", "/api/cloud", "/api/gateway", "/api/pay"};

constexpr std::string_view kMsgInvalidPayload = "Invalid JSON payload";
constexpr std::string_view kMsgInvalidID = "Invalid ID";
constexpr std::string_view kMsgPathTaken = "该 API 路径已存在";
constexpr std::string_view kMsgBadJSONBody = "输出内容不是合法的 JSON 格式";
constexpr std::string_view kMsgBadContentType = "内容类型不能包含换行或空字符";
constexpr std::string_view kMsgUpdateFailed = "Failed to update custom API";

// The keys of a create or update body; absent (or null) keys stay empty.
struct CustomAPIInput {
  // Optional so that Update can tell an absent key from an empty text: a `body` of "" empties the
  // stored body, an absent one keeps it.
  std::optional<std::string> path, content_type, body, description;
  std::optional<bool> enabled;
};

// False for a body that is not an object or holds a key of the wrong type.
bool ReadInput(http::Context& ctx, CustomAPIInput& in) {
  Result<nlohmann::json> body = ctx.bind_json();
  if (!body.ok()) return false;
  return !http::JsonFields(*body)
              .get("path", in.path)
              .get("content_type", in.content_type)
              .get("body", in.body)
              .get("enabled", in.enabled)
              .get("description", in.description)
              .error();
}

// Looks for "json" anywhere in the type, so "application/problem+json" and "Text/JSON" are checked
// too, while any body passes under "text/plain". The parse result is thrown away: the body is
// stored as sent, not rewritten.
bool JSONBodyAcceptable(std::string_view content_type, std::string_view body) {
  if (text::ToLower(content_type).find("json") == std::string::npos) return true;
  if (text::TrimSpace(body).empty()) return true;
  return json::Parse(body).ok();
}

// Shared by creation, the JSON check of an update and serving, so a row with a blank type is
// checked as the same JSON type it is served with.
std::string EffectiveContentType(std::string_view stored) {
  std::string type = text::TrimSpace(stored);
  if (type.empty()) type = kDefaultCustomAPIContentType;
  return type;
}

// Rows holding `path`, leaving out `exclude_id` (0 for none); a failed count
// counts as none: the unique index refuses a duplicate in the end.
int64_t RowsWithPath(db::Handle& h, const std::string& path, int64_t exclude_id) {
  auto q = db::From<models::CustomAPI>(h).Where("path = ?", path);
  // Update passes the row's own id, so a path sent back unchanged does not clash with itself.
  if (exclude_id != 0) q.Where("id <> ?", exclude_id);
  Result<int64_t> n = q.Count();
  return n.ok() ? *n : 0;
}

class CustomAPIController {
 public:
  explicit CustomAPIController(CustomAPIServices services) : s_(std::move(services)) {}

  // Answers the request from the table; true when it answered, false when it
  // wrote nothing. Any method: the filter chooses.
  bool ServeCustomAPI(http::Context& ctx) const;

  void ListCustomAPIs(http::Context& ctx) const;
  void CreateCustomAPI(http::Context& ctx) const;
  void UpdateCustomAPI(http::Context& ctx) const;
  void DeleteCustomAPI(http::Context& ctx) const;

 private:
  const CustomAPIServices s_;
};

}  // namespace

std::string_view ReservedCustomAPIPrefix(std::string_view lowered_path) {
  for (std::string_view prefix : kReservedPrefixes) {
    // The length is tested first, so the index after the prefix is in range. "/api/pay" has 8
    // bytes: "/api/pay/x" has "/" at index 8 and collides, "/api/payments" has "m" there and does
    // not.
    if (lowered_path.starts_with(prefix) &&
        (lowered_path.size() == prefix.size() || lowered_path[prefix.size()] == '/')) {
      return prefix;
    }
  }
  return {};
}

// The reserved prefixes are tested on the cleaned path, so "/api/x/../admin" is seen as
// "/api/admin" and refused. " api/x " becomes "/api/x", 6 bytes, and passes.
Result<std::string> ValidateCustomAPIPath(std::string_view path) {
  std::string p = text::TrimSpace(path);
  if (p.empty()) return errors::New(errors::Kind::kInvalid, "API 路径不能为空");
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  p = text::CleanPath(p);
  if (!p.starts_with("/api/") || p.size() <= 5) {
    return errors::New(errors::Kind::kInvalid,
                       "API 路径必须以 /api/ 开头且包含子路径，例如 /api/releases/latest");
  }
  // Lower case is for the test alone: "/api/Admin/x" is refused, while an accepted path keeps its
  // letters as written.
  if (std::string_view prefix = ReservedCustomAPIPrefix(text::ToLower(p)); !prefix.empty()) {
    return errors::Errorf(errors::Kind::kInvalid, "路径 {} 与系统保留路由前缀 {} 冲突", p, prefix);
  }
  return p;
}

bool CustomAPIController::ServeCustomAPI(http::Context& ctx) const {
  const std::string path = text::CleanPath(ctx.path());
  if (!ReservedCustomAPIPrefix(text::ToLower(path)).empty()) return false;
  Result<models::CustomAPI> row = db::From<models::CustomAPI>(s_.db.ReadDB())
                                      .Where("path = ? AND enabled = 1", path)
                                      .Order("id ASC")
                                      .First();
  // No row and a failed read end alike. No status or header has been set yet, so the caller can
  // still pass the request on.
  if (!row.ok()) return false;
  const std::string type = EffectiveContentType(row->content_type);
  ctx.set_status(200);
  ctx.set_content_type(type);
  ctx.set_header("Cache-Control", "no-store");
  // Anyone but a viewer may publish here, in the administration's origin:
  // a browser must not guess a type that runs script.
  ctx.set_header("X-Content-Type-Options", "nosniff");
  // Called after the fixed headers and before the body, while headers can still be added. An empty
  // std::function would throw when called, hence the test.
  if (s_.decorate) s_.decorate(ctx, type);
  ctx.write(row->body);
  return true;
}

void CustomAPIController::ListCustomAPIs(http::Context& ctx) const {
  Result<std::vector<models::CustomAPI>> rows =
      db::From<models::CustomAPI>(s_.db.ReadDB()).Order("id DESC").Find();
  if (!rows.ok()) return reply::Message(ctx, 500, "Failed to load custom APIs");
  OrderedJSON data = OrderedJSON::array();
  for (const models::CustomAPI& row : *rows) data.push_back(models::ToJSON(row));
  reply::Envelope(ctx, 200, 0,
                  OrderedJSON{{"publisher_enabled", false}, {"data", std::move(data)}});
}

// Every check comes before the write, so a refused request leaves the table as it was. The type is
// settled before the body is checked, since it decides whether the body must parse.
void CustomAPIController::CreateCustomAPI(http::Context& ctx) const {
  CustomAPIInput in;
  if (!ReadInput(ctx, in)) return reply::Message(ctx, 400, kMsgInvalidPayload);
  Result<std::string> path = ValidateCustomAPIPath(in.path.value_or(""));
  if (!path.ok()) return reply::Message(ctx, 400, path.error().message());
  models::CustomAPI row;
  row.path = std::move(*path);
  row.content_type = EffectiveContentType(in.content_type.value_or(""));
  if (text::HasLineBreakOrNUL(row.content_type))
    return reply::Message(ctx, 400, kMsgBadContentType);
  row.body = in.body.value_or("");
  if (!JSONBodyAcceptable(row.content_type, row.body)) {
    return reply::Message(ctx, 400, kMsgBadJSONBody);
  }
  if (RowsWithPath(s_.db.ReadDB(), row.path, 0) > 0) return reply::Message(ctx, 400, kMsgPathTaken);
  row.enabled = in.enabled.value_or(true);
  row.description = text::TrimSpace(in.description.value_or(""));
  if (Error err = db::Create(s_.db.WriteDB(), row); err) {
    return reply::Message(ctx, 500, "Failed to create custom API");
  }
  reply::OK(ctx, models::ToJSON(row));
}

// Loads the row, lays the sent keys over this copy and saves it as a whole. A missing row is
// answered before the body is read, and a return before db::Save changes nothing.
void CustomAPIController::UpdateCustomAPI(http::Context& ctx) const {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  Result<models::CustomAPI> loaded =
      db::FindByID<models::CustomAPI>(s_.db.ReadDB(), static_cast<int64_t>(*id));
  if (!loaded.ok()) {
    if (loaded.error().kind() == errors::Kind::kNotFound) {
      return reply::Message(ctx, 404, "Custom API not found");
    }
    log::Printf("[CustomAPI] Reading custom API {} failed: {}", *id, loaded.error());
    return reply::Message(ctx, 500, kMsgUpdateFailed);
  }
  models::CustomAPI row = std::move(*loaded);
  CustomAPIInput in;
  if (!ReadInput(ctx, in)) return reply::Message(ctx, 400, kMsgInvalidPayload);
  if (in.path) {
    Result<std::string> path = ValidateCustomAPIPath(*in.path);
    if (!path.ok()) return reply::Message(ctx, 400, path.error().message());
    if (RowsWithPath(s_.db.ReadDB(), *path, row.id) > 0) {
      return reply::Message(ctx, 400, kMsgPathTaken);
    }
    row.path = std::move(*path);
  }
  if (in.content_type) {
    if (std::string type = text::TrimSpace(*in.content_type); !type.empty()) {
      if (text::HasLineBreakOrNUL(type)) return reply::Message(ctx, 400, kMsgBadContentType);
      row.content_type = std::move(type);
    }
  }
  if (in.body) row.body = std::move(*in.body);
  // Checks the merged row, not only the sent keys: with "hello" stored as text/plain, a request
  // that changes just the type to application/json is refused.
  if (!JSONBodyAcceptable(EffectiveContentType(row.content_type), row.body)) {
    return reply::Message(ctx, 400, kMsgBadJSONBody);
  }
  if (in.enabled) row.enabled = *in.enabled;
  if (in.description) row.description = text::TrimSpace(*in.description);
  if (Error err = db::Save(s_.db.WriteDB(), row); err) {
    return reply::Message(ctx, 500, kMsgUpdateFailed);
  }
  reply::OK(ctx, models::ToJSON(row));
}

void CustomAPIController::DeleteCustomAPI(http::Context& ctx) const {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  if (!db::DeleteByID<models::CustomAPI>(s_.db.WriteDB(), static_cast<int64_t>(*id)).ok()) {
    return reply::Message(ctx, 500, "Failed to delete custom API");
  }
  reply::Message(ctx, 200, "deleted");
}

// The cheap tests come first and the table is read only when they all hold. The prefix test sees
// the path before cleaning: "/api/../x" gets through it, is cleaned to "/x" and equals no path
// that ValidateCustomAPIPath accepts.
http::Middleware CustomAPIFilter(const CustomAPIServices& services) {
  auto endpoints = std::make_shared<const CustomAPIController>(services);
  return [endpoints = std::move(endpoints)](http::Context& ctx, http::Next next) {
    // A chain on an I/O thread must not wait for the database.
    if (ctx.method() == "GET" && ctx.path().starts_with("/api/") && !ctx.runs_inline() &&
        endpoints->ServeCustomAPI(ctx)) {
      return;
    }
    next();
  };
}

void RegisterCustomAPIRoutes(http::Routes& admin, const CustomAPIServices& services) {
  auto endpoints = std::make_shared<const CustomAPIController>(services);
  using Op = void (CustomAPIController::*)(http::Context&) const;
  // `bind` takes the shared pointer by reference but runs only inside this function. Each handler
  // it makes holds its own copy, which keeps the controller alive as long as the route.
  auto bind = [&endpoints](Op op) {
    return http::Handler([endpoints, op](http::Context& ctx) { (endpoints.get()->*op)(ctx); });
  };
  admin.get("/custom-apis", bind(&CustomAPIController::ListCustomAPIs));
  admin.post("/custom-apis", bind(&CustomAPIController::CreateCustomAPI));
  admin.put("/custom-apis/{id:uint}", bind(&CustomAPIController::UpdateCustomAPI));
  admin.del("/custom-apis/{id:uint}", bind(&CustomAPIController::DeleteCustomAPI));
}

}  // namespace nabix::admin
