#include "internal/platform/acme/key.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "internal/platform/acme/native_key.h"
#include "internal/platform/text/text.h"

namespace nabix::acme {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
void FreeExtensions(STACK_OF(X509_EXTENSION) * exts) {
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
}
using ExtsPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION), Deleter<STACK_OF(X509_EXTENSION), FreeExtensions>>;

Key Wrap(EVP_PKEY* pkey) { return KeyAccess::Wrap(pkey); }

bool IsP256(EVP_PKEY* pkey) {
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    return false;
  }
  return std::string_view(group, len) == SN_X9_62_prime256v1;
}

Error NoKey() { return errors::New(errors::Kind::kInvalid, "acme: no key"); }

std::string Fixed32(const BIGNUM* n) {
  std::string out(32, '\0');
  BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

}  // namespace

Result<Key> GenerateP256Key() {
  EVP_PKEY* pkey = EVP_EC_gen(SN_X9_62_prime256v1);
  if (pkey == nullptr) return errors::New("acme: cannot generate a P-256 key");
  return Wrap(pkey);
}

Result<std::string> KeyToPEM(const Key& key) {
  if (!key.valid()) return NoKey();
  // Secure memory: the buffer holding the key is wiped when freed.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), NativeKey(key), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return errors::New("acme: cannot encode the key as PEM");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Result<Key> KeyFromPEM(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (pkey == nullptr) return errors::New(errors::Kind::kInvalid, "acme: no private key in PEM");
  Key key = Wrap(pkey);
  if (!IsP256(pkey)) return errors::New(errors::Kind::kInvalid, "acme: the key is not P-256");
  return key;
}

Result<std::string> JWK(const Key& key) {
  if (!key.valid()) return NoKey();
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool got = EVP_PKEY_get_bn_param(NativeKey(key), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                   EVP_PKEY_get_bn_param(NativeKey(key), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  BnPtr xp(x), yp(y);
  if (!got) return errors::New("acme: cannot read the public key");
  return R"({"crv":"P-256","kty":"EC","x":")" + text::Base64URLEncode(Fixed32(x)) + R"(","y":")" +
         text::Base64URLEncode(Fixed32(y)) + R"("})";
}

Result<std::string> Thumbprint(const Key& key) {
  auto jwk = JWK(key);
  if (!jwk.ok()) return jwk.error();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(jwk->data()), jwk->size(), digest);
  return text::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> SignES256(const Key& key, std::string_view data) {
  if (!key.valid()) return NoKey();
  MdCtxPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, NativeKey(key)) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return errors::New("acme: cannot sign");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return errors::New("acme: cannot sign");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return errors::New("acme: cannot decode the signature");
  return Fixed32(ECDSA_SIG_get0_r(sig.get())) + Fixed32(ECDSA_SIG_get0_s(sig.get()));
}

bool ValidHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  char prev = '.';
  for (char c : host) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.') return false;
    if (c == '.' && prev == '.') return false;
    prev = c;
  }
  return prev != '.';
}

Result<std::string> CreateCSR(const Key& key, std::string_view host) {
  if (!key.valid()) return NoKey();
  // The name goes into OpenSSL's extension syntax, where "," would start a new entry.
  if (!ValidHostName(host)) {
    return errors::Errorf(errors::Kind::kInvalid, "acme: invalid host name {:?}",
                          std::string(host));
  }
  const std::string name(host);
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1)
    return errors::New("acme: cannot make a CSR");
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                 0) != 1) {
    return errors::New("acme: cannot make a CSR");
  }
  ExtsPtr exts(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + name).c_str());
  if (!exts || san == nullptr || sk_X509_EXTENSION_push(exts.get(), san) == 0) {
    X509_EXTENSION_free(san);
    return errors::New("acme: cannot make a CSR");
  }
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), NativeKey(key)) != 1 ||
      X509_REQ_sign(req.get(), NativeKey(key), EVP_sha256()) <= 0) {
    return errors::New("acme: cannot sign the CSR");
  }
  const int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return errors::New("acme: cannot encode the CSR");
  std::string der(static_cast<size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &out);
  return der;
}

}  // namespace nabix::acme
