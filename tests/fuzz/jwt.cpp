// The login-token parser and its base64url segments. The first byte picks
// the form of the rest:
//   even: the rest is a token as a client sends it;
//   odd:  the rest is "<header JSON>\n<claims JSON>", signed here with the
//         secret, so the claim readers and time rules run too.
// Either way parsing never faults, and a token that parses carries an expiry
// after the moment it was judged at.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/web/middlewares/auth.h"
#include "tests/fuzz/check.h"
#include "tests/support/base64url.h"

using namespace nabix;

namespace {

constexpr std::string_view kSecret = "fuzz-secret";

using nabix::test_support::Base64URL;

std::string SignHS256(std::string_view input) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::AsText(data + 1, size - 1);
  std::string token;
  if (data[0] % 2 == 0) {
    token = std::string(rest);
  } else {
    const size_t nl = rest.find('\n');
    const std::string_view header = rest.substr(0, nl);
    const std::string_view claims = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    const std::string input = Base64URL(header) + "." + Base64URL(claims);
    token = input + "." + Base64URL(SignHS256(input));
  }
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  Result<middlewares::JWTClaims> parsed = middlewares::ParseTokenAt(kSecret, token, now);
  if (parsed.ok()) {
    fuzz::Check(parsed->expires_at && *parsed->expires_at > 1700000000, "expiry after now");
    fuzz::Check(!parsed->not_before || *parsed->not_before <= 1700000000, "valid already");
  } else {
    fuzz::Check(!parsed.error().message().empty(), "empty error");
  }
  return 0;
}
