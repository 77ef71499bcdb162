// The certificate manager: certificates for the server's host names from an
// ACME authority, kept in a cache folder and renewed before they expire.
//
// A name's certificate comes from memory, else from the cache folder, else
// from an order made at its first handshake. The cached certificates of the
// listed names are read when the manager is made; with an empty list a
// cached file is read off the caller's thread at the name's first ask. One order per name runs at a
// time, on a thread the manager owns; every handshake waiting for that name
// is answered when it completes. A failed order fails only that name's
// waiting handshakes and is tried again only after a back-off (one minute,
// doubling up to one hour), so a flood of handshakes never becomes a flood
// of orders.
//
// The cache folder (mode 0700) holds the account key "acme_account+key" and
// one file per host name: the certificate's private key PEM followed by its
// chain PEM. Files are 0600, written through a temporary file, fsync and
// rename. A cached certificate that does not parse, has expired or does not
// match its key counts as absent and is ordered again.
//
// With an empty host list only a name that can get a public certificate is
// ordered (not localhost, an IP literal or a malformed label), and a name
// is kept only while clients ask for it: one with no handshake for 30 days
// is not renewed and its file leaves the cache. The file's modification time
// is the name's last handshake, so it survives a restart with the cache.
//
// Renewal: a certificate is due once less than 30 days and less than a third
// of its lifetime remain: 30 days for a 90-day certificate, 56 hours for a
// 7-day one, so short-lived ones are not renewed at once. An owned task wakes at the earlier
// of 12 hours or the next due renewal; the old certificate is served until
// the new one replaces it in memory and on disk.
//
// Logging: failures are logged with the authority's detail; keys, tokens and
// key authorisations never are.
//
// Thread safety: every public member function is thread-safe. Stop() (also
// run by the destructor) ends the renewal task, cancels the orders in flight
// and joins every thread the manager started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/acme/client.h"
#include "internal/platform/context/context.h"
#include "internal/platform/http/server.h"

namespace nabix::acme {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct ManagerOptions {
  Options client;
  // Relative paths are taken from the working directory.
  std::string cache_dir = "letscache";
  // As the `auto_tls_domain` setting: names separated by runs of spaces.
  // Empty: any host name gets a certificate.
  std::string hosts;
  // The account's contact; none when empty.
  std::string email;
  // Decides expiry, renewal and back-off; the system clock when empty.
  WallClock clock;
};

// The host list of `auto_tls_domain`: split on runs of spaces, lower-cased,
// a trailing dot trimmed.
std::vector<std::string> ParseHostList(std::string_view hosts);

// `name` lower-cased with a trailing dot trimmed, as the list holds names.
std::string NormaliseHostName(std::string_view name);

// True when a public authority could issue for `name` (already normalised):
// a valid host name of labels of at most 63 characters that neither start
// nor end with a hyphen, not "localhost" or under it, and not an IP literal.
bool PublicHostName(std::string_view name);

// True when a certificate valid from `not_before` to `not_after` should be
// renewed at `now`.
bool RenewalDue(std::chrono::system_clock::time_point not_before,
                std::chrono::system_clock::time_point not_after,
                std::chrono::system_clock::time_point now);

// The first moment at which RenewalDue holds.
std::chrono::system_clock::time_point RenewalTime(std::chrono::system_clock::time_point not_before,
                                                  std::chrono::system_clock::time_point not_after);

class Manager : public ChallengeSink {
 public:
  // Creates the cache folder and loads the certificates cached for the
  // listed names; nothing is sent to the authority before a handshake asks.
  explicit Manager(ManagerOptions options);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The source for http::TLSOptions; valid while the manager lives.
  http::CertificateSource Source();

  // Answers with `server_name`'s certificate: at once when it is held, or
  // when the name is refused or backing off; otherwise once its order
  // completes. Never blocks.
  void GetCertificate(std::string_view server_name, http::CertificateAnswer answer);

  // The key authorisation of a pending http-01 challenge, for the port-80
  // listener; nullopt for a token not held.
  std::optional<std::string> KeyAuthorization(std::string_view token) const;

  // Makes the renewal task look at the certificates again at once, as when
  // the clock has jumped.
  void Wake();

  // How many orders were started; for tests and diagnostics.
  int OrdersStarted() const;

  // Ends the renewal task and abandons the orders in flight; their waiting
  // handshakes fail. Idempotent.
  void Stop();

  // ChallengeSink
  void Publish(const std::string& token, const std::string& key_authorization) override;
  void Unpublish(const std::string& token) override;

 private:
  struct Held {
    std::shared_ptr<const http::Certificate> certificate;
    std::chrono::system_clock::time_point not_before, not_after;
    // The name's last handshake; set once the certificate is in memory.
    std::chrono::system_clock::time_point last_seen{};
  };
  struct Failure {
    std::chrono::system_clock::time_point retry_at;
    std::chrono::seconds backoff{0};
    Error error;
  };

  std::chrono::system_clock::time_point Now() const;
  bool Allowed(const std::string& name) const;
  Result<Held> LoadCached(const std::string& name) const;
  Result<Account> EnsureAccount();
  Result<Held> Order(const std::string& name);
  // Starts `name`'s order on a new owned thread; mu_ held.
  // `seen` becomes the certificate's last handshake.
  void StartOrderLocked(const std::string& name, bool renewal,
                        std::chrono::system_clock::time_point seen);
  void RunOrder(uint64_t id, std::string name, bool renewal,
                std::chrono::system_clock::time_point seen);
  // With an empty list: removes the cached files of names idle too long.
  void RemoveIdleFiles();
  void RenewalLoop();
  void ReapLocked(std::vector<std::thread>& out);

  const ManagerOptions options_;
  const std::vector<std::string> hosts_;
  Client client_;
  ctx::Context stop_ctx_;
  ctx::CancelFunc cancel_;

  std::mutex stop_mu_;     // serialises Stop; taken before mu_
  mutable std::mutex mu_;  // guards everything below up to tokens_mu_
  std::condition_variable wake_;
  bool stopping_ = false;
  bool woken_ = false;
  std::map<std::string, Held> held_;
  std::map<std::string, std::vector<http::CertificateAnswer>> pending_;
  std::map<std::string, Failure> failures_;
  std::optional<Account> account_;
  std::map<uint64_t, std::thread> workers_;
  std::vector<uint64_t> finished_;
  uint64_t next_worker_ = 0;
  int orders_started_ = 0;
  std::thread renewal_;

  mutable std::mutex tokens_mu_;  // guards tokens_
  std::map<std::string, std::string, std::less<>> tokens_;
};

}  // namespace nabix::acme
