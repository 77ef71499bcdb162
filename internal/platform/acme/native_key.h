// The OpenSSL key inside a Key, for this package's .cpp files only.
#pragma once

#include <openssl/evp.h>

#include "internal/platform/acme/key.h"

namespace nabix::acme {

struct Key::Impl {
  explicit Impl(EVP_PKEY* key) : pkey(key) {}
  ~Impl() { EVP_PKEY_free(pkey); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  EVP_PKEY* pkey;  // owned; never changed after construction
};

inline EVP_PKEY* NativeKey(const Key& key) { return key.valid() ? key.impl()->pkey : nullptr; }

}  // namespace nabix::acme
