/*
 * Fills a string with random bytes, taking them from a replaceable function held in an atomic
 * pointer, or from OpenSSL when that pointer is null. An error from either one is returned in
 * place of the bytes, so a partly filled string does not reach the caller.
 */
#include "internal/auth/totp/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>

namespace nabix::totp {
namespace {

std::atomic<RandomSource> g_source{nullptr};

Error SystemRandom(unsigned char* out, size_t count) {
  while (count > 0) {
    // RAND_bytes takes its length as an int, so a larger request is drawn in pieces of at most
    // INT_MAX bytes.
    const int chunk = count > INT_MAX ? INT_MAX : static_cast<int>(count);
    if (RAND_bytes(out, chunk) != 1) {
      char reason[256] = "unknown error";
      const unsigned long code = ERR_get_error();
      if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
      ERR_clear_error();
      return errors::New(std::string("secure random source failed: ") + reason);
    }
    out += chunk;
    count -= static_cast<size_t>(chunk);
  }
  return {};
}

}  // namespace

Result<std::string> RandomBytes(size_t count) {
  std::string bytes(count, '\0');
  const RandomSource source = g_source.load();
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  if (Error err = source != nullptr ? source(out, count) : SystemRandom(out, count)) return err;
  return bytes;
}

void SetRandomSourceForTesting(RandomSource source) { g_source.store(source); }

}  // namespace nabix::totp
