// Login tokens and the guards of the administration API.
//
// Tokens are JSON Web Tokens signed with HMAC-SHA256 under the configuration's
// signing secret. The payload holds, in this order, "user_id", "username",
// "role", "scope" (left out when empty), "iss" ("nabix"), "sub" (the decimal
// user id), "exp", "nbf" and "iat" (whole seconds since 1970). Every token
// issued here has an expiry; a token without one is refused.
//
// Scopes and what accepts them:
//   "full"            72 h   the bearer guard
//   "2fa_pending"     5 min  only the second sign-in step
//   "studio_preview"  2 h    only the public site's draft preview
//   "cloud_member"    never issued; refused by the bearer guard
// An empty or unknown scope counts as "full" for the bearer guard.
//
// Request values the bearer guard sets for later handlers:
//   kUserKey      "user"       JWTClaims
//   kUserIdKey    "user_id"    uint64_t
//   kUserRoleKey  "user_role"  std::string (the role as written in the token)
// RequireRole and ReadOnlyGuard read kUserRoleKey only. Handlers ask
// CurrentUser(ctx) instead of reading these values.
//
// Who may do what is decided by HasRole alone, and refused by RequireRole
// alone (each route with its own message); a viewer may write only the
// routes registered with .mark(kViewerMayWrite).
//
// Refusals answer at once with {"code": <status>, "message": ...} and run no
// later handler. A 401 of the bearer guard also carries "reason" (one of the
// kReason… texts below: why the caller must sign in again) and, for a token
// the parser refused, "details"; the administration application ends the
// session on a 401 by its "reason", never by its words.
//
// Thread safety: every function is pure; the guards hold only what they were
// made with and run on request threads without locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/context.h"

namespace nabix::middlewares {

inline constexpr std::string_view kScopeFull = "full";
inline constexpr std::string_view kScope2FAPending = "2fa_pending";
inline constexpr std::string_view kScopeStudioPreview = "studio_preview";
inline constexpr std::string_view kScopeCloudMember = "cloud_member";

inline constexpr std::chrono::seconds kFullTokenLifetime = std::chrono::hours(72);
inline constexpr std::chrono::seconds k2FAPendingLifetime = std::chrono::minutes(5);
inline constexpr std::chrono::seconds kPreviewTokenLifetime = std::chrono::hours(2);

inline constexpr std::string_view kTokenIssuer = "nabix";

// The payload of a login token. Registered claims that a token leaves out
// are nullopt (times) or "" (texts); "aud" and "jti" are never set and not
// read.
struct JWTClaims {
  uint64_t user_id = 0;
  std::string username;
  std::string role;
  std::string scope;
  std::string issuer;
  std::string subject;
  std::optional<int64_t> expires_at;  // seconds since 1970
  std::optional<int64_t> not_before;
  std::optional<int64_t> issued_at;
};

// The request values the bearer guard sets (see the top of this file).
inline constexpr http::Key<JWTClaims> kUserKey{"user"};
inline constexpr http::Key<uint64_t> kUserIdKey{"user_id"};
inline constexpr http::Key<std::string> kUserRoleKey{"user_role"};

// Who is asking: the claims of the token the bearer guard accepted (the id
// in user_id, the role as written in the token); null on a route the guard
// does not cover. Valid while the request runs.
const JWTClaims* CurrentUser(const http::Context& ctx);

// The roles the server tells apart by name; any other role (an "editor")
// may do what is not kept for the administrator.
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleViewer = "viewer";
inline constexpr std::string_view kRoleSubscriber = "subscriber";

// Whether `role`, as written in a token, is the role `name`. Case never
// counts. White space around `role` is ignored where the role takes rights
// away (kRoleViewer, kRoleSubscriber) and counts everywhere else, so a stray
// space never widens what a token may do: " Viewer" is a viewer, " admin" no
// administrator. An empty `role` is no role.
bool HasRole(std::string_view role, std::string_view name);

// The "reason" of every 401 that means the caller has no usable session, by
// what it means:
//   unauthenticated    no "Authorization" header (or no caller behind it)
//   malformed_header   the header is not "Bearer <token>"
//   session_expired    the token's "exp" has passed
//   invalid_token      any other token the parser refused
//   limited_token      a token for one step only (scopes "2fa_pending",
//                      "studio_preview", "cloud_member") or a subscriber's
//   account_changed    the account is gone, disabled or has another role
inline constexpr std::string_view kReasonUnauthenticated = "unauthenticated";
inline constexpr std::string_view kReasonMalformedHeader = "malformed_header";
inline constexpr std::string_view kReasonSessionExpired = "session_expired";
inline constexpr std::string_view kReasonInvalidToken = "invalid_token";
inline constexpr std::string_view kReasonLimitedToken = "limited_token";
inline constexpr std::string_view kReasonAccountChanged = "account_changed";

// 401 {"code": 401, "message": message, "reason": reason}: the caller must
// sign in again.
void RefuseSession(http::Context& ctx, std::string_view reason, std::string_view message);

// Whom a token is issued for.
struct TokenUser {
  uint64_t id = 0;
  std::string username;
  std::string role;
};

// A signed token for `user` with `scope` (may be empty), valid from now for
// `lifetime`. Fails only when it cannot be signed: an empty secret
// ("key is invalid") or a failing HMAC.
Result<std::string> GenerateScopedToken(std::string_view secret, const TokenUser& user,
                                        std::chrono::seconds lifetime, std::string_view scope);

// A draft-preview token: user name "studio-preview", role "preview", scope
// "studio_preview", for `user_id`.
Result<std::string> GeneratePreviewToken(std::string_view secret, uint64_t user_id,
                                         std::chrono::seconds lifetime);

// Checks `token` and returns its claims. Callers check the scope themselves.
//   - The signature must verify under `secret` with the header's "alg"
//     HS256, HS384 or HS512. Any other alg, "none" included, fails with
//     "unexpected signing method: <alg>".
//   - Segments are base64url without padding, strictly decoded.
//   - "exp" must be present and later than now; "nbf", when present, not
//     later than now; no leeway. "iat", "iss" and "aud" are not checked.
//   - Claims of the wrong type (user_id not an unsigned integer, a time not a
//     number, a text claim not a string) fail with "invalid token".
// Other failures give the parser's text, such as "token is malformed: ...",
// "token signature is invalid: signature is invalid" or "token has invalid
// claims: token is expired"; a passed "exp" wraps ErrTokenExpired.
Result<JWTClaims> ParseToken(std::string_view secret, std::string_view token);
// "token is expired", for errors::Is.
extern const Error ErrTokenExpired;
// As ParseToken, judged at `now`. For tests of the time rules.
Result<JWTClaims> ParseTokenAt(std::string_view secret, std::string_view token,
                               std::chrono::system_clock::time_point now);

// The current state of an account, as the bearer guard checks it.
struct UserInfo {
  uint64_t id = 0;
  std::string role;
  bool active = false;
};
// Loads the user with the given id; nullopt when there is none (or it cannot
// be read, which refuses the request as well). Called on a request thread.
using UserLookup = std::function<std::optional<UserInfo>(uint64_t id)>;

// The bearer guard, bound to `secret`:
//   1. no or empty "Authorization": 401 "Missing authorization header"
//      (unauthenticated);
//   2. not "<scheme> <token>" split at the first space with the scheme
//      "Bearer" in any case: 401 "Invalid token format, expected 'Bearer
//      <token>'" (malformed_header); the token is used as it stands (not
//      trimmed);
//   3. ParseToken fails: 401 "Invalid or expired token" with "details"
//      (session_expired or invalid_token);
//   4. scope "2fa_pending", "studio_preview" or "cloud_member", or the role
//      kRoleSubscriber: 401 "Full admin authentication required"
//      (limited_token);
//   5. `lookup` finds no user, an inactive one, or one whose role now differs
//      from the token's (ignoring case): 401 "Invalid or expired token"
//      (account_changed), so a disabled account loses access at once;
//   6. sets "user", "user_id", "user_role" and passes on.
// An empty `lookup` refuses every token at step 5.
http::Middleware JWTMiddleware(std::string secret, UserLookup lookup);

// The role guard: passes when "user_role" HasRole one of `roles`; otherwise
// 403 with `refusal` as the message.
http::Middleware RequireRole(std::vector<std::string> roles,
                             std::string refusal = "Permission denied");

// The mark of a route a viewer may write (its own profile and two-factor
// enrolment): admin.put("/users/me", ...).mark(kViewerMayWrite).
inline constexpr http::RouteMark kViewerMayWrite{"viewer_may_write"};

// The write guard for kRoleViewer; other roles pass. A viewer passes with
// GET, HEAD or OPTIONS (methods compared exactly) and on a route marked
// kViewerMayWrite; anything else is 403 "当前账号为只读角色，无权执行此修改或
// 写入操作".
http::Middleware ReadOnlyGuard();

}  // namespace nabix::middlewares
