// Sign-in and first-run setup: the five routes of the "/api/auth" group.
// Namespace nabix::admin (folder internal/web/controllers/admin).
//
//   GET  /site-info  {"code":0,"data":{"site_title","site_logo","needs_setup"}}
//   POST /setup      creates the first administrator once and signs it in
//   POST /login      password sign-in, or a "2fa_pending" challenge
//   POST /login/2fa  second step with a one-time code or a recovery code
//   GET  /me         behind the bearer guard: the signed-in account
//
// Sign-in replies carry "token" (a "full" login token) and "user" (the user
// summary: id, username, display_name, role, email, totp_enabled) at the top
// level; every failure answers {"code": <status>, "message": ...} only.
// Bodies are JSON objects read as Go reads them into a struct of text fields:
// keys match without regard to case, unknown keys are ignored, null leaves a
// field empty, any other type makes the body unreadable.
//
// Second-step rules beyond the plain check:
//   - a one-time step is taken with "... WHERE id=? AND totp_last_used_step
//     < ?" and a recovery code with "... WHERE id=? AND totp_recovery_codes
//     = <the text read>"; the code is accepted only when that changed one
//     row, so a code serves once even when two requests race, and a failed
//     write answers 500 "Failed to update 2FA state" instead of signing in;
//   - failures are counted per challenge (5, as the client sent it) and per
//     user (5 within 15 minutes), both answering 429 "Too many failed
//     attempts, please log in again" (internal/auth/signin/
//     second_step_failures.h).
//
// Password sign-in compares an unknown name against a fixed hash, so its
// time does not tell which names exist. Its failures (a wrong password or an
// unknown name) go to the sign-in limits (internal/auth/signin/limiter.h),
// shared with the profile's password checks: 10 from one address, or 20 for
// one name from the addresses that have not signed in to it in the last 30
// days, within 15 minutes answer 429 "Too many failed attempts, please try
// again later" until the oldest of them is 15 minutes old; a correct
// password clears the address's count. Only failures count, so a user who
// signs in normally never meets the limits. Every full sign-in (setup, a
// password without two-factor sign-in, the second step) remembers its
// address for the account. While the hasher is full, a sign-in from an
// address within its limit answers 503 before the account's count is
// consulted (that may read the database).
//
// Every bcrypt call runs on the password hasher (internal/auth/password/
// hasher.h); when it is full the route answers 503 "Server busy, please
// retry" at once.
//
// Thread safety: the handlers run on request threads. Their own shared state
// (the setup lock, held from before the setup transaction until the reply is
// written, and the unknown-user comparison hash) lives in one object owned
// by the handlers and guards itself; the hasher, the sign-in limits and the
// second step's failure tables guard themselves.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/auth/password/hasher.h"
#include "internal/auth/signin/limiter.h"
#include "internal/auth/signin/second_step_failures.h"
#include "internal/database/db.h"
#include "internal/options/store.h"
#include "internal/platform/http/router.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/middlewares/real_ip.h"

namespace nabix::admin {

// What the sign-in routes use. Every referenced service is built once by
// start-up and must outlive the serving of the routes.
struct AuthServices {
  // The database pair.
  db::DB& db;
  // The token-signing secret, as it is at registration.
  std::string jwt_secret;
  // Where every bcrypt call runs.
  password::Hasher& hasher;
  // The sign-in limits (they know whose failures they count), shared with
  // every other password check.
  signin::Limiter& limiter;
  // Start-up's client address rule: whose failures a request counts as.
  const middlewares::ClientAddress& client_address;
  // The second step's failure counts.
  signin::SecondStepFailures& second_step_failures;
  // The bearer guard's check of the account behind a token, for "/me"
  // (ReadPoolUserLookup).
  middlewares::UserLookup user_lookup;
  // The options store; may be null: site-info then answers the title "Nabix"
  // and no logo, and setup saves no title.
  options::Store* store = nullptr;
  // The clock of one-time codes and of the second step's failure windows;
  // empty means the system clock. For tests (the limiter has its own).
  std::function<std::chrono::system_clock::time_point()> now;
};

// Registers the five routes on `auth_group` (the "/api/auth" group, which
// has no middleware of its own); "/me" gets the bearer guard, bound to the
// signing secret and checking the account with `user_lookup`. Call once per
// process: the setup lock is made here.
void RegisterAuthRoutes(http::Routes& auth_group, const AuthServices& services);

// The bearer guard's check of the account behind a token, on the read pool:
// the user's id, role and active flag, or nullopt when the row is missing or
// cannot be read. `database` must outlive the function.
middlewares::UserLookup ReadPoolUserLookup(db::DB& database);

}  // namespace nabix::admin
