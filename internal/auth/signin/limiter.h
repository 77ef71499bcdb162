// Sign-in limits: how many wrong passwords a client and an account may try.
// Namespace nabix::signin (folder internal/auth/signin).
//
// Every check of an account's password goes through the one Limiter of the
// process: the password sign-in, and the password that the own profile and
// the two-factor settings ask for. Failures (a wrong password, or at sign-in
// an unknown name) are counted per client address and per account, the
// account being its user name (as sent at sign-in, so an unknown name counts
// like a known one), each in a sliding window of 15 minutes:
//   - 10 failures from one address refuse every check from that address;
//   - 20 failures for one account refuse its checks from every address that
//     has not signed in to it successfully in the last 30 days. An address
//     that has is let through, so that guessing from many addresses cannot
//     lock the owner out; the per-address limit still holds for it.
// A refused check is answered 429 kMsgTooManyFailures by the caller, before
// any hash is spent, and counts nothing. A correct password clears the
// address's failures, not the account's.
//
// A full sign-in (one that hands out a login token of scope "full") is
// remembered in the table user_sign_ins as (user id, address, time): an
// account keeps its newest kMaxRememberedAddresses addresses of the last 30
// days, so the table grows only with real sign-ins and stays bounded per
// account. A request without a usable address is counted under "unknown"
// and never remembered.
//
// The limiter knows nothing of requests: every call takes the client's
// address as the web layer works it out (middlewares::ClientAddress, which
// believes forwarding headers only from trusted proxies), "" when the
// request has no usable one.
//
// Thread safety: one Limiter serves every request thread. The failure windows
// guard themselves and the database pair guards itself; no lock is held
// around database work. The database is read only for an account that has
// reached its limit, and written only on a full sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/auth/signin/failure_window.h"
#include "internal/database/db.h"

namespace nabix::signin {

inline constexpr std::string_view kMsgTooManyFailures =
    "Too many failed attempts, please try again later";

class Limiter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr int kMaxFailuresPerAddress = 10;
  static constexpr int kMaxFailuresPerAccount = 20;
  static constexpr std::chrono::minutes kWindow{15};
  static constexpr std::chrono::hours kRememberFor{24 * 30};
  static constexpr int kMaxRememberedAddresses = 100;

  // `database` must outlive the limiter. `now` defaults to the system
  // clock; tests pass their own.
  explicit Limiter(db::DB& database, Clock now = {});
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // True when the address `client` has used up its failures. Never touches
  // the database (it may run on an I/O thread).
  bool AddressBlocked(std::string_view client);
  // True when `account` has used up its failures and `client` has not signed
  // in to it in the last 30 days (read on the read pool, only when the count
  // is reached; a failed read counts as not signed in).
  bool AccountBlocked(std::string_view client, std::string_view account);
  // AddressBlocked or AccountBlocked.
  bool Blocked(std::string_view client, std::string_view account);

  // One wrong password (or unknown name) for `account` from `client`.
  void RecordFailure(std::string_view client, std::string_view account);
  // A correct password from `client`: its failures are forgotten.
  void RecordSuccess(std::string_view client);
  // A full sign-in of `user_id` from `client`: RecordSuccess, and the
  // address is remembered for the account (write connection). A failed
  // write is not reported: the sign-in stands, only its exemption is not
  // kept.
  void RecordSignIn(std::string_view client, int64_t user_id);

 private:
  // The failure window's key of `client`: "unknown" when it is empty.
  static std::string_view AddressKey(std::string_view client);
  std::chrono::system_clock::time_point Now() const;

  db::DB& db_;
  const Clock now_;
  FailureWindow by_address_{kMaxFailuresPerAddress, kWindow};  // guards itself
  FailureWindow by_account_{kMaxFailuresPerAccount, kWindow};  // guards itself
};

}  // namespace nabix::signin
