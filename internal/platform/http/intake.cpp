/*
 * Turns the raw text of a request target into a decoded path and an undecoded query, and splits
 * query strings into decoded pairs. Both public target functions run Normalize, which first
 * reduces an absolute URL to its path and query, then splits, decodes and checks the decoded
 * result. ParseQuery works on its own and drops a malformed pair where Normalize would refuse the
 * whole target.
 */
#include "internal/platform/http/intake.h"

#include <optional>

namespace nabix::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX; with `plus_is_space`, "+" becomes " ". Nullopt on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" (size 2) fails here, while "%41" (size 3)
      // passes and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Decoded bytes are not scanned again, so "%2541" becomes "%41" and not "A".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Only `s` is folded to lower case, so `prefix` must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

namespace {

// Decodes %XX into `out`; false on a bad escape.
bool UnescapePath(std::string_view s, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Null on success, else why the target is refused.
const char* Normalize(std::string_view target, Target* out) {
  if (target.empty()) return "empty request target";
  // Only the bare "*" is taken; "*?x" goes on to the absolute form and is refused there.
  if (target == "*") {
    out->path.assign(target);
    out->raw_path.assign(target);
    out->raw_query.clear();
    return nullptr;
  }
  if (target[0] != '/') {
    // Absolute form: scheme "://" authority, then the path.
    std::size_t scheme_end = std::string_view::npos;
    if (StartsWithNoCase(target, "http://")) scheme_end = 7;
    if (StartsWithNoCase(target, "https://")) scheme_end = 8;
    if (scheme_end == std::string_view::npos) return "invalid request target";
    std::size_t path_start = target.find_first_of("/?", scheme_end);
    std::string_view tail =
        path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
    std::string rebuilt(tail);
    if (rebuilt.empty() || rebuilt[0] == '?') rebuilt.insert(rebuilt.begin(), '/');
    // `rebuilt` starts with "/", so this call takes the origin branch and cannot recurse again.
    // `out` receives copies, so nothing points into `rebuilt` afterwards.
    return Normalize(rebuilt, out);
  }
  // The split comes before decoding, so an escaped "?" stays in the path: "/a%3Fb?x" gives path
  // "/a?b" and query "x".
  std::size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) {
    out->raw_query.assign(target.substr(q + 1));
  } else {
    out->raw_query.clear();
  }
  out->raw_path.assign(raw_path);
  if (!UnescapePath(raw_path, &out->path)) return "invalid URL escape in path";
  std::string_view p = out->path;
  if (p.find('\0') != std::string_view::npos) return "NUL byte in path";
  // Every segment between slashes; "." and ".." are refused, repeated and
  // trailing slashes pass.
  std::size_t start = 1;
  // Works on the decoded path, so "%2F" separates segments too and "/a%2F.." is refused. With
  // "/a/" the last round has start == size and sees an empty segment.
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return "dot segment in path";
    start = end + 1;
  }
  return nullptr;
}

}  // namespace

// On false, `out` may be partly filled, for example with the path decoded up to the bad escape, so
// its content must not be used.
bool NormalizeTargetInto(std::string_view target, Target* out) {
  return Normalize(target, out) == nullptr;
}

Result<Target> NormalizeTarget(std::string_view target) {
  Target out;
  if (const char* why = Normalize(target, &out)) return errors::New(why);
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // Without "=" the value is empty; only the first "=" splits, so "a=b=c" gives "a" and "b=c".
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::optional<std::string> key = Unescape(k, true);
    if (!key) continue;
    std::optional<std::string> value = Unescape(v, true);
    if (!value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace nabix::http
