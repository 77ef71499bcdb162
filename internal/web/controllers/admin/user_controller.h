// Accounts of the administration API: every signed-in user reads and edits
// the own profile and manages the own two-factor sign-in; administrators
// list, create, read, edit, delete, enable and disable accounts, and clear
// another account's two-factor settings. Namespace nabix::admin (folder
// internal/web/controllers/admin).
//
// On the "/api/admin" group (bearer and read-only guards):
//   GET|PUT /users/me                         own profile
//   GET     /users/me/2fa                     state, verified time, codes left
//   POST    /users/me/2fa/setup               new pending secret ("enc:…")
//   POST    /users/me/2fa/enable              password + code → 8 codes
//   POST    /users/me/2fa/disable             password + code or recovery code
//   POST    /users/me/2fa/recovery-codes      password + code → 8 new codes
// A viewer may write these (marked middlewares::kViewerMayWrite); without a
// caller (no bearer guard in front) they answer 401 "unauthenticated".
// On its "/users" sub-group, behind RequireRole({"admin"}):
//   GET|POST /users, GET|PUT|DELETE /users/{id:uint},
//   POST /users/{id:uint}/toggle-status, POST /users/{id:uint}/reset-2fa
//
// Replies show an account as UserResponse: id, username, email,
// display_name, role, active, totp_enabled, created_at, updated_at; never
// the password hash or a two-factor column beyond the flag.
//
// Rules worth knowing:
//   - passwords need at least 6 bytes (not characters) and are bcrypt
//     hashes of cost 10; more than 72 bytes fails hashing ("密码加密失败");
//   - e-mail addresses are unique without regard to ASCII letter case, on
//     create ("用户名或电子邮箱已存在") and on change ("该邮箱已被其他账号占用");
//   - this controller writes only the roles "admin" and "viewer", and at
//     least one active "admin" always remains (update, delete, toggle);
//     nobody disables, deletes or demotes the own account;
//   - every write changes only the columns its handler names, so a profile
//     save never writes back two-factor state read before a sign-in used a
//     code;
//   - the password checks (own profile with a new password; enable,
//     disable and regenerate) go through the sign-in limits
//     (internal/auth/signin/limiter.h) under the account's user name: a
//     refused check answers 429 "Too many failed attempts, please try again
//     later" before the password is compared, and a wrong password counts
//     as a failed sign-in would;
//   - the account's not-found replies ("用户不存在" for the own profile,
//     "用户未找到" otherwise) answer a missing row only; a read that fails
//     for another reason is logged and answered 500 with the operation's
//     failure message (with "error" where its other failures carry one), or
//     "Internal server error" for the reads that have none;
//   - a one-time code (disable, regenerate) is taken with "… AND
//     totp_last_used_step < <step>" and a recovery code with "… AND
//     totp_recovery_codes = <the text read>", and accepted only when that
//     changed one row, so two requests cannot spend one code; enable and
//     setup likewise write only while the state they checked still holds.
//
// Thread safety: handlers run on request threads at once; they hold only
// what they were registered with. bcrypt runs on the request's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/auth/signin/limiter.h"
#include "internal/database/db.h"
#include "internal/options/store.h"
#include "internal/platform/http/router.h"
#include "internal/web/middlewares/real_ip.h"

namespace nabix::admin {

struct UserServices {
  // The database pair; must outlive the serving of the routes.
  db::DB& db;
  // The token-signing secret: the pass phrase of stored TOTP secrets.
  std::string jwt_secret;
  // The options store (site_title, site_logo, site_url); may be null.
  options::Store* options = nullptr;
  // The sign-in limits, shared with the sign-in routes; must outlive the
  // serving of the routes.
  signin::Limiter& limiter;
  // Start-up's client address rule: whose failures a request counts as.
  const middlewares::ClientAddress& client_address;
  // The clock of one-time codes and record times; empty means the system
  // clock. For tests.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Registers the routes above on `admin` (the "/api/admin" group).
void RegisterUserRoutes(http::Routes& admin, const UserServices& services);

}  // namespace nabix::admin
