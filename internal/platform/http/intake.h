// Intake normalisation: what the server does once with every request target
// before any filter or route sees it. Exposed for tests and for code that
// must treat a stored path the same way.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace nabix::http {

struct Target {
  std::string path;       // decoded; begins with "/" (or is "*")
  std::string raw_path;   // as received, before "?"
  std::string raw_query;  // after the first "?", not decoded
};

// Splits a request target into path and query and decodes the path.
//   - Origin form "/a/b?x" as usual; the absolute form "http://host/a?x"
//     (as proxies send) keeps only its path ("/" when it has none); "*" is
//     kept as the path "*".
//   - Percent escapes in the path are decoded; "+" stays "+". A "%" not
//     followed by two hex digits fails.
//   - A NUL byte, or a segment that is "." or "..", in the decoded path
//     fails, so "%2e%2e", ".%2E" and "%00" are refused too. Repeated and
//     trailing slashes stay as they are.
// A failure means the request is answered 400.
Result<Target> NormalizeTarget(std::string_view target);
// As NormalizeTarget, into `out` (whose storage is reused); false on the
// failures above.
bool NormalizeTargetInto(std::string_view target, Target* out);

// Parses a query string as Go's url.ParseQuery: pairs split at "&", key and
// value at the first "=", "+" is a space and %XX is decoded; a pair holding a
// ";" or a bad escape is skipped; empty pairs are skipped. Order is kept.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

}  // namespace nabix::http
