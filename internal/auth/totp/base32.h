// Base32 of RFC 4648 (alphabet "A".."Z", "2".."7"), the text form of TOTP
// secrets. Decoding follows the Go encoder's rules and error texts, so a
// secret that an authenticator app or another tool accepts is read the same
// way here: "\r" and "\n" anywhere are ignored; any other byte outside the
// alphabet, and any misplaced or missing padding, fails with
// "illegal base32 data at input byte N" (N counted after removing line ends).
//
// Two stricter points than the Go decoder: an unpadded text may not end in a
// group of 1, 3 or 6 characters (those carry no whole byte and would be
// dropped silently), and nothing may follow the padding of a padded text.
//
// All functions are pure and safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace nabix::totp {

// `data` in base32 without "=" padding.
std::string EncodeBase32NoPadding(std::string_view data);

// The bytes of an unpadded base32 text; "=" is not part of this form.
Result<std::string> DecodeBase32NoPadding(std::string_view text);

// The bytes of a base32 text padded with "=" to a multiple of 8 characters.
Result<std::string> DecodeBase32Padded(std::string_view text);

}  // namespace nabix::totp
