/*
 * Puts the cross-origin fields on the response first, then either ends an OPTIONS request there or
 * hands it to the rest of the chain.
 */
#include "internal/web/middlewares/cors.h"

#include <string_view>

namespace nabix::middlewares {
namespace {

// The same three fields on every answer, written once here.
struct Field {
  std::string_view name;
  std::string_view value;
};
constexpr Field kCORSHeaders[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, Authorization, Accept, X-Requested-With"},
};

}  // namespace

http::Middleware CORS() {
  return [](http::Context& ctx, http::Next next) {
    // Set before next() runs, so a refusal by a later guard carries them too.
    for (const Field& f : kCORSHeaders) ctx.set_header(f.name, f.value);
    if (ctx.method() == "OPTIONS") {
      ctx.no_content();
      return;
    }
    next();
  };
}

}  // namespace nabix::middlewares
