// The JSON envelopes every API answer is written in, and the one mapping from
// error kinds to HTTP statuses. Controllers and middleware answer through
// these functions and never write a {"code":…} envelope by hand.
//
//   {"code":0,"data":…}            OK
//   {"code":<status>,"message":…}  Message (code 0 when status is 200)
//   {"code":<code>,…fields}        Envelope, for the few answers that carry
//                                  fields beside "code" (a token, a total…)
//
// Keys are written in the order given, "code" always first. Every function
// replaces the context's status, content type and body.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/errors/errors.h"

namespace nabix::http {
class Context;
}  // namespace nabix::http

namespace nabix::web::reply {

// 200 {"code":0,"data":data}.
void OK(http::Context& ctx, nlohmann::ordered_json data);

// {"code":status,"message":text} with the given status; the code is 0 for
// 200.
void Message(http::Context& ctx, int status, std::string_view text);
// The body Message writes, for an answer made before any handler runs.
std::string MessageBody(int status, std::string_view text);

// 200 {"code":0,"message":text,"data":data}.
void OKMessage(http::Context& ctx, std::string_view text, nlohmann::ordered_json data);

// {"code":status,"message":text,"error":<cause's text>} with the given
// status, for endpoints whose answer names the cause.
void MessageWithError(http::Context& ctx, int status, std::string_view text, const Error& cause);

// {"code":code, then the members of `fields` in their order} with the given
// status. `fields` must be an object without "code".
void Envelope(http::Context& ctx, int status, int code, nlohmann::ordered_json fields);

// The status for an error's kind: not found 404, invalid 400, conflict 409,
// forbidden 403, unavailable 503; no kind or internal 500.
int StatusFor(const Error& err);

// Message(ctx, StatusFor(err), text): the error's own message for kinds that
// describe the request (not found, invalid, conflict, forbidden,
// unavailable); for internal faults `internal_text`, so no detail of the
// server's state reaches the client.
void FromError(http::Context& ctx, const Error& err,
               std::string_view internal_text = "Internal server error");

}  // namespace nabix::web::reply
