/*
 * Checks the admin access tokens and the HTTP guards that rely on them, in two layers. The token
 * tests sign or forge JWTs with Mint and Payload, then compare what GenerateScopedToken and
 * ParseToken do with exact text, error messages and clock values. The guard tests send requests
 * through an http::App whose admin group runs JWTMiddleware, then ReadOnlyGuard, then RequireRole
 * on one sub-group, and read status and JSON body back. Tokens and accounts come from separate
 * helpers, so a test can make a validly signed token disagree with the account it names.
 */
#include "internal/web/middlewares/auth.h"
#include "tests/support/base64url.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/http/server.h"

namespace nabix::middlewares {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Shared by Mint, Token and the middleware in SetUp, so a token signed with the default argument
// verifies everywhere. The OpenSSL test puts it unquoted on a shell command line, so it must hold
// no characters the shell treats specially.
constexpr std::string_view kSecret = "test-signing-secret";

using nabix::test_support::Base64URL;

// Deliberately lenient decoder for looking inside tokens. It reports no errors: a character
// outside the alphabet counts as 63, just like '_', and leftover bits at the end are dropped.
// TamperedPartsFail depends on that leniency to show that two different signature texts decode to
// the same bytes.
std::string B64URLDecode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
                                   : 63;
    // Each character adds six bits at the low end. High bits that fall off the 32-bit value have
    // already been written out, because at most 12 bits are ever pending.
    acc = acc << 6 | v;
    bits += 6;
    // A byte goes out as soon as eight bits are waiting. For "YW4" the values are 24, 22 and 56:
    // after the second character 12 bits are held, 'a' is written and 4 stay; the third makes 10,
    // 'n' is written and the last 2 are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += char(acc >> bits & 0xff);
    }
  }
  return out;
}

// A token with any header and payload text, signed with `md` (null: the
// signature part is `raw_signature`).
std::string Mint(std::string_view header, std::string_view payload,
                 std::string_view secret = kSecret, const EVP_MD* md = EVP_sha256(),
                 std::string_view raw_signature = "") {
  // The signature covers the encoded text of both parts with the dot between them, not the raw
  // JSON, so the same claims in another key order or spacing give a different signature.
  std::string input = Base64URL(header) + "." + Base64URL(payload);
  // The raw signature is appended without encoding, so the caller must pass text that is already
  // base64url. The trailing dot stays even when that text is empty, which keeps the token at three
  // segments.
  if (md == nullptr) return input + "." + std::string(raw_signature);
  // Sized for the largest digest, while HMAC writes the real length to len: 32 bytes for SHA-256,
  // 64 for SHA-512. Only that many bytes are encoded below.
  unsigned char sig[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), sig, &len);
  return input + "." + Base64URL(std::string_view(reinterpret_cast<char*>(sig), len));
}

// Whole seconds, the same unit as the exp, nbf and iat claims, so results can be compared with
// them or placed in a payload directly.
int64_t NowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Claims for user 7 that are valid for an hour, with changes merged on top. An ordinary key
// replaces or adds a claim. A key with a leading '-' and a null value removes one: {"-exp",
// nullptr} erases exp. User 7 is also an active admin in Accounts, so the default payload passes
// the guards too.
std::string Payload(json extra = json::object()) {
  json p = {{"user_id", 7}, {"username", "ann"}, {"role", "admin"}, {"exp", NowSec() + 3600}};
  for (auto& [k, v] : extra.items()) {
    // Both conditions are needed to remove a claim. A null under a plain key is stored as JSON
    // null, and a '-' key with any other value is stored under its full name.
    if (v.is_null() && k.starts_with("-")) {
      p.erase(k.substr(1));
    } else {
      p[k] = v;
    }
  }
  return p.dump();
}

// Must stay the same text as the header that GenerateScopedToken writes, which ExactForm checks.
// Most hand-made tokens use it, so that a refusal comes from the part the case changes and not
// from the header.
const char* kHS256 = R"({"alg":"HS256","typ":"JWT"})";

// Pins the token down to the byte. The clock is read before and after the call because the second
// may change in between; the issue time found in the token then serves to build the rest of the
// expected text.
TEST(GenerateScopedToken, ExactForm) {
  const int64_t before = NowSec();
  auto token = GenerateScopedToken(kSecret, TokenUser{42, "ann<b>", "admin"}, kFullTokenLifetime,
                                   kScopeFull);
  const int64_t after = NowSec();
  ASSERT_TRUE(token.ok());
  const std::string& t = *token;
  // First and last dot. If they were the same there would be only two segments, and the substr
  // calls below would cut the wrong pieces.
  const size_t d1 = t.find('.'), d2 = t.rfind('.');
  ASSERT_NE(d1, d2);
  EXPECT_EQ(t.find('='), std::string::npos);
  EXPECT_EQ(B64URLDecode(t.substr(0, d1)), R"({"alg":"HS256","typ":"JWT"})");

  // The payload lies strictly between the dots. In "aa.bbb.cc" they are at 2 and 6, so the piece
  // starts at 3 and has length 6 - 2 - 1 = 3.
  const std::string payload = B64URLDecode(t.substr(d1 + 1, d2 - d1 - 1));
  const json p = json::parse(payload);
  const int64_t iat = p.at("iat");
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
  // Key order, HTML-safe escaping, whole seconds.
  EXPECT_EQ(payload, R"({"user_id":42,"username":"ann\u003cb\u003e","role":"admin","scope":"full",)"
                     R"("iss":"nabix","sub":"42","exp":)" +
                         std::to_string(iat + 72 * 3600) + R"(,"nbf":)" + std::to_string(iat) +
                         R"(,"iat":)" + std::to_string(iat) + "}");

  auto claims = ParseToken(kSecret, t);
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims->user_id, 42u);
  EXPECT_EQ(claims->username, "ann<b>");
  EXPECT_EQ(claims->role, "admin");
  EXPECT_EQ(claims->scope, "full");
  EXPECT_EQ(claims->issuer, "nabix");
  EXPECT_EQ(claims->subject, "42");
  EXPECT_EQ(claims->expires_at, iat + 72 * 3600);
  EXPECT_EQ(claims->not_before, iat);
  EXPECT_EQ(claims->issued_at, iat);
}

TEST(GenerateScopedToken, ScopesAndLifetimes) {
  struct Case {
    std::string scope;
    std::chrono::seconds lifetime;
  } cases[] = {{"", kFullTokenLifetime},
               {"2fa_pending", k2FAPendingLifetime},
               {"studio_preview", kPreviewTokenLifetime}};
  for (const Case& c : cases) {
    auto token = GenerateScopedToken(kSecret, TokenUser{1, "u", "editor"}, c.lifetime, c.scope);
    ASSERT_TRUE(token.ok());
    const std::string& t = *token;
    const json p =
        json::parse(B64URLDecode(t.substr(t.find('.') + 1, t.rfind('.') - t.find('.') - 1)));
    // An empty scope must leave the key out altogether rather than write an empty string.
    EXPECT_EQ(p.contains("scope"), !c.scope.empty()) << c.scope;
    // The lifetime is measured between two claims of the same token, so the time the test itself
    // takes has no influence.
    EXPECT_EQ(p.at("exp").get<int64_t>() - p.at("iat").get<int64_t>(), c.lifetime.count());
  }
  auto preview = GeneratePreviewToken(kSecret, 9, kPreviewTokenLifetime);
  ASSERT_TRUE(preview.ok());
  // ParseToken accepts a token of limited scope and just reports the scope. Turning such tokens
  // away from the admin routes is the work of JWTMiddleware, as BearerHeaderAndToken shows.
  auto claims = ParseToken(kSecret, *preview);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->user_id, 9u);
  EXPECT_EQ(claims->username, "studio-preview");
  EXPECT_EQ(claims->role, "preview");
  EXPECT_EQ(claims->scope, "studio_preview");
  EXPECT_EQ(*claims->expires_at - *claims->issued_at, 7200);

  EXPECT_FALSE(GenerateScopedToken("", TokenUser{1, "u", "admin"}, 1h, "full").ok());
}

// The digest follows the alg named in the header, so each token is signed with the matching one.
// Refusals holds the opposite case, an HS384 header over a SHA-256 signature.
TEST(ParseToken, AcceptsTheHMACFamily) {
  const std::string payload = Payload();
  for (auto [alg, md] : {std::pair{"HS256", EVP_sha256()}, std::pair{"HS384", EVP_sha384()},
                         std::pair{"HS512", EVP_sha512()}}) {
    auto claims =
        ParseToken(kSecret, Mint(json{{"alg", alg}, {"typ", "JWT"}}.dump(), payload, kSecret, md));
    ASSERT_TRUE(claims.ok()) << alg << ": " << claims.error().message();
    EXPECT_EQ(claims->user_id, 7u);
  }
}

// Each case breaks one thing in an otherwise good token and expects the exact error text, which
// also reveals the order of the checks. A wrong alg is reported even when the signature is missing
// or belongs to another token, so the method is judged before the signature. Claims of the wrong
// JSON type end in the plain "invalid token", while time failures are listed and joined with a
// comma.
TEST(ParseToken, Refusals) {
  const std::string good = Mint(kHS256, Payload());
  // A genuine signature, but made over a different header. The RS256 case carries it so that its
  // third segment decodes properly and the algorithm name is what gets refused.
  const std::string sig = good.substr(good.rfind('.') + 1);
  struct Case {
    const char* name;
    std::string token;
    std::string want;  // the error text
  } cases[] = {
      // Algorithm confusion: only HMAC with the one secret is ever checked.
      {"RS256", Mint(R"({"alg":"RS256","typ":"JWT"})", Payload(), kSecret, nullptr, sig),
       "unexpected signing method: RS256"},
      {"none unsigned", Mint(R"({"alg":"none"})", Payload(), kSecret, nullptr, ""),
       "unexpected signing method: none"},
      {"none with HMAC signature", Mint(R"({"alg":"none"})", Payload()),
       "unexpected signing method: none"},
      {"lower-case hs256", Mint(R"({"alg":"hs256"})", Payload()),
       "unexpected signing method: hs256"},
      {"ES256", Mint(R"({"alg":"ES256"})", Payload()), "unexpected signing method: ES256"},
      {"no alg", Mint(R"({"typ":"JWT"})", Payload()), "unexpected signing method: <nil>"},
      {"numeric alg", Mint(R"({"alg":256})", Payload()), "unexpected signing method: 256"},
      {"wrong secret", Mint(kHS256, Payload(), "other-secret"),
       "token signature is invalid: signature is invalid"},
      {"HS384 header, HS256 signature", Mint(R"({"alg":"HS384"})", Payload()),
       "token signature is invalid: signature is invalid"},
      {"empty signature", Mint(kHS256, Payload(), kSecret, nullptr, ""),
       "token signature is invalid: signature is invalid"},
      {"two segments", good.substr(0, good.rfind('.')),
       "token is malformed: token contains an invalid number of segments"},
      {"four segments", good + ".x",
       "token is malformed: token contains an invalid number of segments"},
      {"empty", "", "token is malformed: token contains an invalid number of segments"},
      {"padded signature", good + "=", "token is malformed: could not base64 decode signature"},
      {"std alphabet", good.substr(0, good.rfind('.') + 1) + "ab+/",
       "token is malformed: could not base64 decode signature"},
      {"leading space", " " + good, "token is malformed: could not base64 decode header"},
      {"header not JSON", Mint("{alg", Payload()),
       "token is malformed: could not JSON decode header"},
      {"payload not JSON", Mint(kHS256, "nope"), "token is malformed: could not JSON decode claim"},
      {"payload array", Mint(kHS256, "[1]"), "token is malformed: could not JSON decode claim"},
      {"no exp", Mint(kHS256, Payload({{"-exp", nullptr}})),
       "token has invalid claims: token is missing required claim: exp claim is required"},
      {"null exp", Mint(kHS256, Payload({{"-exp", nullptr}})),
       "token has invalid claims: token is missing required claim: exp claim is required"},
      {"expired a second ago", Mint(kHS256, Payload({{"exp", NowSec() - 1}})),
       "token has invalid claims: token is expired"},
      {"not yet valid", Mint(kHS256, Payload({{"nbf", NowSec() + 60}})),
       "token has invalid claims: token is not valid yet"},
      {"expired and not yet valid",
       Mint(kHS256, Payload({{"exp", NowSec() - 1}, {"nbf", NowSec() + 60}})),
       "token has invalid claims: token is expired, token is not valid yet"},
      {"user_id negative", Mint(kHS256, Payload({{"user_id", -1}})), "invalid token"},
      {"user_id text", Mint(kHS256, Payload({{"user_id", "7"}})), "invalid token"},
      {"user_id fraction", Mint(kHS256, Payload({{"user_id", 7.5}})), "invalid token"},
      {"role number", Mint(kHS256, Payload({{"role", 1}})), "invalid token"},
      {"scope object", Mint(kHS256, Payload({{"scope", json::object()}})), "invalid token"},
      {"exp text", Mint(kHS256, Payload({{"exp", "9999999999"}})), "invalid token"},
  };
  for (const Case& c : cases) {
    auto claims = ParseToken(kSecret, c.token);
    // ASSERT rather than EXPECT, because error() is read next and makes sense only for a failed
    // result.
    ASSERT_FALSE(claims.ok()) << c.name;
    EXPECT_EQ(claims.error().message(), c.want) << c.name;
  }
}

TEST(ParseToken, TamperedPartsFail) {
  const std::string good = Mint(kHS256, Payload());
  // Makes sure the untouched token verifies. Without this, the failures below could have a cause
  // other than the tampering.
  ASSERT_TRUE(ParseToken(kSecret, good).ok());
  const size_t d1 = good.find('.');
  // Same header and signature, another payload (role raised).
  std::string forged =
      good.substr(0, d1 + 1) + Base64URL(Payload({{"user_id", 1}})) + good.substr(good.rfind('.'));
  // The payload now names user 1 instead of 7, but the signature was computed over the old payload
  // text and no longer matches.
  EXPECT_FALSE(ParseToken(kSecret, forged).ok());
  // The last character of a 32-byte signature carries two unused bits;
  // setting one leaves the decoded bytes equal, and strict decoding refuses.
  static constexpr std::string_view kAlpha =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string last = good;
  // The alphabet is in value order, so a character's index is its six-bit value and ^ 1 flips the
  // lowest bit, for example 'A' (0) to 'B' (1). 32 bytes are 256 bits, while 43 characters carry
  // 258, so the lowest two bits of the last character hold no data.
  last.back() = kAlpha[kAlpha.find(last.back()) ^ 1];
  // Proves the premise: both texts stand for the same signature bytes. A refusal below can
  // therefore come only from how the text is encoded, not from a failed HMAC comparison.
  ASSERT_EQ(B64URLDecode(last.substr(last.rfind('.') + 1)),
            B64URLDecode(good.substr(good.rfind('.') + 1)));
  auto loose = ParseToken(kSecret, last);
  ASSERT_FALSE(loose.ok());
  EXPECT_EQ(loose.error().message(), "token is malformed: could not base64 decode signature");
  // No secret never verifies anything.
  EXPECT_FALSE(ParseToken("", Mint(kHS256, Payload(), "")).ok());
}

// ParseTokenAt takes the time as an argument, so the edges can be tested exactly. With nbf 1000
// and exp 2000 the token holds from 1000 up to but not including 2000: 1000.000 and 1999.999 pass,
// 999.999 and 2000.000 fail.
TEST(ParseToken, TimeRulesWithoutLeeway) {
  const auto at = [](int64_t s) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(s));
  };
  const std::string token = Mint(kHS256, Payload({{"exp", 2000}, {"nbf", 1000}}));
  EXPECT_TRUE(ParseTokenAt(kSecret, token, at(1000)).ok());
  EXPECT_TRUE(ParseTokenAt(kSecret, token, at(1999) + 999ms).ok());
  EXPECT_FALSE(ParseTokenAt(kSecret, token, at(2000)).ok());
  EXPECT_FALSE(ParseTokenAt(kSecret, token, at(999) + 999ms).ok());
  // Fractional times are numbers too, cut to seconds; iat is not checked.
  const std::string frac = Mint(kHS256, Payload({{"exp", 2000.7}, {"iat", 999999999999.0}}));
  auto claims = ParseTokenAt(kSecret, frac, at(1999));
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims->expires_at, 2000);
  // This tells cutting from comparing with the fraction: 2000 is still below 2000.7, so the token
  // would pass here if exp were not first cut to 2000.
  EXPECT_FALSE(ParseTokenAt(kSecret, frac, at(2000)).ok());
  // Claims a token leaves out are empty; iss is not checked.
  auto bare = ParseTokenAt(kSecret, Mint(kHS256, R"({"exp":2000,"iss":"someone"})"), at(1));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->user_id, 0u);
  EXPECT_EQ(bare->scope, "");
  // not_before is optional, so an absent claim differs from a time of zero. With no nbf there is
  // no lower bound, and even second 1 is accepted.
  EXPECT_FALSE(bare->not_before.has_value());
}

// A token signed outside this code, by the openssl command line tool.
TEST(ParseToken, AcceptsTokenMintedByOpenSSL) {
  // The test needs the command line tool, not just the linked library, so it is skipped where the
  // shell cannot find it.
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  const std::string input = Base64URL(kHS256) + "." + Base64URL(Payload({{"scope", "full"}}));
  // A writable array, because mkdtemp replaces the X characters in place. The resulting name is
  // unique, so parallel runs do not share files.
  char dir[] = "/tmp/nabix-jwt-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string in_path = std::string(dir) + "/input", out_path = std::string(dir) + "/sig";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell command reads it.
  std::ofstream(in_path, std::ios::binary) << input;
  // The tool writes raw digest bytes. base64 -w0 encodes them on one line, and the two tr steps
  // turn the standard alphabet into the URL one and remove the padding, which ParseToken would
  // refuse.
  const std::string cmd = "openssl dgst -sha256 -mac HMAC -macopt key:" + std::string(kSecret) +
                          " -binary < " + in_path + " | base64 -w0 | tr '+/' '-_' | tr -d '=' > " +
                          out_path;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::stringstream sig;
  sig << std::ifstream(out_path).rdbuf();
  // The files go first because rmdir removes only an empty directory. All three calls stand before
  // the next assertion, so a failure there leaves nothing behind.
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  rmdir(dir);
  // The shell returns the status of the last command in a pipeline, so the check on system() does
  // not notice a failing openssl. An empty result does.
  ASSERT_FALSE(sig.str().empty());

  auto claims = ParseToken(kSecret, input + "." + sig.str());
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims->user_id, 7u);
  EXPECT_EQ(claims->username, "ann");
}

// ---- Guards ----

// Users as the database would hold them.
struct Accounts {
  // Each entry is id, role, active flag. The odd spellings are deliberate: user 9 is inactive, 10
  // has an upper-case role, and 12 and 13 have white space around theirs, which the role tests
  // rely on.
  std::map<uint64_t, UserInfo> users = {
      {7, {7, "admin", true}},         {8, {8, "viewer", true}},   {9, {9, "editor", false}},
      {10, {10, "VIEWER", true}},      {11, {11, "editor", true}}, {12, {12, " viewer", true}},
      {13, {13, " Subscriber ", true}}};
  // The returned function holds a pointer to this object, so it must not outlive it. It searches
  // the map on every call, which lets a test edit users between requests. Inactive users are
  // returned as they are; refusing them is left to the middleware.
  UserLookup lookup() {
    return [this](uint64_t id) -> std::optional<UserInfo> {
      auto it = users.find(id);
      if (it == users.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Does not consult Accounts: the id may be unknown and the role may differ from the stored one.
// That is how the tests obtain properly signed tokens that no longer match their account.
std::string Token(uint64_t id, std::string role, std::string scope = "full") {
  return GenerateScopedToken(kSecret, TokenUser{id, fmt::format("u{}", id), role}, 1h, scope)
      .value();
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters. JWTMiddleware identifies the caller and sets the user values on the
    // request, so it has to run before a guard that judges by role.
    auto admin = app_.group(
        "/api/admin", {JWTMiddleware(std::string(kSecret), accounts_.lookup()), ReadOnlyGuard()});
    // Reports the values the guards left on the request. A missing one shows as 0 or "-", so a
    // test can tell an unset value from a real one.
    const http::Handler echo = [](http::Context& ctx) {
      const JWTClaims* claims = CurrentUser(ctx);
      const uint64_t* id = ctx.value(kUserIdKey);
      const std::string* role = ctx.value(kUserRoleKey);
      ctx.json(200, json{{"code", 0},
                         {"user_id", id ? *id : 0},
                         {"user_role", role ? *role : "-"},
                         {"username", claims ? claims->username : "-"}});
    };
    admin.get("/posts", echo);
    admin.post("/posts", echo);
    admin.del("/posts/{id:uint}", echo);
    // The mark belongs to a single route, meaning method and path together. The form with a
    // trailing slash needs its own, and POST on the same path is left unmarked so that a viewer is
    // still refused there.
    admin.put("/users/me", echo).mark(kViewerMayWrite);
    admin.put("/users/me/", echo).mark(kViewerMayWrite);
    admin.post("/users/me", echo);
    admin.post("/users/me/2fa/disable", echo).mark(kViewerMayWrite);
    // Marked although the path has nothing to do with the viewer's own account. It lets
    // RolesAndReadOnly show that the mark alone opens a route for viewers.
    admin.post("/posts/{id:uint}/notes", echo).mark(kViewerMayWrite);
    admin.options("/posts", echo);
    // The sub-group adds its role check after the two guards of the parent group. The /users/me
    // routes are registered on the parent, so they share the path prefix but not this check.
    auto users = admin.group("/users", {RequireRole({"admin"})});
    users.get("/", echo);
    users.del("/{id:uint}", echo);
    // Registered on the app itself and not on the admin group, so none of the guards apply despite
    // the /api/admin prefix.
    app_.get("/api/admin/files/{identifier:string}/download",
             [](http::Context& ctx) { ctx.text(200, "file"); });
    app_.on_error(404, [](http::Context& ctx) {
      ctx.json(404, json{{"code", 404}, {"message", "Resource not found"}});
    });
  }

  // An empty auth sends no Authorization header at all, rather than one with an empty value. This
  // is what the "missing" cases need.
  http::LocalResponse Call(std::string method, std::string target, std::string auth) {
    http::LocalRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    if (!auth.empty()) req.headers.emplace_back("Authorization", std::move(auth));
    return app_.serve_local(req);
  }

  // Declared before app_ and therefore destroyed after it. The middleware inside app_ keeps a
  // lookup that points to this object.
  Accounts accounts_;
  http::App app_;
};

// Walks through the refusals in the order the middleware makes them: header form, token, scope or
// subscriber role, then the account. The "subscriber" case shows the order of the last two, since
// user 7 is stored as admin and a role mismatch would give the other message. Details appear only
// when the token itself fails to parse; a refused account shares the message but gives no details.
TEST_F(GuardTest, BearerHeaderAndToken) {
  const std::string admin = Token(7, "admin");
  struct Case {
    const char* name;
    std::string auth;
    int status;
    std::string message;
    std::string details_has;  // "" = no details key
  } cases[] = {
      {"missing", "", 401, "Missing authorization header", ""},
      {"scheme only", "Bearer", 401, "Invalid token format, expected 'Bearer <token>'", ""},
      {"other scheme", "Basic " + admin, 401, "Invalid token format, expected 'Bearer <token>'",
       ""},
      {"no space", "Bearer" + admin, 401, "Invalid token format, expected 'Bearer <token>'", ""},
      {"empty token", "Bearer ", 401, "Invalid or expired token", "invalid number of segments"},
      {"token not trimmed", "Bearer  " + admin, 401, "Invalid or expired token", "malformed"},
      {"trailing space", "Bearer " + admin + " ", 401, "Invalid or expired token", "malformed"},
      {"RS256", "Bearer " + Mint(R"({"alg":"RS256"})", Payload()), 401, "Invalid or expired token",
       "unexpected signing method: RS256"},
      {"none", "Bearer " + Mint(R"({"alg":"none"})", Payload(), kSecret, nullptr, ""), 401,
       "Invalid or expired token", "unexpected signing method: none"},
      {"expired", "Bearer " + Mint(kHS256, Payload({{"exp", NowSec() - 1}})), 401,
       "Invalid or expired token", "token is expired"},
      {"2fa challenge", "Bearer " + Token(7, "admin", "2fa_pending"), 401,
       "Full admin authentication required", ""},
      {"preview", "Bearer " + Token(7, "admin", "studio_preview"), 401,
       "Full admin authentication required", ""},
      {"cloud member", "Bearer " + Token(7, "admin", "cloud_member"), 401,
       "Full admin authentication required", ""},
      {"subscriber", "Bearer " + Token(7, "SubScriber"), 401, "Full admin authentication required",
       ""},
      // The account's current state: gone, disabled, or another role now.
      {"unknown user", "Bearer " + Token(99, "admin"), 401, "Invalid or expired token", ""},
      {"inactive user", "Bearer " + Token(9, "editor"), 401, "Invalid or expired token", ""},
      {"role changed", "Bearer " + Token(8, "admin"), 401, "Invalid or expired token", ""},
  };
  for (const Case& c : cases) {
    http::LocalResponse r = Call("GET", "/api/admin/posts", c.auth);
    EXPECT_EQ(r.status, c.status) << c.name;
    const json body = json::parse(r.body);
    EXPECT_EQ(body.at("code"), c.status) << c.name;
    EXPECT_EQ(body.at("message"), c.message) << c.name;
    EXPECT_FALSE(body.contains("data")) << c.name;
    if (c.details_has.empty()) {
      EXPECT_FALSE(body.contains("details")) << c.name << ": " << r.body;
    } else {
      EXPECT_NE(body.value("details", "").find(c.details_has), std::string::npos)
          << c.name << ": " << r.body;
    }
  }
}

// The reason field separates cases that share one message, so an expired session can be told from
// a forged token or a changed account. When a token is both expired and not yet valid, expiry
// wins.
TEST_F(GuardTest, SessionRefusalsNameTheirReason) {
  struct Case {
    const char* name;
    std::string auth;
    std::string_view reason;
  } cases[] = {
      {"missing", "", kReasonUnauthenticated},
      {"other scheme", "Basic x", kReasonMalformedHeader},
      {"no space", "Bearer" + Token(7, "admin"), kReasonMalformedHeader},
      {"expired", "Bearer " + Mint(kHS256, Payload({{"exp", NowSec() - 1}})),
       kReasonSessionExpired},
      {"expired and not yet valid",
       "Bearer " + Mint(kHS256, Payload({{"exp", NowSec() - 1}, {"nbf", NowSec() + 60}})),
       kReasonSessionExpired},
      {"not yet valid", "Bearer " + Mint(kHS256, Payload({{"nbf", NowSec() + 60}})),
       kReasonInvalidToken},
      {"no expiry", "Bearer " + Mint(kHS256, Payload({{"-exp", nullptr}})), kReasonInvalidToken},
      {"forged", "Bearer " + Mint(kHS256, Payload(), "other secret"), kReasonInvalidToken},
      {"garbage", "Bearer x", kReasonInvalidToken},
      {"2fa challenge", "Bearer " + Token(7, "admin", "2fa_pending"), kReasonLimitedToken},
      {"subscriber", "Bearer " + Token(13, " Subscriber "), kReasonLimitedToken},
      {"unknown user", "Bearer " + Token(99, "admin"), kReasonAccountChanged},
      {"inactive user", "Bearer " + Token(9, "editor"), kReasonAccountChanged},
      {"role changed", "Bearer " + Token(8, "admin"), kReasonAccountChanged},
  };
  for (const Case& c : cases) {
    http::LocalResponse r = Call("GET", "/api/admin/posts", c.auth);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(json::parse(r.body).value("reason", ""), c.reason) << c.name << ": " << r.body;
  }
  // Refusals that are not about the session carry none.
  http::LocalResponse read_only = Call("POST", "/api/admin/posts", "Bearer " + Token(8, "viewer"));
  // The viewer is properly logged in and merely lacks the right to write, hence 403 and not 401.
  EXPECT_EQ(read_only.status, 403);
  EXPECT_FALSE(json::parse(read_only.body).contains("reason"));
}

// The error can be recognised by identity as well as by text: errors::Is finds ErrTokenExpired
// beneath the "token has invalid claims" prefix. A token that is not valid yet has the same prefix
// but must not match.
TEST(ParseToken, ExpiryIsTheErrorItWraps) {
  const std::string expired = Mint(kHS256, Payload({{"exp", NowSec() - 1}}));
  auto claims = ParseToken(kSecret, expired);
  ASSERT_FALSE(claims.ok());
  EXPECT_TRUE(errors::Is(claims.error(), ErrTokenExpired));
  EXPECT_EQ(claims.error().message(), "token has invalid claims: token is expired");
  auto early = ParseToken(kSecret, Mint(kHS256, Payload({{"nbf", NowSec() + 60}})));
  ASSERT_FALSE(early.ok());
  EXPECT_FALSE(errors::Is(early.error(), ErrTokenExpired));
}

TEST_F(GuardTest, RefusalBodiesByteForByte) {
  EXPECT_EQ(Call("GET", "/api/admin/posts", "").body,
            R"({"code":401,"message":"Missing authorization header","reason":"unauthenticated"})");
  EXPECT_EQ(Call("GET", "/api/admin/posts", "Bearer x").body,
            R"({"code":401,"details":"token is malformed: token contains an invalid number of )"
            R"(segments","message":"Invalid or expired token","reason":"invalid_token"})");
  EXPECT_EQ(Call("DELETE", "/api/admin/posts/3", "Bearer " + Token(8, "viewer")).body,
            R"({"code":403,"message":"当前账号为只读角色，无权执行此修改或写入操作"})");
}

// What passes and what the handler then sees. The scheme is matched without regard to case. The
// role is compared with the account the same way, but is handed on as the token spells it: user 10
// is stored as "VIEWER" and the handler gets "Viewer".
TEST_F(GuardTest, AcceptedTokensSetRequestValues) {
  struct Case {
    const char* name;
    std::string auth;
    uint64_t id;
    std::string role;
  } cases[] = {
      {"Bearer", "Bearer " + Token(7, "admin"), 7, "admin"},
      {"lower-case scheme", "bearer " + Token(7, "admin"), 7, "admin"},
      {"upper-case scheme", "BEARER " + Token(7, "admin"), 7, "admin"},
      {"no scope is full", "Bearer " + Token(11, "editor", ""), 11, "editor"},
      {"unknown scope is full", "Bearer " + Token(11, "editor", "whatever"), 11, "editor"},
      {"role case as in token", "Bearer " + Token(10, "Viewer"), 10, "Viewer"},
      {"HS512", "Bearer " + Mint(R"({"alg":"HS512"})", Payload(), kSecret, EVP_sha512()), 7,
       "admin"},
  };
  for (const Case& c : cases) {
    http::LocalResponse r = Call("GET", "/api/admin/posts", c.auth);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    const json body = json::parse(r.body);
    EXPECT_EQ(body.at("user_id"), c.id) << c.name;
    EXPECT_EQ(body.at("user_role"), c.role) << c.name;
    EXPECT_NE(body.at("username"), "-") << c.name;
  }
}

// One token, good for an hour, is used throughout while the account changes beneath it, so each
// 401 comes from the lookup made for that request.
TEST_F(GuardTest, DisabledAccountLosesAccessAtOnce) {
  const std::string auth = "Bearer " + Token(11, "editor");
  EXPECT_EQ(Call("GET", "/api/admin/posts", auth).status, 200);
  accounts_.users[11].active = false;
  EXPECT_EQ(Call("GET", "/api/admin/posts", auth).status, 401);
  // The account is active again but has another role. The token is refused outright, not served
  // with the new role, although a viewer may read this path.
  accounts_.users[11] = {11, "viewer", true};
  EXPECT_EQ(Call("GET", "/api/admin/posts", auth).status, 401);
  accounts_.users.erase(11);
  EXPECT_EQ(Call("GET", "/api/admin/posts", auth).status, 401);
}

// The token is good, so the null lookup is the only possible cause of the 401. With no way to
// check the account, the middleware must refuse instead of skipping the check.
TEST(JWTMiddleware, WithoutLookupRefusesAll) {
  http::App app;
  app.get("/x", {JWTMiddleware(std::string(kSecret), nullptr)},
          [](http::Context& ctx) { ctx.text(200, "in"); });
  http::LocalRequest req;
  req.target = "/x";
  req.headers = {{"Authorization", "Bearer " + Token(7, "admin")}};
  EXPECT_EQ(app.serve_local(req).status, 401);
}

TEST_F(GuardTest, RolesAndReadOnly) {
  const std::string kReadOnly = "当前账号为只读角色，无权执行此修改或写入操作";
  // Every token carries the role exactly as Accounts stores it, white space and case included.
  // They therefore pass the account comparison, and the results below come from the role rules.
  const std::string admin = "Bearer " + Token(7, "admin");
  const std::string viewer = "Bearer " + Token(8, "viewer");
  const std::string viewer_upper = "Bearer " + Token(10, "VIEWER");
  const std::string viewer_spaced = "Bearer " + Token(12, " viewer");
  const std::string subscriber_spaced = "Bearer " + Token(13, " Subscriber ");
  const std::string editor = "Bearer " + Token(11, "editor");
  struct Case {
    std::string who;
    const char* method;
    const char* path;
    int status;
    std::string message;  // "" for a pass
  } cases[] = {
      {viewer, "GET", "/api/admin/posts", 200, ""},
      {viewer, "HEAD", "/api/admin/posts", 200, ""},
      {viewer, "OPTIONS", "/api/admin/posts", 200, ""},
      {viewer, "POST", "/api/admin/posts", 403, kReadOnly},
      {viewer, "DELETE", "/api/admin/posts/3", 403, kReadOnly},
      {viewer_upper, "DELETE", "/api/admin/posts/3", 403, kReadOnly},
      // A role stored with white space is still that role.
      {viewer_spaced, "DELETE", "/api/admin/posts/3", 403, kReadOnly},
      {viewer_spaced, "POST", "/api/admin/posts", 403, kReadOnly},
      {viewer_spaced, "GET", "/api/admin/posts", 200, ""},
      {subscriber_spaced, "GET", "/api/admin/posts", 401, "Full admin authentication required"},
      {viewer, "PUT", "/api/admin/users/me", 200, ""},
      {viewer, "PUT", "/api/admin/users/me/", 200, ""},
      {viewer, "POST", "/api/admin/users/me", 403, kReadOnly},
      {viewer, "POST", "/api/admin/users/me/2fa/disable", 200, ""},
      // The mark decides, not the path.
      {viewer, "POST", "/api/admin/posts/3/notes", 200, ""},
      {editor, "POST", "/api/admin/posts", 200, ""},
      {editor, "DELETE", "/api/admin/posts/3", 200, ""},
      // Role guard on the /users sub-group only.
      {admin, "GET", "/api/admin/users", 200, ""},
      {admin, "DELETE", "/api/admin/users/4", 200, ""},
      {editor, "GET", "/api/admin/users", 403, "Permission denied"},
      {viewer, "GET", "/api/admin/users", 403, "Permission denied"},
      {viewer, "DELETE", "/api/admin/users/4", 403, kReadOnly},  // read-only runs first
      {editor, "PUT", "/api/admin/users/me", 200, ""},           // /users/me is not under the guard
  };
  for (const Case& c : cases) {
    http::LocalResponse r = Call(c.method, c.path, c.who);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (!c.message.empty()) {
      // The whole body is compared, so an unexpected extra key fails too. Only the 401 case, the
      // subscriber, has a reason; the 403 answers consist of code and message alone.
      json want = {{"code", c.status}, {"message", c.message}};
      if (c.status == 401) want["reason"] = kReasonLimitedToken;
      EXPECT_EQ(json::parse(r.body), want) << c.path;
    }
  }
}

TEST_F(GuardTest, GuardsFollowRoutesNotPrefixes) {
  // An unmatched path or method under /api/admin runs no guard: 404 handler.
  for (auto [method, path] :
       {std::pair{"GET", "/api/admin/x"}, std::pair{"PATCH", "/api/admin/posts"}}) {
    // Sent without a token on purpose. A guard that ran would answer 401, so the 404 shows that
    // matching the route comes first. PATCH on an existing path also gives 404.
    http::LocalResponse r = Call(method, path, "");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(json::parse(r.body).at("message"), "Resource not found") << path;
  }
  // The public download under the prefix needs no token.
  EXPECT_EQ(Call("GET", "/api/admin/files/abc/download", "").status, 200);
}

TEST_F(GuardTest, DotSegmentsNeverReachTheReadOnlyGuard) {
  // The guard's prefix test sees the path the router matches; dot-segments
  // are refused at intake, escaped or not.
  const std::string viewer = "Bearer " + Token(8, "viewer");
  // Resolved, both paths lead to /api/admin/posts, where a viewer's POST gets 403. The expected
  // 400 therefore shows that the request was turned away before routing and guards.
  for (const char* path : {"/api/admin/users/me/2fa/../../../posts",
                           "/api/admin/users/me/2fa/%2e%2e/%2E%2E/../posts"}) {
    EXPECT_EQ(Call("POST", path, viewer).status, 400) << path;
  }
}

// Tests RequireRole without any token: a small middleware ahead of it sets the role value, or
// leaves it unset for nullopt. Names match without regard to case on either side, one match in the
// list is enough, and a missing role is refused like a wrong one.
TEST(RequireRole, Table) {
  struct Case {
    std::vector<std::string> roles;
    std::optional<std::string> role;  // nullopt: value not set
    bool pass;
  } cases[] = {
      {{"admin"}, "admin", true},
      {{"admin"}, "ADMIN", true},
      {{"Admin"}, "admin", true},
      {{"admin"}, "editor", false},
      {{"admin"}, "", false},
      {{"admin"}, std::nullopt, false},
      {{"admin", "editor"}, "Editor", true},
      {{""}, "", false},
  };
  for (const Case& c : cases) {
    // A new app for each case, since the list of roles is fixed when the route is registered. The
    // middleware refers to c, which is fine because the request is served within the same pass of
    // the loop.
    http::App app;
    app.get("/x",
            {[&](http::Context& ctx, http::Next next) {
               if (c.role) ctx.set_value(kUserRoleKey, *c.role);
               next();
             },
             RequireRole(c.roles)},
            [](http::Context& ctx) { ctx.text(200, "in"); });
    // The method keeps its default, which reaches the route registered with get.
    http::LocalRequest req{.target = "/x"};
    http::LocalResponse r = app.serve_local(req);
    EXPECT_EQ(r.status, c.pass ? 200 : 403) << c.role.value_or("<unset>");
    if (!c.pass) {
      EXPECT_EQ(json::parse(r.body), json({{"code", 403}, {"message", "Permission denied"}}));
    }
  }
}

// The argument order is the role held, then the role asked about. White space is handled by
// effect: " admin" is not admin, so a stray space never gives rights, while " Viewer " is still a
// viewer, so a stray space never lifts a restriction.
TEST(HasRole, Table) {
  struct Case {
    std::string_view role, name;
    bool has;
  } cases[] = {
      {"admin", kRoleAdmin, true},
      {"ADMIN", kRoleAdmin, true},
      {"admin", "Admin", true},
      // White space counts where a role grants...
      {" admin", kRoleAdmin, false},
      {"admin ", kRoleAdmin, false},
      {"editor", kRoleAdmin, false},
      {"", kRoleAdmin, false},
      {"", "", false},
      {"Editor", "editor", true},
      // ...and not where it withholds.
      {"viewer", kRoleViewer, true},
      {" Viewer ", kRoleViewer, true},
      {"VIEWER", kRoleViewer, true},
      {"viewers", kRoleViewer, false},
      {" Subscriber ", kRoleSubscriber, true},
      {"admin", kRoleViewer, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasRole(c.role, c.name), c.has) << "'" << c.role << "' as '" << c.name << "'";
  }
}

// The optional second argument replaces the "Permission denied" text only; the 403 status and the
// shape of the body stay the same.
TEST(RequireRole, AnswersItsOwnRefusal) {
  http::App app;
  app.get("/x",
          {[](http::Context& ctx, http::Next next) {
             // Built as a std::string because that is the type read back from this key, as the
             // echo handler in SetUp does.
             ctx.set_value(kUserRoleKey, std::string("editor"));
             next();
           },
           RequireRole({"admin"}, "only the administrator")},
          [](http::Context& ctx) { ctx.text(200, "in"); });
  http::LocalRequest req{.target = "/x"};
  http::LocalResponse r = app.serve_local(req);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json::parse(r.body), json({{"code", 403}, {"message", "only the administrator"}}));
}

}  // namespace
}  // namespace nabix::middlewares
