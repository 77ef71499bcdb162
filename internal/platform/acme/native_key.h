// The OpenSSL key inside a Key, for this package's .cpp files only.
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "internal/platform/acme/key.h"

namespace nabix::acme {

struct Key::Impl {
  explicit Impl(EVP_PKEY* key) : pkey(key) {}
  ~Impl() { EVP_PKEY_free(pkey); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  EVP_PKEY* pkey;  // owned; never changed after construction
};

struct KeyAccess {
  // Takes ownership of `pkey`.
  static Key Wrap(EVP_PKEY* pkey) { return Key(std::make_shared<const Key::Impl>(pkey)); }
  static EVP_PKEY* Native(const Key& key) { return key.valid() ? key.impl_->pkey : nullptr; }
};

inline EVP_PKEY* NativeKey(const Key& key) { return KeyAccess::Native(key); }

}  // namespace nabix::acme
