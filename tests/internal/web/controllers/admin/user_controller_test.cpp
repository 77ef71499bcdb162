// The account routes through the whole pipeline (serve_local) behind the
// bearer, read-only and role guards, over a real database, with the
// sign-in routes beside them for the two-factor round trip. One-time codes
// come from oathtool when it is installed.
#include "internal/web/controllers/admin/user_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/auth/totp/recovery.h"
#include "internal/auth/totp/secret_cipher.h"
#include "internal/auth/totp/totp.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/crypto/bcrypt.h"
#include "internal/platform/http/server.h"
#include "internal/web/controllers/admin/auth_controller.h"
#include "internal/web/middlewares/auth.h"
#include "tests/support/admin_group.h"
#include "tests/support/command.h"
#include "tests/support/expect_ok.h"
#include "tests/support/gate.h"
#include "tests/support/reply.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

using nlohmann::json;
using testsupport::Reply;
using testsupport::RunCommand;
using Clock = std::chrono::system_clock;

// At 11 bytes it clears the six-byte minimum the password routes enforce, so one case can also
// send it back as the new password.
constexpr const char* kPassword = "password123";
// A step boundary plus 10 s (1700000010 / 30 = 56666667).
constexpr int64_t kStartUnix = 1'700'000'010;

// `command -v` prints a path and succeeds when the tool is on PATH; the `&&` makes the whole line
// succeed or fail with it. `name` goes into the shell line unquoted, so pass a bare tool name.
bool HaveTool(const std::string& name) {
  return RunCommand("command -v " + name + " >/dev/null 2>&1 && echo yes").has_value();
}

// The code of `secret` at `unix_seconds`: oathtool's when installed.
std::string CodeAt(const std::string& secret, int64_t unix_seconds) {
  // Using oathtool where it exists checks the server against a second implementation of TOTP;
  // without it the codes come from the library the server itself uses. Should the command fail,
  // the result is an empty string, which then shows up as a refused code in the calling test.
  if (HaveTool("oathtool")) {
    return RunCommand(fmt::format("oathtool --totp -b -N @{} '{}'", unix_seconds, secret))
        .value_or("");
  }
  return totp::GenerateTOTP(secret, unix_seconds).value();
}

// One site with the account routes and the sign-in routes, and a clock the
// test moves.
class Site {
 public:
  // Both route groups share one limiter, one client-address rule and one test clock, so failures
  // counted by the sign-in route also count for the account routes, and moving the clock moves
  // both. The clock lambdas capture `this`, so a Site has to stay at one address; its atomic
  // member already rules out copying and moving.
  Site() {
    app_ = std::make_unique<http::App>();
    http::Group auth = app_->group("/api/auth");
    RegisterAuthRoutes(auth, {.db = site_.db(),
                              .jwt_secret = site_.config().jwt_secret,
                              .hasher = hasher_,
                              .limiter = limiter_,
                              .client_address = addresses_,
                              .second_step_failures = failures_,
                              .user_lookup = ReadPoolUserLookup(site_.db()),
                              .store = &site_.options(),
                              .now = [this] { return Now(); }});
    // The middleware looks the account up in the database and not just in the token, which is why
    // a demoted or disabled account is refused while its token is still within its hour.
    http::Group admin = app_->group(
        "/api/admin",
        {middlewares::JWTMiddleware(site_.config().jwt_secret, ReadPoolUserLookup(site_.db())),
         middlewares::ReadOnlyGuard()});
    RegisterUserRoutes(admin, {.db = site_.db(),
                               .jwt_secret = site_.config().jwt_secret,
                               .options = &site_.options(),
                               .limiter = limiter_,
                               .client_address = addresses_,
                               .now = [this] { return Now(); }});
  }

  Clock::time_point Now() const { return Clock::time_point(std::chrono::seconds(unix_.load())); }
  int64_t Unix() const { return unix_.load(); }
  // Moves time for the routes and the limiter without sleeping. A step of 30 reaches the next
  // one-time code, for example from step 56666667 to 56666668.
  void Advance(int64_t seconds) { unix_ += seconds; }

  // A user with a cheap hash of kPassword, and a token for it.
  std::string Add(const std::string& name, const std::string& role, bool active = true) {
    // Cost 4 is the lowest bcrypt accepts (2^4 = 16 rounds), which keeps tests that build many
    // accounts fast. The role is written straight to the table, past the normalising in the create
    // route, so a test can store a spelling such as "Admin".
    models::User u{.username = name,
                   .password_hash = crypto::HashPassword(kPassword, 4).value(),
                   .email = name + "@example.com",
                   .display_name = name,
                   .role = role,
                   .active = active};
    // Create fills in `u.id`, which the map entry and the token below depend on. The check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    EXPECT_OK(db::Create(site_.db().WriteDB(), u));
    ids[name] = u.id;
    return tokens[name] = Token(u.id, name, role);
  }
  // The role is baked into the token when it is made. A later change of the stored role leaves the
  // token as it was, and the tests use that mismatch to see access withdrawn.
  std::string Token(int64_t id, const std::string& name, const std::string& role) {
    return middlewares::GenerateScopedToken(
               site_.config().jwt_secret,
               {.id = static_cast<uint64_t>(id), .username = name, .role = role},
               std::chrono::hours(1), middlewares::kScopeFull)
        .value();
  }
  // Reads the current row, so two calls around a request show what it wrote. The name must have
  // been added before: `ids[name]` would otherwise insert an entry with id 0, and the row must
  // still exist for `value()` to have something to return.
  models::User Load(const std::string& name) {
    return db::FindByID<models::User>(site_.db().ReadDB(), ids[name]).value();
  }

  Reply Call(const std::string& method, const std::string& target, const std::string& body,
             const std::string& token,
             std::vector<std::pair<std::string, std::string>> headers = {},
             const std::string& client = "") {
    http::LocalRequest req = testsupport::AdminRequest(method, target, body, token);
    // The extra headers go in front of the ones AdminRequest made, so a lookup that takes the
    // first match sees the caller's value.
    req.headers.insert(req.headers.begin(), headers.begin(), headers.end());
    // Without a client the request keeps the remote address AdminRequest gave it. The limiter
    // tests pass one, because their counts depend on where a request comes from; the port is the
    // same throughout.
    if (!client.empty()) req.remote_addr = client + ":40000";
    http::LocalResponse res = app_->serve_local(req);
    return testsupport::ReplyOf(res);
  }
  // As `who` (a name added with Add).
  Reply As(const std::string& who, const std::string& method, const std::string& path,
           const json& body = nullptr) {
    // A null body stands for no body at all. To send an empty JSON object, pass `json::object()`,
    // which goes out as "{}".
    return Call(method, "/api/admin" + path, body.is_null() ? "" : body.dump(), tokens[who]);
  }
  // As `who`, from the client address `client`.
  Reply AsFrom(const std::string& client, const std::string& who, const std::string& method,
               const std::string& path, const json& body) {
    return Call(method, "/api/admin" + path, body.dump(), tokens[who], {}, client);
  }
  // A password sign-in of `name` from `client`.
  Reply SignIn(const std::string& client, const std::string& name, const std::string& password) {
    return Call("POST", "/api/auth/login", json{{"username", name}, {"password", password}}.dump(),
                "", {}, client);
  }

  // Declared before the private members because the limiter below is built from its database, and
  // members are initialised in order of declaration. It is public so that tests can reach the
  // tables and the options directly.
  testsupport::TestSite site_;
  // Filled by Add. The guard test also walks this map to turn marks such as {solo} into ids.
  std::map<std::string, int64_t> ids;
  std::map<std::string, std::string> tokens;

 private:
  password::Hasher hasher_{{.threads = 2, .queue_capacity = 16}};
  const middlewares::ClientAddress addresses_;
  // Runs on the test clock, so moving time forward by the length of its window lets old failures
  // lapse.
  signin::Limiter limiter_{site_.db(), [this] { return Now(); }};
  signin::SecondStepFailures failures_;
  // Comes after the hasher, the limiter and the failure counts its routes refer to, so it is
  // destroyed before them.
  std::unique_ptr<http::App> app_;
  // Atomic because the racing tests have several threads whose requests read the clock at the same
  // time.
  std::atomic<int64_t> unix_{kStartUnix};
};

void ExpectMessage(const Reply& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body.dump();
  // Compares the whole body, so a reply with an extra field such as "data" fails here. Success is
  // code 0 and not 200; a refusal repeats its HTTP status as the code.
  EXPECT_EQ(r.body, json({{"code", status == 200 ? 0 : status}, {"message", message}}))
      << r.body.dump();
}

// ---- Create and the password rules ----

TEST(UserController, CreateNormalisesRolesAndHoldsThePasswordRules) {
  // One site serves the whole table, so the rows build on each other: the first creates "ann" with
  // "ann@x", and the three duplicate rows further down are refused because of it. Moving those
  // rows above the first would turn their 400 into a success.
  Site site;
  site.Add("root", "admin");
  struct Case {
    json body;
    int status;
    std::string message;
    std::string role = "";
  };
  // bcrypt takes at most 72 bytes. This string is one byte over and ends in the hashing error,
  // while the row with 72 bytes is accepted.
  const std::string pw73(73, 'p');
  // The minimum is counted in bytes, not characters: two CJK characters are six bytes in UTF-8 and
  // pass, while the five digits of "12345" do not. "Admin " is trimmed and lower-cased to admin; a
  // missing or unknown role becomes viewer. The duplicate check on the e-mail trims and ignores
  // case as well, so " ANN@X " collides with "ann@x".
  const std::vector<Case> cases = {
      {{{"username", " ann "}, {"email", " ann@x "}, {"password", "123456"}, {"role", "Admin "}},
       200,
       "用户创建成功",
       "admin"},
      {{{"username", "bob"}, {"email", "bob@x"}, {"password", "密码"}},
       200,
       "用户创建成功",
       "viewer"},
      {{{"username", "cy"}, {"email", "cy@x"}, {"password", "123456"}, {"role", "editor"}},
       200,
       "用户创建成功",
       "viewer"},
      {{{"username", "dee"}, {"email", "dee@x"}, {"password", "12345"}},
       400,
       "初始密码长度不得少于 6 位"},
      {{{"username", "eve"}, {"email", "eve@x"}, {"password", pw73}}, 500, "密码加密失败"},
      {{{"username", "fay"}, {"email", "fay@x"}, {"password", std::string(72, 'p')}},
       200,
       "用户创建成功",
       "viewer"},
      {{{"username", "  "}, {"email", "g@x"}, {"password", "123456"}},
       400,
       "用户名、邮箱与初始密码为必填项"},
      {{{"username", "gus"}, {"email", "g@x"}}, 400, "用户名、邮箱与初始密码为必填项"},
      {{{"username", "ann"}, {"email", "new@x"}, {"password", "123456"}},
       400,
       "用户名或电子邮箱已存在"},
      {{{"username", "new"}, {"email", "ann@x"}, {"password", "123456"}},
       400,
       "用户名或电子邮箱已存在"},
      {{{"username", "new"}, {"email", " ANN@X "}, {"password", "123456"}},
       400,
       "用户名或电子邮箱已存在"},
      {{{"username", 5}, {"email", "h@x"}, {"password", "123456"}}, 400, "参数格式无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Reply r = site.As("root", "POST", "/users", c.body);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    EXPECT_EQ(r.body["message"], c.message);
    if (c.status != 200) continue;
    const json& d = r.body["data"];
    EXPECT_EQ(d["role"], c.role);
    EXPECT_EQ(d["active"], true);
    EXPECT_EQ(d["totp_enabled"], false);
    std::vector<std::string> keys;
    for (auto& [k, v] : d.items()) keys.push_back(k);
    // An exact set and not a list of required keys, so a password hash or a two-factor secret
    // slipping into the reply would fail the test.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
              (std::set<std::string>{"id", "username", "email", "display_name", "role", "active",
                                     "totp_enabled", "created_at", "updated_at"}));
  }
  const models::User ann =
      db::From<models::User>(site.site_.db().ReadDB()).Where("username = ?", "ann").First().value();
  EXPECT_EQ(ann.email, "ann@x");
  // No display name was sent, so the trimmed username took its place.
  EXPECT_EQ(ann.display_name, "ann");
  EXPECT_EQ(ann.created_at, ann.updated_at);
  // "$2b$10$" is the bcrypt variant and cost 10: accounts made through the route get the full
  // cost, unlike those from Add.
  EXPECT_TRUE(ann.password_hash.starts_with("$2b$10$"));

  // The six-byte password of two CJK characters verifies with htpasswd.
  const models::User bob =
      db::From<models::User>(site.site_.db().ReadDB()).Where("username = ?", "bob").First().value();
  EXPECT_TRUE(crypto::CheckPassword(bob.password_hash, "密码"));
  // The skip leaves the test here, after the checks that need no tool have run; a failure among
  // those is still reported.
  if (!HaveTool("htpasswd")) GTEST_SKIP() << "htpasswd is not installed";
  const std::string file = site.site_.File("htpasswd");
  std::ofstream(file) << "bob:" << bob.password_hash << "\n";
  EXPECT_TRUE(RunCommand("htpasswd -vb '" + file + "' bob 密码 >/dev/null 2>&1"));
  // Half of the password must be refused, which shows that the tool really compares and does not
  // accept whatever it is given.
  EXPECT_FALSE(RunCommand("htpasswd -vb '" + file + "' bob 密 >/dev/null 2>&1"));
}

// ---- Guards ----

TEST(UserController, TheLastActiveAdministratorAndTheOwnAccountAreKept) {
  // "root" passes the role guard ("Admin" lower-cases to "admin") but is not
  // an administrator the guard counts (only exactly "admin" is), so "solo"
  // is the last one; "me" is an administrator acting on the own account.
  struct Case {
    // `who` is the acting account. A mark such as {solo} in `path` stands for the id of that
    // account and is filled in once the accounts exist.
    std::string who, method, path;
    json body;
    int status;
    std::string message;
  };
  const std::string kLast = "系统中必须保留至少一名活跃管理员";
  const std::string kDemoteSelf = "无法将当前登录的管理员降级为只读角色";
  const std::string kDisableSelf = "无法禁用当前正在登录的账号";
  // The last-administrator guard compares the new role with exactly "admin", so for "solo" even
  // "Admin" counts as a demotion. A null `active` is treated as not sent, and an inactive
  // administrator can go because the active count stays the same. In the "me" rows two
  // administrators are active, so it is the own-account guards that answer; the role guard comes
  // before the active one, as the row sending both fields shows.
  const std::vector<Case> cases = {
      {"root", "PUT", "/users/{solo}", {{"role", "viewer"}}, 400, kLast},
      {"root", "PUT", "/users/{solo}", {{"role", "editor"}}, 400, kLast},
      {"root", "PUT", "/users/{solo}", {{"role", "Admin"}}, 400, kLast},
      {"root", "PUT", "/users/{solo}", {{"active", false}}, 400, kLast},
      {"root",
       "PUT",
       "/users/{solo}",
       {{"role", "admin"}, {"active", true}},
       200,
       "用户资料更新成功"},
      {"root",
       "PUT",
       "/users/{solo}",
       {{"active", nullptr}, {"display_name", "S"}},
       200,
       "用户资料更新成功"},
      {"root", "DELETE", "/users/{solo}", nullptr, 400, kLast},
      {"root", "POST", "/users/{solo}/toggle-status", nullptr, 400, kLast},
      {"root", "DELETE", "/users/{idle}", nullptr, 200, "用户删除成功"},
      {"root", "POST", "/users/{idle}/toggle-status", nullptr, 200, "状态切换成功"},
      {"me", "PUT", "/users/{me}", {{"role", "viewer"}}, 400, kDemoteSelf},
      {"me", "PUT", "/users/{me}", {{"role", "Admin"}, {"active", false}}, 400, kDemoteSelf},
      {"me", "PUT", "/users/{me}", {{"active", false}}, 400, kDisableSelf},
      {"me",
       "PUT",
       "/users/{me}",
       {{"role", "admin"}, {"display_name", " Me "}},
       200,
       "用户资料更新成功"},
      {"me", "DELETE", "/users/{me}", nullptr, 400, "无法删除当前正在登录的账号"},
      {"me", "POST", "/users/{me}/toggle-status", nullptr, 400, kDisableSelf},
      {"me", "DELETE", "/users/{solo}", nullptr, 200, "用户删除成功"},
      {"me", "PUT", "/users/{viewer}", {{"role", "editor"}}, 200, "用户资料更新成功"},
      {"me", "PUT", "/users/{viewer}", {{"role", " ADMIN "}}, 200, "用户资料更新成功"},
      {"me", "PUT", "/users/{viewer}", {{"active", "no"}}, 400, "参数格式无效"},
      {"me", "PUT", "/users/{viewer}", {{"password", "12345"}}, 400, "重置密码长度不得少于 6 位"},
      {"me", "PUT", "/users/9999", {{"role", "viewer"}}, 404, "用户未找到"},
      {"me", "DELETE", "/users/9999", nullptr, 404, "用户未找到"},
      {"viewer", "GET", "/users/{solo}", nullptr, 403, "Permission denied"},
      {"viewer",
       "PUT",
       "/users/{solo}",
       {{"role", "viewer"}},
       403,
       "当前账号为只读角色，无权执行此修改或写入操作"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who + " " + c.method + " " + c.path + " " + c.body.dump());
    // A fresh site per row, because the accepted rows delete, disable or promote accounts and
    // would change how many administrators the next row sees.
    Site site;
    site.Add("root", "Admin");
    site.Add("solo", "admin");
    site.Add("idle", "admin", /*active=*/false);
    site.Add("viewer", "viewer");
    // Added just for its own rows: as a second active administrator it would let the changes to
    // "solo" through, and the last-administrator rows would no longer be refused.
    if (c.who == "me") site.Add("me", "admin");
    std::string path = c.path;
    // Replaces the one mark a path can hold. A path without a mark, such as /users/9999, goes
    // through unchanged and names an id that does not exist.
    for (const auto& [name, id] : site.ids) {
      const std::string mark = "{" + name + "}";
      if (auto at = path.find(mark); at != std::string::npos) {
        path.replace(at, mark.size(), std::to_string(id));
      }
    }
    std::map<std::string, models::User> before;
    for (const auto& [name, id] : site.ids) before[name] = site.Load(name);

    Reply r = site.As(c.who, c.method, path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    EXPECT_EQ(r.body["message"], c.message);
    // Accepted rows stop here: they are meant to write, and after a delete Load would find no row
    // to return.
    if (c.status == 200) continue;
    for (const auto& [name, u] : before) {  // a refusal writes nothing
      const models::User now = site.Load(name);
      EXPECT_EQ(now.role, u.role) << name;
      EXPECT_EQ(now.active, u.active) << name;
      // The timestamp also catches a write that put the same role and flag back.
      EXPECT_EQ(now.updated_at, u.updated_at) << name;
    }
  }
}

// The first half checks which fields an administrator's update stores, the second that tokens are
// weighed against the stored account on each request. The order matters, as each part starts from
// the account state the one before it left.
TEST(UserController, UpdateWritesWhatWasSentAndAnExistingTokenLosesAccessAtOnce) {
  Site site;
  site.Add("me", "admin");
  site.Add("ann", "admin");
  site.Add("bob", "viewer");

  // An editor role is ignored; the account stays a viewer.
  Reply r = site.As("me", "PUT", fmt::format("/users/{}", site.ids["bob"]),
                    {{"role", "editor"}, {"email", " bob2@x "}, {"password", "new-pass"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["data"]["role"], "viewer");
  EXPECT_EQ(r.body["data"]["email"], "bob2@x");
  EXPECT_TRUE(crypto::CheckPassword(site.Load("bob").password_hash, "new-pass"));
  for (const char* taken : {"ann@example.com", "Ann@Example.COM"}) {
    ExpectMessage(
        site.As("me", "PUT", fmt::format("/users/{}", site.ids["bob"]), {{"email", taken}}), 400,
        "该邮箱已被其他账号占用");
  }
  EXPECT_EQ(site.Load("bob").email, "bob2@x");

  // Demoted and disabled accounts: their tokens are refused at the next
  // request.
  ASSERT_EQ(site.As("ann", "GET", "/users/me").status, 200);
  ASSERT_EQ(
      site.As("me", "PUT", fmt::format("/users/{}", site.ids["ann"]), {{"role", "viewer"}}).status,
      200);
  // The token still says admin while the row now says viewer. The answer is 401 and not 403: the
  // token as a whole is no longer accepted, and it is not downgraded to viewer rights.
  EXPECT_EQ(site.As("ann", "GET", "/users/me").status, 401);
  // bob's token still works although the password and e-mail were changed above: his role is still
  // viewer and the account is active.
  ASSERT_EQ(site.As("bob", "GET", "/users/me").status, 200);
  Reply t = site.As("me", "POST", fmt::format("/users/{}/toggle-status", site.ids["bob"]));
  EXPECT_EQ(t.body, json({{"code", 0},
                          {"message", "状态切换成功"},
                          {"data", {{"id", site.ids["bob"]}, {"active", false}}}}));
  EXPECT_EQ(site.As("bob", "GET", "/users/me").status, 401);
  // Deleting removes the row; the token goes with it.
  ExpectMessage(site.As("me", "DELETE", fmt::format("/users/{}", site.ids["ann"])), 200,
                "用户删除成功");
  EXPECT_EQ(site.As("ann", "GET", "/users/me").status, 401);
}

TEST(UserController, ViewersChangeOnlyTheOwnProfile) {
  Site site;
  site.Add("me", "admin");
  site.Add("v", "viewer");
  EXPECT_EQ(site.As("v", "PUT", "/users/me", {{"display_name", "Vee"}}).status, 200);
  EXPECT_EQ(site.As("v", "GET", "/users").status, 403);
  // The body lacks required fields, yet the answer is 403 and not 400, so the role is judged
  // before the body.
  EXPECT_EQ(site.As("v", "POST", "/users", {{"username", "x"}}).status, 403);
  EXPECT_EQ(site.As("v", "PUT", fmt::format("/users/{}", site.ids["me"]), json::object()).status,
            403);
  EXPECT_EQ(site.As("v", "POST", fmt::format("/users/{}/reset-2fa", site.ids["me"])).status, 403);
  // A write like the refused ones above, but on the own account, which the read-only guard lets
  // through.
  EXPECT_EQ(site.As("v", "POST", "/users/me/2fa/setup").status, 200);
  EXPECT_EQ(site.Load("v").display_name, "Vee");
}

TEST(UserController, UpdateMeChecksTheCurrentPasswordFirst) {
  struct Case {
    json body;
    int status;
    std::string message;
  };
  // The rows fix the order of the checks. With "abc" and a wrong current password the answer is
  // about the current password; with the right one it is about the length. So a caller learns
  // nothing about the new password before proving the old one. The last row changes e-mail and
  // password together.
  const std::vector<Case> cases = {
      {{{"new_password", "abc"}, {"current_password", "wrong"}}, 400, "原密码输入错误，校验失败"},
      {{{"new_password", "abcdefg"}}, 400, "修改密码必须提供当前旧密码"},
      {{{"new_password", "abc"}, {"current_password", kPassword}}, 400, "新密码长度不得少于 6 位"},
      {{{"email", "other@example.com"}}, 400, "该邮箱已被其他账号占用"},
      {{{"email", "OTHER@example.com"}}, 400, "该邮箱已被其他账号占用"},
      {{{"new_password", std::string(73, 'x')}, {"current_password", kPassword}},
       500,
       "密码加密失败"},
      {{{"display_name", 7}}, 400, "参数格式无效"},
      {{{"display_name", " New Name "}}, 200, "个人资料更新成功"},
      {{{"email", " me2@example.com "},
        {"new_password", "abcdef"},
        {"current_password", kPassword}},
       200,
       "个人资料更新成功"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // A new site for each row, so that neither a stored change nor a failed password check carries
    // over into the next.
    Site site;
    site.Add("me", "viewer");
    site.Add("other", "admin");
    const models::User before = site.Load("me");
    Reply r = site.As("me", "PUT", "/users/me", c.body);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    EXPECT_EQ(r.body["message"], c.message);
    const models::User after = site.Load("me");
    if (c.status != 200) {
      // A hash carries a random salt, so even setting the same password again would change it; an
      // equal hash means nothing was written.
      EXPECT_EQ(after.password_hash, before.password_hash);
      EXPECT_EQ(after.email, before.email);
      EXPECT_EQ(after.display_name, before.display_name);
      continue;
    }
    EXPECT_EQ(r.body["data"]["username"], "me");
    EXPECT_EQ(after.role, "viewer");
    // Two rows succeed, and the presence of the display name tells them apart. This one also shows
    // that fields left out of the body keep their values.
    if (c.body.contains("display_name")) {
      EXPECT_EQ(after.display_name, "New Name");
      EXPECT_EQ(after.email, before.email);
      EXPECT_EQ(after.password_hash, before.password_hash);
    } else {
      EXPECT_EQ(after.email, "me2@example.com");
      EXPECT_TRUE(crypto::CheckPassword(after.password_hash, "abcdef"));
    }
  }
}

TEST(UserController, ListFiltersAndPages) {
  Site site;
  site.Add("root", "admin");
  // With root this makes 21 accounts. Even numbers are administrators, so there are 10 viewers;
  // multiples of three are disabled (0, 3, ..., 18), which is 7. The two-digit names make "user1"
  // match user10 to user19 alone; unpadded, it would match user1 as well.
  for (int i = 0; i < 20; ++i)
    site.Add(fmt::format("user{:02d}", i), i % 2 ? "viewer" : "admin", i % 3 != 0);
  struct Case {
    std::string query;
    int64_t total, page, page_size;
    size_t items;
  };
  // Sizes outside 1 to 100 fall back to 15, so page 2 holds 21 - 15 = 6. A negative page becomes
  // 1. The largest page number would overflow a plain offset of (page - 1) * 100 and must still
  // give an empty page. Active administrators are the ten even numbers less 0, 6, 12 and 18, plus
  // root: 7. "Viewer" is matched exactly and finds nothing, whereas the unknown status "Active"
  // filters nothing. %25 is a literal "%" and not a wildcard.
  const std::vector<Case> cases = {
      {"", 21, 1, 15, 15},
      {"?page=2", 21, 2, 15, 6},
      {"?page_size=0", 21, 1, 15, 15},
      {"?page_size=101", 21, 1, 15, 15},
      {"?page_size=100&page=-1", 21, 1, 100, 21},
      {"?page=9223372036854775807&page_size=100", 21, INT64_MAX, 100, 0},
      {"?role=viewer", 10, 1, 15, 10},
      {"?role=Viewer", 0, 1, 15, 0},
      {"?status=disabled", 7, 1, 15, 7},
      {"?status=Active", 21, 1, 15, 15},
      {"?status=active&role=admin", 7, 1, 15, 7},
      {"?keyword=user1", 10, 1, 15, 10},
      {"?keyword=%25", 0, 1, 15, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = site.As("root", "GET", "/users" + c.query);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["data"]["total"], c.total);
    EXPECT_EQ(r.body["data"]["page"], c.page);
    EXPECT_EQ(r.body["data"]["page_size"], c.page_size);
    EXPECT_EQ(r.body["data"]["items"].size(), c.items);
    EXPECT_FALSE(r.body["data"].contains("total_pages"));
  }
}

// ---- The password checks under the sign-in limits ----

TEST(UserController, PasswordChecksAreLimitedLikeSignIn) {
  constexpr const char* kTooMany = "Too many failed attempts, please try again later";
  struct Case {
    std::string method, path;
    bool totp_on;  // the account's two-factor state the route needs
    std::string password_key;
    json rest;  // the other fields of the body
    int wrong_status;
    std::string wrong;  // the answer to a wrong password
    int right_status;
    std::string right;  // the answer once the password passed
  };
  // The first row sets the new password to the old one, so a successful change leaves kPassword
  // valid for the later requests and sign-ins. The two-factor rows send a code that cannot be
  // right: once the password passes, the route goes on to its next refusal, and that different
  // message is the proof that it passed.
  const std::vector<Case> cases = {
      {"PUT",
       "/users/me",
       false,
       "current_password",
       {{"new_password", kPassword}},
       400,
       "原密码输入错误，校验失败",
       200,
       "个人资料更新成功"},
      {"POST",
       "/users/me/2fa/enable",
       false,
       "password",
       {{"code", "abcdef"}},
       401,
       "当前登录密码校验失败",
       400,
       "请先生成二步验证二维码后再验证启用"},
      {"POST",
       "/users/me/2fa/disable",
       true,
       "password",
       {{"code", "abcdef"}},
       401,
       "当前登录密码校验失败",
       400,
       "验证码或恢复码无效"},
      {"POST",
       "/users/me/2fa/recovery-codes",
       true,
       "password",
       {{"code", "abcdef"}},
       401,
       "当前登录密码校验失败",
       400,
       "动态验证码无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Site site;
    site.Add("v", "viewer");
    // The owner signs in from 10.0.0.1 first.
    ASSERT_EQ(site.SignIn("10.0.0.1", "v", kPassword).status, 200);
    if (c.totp_on) {
      ASSERT_OK(site.site_.db().WriteDB().Exec(
          "UPDATE users SET totp_enabled = 1, totp_secret = ? WHERE id = ?",
          "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", site.ids["v"]));
    }
    auto expect = [](const Reply& r, int status, const std::string& message) {
      EXPECT_EQ(r.status, status) << r.body.dump();
      EXPECT_EQ(r.body["message"], message);
    };
    auto send = [&](const std::string& client, const std::string& password) {
      json body = c.rest;
      body[c.password_key] = password;
      return site.AsFrom(client, "v", c.method, c.path, body);
    };

    // Ten wrong passwords from one address refuse its next check, the right
    // password included, and its sign-in too: the counts are shared.
    for (int i = 0; i < 10; ++i) expect(send("10.0.1.1", "wrong"), c.wrong_status, c.wrong);
    expect(send("10.0.1.1", kPassword), 429, kTooMany);
    expect(site.SignIn("10.0.1.1", "v", kPassword), 429, kTooMany);
    // The refusal belongs to the address: another one still gets through. This success does not
    // clear the account's failures, since the twenty needed below are these ten plus ten more.
    expect(send("10.0.1.2", kPassword), c.right_status, c.right);

    // Twenty for the account refuse it from an address it never signed in
    // from, but not from the one it did.
    for (int i = 0; i < 10; ++i) {
      // Ten different addresses with one failure each stay far below the limit for an address, so
      // it is the account's count that reaches 10 + 10 = 20. The twentieth attempt itself still
      // gets the ordinary answer.
      expect(send("10.0.2." + std::to_string(i), "wrong"), c.wrong_status, c.wrong);
    }
    expect(send("10.0.3.1", kPassword), 429, kTooMany);
    expect(site.SignIn("10.0.3.1", "v", kPassword), 429, kTooMany);
    expect(send("10.0.0.1", kPassword), c.right_status, c.right);

    // The window passes.
    site.Advance(15 * 60);
    // The address refused a moment ago is accepted after 900 seconds.
    expect(send("10.0.3.1", kPassword), c.right_status, c.right);
  }
}

// ---- Two-factor enrolment ----

class TwoFactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.Add("root", "admin");
    site_.Add("v", "viewer");
  }
  // Acts as the viewer "v", so the tests on this fixture also show that a read-only account can
  // manage its own second step. An empty path is the status route.
  Reply Me(const std::string& method, const std::string& path, const json& body = nullptr) {
    return site_.As("v", method, "/users/me/2fa" + path, body);
  }
  json Verify(const std::string& code, const std::string& password = kPassword) {
    return {{"password", password}, {"code", code}};
  }
  json Status() { return Me("GET", "").body["data"]; }
  // Setup, then enable at the current time; the plain secret and the codes.
  std::pair<std::string, std::vector<std::string>> Enable() {
    // Enabling spends the code of the current 30-second step. A test that needs another one-time
    // code afterwards has to call Advance(30) first, or the server refuses it as used.
    Reply s = Me("POST", "/setup");
    EXPECT_EQ(s.status, 200) << s.body.dump();
    const std::string secret = s.body["data"]["secret"];
    Reply e = Me("POST", "/enable", Verify(CodeAt(secret, site_.Unix())));
    EXPECT_EQ(e.status, 200) << e.body.dump();
    return {secret, e.body["data"]["recovery_codes"].get<std::vector<std::string>>()};
  }

  Site site_;
};

// Walks one account from off to pending, on, regenerated and off again. The steps depend on each
// other: several checks send a code that was refused or spent earlier, so moving one changes what
// the next should answer.
TEST_F(TwoFactorTest, TheWholeLifeOfTheSecondStep) {
  EXPECT_EQ(Status(), json({{"totp_enabled", false},
                            {"totp_verified_at", nullptr},
                            {"recovery_codes_remaining", 0}}));
  ExpectMessage(Me("POST", "/enable", Verify("123456")), 400, "请先生成二步验证二维码后再验证启用");

  // Setup twice: the second secret replaces the first.
  ASSERT_OK(site_.site_.options().Set("site_title", "  ", true));
  Reply first = Me("POST", "/setup");
  Reply s = Me("POST", "/setup");
  ASSERT_EQ(s.status, 200) << s.body.dump();
  const std::string secret = s.body["data"]["secret"];
  // A title of nothing but spaces counts as unset and gives the default issuer.
  EXPECT_EQ(s.body["data"]["issuer"], "Nabix");
  EXPECT_EQ(s.body["data"]["otpauth_uri"], totp::BuildOTPAuthURI("Nabix", "v", secret));
  const models::User pending = site_.Load("v");
  ASSERT_TRUE(pending.totp_secret.starts_with("enc:"));
  // The stored value is encrypted under the site's signing secret. Setup alone stores the secret
  // but does not switch the second step on.
  EXPECT_EQ(totp::DecryptSecret(testsupport::TestSite::kDefaultSecret, pending.totp_secret).value(),
            secret);
  EXPECT_FALSE(pending.totp_enabled);

  // Kept because codes of this step are sent again after it was spent. The refusals that follow
  // must not spend it: the same code with a wrong password is refused first and then accepted by
  // the enable below.
  const int64_t t0 = site_.Unix();
  ExpectMessage(Me("POST", "/enable", Verify(CodeAt(first.body["data"]["secret"], t0))), 400,
                "动态验证码错误或已过期");
  ExpectMessage(Me("POST", "/enable", Verify(CodeAt(secret, t0), "wrong-password")), 401,
                "当前登录密码校验失败");
  ExpectMessage(Me("POST", "/enable", "not an object"), 400, "参数格式无效");

  Reply e = Me("POST", "/enable", Verify(CodeAt(secret, t0)));
  ASSERT_EQ(e.status, 200) << e.body.dump();
  EXPECT_EQ(e.body["message"], "二步验证已成功开启，请妥善保存一次性备用恢复码");
  EXPECT_EQ(e.body["data"]["totp_enabled"], true);
  const auto codes = e.body["data"]["recovery_codes"].get<std::vector<std::string>>();
  ASSERT_EQ(codes.size(), 8u);
  for (const std::string& c : codes) {
    // Two groups of four, from capitals and digits without I, O, 0 and 1, which are easily
    // misread.
    EXPECT_TRUE(std::regex_match(c, std::regex("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}"))) << c;
  }
  json status = Status();
  EXPECT_EQ(status["totp_enabled"], true);
  EXPECT_EQ(status["recovery_codes_remaining"], 8);
  EXPECT_TRUE(status["totp_verified_at"].is_string());
  // The step is stored so that its code cannot be used twice: 1700000010 / 30 = 56666667.
  EXPECT_EQ(site_.Load("v").totp_last_used_step, totp::TimeStep(t0));

  ExpectMessage(Me("POST", "/setup"), 400, "当前账号已开启二步验证，请先关闭后再重新绑定");
  ExpectMessage(Me("POST", "/enable", Verify(CodeAt(secret, t0))), 400, "二步验证已处于开启状态");

  // The code of the step enable took, and a recovery code, do not
  // regenerate; the next step's code does, and the old codes stop working.
  ExpectMessage(Me("POST", "/recovery-codes", Verify(CodeAt(secret, t0))), 400, "动态验证码无效");
  ExpectMessage(Me("POST", "/recovery-codes", Verify(codes[0])), 400, "动态验证码无效");
  site_.Advance(30);
  ExpectMessage(Me("POST", "/recovery-codes", Verify(CodeAt(secret, site_.Unix()), "nope")), 401,
                "当前登录密码校验失败");
  // The same code as in the request before. A wrong password is refused without spending it.
  Reply g = Me("POST", "/recovery-codes", Verify(CodeAt(secret, site_.Unix())));
  ASSERT_EQ(g.status, 200) << g.body.dump();
  EXPECT_EQ(g.body["message"], "已重新生成备用恢复码，旧恢复码已失效");
  const auto fresh = g.body["data"]["recovery_codes"].get<std::vector<std::string>>();
  ASSERT_EQ(fresh.size(), 8u);
  // Disable does take recovery codes, as shown further down, so this refusal means the old set was
  // replaced.
  ExpectMessage(Me("POST", "/disable", Verify(codes[1])), 400, "验证码或恢复码无效");
  // The step regenerate took is spent for disable too.
  ExpectMessage(Me("POST", "/disable", Verify(CodeAt(secret, site_.Unix()))), 400,
                "验证码或恢复码无效");

  // Disable with a fresh recovery code, lower case and without its hyphen.
  std::string typed = fresh[3];
  // "ABCD-EFGH" has its hyphen at index 4, so the typed form ends up as "abcdefgh".
  typed.erase(4, 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ExpectMessage(Me("POST", "/disable", Verify(typed, "nope")), 401, "当前登录密码校验失败");
  // The wrong password just before did not use the recovery code up, so it still works here.
  ExpectMessage(Me("POST", "/disable", Verify(typed)), 200, "二步验证已关闭");
  EXPECT_EQ(Status(), json({{"totp_enabled", false},
                            {"totp_verified_at", nullptr},
                            {"recovery_codes_remaining", 0}}));
  const models::User off = site_.Load("v");
  // Disabling clears the secret, the recovery codes and the last used step together, so nothing of
  // this enrolment is left for the next one.
  EXPECT_EQ(off.totp_secret, "");
  EXPECT_EQ(off.totp_recovery_codes, "");
  EXPECT_EQ(off.totp_last_used_step, 0);
  ExpectMessage(Me("POST", "/disable", Verify("123456")), 400, "当前账号尚未开启二步验证");
  ExpectMessage(Me("POST", "/recovery-codes", Verify("123456")), 400, "请先开启二步验证");
}

TEST_F(TwoFactorTest, SignInAsksForTheSecondStepAfterEnabling) {
  const auto [secret, codes] = Enable();
  Reply login = site_.Call("POST", "/api/auth/login",
                           json({{"username", "v"}, {"password", kPassword}}).dump(), "");
  ASSERT_EQ(login.status, 200) << login.body.dump();
  // The right password alone now yields a challenge token, which the second request exchanges,
  // together with a code, for a session token.
  EXPECT_EQ(login.body["requires_2fa"], true);
  site_.Advance(30);  // the step enable took is spent
  Reply second = site_.Call("POST", "/api/auth/login/2fa",
                            json({{"challenge_token", login.body["challenge_token"]},
                                  {"code", CodeAt(secret, site_.Unix())}})
                                .dump(),
                            "");
  ASSERT_EQ(second.status, 200) << second.body.dump();
  EXPECT_FALSE(second.body["token"].get<std::string>().empty());
  // The sign-in took that step: disable refuses the same code.
  ExpectMessage(Me("POST", "/disable", Verify(CodeAt(secret, site_.Unix()))), 400,
                "验证码或恢复码无效");
}

TEST_F(TwoFactorTest, OneCodeServesOneRequestEvenWhenTheyRace) {
  const auto [secret, codes] = Enable();
  site_.Advance(30);
  // Computed once, before the threads start, so that the racers send the identical code.
  const std::string code = CodeAt(secret, site_.Unix());
  constexpr int kRacers = 6;
  // Sized up front: each racer writes its own element, nothing is reallocated while they run, and
  // the results are read after the joins.
  std::vector<int> statuses(kRacers);
  std::vector<Reply> replies(kRacers);
  testsupport::Gate gate;
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      // The gate holds the threads until they can be let go together, so that the requests overlap
      // and do not simply run in the order the threads were created.
      gate.Wait();
      replies[i] = Me("POST", "/recovery-codes", Verify(code));
      statuses[i] = replies[i].status;
    });
  }
  gate.Open();
  for (std::thread& t : racers) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), kRacers - 1);

  // A recovery code raced between disable and sign-in is accepted once.
  std::string recovery;
  for (const Reply& r : replies) {
    // The one request that won replaced the codes Enable returned, so a usable recovery code has
    // to come from its reply.
    if (r.status == 200) recovery = r.body["data"]["recovery_codes"][0];
  }
  ASSERT_FALSE(recovery.empty());
  Reply login = site_.Call("POST", "/api/auth/login",
                           json({{"username", "v"}, {"password", kPassword}}).dump(), "");
  // The password step is done before the race, which leaves just the second step to compete with
  // disable for the code.
  const std::string challenge = login.body["challenge_token"];
  int disable_status = 0, sign_in_status = 0;
  testsupport::Gate second_gate;
  std::thread a([&] {
    second_gate.Wait();
    disable_status = Me("POST", "/disable", Verify(recovery)).status;
  });
  std::thread b([&] {
    second_gate.Wait();
    sign_in_status =
        site_
            .Call("POST", "/api/auth/login/2fa",
                  json({{"challenge_token", challenge}, {"code", recovery}}).dump(), "")
            .status;
  });
  second_gate.Open();
  a.join();
  b.join();
  // Either side may win, so the test asks for exactly one success and not for a particular one.
  // Both statuses are read after the joins.
  EXPECT_EQ((disable_status == 200) + (sign_in_status == 200), 1)
      << disable_status << " " << sign_in_status;
}

TEST_F(TwoFactorTest, IssuerAndLogoForTheAuthenticator) {
  struct Case {
    std::string title, logo, site_url, forwarded_proto;
    std::string issuer, expected_logo;
  };
  // The issuer is the trimmed title, or the default when that is empty. A relative logo is joined
  // to site_url without its trailing slashes; with no site_url the address is built from the Host
  // header and the forwarded protocol. "HTTPS" in capitals is not recognised and gives http. A
  // logo that is already a full address stays as it is.
  const std::vector<Case> cases = {
      {" My Site ", "", "", "", "My Site", ""},
      {"", "/logo.png", "https://example.com//", "", "Nabix", "https://example.com/logo.png"},
      {"", "/logo.png", "", "https", "Nabix", "https://admin.example/logo.png"},
      {"", "/logo.png", "", "HTTPS", "Nabix", "http://admin.example/logo.png"},
      {"", "https://cdn.example/l.png", "https://example.com", "", "Nabix",
       "https://cdn.example/l.png"},
  };
  // One account serves all rows, as setup may be repeated while the second step is off. Each row
  // sets all three options, so none keeps a value from the row before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logo + " " + c.site_url + " " + c.forwarded_proto);
    ASSERT_OK(site_.site_.options().Set("site_title", c.title, true));
    ASSERT_OK(site_.site_.options().Set("site_logo", c.logo, true));
    ASSERT_OK(site_.site_.options().Set("site_url", c.site_url, true));
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "admin.example"}};
    if (!c.forwarded_proto.empty()) headers.emplace_back("X-Forwarded-Proto", c.forwarded_proto);
    Reply r = site_.Call("POST", "/api/admin/users/me/2fa/setup", "", site_.tokens["v"], headers);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const json& d = r.body["data"];
    EXPECT_EQ(d["issuer"], c.issuer);
    EXPECT_EQ(d["site_logo"], c.expected_logo);
    // The expected URI is built from the secret in the reply, because each setup makes a new one.
    EXPECT_EQ(d["otpauth_uri"], totp::BuildOTPAuthURI(c.issuer, "v", d["secret"].get<std::string>(),
                                                      c.expected_logo));
  }
}

TEST_F(TwoFactorTest, AnotherSigningSecretCannotDecryptAndAnAdministratorResets) {
  const auto [secret, codes] = Enable();
  // After the signing secret changed, no stored secret can be read.
  const std::string other_secret = "another-signing-secret";
  // A second app over the same database, differing in its signing secret. It plays the server
  // after the secret was changed, while the fixture's own app keeps the old one.
  http::App app;
  http::Group admin =
      app.group("/api/admin",
                {middlewares::JWTMiddleware(other_secret, ReadPoolUserLookup(site_.site_.db()))});
  const middlewares::ClientAddress addresses;
  signin::Limiter limits(site_.site_.db());
  RegisterUserRoutes(admin, {.db = site_.site_.db(),
                             .jwt_secret = other_secret,
                             .limiter = limits,
                             .client_address = addresses,
                             .now = [this] { return site_.Now(); }});
  // The token from Add was signed with the old secret, so this app needs one signed with its own.
  const std::string token =
      middlewares::GenerateScopedToken(
          other_secret,
          {.id = static_cast<uint64_t>(site_.ids["v"]), .username = "v", .role = "viewer"},
          std::chrono::hours(1), middlewares::kScopeFull)
          .value();
  // Moves past the step Enable spent, so the code sent below is a correct and unused one and the
  // failure can come only from decrypting.
  site_.Advance(30);
  for (const char* path : {"/disable", "/recovery-codes"}) {
    http::LocalRequest req;
    req.method = "POST";
    req.target = std::string("/api/admin/users/me/2fa") + path;
    req.body = Verify(CodeAt(secret, site_.Unix())).dump();
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    http::LocalResponse res = app.serve_local(req);
    // An unreadable secret is a server error and not an invalid code, so the user is not told that
    // a correct code was wrong.
    EXPECT_EQ(res.status, 500) << path;
    EXPECT_EQ(json::parse(res.body), json({{"code", 500}, {"message", "解密密钥失败"}})) << path;
  }
  const std::string v = std::to_string(site_.ids["v"]);
  // The reset needs neither the password nor a code of the user, nor the stored secret, which
  // makes it the way out when that can no longer be decrypted.
  ExpectMessage(site_.As("root", "POST", "/users/" + v + "/reset-2fa"), 200,
                "已重置该用户的二步验证");
  EXPECT_EQ(Status()["totp_enabled"], false);
  EXPECT_EQ(site_.Load("v").totp_secret, "");
  // Again, on an account already off.
  ExpectMessage(site_.As("root", "POST", "/users/" + v + "/reset-2fa"), 200,
                "已重置该用户的二步验证");
  // An account whose second step is already off still answers 200; an id without an account does
  // not.
  ExpectMessage(site_.As("root", "POST", "/users/99999/reset-2fa"), 404, "用户未找到");
}

}  // namespace
}  // namespace nabix::admin
