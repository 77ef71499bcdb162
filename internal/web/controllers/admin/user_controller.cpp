/*
 * Lets signed-in users read and change their own profile and two-factor sign-in, and lets
 * administrators list, create, edit, disable and delete accounts. A handler takes the caller from
 * the session claims or the target from the path, loads the row, applies its checks to the loaded
 * copy and then writes named columns. Two-factor sign-in is set up first and enabled second, after
 * which it can be disabled or given new recovery codes. These four updates repeat the state they
 * checked in their WHERE clause, and a row count other than 1 means that the state changed in
 * between.
 */
#include "internal/web/controllers/admin/user_controller.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/auth/totp/recovery.h"
#include "internal/auth/totp/secret_cipher.h"
#include "internal/auth/totp/totp.h"
#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/crypto/bcrypt.h"
#include "internal/platform/http/bind.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/paging.h"
#include "internal/web/reply.h"

namespace nabix::admin {

namespace {

namespace reply = web::reply;
using OrderedJSON = nlohmann::ordered_json;
using Column = std::pair<std::string, db::Value>;

// Compared with std::string::size(), which counts bytes: six ASCII letters reach it, and so do two
// characters of three UTF-8 bytes each.
constexpr size_t kMinPasswordBytes = 6;
constexpr web::PageRule kListPages{.default_size = 15, .max_size = 100};
constexpr std::string_view kDefaultIssuer = "Nabix";

constexpr std::string_view kMsgNotSignedIn = "未登录或登录已失效";
constexpr std::string_view kMsgNoSuchCaller = "用户不存在";
constexpr std::string_view kMsgNotFound = "用户未找到";
constexpr std::string_view kMsgBadID = "无效的用户 ID";
constexpr std::string_view kMsgBadBody = "参数格式无效";
constexpr std::string_view kMsgEmailTaken = "该邮箱已被其他账号占用";
constexpr std::string_view kMsgHashFailed = "密码加密失败";
constexpr std::string_view kMsgLastAdmin = "系统中必须保留至少一名活跃管理员";
constexpr std::string_view kMsgDisableSelf = "无法禁用当前正在登录的账号";
constexpr std::string_view kMsgWrongPassword = "当前登录密码校验失败";
constexpr std::string_view kMsgDecryptFailed = "解密密钥失败";

// The account as replies show it: the record's JSON form without the
// verification time.
OrderedJSON UserResponse(const models::User& u) {
  OrderedJSON out = OrderedJSON::object();
  // items() only refers to the JSON value it is called on, so the value needs a name that outlives
  // the loop.
  const OrderedJSON form = models::ToJSON(u);
  for (const auto& [key, value] : form.items()) {
    if (key != "totp_verified_at") out[key] = value;
  }
  return out;
}

// 0 stands for a request without claims. GetMe and UpdateMe test for it and refuse the session;
// the two-factor handlers pass it to Load and answer by what the lookup finds.
uint64_t CallerID(const http::Context& ctx) {
  const middlewares::JWTClaims* claims = middlewares::CurrentUser(ctx);
  return claims != nullptr ? claims->user_id : 0;
}

// The path id; nullopt when absent or beyond a row id.
std::optional<int64_t> PathID(const http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id || *id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*id);
}

// Takes an unsigned id because the session claims carry one. An id too large for a row is reported
// as a missing record, since the cast would turn it negative.
Result<models::User> Load(db::DB& database, uint64_t id) {
  if (id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return db::ErrRecordNotFound;
  }
  return db::FindByID<models::User>(database.ReadDB(), static_cast<int64_t>(id));
}

// How an operation answers a failure of its own: its message, with the cause
// when its other failures name one. No message: "Internal server error".
struct Failure {
  std::string_view message;
  bool with_cause = false;
};

// Answers a failed read of an account: `not_found` (404) only when there is
// no such row; any other failure is the server's, logged and answered 500 as
// `failed` says.
void LoadFailed(http::Context& ctx, const Error& err, std::string_view not_found,
                Failure failed = {}) {
  // A missing row is an ordinary answer and is not logged.
  if (err.kind() == errors::Kind::kNotFound) return reply::Message(ctx, 404, not_found);
  // Logged ahead of the three answers below, because the last of them leaves the cause out of the
  // reply.
  log::Printf("[Users] Reading an account failed: {}", err);
  if (failed.message.empty()) return reply::FromError(ctx, err);
  if (failed.with_cause) return reply::MessageWithError(ctx, 500, failed.message, err);
  reply::Message(ctx, 500, failed.message);
}

// The body read into text fields (and `active`, when asked for): false when
// it is not a JSON object or a field has another type.
struct Body {
  std::string username, email, display_name, role, password;
  std::string current_password, new_password, code;
  // Optional, so that an edit that does not mention the state can be told from one that sends
  // false, which disables the account.
  std::optional<bool> active;
};

bool ReadBody(http::Context& ctx, Body& b, bool with_active = false) {
  Result<nlohmann::json> body = ctx.bind_json();
  if (!body.ok()) return false;
  http::JsonFields f(*body);
  // All text fields are read for each route, also those it does not use. A profile update that
  // carries "code" as a number is therefore refused like one with a bad e-mail field.
  f.get("username", b.username)
      .get("email", b.email)
      .get("display_name", b.display_name)
      .get("role", b.role)
      .get("password", b.password)
      .get("current_password", b.current_password)
      .get("new_password", b.new_password)
      .get("code", b.code);
  // Only the administrator's edit asks for this field; on other routes a sent `active` is not
  // looked at.
  if (with_active) f.get("active", b.active);
  return !f.error();
}

// The e-mail change of the profile and the administrator's edit: only a
// sent address that differs byte for byte from the stored one, stored
// trimmed. False when another account has the trimmed address in any ASCII
// letter case: mail systems treat "Bob@x.org" and "bob@x.org" as one.
bool ChangeEmail(db::DB& database, models::User& user, const std::string& sent) {
  // An empty address means no change, so a client may leave the field out.
  if (sent.empty() || sent == user.email) return true;
  const std::string email = text::TrimSpace(sent);
  Result<int64_t> n = db::From<models::User>(database.ReadDB())
                          .Where("LOWER(email) = LOWER(?) AND id <> ?", email, user.id)
                          .Count();
  if (n.ok() && *n > 0) return false;
  // Changes only the loaded record; the address reaches the table in SaveAccount.
  user.email = email;
  return true;
}

// Active administrators other than `except`.
Result<int64_t> OtherActiveAdmins(db::DB& database, int64_t except) {
  // Leaving the account out gives the number that would remain once it is demoted, disabled or
  // deleted.
  return db::From<models::User>(database.ReadDB())
      .Where("role = ? AND active = 1 AND id <> ?", "admin", except)
      .Count();
}

// False, with the reply sent, when no active administrator other than
// `user_id` would remain; `failed` answers a failed count.
bool AnotherActiveAdmin(http::Context& ctx, db::DB& database, int64_t user_id,
                        std::string_view failed) {
  Result<int64_t> others = OtherActiveAdmins(database, user_id);
  if (!others.ok()) {
    reply::MessageWithError(ctx, 500, failed, others.error());
    return false;
  }
  // With active administrators 1 and 2, a change to 2 counts one other and may go on. Once 1 is
  // disabled, the same change counts 0 and is refused.
  if (*others == 0) {
    reply::Message(ctx, 400, kMsgLastAdmin);
    return false;
  }
  return true;
}

// Sets the hash of a new password; false, with the reply sent, when it is
// shorter than the minimum (`too_short`) or cannot be hashed.
bool SetPassword(http::Context& ctx, models::User& user, const std::string& password,
                 std::string_view too_short) {
  if (password.size() < kMinPasswordBytes) {
    reply::Message(ctx, 400, too_short);
    return false;
  }
  // Hashed only after the length test, because bcrypt is slow by design.
  Result<std::string> hash = crypto::HashPassword(password);
  if (!hash.ok()) {
    reply::Message(ctx, 500, kMsgHashFailed);
    return false;
  }
  // Only the loaded record changes here. The hash is written by SaveAccount, so a handler that
  // stops before that leaves the old password in force.
  user.password_hash = *hash;
  return true;
}

// Writes an edited account (role and state only with `with_role`) and
// answers with it: `saved` on success, `failed` with the cause.
void SaveAccount(http::Context& ctx, db::DB& database, const models::User& user, bool with_role,
                 std::string_view failed, std::string_view saved) {
  // Named columns rather than the whole record: the two-factor columns are not among them, so an
  // edit of the account cannot overwrite a two-factor change made at the same time.
  std::vector<Column> columns = {{"display_name", db::Value(user.display_name)},
                                 {"email", db::Value(user.email)}};
  // A user's own profile update passes false, so role and state stay out of the statement whatever
  // the body held.
  if (with_role) {
    columns.push_back({"role", db::Value(user.role)});
    columns.push_back({"active", db::Value(user.active)});
  }
  // Without a new password this writes back the hash that was loaded with the account.
  columns.push_back({"password_hash", db::Value(user.password_hash)});
  columns.push_back({"updated_at", db::Value(user.updated_at)});
  Result<int64_t> n =
      db::From<models::User>(database.WriteDB()).Where("id = ?", user.id).Updates(columns);
  if (!n.ok()) return reply::MessageWithError(ctx, 500, failed, n.error());
  reply::OKMessage(ctx, saved, UserResponse(user));
}

// Compares `password` with the account's hash under the sign-in limits:
// false, with the reply sent, when the limits refuse the check (429) or the
// password is wrong (`wrong` with its status).
bool CheckPasswordLimited(http::Context& ctx, const UserServices& s, const models::User& user,
                          const std::string& password, int wrong_status, std::string_view wrong) {
  signin::Limiter& limits = s.limiter;
  const std::string& client = s.client_address.Of(ctx).client;
  // Asked before the hash comparison: a blocked client is refused even with the right password,
  // and no bcrypt work is spent on it.
  if (limits.Blocked(client, user.username)) {
    reply::Message(ctx, 429, signin::kMsgTooManyFailures);
    return false;
  }
  if (!crypto::CheckPassword(user.password_hash, password)) {
    // A failure is reported for the client and the user name together, a success further down for
    // the client alone.
    limits.RecordFailure(client, user.username);
    reply::Message(ctx, wrong_status, wrong);
    return false;
  }
  limits.RecordSuccess(client);
  return true;
}

// The caller's account for a change of its two-factor state: the body read,
// the account loaded, `totp_enabled` equal to `enabled` (else 400
// `wrong_state`) and the password checked. nullopt when a reply was sent.
std::optional<models::User> LoadForTwoFactor(http::Context& ctx, const UserServices& s, Body& in,
                                             bool enabled, std::string_view wrong_state,
                                             std::string_view failed) {
  if (!ReadBody(ctx, in)) {
    reply::Message(ctx, 400, kMsgBadBody);
    return std::nullopt;
  }
  Result<models::User> user = Load(s.db, CallerID(ctx));
  if (!user.ok()) {
    LoadFailed(ctx, user.error(), kMsgNotFound, {.message = failed});
    return std::nullopt;
  }
  // Tested before the password, so a request made in the wrong state does not count as a sign-in
  // failure.
  if (user->totp_enabled != enabled) {
    reply::Message(ctx, 400, wrong_state);
    return std::nullopt;
  }
  // The reply has already been sent when this is false, so the callers only have to return on
  // nullopt.
  if (!CheckPasswordLimited(ctx, s, *user, in.password, 401, kMsgWrongPassword)) {
    return std::nullopt;
  }
  return std::move(*user);
}

// The cast drops the fraction: 1700000000.9 seconds become 1700000000, the whole seconds passed to
// VerifyTOTPCode.
int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The columns a cleared two-factor state writes.
std::vector<Column> Cleared2FA(const timefmt::Time& now) {
  // Disable2FA and Reset2FA both write this set in a single update, so the flag, the secret and
  // the recovery codes go together and no row is left half cleared.
  return {{"totp_verified_at", db::Value()},      {"totp_enabled", db::Value(false)},
          {"totp_secret", db::Value("")},         {"totp_last_used_step", db::Value(0)},
          {"totp_recovery_codes", db::Value("")}, {"updated_at", db::Value(now)}};
}

OrderedJSON CodeList(const std::vector<std::string>& codes) {
  OrderedJSON list = OrderedJSON::array();
  // With no codes the reply holds [] rather than null.
  for (const std::string& c : codes) list.push_back(c);
  return list;
}

// The site logo for the provisioning URI: a path is made absolute with
// site_url, else with the scheme and host the request came to.
std::string AbsoluteLogo(std::string logo, std::string site_url, const http::Context& ctx) {
  // An empty logo or one that already names its scheme does not start with a slash and is returned
  // as it is.
  if (!logo.starts_with("/")) return logo;
  while (site_url.ends_with("/")) site_url.pop_back();
  // The trailing slashes were removed because the logo brings its own leading one; otherwise the
  // joined address would hold "//".
  std::string base = site_url;
  if (base.empty() && !ctx.host().empty()) {
    // Behind a proxy that ends TLS, the original scheme is known only from this header. A value
    // other than exactly "https" gives "http".
    const bool https = ctx.header("X-Forwarded-Proto") == "https";
    base = std::string(https ? "https" : "http") + "://" + std::string(ctx.host());
  }
  // With neither a site address nor a host there is nothing to build on, and the path is returned
  // unchanged.
  return base.empty() ? logo : base + logo;
}

// One instance serves all the user routes, so request data stays in local variables and the
// services are the only member.
class UserController {
 public:
  explicit UserController(UserServices services);

  // Own profile.
  void GetMe(http::Context& ctx);
  void UpdateMe(http::Context& ctx);
  // Administration.
  void List(http::Context& ctx);
  void Create(http::Context& ctx);
  void Get(http::Context& ctx);
  void Update(http::Context& ctx);
  void Delete(http::Context& ctx);
  void ToggleActive(http::Context& ctx);
  // Two-factor sign-in.
  void Get2FAStatus(http::Context& ctx);
  void Setup2FA(http::Context& ctx);
  void Enable2FA(http::Context& ctx);
  void Disable2FA(http::Context& ctx);
  void RegenerateRecoveryCodes(http::Context& ctx);
  void Reset2FA(http::Context& ctx);

 private:
  std::chrono::system_clock::time_point Now() const;

  UserServices s_;
};

}  // namespace

UserController::UserController(UserServices services) : s_(std::move(services)) {}

// Uses the clock from the services when one is set. Handlers that check a code take one reading
// and use it for the check and the timestamps, so that the two cannot disagree.
std::chrono::system_clock::time_point UserController::Now() const {
  return s_.now ? s_.now() : std::chrono::system_clock::now();
}

// ---- Own profile ----

void UserController::GetMe(http::Context& ctx) {
  const uint64_t caller = CallerID(ctx);
  // Without claims the session is refused, which differs from the 404 that a signed-in caller gets
  // when the account no longer exists.
  if (caller == 0) {
    return middlewares::RefuseSession(ctx, middlewares::kReasonUnauthenticated, kMsgNotSignedIn);
  }
  Result<models::User> user = Load(s_.db, caller);
  if (!user.ok()) return LoadFailed(ctx, user.error(), kMsgNoSuchCaller);
  reply::OK(ctx, UserResponse(*user));
}

void UserController::UpdateMe(http::Context& ctx) {
  const uint64_t caller = CallerID(ctx);
  if (caller == 0) {
    return middlewares::RefuseSession(ctx, middlewares::kReasonUnauthenticated, kMsgNotSignedIn);
  }
  Body in;
  if (!ReadBody(ctx, in)) return reply::Message(ctx, 400, kMsgBadBody);
  Result<models::User> user = Load(s_.db, caller);
  if (!user.ok()) {
    return LoadFailed(ctx, user.error(), kMsgNoSuchCaller,
                      {.message = "保存个人资料失败", .with_cause = true});
  }

  // From here on only the loaded copy changes. A later refusal, such as a wrong old password,
  // returns before SaveAccount, and the new name and address are then dropped with it. An empty
  // field keeps the stored value.
  if (!in.display_name.empty()) user->display_name = text::TrimSpace(in.display_name);
  if (!ChangeEmail(s_.db, *user, in.email)) return reply::Message(ctx, 400, kMsgEmailTaken);
  if (!in.new_password.empty()) {
    // Answered before the limiter is involved, so a forgotten field is not recorded as a failed
    // attempt.
    if (in.current_password.empty()) return reply::Message(ctx, 400, "修改密码必须提供当前旧密码");
    // A wrong old password answers 400 here, where the two-factor handlers use 401.
    if (!CheckPasswordLimited(ctx, s_, *user, in.current_password, 400,
                              "原密码输入错误，校验失败")) {
      return;
    }
    if (!SetPassword(ctx, *user, in.new_password, "新密码长度不得少于 6 位")) return;
  }
  user->updated_at = timefmt::FromSystemClock(Now());
  SaveAccount(ctx, s_.db, *user, false, "保存个人资料失败", "个人资料更新成功");
}

// ---- Administration ----

void UserController::List(http::Context& ctx) {
  const web::Page page = web::PageOf(ctx, kListPages);
  const std::string keyword = text::TrimSpace(ctx.query("keyword"));
  const std::string role = text::TrimSpace(ctx.query("role"));
  const std::string status = text::TrimSpace(ctx.query("status"));

  // Builds a new query on each call, so that the count and the page share one set of filters
  // without the ordering and limit of one reaching the other.
  auto query = [&] {
    auto q = db::From<models::User>(s_.db.ReadDB());
    if (!keyword.empty()) {
      // Escaping makes the keyword literal: for "50%" the percent sign the user typed matches
      // itself, and only the two added here are wildcards. The ESCAPE clauses below name the
      // backslash that this relies on.
      const std::string pattern = "%" + db::EscapeLike(keyword) + "%";
      q.Where(
          "(username LIKE ? ESCAPE '\\' OR email LIKE ? ESCAPE '\\' OR "
          "display_name LIKE ? ESCAPE '\\')",
          pattern, pattern, pattern);
    }
    // An unknown role matches no account. An unknown status is handled differently: neither test
    // below applies, and the list is not filtered by state.
    if (!role.empty()) q.Where("role = ?", role);
    if (status == "active") q.Where("active = 1");
    if (status == "disabled") q.Where("active = 0");
    return q;
  };
  // Counted without the page limit, so the total covers all accounts that match the filters.
  Result<int64_t> total = query().Count();
  if (!total.ok()) return reply::MessageWithError(ctx, 500, "统计用户数失败", total.error());
  Result<std::vector<models::User>> rows =
      query().Order("created_at DESC").Limit(page.size).Offset(page.Offset()).Find();
  if (!rows.ok()) return reply::MessageWithError(ctx, 500, "获取用户列表失败", rows.error());
  OrderedJSON items = OrderedJSON::array();
  for (const models::User& u : *rows) items.push_back(UserResponse(u));
  web::ReplyPage(ctx, page, *total, std::move(items));
}

void UserController::Create(http::Context& ctx) {
  Body in;
  if (!ReadBody(ctx, in)) return reply::Message(ctx, 400, kMsgBadBody);
  // User name and address are stored trimmed. The password is taken as sent, because spaces may be
  // part of it.
  const std::string username = text::TrimSpace(in.username);
  const std::string email = text::TrimSpace(in.email);
  if (username.empty() || email.empty() || in.password.empty()) {
    return reply::Message(ctx, 400, "用户名、邮箱与初始密码为必填项");
  }
  if (in.password.size() < kMinPasswordBytes)
    return reply::Message(ctx, 400, "初始密码长度不得少于 6 位");
  std::string role = text::ToLower(text::TrimSpace(in.role));
  // An unknown role falls back to the lesser one: " Admin " was normalised to "admin" above and
  // stays, while "editor" becomes "viewer".
  if (role != "admin" && role != "viewer") role = "viewer";
  Result<int64_t> taken = db::From<models::User>(s_.db.ReadDB())
                              .Where("username = ? OR LOWER(email) = LOWER(?)", username, email)
                              .Count();
  if (taken.ok() && *taken > 0) return reply::Message(ctx, 400, "用户名或电子邮箱已存在");
  // The slow hash comes last, after the cheap checks that can still refuse the request.
  Result<std::string> hash = crypto::HashPassword(in.password);
  if (!hash.ok()) return reply::Message(ctx, 500, kMsgHashFailed);
  std::string display_name = text::TrimSpace(in.display_name);
  if (display_name.empty()) display_name = username;

  // The mapper stamps both times with one reading.
  models::User user{.username = username,
                    .password_hash = *hash,
                    .email = email,
                    .display_name = display_name,
                    .role = role,
                    .active = true,
                    .totp_enabled = false};
  if (Error err = db::Create(s_.db.WriteDB(), user)) {
    return reply::MessageWithError(ctx, 500, "创建用户落库失败", err);
  }
  reply::OKMessage(ctx, "用户创建成功", UserResponse(user));
}

void UserController::Get(http::Context& ctx) {
  std::optional<int64_t> id = PathID(ctx);
  if (!id) return reply::Message(ctx, 400, kMsgBadID);
  // PathID returns no negative value, so the cast back to unsigned cannot change the id.
  Result<models::User> user = Load(s_.db, static_cast<uint64_t>(*id));
  if (!user.ok()) return LoadFailed(ctx, user.error(), kMsgNotFound);
  reply::OK(ctx, UserResponse(*user));
}

void UserController::Update(http::Context& ctx) {
  std::optional<int64_t> id = PathID(ctx);
  if (!id) return reply::Message(ctx, 400, kMsgBadID);
  const uint64_t caller = CallerID(ctx);
  Body in;
  if (!ReadBody(ctx, in, /*with_active=*/true)) return reply::Message(ctx, 400, kMsgBadBody);
  Result<models::User> user = Load(s_.db, static_cast<uint64_t>(*id));
  if (!user.ok()) {
    return LoadFailed(ctx, user.error(), kMsgNotFound,
                      {.message = "保存用户资料失败", .with_cause = true});
  }

  // Roles are compared as sent here: only exactly "admin" keeps one.
  const bool demotes = !in.role.empty() && in.role != "admin";
  // An absent `active` is not a request to disable.
  const bool disables = in.active.has_value() && !*in.active;
  // One's own account is refused outright, without counting: other administrators make no
  // difference to this rule.
  if (static_cast<uint64_t>(user->id) == caller) {
    if (demotes) return reply::Message(ctx, 400, "无法将当前登录的管理员降级为只读角色");
    if (disables) return reply::Message(ctx, 400, kMsgDisableSelf);
  }
  // The count is needed only when an administrator would be lost. Edits that keep role and state,
  // and edits of a viewer, go on without it.
  if (user->role == "admin" && (demotes || disables) &&
      !AnotherActiveAdmin(ctx, s_.db, user->id, "保存用户资料失败")) {
    return;
  }

  if (!in.display_name.empty()) user->display_name = text::TrimSpace(in.display_name);
  if (!ChangeEmail(s_.db, *user, in.email)) return reply::Message(ctx, 400, kMsgEmailTaken);
  // Here the role is normalised first: " Viewer " is stored as "viewer". An unknown role keeps the
  // stored one, unlike in Create, where it becomes "viewer".
  if (!in.role.empty()) {
    const std::string role = text::ToLower(text::TrimSpace(in.role));
    if (role == "admin" || role == "viewer") user->role = role;
  }
  if (in.active) user->active = *in.active;
  // An empty password keeps the old one. No current password is asked for, since this is an
  // administrator setting it for the account.
  if (!in.password.empty() && !SetPassword(ctx, *user, in.password, "重置密码长度不得少于 6 位")) {
    return;
  }
  user->updated_at = timefmt::FromSystemClock(Now());
  SaveAccount(ctx, s_.db, *user, true, "保存用户资料失败", "用户资料更新成功");
}

void UserController::Delete(http::Context& ctx) {
  std::optional<int64_t> id = PathID(ctx);
  if (!id) return reply::Message(ctx, 400, kMsgBadID);
  // Compared before the account is loaded, as the two ids alone decide it.
  if (static_cast<uint64_t>(*id) == CallerID(ctx)) {
    return reply::Message(ctx, 400, "无法删除当前正在登录的账号");
  }
  Result<models::User> user = Load(s_.db, static_cast<uint64_t>(*id));
  if (!user.ok()) {
    return LoadFailed(ctx, user.error(), kMsgNotFound,
                      {.message = "删除用户失败", .with_cause = true});
  }
  // The reply has been sent when the helper returns false, so nothing more is written here.
  if (user->role == "admin" && !AnotherActiveAdmin(ctx, s_.db, user->id, "删除用户失败")) return;
  Result<int64_t> deleted = db::DeleteByID<models::User>(s_.db.WriteDB(), user->id);
  if (!deleted.ok()) return reply::MessageWithError(ctx, 500, "删除用户失败", deleted.error());
  reply::Message(ctx, 200, "用户删除成功");
}

void UserController::ToggleActive(http::Context& ctx) {
  std::optional<int64_t> id = PathID(ctx);
  if (!id) return reply::Message(ctx, 400, kMsgBadID);
  if (static_cast<uint64_t>(*id) == CallerID(ctx)) return reply::Message(ctx, 400, kMsgDisableSelf);
  Result<models::User> user = Load(s_.db, static_cast<uint64_t>(*id));
  if (!user.ok()) {
    return LoadFailed(ctx, user.error(), kMsgNotFound,
                      {.message = "更新状态失败", .with_cause = true});
  }
  // Only switching off an active administrator can reduce their number. Switching a disabled one
  // back on, or toggling a viewer, needs no count.
  if (user->role == "admin" && user->active &&
      !AnotherActiveAdmin(ctx, s_.db, user->id, "更新状态失败")) {
    return;
  }
  // The new state is the opposite of the one just loaded, and the same value goes into the write
  // and the reply.
  const bool active = !user->active;
  Result<int64_t> saved =
      db::From<models::User>(s_.db.WriteDB())
          .Where("id = ?", user->id)
          .Updates({{"active", db::Value(active)},
                    {"updated_at", db::Value(timefmt::FromSystemClock(Now()))}});
  if (!saved.ok()) return reply::MessageWithError(ctx, 500, "更新状态失败", saved.error());
  reply::OKMessage(ctx, "状态切换成功", OrderedJSON{{"id", user->id}, {"active", active}});
}

// ---- Two-factor sign-in ----

void UserController::Get2FAStatus(http::Context& ctx) {
  Result<models::User> user = Load(s_.db, CallerID(ctx));
  if (!user.ok()) return LoadFailed(ctx, user.error(), kMsgNotFound);
  // The number of remaining codes comes from the stored hashes; the codes themselves are not kept
  // in the row.
  reply::OK(ctx, OrderedJSON{
                     {"totp_enabled", user->totp_enabled},
                     {"totp_verified_at", models::TimeJSON(user->totp_verified_at)},
                     {"recovery_codes_remaining",
                      totp::ParseRecoveryHashes(user->totp_recovery_codes).size()},
                 });
}

// First half of the enrolment: it stores a secret while two-factor sign-in stays off, and
// Enable2FA turns it on once a code shows that the authenticator has that secret. Calling it again
// replaces the pending secret, so an authenticator set up from the earlier reply no longer
// matches.
void UserController::Setup2FA(http::Context& ctx) {
  constexpr std::string_view kMsgAlreadyOn = "当前账号已开启二步验证，请先关闭后再重新绑定";
  Result<models::User> user = Load(s_.db, CallerID(ctx));
  if (!user.ok()) {
    return LoadFailed(ctx, user.error(), kMsgNotFound, {.message = "保存临时密钥失败"});
  }
  if (user->totp_enabled) return reply::Message(ctx, 400, kMsgAlreadyOn);
  Result<std::string> secret = totp::GenerateSecret();
  if (!secret.ok()) return reply::Message(ctx, 500, "生成二步验证密钥失败");
  // The later handlers decrypt with the same s_.jwt_secret, so a secret stored under another value
  // of it cannot be read back and they answer with the decryption failure.
  Result<std::string> stored = totp::EncryptSecret(s_.jwt_secret, *secret);
  if (!stored.ok()) return reply::Message(ctx, 500, "加密二步验证密钥失败");
  // Only while still off: a secret replaced after enabling would lock the
  // user's authenticator out.
  Result<int64_t> written =
      db::From<models::User>(s_.db.WriteDB())
          .Where("id = ? AND totp_enabled = 0", user->id)
          .Updates({{"totp_secret", db::Value(*stored)},
                    {"updated_at", db::Value(timefmt::FromSystemClock(Now()))}});
  if (!written.ok()) return reply::Message(ctx, 500, "保存临时密钥失败");
  // The account was loaded as not enabled, so no changed row means that this stopped being true
  // before the write, for example through an enabling request in another tab.
  if (*written != 1) return reply::Message(ctx, 400, kMsgAlreadyOn);

  std::string issuer;
  std::string logo;
  std::string site_url;
  // Without an option store the three values stay empty; the issuer then takes its default.
  if (s_.options != nullptr) {
    issuer = text::TrimSpace(s_.options->GetString("site_title"));
    logo = text::TrimSpace(s_.options->GetString("site_logo"));
    site_url = text::TrimSpace(s_.options->GetString("site_url"));
  }
  if (issuer.empty()) issuer = kDefaultIssuer;
  logo = AbsoluteLogo(std::move(logo), std::move(site_url), ctx);
  const std::string uri = totp::BuildOTPAuthURI(issuer, user->username, *secret, logo);
  // The plain secret is sent only in this reply, for the user to scan or type in. The row holds
  // the encrypted form.
  reply::OK(ctx, OrderedJSON{
                     {"secret", *secret},
                     {"issuer", issuer},
                     {"site_logo", logo},
                     {"otpauth_uri", uri},
                 });
}

void UserController::Enable2FA(http::Context& ctx) {
  constexpr std::string_view kMsgBadCode = "动态验证码错误或已过期";
  Body in;
  std::optional<models::User> user =
      LoadForTwoFactor(ctx, s_, in, false, "二步验证已处于开启状态", "启用二步验证失败");
  if (!user) return;
  // An empty stored secret means that Setup2FA has not been run since two-factor sign-in was last
  // cleared.
  if (text::TrimSpace(user->totp_secret).empty()) {
    return reply::Message(ctx, 400, "请先生成二步验证二维码后再验证启用");
  }
  Result<std::string> secret = totp::DecryptSecret(s_.jwt_secret, user->totp_secret);
  if (!secret.ok()) return reply::Message(ctx, 500, kMsgDecryptFailed);
  const auto now = Now();
  // No step has been used with a pending secret, hence the 0. The matched step is saved by the
  // update below, so the code that enabled two-factor sign-in cannot then disable it or renew the
  // recovery codes: those updates need a higher step.
  const totp::TOTPMatch match = totp::VerifyTOTPCode(*secret, in.code, UnixSeconds(now), 0);
  if (!match.matched) return reply::Message(ctx, 400, kMsgBadCode);
  // Generated before the write, because their hashes go into the same update that sets the flag.
  // An account is thus never enabled without its recovery codes.
  Result<totp::RecoveryCodes> codes = totp::GenerateRecoveryCodes();
  if (!codes.ok()) return reply::Message(ctx, 500, "生成备用恢复码失败");
  const timefmt::Time at = timefmt::FromSystemClock(now);
  // Only the pending secret that was checked, and only while still off.
  Result<int64_t> written =
      db::From<models::User>(s_.db.WriteDB())
          .Where("id = ? AND totp_enabled = 0 AND totp_secret = ?", user->id, user->totp_secret)
          .Updates({{"totp_enabled", db::Value(true)},
                    {"totp_last_used_step", db::Value(match.step)},
                    {"totp_recovery_codes", db::Value(totp::FormatRecoveryHashes(codes->hashes))},
                    {"totp_verified_at", db::Value(at)},
                    {"updated_at", db::Value(at)}});
  if (!written.ok()) return reply::Message(ctx, 500, "启用二步验证失败");
  // Suppose secret A was checked and a second setup stores B before this write: the WHERE clause
  // still asks for A, no row changes, and B is not enabled without having been verified.
  if (*written != 1) return reply::Message(ctx, 400, kMsgBadCode);
  // The one time these codes are sent in plain form, as only their hashes were stored. A lost
  // reply means generating new ones.
  reply::OKMessage(ctx, "二步验证已成功开启，请妥善保存一次性备用恢复码",
                   OrderedJSON{{"totp_enabled", true}, {"recovery_codes", CodeList(codes->codes)}});
}

// Accepts either a current authenticator code or one of the recovery codes, in the same `code`
// field and in that order. The password has to be right in both cases.
void UserController::Disable2FA(http::Context& ctx) {
  Body in;
  std::optional<models::User> user =
      LoadForTwoFactor(ctx, s_, in, true, "当前账号尚未开启二步验证", "关闭二步验证失败");
  if (!user) return;
  Result<std::string> secret = totp::DecryptSecret(s_.jwt_secret, user->totp_secret);
  if (!secret.ok()) return reply::Message(ctx, 500, kMsgDecryptFailed);

  const auto now = Now();
  const std::vector<Column> cleared = Cleared2FA(timefmt::FromSystemClock(now));
  // The clearing write is the consumption: it changes the row only while
  // the step (or the recovery list) is still as this request found it.
  std::optional<int64_t> changed;
  // The last used step goes in so that a code from an already used step is not accepted again.
  const totp::TOTPMatch step =
      totp::VerifyTOTPCode(*secret, in.code, UnixSeconds(now), user->totp_last_used_step);
  // Take two requests with the same code for step 101 while 100 is stored: the first clears the
  // row, and the second then finds totp_enabled at 0 and changes nothing.
  if (step.matched) {
    Result<int64_t> n =
        db::From<models::User>(s_.db.WriteDB())
            .Where("id = ? AND totp_enabled = 1 AND totp_last_used_step < ?", user->id, step.step)
            .Updates(cleared);
    if (!n.ok()) return reply::Message(ctx, 500, "关闭二步验证失败");
    changed = *n;
  }
  // Also reached when the authenticator code matched but its update changed no row. The text is
  // then tried as a recovery code, provided the account has a stored list.
  if (changed.value_or(0) != 1 && !text::TrimSpace(user->totp_recovery_codes).empty()) {
    const totp::StoredRecoveryMatch recovery =
        totp::ConsumeStoredRecoveryCode(user->totp_recovery_codes, in.code);
    // The WHERE clause compares the whole stored list, so if another request has used or renewed a
    // code since the load, this one changes no row.
    if (recovery.matched) {
      Result<int64_t> n = db::From<models::User>(s_.db.WriteDB())
                              .Where("id = ? AND totp_enabled = 1 AND totp_recovery_codes = ?",
                                     user->id, user->totp_recovery_codes)
                              .Updates(cleared);
      if (!n.ok()) return reply::Message(ctx, 500, "关闭二步验证失败");
      changed = *n;
    }
  }
  // An empty value means that neither kind of code matched, and 0 means that the row changed
  // first; both get the same answer.
  if (changed.value_or(0) != 1) return reply::Message(ctx, 400, "验证码或恢复码无效");
  reply::Message(ctx, 200, "二步验证已关闭");
}

// Takes only an authenticator code, not a recovery code. The new hashes replace the stored list as
// a whole, which is what makes the old codes invalid.
void UserController::RegenerateRecoveryCodes(http::Context& ctx) {
  constexpr std::string_view kMsgBadCode = "动态验证码无效";
  Body in;
  std::optional<models::User> user =
      LoadForTwoFactor(ctx, s_, in, true, "请先开启二步验证", "保存恢复码失败");
  if (!user) return;
  Result<std::string> secret = totp::DecryptSecret(s_.jwt_secret, user->totp_secret);
  if (!secret.ok()) return reply::Message(ctx, 500, kMsgDecryptFailed);
  const auto now = Now();
  const totp::TOTPMatch step =
      totp::VerifyTOTPCode(*secret, in.code, UnixSeconds(now), user->totp_last_used_step);
  if (!step.matched) return reply::Message(ctx, 400, kMsgBadCode);
  Result<totp::RecoveryCodes> codes = totp::GenerateRecoveryCodes();
  if (!codes.ok()) return reply::Message(ctx, 500, "生成恢复码失败");
  // The step and the new list are written together, so a code buys one renewal. With 199 stored, a
  // code for step 200 passes 199 < 200 and stores 200. Repeating it fails on 200 < 200, changes no
  // row and answers 400.
  Result<int64_t> written =
      db::From<models::User>(s_.db.WriteDB())
          .Where("id = ? AND totp_enabled = 1 AND totp_last_used_step < ?", user->id, step.step)
          .Updates({{"totp_last_used_step", db::Value(step.step)},
                    {"totp_recovery_codes", db::Value(totp::FormatRecoveryHashes(codes->hashes))},
                    {"updated_at", db::Value(timefmt::FromSystemClock(now))}});
  if (!written.ok()) return reply::Message(ctx, 500, "保存恢复码失败");
  if (*written != 1) return reply::Message(ctx, 400, kMsgBadCode);
  reply::OKMessage(ctx, "已重新生成备用恢复码，旧恢复码已失效",
                   OrderedJSON{{"recovery_codes", CodeList(codes->codes)}});
}

// The administrator's way out for a user who has lost both the authenticator and the recovery
// codes: it asks for no code or password. The account is loaded first so that an unknown id gets a
// 404.
void UserController::Reset2FA(http::Context& ctx) {
  std::optional<int64_t> id = PathID(ctx);
  if (!id) return reply::Message(ctx, 400, kMsgBadID);
  Result<models::User> user = Load(s_.db, static_cast<uint64_t>(*id));
  if (!user.ok()) {
    return LoadFailed(ctx, user.error(), kMsgNotFound, {.message = "重置二步验证失败"});
  }
  // No condition on the present state, so this also clears a setup that was started but not
  // enabled, and repeating it does no harm.
  Result<int64_t> written = db::From<models::User>(s_.db.WriteDB())
                                .Where("id = ?", user->id)
                                .Updates(Cleared2FA(timefmt::FromSystemClock(Now())));
  if (!written.ok()) return reply::Message(ctx, 500, "重置二步验证失败");
  reply::Message(ctx, 200, "已重置该用户的二步验证");
}

void RegisterUserRoutes(http::Routes& admin, const UserServices& services) {
  // The handlers share ownership of the controller, which keeps it alive after this function
  // returns.
  auto c = std::make_shared<UserController>(services);
  auto bind = [c](void (UserController::*handler)(http::Context&)) {
    return [c, handler](http::Context& ctx) { ((*c).*handler)(ctx); };
  };
  // The "/users/me" routes go on `admin` itself, outside the group below, so they do not require
  // the administrator role. They do not clash with "/users/{id:uint}", because "me" is not a
  // number.
  admin.get("/users/me", bind(&UserController::GetMe));
  // A viewer keeps its own profile and two-factor enrolment.
  const http::RouteMark& own = middlewares::kViewerMayWrite;
  admin.put("/users/me", bind(&UserController::UpdateMe)).mark(own);
  // Reading the status carries no mark, since the mark concerns writes.
  admin.get("/users/me/2fa", bind(&UserController::Get2FAStatus));
  admin.post("/users/me/2fa/setup", bind(&UserController::Setup2FA)).mark(own);
  admin.post("/users/me/2fa/enable", bind(&UserController::Enable2FA)).mark(own);
  admin.post("/users/me/2fa/disable", bind(&UserController::Disable2FA)).mark(own);
  admin.post("/users/me/2fa/recovery-codes", bind(&UserController::RegenerateRecoveryCodes))
      .mark(own);

  // The handlers do not check the caller's role themselves, so a route that manages other accounts
  // has to be added to this group.
  http::Group users = admin.group("/users", {middlewares::RequireRole({"admin"})});
  users.get("/", bind(&UserController::List));
  users.post("/", bind(&UserController::Create));
  users.get("/{id:uint}", bind(&UserController::Get));
  users.put("/{id:uint}", bind(&UserController::Update));
  users.del("/{id:uint}", bind(&UserController::Delete));
  users.post("/{id:uint}/toggle-status", bind(&UserController::ToggleActive));
  users.post("/{id:uint}/reset-2fa", bind(&UserController::Reset2FA));
}

}  // namespace nabix::admin
