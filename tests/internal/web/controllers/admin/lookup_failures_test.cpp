// The lookups of the account, media, custom-endpoint and sign-in routes
// answer their not-found reply only for a missing row: a read that fails for
// any other reason is the server's failure, answered 500 with the
// operation's failure message and logged. The read pool is closed to make
// the reads fail; the bearer guards here check accounts on the write
// connection, so that only the handlers' own reads meet the closed pool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/auth/password/hasher.h"
#include "internal/auth/signin/limiter.h"
#include "internal/auth/signin/second_step_failures.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/http/server.h"
#include "internal/web/controllers/admin/auth_controller.h"
#include "internal/web/controllers/admin/custom_api_controller.h"
#include "internal/web/controllers/admin/media_controller.h"
#include "internal/web/controllers/admin/user_controller.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/middlewares/real_ip.h"
#include "tests/support/admin_group.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

using nlohmann::json;
using testsupport::Reply;

constexpr const char* kInternal = "Internal server error";

// SetUp stores two administrators, one media row and one custom API, then registers the sign-in
// and administration routes on one app. Both tests send a table of cases through Call and check
// the replies with Expect; they differ in whether the rows are absent or the read pool is closed.
class LookupFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first account makes the calls and the second is the one acted upon, so the cases on
    // another user's account do not target the caller's own.
    root_ = testsupport::AddAccount(site_, "root", "admin", &root_id_);
    testsupport::AddAccount(site_, "other", "admin", &other_id_);
    models::Media media{.file_name = "a.png", .file_path = "/uploads/images/a.png"};
    ASSERT_OK(db::Create(site_.db().WriteDB(), media));
    media_id_ = media.id;
    models::CustomAPI api{.path = "/api/x", .content_type = "text/plain", .body = "x"};
    ASSERT_OK(db::Create(site_.db().WriteDB(), api));
    api_id_ = api.id;

    db::DB& database = site_.db();
    // The lookup returns nothing both for a missing row and for a failed read. It holds a
    // reference to the database, which stays valid because site_ is declared before app_ and so
    // outlives it.
    const middlewares::UserLookup accounts =
        [&database](uint64_t id) -> std::optional<middlewares::UserInfo> {
      auto u = db::FindByID<models::User>(database.WriteDB(), static_cast<int64_t>(id));
      if (!u.ok()) return std::nullopt;
      return middlewares::UserInfo{static_cast<uint64_t>(u->id), u->role, u->active};
    };
    const std::string& secret = site_.config().jwt_secret;
    // This group has no middleware of its own, since signing in must work without a token; the
    // routes get the account lookup among their settings instead.
    http::Group auth = app_.group("/api/auth");
    RegisterAuthRoutes(auth, {.db = database,
                              .jwt_secret = secret,
                              .hasher = hasher_,
                              .limiter = limiter_,
                              .client_address = addresses_,
                              .second_step_failures = failures_,
                              .user_lookup = accounts});
    http::Group admin = app_.group(
        "/api/admin", {middlewares::JWTMiddleware(secret, accounts), middlewares::ReadOnlyGuard()});
    RegisterUserRoutes(
        admin,
        {.db = database, .jwt_secret = secret, .limiter = limiter_, .client_address = addresses_});
    RegisterMediaRoutes(admin, {.db = database, .upload_dir = site_.config().upload_dir});
    RegisterCustomAPIRoutes(admin, {.db = database});
  }

  // A second-step challenge for the account `id`, as a password sign-in
  // hands it out.
  std::string Challenge(int64_t id) {
    // The username and role are fixed whatever the id. Challenge(999) is therefore a properly
    // signed token for an account with no row, which leaves the outcome to the handler's lookup.
    return middlewares::GenerateScopedToken(
               site_.config().jwt_secret,
               {.id = static_cast<uint64_t>(id), .username = "root", .role = "admin"},
               middlewares::k2FAPendingLifetime, middlewares::kScope2FAPending)
        .value();
  }

  Reply Call(const std::string& method, const std::string& target, const json& body) {
    // The prefix covers both sign-in steps, which are sent without a token, while /api/auth/me
    // still gets one.
    const std::string token = target.starts_with("/api/auth/login") ? "" : root_;
    // A null body is sent as no body at all, whereas json::object() is sent as "{}".
    return testsupport::ReplyOf(app_.serve_local(
        testsupport::AdminRequest(method, target, body.is_null() ? "" : body.dump(), token)));
  }

  std::string Users(int64_t id, const std::string& rest = "") {
    return "/api/admin/users/" + std::to_string(id) + rest;
  }

  // Declared first, the capture is in place before the site is built and is destroyed last.
  testsupport::LogCapture log_;
  testsupport::TestSite site_;
  password::Hasher hasher_{{.threads = 1, .queue_capacity = 4}};
  const middlewares::ClientAddress addresses_;
  signin::Limiter limiter_{site_.db()};
  signin::SecondStepFailures failures_;
  http::App app_;
  std::string root_;
  int64_t root_id_ = 0, other_id_ = 0, media_id_ = 0, api_id_ = 0;
};

// One request with its expected answer. The status is expected twice, as the HTTP status and as
// "code" in the body.
struct Case {
  std::string method, target;
  json body;
  int status;
  std::string message;
  bool with_cause = false;  // the answer names the cause in "error"
  std::string log = "";     // the line a failure logs
};

void Expect(const Reply& r, const Case& c) {
  EXPECT_EQ(r.status, c.status) << r.raw;
  // A reply without "code" reads as -1 and fails the comparison instead of throwing.
  EXPECT_EQ(r.body.value("code", -1), c.status) << r.raw;
  EXPECT_EQ(r.Message(), c.message) << r.raw;
  // This is checked both ways: an "error" that appears where none is expected fails the case too.
  EXPECT_EQ(r.body.contains("error"), c.with_cause) << r.raw;
}

TEST_F(LookupFailureTest, AMissingRowAnswersNotFound) {
  const std::string step = json{{"challenge_token", Challenge(999)}, {"code", "123456"}}.dump();
  // No row has the id 999. The two sign-in cases answer 401 where the others answer 404, and an
  // unknown username gets the general message about username or password.
  const std::vector<Case> cases = {
      {"GET", Users(999), nullptr, 404, "用户未找到"},
      {"PUT", Users(999), json::object(), 404, "用户未找到"},
      {"DELETE", Users(999), nullptr, 404, "用户未找到"},
      {"POST", Users(999, "/toggle-status"), nullptr, 404, "用户未找到"},
      {"POST", Users(999, "/reset-2fa"), nullptr, 404, "用户未找到"},
      {"PUT", "/api/admin/media/999", json{{"file_name", "b"}}, 404, "Media not found"},
      {"DELETE", "/api/admin/media/999", nullptr, 404, "Media not found"},
      {"PUT", "/api/admin/custom-apis/999", json::object(), 404, "Custom API not found"},
      {"POST", "/api/auth/login", json{{"username", "nobody"}, {"password", "password123"}}, 401,
       "Invalid username or password"},
      {"POST", "/api/auth/login/2fa", json::parse(step), 401, "User not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Expect(Call(c.method, c.target, c.body), c);
  }
  // The log lines expected for failed reads in the next test contain "failed:", so a count of zero
  // shows that a missing row is not logged as a failure.
  EXPECT_EQ(log_.Count("failed:"), 0);
}

TEST_F(LookupFailureTest, AFailedReadAnswers500AndIsLogged) {
  // The lines differ by the controller's tag; those for media and custom APIs also name the id.
  const std::string users_log = "[Users] Reading an account failed: sql: database is closed";
  const std::string auth_log = "[Auth] Reading an account failed: sql: database is closed";
  const std::string media_log =
      "[Media] Reading media " + std::to_string(media_id_) + " failed: sql: database is closed";
  const std::string api_log = "[CustomAPI] Reading custom API " + std::to_string(api_id_) +
                              " failed: sql: database is closed";
  // The three two-step routes that need a body share this one, which has both a password and a
  // code.
  const json check = {{"password", "x"}, {"code", "123456"}};
  // The targets name rows that exist, so a not-found answer here would be false. The "me" routes
  // are included because their handlers read the caller's account again after the guard has
  // already found it. Routes with no failure message of their own answer with kInternal.
  const std::vector<Case> cases = {
      {"GET", "/api/admin/users/me", nullptr, 500, kInternal, false, users_log},
      {"PUT", "/api/admin/users/me", json::object(), 500, "保存个人资料失败", true, users_log},
      {"GET", "/api/admin/users/me/2fa", nullptr, 500, kInternal, false, users_log},
      {"POST", "/api/admin/users/me/2fa/setup", nullptr, 500, "保存临时密钥失败", false, users_log},
      {"POST", "/api/admin/users/me/2fa/enable", check, 500, "启用二步验证失败", false, users_log},
      {"POST", "/api/admin/users/me/2fa/disable", check, 500, "关闭二步验证失败", false, users_log},
      {"POST", "/api/admin/users/me/2fa/recovery-codes", check, 500, "保存恢复码失败", false,
       users_log},
      {"GET", Users(other_id_), nullptr, 500, kInternal, false, users_log},
      {"PUT", Users(other_id_), json::object(), 500, "保存用户资料失败", true, users_log},
      {"DELETE", Users(other_id_), nullptr, 500, "删除用户失败", true, users_log},
      {"POST", Users(other_id_, "/toggle-status"), nullptr, 500, "更新状态失败", true, users_log},
      {"POST", Users(other_id_, "/reset-2fa"), nullptr, 500, "重置二步验证失败", false, users_log},
      {"PUT", "/api/admin/media/" + std::to_string(media_id_), json{{"file_name", "b"}}, 500,
       "Failed to update media record", true, media_log},
      {"DELETE", "/api/admin/media/" + std::to_string(media_id_), nullptr, 500,
       "Failed to delete media record", true, media_log},
      {"PUT", "/api/admin/custom-apis/" + std::to_string(api_id_), json::object(), 500,
       "Failed to update custom API", false, api_log},
      {"POST", "/api/auth/login", json{{"username", "root"}, {"password", "x"}}, 500, kInternal,
       false, auth_log},
      {"POST", "/api/auth/login/2fa",
       json{{"challenge_token", Challenge(root_id_)}, {"code", "123456"}}, 500, kInternal, false,
       auth_log},
      {"GET", "/api/auth/me", nullptr, 500, kInternal, false, auth_log},
  };
  // The pool is closed after the rows and the case table are ready and is not reopened; the next
  // test starts with a site of its own.
  ASSERT_OK(site_.db().ReadDB().Close());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Clearing before each request ties the count of 1 to that request, so a failure that is
    // logged twice, or not at all, fails its own case.
    log_.Clear();
    Expect(Call(c.method, c.target, c.body), c);
    EXPECT_EQ(log_.Count(c.log), 1);
  }
  // Nothing was changed or removed on the way.
  auto rows = db::From<models::User>(site_.db().WriteDB()).Count();
  ASSERT_OK(rows);
  // Both accounts from SetUp are still there in spite of the DELETE. This count and the media
  // lookup use the write connection, as the read pool is closed by now.
  EXPECT_EQ(*rows, 2);
  EXPECT_OK(db::FindByID<models::Media>(site_.db().WriteDB(), media_id_));
}

}  // namespace
}  // namespace nabix::admin
