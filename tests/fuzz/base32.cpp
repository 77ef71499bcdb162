// Base32 of TOTP secrets: decoding any text fails cleanly or gives bytes, and
// encoding any bytes reads back as the same bytes.
#include <cstdint>
#include <string>

#include "internal/auth/totp/base32.h"
#include "tests/fuzz/check.h"

using namespace nabix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  for (auto decode : {totp::DecodeBase32NoPadding, totp::DecodeBase32Padded}) {
    Result<std::string> bytes = decode(text);
    if (!bytes.ok()) {
      fuzz::Check(bytes.error().message().starts_with("illegal base32 data at input byte "),
                  "error text");
      continue;
    }
    // Five bytes per eight characters, never more.
    fuzz::Check(bytes->size() <= text.size() * 5 / 8, "decoded size");
  }
  const std::string encoded = totp::EncodeBase32NoPadding(text);
  fuzz::Check(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") == std::string::npos,
              "alphabet");
  Result<std::string> back = totp::DecodeBase32NoPadding(encoded);
  fuzz::Check(back.ok() && *back == text, "round trip");
  return 0;
}
