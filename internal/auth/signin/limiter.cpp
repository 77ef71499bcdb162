/*
 * Joins two in-memory failure windows, one by address and one by account, with a table of past
 * sign-ins that lifts the account limit for known addresses. A caller asks whether a check is
 * blocked, then reports its outcome, which feeds or clears the windows. A full sign-in also writes
 * the row that the account check later looks for.
 */
#include "internal/auth/signin/limiter.h"

#include <utility>

namespace nabix::signin {

namespace {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Limiter::Limiter(db::DB& database, Clock now) : db_(database), now_(std::move(now)) {}

std::chrono::system_clock::time_point Limiter::Now() const {
  // Calling an empty std::function would throw, so the system clock steps in.
  return now_ ? now_() : std::chrono::system_clock::now();
}

std::string_view Limiter::AddressKey(std::string_view client) {
  return client.empty() ? std::string_view("unknown") : client;
}

bool Limiter::AddressBlocked(std::string_view client) {
  return by_address_.Blocked(AddressKey(client), Now());
}

bool Limiter::AccountBlocked(std::string_view client, std::string_view account) {
  const auto now = Now();
  if (!by_account_.Blocked(account, now)) return false;
  // RecordSignIn never stores an empty address, so no row could match and the query is skipped.
  if (client.empty()) return true;
  Result<int64_t> known = db_.ReadDB().QueryInt(
      "SELECT COUNT(*) FROM user_sign_ins JOIN users ON users.id = user_sign_ins.user_id "
      "WHERE users.username = ? AND user_sign_ins.ip = ? AND user_sign_ins.signed_in_at > ?",
      std::string(account), std::string(client), UnixSeconds(now - kRememberFor));
  return !known.ok() || *known == 0;
}

bool Limiter::Blocked(std::string_view client, std::string_view account) {
  // The address test comes first, so a blocked address costs no database read.
  return AddressBlocked(client) || AccountBlocked(client, account);
}

void Limiter::RecordFailure(std::string_view client, std::string_view account) {
  const auto now = Now();
  by_address_.RecordFailure(AddressKey(client), now);
  by_account_.RecordFailure(account, now);
}

void Limiter::RecordSuccess(std::string_view client) { by_address_.Clear(AddressKey(client)); }

void Limiter::RecordSignIn(std::string_view client, int64_t user_id) {
  // Done before the early return, so a request without an address still clears the shared
  // "unknown" key.
  RecordSuccess(client);
  if (client.empty()) return;
  const int64_t now = UnixSeconds(Now());
  const int64_t cutoff = UnixSeconds(Now() - kRememberFor);
  (void)db_.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    // The insert runs before the pruning, so the new row counts among the newest: a 101st address
    // pushes out the one with the oldest sign-in.
    Result<db::ExecResult> stored = tx.Exec(
        "INSERT INTO user_sign_ins (user_id, ip, signed_in_at) VALUES (?, ?, ?) "
        "ON CONFLICT (user_id, ip) DO UPDATE SET signed_in_at = excluded.signed_in_at",
        user_id, std::string(client), now);
    if (!stored.ok()) return stored.error();
    // The account's rows past 30 days, and beyond its newest addresses.
    Result<db::ExecResult> pruned = tx.Exec(
        "DELETE FROM user_sign_ins WHERE user_id = ? AND (signed_in_at <= ? OR ip NOT IN "
        "(SELECT ip FROM user_sign_ins WHERE user_id = ? ORDER BY signed_in_at DESC, ip "
        "LIMIT ?))",
        user_id, cutoff, user_id, int64_t{kMaxRememberedAddresses});
    return pruned.ok() ? Error() : pruned.error();
  });
}

}  // namespace nabix::signin
