#include "internal/web/controllers/admin/auth_controller.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/auth/totp/recovery.h"
#include "internal/auth/totp/secret_cipher.h"
#include "internal/auth/totp/totp.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/crypto/bcrypt.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/context.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/reply.h"

namespace nabix::admin {

namespace {

using OrderedJSON = nlohmann::ordered_json;
using Clock = std::function<std::chrono::system_clock::time_point()>;

constexpr std::string_view kDefaultSiteTitle = "Nabix";
constexpr size_t kMinUsernameBytes = 3;
constexpr size_t kMaxUsernameBytes = 64;
constexpr size_t kMinPasswordBytes = 8;

constexpr std::string_view kMsgInvalidBody = "Invalid request body";
constexpr std::string_view kMsgTokenFailed = "Failed to generate token";
constexpr std::string_view kMsgAccountDisabled = "Account is disabled";
constexpr std::string_view kMsgBadCredentials = "Invalid username or password";
constexpr std::string_view kMsgTooManyFailures = "Too many failed attempts, please log in again";
constexpr std::string_view kMsgBadChallenge = "Invalid or expired 2FA challenge";
constexpr std::string_view kMsgUserNotFound = "User not found";
constexpr std::string_view kMsg2FAStateFailed = "Failed to update 2FA state";
constexpr std::string_view kMsgSetupFailed = "Failed to initialize admin account";

// What the five handlers share.
struct AuthState {
  AuthState(const AuthServices& services, Clock now_in)
      : secret(services.jwt_secret),
        db(services.db),
        hasher(services.hasher),
        limiter(services.limiter),
        addresses(services.client_address),
        failures(services.second_step_failures),
        store(services.store),
        now(std::move(now_in)) {}

  const std::string secret;
  db::DB& db;
  password::Hasher& hasher;  // guards itself
  signin::Limiter& limiter;  // guards itself
  const middlewares::ClientAddress& addresses;
  signin::SecondStepFailures& failures;  // guards itself
  options::Store* const store;
  const Clock now;

  // Held by a setup from before its transaction until its reply is written.
  std::mutex setup_mu;

  // A hash that no request's password is compared against for real: an
  // unknown user name costs one bcrypt comparison, as a known one does.
  // Made on first use, on the hasher.
  std::mutex timing_hash_mu;
  std::string timing_hash;  // guarded by timing_hash_mu; empty until made
};

void Fail(http::Context& ctx, int status, std::string_view message) {
  web::reply::Message(ctx, status, message);
}

// The answer to a failed read of an account, other than a missing one: the
// server's failure, logged, not a sign-in refusal.
void ReadFailed(http::Context& ctx, const Error& err) {
  log::Printf("[Auth] Reading an account failed: {}", err);
  web::reply::FromError(ctx, err);
}

// The answer to a hash the hasher could not take: 503 "Server busy, please
// retry".
void Busy(http::Context& ctx) { web::reply::FromError(ctx, password::ErrHasherBusy); }

// Set when a sign-in arrived while the hasher was full: it is answered on the
// thread that read it, without a request worker or a database read, so a
// flood of sign-ins costs little more than the refusals themselves.
inline constexpr http::Key<bool> kHasherWasFull{"hasher_was_full"};

bool RefuseInline(const password::Hasher& hasher, http::Context& ctx) {
  if (!hasher.Full()) return false;
  ctx.set_value(kHasherWasFull, true);
  return true;
}

OrderedJSON UserSummary(const models::User& u) {
  OrderedJSON o = OrderedJSON::object();
  o["id"] = u.id;
  o["username"] = u.username;
  o["display_name"] = u.display_name;
  o["role"] = u.role;
  o["email"] = u.email;
  o["totp_enabled"] = u.totp_enabled;
  return o;
}

middlewares::TokenUser TokenUserOf(const models::User& u) {
  return {.id = static_cast<uint64_t>(u.id), .username = u.username, .role = u.role};
}

void ReplySignedIn(http::Context& ctx, std::string_view message, const std::string& token,
                   const models::User& u) {
  OrderedJSON fields = OrderedJSON::object();
  fields["message"] = message;
  fields["token"] = token;
  fields["user"] = UserSummary(u);
  web::reply::Envelope(ctx, 200, 0, std::move(fields));
}

// Issues the full token for `u`, counts the sign-in and answers it.
void SignIn(AuthState& s, http::Context& ctx, std::string_view message, const models::User& u) {
  Result<std::string> token = middlewares::GenerateScopedToken(
      s.secret, TokenUserOf(u), middlewares::kFullTokenLifetime, middlewares::kScopeFull);
  if (!token.ok()) {
    Fail(ctx, 500, kMsgTokenFailed);
    return;
  }
  s.limiter.RecordSignIn(s.addresses.Of(ctx).client, u.id);
  ReplySignedIn(ctx, message, *token, u);
}

struct TextField {
  std::string_view name;
  std::string* dest;
};

// Reads the body into text fields as Go's decoder fills a struct: a key
// matches its field exactly, else without regard to case; unknown keys are
// skipped; null leaves the field as it is; any other non-text value, or a
// body that is not one JSON object, makes it unreadable (false).
bool ReadTextFields(http::Context& ctx, std::initializer_list<TextField> fields) {
  Result<nlohmann::json> body = ctx.bind_json();
  if (!body.ok()) return false;
  for (const auto& [key, value] : body->items()) {
    const TextField* target = nullptr;
    for (const TextField& f : fields) {
      if (key == f.name) target = &f;
    }
    if (target == nullptr) {
      for (const TextField& f : fields) {
        if (target == nullptr && text::EqualFold(key, f.name)) target = &f;
      }
    }
    if (target == nullptr || value.is_null()) continue;
    if (!value.is_string()) return false;
    *target->dest = value.get<std::string>();
  }
  return true;
}

bool UsernameCharsAllowed(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// ---- GET /site-info ----

void SiteInfo(AuthState& s, http::Context& ctx) {
  std::string title;
  std::string logo;
  if (s.store != nullptr) {
    title = text::TrimSpace(s.store->GetString("site_title"));
    logo = text::TrimSpace(s.store->GetString("site_logo"));
  }
  if (title.empty()) title = kDefaultSiteTitle;
  Result<int64_t> users = db::From<models::User>(s.db.ReadDB()).Count();

  OrderedJSON data = OrderedJSON::object();
  data["site_title"] = title;
  data["site_logo"] = logo;
  data["needs_setup"] = users.value_or(0) == 0;
  web::reply::OK(ctx, std::move(data));
}

// ---- POST /setup ----

void Setup(AuthState& s, http::Context& ctx) {
  std::string username, password, email, site_title;
  if (!ReadTextFields(ctx, {{"username", &username},
                            {"password", &password},
                            {"email", &email},
                            {"site_title", &site_title}})) {
    Fail(ctx, 400, kMsgInvalidBody);
    return;
  }
  username = text::TrimSpace(username);
  if (username.size() < kMinUsernameBytes || username.size() > kMaxUsernameBytes) {
    Fail(ctx, 400, "Username must be between 3 and 64 characters");
    return;
  }
  if (!UsernameCharsAllowed(username)) {
    Fail(ctx, 400, "Username may only contain letters, digits, ., _, and -");
    return;
  }
  if (password.size() < kMinPasswordBytes) {
    Fail(ctx, 400, "Password must be at least 8 characters");
    return;
  }
  email = text::TrimSpace(email);
  if (email.empty()) email = username + "@localhost";

  std::lock_guard<std::mutex> setup_lock(s.setup_mu);

  // Setup once done costs no hash; the hash is made before the transaction
  // so the write connection is never held while it runs.
  Result<int64_t> existing = s.db.WriteDB().QueryInt("SELECT COUNT(*) FROM users");
  if (!existing.ok()) {
    Fail(ctx, 500, kMsgSetupFailed);
    return;
  }
  bool already_done = *existing > 0;
  models::User admin;
  if (!already_done) {
    Result<std::string> hash = s.hasher.Hash(password, crypto::kBcryptDefaultCost);
    if (!hash.ok()) {
      if (errors::Is(hash.error(), password::ErrHasherBusy)) {
        Busy(ctx);
      } else {
        Fail(ctx, 500, kMsgSetupFailed);
      }
      return;
    }
    Error err = s.db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
      // Repeated here, on the write connection, so that a user created by any
      // other path since the count above still ends setup.
      Result<int64_t> users = tx.QueryInt("SELECT COUNT(*) FROM users");
      if (!users.ok()) return users.error();
      if (*users > 0) {
        already_done = true;
        return {};
      }
      admin.username = username;
      admin.password_hash = *hash;
      admin.email = email;
      admin.display_name = username;
      admin.role = "admin";
      admin.active = true;
      admin.totp_enabled = false;
      return db::Create(tx, admin);
    });
    if (err) {
      Fail(ctx, 500, kMsgSetupFailed);
      return;
    }
  }
  if (already_done) {
    Fail(ctx, 403, "Site setup has already been completed");
    return;
  }

  site_title = text::TrimSpace(site_title);
  if (!site_title.empty() && s.store != nullptr) {
    (void)s.store->Set("site_title", site_title, true);  // its failure is not reported
  }

  SignIn(s, ctx, "Setup completed", admin);
}

// ---- POST /login ----

// The fixed hash an unknown user name is compared against, made on first
// use; ErrHasherBusy when the hasher cannot take it.
Result<std::string> TimingHash(AuthState& s) {
  std::lock_guard<std::mutex> lock(s.timing_hash_mu);
  if (s.timing_hash.empty()) {
    Result<std::string> made = s.hasher.Hash("unknown-user-timing", crypto::kBcryptDefaultCost);
    if (!made.ok()) return made.error();
    s.timing_hash = std::move(made).value();
  }
  return s.timing_hash;
}

void Login(AuthState& s, http::Context& ctx) {
  std::string username, password;
  if (!ReadTextFields(ctx, {{"username", &username}, {"password", &password}})) {
    Fail(ctx, 400, kMsgInvalidBody);
    return;
  }
  // Refused before any hash is spent on the guess. A full hasher answers
  // before the account's count, which may read the database: this may run
  // on the I/O thread.
  signin::Limiter& limits = s.limiter;
  const std::string& client = s.addresses.Of(ctx).client;
  if (limits.AddressBlocked(client)) {
    Fail(ctx, 429, signin::kMsgTooManyFailures);
    return;
  }
  if (ctx.value(kHasherWasFull) != nullptr) {
    Busy(ctx);
    return;
  }
  if (limits.AccountBlocked(client, username)) {
    Fail(ctx, 429, signin::kMsgTooManyFailures);
    return;
  }
  const auto bad_credentials = [&] {
    limits.RecordFailure(client, username);
    Fail(ctx, 401, kMsgBadCredentials);
  };

  Result<models::User> user =
      db::From<models::User>(s.db.ReadDB()).Where("username = ?", username).First();
  if (!user.ok() && user.error().kind() != errors::Kind::kNotFound) {
    return ReadFailed(ctx, user.error());
  }
  if (!user.ok()) {
    Result<std::string> timing_hash = TimingHash(s);
    const bool busy = timing_hash.ok() ? !s.hasher.Check(*timing_hash, password).ok()
                                       : errors::Is(timing_hash.error(), password::ErrHasherBusy);
    if (busy) {
      Busy(ctx);
      return;
    }
    bad_credentials();
    return;
  }
  if (!user->active) {
    Fail(ctx, 403, kMsgAccountDisabled);
    return;
  }
  Result<bool> matched = s.hasher.Check(user->password_hash, password);
  if (!matched.ok()) {
    Busy(ctx);
    return;
  }
  if (!*matched) {
    bad_credentials();
    return;
  }
  limits.RecordSuccess(client);

  if (user->totp_enabled) {
    Result<std::string> challenge = middlewares::GenerateScopedToken(
        s.secret, TokenUserOf(*user), middlewares::k2FAPendingLifetime,
        middlewares::kScope2FAPending);
    if (!challenge.ok()) {
      Fail(ctx, 500, "Failed to generate 2FA challenge");
      return;
    }
    OrderedJSON fields = OrderedJSON::object();
    fields["message"] = "Two-factor authentication required";
    fields["requires_2fa"] = true;
    fields["challenge_token"] = *challenge;
    web::reply::Envelope(ctx, 200, 0, std::move(fields));
    return;
  }

  SignIn(s, ctx, "Login successful", *user);
}

// ---- POST /login/2fa ----

enum class Consumed { kNo, kYes, kWriteFailed };

// Takes `step` for `user` unless a request has stored it (or a later one)
// since `user` was read.
Consumed ConsumeStep(db::DB& database, const models::User& user, int64_t step) {
  Result<int64_t> changed = db::From<models::User>(database.WriteDB())
                                .Where("id = ? AND totp_last_used_step < ?", user.id, step)
                                .Updates({{"totp_last_used_step", db::Value(step)}});
  if (!changed.ok()) return Consumed::kWriteFailed;
  return *changed == 1 ? Consumed::kYes : Consumed::kNo;
}

// Stores `remaining` unless the list has changed since `user` was read.
Consumed ConsumeRecoveryList(db::DB& database, const models::User& user,
                             const std::string& remaining) {
  Result<int64_t> changed =
      db::From<models::User>(database.WriteDB())
          .Where("id = ? AND totp_recovery_codes = ?", user.id, user.totp_recovery_codes)
          .Updates({{"totp_recovery_codes", db::Value(remaining)}});
  if (!changed.ok()) return Consumed::kWriteFailed;
  return *changed == 1 ? Consumed::kYes : Consumed::kNo;
}

void SecondStep(AuthState& s, http::Context& ctx) {
  std::string challenge, code;
  if (!ReadTextFields(ctx, {{"challenge_token", &challenge}, {"code", &code}}) ||
      text::TrimSpace(challenge).empty() || text::TrimSpace(code).empty()) {
    Fail(ctx, 400, "Challenge token and verification code are required");
    return;
  }
  // The challenge is used exactly as sent, for the table and the parser
  // alike, so a whitespace variant fails to parse instead of starting a
  // fresh count.
  if (s.failures.ChallengeBlocked(challenge)) {
    Fail(ctx, 429, kMsgTooManyFailures);
    return;
  }
  Result<middlewares::JWTClaims> claims = middlewares::ParseToken(s.secret, challenge);
  if (!claims.ok() || claims->scope != middlewares::kScope2FAPending) {
    Fail(ctx, 401, kMsgBadChallenge);
    return;
  }
  const uint64_t user_id = claims->user_id;
  const auto now = s.now();
  if (s.failures.UserBlocked(user_id, now)) {
    Fail(ctx, 429, kMsgTooManyFailures);
    return;
  }

  Result<models::User> user =
      db::FindByID<models::User>(s.db.ReadDB(), static_cast<int64_t>(user_id));
  if (!user.ok()) {
    if (user.error().kind() != errors::Kind::kNotFound) return ReadFailed(ctx, user.error());
    Fail(ctx, 401, kMsgUserNotFound);
    return;
  }
  if (!user->active) {
    Fail(ctx, 403, kMsgAccountDisabled);
    return;
  }
  if (!user->totp_enabled) {
    Fail(ctx, 400, "Two-factor authentication is not enabled");
    return;
  }
  Result<std::string> secret = totp::DecryptSecret(s.secret, user->totp_secret);
  if (!secret.ok()) {
    Fail(ctx, 500, "Failed to decrypt 2FA secret");
    return;
  }

  Consumed consumed = Consumed::kNo;
  totp::TOTPMatch step =
      totp::VerifyTOTPCode(*secret, code, UnixSeconds(now), user->totp_last_used_step);
  if (step.matched) consumed = ConsumeStep(s.db, *user, step.step);
  if (consumed == Consumed::kNo && !text::TrimSpace(user->totp_recovery_codes).empty()) {
    totp::StoredRecoveryMatch recovery =
        totp::ConsumeStoredRecoveryCode(user->totp_recovery_codes, code);
    if (recovery.matched) consumed = ConsumeRecoveryList(s.db, *user, recovery.remaining_text);
  }
  if (consumed == Consumed::kWriteFailed) {
    Fail(ctx, 500, kMsg2FAStateFailed);
    return;
  }
  if (consumed == Consumed::kNo) {
    const auto expiry =
        std::chrono::system_clock::time_point(std::chrono::seconds(claims->expires_at.value_or(0)));
    s.failures.RecordFailure(challenge, expiry, user_id, now);
    Fail(ctx, 401, "Invalid verification code or recovery code");
    return;
  }

  s.failures.RecordSuccess(challenge, user_id);
  SignIn(s, ctx, "Login successful", *user);
}

// ---- GET /me ----

void Me(AuthState& s, http::Context& ctx) {
  const middlewares::JWTClaims* claims = middlewares::CurrentUser(ctx);
  const uint64_t id = claims != nullptr ? claims->user_id : 0;
  Result<models::User> user = db::FindByID<models::User>(s.db.ReadDB(), static_cast<int64_t>(id));
  if (!user.ok()) {
    if (user.error().kind() != errors::Kind::kNotFound) return ReadFailed(ctx, user.error());
    Fail(ctx, 404, kMsgUserNotFound);
    return;
  }
  web::reply::OK(ctx, UserSummary(*user));
}

}  // namespace

middlewares::UserLookup ReadPoolUserLookup(db::DB& database) {
  return [&database](uint64_t id) -> std::optional<middlewares::UserInfo> {
    Result<db::Row> row = database.ReadDB().QueryRow(
        "SELECT id, role, active FROM users WHERE id = ?", static_cast<int64_t>(id));
    if (!row.ok()) return std::nullopt;
    return middlewares::UserInfo{.id = static_cast<uint64_t>(row->Int("id")),
                                 .role = row->Text("role"),
                                 .active = row->Int("active") != 0};
  };
}

void RegisterAuthRoutes(http::Routes& auth_group, const AuthServices& services) {
  Clock now = services.now ? services.now : Clock([] { return std::chrono::system_clock::now(); });
  auto state = std::make_shared<AuthState>(services, std::move(now));

  auth_group.get("/site-info", [state](http::Context& ctx) { SiteInfo(*state, ctx); });
  auth_group.post("/setup", [state](http::Context& ctx) { Setup(*state, ctx); });
  auth_group.post("/login", [state](http::Context& ctx) { Login(*state, ctx); })
      .inline_when([state](http::Context& ctx) { return RefuseInline(state->hasher, ctx); });
  auth_group.post("/login/2fa", [state](http::Context& ctx) { SecondStep(*state, ctx); });
  auth_group.get("/me", {middlewares::JWTMiddleware(state->secret, services.user_lookup)},
                 [state](http::Context& ctx) { Me(*state, ctx); });
}

}  // namespace nabix::admin
