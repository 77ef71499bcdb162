// The cross-origin filter that runs before routing on every request.
//
// Every answer gets
//   Access-Control-Allow-Origin: *
//   Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS
//   Access-Control-Allow-Headers: Content-Type, Authorization, Accept, X-Requested-With
// and every OPTIONS request is answered 204 without a body, running nothing
// after the filter. Bearer tokens are not ambient credentials, so "*" is
// safe; credentials are never allowed.
//
// The filter never blocks (register it with http::Blocking::kNever) and keeps
// no state; safe on every thread.
#pragma once

#include "internal/platform/http/context.h"

namespace nabix::middlewares {

http::Middleware CORS();

}  // namespace nabix::middlewares
