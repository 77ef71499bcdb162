/*
 * Hashes a password into a bcrypt string and checks a password against one, both by running
 * crypt_rn over the password and a setting string. Either way CheckInput comes first, then the
 * views are copied into NUL-terminated strings and the work is done in a heap-allocated Scratch.
 * Hashing makes its setting from a new salt, while checking passes the stored hash as the setting
 * and compares the results.
 */
#include "internal/platform/crypto/bcrypt.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace nabix::crypto {

const Error ErrPasswordTooLong = errors::New("bcrypt: password length exceeds 72 bytes");
const Error ErrPasswordHasNul = errors::New("bcrypt: password contains a NUL byte");

namespace {

constexpr size_t kMaxPasswordBytes = 72;

// Counts bytes, not characters: 72 pass and 73 fail, so 24 three-byte UTF-8 characters just fit.
// An empty password passes.
Error CheckInput(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return ErrPasswordTooLong;
  if (password.find('\0') != std::string_view::npos) return ErrPasswordHasNul;
  return {};
}

// crypt_data is large (about 32 KiB): keep it off the stack, and wipe it
// since it held the password.
struct Scratch {
  crypt_data data;
  Scratch() { std::memset(&data, 0, sizeof data); }
  // A plain memset just before the memory is freed could be optimised away; explicit_bzero is not.
  ~Scratch() { explicit_bzero(&data, sizeof data); }
};

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Gathers the differences instead of stopping at the first, so the time taken does not show how
  // many leading characters agree.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, int cost) {
  if (Error err = CheckInput(password); err) return err;
  if (cost < 4 || cost > 31) return errors::Errorf("bcrypt: cost {} is outside 4..31", cost);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source makes libxcrypt draw the salt from the system.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                        sizeof setting)) {
    return errors::Errorf("bcrypt: cannot make a salt: {}", std::strerror(errno));
  }
  const std::string phrase(password);
  auto scratch = std::make_unique<Scratch>();
  const char* out = crypt_rn(phrase.c_str(), setting, &scratch->data, sizeof scratch->data);
  if (!out || out[0] == '*') return errors::New("bcrypt: hashing failed");
  return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (CheckInput(password)) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
    return false;
  }
  const std::string phrase(password);
  // The hash begins with its own variant, cost and salt, so crypt_rn repeats the original
  // computation whatever cost HashPassword now defaults to.
  const std::string setting(hash);
  auto scratch = std::make_unique<Scratch>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), &scratch->data, sizeof scratch->data);
  if (!out || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

}  // namespace nabix::crypto
