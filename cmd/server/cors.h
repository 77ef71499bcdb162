// The cross-origin handler that runs before routing on every request.
#pragma once

#include "internal/platform/http/context.h"

namespace nabix::server {

// Sets the three Access-Control-Allow-* headers on every answer and answers
// every OPTIONS request with 204 and no body, without running anything later.
// Bearer tokens are not ambient credentials, so "*" is safe; credentials are
// never allowed.
http::Middleware CORS();

}  // namespace nabix::server
