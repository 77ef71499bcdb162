/*
 * Computes one-time codes from base32 secrets, checks typed codes against them and builds the URI
 * that carries a secret to an authenticator app. Generating and verifying share DecodeSecret for
 * the key bytes and CodeForKey for the HMAC and its digits, so they cannot drift apart. Time
 * enters only as a step number, used as the counter. No state is held here: the last used step
 * comes in as an argument and the accepted one goes back in the result.
 */
#include "internal/auth/totp/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>

#include "internal/auth/totp/base32.h"
#include "internal/auth/totp/random.h"
#include "internal/platform/text/text.h"

namespace nabix::totp {
namespace {

std::string NormalizeSecret(std::string_view secret) {
  std::string compact;
  for (char c : text::TrimSpace(secret)) {
    if (c != ' ') compact.push_back(c);
  }
  return text::ToUpper(compact);
}

// The HOTP code for `counter` under raw key bytes; nullopt if HMAC fails.
std::optional<std::string> CodeForKey(const std::string& key, uint64_t counter) {
  unsigned char message[8];
  // Writes the counter with its lowest byte last: counter 1 becomes seven zero bytes followed by
  // 0x01.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message, sizeof message, digest,
           &digest_length) == nullptr ||
      digest_length != 20) {
    return std::nullopt;
  }
  // The low four bits of the last byte give an offset of 0 to 15, so the four bytes read end at
  // index 18 at most, inside the 20-byte digest. Clearing the top bit leaves a 31-bit number.
  const int offset = digest[19] & 0x0F;
  const uint32_t binary = (static_cast<uint32_t>(digest[offset] & 0x7F) << 24) |
                          (static_cast<uint32_t>(digest[offset + 1]) << 16) |
                          (static_cast<uint32_t>(digest[offset + 2]) << 8) |
                          static_cast<uint32_t>(digest[offset + 3]);
  OPENSSL_cleanse(digest, sizeof digest);
  // The divisor is ten to the power of kCodeDigits, so the two must change together.
  uint32_t value = binary % 1000000;
  std::string code(kCodeDigits, '0');
  // Digits are filled in from the right, so a small value keeps its leading zeros: 4321 becomes
  // "004321".
  for (int i = kCodeDigits - 1; i >= 0; --i) {
    code[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return code;
}

}  // namespace

Result<std::string> GenerateSecret() {
  Result<std::string> bytes = RandomBytes(kSecretBytes);
  if (!bytes.ok()) return errors::Wrap("failed to generate random secret: %w", bytes.error());
  std::string secret = EncodeBase32NoPadding(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return secret;
}

Result<std::string> DecodeSecret(std::string_view secret) {
  const std::string normalized = NormalizeSecret(secret);
  Result<std::string> key = DecodeBase32NoPadding(normalized);
  if (!key.ok()) {
    key = DecodeBase32Padded(normalized);
    if (!key.ok()) return errors::Wrap("invalid base32 totp secret: %w", key.error());
  }
  if (key->empty()) return errors::New("empty totp secret");
  return key;
}

int64_t TimeStep(int64_t unix_seconds) { return unix_seconds / kStepSeconds; }

Result<std::string> GenerateHOTP(std::string_view secret, uint64_t counter) {
  Result<std::string> key = DecodeSecret(secret);
  if (!key.ok()) return key.error();
  std::optional<std::string> code = CodeForKey(*key, counter);
  OPENSSL_cleanse(key->data(), key->size());
  if (!code) return errors::New("hmac-sha1 failed");
  return *code;
}

Result<std::string> GenerateTOTP(std::string_view secret, int64_t unix_seconds) {
  return GenerateHOTP(secret, static_cast<uint64_t>(TimeStep(unix_seconds)));
}

TOTPMatch VerifyTOTPCode(std::string_view secret, std::string_view code, int64_t unix_seconds,
                         int64_t last_used_step) {
  const std::string typed = text::TrimSpace(code);
  // The comparison below reads kCodeDigits bytes from typed whatever its length, so any other size
  // has to be refused here.
  if (typed.size() != static_cast<size_t>(kCodeDigits)) return {};
  Result<std::string> key = DecodeSecret(secret);
  if (!key.ok()) return {};
  const int64_t current = TimeStep(unix_seconds);
  TOTPMatch match;
  for (int64_t step : {current - 1, current, current + 1}) {
    // At 59 seconds the current step is 1, so 0 is skipped and 1 and 2 are tried; with
    // last_used_step at 1, only 2 is left.
    if (step < 1 || step <= last_used_step) continue;
    const std::optional<std::string> expected = CodeForKey(*key, static_cast<uint64_t>(step));
    if (!expected) break;
    if (CRYPTO_memcmp(expected->data(), typed.data(), kCodeDigits) == 0) {
      match = {step, true};
      // Leaving the loop and not the function lets the wipe of the key below still run.
      break;
    }
  }
  OPENSSL_cleanse(key->data(), key->size());
  return match;
}

std::string BuildOTPAuthURI(std::string_view issuer, std::string_view account,
                            std::string_view secret, std::string_view image) {
  std::string issuer_text = text::TrimSpace(issuer);
  if (issuer_text.empty()) issuer_text = "orvane";
  const std::string label = issuer_text + ":" + text::TrimSpace(account);
  const std::string image_text = text::TrimSpace(image);

  // The digits and period are written out as text, so a change to kCodeDigits or kStepSeconds must
  // be repeated here, or apps would compute codes that do not match.
  std::string query = "algorithm=SHA1&digits=6";
  if (!image_text.empty()) query += "&image=" + text::QueryEscape(image_text);
  query += "&issuer=" + text::QueryEscape(issuer_text);
  query += "&period=30";
  query += "&secret=" + text::QueryEscape(text::ToUpper(text::TrimSpace(secret)));
  return "otpauth://totp/" + text::PathEscape(label) + "?" + query;
}

}  // namespace nabix::totp
