// JSON text in the form our stored data and our peers expect: nlohmann::json
// is the document tree, this package writes and reads the text.
//
// Writing (Marshal*) is compact, with no white space anywhere, and escapes
// strings the way the HTML-safe standard encoder of the Go language does:
//   - '"' and '\' get a backslash; \b \f \n \r \t are written so; every other
//     byte below 0x20 as \u00xx with lower-case hex digits; DEL stays raw;
//   - '<', '>' and '&' as \u003c, \u003e and \u0026; U+2028 and U+2029 as
//     \u2028 and \u2029;
//   - each byte that is not part of valid UTF-8 as the escape \ufffd (U+FFFD);
//   - every other character as its own UTF-8 bytes.
// Object members of nlohmann::json come in ascending byte order of their keys
// (its objects are std::map); ordered_json keeps insertion order, which is
// how records are written (fields in declaration order). Integers are written
// exactly; floating-point numbers by FormatNumber. Binary values are written
// as a standard base64 string with padding (a byte slice's form).
// Writing never throws and never fails, except MarshalStrict below.
//
// Reading (Parse) accepts one JSON document with optional surrounding white
// space. Like the Go decoder, and unlike nlohmann's own parser, it replaces
// every invalid UTF-8 byte inside a string, and every unpaired UTF-16
// surrogate escape, by U+FFFD instead of failing. It fails on trailing
// content, on a NUL byte anywhere outside a string (inside one it must be
// escaped), on numbers beyond the range of a double (1e400) and on nesting
// deeper than kMaxDepth arrays or objects. A key given twice keeps its last
// value.
//
// Depth: the walkers that take a parsed document further (this writer,
// nlohmann's copies and comparisons, the template engine's FromJSON and its
// values' copies and destruction, the document compiler) recurse once per
// level. At kMaxDepth the costliest of them (address sanitizer) takes about
// 1.4 MiB, well inside the stack of every thread that serves requests
// (executor::kThreadStackBytes, in every build). A record is saved back as
// it was read, so the bound must not fall below the depth of what is stored.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/platform/errors/errors.h"
#include "internal/platform/json/value_fwd.h"

namespace nabix::json {

// The deepest nesting of arrays and objects Parse accepts: "[[1]]" has 2.
inline constexpr int kMaxDepth = 512;
// The limit for rich-text documents, which may nest deeper than any record;
// only a caller whose walkers over the result need no stack per level (the
// document compiler's decoder) passes it.
inline constexpr int kMaxDocumentDepth = 10000;

// Compact text of `value`, keys in byte order. A NaN or infinite number is
// written as null (the Go encoder refuses such values; use MarshalStrict where
// that refusal must be reported).
std::string Marshal(const nlohmann::json& value);

// Compact text of `value`, object members in insertion order (a record's
// fields in declaration order). A nested map whose keys must come sorted is
// built as nlohmann::json and converted, which keeps its sorted order.
std::string MarshalOrdered(const nlohmann::ordered_json& value);

// Like Marshal, but a NaN or infinite number anywhere in `value` fails with
// "json: unsupported value: NaN" ("+Inf", "-Inf"), the Go encoder's text.
Result<std::string> MarshalStrict(const nlohmann::json& value);
Result<std::string> MarshalOrderedStrict(const nlohmann::ordered_json& value);

// Appends `s` as a quoted JSON string with the escaping above, for writers
// that assemble JSON text by hand.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// A finite double as the Go encoder writes it: the shortest digits that read
// back as the same value; plain decimal form when the magnitude is 0 or
// within [1e-6, 1e21) ("3", "1.5", "100000000000000000000", "-0"), exponent
// form otherwise ("1e+21", "1e-7", "1.5e-10"). NaN and infinities give
// "null".
std::string FormatNumber(double value);

// How Parse stores numbers.
enum class Numbers {
  // Integers that fit in 64 bits stay integers (signed or unsigned); others
  // and every number with a fraction or exponent are doubles.
  kExact,
  // Every number is a double, as Go's decoding into an untyped value gives
  // (so 12345678901234567890 becomes 12345678901234567000 when written).
  kFloat64,
};

// Parses one JSON document (see the file comment), nested at most
// `max_depth` deep. The error text begins with "invalid JSON: ".
Result<nlohmann::json> Parse(std::string_view text, Numbers numbers = Numbers::kExact,
                             int max_depth = kMaxDepth);

}  // namespace nabix::json
