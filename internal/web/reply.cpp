/*
 * Builds the JSON bodies of API answers and hands them with a status to the context. The bodies
 * are ordered_json objects, which keep members in the order they are assigned, so code has to be
 * set first. A failing handler can pass its Error to FromError, which picks the status through
 * StatusFor and answers through Message.
 */
#include "internal/web/reply.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/http/context.h"
#include "internal/platform/json/json.h"

namespace nabix::web::reply {

void OK(http::Context& ctx, nlohmann::ordered_json data) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = 0;
  body["data"] = std::move(data);
  ctx.json(200, body);
}

namespace {
// Shared by Message and MessageBody, so both give the same object for the same arguments. Status
// 200 gives code 0, 404 gives code 404.
nlohmann::ordered_json MessageJSON(int status, std::string_view text) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = status == 200 ? 0 : status;
  body["message"] = text;
  return body;
}
}  // namespace

void Message(http::Context& ctx, int status, std::string_view text) {
  ctx.json(status, MessageJSON(status, text));
}

std::string MessageBody(int status, std::string_view text) {
  return json::MarshalOrdered(MessageJSON(status, text));
}

void OKMessage(http::Context& ctx, std::string_view text, nlohmann::ordered_json data) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = 0;
  body["message"] = text;
  body["data"] = std::move(data);
  ctx.json(200, body);
}

void MessageWithError(http::Context& ctx, int status, std::string_view text, const Error& cause) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Unlike in MessageJSON, the status is copied as it stands, so 200 would give code 200 here.
  body["code"] = status;
  body["message"] = text;
  body["error"] = fmt::format("{}", cause);
  ctx.json(status, body);
}

void Envelope(http::Context& ctx, int status, int code, nlohmann::ordered_json fields) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = code;
  if (fields.is_object()) {
    for (auto& [key, value] : fields.items()) body[key] = std::move(value);
  }
  ctx.json(status, body);
}

int StatusFor(const Error& err) {
  switch (err.kind()) {
    case errors::Kind::kNotFound:
      return 404;
    case errors::Kind::kInvalid:
      return 400;
    case errors::Kind::kConflict:
      return 409;
    case errors::Kind::kForbidden:
      return 403;
    case errors::Kind::kUnavailable:
      return 503;
    // Both leave the switch for the 500 below, the value on which FromError replaces the error's
    // message with internal_text.
    case errors::Kind::kNone:
    case errors::Kind::kInternal:
      break;
  }
  return 500;
}

void FromError(http::Context& ctx, const Error& err, std::string_view internal_text) {
  const int status = StatusFor(err);
  Message(ctx, status, status == 500 ? internal_text : std::string_view(err.message()));
}

}  // namespace nabix::web::reply
