// The "/api/auth" routes through the whole pipeline (serve_local) over a
// real SQLite database: site information, first-run setup, password
// sign-in, the second step with one-time and recovery codes, and "/me".
#include "internal/web/controllers/admin/auth_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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
#include "internal/web/middlewares/auth.h"
#include "tests/support/command.h"
#include "tests/support/expect_ok.h"
#include "tests/support/reply.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::system_clock;

// Signs the tokens and also encrypts stored one-time secrets, so the tests can make both
// themselves and have the routes accept them.
constexpr const char* kSecret = "auth-routes-test-secret";
// 20 bytes in unpadded base32, stored as a plain (not "enc:") secret.
constexpr const char* kTOTPSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
constexpr const char* kTooMany = "Too many failed attempts, please log in again";
constexpr const char* kBadCode = "Invalid verification code or recovery code";
// A fixed moment for tests that move the clock (a step boundary: 1700000010 / 30).
constexpr int64_t kFixedUnix = 1'700'000'010;
// The one proxy the routes trust.
constexpr const char* kProxy = "10.9.9.9";

using nabix::testsupport::RunCommand;
using nabix::testsupport::TestSite;
using testsupport::Reply;

// The shell prints "yes" only if the tool is found, so a value means that it is there. Tests that
// compare with an outside tool skip themselves otherwise.
bool HaveTool(const std::string& name) {
  return RunCommand("command -v " + name + " >/dev/null 2>&1 && echo yes").has_value();
}

// The code of `secret` now, or at `unix_seconds`, as oathtool computes it.
std::string Oathtool(const std::string& secret, std::optional<int64_t> unix_seconds = {}) {
  // An outside implementation computes the code, so the test does not merely compare the project's
  // own code with itself. If the tool fails, the result is an empty string.
  std::string cmd = "oathtool --totp -b ";
  if (unix_seconds) cmd += "-N @" + std::to_string(*unix_seconds) + " ";
  return RunCommand(cmd + "'" + secret + "' 2>/dev/null").value_or("");
}

// A six-digit code that no step of the window around `unix_seconds` has.
std::string WrongCode(const std::string& secret, int64_t unix_seconds) {
  // Gathers the codes of the previous, the current and the next step, which are the ones a sign-in
  // at this moment could match.
  std::set<std::string> window;
  for (int64_t d : {-30, 0, 30})
    window.insert(totp::GenerateTOTP(secret, unix_seconds + d).value());
  for (int i = 0;; ++i) {
    // Candidates run 123456, 131375, 139294 and so on, padded to six digits. At most three codes
    // are taken, so the loop ends by the fourth candidate at the latest.
    std::string code = fmt::format("{:06d}", (123456 + i * 7919) % 1000000);
    if (!window.count(code)) return code;
  }
}

// Requests run in process through Call. The handlers and the sign-in limiter both read the time
// from Now(), so FixClock moves them together, and a test can step over a limit's window without
// waiting.
class AuthRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { app_ = BuildApp(hasher_); }

  // The app goes before the members its services refer to. fixed_unix_, which the clock callback
  // reads, is declared after app_ and would otherwise be destroyed before it.
  void TearDown() override { app_.reset(); }

  // The five routes on a fresh App over this site, hashing on `hasher`.
  std::unique_ptr<http::App> BuildApp(password::Hasher& hasher) {
    // The limiter, the failure counts and the database belong to the fixture, not to the app. A
    // test that builds a second app with another hasher therefore keeps the counts gathered so
    // far.
    auto app = std::make_unique<http::App>();
    http::Group auth = app->group("/api/auth");
    RegisterAuthRoutes(auth, AuthServices{.db = *db_,
                                          .jwt_secret = site_.config().jwt_secret,
                                          .hasher = hasher,
                                          .limiter = limiter_,
                                          .client_address = addresses_,
                                          .second_step_failures = failures_,
                                          .user_lookup = ReadPoolUserLookup(*db_),
                                          .store = store_,
                                          .now = [this] { return Now(); }});
    return app;
  }

  // The handlers' clock: the real time unless a test fixed it.
  system_clock::time_point Now() const {
    // Zero stands for "not fixed", so the clock cannot be fixed to the epoch itself.
    const int64_t fixed = fixed_unix_.load();
    return fixed != 0 ? system_clock::time_point(std::chrono::seconds(fixed)) : system_clock::now();
  }
  int64_t NowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  void FixClock(int64_t unix_seconds) { fixed_unix_ = unix_seconds; }

  Reply Call(const std::string& method, const std::string& target, const std::string& body,
             const std::string& bearer = "", const std::string& client = "127.0.0.1") {
    // The port is arbitrary; tests vary only the address, under which failures are counted. The
    // content type is sent only along with a body, and the bearer header only when a token is
    // given.
    http::LocalRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.remote_addr = client + ":40000";
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
    http::LocalResponse res = app_->serve_local(req);
    return testsupport::ReplyOf(res);
  }
  // A password sign-in from `client`.
  Reply SignIn(const std::string& name, const std::string& password, const std::string& client) {
    return Call("POST", "/api/auth/login",
                json({{"username", name}, {"password", password}}).dump(), "", client);
  }
  // A password sign-in that `peer` forwards for `client`.
  Reply SignInForwarded(const std::string& name, const std::string& password,
                        const std::string& peer, const std::string& client) {
    // The connection comes from `peer`, and `client` appears only in X-Forwarded-For. Whether that
    // header counts is up to the routes' proxy list, which names kProxy alone.
    http::LocalRequest req{.method = "POST", .target = "/api/auth/login"};
    req.body = json({{"username", name}, {"password", password}}).dump();
    req.remote_addr = peer + ":40000";
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("X-Forwarded-For", client);
    http::LocalResponse res = app_->serve_local(req);
    return testsupport::ReplyOf(res);
  }
  Reply Post(const std::string& path, const json& body) {
    return Call("POST", "/api/auth" + path, body.dump());
  }
  Reply Get(const std::string& path, const std::string& bearer = "") {
    return Call("GET", "/api/auth" + path, "", bearer);
  }

  // The defaults describe an active administrator without a second factor, so a test names only
  // what differs.
  struct UserSpec {
    std::string name;
    std::string password = "password123";
    bool active = true;
    bool totp = false;
    std::string secret;
    std::string recovery;
    std::string role = "admin";
  };
  int64_t AddUser(const UserSpec& spec) {
    // Writes the row directly, past the setup route, so no sign-in is recorded for the account and
    // setup's checks on names and passwords do not apply.
    models::User u;
    u.username = spec.name;
    u.password_hash = crypto::HashPassword(spec.password, 4).value();  // low cost: fast tests
    u.email = spec.name + "@example.com";
    u.display_name = "Display " + spec.name;
    u.role = spec.role;
    u.active = spec.active;
    u.totp_enabled = spec.totp;
    u.totp_secret = spec.secret;
    u.totp_recovery_codes = spec.recovery;
    // The insert fills in u.id, which is returned for later lookups.
    EXPECT_OK(db::Create(db_->WriteDB(), u));
    return u.id;
  }
  int64_t Add2FAUser(const std::string& name, std::string recovery = "") {
    return AddUser({.name = name, .totp = true, .secret = kTOTPSecret, .recovery = recovery});
  }
  models::User LoadUser(int64_t id) {
    return db::FindByID<models::User>(db_->ReadDB(), id).value();
  }
  int64_t UserCount() { return db_->ReadDB().QueryInt("SELECT COUNT(*) FROM users").value(); }
  // An assertion in a helper leaves only the helper: the calling test is marked as failed but runs
  // on.
  void Exec(const std::string& sql) { ASSERT_OK(db_->WriteDB().Exec(sql)) << sql; }

  // A password sign-in of a two-factor account; its challenge token.
  std::string Challenge(const std::string& name, const std::string& password = "password123") {
    // Goes through the real sign-in from 127.0.0.1. An account without a second factor gets no
    // challenge, and the result is then an empty string.
    Reply r = Post("/login", {{"username", name}, {"password", password}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body.value("challenge_token", "");
  }
  // A challenge for `id` as a sign-in issues it, but distinct for each `n`:
  // sign-ins of one user within one second get the very same token text.
  std::string DistinctChallenge(int64_t id, const std::string& name, int n) {
    // Shortening the lifetime by n seconds changes the expiry inside the token and with it the
    // text. Failures are also counted per challenge, so tests that need separate counts need
    // separate texts.
    return middlewares::GenerateScopedToken(
               kSecret, {.id = static_cast<uint64_t>(id), .username = name, .role = "admin"},
               middlewares::k2FAPendingLifetime - std::chrono::seconds(n), "2fa_pending")
        .value();
  }
  Reply SecondStep(const std::string& challenge, const std::string& code) {
    return Post("/login/2fa", {{"challenge_token", challenge}, {"code", code}});
  }

  // Declared first and so destroyed last; the two pointers below lead into it.
  TestSite site_{kSecret};
  db::DB* const db_ = &site_.db();
  options::Store* const store_ = &site_.options();
  // The queue has room for more work than the four setups that run at once in one test, so none of
  // them is turned away as busy.
  password::Hasher hasher_{{.threads = 2, .queue_capacity = 16}};
  // Trusts one proxy, which no test but the one of forwarded sign-ins uses.
  const middlewares::ClientAddress addresses_ = middlewares::ClientAddress::Parse({kProxy}).value();
  // Uses the fixture's clock like the handlers do; with the real one, FixClock would not move the
  // sign-in limits.
  signin::Limiter limiter_{*db_, [this] { return Now(); }};
  signin::SecondStepFailures failures_;
  std::unique_ptr<http::App> app_;
  // Atomic, because tests send requests from several threads and each request may read the clock.
  std::atomic<int64_t> fixed_unix_{0};
};

void ExpectFailure(const Reply& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body.dump();
  // Compares the whole body, so an extra key in a refusal fails the test too.
  EXPECT_EQ(r.body, json({{"code", status}, {"message", message}}));
}

// A refusal of the bearer guard, which names its reason too.
void ExpectSessionRefused(const Reply& r, const std::string& message, const std::string& reason) {
  EXPECT_EQ(r.status, 401) << r.body.dump();
  EXPECT_EQ(r.body, json({{"code", 401}, {"message", message}, {"reason", reason}}));
}

json Summary(int64_t id, const std::string& name, const std::string& display,
             const std::string& role, const std::string& email, bool totp) {
  // Replies are compared with this object as a whole, so a further field of the account, such as
  // its password hash, could not slip into a reply unnoticed.
  return {{"id", id},     {"username", name}, {"display_name", display},
          {"role", role}, {"email", email},   {"totp_enabled", totp}};
}

// The claims of a sign-in reply's token, which must be a "full" token of the
// given user valid 72 hours.
void ExpectFullToken(const std::string& token, int64_t id, const std::string& name,
                     const std::string& role) {
  Result<middlewares::JWTClaims> claims = middlewares::ParseToken(kSecret, token);
  ASSERT_OK(claims);
  EXPECT_EQ(claims->user_id, static_cast<uint64_t>(id));
  EXPECT_EQ(claims->username, name);
  EXPECT_EQ(claims->role, role);
  EXPECT_EQ(claims->scope, "full");
  EXPECT_EQ(claims->issuer, "nabix");
  EXPECT_EQ(claims->subject, std::to_string(id));
  // The times are optional and are dereferenced below, so they have to be present first.
  ASSERT_TRUE(claims->expires_at && claims->issued_at && claims->not_before);
  // 72 hours times 3600 seconds.
  EXPECT_EQ(*claims->expires_at - *claims->issued_at, 259200);
  EXPECT_EQ(*claims->not_before, *claims->issued_at);
}

// ---- Site information ----

TEST_F(AuthRoutesTest, SiteInfoReportsTitleLogoAndWhetherSetupIsNeeded) {
  // With an empty database and no options set, the built-in title and an empty logo are reported,
  // and setup is needed.
  EXPECT_EQ(Get("/site-info").body,
            json({{"code", 0},
                  {"data", {{"site_title", "Nabix"}, {"site_logo", ""}, {"needs_setup", true}}}}));

  // The options are stored with their blanks and trimmed when they are reported.
  ASSERT_OK(store_->Set("site_title", "  My Site \n", true));
  ASSERT_OK(store_->Set("site_logo", " /logo.png ", true));
  Reply r = Get("/site-info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"],
            json({{"site_title", "My Site"}, {"site_logo", "/logo.png"}, {"needs_setup", true}}));

  // A title of blanks counts as none and brings the built-in one back, while the logo set before
  // stays. The first account, however it was created, ends the need for setup.
  ASSERT_OK(store_->Set("site_title", "   ", true));
  AddUser({.name = "ann"});
  EXPECT_EQ(Get("/site-info").body["data"],
            json({{"site_title", "Nabix"}, {"site_logo", "/logo.png"}, {"needs_setup", false}}));
}

// ---- First-run setup ----

TEST_F(AuthRoutesTest, SetupCreatesTheTrimmedAdministratorOnceAndSignsItIn) {
  Reply r = Post("/setup", {{"username", " admin "}, {"password", "password123"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(UserCount(), 1);
  const models::User admin = db::From<models::User>(db_->ReadDB()).First().value();
  EXPECT_EQ(admin.username, "admin");
  // Display name and e-mail were not sent; both are derived from the trimmed user name.
  EXPECT_EQ(admin.display_name, "admin");
  EXPECT_EQ(admin.email, "admin@localhost");
  EXPECT_EQ(admin.role, "admin");
  EXPECT_TRUE(admin.active);
  EXPECT_FALSE(admin.totp_enabled);
  // The first seven characters of a bcrypt hash give its variant and cost, here 2b and 10. The low
  // cost of AddUser is for the tests' own accounts only.
  EXPECT_EQ(admin.password_hash.substr(0, 7), "$2b$10$");

  const json user = Summary(admin.id, "admin", "admin", "admin", "admin@localhost", false);
  EXPECT_EQ(r.body, json({{"code", 0},
                          {"message", "Setup completed"},
                          {"token", r.body.value("token", "")},
                          {"user", user}}));
  ExpectFullToken(r.body.value("token", ""), admin.id, "admin", "admin");
  // The token from setup opens a guarded route at once, without a separate sign-in.
  EXPECT_EQ(Get("/me", r.body.value("token", "")).body, json({{"code", 0}, {"data", user}}));

  // A second setup, valid as it is, changes nothing.
  ExpectFailure(Post("/setup", {{"username", "other"}, {"password", "password123"}}), 403,
                "Site setup has already been completed");
  EXPECT_EQ(UserCount(), 1);
  EXPECT_FALSE(Get("/site-info").body["data"]["needs_setup"].get<bool>());

  // Comes last, so that everything before it is checked even where the tool is missing.
  if (!HaveTool("htpasswd")) GTEST_SKIP() << "htpasswd is not installed";
  const fs::path file = site_.dir() / "htpasswd";
  // The "name:hash" line is the tool's own file format, so an independent bcrypt implementation
  // judges the stored hash.
  std::ofstream(file) << "admin:" << admin.password_hash << "\n";
  const std::string check = "htpasswd -vb '" + file.string() + "' admin ";
  EXPECT_TRUE(RunCommand(check + "password123 >/dev/null 2>&1").has_value());
  // A password that differs in its last character must fail, or the success above would prove
  // nothing.
  EXPECT_FALSE(RunCommand(check + "password124 >/dev/null 2>&1").has_value());
}

TEST_F(AuthRoutesTest, SetupRefusesInvalidInputAndCreatesNothing) {
  // No row may succeed, not least because one success would complete the setup and turn the
  // refusals after it into 403.
  const std::string ok_password = "password123";
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::string invalid = "Invalid request body";
  const std::string length = "Username must be between 3 and 64 characters";
  const std::string chars = "Username may only contain letters, digits, ., _, and -";
  const std::string short_pw = "Password must be at least 8 characters";
  const std::string failed = "Failed to initialize admin account";
  // Lengths are taken after trimming, so "  ab \t" counts as 2, and a missing name counts as
  // empty. The limits are tried from just outside: 2 and 65 characters for the name, 7 for the
  // password. The last two rows pass these checks and fail only in hashing, hence the 500.
  const std::vector<Case> cases = {
      {"", 400, invalid},
      {"{\"username\":", 400, invalid},
      {"[\"admin\"]", 400, invalid},
      {R"({"username":"admin","password":"password123"} {})", 400, invalid},
      {json({{"username", 5}, {"password", ok_password}}).dump(), 400, invalid},
      {json({{"username", "admin"}, {"password", true}}).dump(), 400, invalid},
      {json({{"username", "ab"}, {"password", ok_password}}).dump(), 400, length},
      {json({{"username", "  ab \t"}, {"password", ok_password}}).dump(), 400, length},
      {json({{"username", std::string(65, 'a')}, {"password", ok_password}}).dump(), 400, length},
      {json({{"password", ok_password}}).dump(), 400, length},
      // The name is checked before the password.
      {json({{"username", "ab"}, {"password", "x"}}).dump(), 400, length},
      {json({{"username", "ann smith"}, {"password", ok_password}}).dump(), 400, chars},
      {json({{"username", "jürgen"}, {"password", ok_password}}).dump(), 400, chars},
      {json({{"username", "ann/b"}, {"password", ok_password}}).dump(), 400, chars},
      {json({{"username", "admin"}, {"password", "1234567"}}).dump(), 400, short_pw},
      {json({{"username", "admin"}}).dump(), 400, short_pw},
      // bcrypt reads 72 bytes and stops at NUL; such passwords are refused
      // rather than stored as a hash of something shorter.
      {json({{"username", "admin"}, {"password", std::string(73, 'p')}}).dump(), 500, failed},
      {json({{"username", "admin"}, {"password", std::string("password\0tail", 13)}}).dump(), 500,
       failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Call("POST", "/api/auth/setup", c.body);
    ExpectFailure(r, c.status, c.message);
  }
  EXPECT_EQ(UserCount(), 0);
}

TEST_F(AuthRoutesTest, SetupStoresWhatItWasGiven) {
  struct Case {
    json body;
    std::string username;
    std::string password;
    std::string email;
    std::string site_title;  // the option afterwards
  };
  const std::vector<Case> cases = {
      // The password is not trimmed; the e-mail and the title are.
      {{{"username", std::string(64, 'a')}, {"password", "        "}},
       std::string(64, 'a'),
       "        ",
       std::string(64, 'a') + "@localhost",
       "Preset"},
      {{{"username", "Ann.B_c-1"},
        {"password", "password123"},
        {"email", "  ann@example.com "},
        {"site_title", "  My Blog "}},
       "Ann.B_c-1",
       "password123",
       "ann@example.com",
       "My Blog"},
      // Keys match without regard to case; null and unknown keys change
      // nothing; a blank title leaves the option alone.
      {{{"USERNAME", "abc"},
        {"Password", "password123"},
        {"email", nullptr},
        {"site_title", " \t "},
        {"extra", {1, 2}}},
       "abc",
       "password123",
       "abc@localhost",
       "Preset"},
      // 72 bytes is the longest password bcrypt reads whole.
      {{{"username", "max72"}, {"password", std::string(72, 'p')}},
       "max72",
       std::string(72, 'p'),
       "max72@localhost",
       "Preset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // Setup works only while there is no account, so each case starts by removing the one before.
    Exec("DELETE FROM users");
    // A preset title makes it visible when a case leaves the option alone: it then still reads
    // "Preset".
    ASSERT_OK(store_->Set("site_title", "Preset", true));
    Reply r = Post("/setup", c.body);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const models::User u = db::From<models::User>(db_->ReadDB()).First().value();
    EXPECT_EQ(u.username, c.username);
    EXPECT_EQ(u.email, c.email);
    EXPECT_EQ(r.body["user"]["email"], c.email);
    // Checks the hash against the password exactly as sent. A trimmed password of eight blanks
    // would already have been refused as too short.
    EXPECT_TRUE(crypto::CheckPassword(u.password_hash, c.password));
    EXPECT_EQ(store_->GetString("site_title"), c.site_title);
  }
}

TEST_F(AuthRoutesTest, ConcurrentSetupsCreateOneAdministrator) {
  constexpr int kThreads = 4;
  // Each thread writes only its own element, so the vector needs no lock.
  std::vector<int> statuses(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // A simple barrier: the threads spin until the last one has arrived, so that the requests
      // overlap as far as possible.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      statuses[i] =
          Post("/setup", {{"username", "admin" + std::to_string(i)}, {"password", "password123"}})
              .status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  // The losers must be told that setup is done, just like a late caller, and not get a server
  // error from colliding writes.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), kThreads - 1);
  EXPECT_EQ(UserCount(), 1);
}

// ---- Password sign-in ----

TEST_F(AuthRoutesTest, LoginChecksNameThenActiveFlagThenPassword) {
  // A role other than the default shows that the reply and the token carry the account's own role.
  const int64_t alice = AddUser({.name = "alice", .role = "editor"});
  AddUser({.name = "bob", .active = false});
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::string bad = "Invalid username or password";
  const auto creds = [](const std::string& u, const std::string& p) {
    return json({{"username", u}, {"password", p}}).dump();
  };
  // The explicit length 13 keeps the NUL and the "x" behind it inside the string; without it the
  // text would end at the NUL and be the right password. The row with 70 more characters makes 81
  // bytes, beyond the 72 that bcrypt reads.
  const std::vector<Case> cases = {
      {"", 400, "Invalid request body"},
      {"{", 400, "Invalid request body"},
      {json({{"username", {"alice"}}, {"password", "password123"}}).dump(), 400,
       "Invalid request body"},
      {creds("Alice", "password123"), 401, bad},   // exact, case-sensitive match
      {creds(" alice", "password123"), 401, bad},  // not trimmed
      {creds("nobody", "password123"), 401, bad},
      {creds("alice", "password12"), 401, bad},
      {creds("alice", std::string("password123\0x", 13)), 401, bad},  // NUL is never a match
      {creds("alice", "password123" + std::string(70, 'x')), 401, bad},
      // The active flag is checked before the password.
      {creds("bob", "wrong"), 403, "Account is disabled"},
      {creds("bob", "password123"), 403, "Account is disabled"},
  };
  // All rows come from one address. Six of them end in 401, which stays below the ten failures
  // after which the address is refused; four more such rows would make the sign-in below fail with
  // 429.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectFailure(Call("POST", "/api/auth/login", c.body), c.status, c.message);
  }

  const models::User before = LoadUser(alice);
  Reply r = Post("/login", {{"username", "alice"}, {"password", "password123"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body, json({{"code", 0},
                          {"message", "Login successful"},
                          {"token", r.body.value("token", "")},
                          {"user", Summary(alice, "alice", "Display alice", "editor",
                                           "alice@example.com", false)}}));
  ExpectFullToken(r.body.value("token", ""), alice, "alice", "editor");
  EXPECT_EQ(LoadUser(alice).updated_at, before.updated_at);  // a sign-in writes nothing
}

constexpr const char* kTooManySignIns = "Too many failed attempts, please try again later";

TEST_F(AuthRoutesTest, TheEleventhFailedSignInFromOneAddressIsRefused) {
  FixClock(kFixedUnix);
  AddUser({.name = "alice"});
  // Wrong passwords and unknown names count alike.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // Even turns use alice, odd ones a new name each time. No name collects more than five
    // failures, so the refusal below can only come from the address, not from the limit of twenty
    // per name.
    const std::string name = i % 2 == 0 ? "alice" : "nobody" + std::to_string(i);
    ExpectFailure(SignIn(name, "wrong-password", "10.0.0.1"), 401, "Invalid username or password");
  }
  // Refused before any password check, the right password included.
  ExpectFailure(SignIn("alice", "password123", "10.0.0.1"), 429, kTooManySignIns);
  ExpectFailure(SignIn("ghost", "x", "10.0.0.1"), 429, kTooManySignIns);
  // Other addresses are not held back.
  EXPECT_EQ(SignIn("alice", "password123", "10.0.0.2").status, 200);

  // The window lasts 900 seconds from the failures: one second before its end the address is still
  // refused, and at the end it is admitted.
  FixClock(kFixedUnix + 15 * 60 - 1);
  ExpectFailure(SignIn("alice", "password123", "10.0.0.1"), 429, kTooManySignIns);
  FixClock(kFixedUnix + 15 * 60);
  EXPECT_EQ(SignIn("alice", "password123", "10.0.0.1").status, 200);
}

// The limits count the client a trusted proxy vouches for, not the proxy;
// an untrusted peer's header counts for nothing.
TEST_F(AuthRoutesTest, FailuresCountUnderTheClientBehindATrustedProxy) {
  FixClock(kFixedUnix);
  AddUser({.name = "alice"});
  for (int i = 0; i < 10; ++i) {
    ExpectFailure(SignInForwarded("alice", "wrong-password", kProxy, "203.0.113.5"), 401,
                  "Invalid username or password");
  }
  ExpectFailure(SignInForwarded("alice", "password123", kProxy, "203.0.113.5"), 429,
                kTooManySignIns);
  // The same client without the proxy is refused as well: both ways lead to one count.
  ExpectFailure(SignIn("alice", "password123", "203.0.113.5"), 429, kTooManySignIns);
  // The proxy itself has collected no failures, so its other clients still get in.
  EXPECT_EQ(SignInForwarded("alice", "password123", kProxy, "203.0.113.6").status, 200);
  EXPECT_EQ(SignInForwarded("alice", "password123", "10.0.0.7", "203.0.113.5").status, 200);
}

TEST_F(AuthRoutesTest, TwentyFailuresForOneNameRefuseItFromEveryAddress) {
  FixClock(kFixedUnix);
  AddUser({.name = "alice"});
  AddUser({.name = "bob"});
  // A name that does not exist is limited the same way, so the limit tells
  // nothing about which names exist.
  for (const std::string name : {"alice", "ghost"}) {
    SCOPED_TRACE(name);
    for (int i = 0; i < 20; ++i) {
      const std::string client = "10.1." + std::to_string(name.size()) + "." + std::to_string(i);
      ExpectFailure(SignIn(name, "wrong-password", client), 401, "Invalid username or password");
    }
    ExpectFailure(SignIn(name, "password123", "10.9.9.9"), 429, kTooManySignIns);
  }
  // The address that was just refused for the other names still serves bob, so the refusal belongs
  // to the name.
  EXPECT_EQ(SignIn("bob", "password123", "10.9.9.9").status, 200);
  FixClock(kFixedUnix + 15 * 60);
  EXPECT_EQ(SignIn("alice", "password123", "10.9.9.9").status, 200);
}

TEST_F(AuthRoutesTest, OnlyFailedSignInsCountAndASuccessClearsTheAddress) {
  FixClock(kFixedUnix);
  AddUser({.name = "alice"});
  AddUser({.name = "off", .active = false});
  // Successes, unreadable bodies and disabled accounts are no failed guess.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(SignIn("alice", "password123", "10.0.0.1").status, 200);
    EXPECT_EQ(Call("POST", "/api/auth/login", "{", "", "10.0.0.1").status, 400);
    EXPECT_EQ(SignIn("off", "wrong-password", "10.0.0.1").status, 403);
  }
  // Nine failures, a success, nine more: the success cleared the address.
  for (int round = 0; round < 2; ++round) {
    // Nine is one short of the limit. Had the success not cleared the address, the second round
    // would reach the tenth failure on its first turn and get 429 instead of 401 on its second.
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(SignIn("alice", "wrong-password", "10.0.0.1").status, 401);
    }
    EXPECT_EQ(SignIn("alice", "password123", "10.0.0.1").status, 200);
  }
  // But not the name: its 18 failures stand, and two more from anywhere
  // refuse it.
  EXPECT_EQ(SignIn("alice", "wrong-password", "10.0.0.2").status, 401);
  EXPECT_EQ(SignIn("alice", "wrong-password", "10.0.0.3").status, 401);
  // Eighteen failures from the rounds and two from other addresses make twenty for the name, so
  // even a new address with the right password is refused.
  ExpectFailure(SignIn("alice", "password123", "10.0.0.4"), 429, kTooManySignIns);
}

TEST_F(AuthRoutesTest, GuessingAnAccountDoesNotLockOutTheAddressesItSignedInFrom) {
  constexpr int64_t kDay = 24 * 60 * 60;
  FixClock(kFixedUnix);
  AddUser({.name = "alice"});
  Add2FAUser("bob");
  // Uses up the name's limit with twenty failures from twenty addresses. The round and the length
  // of the name go into the address: alice in round 0 comes from 10.100.5.x and bob from
  // 10.100.3.x, so no address gets near its own limit.
  auto guess = [&](const std::string& name, int round) {
    for (int i = 0; i < 20; ++i) {
      const std::string client = fmt::format("10.{}.{}.{}", 100 + round, name.size(), i);
      ExpectFailure(SignIn(name, "wrong-password", client), 401, "Invalid username or password");
    }
  };
  // Full sign-ins: alice's from 10.0.0.1, bob's second step from 10.0.0.9.
  // Bob's password alone from 10.0.0.8 hands out a challenge, no sign-in.
  ASSERT_EQ(SignIn("alice", "password123", "10.0.0.1").status, 200);
  ASSERT_EQ(SignIn("bob", "password123", "10.0.0.8").status, 200);
  // The challenge is fetched from the same address that completes the second step below; it is
  // that completed step which makes the address known.
  const std::string challenge = SignIn("bob", "password123", "10.0.0.9").body["challenge_token"];
  const json step = {{"challenge_token", challenge},
                     {"code", totp::GenerateTOTP(kTOTPSecret, kFixedUnix).value()}};
  ASSERT_EQ(Call("POST", "/api/auth/login/2fa", step.dump(), "", "10.0.0.9").status, 200);

  guess("alice", 0);
  guess("bob", 0);
  struct Case {
    std::string name, client;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"alice", "10.0.0.1", 200},
                                         {"alice", "10.0.0.2", 429},
                                         {"alice", "10.0.0.9", 429},
                                         {"bob", "10.0.0.9", 200},
                                         {"bob", "10.0.0.8", 429}}) {
    SCOPED_TRACE(c.name + " from " + c.client);
    EXPECT_EQ(SignIn(c.name, "password123", c.client).status, c.status);
  }
  // A known address still has its own limit.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(SignIn("alice", "wrong", "10.0.0.1").status, 401);
  ExpectFailure(SignIn("alice", "password123", "10.0.0.1"), 429, kTooManySignIns);

  // A sign-in is remembered for 30 days from its time.
  FixClock(kFixedUnix + 29 * kDay);
  // The earlier guesses have long lapsed, so the name must be driven over its limit again before
  // being let in means anything.
  guess("alice", 1);
  EXPECT_EQ(SignIn("alice", "password123", "10.0.0.1").status, 200);
  // The sign-in on day 29 renewed the memory. Day 59 is 30 days after that one, and there it has
  // run out.
  FixClock(kFixedUnix + 59 * kDay);
  guess("alice", 2);
  ExpectFailure(SignIn("alice", "password123", "10.0.0.1"), 429, kTooManySignIns);
}

TEST_F(AuthRoutesTest, SetupIsASignInToo) {
  FixClock(kFixedUnix);
  Reply setup =
      Call("POST", "/api/auth/setup",
           json({{"username", "root"}, {"password", "password123"}}).dump(), "", "10.0.0.5");
  ASSERT_EQ(setup.status, 200) << setup.body.dump();
  // The replies are not checked; these requests only use up the limit for the name, so that the
  // next two lines tell a known address from an unknown one.
  for (int i = 0; i < 20; ++i) SignIn("root", "wrong-password", "10.1.0." + std::to_string(i));
  EXPECT_EQ(SignIn("root", "password123", "10.0.0.5").status, 200);
  EXPECT_EQ(SignIn("root", "password123", "10.0.0.6").status, 429);
}

TEST_F(AuthRoutesTest, AnAccountRemembersItsNewestHundredAddresses) {
  FixClock(kFixedUnix);
  AddUser({.name = "alice"});
  // 101 addresses, one a second: the first, the oldest, is let go.
  for (int i = 0; i <= 100; ++i) {
    // Moving the clock for each sign-in gives the addresses distinct times, so it is certain which
    // of them is the oldest.
    FixClock(kFixedUnix + i);
    ASSERT_EQ(SignIn("alice", "password123", "10.2.0." + std::to_string(i)).status, 200) << i;
  }
  // Counts by address alone, which is enough because alice is the only account that signs in here.
  auto remembered = [&](const std::string& client) {
    return db_->ReadDB()
        .QueryInt("SELECT COUNT(*) FROM user_sign_ins WHERE ip = ?", client)
        .value();
  };
  EXPECT_EQ(db_->ReadDB().QueryInt("SELECT COUNT(*) FROM user_sign_ins").value(), 100);
  EXPECT_EQ(remembered("10.2.0.0"), 0);
  EXPECT_EQ(remembered("10.2.0.1"), 1);
  // While the name is under its limit, a remembered and a forgotten address behave alike; twenty
  // failures bring out the difference.
  for (int i = 0; i < 20; ++i) SignIn("alice", "wrong-password", "10.3.0." + std::to_string(i));
  EXPECT_EQ(SignIn("alice", "password123", "10.2.0.0").status, 429);
  EXPECT_EQ(SignIn("alice", "password123", "10.2.0.1").status, 200);
}

TEST_F(AuthRoutesTest, AFullHasherAnswers503AtOnceAndCountsNothing) {
  AddUser({.name = "alice"});
  // A hasher that takes no more work is what every caller of a full one
  // meets. Twelve refusals from one address: none counted as a failure, or
  // the last two would be 429.
  password::Hasher stopped({.threads = 1, .queue_capacity = 1});
  ASSERT_OK(stopped.Shutdown(std::chrono::milliseconds(0)));
  // Replaces the fixture's app; the new one hashes only on the stopped hasher but shares the
  // limiter, so a refusal counted by mistake would show.
  app_ = BuildApp(stopped);
  const std::string busy = "Server busy, please retry";
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    ExpectFailure(SignIn("alice", "password123", "10.0.0.1"), 503, busy);
    // An unknown name gets the same answer as a known one, so a busy server does not reveal which
    // names exist.
    ExpectFailure(SignIn("nobody", "password123", "10.0.0.1"), 503, busy);
  }
  // alice exists, so setup is refused before any hashing is tried. Once the accounts are gone, the
  // same request needs the hasher and gets 503.
  ExpectFailure(Post("/setup", {{"username", "admin2"}, {"password", "password123"}}), 403,
                "Site setup has already been completed");
  Exec("DELETE FROM users");
  ExpectFailure(Post("/setup", {{"username", "admin2"}, {"password", "password123"}}), 503, busy);
  EXPECT_EQ(UserCount(), 0);
  app_.reset();  // before `stopped` goes
}

TEST_F(AuthRoutesTest, ASignInWhileTheHasherIsFullIsRefusedAfterTheCheaperAnswers) {
  AddUser({.name = "alice"});
  password::Hasher small({.threads = 1, .queue_capacity = 1});
  app_ = BuildApp(small);
  for (int i = 0; i < 10; ++i) SignIn("alice", "wrong-password", "10.0.0.9");
  std::vector<std::thread> fillers;
  // Starts as many hashes as the hasher takes. Cost 13 means eight times the work of cost 10,
  // which keeps the slots occupied while the requests below run.
  for (std::size_t i = 0; i < small.capacity(); ++i) {
    fillers.emplace_back([&small] { (void)small.Hash("password123", 13); });
  }
  while (!small.Full()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string busy = "Server busy, please retry";
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    ExpectFailure(SignIn("alice", "password123", "10.0.0.1"), 503, busy);
    ExpectFailure(SignIn("nobody", "password123", "10.0.0.1"), 503, busy);
  }
  // An unreadable body and a blocked address still get their own answers.
  ExpectFailure(Call("POST", "/api/auth/login", "{", "", "10.0.0.1"), 400, "Invalid request body");
  ExpectFailure(SignIn("alice", "password123", "10.0.0.9"), 429, kTooManySignIns);
  // If this fails, a slot came free too early, and the 503 answers above depended on timing.
  EXPECT_TRUE(small.Full());  // all of the above came before a slot freed
  // Waits for the long hashes to finish, so that the sign-in below finds a free hasher.
  for (auto& t : fillers) t.join();
  // The refusals counted nothing against 10.0.0.1, and a free hasher signs in.
  EXPECT_EQ(SignIn("alice", "password123", "10.0.0.1").status, 200);
  app_.reset();  // before `small` goes
}

// ---- Second sign-in step ----

TEST_F(AuthRoutesTest, OathtoolCodeCompletesTheSecondStepOnce) {
  if (!HaveTool("oathtool")) GTEST_SKIP() << "oathtool is not installed";
  // The same secret is stored once plain and once encrypted, and the routes have to handle both
  // forms.
  const std::string encrypted = totp::EncryptSecret(kSecret, kTOTPSecret).value();
  for (const std::string& stored : {std::string(kTOTPSecret), encrypted}) {
    SCOPED_TRACE(stored);
    Exec("DELETE FROM users");
    const int64_t id = AddUser({.name = "carol", .totp = true, .secret = stored});

    Reply login = Post("/login", {{"username", "carol"}, {"password", "password123"}});
    ASSERT_EQ(login.status, 200);
    const std::string challenge = login.body.value("challenge_token", "");
    EXPECT_EQ(login.body, json({{"code", 0},
                                {"message", "Two-factor authentication required"},
                                {"requires_2fa", true},
                                {"challenge_token", challenge}}));
    // The challenge is a signed token too, but it must not open a route that asks for a full
    // session.
    ExpectSessionRefused(Get("/me", challenge), "Full admin authentication required",
                         "limited_token");

    const std::string code = Oathtool(kTOTPSecret);
    ASSERT_EQ(code.size(), 6u);
    Reply r = SecondStep(challenge, code);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body, json({{"code", 0},
                            {"message", "Login successful"},
                            {"token", r.body.value("token", "")},
                            {"user", Summary(id, "carol", "Display carol", "admin",
                                             "carol@example.com", true)}}));
    ExpectFullToken(r.body.value("token", ""), id, "carol", "admin");
    const int64_t step = LoadUser(id).totp_last_used_step;
    // A code from a neighbouring step is accepted as well, and the clock may enter a new step
    // during the test, so the recorded step may differ from the current one by one.
    EXPECT_LE(std::abs(step - NowUnix() / 30), 1);

    // The same code is refused, with this challenge and with a new one.
    ExpectFailure(SecondStep(challenge, code), 401, kBadCode);
    // The step is remembered with the account, not with the challenge, so a new sign-in does not
    // make the code valid again.
    ExpectFailure(SecondStep(Challenge("carol"), code), 401, kBadCode);
    EXPECT_EQ(LoadUser(id).totp_last_used_step, step);
  }
}

TEST_F(AuthRoutesTest, FiveFailuresLockTheChallengeAndTheUserUntilTheWindowPasses) {
  if (!HaveTool("oathtool")) GTEST_SKIP() << "oathtool is not installed";
  FixClock(kFixedUnix);
  const int64_t carol = Add2FAUser("carol");
  const int64_t dave = Add2FAUser("dave");
  // Wrong for the neighbouring steps as well, so none of the five attempts can succeed by chance.
  const std::string wrong = WrongCode(kTOTPSecret, kFixedUnix);

  const std::string first = Challenge("carol");
  for (int i = 0; i < 5; ++i) ExpectFailure(SecondStep(first, wrong), 401, kBadCode);
  const std::string right = Oathtool(kTOTPSecret, kFixedUnix);
  // The code is right, but the count is checked first, and the account's step stays unused.
  ExpectFailure(SecondStep(first, right), 429, kTooMany);
  // A whitespace variant of the blocked challenge does not parse, so it gets
  // no fresh count either.
  ExpectFailure(SecondStep(" " + first, right), 401, "Invalid or expired 2FA challenge");

  // A new challenge starts a fresh count, but the user stays locked; other
  // users do not.
  const std::string second = DistinctChallenge(carol, "carol", 1);
  // Two equal texts would share one count, and the next check would then show the block on the
  // challenge instead of the one on the user.
  ASSERT_NE(second, first);
  ExpectFailure(SecondStep(second, right), 429, kTooMany);
  // dave has the same secret and thus the same code. It works for him, because failures and used
  // steps are kept per account.
  EXPECT_EQ(SecondStep(Challenge("dave"), right).status, 200);
  EXPECT_EQ(LoadUser(carol).totp_last_used_step, 0);

  FixClock(kFixedUnix + 15 * 60 - 1);
  // The code has to belong to the moved clock; an old one would be refused for its own sake and
  // say nothing about the lock.
  const std::string later = Oathtool(kTOTPSecret, kFixedUnix + 15 * 60 - 1);
  ExpectFailure(SecondStep(second, later), 429, kTooMany);

  FixClock(kFixedUnix + 15 * 60);
  Reply r = SecondStep(second, Oathtool(kTOTPSecret, kFixedUnix + 15 * 60));
  EXPECT_EQ(r.status, 200) << r.body.dump();
  ExpectFullToken(r.body.value("token", ""), carol, "carol", "admin");
  // The first challenge keeps its own count until it expires.
  ExpectFailure(SecondStep(first, Oathtool(kTOTPSecret, kFixedUnix + 15 * 60 + 30)), 429, kTooMany);
  // 1700000010 / 30 is 56666667 without a remainder, the step that dave's code belonged to.
  EXPECT_EQ(LoadUser(dave).totp_last_used_step, kFixedUnix / 30);
}

TEST_F(AuthRoutesTest, ASuccessfulStepClearsTheUsersFailures) {
  FixClock(kFixedUnix);
  const int64_t id = Add2FAUser("carol");
  const std::string wrong = WrongCode(kTOTPSecret, kFixedUnix);
  // Three rounds of four make twelve failures, more than twice the limit of five, so the later
  // rounds pass only because each success clears the user's count.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string challenge = Challenge("carol");
    for (int i = 0; i < 4; ++i) ExpectFailure(SecondStep(challenge, wrong), 401, kBadCode);
    // The next unused step: one step per round, all within the window.
    const int64_t step = kFixedUnix / 30 - 1 + round;
    // A time-based code is the counter-based code for the step number, so the test can ask for a
    // given step without moving the clock.
    Reply r = SecondStep(challenge, totp::GenerateHOTP(kTOTPSecret, step).value());
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(LoadUser(id).totp_last_used_step, step);
  }
}

TEST_F(AuthRoutesTest, RecoveryCodeSignsInOnceAndLeavesTheList) {
  totp::RecoveryCodes codes = totp::GenerateRecoveryCodes().value();
  const int64_t id = Add2FAUser("carol", totp::FormatRecoveryHashes(codes.hashes));

  // Typed in lower case without its hyphen.
  std::string typed = codes.codes[3];
  // Removes the hyphen after the first four characters.
  typed.erase(4, 1);
  // tolower is defined only for values of unsigned char, hence the inner cast.
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Reply r = SecondStep(Challenge("carol"), " " + typed + " ");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ExpectFullToken(r.body.value("token", ""), id, "carol", "admin");

  // The account stores hashes only, in the order of the codes. Using code 3 must remove entry 3
  // and leave the others in place.
  std::vector<std::string> expected = codes.hashes;
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(totp::ParseRecoveryHashes(LoadUser(id).totp_recovery_codes), expected);

  // This time the code is typed in its original form; it is gone all the same, and the failed
  // attempt does not change the list.
  ExpectFailure(SecondStep(Challenge("carol"), codes.codes[3]), 401, kBadCode);
  EXPECT_EQ(totp::ParseRecoveryHashes(LoadUser(id).totp_recovery_codes), expected);

  EXPECT_EQ(SecondStep(Challenge("carol"), codes.codes[0]).status, 200);
  expected.erase(expected.begin());
  EXPECT_EQ(totp::ParseRecoveryHashes(LoadUser(id).totp_recovery_codes), expected);
}

TEST_F(AuthRoutesTest, RacingUsesOfOneCodeSucceedOnce) {
  FixClock(kFixedUnix);
  totp::RecoveryCodes codes = totp::GenerateRecoveryCodes().value();
  const int64_t id = Add2FAUser("carol", totp::FormatRecoveryHashes(codes.hashes));
  const std::string totp_code = totp::GenerateTOTP(kTOTPSecret, kFixedUnix).value();
  for (const std::string& code : {totp_code, codes.codes[5]}) {
    SCOPED_TRACE(code);
    constexpr int kThreads = 8;
    std::vector<std::string> challenges;
    // Each thread gets its own challenge, so the requests compete only for the code and the
    // account and not for one challenge's count.
    for (int i = 0; i < kThreads; ++i) challenges.push_back(DistinctChallenge(id, "carol", i));
    std::vector<int> statuses(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Holds the threads back until all eight are running, so that several requests can find
        // the code unused before one of them takes it.
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        statuses[i] = SecondStep(challenges[i], code).status;
      });
    }
    for (auto& t : threads) t.join();
    // The losers fail, and from the fifth failure on the user is locked.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    // Which losers get 401 and which 429 depends on timing, so only their sum is fixed: seven.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401) +
                  std::count(statuses.begin(), statuses.end(), 429),
              kThreads - 1);
    // The losers of the first race may have locked the user; without the jump the recovery code
    // could be refused for that reason alone.
    FixClock(kFixedUnix + 15 * 60);  // past the user's failure window
  }
  // Only the second race used a recovery code, so one entry has gone and seven are left.
  EXPECT_EQ(totp::ParseRecoveryHashes(LoadUser(id).totp_recovery_codes).size(), 7u);
}

TEST_F(AuthRoutesTest, AFailedConsumeWriteAnswers500AndSignsNobodyIn) {
  FixClock(kFixedUnix);
  totp::RecoveryCodes codes = totp::GenerateRecoveryCodes().value();
  const std::string stored = totp::FormatRecoveryHashes(codes.hashes);
  const int64_t id = Add2FAUser("carol", stored);
  const std::string totp_code = totp::GenerateTOTP(kTOTPSecret, kFixedUnix).value();
  for (const std::string& code : {totp_code, codes.codes[1]}) {
    SCOPED_TRACE(code);
    // Fetched before the trigger exists; only the update that marks the code as used is meant to
    // fail.
    const std::string challenge = Challenge("carol");
    Exec(
        "CREATE TRIGGER refuse_user_updates BEFORE UPDATE ON users "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // More than five times: a server fault is not a failed guess.
    for (int i = 0; i < 6; ++i)
      ExpectFailure(SecondStep(challenge, code), 500, "Failed to update 2FA state");
    // The refused update leaves no trace: the list of codes and the last used step are as before.
    EXPECT_EQ(LoadUser(id).totp_recovery_codes, stored);
    EXPECT_EQ(LoadUser(id).totp_last_used_step, 0);
    Exec("DROP TRIGGER refuse_user_updates");
    // The code is still unused, and the challenge still counts nothing.
    EXPECT_EQ(SecondStep(challenge, code).status, 200);
    // The next pass checks again that the step is 0, so the step used in this one has to be taken
    // back.
    Exec("UPDATE users SET totp_last_used_step = 0");
  }
}

TEST_F(AuthRoutesTest, SecondStepFailureTable) {
  const int64_t carol = Add2FAUser("carol");
  const int64_t off = AddUser({.name = "off"});
  const int64_t gone = Add2FAUser("gone");
  const int64_t disabled = Add2FAUser("disabled");
  // The secret is encrypted under a key other than the site's, so the account looks complete until
  // the route tries to read the secret.
  const int64_t broken =
      AddUser({.name = "broken",
               .totp = true,
               .secret = totp::EncryptSecret("another secret", kTOTPSecret).value()});
  // Deleted only after its id is known, so the challenge made for it below is valid but leads to
  // no account.
  Exec("DELETE FROM users WHERE id = " + std::to_string(gone));
  Exec("UPDATE users SET active = 0 WHERE id = " + std::to_string(disabled));

  // The defaults make a challenge that the route accepts; each bad row changes one property: the
  // signing secret, the lifetime or the scope.
  const auto pending = [](int64_t id, const std::string& secret = kSecret,
                          std::chrono::seconds lifetime = std::chrono::minutes(5),
                          const std::string& scope = "2fa_pending") {
    return middlewares::GenerateScopedToken(
               secret, {.id = static_cast<uint64_t>(id), .username = "u", .role = "admin"},
               lifetime, scope)
        .value();
  };
  const std::string required = "Challenge token and verification code are required";
  const std::string bad_challenge = "Invalid or expired 2FA challenge";
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const auto step = [](const std::string& challenge, const std::string& code) {
    return json({{"challenge_token", challenge}, {"code", code}}).dump();
  };
  // The rows follow the order of the checks: both fields present, the challenge valid, the account
  // found, active and with a second factor, and last its secret readable. The code "123456" is
  // never compared in them.
  const std::vector<Case> cases = {
      {"", 400, required},
      {"{\"code\":", 400, required},
      {json({{"challenge_token", 1}, {"code", "123456"}}).dump(), 400, required},
      {json({{"code", "123456"}}).dump(), 400, required},
      {step(" \t", "123456"), 400, required},
      {step(pending(carol), "  "), 400, required},
      {step("not-a-token", "123456"), 401, bad_challenge},
      {step(pending(carol, "other secret"), "123456"), 401, bad_challenge},
      {step(pending(carol, kSecret, std::chrono::seconds(-1)), "123456"), 401, bad_challenge},
      {step(pending(carol, kSecret, std::chrono::hours(72), "full"), "123456"), 401, bad_challenge},
      {step(pending(carol, kSecret, std::chrono::minutes(5), ""), "123456"), 401, bad_challenge},
      {step(pending(gone), "123456"), 401, "User not found"},
      {step(pending(disabled), "123456"), 403, "Account is disabled"},
      {step(pending(off), "123456"), 400, "Two-factor authentication is not enabled"},
      {step(pending(broken), "123456"), 500, "Failed to decrypt 2FA secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectFailure(Call("POST", "/api/auth/login/2fa", c.body), c.status, c.message);
  }

  // A full token sent as the challenge is refused, and never counted.
  const std::string full = pending(carol, kSecret, std::chrono::hours(72), "full");
  // Seven attempts are more than the five that lock a challenge, yet the answer stays 401 and
  // never becomes 429.
  for (int i = 0; i < 7; ++i) ExpectFailure(SecondStep(full, "123456"), 401, bad_challenge);
  // Nor do refusals before the code check count against the user.
  const std::string challenge = pending(carol);
  // Several rows above used carol's id; a right code still signs her in, so they left no count
  // behind.
  EXPECT_EQ(SecondStep(challenge, totp::GenerateTOTP(kTOTPSecret, NowUnix()).value()).status, 200);
}

// ---- The signed-in account ----

TEST_F(AuthRoutesTest, MeAnswersTheAccountBehindAFullToken) {
  const int64_t id = AddUser({.name = "ann", .role = "viewer"});
  ExpectSessionRefused(Get("/me"), "Missing authorization header", "unauthenticated");
  // Signs in by password, since only a full token opens this route; a viewer may read the account
  // as well.
  const std::string token =
      Post("/login", {{"username", "ann"}, {"password", "password123"}}).body.value("token", "");
  EXPECT_EQ(
      Get("/me", token).body,
      json({{"code", 0},
            {"data", Summary(id, "ann", "Display ann", "viewer", "ann@example.com", false)}}));
  // The account's current row, not the token's copy.
  Exec("UPDATE users SET display_name = 'Ann B' WHERE id = " + std::to_string(id));
  // The token was issued before the change and is still in use, so the new name can only come from
  // the database.
  EXPECT_EQ(Get("/me", token).body["data"]["display_name"], "Ann B");
}

}  // namespace
}  // namespace nabix::admin
