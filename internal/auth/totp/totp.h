// Time-based one-time passwords for the second sign-in step: TOTP of
// RFC 6238 over HOTP of RFC 4226 with HMAC-SHA-1, 6 digits and 30-second
// steps, the secrets they are computed from, and the provisioning URI that
// authenticator apps scan.
//
// A secret is written in base32 (see base32.h). Wherever a secret is read it
// is first normalised: white space trimmed, every space removed, upper-cased;
// then decoded as unpadded base32, and failing that as padded base32. So
// "jbsw y3dp ehpk 3pxp" and "JBSWY3DPEHPK3PXP" are the same secret.
//
// Replay protection is the caller's: VerifyTOTPCode refuses steps at or below
// the last used step it is given, and the caller must store the step it
// returns. Two requests verifying the same code at the same moment are not
// serialised here; the caller stores the step with a conditional update (only
// while the stored step is still below it) to accept a code once.
//
// All functions are pure (GenerateSecret reads the secure random source) and
// safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace nabix::totp {

inline constexpr int kSecretBytes = 20;      // random bytes of a new secret
inline constexpr int kCodeDigits = 6;        // digits of a one-time code
inline constexpr int64_t kStepSeconds = 30;  // length of a time step

// A new secret: 20 random bytes in unpadded base32 (32 characters). Fails with
// "failed to generate random secret: %w" when the random source fails.
Result<std::string> GenerateSecret();

// The key bytes of a secret, normalised and decoded as described above. An
// undecodable secret fails with "invalid base32 totp secret: %w", wrapping
// the padded decoder's error; a secret that decodes to no bytes fails with
// "empty totp secret" (an empty key would let anyone compute the codes).
Result<std::string> DecodeSecret(std::string_view secret);

// The time step of a Unix time: seconds since 1970 divided by 30, rounded
// toward zero.
int64_t TimeStep(int64_t unix_seconds);

// The six-digit HOTP code of `secret` for `counter` (the counter is taken as
// an unsigned 64-bit big-endian number). Fails as DecodeSecret does.
Result<std::string> GenerateHOTP(std::string_view secret, uint64_t counter);

// The six-digit TOTP code of `secret` for the step of `unix_seconds`. Fails as
// DecodeSecret does; a time before 1970 gives the code of a negative step
// (never accepted by VerifyTOTPCode).
Result<std::string> GenerateTOTP(std::string_view secret, int64_t unix_seconds);

struct TOTPMatch {
  int64_t step = 0;  // the accepted step; 0 when not matched
  bool matched = false;
};

// Checks a code typed by the user. The code is trimmed and must then be
// exactly six bytes, else it is refused without computing anything. The steps
// current - 1, current and current + 1 (current = TimeStep(unix_seconds)) are
// tried in that order, skipping a step below 1 and a step not greater than
// `last_used_step`; the six characters are compared in constant time. Returns
// the first matching step, or {0, false}: a bad secret, a malformed code and a
// wrong code all count as not matched, and no error is reported. Callers that
// verify before any step is stored pass 0.
TOTPMatch VerifyTOTPCode(std::string_view secret, std::string_view code, int64_t unix_seconds,
                         int64_t last_used_step);

// The provisioning URI "otpauth://totp/<label>?<query>":
//   - issuer and account are trimmed; an empty issuer becomes "orvane";
//   - the label is issuer ":" account, escaped as one URL path segment
//     (letters, digits and "-._~$&+:=@" stay, every other byte is %XX with
//     upper-case hex, space included);
//   - the query holds, in this order, "algorithm" = "SHA1", "digits" = "6",
//     "image" = the trimmed image (only when it is not blank), "issuer",
//     "period" = "30", "secret" = the secret trimmed and upper-cased; values
//     are query-escaped (letters, digits and "-._~" stay, space is "+",
//     every other byte is %XX).
std::string BuildOTPAuthURI(std::string_view issuer, std::string_view account,
                            std::string_view secret, std::string_view image = {});

}  // namespace nabix::totp
