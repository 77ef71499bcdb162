/*
 * Turns a secret into prefixed base64 text and back. Encrypting derives a key from the pass
 * phrase, draws a nonce, seals the secret with AES-256-GCM and encodes the result; decrypting runs
 * the same steps in reverse and passes text without the prefix straight through. Seal and Open
 * must agree on the layout of nonce, ciphertext and tag, which both work out from the two length
 * constants. The derived key lives in an object that wipes itself when it goes out of scope.
 */
#include "internal/auth/totp/secret_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "internal/auth/totp/random.h"

namespace nabix::totp {
namespace {

constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Hashed ahead of the pass phrase, so the key differs from a bare SHA-256 of that phrase. Changing
// a byte here changes every key and leaves the values already stored undecryptable.
constexpr std::string_view kKeyContext = "qelvo-mfa1:";

// ---- Standard base64 with padding, decoded by the Go decoder's rules ----

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(std::string_view data) {
  std::string out;
  // Each started group of three bytes takes four characters: 28 bytes need (28 + 2) / 3 * 4 = 40.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(data[i]) << 16 |
                       static_cast<uint8_t>(data[i + 1]) << 8 | static_cast<uint8_t>(data[i + 2]);
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(kBase64Alphabet[v >> 6 & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // One left-over byte gives two characters and "==", two give three characters and "=". The
    // single byte 0x4D becomes "TQ==".
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error CorruptBase64(size_t offset) {
  return errors::New("illegal base64 data at input byte " + std::to_string(offset));
}

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Line ends are skipped anywhere; padding must complete the last quantum and
// nothing but line ends may follow it. Offsets count the raw input.
Result<std::string> DecodeBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < src.size()) {
    // Slots not reached before the padding stay zero, so the 24-bit value below is built the same
    // way for every length.
    uint8_t quantum[4] = {};
    size_t length = 4;
    bool done = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) {
          length = 0;
          done = true;
          break;
        }
        // With no line ends inside the group, si - j is where the unfinished group began: "TWFuTQ"
        // stops at si = 6 with j = 2 and reports byte 4.
        return CorruptBase64(si - j);  // padding is required
      }
      const unsigned char in = static_cast<unsigned char>(src[si++]);
      const int value = Base64Value(in);
      if (value >= 0) {
        quantum[j] = static_cast<uint8_t>(value);
        continue;
      }
      if (IsLineEnd(static_cast<char>(in))) {
        // Cancels the loop's increment, so a line end takes up no slot. At j == 0 the unsigned
        // value wraps round and the following ++j brings it back to 0.
        --j;
        continue;
      }
      // Padding can stand only in the third or fourth place, because a single character carries
      // six bits, too few for a byte.
      if (in != '=' || j < 2) return CorruptBase64(si - 1);
      if (j == 2) {  // "==" expected; the first "=" is consumed
        while (si < src.size() && IsLineEnd(src[si])) ++si;
        if (si == src.size()) return CorruptBase64(src.size());
        if (src[si] != '=') return CorruptBase64(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineEnd(src[si])) ++si;
      if (si < src.size()) return CorruptBase64(si);  // data after padding
      // Here j is the number of data characters in the last group: 2 give one output byte, 3 give
      // two.
      length = j;
      done = true;
      break;
    }
    if (length == 0) break;
    const uint32_t v = static_cast<uint32_t>(quantum[0]) << 18 |
                       static_cast<uint32_t>(quantum[1]) << 12 |
                       static_cast<uint32_t>(quantum[2]) << 6 | quantum[3];
    out.push_back(static_cast<char>(v >> 16));
    if (length >= 3) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (length == 4) out.push_back(static_cast<char>(v & 0xFF));
    if (done) break;
  }
  return out;
}

// ---- AES-256-GCM ----

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// SHA-256 of the context text and the pass phrase; wiped by its destructor.
class SecretKey {
 public:
  explicit SecretKey(std::string_view pass_phrase) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The chain stops at the first failing call and leaves ok_ false. Seal and Open test ok()
    // before they use the bytes, so a failed digest never serves as a key.
    ok_ = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
          EVP_DigestUpdate(ctx, kKeyContext.data(), kKeyContext.size()) == 1 &&
          EVP_DigestUpdate(ctx, pass_phrase.data(), pass_phrase.size()) == 1 &&
          EVP_DigestFinal_ex(ctx, bytes_.data(), nullptr) == 1;
    EVP_MD_CTX_free(ctx);
  }
  ~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  bool ok() const { return ok_; }
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, 32> bytes_{};
  bool ok_ = false;
};

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Error CipherSetupError() { return errors::New("cipher: AES-256-GCM set-up failed"); }

// nonce ‖ ciphertext ‖ tag.
Result<std::string> Seal(const SecretKey& key, std::string_view nonce, std::string_view plain) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  // Set-up takes two calls: the first chooses the cipher, so that the nonce length can be set, and
  // the second supplies key and nonce, which is read at that length.
  if (!ctx || !key.ok() ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), Bytes(nonce)) != 1) {
    return CipherSetupError();
  }
  std::string out(nonce);
  // Resizing keeps the nonce already in front and makes room for the rest: a 32-character secret
  // gives 12 + 32 + 16 = 60 bytes.
  out.resize(kNonceBytes + plain.size() + kTagBytes);
  int written = 0;
  int final_written = 0;
  // GCM ciphertext is exactly as long as the plain text, so the tag goes directly behind it. The
  // tag can be fetched only after EVP_EncryptFinal_ex has finished the message.
  if (EVP_EncryptUpdate(ctx.get(), Bytes(out) + kNonceBytes, &written, Bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), Bytes(out) + kNonceBytes + written, &final_written) != 1 ||
      static_cast<size_t>(written + final_written) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          Bytes(out) + kNonceBytes + plain.size()) != 1) {
    return errors::New("cipher: encryption failed");
  }
  return out;
}

Result<std::string> Open(const SecretKey& key, std::string_view sealed) {
  const Error authentication_failed = errors::New("cipher: message authentication failed");
  // DecryptSecret has already turned away fewer than 12 bytes, so from there this catches 12 to
  // 27: a nonce without room for a whole tag.
  if (sealed.size() < kNonceBytes + kTagBytes) return authentication_failed;
  const std::string_view nonce = sealed.substr(0, kNonceBytes);
  const std::string_view body = sealed.substr(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  std::string tag(sealed.substr(sealed.size() - kTagBytes));

  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !key.ok() ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), Bytes(nonce)) != 1) {
    return CipherSetupError();
  }
  std::string plain(body.size(), '\0');
  int written = 0;
  int final_written = 0;
  // The tag has to be set before EVP_DecryptFinal_ex, the call that checks it. Until that call
  // succeeds, plain holds unauthenticated bytes, so a failure wipes them and returns only the
  // error.
  if (EVP_DecryptUpdate(ctx.get(), Bytes(plain), &written, Bytes(body),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, Bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + written, &final_written) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return authentication_failed;
  }
  plain.resize(static_cast<size_t>(written + final_written));
  return plain;
}

}  // namespace

Result<std::string> EncryptSecret(std::string_view pass_phrase, std::string_view plain_secret) {
  if (plain_secret.empty()) return errors::New("empty secret");
  if (pass_phrase.empty()) return errors::New("empty pass phrase");
  const SecretKey key(pass_phrase);
  // GCM loses its protection if a nonce repeats under one key, and the key is the same for each
  // use of a pass phrase, so every call draws a new nonce.
  Result<std::string> nonce = RandomBytes(kNonceBytes);
  if (!nonce.ok()) return nonce.error();
  Result<std::string> sealed = Seal(key, *nonce, plain_secret);
  if (!sealed.ok()) return sealed.error();
  return std::string(kEncryptedPrefix) + EncodeBase64(*sealed);
}

Result<std::string> DecryptSecret(std::string_view pass_phrase, std::string_view stored) {
  if (stored.size() < kEncryptedPrefix.size() || !stored.starts_with(kEncryptedPrefix)) {
    return std::string(stored);
  }
  // Decoding comes before the pass phrase check, so corrupt base64 is the error reported even when
  // the phrase is empty too.
  Result<std::string> sealed = DecodeBase64(stored.substr(kEncryptedPrefix.size()));
  if (!sealed.ok()) return sealed.error();
  if (pass_phrase.empty()) return errors::New("empty pass phrase");
  if (sealed->size() < kNonceBytes) return errors::New("ciphertext too short");
  const SecretKey key(pass_phrase);
  return Open(key, *sealed);
}

}  // namespace nabix::totp
