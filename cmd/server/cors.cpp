/*
 * Sets the headers before anything else, so they are in place whether OPTIONS is answered here or
 * next() passes the request on.
 */
#include "cmd/server/cors.h"

namespace nabix::server {

http::Middleware CORS() {
  return [](http::Context& c, http::Next next) {
    c.set_header("Access-Control-Allow-Origin", "*");
    c.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    c.set_header("Access-Control-Allow-Headers",
                 "Content-Type, Authorization, Accept, X-Requested-With");
    if (c.method() == "OPTIONS") {
      c.no_content();
      return;
    }
    next();
  };
}

}  // namespace nabix::server
