/*
 * Parses, prints and classifies IP addresses. An address is a family flag with a 16-byte array, of
 * which IPv4 uses the first four bytes. IPv4-mapped IPv6 input is turned into plain IPv4 when it
 * is parsed or read from a socket address, so later matching is a family check followed by
 * PrefixMatches. RangeSet applies that test to configured ranges, and SpecialRange to a fixed
 * table.
 */
#include "internal/platform/netaddr/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/core.h>

#include "internal/platform/text/text.h"

namespace nabix::netaddr {
namespace {

bool IsV4Mapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

Address Unmapped(const std::array<uint8_t, 16>& b) {
  Address a;
  if (IsV4Mapped(b)) {
    a.v4 = true;
    for (int i = 0; i < 4; ++i) a.bytes[i] = b[12 + i];
  } else {
    a.bytes = b;
  }
  return a;
}

struct Special {
  bool v4;
  std::array<uint8_t, 16> bytes;
  int prefix;
  std::string_view name;
};

// The refused table: IANA's special-purpose registries, plus multicast and
// everything of IPv6 outside global unicast.
const std::vector<Special>& SpecialTable() {
  // Built once, on first use; C++ makes that initialization thread-safe.
  static const std::vector<Special> table = [] {
    std::vector<Special> t;
    auto add = [&](const char* range, std::string_view name) {
      const std::string s(range);
      const size_t slash = s.find('/');
      // Dereferenced without a check, so an entry must be a valid address followed by a slash and
      // a decimal prefix length.
      Address a = *ParseAddress(s.substr(0, slash));
      t.push_back({a.v4, a.bytes, std::stoi(s.substr(slash + 1)), name});
    };
    // No two of these ranges overlap, so their order does not affect which name is found.
    add("0.0.0.0/8", "unspecified");
    add("10.0.0.0/8", "private");
    add("100.64.0.0/10", "shared address space");
    add("127.0.0.0/8", "loopback");
    add("169.254.0.0/16", "link-local");
    add("172.16.0.0/12", "private");
    add("192.0.0.0/24", "reserved");
    add("192.0.2.0/24", "documentation");
    add("192.88.99.0/24", "reserved");
    add("192.168.0.0/16", "private");
    add("198.18.0.0/15", "benchmarking");
    add("198.51.100.0/24", "documentation");
    add("203.0.113.0/24", "documentation");
    add("224.0.0.0/4", "multicast");
    add("240.0.0.0/4", "reserved");
    add("::/128", "unspecified");
    add("::1/128", "loopback");
    add("64:ff9b:1::/48", "reserved");
    add("100::/64", "reserved");
    add("2001::/23", "reserved");
    add("2001:db8::/32", "documentation");
    add("fc00::/7", "unique local");
    add("fe80::/10", "link-local");
    add("ff00::/8", "multicast");
    return t;
  }();
  return table;
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  std::array<uint8_t, 16> b{};
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return std::nullopt;
    Address a;
    a.v4 = true;
    a.bytes = b;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
  return Unmapped(b);
}

std::optional<Address> FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  // The length is checked before the cast, so a truncated structure is never read as a full one.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    Address a;
    a.v4 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    // A dual-stack socket reports IPv4 peers in mapped form; they leave here as IPv4.
    return Unmapped(b);
  }
  return std::nullopt;
}

std::string Format(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(a.v4 ? AF_INET : AF_INET6, a.bytes.data(), buf, sizeof buf);
  return buf;
}

bool PrefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  int i = 0;
  for (; prefix >= 8; prefix -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  // Also keeps a prefix of 128 from reading a[16], past the end. A prefix of 0 matches every
  // address of the family.
  if (prefix == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - prefix));
  return (a[i] & mask) == (b[i] & mask);
}

// Blank entries are skipped; the first malformed one fails the whole list.
Result<RangeSet> RangeSet::Parse(const std::vector<std::string>& entries, std::string_view what) {
  RangeSet out;
  for (const std::string& raw : entries) {
    const std::string entry = text::TrimSpace(raw);
    if (entry.empty()) continue;
    const auto invalid = [&] { return errors::Errorf("invalid {} \"{}\"", what, entry); };
    std::string_view addr_text = entry;
    // -1 stands for an entry without a slash, which then covers a single address: 32 bits for
    // IPv4, 128 for IPv6.
    int prefix = -1;
    if (const size_t slash = entry.find('/'); slash != std::string::npos) {
      addr_text = std::string_view(entry).substr(0, slash);
      const std::string_view digits = std::string_view(entry).substr(slash + 1);
      // Three digits at most, so the sum below cannot overflow; values such as 999 are refused by
      // the family's limit.
      if (digits.empty() || digits.size() > 3) return invalid();
      prefix = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return invalid();
        prefix = prefix * 10 + (c - '0');
      }
    }
    // Parsed without unmapping first, to know the family it was written in.
    const std::string s(addr_text);
    Range r;
    if (s.find(':') == std::string::npos) {
      if (inet_pton(AF_INET, s.c_str(), r.bytes.data()) != 1) return invalid();
      r.v4 = true;
      r.prefix = prefix < 0 ? 32 : prefix;
      if (r.prefix > 32) return invalid();
    } else {
      if (inet_pton(AF_INET6, s.c_str(), r.bytes.data()) != 1) return invalid();
      r.prefix = prefix < 0 ? 128 : prefix;
      if (r.prefix > 128) return invalid();
      if (IsV4Mapped(r.bytes) && r.prefix >= 96) {
        std::array<uint8_t, 16> v4{};
        for (int i = 0; i < 4; ++i) v4[i] = r.bytes[12 + i];
        r.bytes = v4;
        r.v4 = true;
        r.prefix -= 96;
      }
    }
    out.ranges_.push_back(r);
  }
  return out;
}

bool RangeSet::Contains(const Address& a) const {
  for (const Range& r : ranges_) {
    if (r.v4 == a.v4 && PrefixMatches(r.bytes, a.bytes, r.prefix)) return true;
  }
  return false;
}

std::string_view SpecialRange(const Address& a) {
  if (!a.v4) {
    // Carried IPv4 addresses: NAT64 64:ff9b::/96 (last four bytes) and
    // 6to4 2002::/16 (bytes 2..5).
    static const std::array<uint8_t, 16> kNAT64 = {0x00, 0x64, 0xff, 0x9b};
    if (PrefixMatches(a.bytes, kNAT64, 96)) {
      Address inner;
      inner.v4 = true;
      for (int i = 0; i < 4; ++i) inner.bytes[i] = a.bytes[12 + i];
      return SpecialRange(inner);
    }
    if (a.bytes[0] == 0x20 && a.bytes[1] == 0x02) {
      Address inner;
      inner.v4 = true;
      for (int i = 0; i < 4; ++i) inner.bytes[i] = a.bytes[2 + i];
      return SpecialRange(inner);
    }
  }
  for (const Special& s : SpecialTable()) {
    if (s.v4 == a.v4 && PrefixMatches(s.bytes, a.bytes, s.prefix)) return s.name;
  }
  // IPv6 beyond global unicast 2000::/3 is reserved or unassigned,
  // IPv4-compatible ::a.b.c.d included.
  if (!a.v4 && (a.bytes[0] & 0xE0) != 0x20) return "reserved";
  // IPv6 gets this far only with the top three bits 001: a first byte of 0x3F masks to 0x20 and
  // passes, while 0x40 was answered above.
  return "";
}

}  // namespace nabix::netaddr
