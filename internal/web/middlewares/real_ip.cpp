#include "internal/web/middlewares/real_ip.h"

#include <arpa/inet.h>

#include <optional>

#include "internal/platform/text/text.h"

namespace nabix::middlewares {
namespace {

struct Address {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // v4 uses the first 4
};

// Host and port as Go's net.SplitHostPort splits them; nullopt when the text
// is not of that form (then the caller keeps the whole text).
std::optional<std::string_view> SplitHost(std::string_view hostport) {
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hostport.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return host;
}

std::string_view TrimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

bool IsV4Mapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// Dotted decimal as inet_pton reads it: four numbers up to 255, no leading
// zeros, nothing else. Such a text is already canonical.
bool ParseIPv4(std::string_view text, std::array<uint8_t, 16>& bytes) {
  int part = 0;
  unsigned value = 0;
  int digits = 0;
  for (const char c : text) {
    if (c == '.') {
      if (digits == 0 || part == 3) return false;
      bytes[part++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (digits > 0 && value == 0) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
      ++digits;
    } else {
      return false;
    }
  }
  if (digits == 0 || part != 3) return false;
  bytes[3] = static_cast<uint8_t>(value);
  return true;
}

// Parses a bare address (no port, no brackets); mapped IPv6 becomes IPv4.
std::optional<Address> ParseAddress(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  Address a;
  if (ParseIPv4(text, a.bytes)) {
    a.v4 = true;
    return a;
  }
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  char s[65];
  text.copy(s, text.size());
  s[text.size()] = '\0';
  if (inet_pton(AF_INET6, s, a.bytes.data()) != 1) return std::nullopt;
  if (IsV4Mapped(a.bytes)) {
    std::array<uint8_t, 16> v4{};
    for (int i = 0; i < 4; ++i) v4[i] = a.bytes[12 + i];
    a.bytes = v4;
    a.v4 = true;
  }
  return a;
}

// Written by hand: inet_ntop prints "::1.2.3.4" for IPv4-compatible
// addresses where the canonical form is "::102:304". Into a local buffer, so
// an IPv4 text costs no allocation.
std::string FormatAddress(const Address& a) {
  char buf[48];
  char* out = buf;
  if (a.v4) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *out++ = '.';
      const unsigned b = a.bytes[i];
      if (b >= 100) *out++ = static_cast<char>('0' + b / 100);
      if (b >= 10) *out++ = static_cast<char>('0' + b / 10 % 10);
      *out++ = static_cast<char>('0' + b % 10);
    }
    return std::string(buf, out);
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = uint16_t(a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
  // The longest run of two or more zero groups (the first on a tie) is "::".
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      *out++ = ':';
      *out++ = ':';
      i += best_len - 1;
      continue;
    }
    if (out != buf && out[-1] != ':') *out++ = ':';
    const uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (g >> shift) & 0xf;
      if (nibble != 0 || started || shift == 0) {
        *out++ = kHex[nibble];
        started = true;
      }
    }
  }
  return std::string(buf, out);
}

// text::TrimSpace (Unicode white space off both ends), without a copy when
// only ASCII white space surrounds the text, as around every address the
// server itself writes; otherwise trimmed into `storage`.
std::string_view TrimSpace(std::string_view s, std::string& storage) {
  const auto ascii_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                     static_cast<unsigned char>(s.back()) >= 0x80)) {
    storage = text::TrimSpace(s);
    return storage;
  }
  return s;
}

std::optional<Address> CleanToAddress(std::string_view value) {
  std::string storage;
  const std::string_view trimmed = TrimSpace(value, storage);
  if (trimmed.empty()) return std::nullopt;
  std::string_view host = trimmed;
  if (auto h = SplitHost(host)) host = *h;
  return ParseAddress(TrimBrackets(host));
}

// The scheme a trusted proxy reports: the last element of the last line,
// which the nearest proxy wrote; earlier ones are the client's own words.
std::string_view ForwardedScheme(const http::Context& ctx) {
  std::string_view last;
  for (const http::HeaderField& field : ctx.headers()) {
    if (http::HeaderNameEquals(field.name, "X-Forwarded-Proto")) last = field.value;
  }
  if (const size_t comma = last.rfind(','); comma != std::string_view::npos) {
    last.remove_prefix(comma + 1);
  }
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  constexpr std::string_view kHTTPS = "https";
  if (last.size() != kHTTPS.size()) return "http";
  for (size_t i = 0; i < kHTTPS.size(); ++i) {
    if ((last[i] | 0x20) != kHTTPS[i]) return "http";
  }
  return kHTTPS;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  Result<netaddr::RangeSet> set = netaddr::RangeSet::Parse(entries, "trusted proxy");
  if (!set.ok()) return set.error();
  TrustedProxies out;
  out.ranges_ = std::move(*set);
  return out;
}

bool TrustedProxies::Contains(std::string_view address) const {
  if (ranges_.empty()) return false;
  const auto a = CleanToAddress(address);
  return a && Contains(a->v4, a->bytes);
}

bool TrustedProxies::Contains(bool v4, const std::array<uint8_t, 16>& bytes) const {
  return ranges_.Contains(netaddr::Address{v4, bytes});
}

std::string CleanIPCandidate(std::string_view value) {
  const auto a = CleanToAddress(value);
  return a ? FormatAddress(*a) : std::string();
}

RealIP GetRealIP(const http::Context& ctx, const TrustedProxies& trusted) {
  RealIP out;
  bool peer_trusted = false;
  {
    std::string storage;
    std::string_view host = TrimSpace(ctx.remote_addr(), storage);
    if (auto h = SplitHost(host)) host = *h;
    host = TrimBrackets(host);
    // Canonical, so a dual-stack listener's "::ffff:a.b.c.d" matches the
    // trusted list and the logs show the plain IPv4 form.
    const auto a = ParseAddress(host);
    const bool canonical = !a || (a->v4 && host.find(':') == std::string_view::npos);
    out.peer = canonical ? std::string(host) : FormatAddress(*a);
    if (!trusted.empty()) {
      // The parsed peer is what its canonical text would parse to.
      peer_trusted = a ? trusted.Contains(a->v4, a->bytes) : trusted.Contains(out.peer);
    }
  }
  out.client = out.peer;
  if (!peer_trusted) return out;
  out.scheme = ForwardedScheme(ctx);

  const auto found = [&](std::string address) {
    out.via_header = address != out.peer;
    out.client = std::move(address);
    return std::move(out);
  };

  static constexpr std::string_view kClientHeaders[] = {
      "CF-Connecting-IP", "EO-Connecting-IP", "Ali-CDN-Real-IP", "True-Client-IP", "X-Real-IP"};
  for (std::string_view name : kClientHeaders) {
    const std::string_view value = ctx.header(name);
    if (value.empty()) continue;
    if (std::string address = CleanIPCandidate(value); !address.empty()) {
      return found(std::move(address));
    }
  }

  // Every proxy appends the address it saw, so only the part right of the
  // last trusted hop is vouched for; the leftmost entries are the client's
  // own words. Several header lines form one list.
  const std::vector<std::string> lines = ctx.header_values("X-Forwarded-For");
  std::vector<std::string_view> chain;
  for (const std::string& line : lines) {
    std::string_view rest = line;
    while (true) {
      const size_t comma = rest.find(',');
      chain.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::string leftmost;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    std::string address = CleanIPCandidate(*it);
    if (address.empty()) continue;
    if (!trusted.Contains(address)) return found(std::move(address));
    leftmost = std::move(address);
  }
  if (!leftmost.empty()) return found(std::move(leftmost));
  return out;
}

Result<ClientAddress> ClientAddress::Parse(const std::vector<std::string>& trusted_proxies) {
  auto trusted = TrustedProxies::Parse(trusted_proxies);
  if (!trusted.ok()) return trusted.error();
  return ClientAddress(std::move(trusted).value());
}

const RealIP& ClientAddress::Of(http::Context& ctx) const {
  if (const RealIP* known = ctx.value(kClientAddressKey)) return *known;
  ctx.set_value(kClientAddressKey, GetRealIP(ctx, trusted_));
  return *ctx.value(kClientAddressKey);
}

}  // namespace nabix::middlewares
