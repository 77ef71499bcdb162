// URL escapes and parsing with the rules of Go's net/url.
#include "internal/platform/text/text.h"

namespace nabix::text {

namespace {

// The parts of a URL, each with its own set of bytes left unescaped.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `c` is percent-encoded in that part of a URL: letters and digits
// never are; "-", ".", "_" and "~" stay in every part; the other reserved
// characters stay where the part allows them (a host keeps "!" and "$", a
// query component escapes "&"). Note: the rules of Go's shouldEscape.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        // Not a verdict yet: "-", "_", "." and "~" are still let through below, while "/", "?",
        // "@" and "%" end up escaped in a host.
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          // A whole path keeps "/" as its separator and escapes only "?", which would start the
          // query. A single segment must also escape "/", or it would split in two.
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// "%" and the byte's two upper-case hex digits.
void AppendPercentEncoded(std::string& out, unsigned char c) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0xF]);
}

// In a query component a space becomes "+", which is unambiguous because a real plus is escaped
// there: "a b+c" gives "a+b%2Bc".
std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      AppendPercentEncoded(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Returns -1 for a character that is no hex digit, so callers must test the sign before they use
// the value.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s` for that part of a URL ("+" is a space only in a query
// component); a "%" not followed by two hex digits fails ("invalid URL escape
// \"%zz\""). Note: the rules of Go's unescape.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // The length test comes first so that s[i + 1] and s[i + 2] are read only when they exist.
      // For "%4" at i = 0, 2 >= 2 fails it. substr shortens the quoted text by itself when fewer
      // than three characters are left.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        return errors::New("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      const std::string_view escape = s.substr(i, 3);
      const int value = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
      // A host may escape only non-ASCII bytes, and "%25" of a zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && escape != "%25") {
        return errors::New("invalid URL escape " + Quote(escape));
      }
      // A zone may escape "%25", a space, and bytes that a host could hold unescaped anyway; "%2F"
      // fails because "/" is not one of them.
      if (mode == Mode::kZone && escape != "%25" && value != ' ' &&
          ShouldEscape(static_cast<unsigned char>(value), Mode::kHost)) {
        return errors::New("invalid URL escape " + Quote(escape));
      }
      out.push_back(static_cast<char>(value));
      i += 3;
      continue;
    }
    if (c == '+') {
      out.push_back(mode == Mode::kQueryComponent ? ' ' : '+');
    } else {
      // Unescaped bytes of a host are checked as well: a raw space fails, while raw bytes from
      // 0x80 up pass unchanged.
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode)) {
        return errors::New("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      }
      out.push_back(c);
    }
    ++i;
  }
  return out;
}

// Whether `s` is a valid escaped form for that part (Go's validEncoded):
// sub-delims, ":", "@", "[", "]" and "%" may stand, other bytes only where
// the part leaves them unescaped.
bool ValidEncoded(std::string_view s, Mode mode) {
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:@[]%";
  for (unsigned char c : s) {
    // A "%" passes here whatever follows it; EscapedForm finds broken escapes by decoding the text
    // afterwards.
    if (kAllowed.find(static_cast<char>(c)) == std::string_view::npos && ShouldEscape(c, mode)) {
      return false;
    }
  }
  return true;
}

// `written` when it is a valid escaped form of `decoded`, else `decoded`
// escaped (Go's EscapedPath and EscapedFragment).
std::string EscapedForm(const std::string& decoded, const std::string& written, Mode mode) {
  // The written form is kept because decoding loses detail: "/a%2Fb" decodes to "/a/b", and
  // escaping that again would give "/a/b". The comparison drops a written form that no longer
  // matches, for instance after `decoded` was changed on its own.
  if (!written.empty() && ValidEncoded(written, mode)) {
    Result<std::string> back = Unescape(written, mode);
    if (back.ok() && *back == decoded) return written;
  }
  return Escape(decoded, mode);
}

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Either empty or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  // No port at all is fine, and so is a bare ":", since the loop below then has no digits to
  // check.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the port first, then decodes the host; the result still holds the brackets and the port,
// which URL::hostname and URL::port take apart later. An empty host is accepted.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return errors::New("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return errors::New("invalid port " + Quote(colon_port) + " after host");
    }
    // The zone of an IPv6 address has looser escape rules, so the host is decoded in three pieces.
    // "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80", and gives
    // "[fe80::1%en0]:80".
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      Result<std::string> before = Unescape(host.substr(0, zone), Mode::kHost);
      if (!before.ok()) return before.error();
      Result<std::string> zone_text = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!zone_text.ok()) return zone_text.error();
      Result<std::string> after = Unescape(host.substr(close), Mode::kHost);
      if (!after.ok()) return after.error();
      return *before + *zone_text + *after;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Without brackets, what follows the last colon must be a port, so "h:80a" fails.
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return errors::New("invalid port " + Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

// Looks at the text before it is decoded, so "%" has to pass; Unescape checks the digits after it
// later.
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error ParseAuthority(std::string_view authority, URL& url) {
  // The last "@" divides user and host, so "a@b@h" has the userinfo "a@b" and the host "h".
  const size_t at = authority.rfind('@');
  Result<std::string> host =
      ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  url.host = std::move(*host);
  if (at == std::string_view::npos) return Error();
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return errors::New("net/url: invalid userinfo");
  // Set even when the name is empty, so that "@h" keeps its "@" in URL::String.
  url.has_user = true;
  // The first colon ends the name, so a password may itself contain colons. Without a colon,
  // substr(0, npos) takes the whole text as the name.
  const size_t colon = userinfo.find(':');
  Result<std::string> username = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!username.ok()) return username.error();
  url.username = std::move(*username);
  if (colon != std::string_view::npos) {
    Result<std::string> password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password.ok()) return password.error();
    // Tells "u:@h", with an empty password, from "u@h", with none.
    url.has_password = true;
    url.password = std::move(*password);
  }
  return Error();
}

// Splits off a scheme ("http:"); an empty scheme when there is none. Fails
// only on a leading ":".
Error GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter. Leaving the loop here is no error: the whole text becomes
      // `rest` with an empty scheme.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return errors::New("missing protocol scheme");
      scheme = ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return Error();
    }
    break;
  }
  scheme.clear();
  rest = raw;
  return Error();
}

// Splits a URL without its fragment into scheme, authority, path and query,
// as "http://h/p?q" gives "http", "h", "/p" and "q". Note: the rules of Go's
// parse.
Error ParseWithoutFragment(std::string_view raw, URL& url) {
  if (raw == "*") {
    url.path = url.escaped_path = "*";
    return Error();
  }
  std::string_view rest;
  if (Error err = GetScheme(raw, url.scheme, rest)) return err;
  // A single "?" at the very end leaves raw_query empty, so the flag records it for URL::String.
  // In "p?a?" the first "?" is not the last character, and the other branch stores "a?".
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);  // rootless paths are opaque
      return Error();
    }
    // "a:b" without scheme would read as a scheme; a relative reference may
    // not have a colon in its first segment.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return errors::New("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, url)) return err;
  } else if (!url.scheme.empty() && rooted) {
    // Remembers that "file:/p" had no "//", so that URL::String does not add it.
    url.omit_host = true;
  }
  Result<std::string> path = Unescape(rest, Mode::kPath);
  if (!path.ok()) return path.error();
  url.path = std::move(*path);
  // Kept beside the decoded path, so URL::String can restore the escapes as they were written.
  url.escaped_path = std::string(rest);
  return Error();
}

}  // namespace

// For one segment: "a/b c" gives "a%2Fb%20c", where QueryEscape gives "a%2Fb+c".
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

// Leaves "%" alone, so escapes already present are not encoded twice: "a b%20" gives "a%20b%20".
// Reserved characters such as "/" and "?" also stay.
std::string EscapeNonURIBytes(std::string_view s) {
  static constexpr std::string_view kNotInURI = " \"<>\\^`{|}";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || kNotInURI.find(static_cast<char>(c)) != std::string_view::npos) {
      AppendPercentEncoded(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The reason for a failure is dropped; nullopt stands for a broken escape, while an empty string
// is a valid result. A "+" stays a plus here, unlike in QueryUnescape.
std::optional<std::string> PathUnescape(std::string_view s) {
  Result<std::string> r = Unescape(s, Mode::kPathSegment);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  Result<std::string> r = Unescape(s, Mode::kQueryComponent);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

std::string URL::hostname() const {
  std::string_view h = host;
  // The colon counts only when a valid port follows. In "[::1]" the last colon is followed by
  // "1]", so nothing is cut and only the brackets go; "[::1]:80" loses ":80" first. Both give
  // "::1".
  if (const size_t colon = h.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// Returns an empty string both for "h" and for "h:".
std::string URL::port() const {
  const std::string_view h = host;
  const size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

Result<URL> ParseURL(std::string_view raw) {
  // The fragment is cut off first, so a "?" or ":" after "#" can't be taken for a query or a
  // scheme.
  const size_t hash = raw.find('#');
  const std::string_view before = raw.substr(0, hash);
  auto fail = [](std::string_view shown, const Error& err) {
    return errors::New("parse " + Quote(shown) + ": " + err.message());
  };
  // Tests all of `raw`, so a control byte in the fragment fails too, though the message shows only
  // the part before "#".
  if (HasControlByte(raw)) {
    return fail(before, errors::New("net/url: invalid control character in URL"));
  }
  URL url;
  // On failure `url` may be partly filled; it is dropped here and only the error is returned.
  if (Error err = ParseWithoutFragment(before, url)) return fail(before, err);
  if (hash != std::string_view::npos) {
    Result<std::string> fragment = Unescape(raw.substr(hash + 1), Mode::kFragment);
    if (!fragment.ok()) return fail(raw, fragment.error());
    url.fragment = std::move(*fragment);
    url.raw_fragment = std::string(raw.substr(hash + 1));
  }
  return url;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // An opaque part takes the place of both authority and path, which are then ignored.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if ((!scheme.empty() || !host.empty() || has_user) &&
        !(omit_host && host.empty() && !has_user)) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) {
        out += Escape(username, Mode::kUserPassword);
        if (has_password) out += ":" + Escape(password, Mode::kUserPassword);
        out += "@";
      }
      // Escaping restores what ParseHost decoded: the "%" of a zone, as in "%en0", becomes
      // "%25en0" again.
      out += Escape(host, Mode::kHost);
    }
    std::string escaped = EscapedForm(path, escaped_path, Mode::kPath);
    // Escaping a lone "*" would give "%2A", so the special path is put back when it did not come
    // from escaped_path.
    if (path == "*" && escaped != escaped_path) escaped = "*";
    // Keeps a rootless path from running into the host: host "h" and path "p" give "//h/p".
    if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out += "/";
    // A relative path whose first segment holds ":" would read as a scheme.
    if (out.empty() && escaped.substr(0, escaped.find('/')).find(':') != std::string::npos) {
      out += "./";
    }
    out += escaped;
  }
  // The query is written as stored, without escaping; force_query alone yields a bare "?".
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapedForm(fragment, raw_fragment, Mode::kFragment);
  return out;
}

bool URLParses(std::string_view raw) { return ParseURL(raw).ok(); }

}  // namespace nabix::text
