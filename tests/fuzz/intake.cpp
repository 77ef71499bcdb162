// The request-target normaliser and the confined joins: whatever a client
// sends, an accepted path has no NUL and no dot segment, and a joined path
// never leaves its base.
#include <cstdint>
#include <string>

#include "internal/platform/http/intake.h"
#include "internal/platform/text/text.h"
#include "tests/fuzz/check.h"

using namespace nabix;

namespace {

// Compares whole segments, so "/a..b" passes while "a/.." is caught: the first pass reads "a" and
// moves start to 2, the second reads "..".
bool HasDotSegment(std::string_view path) {
  size_t start = 0;
  // The bound includes path.size(), so the empty segment after a trailing slash is read too; start
  // then becomes size + 1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// The character after the base must be a slash; a bare prefix test would take "/srv/site2" as
// lying inside "/srv/site".
bool Inside(std::string_view path, std::string_view base) {
  return path == base ||
         (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::AsText(data, size);

  Result<http::Target> target = http::NormalizeTarget(input);
  if (target.ok()) {
    const std::string& path = target->path;
    fuzz::Check(path == "*" || path.starts_with("/"), "path begins with /");
    fuzz::Check(path.find('\0') == std::string::npos, "NUL in path");
    fuzz::Check(!HasDotSegment(path), "dot segment in path");
    http::ParseQuery(target->raw_query);
  }

  const std::string cleaned = text::CleanPath(input);
  fuzz::Check(text::CleanPath(cleaned) == cleaned, "CleanPath is idempotent");

  // One absolute base, the root and one relative base, since each puts a different demand on the
  // join.
  for (std::string_view base : {"/srv/site", "/", "rel/base"}) {
    Result<std::string> joined = text::ConfinedJoin(base, input);
    if (!joined.ok()) continue;
    const std::string clean_base = text::CleanPath(base);
    fuzz::Check(joined->find('\0') == std::string::npos, "NUL in joined path");
    // The root needs its own test: Inside("/a", "/") would look for a second slash at index 1 and
    // fail.
    fuzz::Check(clean_base == "/" ? joined->starts_with("/") : Inside(*joined, clean_base),
                "joined path leaves its base");
    fuzz::Check(text::CleanPath(*joined) == *joined, "joined path is clean");
  }
  return 0;
}
