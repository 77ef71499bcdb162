// CMS.GoogleIndexing against a fake token endpoint and a fake Indexing API
// on loopback, with keys made by the openssl tool: the signed assertion
// (checked by `openssl dgst -verify`), the token exchange, the notification,
// the key formats, each failure's text and the permission.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/json/json.h"
#include "internal/plugin/google_indexing.h"
#include "internal/plugin/indexnow.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/sandbox.h"
#include "internal/plugin/values.h"
#include "tests/internal/plugin/fixture.h"
#include "tests/support/base64url.h"
#include "tests/support/command.h"
#include "tests/support/expect_ok.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"

namespace nabix::plugin {
namespace {

namespace fs = std::filesystem;
using testing::PluginsRoot;
using testing::Thrown;
using testsupport::FakeServer;
using testsupport::RecordedRequest;
using testsupport::RunCommand;

const std::string kScript = std::string(testing::kGuardedJS) + R"JS(
  CMS.RegisterAdminAction("publish", guarded(function (p) {
    return CMS.GoogleIndexing.Publish(p.key, p.url);
  }));
  CMS.RegisterAdminAction("publishTyped", guarded(function (p) {
    return CMS.GoogleIndexing.Publish(p.key, p.url, p.type);
  }));
  CMS.RegisterAdminAction("members", function () {
    return Object.keys(CMS.GoogleIndexing).join();
  });
)JS";

constexpr char kClientEmail[] = "bot@site.iam.gserviceaccount.com";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keys made once for the suite: RSA in PKCS#8 and in PKCS#1, an EC key, and
// the RSA keys' public halves.
struct Keys {
  testsupport::TempDir dir;
  std::string pkcs8, pkcs1, ec;
  fs::path pkcs8_pub, pkcs1_pub;

  Keys() {
    const std::string d = dir.path().string();
    const bool made =
        RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                   "/pkcs8.pem 2>/dev/null && openssl genrsa -traditional -out " + d +
                   "/pkcs1.pem 2048 2>/dev/null && openssl genpkey -algorithm EC -pkeyopt "
                   "ec_paramgen_curve:P-256 -out " +
                   d + "/ec.pem 2>/dev/null && openssl pkey -in " + d + "/pkcs8.pem -pubout -out " +
                   d + "/pkcs8.pub && openssl rsa -in " + d + "/pkcs1.pem -pubout -out " + d +
                   "/pkcs1.pub 2>/dev/null && echo made")
            .has_value();
    EXPECT_TRUE(made) << "the openssl tool could not make the keys";
    pkcs8 = ReadFile(dir.path() / "pkcs8.pem");
    pkcs1 = ReadFile(dir.path() / "pkcs1.pem");
    ec = ReadFile(dir.path() / "ec.pem");
    pkcs8_pub = dir.path() / "pkcs8.pub";
    pkcs1_pub = dir.path() / "pkcs1.pub";
  }
};

const Keys& TestKeys() {
  // Destroyed at exit, so its folder goes with it.
  static const Keys keys;
  return keys;
}

std::string AccountJSON(const std::string& private_key, const std::string& email = kClientEmail) {
  nlohmann::json account = {{"type", "service_account"},
                            {"project_id", "p"},
                            {"client_email", email},
                            {"private_key", private_key},
                            {"token_uri", "https://elsewhere.example/token"}};
  return account.dump();
}

js::HostValue Params(const nlohmann::json& params) { return FromJSON(params); }

SearchNetwork Loopback() { return {*netaddr::RangeSet::Parse({"127.0.0.1/32"}, "network")}; }

// The token endpoint ("/token") and the Indexing API ("/publish") on one
// fake, answering what the test set (a token and a small reply by default;
// 404 elsewhere).
class FakeGoogle : public testsupport::RoutedFakeServer {
 public:
  FakeGoogle() : RoutedFakeServer({.status = 404}) {
    Set("/token", {200, R"({"access_token":"tok-1","token_type":"Bearer","expires_in":3599})"});
    Set("/publish", {200, R"({"urlNotificationMetadata":{"url":"https://example.com/p"},"n":2})"});
    SearchEndpoints e;
    e.token = URL("/token");
    e.indexing = URL("/publish");
    SetSearchEndpointsForTesting(e);
  }
  ~FakeGoogle() { SetSearchEndpointsForTesting({}); }
  size_t RequestCount() { return server().Requests().size(); }
};

class GoogleIndexingTest : public ::testing::Test {
 protected:
  std::shared_ptr<Sandbox> Load(const std::string& permissions = R"(["http"])") {
    const std::string manifest =
        R"({"id":"p","name":"P","version":"1","permissions":)" + permissions + "}";
    auto m = LoadManifest(root_.Write("p", manifest, kScript));
    EXPECT_OK(m);
    if (!m.ok()) return nullptr;
    SandboxOptions options;
    options.fetch_allowed_networks = *netaddr::RangeSet::Parse({"127.0.0.1/32"}, "network");
    auto sandbox = NewSandbox(*m, nullptr, nullptr, nullptr, "", std::move(options));
    EXPECT_OK(sandbox);
    return sandbox.ok() ? *sandbox : nullptr;
  }

  FakeGoogle google_;
  PluginsRoot root_;
};

TEST_F(GoogleIndexingTest, TheAssertionIsRS256SignedAndVerifiesWithEitherKeyFormat) {
  const Keys& keys = TestKeys();
  struct Case {
    const char* name;
    const std::string& pem;
    const fs::path& pub;
  } cases[] = {{"PKCS#8", keys.pkcs8, keys.pkcs8_pub}, {"PKCS#1", keys.pkcs1, keys.pkcs1_pub}};
  auto sb = Load();
  ASSERT_TRUE(sb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = google_.To("/token").size();
    auto got = sb->CallAdminAction(
        "publish", Params({{"key", AccountJSON(c.pem)}, {"url", "https://example.com/p"}}));
    ASSERT_OK(got);
    ASSERT_EQ(Thrown(*got), "");
    // The API's reply reaches the script.
    ASSERT_TRUE(got->AsMap());
    EXPECT_EQ(ToJSON(*got),
              nlohmann::json::parse(
                  R"({"urlNotificationMetadata":{"url":"https://example.com/p"},"n":2})"));

    auto tokens = google_.To("/token");
    ASSERT_EQ(tokens.size(), before + 1);
    const RecordedRequest& token = tokens.back();
    EXPECT_EQ(token.method, "POST");
    EXPECT_EQ(token.Header("Content-Type"), "application/x-www-form-urlencoded");
    const std::string prefix =
        "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
    ASSERT_EQ(token.body.rfind(prefix, 0), 0u) << token.body;
    const std::string assertion = token.body.substr(prefix.size());
    const size_t dot1 = assertion.find('.');
    const size_t dot2 = assertion.rfind('.');
    ASSERT_NE(dot1, dot2);
    EXPECT_EQ(test_support::Base64URLDecode(assertion.substr(0, dot1)),
              R"({"alg":"RS256","typ":"JWT"})");
    auto claims_text = test_support::Base64URLDecode(assertion.substr(dot1 + 1, dot2 - dot1 - 1));
    ASSERT_TRUE(claims_text);
    auto claims = nlohmann::ordered_json::parse(*claims_text);
    std::vector<std::string> names;
    for (const auto& [name, value] : claims.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"iss", "scope", "aud", "iat", "exp"}));
    EXPECT_EQ(claims["iss"], kClientEmail);
    EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/indexing");
    // The fixed token URL, whatever endpoint the request went to.
    EXPECT_EQ(claims["aud"], "https://oauth2.googleapis.com/token");
    ASSERT_TRUE(claims["iat"].is_number_integer());
    EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);
    // Unpadded: no "=" anywhere.
    EXPECT_EQ(assertion.find('='), std::string::npos);

    testsupport::TempDir check;
    std::ofstream(check.path() / "input", std::ios::binary) << assertion.substr(0, dot2);
    auto signature = test_support::Base64URLDecode(assertion.substr(dot2 + 1));
    ASSERT_TRUE(signature);
    std::ofstream(check.path() / "sig.bin", std::ios::binary) << *signature;
    EXPECT_EQ(
        RunCommand("openssl dgst -sha256 -verify " + c.pub.string() + " -signature " +
                   (check.path() / "sig.bin").string() + " " + (check.path() / "input").string()),
        "Verified OK");

    auto publishes = google_.To("/publish");
    ASSERT_FALSE(publishes.empty());
    const RecordedRequest& publish = publishes.back();
    EXPECT_EQ(publish.method, "POST");
    EXPECT_EQ(publish.Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(publish.Header("Content-Type"), "application/json");
    EXPECT_EQ(publish.body, R"({"url":"https://example.com/p","type":"URL_UPDATED"})");
  }
  EXPECT_EQ(*sb->CallAdminAction("members", {})->AsString(), "Publish");
}

TEST_F(GoogleIndexingTest, TheTypeIsTheThirdArgumentsTextUnlessEmptyOrAbsent) {
  auto sb = Load();
  ASSERT_TRUE(sb);
  const std::string account = AccountJSON(TestKeys().pkcs8);
  const nlohmann::json base = {{"key", account}, {"url", "https://example.com/a"}};
  auto with_type = [&](nlohmann::json type) {
    nlohmann::json p = base;
    p["type"] = std::move(type);
    return p;
  };
  struct Case {
    const char* name;
    const char* action;
    nlohmann::json params;
    std::string type;
  } cases[] = {
      {"two arguments", "publish", base, "URL_UPDATED"},
      {"a type", "publishTyped", with_type("URL_DELETED"), "URL_DELETED"},
      {"an empty type", "publishTyped", with_type(""), "URL_UPDATED"},
      {"an undefined type", "publishTyped", base, "URL_UPDATED"},
      {"a null type", "publishTyped", with_type(nullptr), "URL_UPDATED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = sb->CallAdminAction(c.action, Params(c.params));
    ASSERT_OK(got);
    ASSERT_EQ(Thrown(*got), "");
    auto body = nlohmann::json::parse(google_.To("/publish").back().body);
    EXPECT_EQ(body["type"], c.type);
  }
}

TEST_F(GoogleIndexingTest, KeyFaultsFailBeforeAnyRequest) {
  const Keys& keys = TestKeys();
  std::string relabelled = keys.pkcs8;
  for (const char* marker : {"BEGIN PRIVATE KEY", "END PRIVATE KEY"}) {
    const size_t at = relabelled.find(marker);
    ASSERT_NE(at, std::string::npos);
    relabelled.replace(at + std::string(marker).find("PRIVATE KEY"), 11, "SOMETHING ELSE");
  }
  struct Case {
    const char* name;
    std::string key_json;
    std::string thrown;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {"not JSON", "{not json", "无效的 Google 服务账号 JSON 凭据: invalid JSON: …"},
      {"an array", "[1]",
       "无效的 Google 服务账号 JSON 凭据: json: cannot unmarshal array into Go value of type "
       "plugin.GoogleServiceAccountKey"},
      {"a number key", R"({"client_email":"a@b","private_key":5})",
       "无效的 Google 服务账号 JSON 凭据: json: cannot unmarshal number into Go struct field "
       "GoogleServiceAccountKey.private_key of type string"},
      {"no private_key", R"({"client_email":"a@b"})",
       "Google 服务账号 JSON 缺少 client_email 或 private_key 字段"},
      {"no client_email", AccountJSON(keys.pkcs8, ""),
       "Google 服务账号 JSON 缺少 client_email 或 private_key 字段"},
      {"null", "null", "Google 服务账号 JSON 缺少 client_email 或 private_key 字段"},
      {"no PEM block", AccountJSON("just text"), "无法解析 Google 私钥 PEM 数据块"},
      {"not a key", AccountJSON("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "解析 RSA 私钥失败: …"},
      {"an EC key", AccountJSON(keys.ec), "私钥类型不是有效的 RSA 私钥"},
      {"the first block decides", AccountJSON(keys.ec + keys.pkcs8), "私钥类型不是有效的 RSA 私钥"},
  };
  auto sb = Load();
  ASSERT_TRUE(sb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = sb->CallAdminAction("publish",
                                   Params({{"key", c.key_json}, {"url", "https://example.com/a"}}));
    ASSERT_OK(got);
    const std::string thrown = Thrown(*got);
    const std::string ellipsis = "…";
    if (c.thrown.ends_with(ellipsis)) {
      const std::string prefix = c.thrown.substr(0, c.thrown.size() - ellipsis.size());
      EXPECT_EQ(thrown.rfind(prefix, 0), 0u) << thrown;
    } else {
      EXPECT_EQ(thrown, c.thrown);
    }
  }
  EXPECT_EQ(google_.RequestCount(), 0u);

  // Any label: the first block is the key.
  auto got = sb->CallAdminAction(
      "publish", Params({{"key", AccountJSON(relabelled)}, {"url", "https://example.com/a"}}));
  ASSERT_OK(got);
  EXPECT_EQ(Thrown(*got), "");
}

TEST_F(GoogleIndexingTest, ExchangeAndPublishFaultsAnswerTheirTexts) {
  const std::string account = AccountJSON(TestKeys().pkcs1);
  struct Case {
    const char* name;
    FakeGoogle::Reply token, publish;
    std::string error;  // exact, or a prefix when it ends with "…"
    bool published;
  } cases[] = {
      {"token refused",
       {401, R"({"error":"invalid_grant"})"},
       {},
       R"(Google OAuth2 授权拒绝 (HTTP 401): {"error":"invalid_grant"})",
       false},
      {"token not JSON", {200, "<html>"}, {}, "解析 Google Token 返回失败: invalid JSON: …", false},
      {"token of another type",
       {200, R"({"access_token":5})"},
       {},
       "解析 Google Token 返回失败: json: cannot unmarshal number into Go struct field "
       "googleTokenResponse.access_token of type string",
       false},
      {"token dropped", {.drop = true}, {}, "请求 Google OAuth2 Token 异常: Post \"…", false},
      {"publish refused",
       {},
       {403, R"({"error":{"code":403}})"},
       R"(Google Indexing API 返回错误 (HTTP 403): {"error":{"code":403}})",
       true},
      {"publish dropped", {}, {.drop = true}, "调用 Google Indexing API 失败: Post \"…", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGoogle google;
    if (c.token.status != 200 || c.token.drop || !c.token.body.empty())
      google.Set("/token", c.token);
    if (c.publish.status != 200 || c.publish.drop || !c.publish.body.empty()) {
      google.Set("/publish", c.publish);
    }
    auto r = PublishGoogleIndexingURL(Loopback(), account, "https://example.com/a", "");
    ASSERT_FALSE(r.ok());
    const std::string ellipsis = "…";
    if (c.error.ends_with(ellipsis)) {
      const std::string prefix = c.error.substr(0, c.error.size() - ellipsis.size());
      EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(google.To("/publish").size(), c.published ? 1u : 0u);
  }
}

// The token request has a limit (10 s, shortened here): a token endpoint
// that never answers fails the call, and nothing is published.
TEST_F(GoogleIndexingTest, TheTokenRequestHasATimeLimit) {
  EXPECT_EQ(SearchNetwork().timeout, std::chrono::seconds(10));
  google_.Set("/token", {.stall = std::chrono::seconds(30)});
  SearchNetwork network = Loopback();
  network.timeout = std::chrono::milliseconds(200);
  auto r =
      PublishGoogleIndexingURL(network, AccountJSON(TestKeys().pkcs8), "https://example.com/a", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("请求 Google OAuth2 Token 异常: Post \"", 0), 0u)
      << r.error().message();
  EXPECT_NE(r.error().message().find("Client.Timeout exceeded"), std::string::npos)
      << r.error().message();
  EXPECT_TRUE(google_.To("/publish").empty());
}

TEST_F(GoogleIndexingTest, AReplyThatIsNotAnObjectAnswersNull) {
  google_.Set("/publish", {200, "[1,2]"});
  auto r = PublishGoogleIndexingURL(Loopback(), AccountJSON(TestKeys().pkcs8),
                                    "https://example.com/a", "URL_UPDATED");
  ASSERT_OK(r);
  EXPECT_TRUE(r->IsNull());
}

// Error texts reach the health record and the log: no part of the key or
// of the token may stand in them.
TEST_F(GoogleIndexingTest, NoKeyOrTokenInAnyErrorText) {
  const std::string pem = TestKeys().pkcs8;
  const std::string body = pem.substr(pem.find('\n') + 1, 40);
  auto cut_key = PublishGoogleIndexingURL(
      SearchNetwork(), R"({"client_email":"a@b","private_key":")" + body, "u", "");
  ASSERT_FALSE(cut_key.ok());
  EXPECT_EQ(cut_key.error().message().find(body.substr(0, 12)), std::string::npos)
      << cut_key.error().message();

  google_.Set("/token", {200, R"({"access_token":"ya29.SECRET-TOKEN)"});
  auto cut_token = PublishGoogleIndexingURL(Loopback(), AccountJSON(pem), "u", "");
  ASSERT_FALSE(cut_token.ok());
  EXPECT_EQ(cut_token.error().message().rfind("解析 Google Token 返回失败: ", 0), 0u);
  EXPECT_EQ(cut_token.error().message().find("SECRET"), std::string::npos)
      << cut_token.error().message();
}

TEST_F(GoogleIndexingTest, PublishNeedsTheHttpPermission) {
  auto sb = Load(R"(["storage"])");
  ASSERT_TRUE(sb);
  auto got = sb->CallAdminAction("publish", Params({{"key", AccountJSON(TestKeys().pkcs8)},
                                                    {"url", "https://example.com/a"}}));
  ASSERT_OK(got);
  EXPECT_EQ(Thrown(*got), "Permission denied: 'http' permission required");
  EXPECT_EQ(google_.RequestCount(), 0u);
}

}  // namespace
}  // namespace nabix::plugin
