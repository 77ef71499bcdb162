// IP addresses and sets of address ranges, for the places that judge a
// peer by its address: the trusted proxies of the client-address service,
// and the address check of outgoing connections (images fetched by URL).
//
// An IPv4-mapped IPv6 address ("::ffff:10.0.0.1") is always taken as its
// IPv4 form, in parsing, in ranges and in every check.
//
// All types are plain values, immutable once built; share them freely
// between threads.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace nabix::netaddr {

struct Address {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // v4 uses the first 4
};

// A plain address, "10.0.0.1" or "2001:db8::1" (no port, brackets or zone).
std::optional<Address> ParseAddress(std::string_view text);

// The address of an AF_INET or AF_INET6 socket address.
std::optional<Address> FromSockaddr(const sockaddr* sa, socklen_t len);

// Dotted decimal, or RFC 5952 for IPv6.
std::string Format(const Address& a);

// True when the first `prefix` bits of `a` and `b` agree.
bool PrefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix);

// Addresses and ranges, IPv4 and IPv6.
class RangeSet {
 public:
  RangeSet() = default;  // empty: contains nothing

  // Entries "10.0.0.1", "2001:db8::1", "10.0.0.0/8", "2001:db8::/32" (host
  // bits of a range are ignored); white space trimmed, empty entries
  // skipped; a mapped IPv6 range of prefix 96 or more is an IPv4 range.
  // Fails with `invalid <what> "<entry>"` on the first entry that is
  // neither an address nor a range.
  static Result<RangeSet> Parse(const std::vector<std::string>& entries, std::string_view what);

  bool Contains(const Address& a) const;
  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    bool v4 = false;
    std::array<uint8_t, 16> bytes{};
    int prefix = 0;
  };
  std::vector<Range> ranges_;
};

// The name of the special-purpose range `a` lies in ("loopback", "private",
// "link-local", …), or "" for a public unicast address. IPv6 counts as
// public only inside 2000::/3, outside its special blocks; NAT64
// (64:ff9b::/96) and 6to4 (2002::/16) addresses are judged by the IPv4
// address they carry.
std::string_view SpecialRange(const Address& a);

}  // namespace nabix::netaddr
