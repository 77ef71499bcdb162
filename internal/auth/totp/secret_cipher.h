// Encryption of TOTP secrets at rest.
//
// Stored form: "enc:" followed by standard base64 (with padding) of the
// 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag, in that
// order. The key is SHA-256 of "qelvo-mfa1:" followed by the pass phrase,
// which is the token-signing secret; changing that secret makes every stored
// value undecryptable. A stored value without the "enc:" prefix is a plain
// secret and is used as it is.
//
// All functions are pure (EncryptSecret reads the secure random source) and
// safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace nabix::totp {

inline constexpr std::string_view kEncryptedPrefix = "enc:";

// The stored form of `plain_secret`, with a fresh random nonce, so two
// encryptions of one secret differ. Fails with "empty secret", with
// "empty pass phrase" (an empty pass phrase would make the key a constant),
// or with the cipher's or random source's error.
Result<std::string> EncryptSecret(std::string_view pass_phrase, std::string_view plain_secret);

// The plain secret of a stored value. A value shorter than four bytes or not
// beginning with "enc:" comes back unchanged. Otherwise fails with the base64
// decoder's error ("illegal base64 data at input byte N"), with
// "empty pass phrase", with "ciphertext too short" when fewer than 12 bytes
// decode, or with "cipher: message authentication failed" for a wrong pass
// phrase or altered data.
Result<std::string> DecryptSecret(std::string_view pass_phrase, std::string_view stored);

}  // namespace nabix::totp
