// P-256 keys and the encodings an ACME exchange is built from: PEM, the JSON
// Web Key and its thumbprint, ES256 signatures and certificate requests.
//
// A Key is an immutable value: copies share one OpenSSL key, and every
// function here is thread-safe. Nothing here logs; callers must not log a
// key's PEM or a signature either.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace nabix::acme {

class Key {
 public:
  // An empty key; valid() is false and every function refuses it.
  Key() = default;
  bool valid() const { return impl_ != nullptr; }

  struct Impl;  // defined in native_key.h

 private:
  friend struct KeyAccess;  // this package's .cpp files reach the OpenSSL key through it
  explicit Key(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A new random key on the curve P-256.
Result<Key> GenerateP256Key();

// The private key as PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----").
Result<std::string> KeyToPEM(const Key& key);

// A private key from PEM (PKCS#8 or "EC PRIVATE KEY"); fails for text that
// is not a key and for a key that is not on P-256.
Result<Key> KeyFromPEM(std::string_view pem);

// The public JWK with its members in lexical order and no white space,
// {"crv":"P-256","kty":"EC","x":…,"y":…}, x and y 32 bytes each in base64url:
// the exact text whose SHA-256 is the RFC 7638 thumbprint.
Result<std::string> JWK(const Key& key);

// base64url(SHA-256(JWK(key))), the key's thumbprint.
Result<std::string> Thumbprint(const Key& key);

// The ES256 signature of `data`: SHA-256 then ECDSA, as the raw 64 bytes
// r‖s (each left-padded to 32 bytes) that JWS wants, not OpenSSL's DER.
Result<std::string> SignES256(const Key& key, std::string_view data);

// True when `host` may be named in a certificate request: letters, digits,
// hyphens and dots, at most 253 characters, no empty label.
bool ValidHostName(std::string_view host);

// A DER certificate request for `host` signed by `key` with SHA-256: subject
// CN=host and subjectAltName DNS:host. Fails for a host ValidHostName
// refuses.
Result<std::string> CreateCSR(const Key& key, std::string_view host);

}  // namespace nabix::acme
