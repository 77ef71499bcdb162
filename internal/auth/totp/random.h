// The secure random source behind secrets, nonces and recovery codes.
//
// RandomBytes reads the system's cryptographic generator (OpenSSL's
// RAND_bytes). It is safe on any thread. A failure is returned as an error;
// callers never fall back to a weaker source.
#pragma once

#include <cstddef>
#include <string>

#include "internal/platform/errors/errors.h"

namespace nabix::totp {

// `count` random bytes.
Result<std::string> RandomBytes(size_t count);

// Replaces the random source, so tests can make it fail; nullptr restores the
// system's generator. The replacement fills `out` with `count` bytes or
// returns an error. Set it only while no other thread draws random bytes.
using RandomSource = Error (*)(unsigned char* out, size_t count);
void SetRandomSourceForTesting(RandomSource source);

}  // namespace nabix::totp
