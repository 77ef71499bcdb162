// A client of an ACME certificate authority (RFC 8555): it registers an
// account and obtains a certificate for one DNS name through the http-01
// challenge.
//
// Every request to the authority is a flattened JWS signed with ES256 by the
// account key; the nonce each answer brings is kept for the next request,
// and a request the authority refuses with badNonce is sent again with a
// fresh nonce, at most `Options::bad_nonce_retries` times. The directory is
// fetched on first use and again after a request fails.
//
// Errors: an answer that is a problem document gives an error whose message
// is "acme: <type>: <detail>" (wrapped by the step it stopped), and
// ProblemOf gives its type and detail back. A cancelled or expired context
// stops every wait and request at once with an error wrapping its Err().
// Nothing here logs, and no error text holds a key, a signature or a token.
//
// Thread safety: a Client may be used from any number of threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/acme/key.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace nabix::acme {

// The directory of Let's Encrypt's production authority.
inline constexpr std::string_view kLetsEncryptDirectory =
    "https://acme-v02.api.letsencrypt.org/directory";

struct Options {
  // Every URL of the authority must be https; others fail without a request.
  std::string directory_url{kLetsEncryptDirectory};
  // A PEM file of certificate authorities trusted for the connection to the
  // authority besides the system's; empty: the system's alone.
  std::string ca_file;
  // Bounds each HTTP exchange with the authority.
  std::chrono::milliseconds request_timeout{30'000};
  // Bounds the whole wait for one authorisation, and for the order to be
  // issued, however often the authority asks to come back.
  std::chrono::milliseconds poll_limit{120'000};
  // The wait between two looks when the authority gives no Retry-After.
  std::chrono::milliseconds default_retry_after{1'000};
  // How often a request refused with badNonce is sent again.
  int bad_nonce_retries = 5;
};

// An account at the authority: its URL (the JWS "kid") and its key.
struct Account {
  std::string url;
  Key key;
};

// Where the key authorisations of http-01 challenges are published, for the
// authority to fetch at http://<host>/.well-known/acme-challenge/<token>.
// Publish is called before the challenge is answered; Unpublish once the
// authorisation is settled, whatever the outcome. Both may be called from
// any thread that runs ObtainCertificate.
class ChallengeSink {
 public:
  virtual ~ChallengeSink() = default;
  virtual void Publish(const std::string& token, const std::string& key_authorization) = 0;
  virtual void Unpublish(const std::string& token) = 0;
};

// An issued certificate, checked: the leaf is for the host and holds the
// public half of `key_pem`.
struct Certificate {
  std::string key_pem;    // the certificate's own private key (PKCS#8 PEM)
  std::string chain_pem;  // the leaf first, then the intermediates
  std::chrono::system_clock::time_point not_after;  // the leaf's
};

// The type and detail of a problem document the authority answered with.
struct Problem {
  std::string type;  // "urn:ietf:params:acme:error:badNonce", …
  std::string detail;
};

// The problem behind `err`, at any depth of its wrapping; nullopt when the
// error did not come from a problem document.
std::optional<Problem> ProblemOf(const Error& err);

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Registers `key` with the authority, agreeing to its terms of service,
  // with the contact "mailto:<email>" unless `email` is empty. A key that is
  // registered already gives the same account again.
  Result<Account> RegisterAccount(const ctx::Context& ctx, const Key& key, std::string_view email);

  // Orders a certificate for `host` (one DNS name), meets each pending
  // authorisation's http-01 challenge through `sink`, finalises the order
  // with a request for a new P-256 key, and fetches the chain. Fails with
  // kInvalid for a host ValidHostName refuses; a refused identifier or a
  // failed challenge fails with the authority's problem.
  Result<Certificate> ObtainCertificate(const ctx::Context& ctx, const Account& account,
                                        std::string_view host, ChallengeSink& sink);

 private:
  struct State;  // defined in client.cpp
  std::unique_ptr<State> state_;
};

}  // namespace nabix::acme
