/*
 * Runs HTTPS and a plain HTTP listener beside it as one unit. Settings from the environment and
 * the configuration become the certificate manager's options; that manager then serves both
 * listeners, giving one its certificates and the other its challenge answers. Redirect addresses
 * are put together from the request's own text by small parsers that return views into it, so
 * those views must not outlive the request. ServeAutoTLS joins both listeners into one set of
 * start, shutdown and wait callbacks and leaves the sequence of serving and stopping to
 * ServeListeners.
 */
#include "cmd/server/autotls.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"

namespace nabix::server {

namespace {

// The closing slash belongs to the prefix, so what follows it is the bare token; a path without
// that slash is treated like any other and redirected.
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";
constexpr uint16_t kDefaultHTTPSPort = 443;

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// ASCII ranges, so the locale plays no part; an underscore or a percent sign makes the host
// malformed.
bool HostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// The Host header without its port, when it is a host name, an IPv4
// address or a bracketed IPv6 literal; nullopt otherwise.
std::optional<std::string_view> HostWithoutPort(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay in the name, ready for use in a URL: "[::1]:8080" gives "[::1]" and port
    // "8080".
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
    // "[]" is two characters long, so three is the least that leaves something between the
    // brackets.
    if (name.size() < 3) return std::nullopt;
    for (char c : name.substr(1, name.size() - 2)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return std::nullopt;
    }
  } else {
    // An IPv6 literal without brackets fails by way of this split: "2001:db8::1" leaves "db8::1"
    // as its port, which the digit check refuses, and "::1" leaves an empty name.
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    if (name.empty()) return std::nullopt;
    for (char c : name) {
      if (!HostNameChar(c)) return std::nullopt;
    }
  }
  // An empty port passes, so "example.com:" gives "example.com". The range is not checked because
  // callers get only the name.
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return name;
}

// The path and query of a request target; an absolute-form target
// ("http://host/a?b") loses its scheme and authority.
std::string_view PathAndQuery(std::string_view target) {
  if (target.starts_with('/')) return target;
  const std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::size_t path = target.find_first_of("/?", scheme + 3);
  return path == std::string_view::npos ? std::string_view() : target.substr(path);
}

}  // namespace

ACMESettings ACMESettingsFromEnv() {
  ACMESettings s;
  s.directory_url = EnvOr("NABIX_ACME_DIRECTORY", s.directory_url);
  s.ca_file = EnvOr("NABIX_ACME_CA_FILE", s.ca_file);
  s.http_addr = EnvOr("NABIX_ACME_HTTP_ADDR", s.http_addr);
  return s;
}

acme::ManagerOptions CertificateManagerOptions(const config::Config& cfg,
                                               const ACMESettings& acme) {
  acme::ManagerOptions options;
  options.client.directory_url = acme.directory_url;
  options.client.ca_file = acme.ca_file;
  options.cache_dir = "letscache";
  options.hosts = cfg.server.auto_tls_domain;
  options.email = cfg.server.auto_tls_email;
  return options;
}

uint16_t PortOf(std::string_view address) {
  // The last colon, since a bracketed IPv6 host has colons of its own.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return 0;
  const std::string_view digits = address.substr(colon + 1);
  // A second colon just before the last one means a bare IPv6 address: "::1" gives 0, not port 1,
  // while ":80" and "[::1]:80" both give 80.
  if (digits.empty() || address.substr(0, colon).ends_with(':')) return 0;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be digits: "80x" stops early and gives 0, as does 65536, which would
  // otherwise wrap to 0 or beyond in the cast.
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return 0;
  return static_cast<uint16_t>(value);
}

std::string HTTPSLocation(std::string_view host, std::string_view target, uint16_t tls_port) {
  const std::optional<std::string_view> name = HostWithoutPort(host);
  if (!name) return {};
  std::string location = "https://";
  location += *name;
  if (tls_port != kDefaultHTTPSPort) location += ":" + std::to_string(tls_port);
  const std::string_view rest = PathAndQuery(target);
  // Covers an empty rest, as from the target "*", and one that begins with "?".
  if (!rest.starts_with('/')) location += '/';
  location += rest;
  return location;
}

void InstallChallengeListener(http::App& app, KeyAuthorizationLookup lookup, uint16_t tls_port,
                              std::vector<std::string> hosts) {
  // The filter owns the lookup and the host list from here on, but whatever the lookup refers to
  // must live as long as the app does. Next is left unnamed because no request goes further.
  app.use_filter(
      [lookup = std::move(lookup), tls_port, hosts = std::move(hosts)](http::Context& c,
                                                                       http::Next) {
        if (c.method() != "GET" && c.method() != "HEAD") {
          c.text(400, "Use HTTPS");
          return;
        }
        // Comes before the host check, so a challenge is answered whatever its Host header says.
        if (c.path().starts_with(kChallengePrefix)) {
          const std::string_view token = std::string_view(c.path()).substr(kChallengePrefix.size());
          std::optional<std::string> answer = lookup(token);
          if (!answer) {
            c.text(404, "404 page not found");
            return;
          }
          c.set_status(200);
          c.set_content_type("text/plain");
          c.write(*answer);
          return;
        }
        const std::optional<std::string_view> name = HostWithoutPort(c.host());
        // Names are compared in normalised form, while the location keeps the spelling received.
        // An empty list admits any host, and HTTPSLocation still refuses a malformed one.
        const bool listed =
            hosts.empty() || (name && std::find(hosts.begin(), hosts.end(),
                                                acme::NormaliseHostName(*name)) != hosts.end());
        const std::string location = listed ? HTTPSLocation(c.host(), c.uri(), tls_port) : "";
        if (location.empty()) {
          c.text(400, "Use HTTPS");
          return;
        }
        c.redirect(302, location);
      },
      http::Blocking::kNever);
}

namespace {

// The challenge listener answers at once and holds nothing, so one thread
// of each kind is plenty.
http::ServerOptions ChallengeListenerOptions() {
  http::ServerOptions options;
  options.io_threads = 1;
  options.worker_threads = 1;
  options.compute_threads = 1;
  return options;
}

}  // namespace

StopReport ServeAutoTLS(http::App& app, const config::Config& cfg, const ACMESettings& acme,
                        acme::Manager& certificates, ShutdownQueue& queue, StopLimits limits,
                        StopDeadline& deadline, const std::function<bool()>& stop_rest) {
  const std::string& tls_address = cfg.server.auto_tls_addr;
  WaitForPortAvailable(tls_address);
  // A restart after a self-update finds the old process still on port 80
  // for a moment, as on the TLS address.
  WaitForPortAvailable(acme.http_addr);
  if (acme::ParseHostList(cfg.server.auto_tls_domain).empty()) {
    log::Print(
        "[Server] Warning: server.auto_tls is enabled but server.auto_tls_domain is empty; "
        "allowing all hosts is not recommended in production.");
  }
  log::Printf("[Server] AutoTLS enabled: serving HTTPS on {} for domains \"{}\"\n", tls_address,
              cfg.server.auto_tls_domain);

  // Lives on this stack frame, like all that the callbacks below capture by reference. That holds
  // because ServeListeners joins its watcher thread before it returns.
  http::App challenges(ChallengeListenerOptions());
  InstallChallengeListener(
      challenges,
      [&certificates](std::string_view token) { return certificates.KeyAuthorization(token); },
      PortOf(tls_address), acme::ParseHostList(cfg.server.auto_tls_domain));

  Listeners listeners{
      .start = [&]() -> Error {
        // When this fails the challenge listener is not started. When only the second fails, HTTPS
        // is already listening, and ServeListeners ends the process.
        if (Error err = app.start_tls(tls_address, {.certificates = certificates.Source()})) {
          return err;
        }
        return challenges.start(acme.http_addr);
      },
      .shutdown =
          [&](std::chrono::milliseconds timeout) {
            // One end time for both shutdowns: with a timeout of 10 s and 20 ms spent on the
            // challenge listener, the main one gets 9.98 s. The clamp below keeps a used-up budget
            // at zero instead of negative.
            const auto until = std::chrono::steady_clock::now() + timeout;
            // Port 80 first: its answers never wait, so the main listener
            // keeps nearly all of the time.
            Error challenge_err = challenges.shutdown(timeout);
            const auto left = std::max(std::chrono::milliseconds(0),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           until - std::chrono::steady_clock::now()));
            Error err = app.shutdown(left);
            // Runs whatever the shutdowns returned, and after both, since each listener draws on
            // the manager while it serves.
            certificates.Stop();
            // Only one error can be returned; the main listener's comes first.
            return err ? err : challenge_err;
          },
      .wait =
          [&] {
            (void)app.wait();
            (void)challenges.wait();
          },
      .fatal_prefix = "Fatal: AutoTLS Listen error: ",
  };
  return ServeListeners(listeners, queue, limits, deadline, stop_rest);
}

}  // namespace nabix::server
