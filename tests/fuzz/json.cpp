// The JSON reader: any bytes either fail with "invalid JSON: " or give a
// document whose written text reads back as the same text.
#include <cstdint>
#include <string>

#include "internal/platform/json/json.h"
#include "tests/fuzz/check.h"

using namespace nabix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  for (json::Numbers numbers : {json::Numbers::kExact, json::Numbers::kFloat64}) {
    Result<json::Value> doc = json::Parse(text, numbers);
    if (!doc.ok()) {
      fuzz::Check(doc.error().message().starts_with("invalid JSON: "), "error prefix");
      continue;
    }
    // Raw NUL is refused inside strings as well, so no accepted text holds one.
    fuzz::Check(text.find('\0') == std::string_view::npos, "NUL accepted");
    const std::string written = json::Marshal(*doc);
    Result<json::Value> again = json::Parse(written, numbers);
    fuzz::Check(again.ok(), "written text does not parse");
    // Exact numbers read "-0" as the integer 0, so a double -0 settles as
    // "0" on the second pass; every other text reads back as written.
    const std::string rewritten = json::Marshal(*again);
    if (numbers == json::Numbers::kFloat64) {
      fuzz::Check(rewritten == written, "round trip changed the text");
    } else {
      Result<json::Value> third = json::Parse(rewritten, numbers);
      fuzz::Check(third.ok() && json::Marshal(*third) == rewritten, "round trip does not settle");
    }
    Result<std::string> strict = json::MarshalStrict(*doc);
    fuzz::Check(strict.ok() && *strict == written, "parsed numbers are finite");
  }
  return 0;
}
