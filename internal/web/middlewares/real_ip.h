// The client's address: the one way any part of the server learns who sent a
// request (rate limits, download bans and statistics, event beacons, the
// access log).
//
// Forwarding headers are believed only on a connection whose direct peer is a
// trusted proxy (a CDN or reverse proxy in front of the site, listed in the
// configuration as server.trusted_proxies). With no trusted proxies, which is
// the default, every header is ignored and the peer is the client.
//
// Start-up builds one ClientAddress from that setting and hands it by
// reference to everything that needs a client's address (the access log,
// the rate limiter, the page cache, controllers); there is no process-wide
// list. A request's address is worked out once, on first use, and kept in
// the request for every later reader.
//
// Thread safety: TrustedProxies and ClientAddress are immutable once built
// and read from any thread without locks or atomics.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/context.h"
#include "internal/platform/netaddr/netaddr.h"

namespace nabix::middlewares {

struct RealIP;

// A set of addresses and address ranges, IPv4 and IPv6.
class TrustedProxies {
 public:
  // Empty: nothing is trusted.
  TrustedProxies() = default;

  // Parses entries of the forms "10.0.0.1", "2001:db8::1", "10.0.0.0/8" and
  // "2001:db8::/32" (host bits of a range are ignored). Surrounding white
  // space is trimmed and empty entries are skipped. An IPv4-mapped IPv6 entry
  // ("::ffff:10.0.0.1", "::ffff:10.0.0.0/104") is taken as its IPv4 form.
  // Fails with `invalid trusted proxy "<entry>"` on the first entry that is
  // neither an address nor a range.
  static Result<TrustedProxies> Parse(const std::vector<std::string>& entries);

  // True when `address` (any text CleanIPCandidate accepts) lies in the set.
  bool Contains(std::string_view address) const;
  bool empty() const { return ranges_.empty(); }

 private:
  friend RealIP GetRealIP(const http::Context& ctx, const TrustedProxies& trusted);
  // For an address already parsed (v4 uses the first 4 bytes).
  bool Contains(bool v4, const std::array<uint8_t, 16>& bytes) const;

  netaddr::RangeSet ranges_;
};

// Trims white space, strips a port ("1.2.3.4:80", "[2001:db8::1]:443") and
// brackets, and returns the address in canonical text: dotted decimal for
// IPv4 and for IPv4-mapped IPv6 addresses, RFC 5952 for other IPv6 addresses
// ("2001:db8::1"; "::102:304" for an IPv4-compatible one). Anything that is
// not an address gives "".
std::string CleanIPCandidate(std::string_view value);

struct RealIP {
  // The client's address, canonical; may be empty when nothing is usable.
  std::string client;
  // True when `client` came from a forwarding header and differs from the
  // peer.
  bool via_header = false;
  // The direct peer of the connection (host part, canonical when it parses).
  std::string peer;
  // The scheme the client used: "https" when a trusted peer says so in
  // X-Forwarded-Proto, else "http" (the server itself speaks plain HTTP).
  std::string_view scheme = "http";
};

// The client address of a request. Only when the peer is trusted: the first
// of "CF-Connecting-IP", "EO-Connecting-IP", "Ali-CDN-Real-IP",
// "True-Client-IP", "X-Real-IP" whose value cleans to an address; else the
// "X-Forwarded-For" chain (all its header lines, in order) walked from the
// right, skipping elements that are trusted proxies or not addresses: the
// first untrusted address is the client, and when every address is trusted,
// the leftmost. Otherwise the peer. The scheme is "https" only when the peer
// is trusted and the last element of the last "X-Forwarded-Proto" line (the
// one the nearest proxy vouches for) is "https" in any case. Never fails.
RealIP GetRealIP(const http::Context& ctx, const TrustedProxies& trusted);

// The service start-up builds from server.trusted_proxies.
class ClientAddress {
 public:
  // Trusts nobody: every header is ignored.
  ClientAddress() = default;
  explicit ClientAddress(TrustedProxies trusted) : trusted_(std::move(trusted)) {}
  // Fails as TrustedProxies::Parse.
  static Result<ClientAddress> Parse(const std::vector<std::string>& trusted_proxies);

  // GetRealIP for the request, worked out on the first call and kept in the
  // request (under kClientAddressKey) for the later ones, so the access log,
  // the limiter and handlers share one answer.
  const RealIP& Of(http::Context& ctx) const;

  const TrustedProxies& trusted() const { return trusted_; }

 private:
  TrustedProxies trusted_;
};

// Where ClientAddress::Of keeps a request's answer.
inline constexpr http::Key<RealIP> kClientAddressKey{"client_address"};

}  // namespace nabix::middlewares
