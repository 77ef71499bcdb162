#include "internal/web/middlewares/logger.h"

#include <chrono>

#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/web/middlewares/real_ip.h"

namespace nabix::middlewares {

std::string RedactURI(std::string_view uri) {
  const size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, q + 1));
  std::string_view rest = uri.substr(q + 1);
  bool first = true;
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const auto decoded = text::QueryUnescape(key);
    if (decoded && *decoded == "_preview_token" && eq != std::string_view::npos) {
      out.append(key);
      out += "=***";
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

http::Middleware RequestLogger() {
  return [](http::Context& ctx, http::Next next) {
    const auto start = std::chrono::steady_clock::now();
    next();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const RealIP ip = GetRealIP(ctx);
    std::string address = ip.client;
    if (ip.via_header && !ip.peer.empty()) address += " (CDN:" + ip.peer + ")";
    log::Printf("[INFO] {} {} {} {} {} {}\n", timefmt::Format(timefmt::Now(), "2006/01/02 15:04"),
                ctx.status(),
                timefmt::FormatDuration(std::chrono::duration_cast<timefmt::Duration>(elapsed)),
                address, ctx.method(), RedactURI(ctx.uri()));
  };
}

}  // namespace nabix::middlewares
