// Private to the http package: the TLS parts that do not need the session
// (tls.cpp) and what the listener and the sessions share about them. Plain
// C++: OpenSSL's types are only named here.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/http/server.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace nabix::http {

// One context per certificate: the connection's SSL is made from the
// context of the certificate its SNI name got, so no SNI callback is needed.
struct Certificate::Impl {
  SSL_CTX* ctx = nullptr;  // owned; holds the key, the chain and the policy
  ~Impl();
};

namespace detail {

// What a TLS listener and its connections share.
struct TlsSetup {
  TLSOptions options;
  // Guards `open`. Answers from the certificate source post to an I/O
  // thread only while it is open: it closes before the I/O threads stop.
  std::mutex mu;
  bool open = true;
};

enum class HelloStatus { kNeedMore, kDone, kMalformed };

// Reads the SNI host name from the first TLS record `bytes` (a ClientHello).
// kDone with an empty name when the hello has none; kNeedMore while the
// record is incomplete. The name is lower-cased, a trailing dot removed.
HelloStatus ParseClientHello(std::string_view bytes, std::string* server_name);

}  // namespace detail
}  // namespace nabix::http
