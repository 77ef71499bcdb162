// bcrypt password hashes ("$2b$10$…"), through libxcrypt.
//
// libxcrypt reads only the first 72 bytes of a password and stops at a NUL,
// so two different passwords could share one hash. Both cases are refused
// here instead: hashing fails, and checking answers false.
//
// Thread-safe; every call uses its own buffers.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace nabix::crypto {

inline constexpr int kBcryptDefaultCost = 10;

extern const Error ErrPasswordTooLong;  // "bcrypt: password length exceeds 72 bytes"
extern const Error ErrPasswordHasNul;   // "bcrypt: password contains a NUL byte"

// A new hash of `password` with a random salt at `cost` (4..31). Fails with
// the errors above, or when the library cannot hash.
Result<std::string> HashPassword(std::string_view password, int cost = kBcryptDefaultCost);

// True when `password` matches `hash` ("$2a$", "$2b$" or "$2y$"). A malformed
// hash, or a password HashPassword would refuse, gives false.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace nabix::crypto
