// The access log: one line per request on the process log, written after the
// rest of the chain has answered (routing, handlers, filters after it and the
// 404 handler), as
//   "[INFO] 2026/03/01 14:05 200 850µs 127.0.0.1 GET /health"
// with the local time to the minute, the final status, the elapsed time in
// Go's duration form, the client address (GetRealIP; followed by
// " (CDN:<peer>)" when it came from a forwarding header), the method and the
// request URI as received. The process log adds its own time prefix in front.
//
// The value of a "_preview_token" query parameter (a draft-preview credential)
// is written as "***".
//
// An exception from the chain passes through without a line; fault recovery,
// registered before the logger, answers such a request.
//
// Stateless; safe on every request thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/http/context.h"

namespace nabix::middlewares {

// The filter start-up installs before routing, right after fault recovery.
http::Middleware RequestLogger();

// `uri` with the value of every "_preview_token" query parameter (key
// compared after query decoding) replaced by "***".
std::string RedactURI(std::string_view uri);

}  // namespace nabix::middlewares
