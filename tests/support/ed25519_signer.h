// An Ed25519 key pair made for a test, so that no private key lives in the
// repository, and the standard base64 the release keys and signatures use.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace nabix::testsupport {

// Standard base64 with padding.
inline std::string Base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class Ed25519Signer {
 public:
  Ed25519Signer() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key_);
    EVP_PKEY_CTX_free(kctx);
  }
  ~Ed25519Signer() { EVP_PKEY_free(key_); }
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;

  // The 32 raw bytes of the public key.
  std::string PublicRaw() const {
    size_t len = 32;
    std::string pub(32, '\0');
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(pub.data()), &len);
    return pub;
  }
  std::string PublicBase64() const { return Base64(PublicRaw()); }
  // The base64 signature of `msg`.
  std::string Sign(const std::string& msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    size_t len = 64;
    std::string sig(64, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return Base64(sig);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace nabix::testsupport
