// Single-use recovery codes for the second sign-in step.
//
// A code is eight characters of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" (no I, O,
// 0 or 1) in two groups of four joined by "-", e.g. "K7QM-2XHP". Only hashes
// are stored: the lower-case hex SHA-256 of the normalised code, so a code
// typed in lower case, with spaces or without its hyphen still matches. The
// user's set is kept as a JSON array of these hashes; using a code removes
// its hash.
//
// Consuming a code here never writes anything. The caller stores the
// remaining list with a conditional update (only while the stored text is
// still the text it read), so that two requests cannot both use one code.
//
// All functions are pure (GenerateRecoveryCodes reads the secure random
// source) and safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace nabix::totp {

inline constexpr std::string_view kRecoveryAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr int kRecoveryCodeCount = 8;

struct RecoveryCodes {
  std::vector<std::string> codes;   // plain codes, shown to the user once
  std::vector<std::string> hashes;  // HashRecoveryCode of each, same order
};

// `count` new codes (8 when count <= 0) with their hashes. Each code takes 8
// random bytes, character i being the alphabet entry at (byte i & 31). A
// random-source failure ends the call with that error and no codes.
Result<RecoveryCodes> GenerateRecoveryCodes(int count = kRecoveryCodeCount);

// The form a code is hashed in: white space trimmed, every "-" and every
// space removed, upper-cased. "k7qm 2xhp " gives "K7QM2XHP".
std::string NormalizeRecoveryCode(std::string_view code);

// The stored form of a code: 64 lower-case hex digits of the SHA-256 of the
// normalised code. Empty only if the digest itself fails, which matches
// nothing.
std::string HashRecoveryCode(std::string_view code);

struct RecoveryMatch {
  bool matched = false;
  size_t index = 0;                    // position of the used hash; 0 when not matched
  std::vector<std::string> remaining;  // the other hashes in their order; all when not matched
};

// Hashes `code` once and compares it, in constant time per entry, with each
// stored hash in order. The first match is consumed: `remaining` holds every
// other hash in its original order. No match: `remaining` is `hashes`.
RecoveryMatch VerifyAndConsumeRecoveryCode(const std::vector<std::string>& hashes,
                                           std::string_view code);

// The hashes of a stored list text. Blank text, text that is not a JSON array
// of strings, and "null" give an empty list; there is no error.
std::vector<std::string> ParseRecoveryHashes(std::string_view stored);

// The stored list text of `hashes`: a compact JSON array ("[]" when empty).
std::string FormatRecoveryHashes(const std::vector<std::string>& hashes);

struct StoredRecoveryMatch {
  bool matched = false;
  size_t index = 0;            // position of the used hash in the stored list
  size_t remaining_count = 0;  // hashes left after the use
  std::string remaining_text;  // FormatRecoveryHashes of the rest; empty when not matched
};

// VerifyAndConsumeRecoveryCode over a stored list text (ParseRecoveryHashes).
// On a match the caller writes `remaining_text` only if the stored text is
// still `stored`.
StoredRecoveryMatch ConsumeStoredRecoveryCode(std::string_view stored, std::string_view code);

}  // namespace nabix::totp
