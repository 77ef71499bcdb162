/*
 * Makes recovery codes and later checks them; both paths go through HashRecoveryCode, so a typed
 * code and a generated one are hashed in the same normalised form. Consuming from a stored list is
 * one pass: parse the JSON text, hash the typed code, find its entry and format the entries that
 * are left. Nothing is kept between calls, so a code counts as used only once the caller has
 * stored the new text.
 */
#include "internal/auth/totp/recovery.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "internal/auth/totp/random.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"

namespace nabix::totp {
namespace {

constexpr size_t kCodeCharacters = 8;

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty string signals a failed digest; generation and verification both test for it before
  // using the hash.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both sides, so the sizes must agree before it runs.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<RecoveryCodes> GenerateRecoveryCodes(int count) {
  if (count <= 0) count = kRecoveryCodeCount;
  RecoveryCodes result;
  result.codes.reserve(static_cast<size_t>(count));
  result.hashes.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Result<std::string> bytes = RandomBytes(kCodeCharacters);
    if (!bytes.ok()) return bytes.error();
    std::string code;
    code.reserve(kCodeCharacters + 1);
    for (size_t j = 0; j < kCodeCharacters; ++j) {
      if (j == 4) code.push_back('-');
      // The alphabet has 32 entries, so the low five bits of a random byte pick each with equal
      // chance: 0xE9 & 31 is 9, which is "K".
      code.push_back(kRecoveryAlphabet[static_cast<unsigned char>((*bytes)[j]) & 31]);
    }
    OPENSSL_cleanse(bytes->data(), bytes->size());
    std::string hash = HashRecoveryCode(code);
    if (hash.empty()) return errors::New("sha-256 failed");
    result.hashes.push_back(std::move(hash));
    result.codes.push_back(std::move(code));
  }
  return result;
}

std::string NormalizeRecoveryCode(std::string_view code) {
  std::string compact;
  for (char c : text::TrimSpace(code)) {
    if (c != '-' && c != ' ') compact.push_back(c);
  }
  return text::ToUpper(compact);
}

std::string HashRecoveryCode(std::string_view code) {
  return Sha256Hex(NormalizeRecoveryCode(code));
}

RecoveryMatch VerifyAndConsumeRecoveryCode(const std::vector<std::string>& hashes,
                                           std::string_view code) {
  const std::string hash = HashRecoveryCode(code);
  if (hash.empty()) return {false, 0, hashes};  // hashing failed: match nothing
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (!ConstantTimeEqual(hashes[i], hash)) continue;
    RecoveryMatch match{true, i, {}};
    match.remaining.reserve(hashes.size() - 1);
    // Skipping by position, not by value, removes one entry even when the same hash is stored
    // twice.
    for (size_t j = 0; j < hashes.size(); ++j) {
      if (j != i) match.remaining.push_back(hashes[j]);
    }
    return match;
  }
  return {false, 0, hashes};
}

std::vector<std::string> ParseRecoveryHashes(std::string_view stored) {
  if (text::TrimSpace(stored).empty()) return {};
  Result<json::Value> parsed = json::Parse(stored);
  if (!parsed.ok() || !parsed->is_array()) return {};
  std::vector<std::string> hashes;
  hashes.reserve(parsed->size());
  for (const json::Value& item : *parsed) {
    if (!item.is_string()) return {};
    hashes.push_back(item.get<std::string>());
  }
  return hashes;
}

std::string FormatRecoveryHashes(const std::vector<std::string>& hashes) {
  return json::Marshal(json::Value(hashes));
}

StoredRecoveryMatch ConsumeStoredRecoveryCode(std::string_view stored, std::string_view code) {
  RecoveryMatch match = VerifyAndConsumeRecoveryCode(ParseRecoveryHashes(stored), code);
  // The empty remaining_text here differs from the "[]" left by using the last code, so callers
  // must look at matched before they store anything.
  if (!match.matched) return {};
  return {true, match.index, match.remaining.size(), FormatRecoveryHashes(match.remaining)};
}

}  // namespace nabix::totp
