// Automatic TLS at start-up: where the certificate authority is, the
// port-80 listener's two behaviours (the authority's http-01 challenges and
// a redirect of everything else to HTTPS), and serving HTTPS and port 80
// until a stop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/server/lifecycle.h"
#include "internal/platform/acme/manager.h"

namespace nabix::http {
class App;
}  // namespace nabix::http

namespace nabix::server {

// Where the certificates come from and where the authority's challenges are
// answered. Read from NABIX_ACME_DIRECTORY, NABIX_ACME_CA_FILE and
// NABIX_ACME_HTTP_ADDR, which exist for tests against a test authority; each
// empty or unset variable keeps its default.
struct ACMESettings {
  std::string directory_url{acme::kLetsEncryptDirectory};
  // A PEM file trusted for the authority's connection besides the system's.
  std::string ca_file;
  std::string http_addr = ":80";
};
ACMESettings ACMESettingsFromEnv();

// The manager's options for `cfg`'s domain list and e-mail, the cache
// folder "letscache" under the working directory, and `acme`'s authority.
acme::ManagerOptions CertificateManagerOptions(const config::Config& cfg, const ACMESettings& acme);

// The port of an address as App::start takes it ("host:port", ":port",
// "[v6]:port"); 0 when it has none or it is not a port number.
uint16_t PortOf(std::string_view address);

// The HTTPS address of a request that came to port 80: "https://", the
// Host without its port, ":" + `tls_port` unless that is 443, then the
// target's path and query as received (also from an absolute-form target).
// Empty when the host is not a host name or a bracketed IPv6 literal, so
// nothing malformed reaches a Location header.
std::string HTTPSLocation(std::string_view host, std::string_view target, uint16_t tls_port);

// The key authorisation held for a challenge token; nullopt when none is.
using KeyAuthorizationLookup = std::function<std::optional<std::string>(std::string_view token)>;

// Makes `app` the port-80 listener, one filter that never blocks and ends
// every request: GET or HEAD of "/.well-known/acme-challenge/<token>"
// answers the token's key authorisation as text/plain, or 404 when it is
// not held; any other GET or HEAD is a 302 to HTTPSLocation; every other
// method (and a Host that gives no location) is 400 "Use HTTPS", since a
// redirect would lose a form's body. With a non-empty `hosts` (as
// ParseHostList gives them), only a Host naming one of them is redirected;
// any other is 400 too, so port 80 sends nobody to a name this server
// holds no certificate for.
void InstallChallengeListener(http::App& app, KeyAuthorizationLookup lookup, uint16_t tls_port,
                              std::vector<std::string> hosts = {});

// Step 19 of start-up: waits for the TLS address and the challenge address
// as for the port, logs the warning for an empty domain list and the
// address and domains, then serves `app` over HTTPS on
// `cfg.server.auto_tls_addr` with `certificates` and the challenge listener
// on `acme.http_addr`, until a stop as Serve does. The stop closes both
// listeners within `limits.http`, then stops `certificates` (abandoning
// orders in flight) before `stop_rest`. Either listener failing to start is
// "Fatal: AutoTLS Listen error: %v". `certificates` must outlive `app`.
StopReport ServeAutoTLS(http::App& app, const config::Config& cfg, const ACMESettings& acme,
                        acme::Manager& certificates, ShutdownQueue& queue, StopLimits limits,
                        StopDeadline& deadline, const std::function<bool()>& stop_rest);

}  // namespace nabix::server
