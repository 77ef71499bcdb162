// Custom static endpoints: fixed answers (a path under "/api/", a content
// type and a body) that administrators keep in table `custom_apis` and that
// are served before routing. Namespace nabix::admin (folder
// internal/web/controllers/admin).
//
// On the "/api/admin" group (bearer and read-only guards; no role guard, so
// an editor may write and a viewer only read):
//   GET    /custom-apis             {"code":0,"publisher_enabled":false,"data":[CustomAPI]}
//                                   newest id first
//   POST   /custom-apis             {"code":0,"data":CustomAPI}
//   PUT    /custom-apis/{id:uint}   {"code":0,"data":CustomAPI}
//   DELETE /custom-apis/{id:uint}   {"code":0,"message":"deleted"}, also for a
//                                   missing id
// Failures are {"code":<status>,"message":…}; a body that is not a JSON
// object, or a key of the wrong type, is 400 "Invalid JSON payload". Update
// answers 404 "Custom API not found" for a missing row only; a read that
// fails for another reason is logged and answered 500 "Failed to update
// custom API".
//
// Rules worth knowing:
//   - a path is stored cleaned ("api//releases/./latest/" becomes
//     "/api/releases/latest", see ValidateCustomAPIPath) in the case written;
//   - on create an absent `enabled` means true, an explicit false is stored
//     false; on update every key is optional and an absent one (or null)
//     leaves its column as it is; a blank `content_type` keeps the stored one
//     on update and means "application/json; charset=utf-8" on create;
//   - the body is stored exactly as sent, the description trimmed;
//   - a content type (after trimming) holding CR, LF or NUL is refused with
//     400 "内容类型不能包含换行或空字符" and nothing is stored: it becomes a
//     response header;
//   - when the resulting content type, lower-cased, contains "json" and the
//     body is not blank, the body must be well-formed JSON (400 "输出内容不是
//     合法的 JSON 格式"), so updating only `enabled` re-checks the stored body.
//
// Serving (CustomAPIFilter, the first filter before routing): a request with
// method exactly "GET" whose decoded path begins with "/api/" is answered by
// the lowest-id enabled row whose path equals the cleaned request path,
// letter case included ("/api/x/" finds "/api/x", "/API/x" does not), with
// status 200, the row's content type (trimmed; the default when blank),
// "Cache-Control: no-store", "X-Content-Type-Options: nosniff" and the body
// unchanged; the services' `decorate` then adds the headers that depend
// on the type. HEAD and every other method pass through. A path under a
// reserved prefix is never served, whatever the table holds; a failed lookup
// counts as no match. There is no cache: each such request reads the table
// once through the read pool.
//
// Thread safety: the filter and the routes run on request threads at once;
// they hold only a copy of the services below: the database pair, which
// guards itself, and a decorate function that must be safe to call
// concurrently.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/database/db.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/router.h"

namespace nabix::admin {

// The content type of an endpoint whose type is blank.
inline constexpr std::string_view kDefaultCustomAPIContentType = "application/json; charset=utf-8";

struct CustomAPIServices {
  // Must outlive the serving of the routes and the filter.
  db::DB& db;
  // Called with the answered content type before a custom endpoint's answer
  // goes out, to add headers that depend on it (the route table adds the
  // sandbox policy of active content); may be empty.
  std::function<void(http::Context&, std::string_view content_type)> decorate;
};

// The nine reserved prefixes, in the order they are tested: "/api/admin",
// "/api/auth", "/api/v1", "/api/search", "/api/plugins", "/api/health",
// "/api/cloud", "/api/gateway", "/api/pay". `lowered_path` collides with one
// when it equals it or begins with it followed by "/" ("/api/adminx" and
// "/api/v10/x" collide with none). Returns the first that collides, or "".
std::string_view ReservedCustomAPIPrefix(std::string_view lowered_path);

// A path as administrators write it, made the stored form: trimmed (blank:
// "API 路径不能为空"), "/" put in front when missing, cleaned (repeated
// slashes collapse, "." goes, ".." removes the element before it, no
// trailing slash); it must then begin with "/api/" and be longer than 5
// bytes ("API 路径必须以 /api/ 开头且包含子路径，例如 /api/releases/latest")
// and, lower-cased, collide with no reserved prefix ("路径 <cleaned path as
// written> 与系统保留路由前缀 <prefix> 冲突"). The error's message is the
// text to show; its kind is invalid.
Result<std::string> ValidateCustomAPIPath(std::string_view path);

// The filter before routing: GET and a path beginning with "/api/" are
// answered from the table as described above when an endpoint matches, and
// the request ends; otherwise it goes on. It
// reads the database only for such a request outside the reserved prefixes;
// no route under "/api/" runs on an I/O thread, and one that did would be
// passed on unread, so the filter may be installed as never blocking.
http::Middleware CustomAPIFilter(const CustomAPIServices& services);

// Registers the four administration routes above on `admin`.
void RegisterCustomAPIRoutes(http::Routes& admin, const CustomAPIServices& services);

}  // namespace nabix::admin
