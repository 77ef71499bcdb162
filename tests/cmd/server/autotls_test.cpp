/*
 * Checks the automatic TLS helpers: port parsing, HTTPS redirect targets, the plain-HTTP challenge
 * listener and the settings read from the environment. The pure functions run over tables of
 * inputs and expected results. The listener is installed on an http::App and asked through
 * serve_local, with a lambda standing in for the token store. The settings test changes
 * process-wide environment variables, reads them back, then passes the result on to the
 * certificate manager's options.
 */
#include "cmd/server/autotls.h"

#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/http/server.h"

namespace nabix::server {
namespace {

// Zero means no usable port. 65536 is one past the uint16_t range, ":44x" is not wholly digits,
// and the unbracketed "::1" must not be read as port 1 although it ends in ":1".
TEST(AutoTLSPortOfTest, ReadsThePortOfEachAddressForm) {
  const std::vector<std::pair<std::string, uint16_t>> cases = {
      {":443", 443},        {"127.0.0.1:8443", 8443},
      {"[::1]:9443", 9443}, {"nabix.test:65535", 65535},
      {":65536", 0},        {"127.0.0.1", 0},
      {"127.0.0.1:", 0},    {":44x", 0},
      {"::1", 0},           {"", 0},
  };
  for (const auto& [address, port] : cases) EXPECT_EQ(PortOf(address), port) << address;
}

TEST(AutoTLSLocationTest, KeepsTheHostAndTargetAndNamesOnlyAnOtherPort) {
  struct Case {
    std::string host, target;
    uint16_t tls_port;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"nabix.test", "/a?b=1", 443, "https://nabix.test/a?b=1"},
      {"nabix.test:80", "/a?b=1", 443, "https://nabix.test/a?b=1"},
      {"nabix.test:8080", "/a%20b?q=%2F", 8443, "https://nabix.test:8443/a%20b?q=%2F"},
      {"Nabix.Test", "/", 443, "https://Nabix.Test/"},
      {"127.0.0.1:80", "/x", 443, "https://127.0.0.1/x"},
      {"[::1]:80", "/x", 443, "https://[::1]/x"},
      {"[::1]", "/x", 9443, "https://[::1]:9443/x"},
      // An absolute-form target gives its path and query, not its authority.
      {"nabix.test", "http://elsewhere.test/p?q", 443, "https://nabix.test/p?q"},
      {"nabix.test", "http://elsewhere.test", 443, "https://nabix.test/"},
      {"nabix.test", "http://elsewhere.test?q", 443, "https://nabix.test/?q"},
      // Nothing that is not a host gets into the header.
      {"", "/x", 443, ""},
      {":80", "/x", 443, ""},
      {"evil.test/path", "/x", 443, ""},
      {"user@evil.test", "/x", 443, ""},
      {"nabix.test:8o", "/x", 443, ""},
      {"[::1", "/x", 443, ""},
      {"[::1]x", "/x", 443, ""},
      {"[evil.test]", "/x", 443, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HTTPSLocation(c.host, c.target, c.tls_port), c.location) << c.host << c.target;
  }
}

// Puts the listener and an ordinary site route on one app, so a test can tell which of them
// answered. No host list is passed, so redirects here are not limited to certain names.
class ChallengeListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallChallengeListener(
        app_,
        [this](std::string_view token) -> std::optional<std::string> {
          // Counted before the search, so lookups that miss count too.
          ++lookups_;
          auto it = held_.find(std::string(token));
          if (it == held_.end()) return std::nullopt;
          return it->second;
        },
        8443);
    // A route of the main site must never be reached through port 80.
    app_.get("/health", [](http::Context& c) { c.text(200, "site"); });
  }

  // The default host is a valid one, so a case about the path or method is not refused for its
  // host.
  http::LocalResponse Ask(std::string method, std::string target, std::string host = "nabix.test") {
    return app_.serve_local({.method = std::move(method),
                             .target = std::move(target),
                             .host = std::move(host),
                             .body = ""});
  }

  // Maps a token to its whole key authorisation, the token, a dot and the thumbprint, which the
  // response body must equal.
  std::map<std::string, std::string> held_{{"tok-1", "tok-1.thumbprint"}};
  int lookups_ = 0;
  // Declared last and so destroyed first, before the map and counter that its callback reaches
  // through `this`.
  http::App app_;
};

// The Host "fail.test" differs from the fixture's usual name, which shows that the challenge
// answer does not depend on it. HEAD finds the token as GET does but carries no body.
TEST_F(ChallengeListenerTest, AnswersAHeldTokenWithItsKeyAuthorisationOnly) {
  const http::LocalResponse r = Ask("GET", "/.well-known/acme-challenge/tok-1", "fail.test");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(r.body, "tok-1.thumbprint");

  const http::LocalResponse head = Ask("HEAD", "/.well-known/acme-challenge/tok-1");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// "tok-1x" extends the held token and "tok" is a prefix of it, so only an exact match may answer.
// The empty token is a miss as well, not a path to redirect.
TEST_F(ChallengeListenerTest, AnUnknownTokenIsNotFoundAndNeverRedirected) {
  for (const char* target :
       {"/.well-known/acme-challenge/tok-2", "/.well-known/acme-challenge/tok-1x",
        "/.well-known/acme-challenge/tok", "/.well-known/acme-challenge/"}) {
    const http::LocalResponse r = Ask("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.header("Location"), "") << target;
    EXPECT_EQ(r.body.find("thumbprint"), std::string::npos) << target;
  }
}

// "/health" is a registered route, yet it gets the redirect like an unknown path. "bad host"
// yields no location, so even a GET is refused with 400.
TEST_F(ChallengeListenerTest, OtherReadsAreSentToHTTPSAndOtherMethodsRefused) {
  struct Case {
    std::string method, target, host;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"GET", "/a?b=1", "nabix.test", 302, "https://nabix.test:8443/a?b=1"},
      {"HEAD", "/a?b=1", "nabix.test:80", 302, "https://nabix.test:8443/a?b=1"},
      {"GET", "/health", "nabix.test", 302, "https://nabix.test:8443/health"},
      {"POST", "/a", "nabix.test", 400, ""},
      {"PUT", "/a", "nabix.test", 400, ""},
      {"DELETE", "/a", "nabix.test", 400, ""},
      {"OPTIONS", "/a", "nabix.test", 400, ""},
      {"POST", "/.well-known/acme-challenge/tok-1", "nabix.test", 400, ""},
      {"GET", "/a", "bad host", 400, ""},
  };
  for (const Case& c : cases) {
    const http::LocalResponse r = Ask(c.method, c.target, c.host);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.method << " " << c.target;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "Use HTTPS") << c.method << " " << c.target;
    }
    EXPECT_NE(r.body, "site") << c.method << " " << c.target;
  }
  // The table includes a POST for the held token "tok-1", so a count of 0 also proves that the
  // method is checked before the token store is asked.
  EXPECT_EQ(lookups_, 0) << "only challenge reads look tokens up";
}

// Names are compared whole, ignoring letter case, the port and one trailing dot: "NABIX.Test" and
// "nabix.test." match, while "evil.nabix.test" and "nabix.test.evil" do not. The Location keeps
// the host as it was sent, less its port.
TEST(ChallengeListenerHostsTest, WithAListOnlyItsNamesAreRedirected) {
  http::App app;
  InstallChallengeListener(
      app,
      [](std::string_view token) -> std::optional<std::string> {
        if (token == "tok-1") return "tok-1.thumbprint";
        return std::nullopt;
      },
      443, acme::ParseHostList("nabix.test www.nabix.test"));
  struct Case {
    std::string target, host;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"/a?b=1", "nabix.test", 302, "https://nabix.test/a?b=1"},
      {"/a", "www.nabix.test:80", 302, "https://www.nabix.test/a"},
      {"/a", "NABIX.Test", 302, "https://NABIX.Test/a"},
      {"/a", "nabix.test.", 302, "https://nabix.test./a"},
      {"/a", "other.test", 400, ""},
      {"/a", "evil.nabix.test", 400, ""},
      {"/a", "nabix.test.evil", 400, ""},
      {"/a", "nabix", 400, ""},
      {"/a", "127.0.0.1", 400, ""},
      {"/a", "[::1]:80", 400, ""},
      {"/a", "", 400, ""},
      {"/a", "nabix.test:8o", 400, ""},
      {"/a", "bad host", 400, ""},
      // The authority fetches a challenge by whatever name it validates.
      {"/.well-known/acme-challenge/tok-1", "other.test", 200, ""},
  };
  for (const Case& c : cases) {
    const http::LocalResponse r =
        app.serve_local({.method = "GET", .target = c.target, .host = c.host, .body = ""});
    EXPECT_EQ(r.status, c.status) << "'" << c.host << "'";
    EXPECT_EQ(r.header("Location"), c.location) << "'" << c.host << "'";
    // A request without a Host is refused before the listener sees it.
    if (c.status == 400 && !c.host.empty()) {
      EXPECT_EQ(r.body, "Use HTTPS") << "'" << c.host << "'";
    }
  }
}

// The listen address is set to an empty string rather than unset, so this also shows that an empty
// value falls back to ":80".
TEST(AutoTLSSettingsTest, TestSettingsComeFromTheEnvironmentElseTheDefaults) {
  ::unsetenv("NABIX_ACME_DIRECTORY");
  ::unsetenv("NABIX_ACME_CA_FILE");
  ::setenv("NABIX_ACME_HTTP_ADDR", "", 1);
  ACMESettings defaults = ACMESettingsFromEnv();
  EXPECT_EQ(defaults.directory_url, "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(defaults.ca_file, "");
  EXPECT_EQ(defaults.http_addr, ":80");

  ::setenv("NABIX_ACME_DIRECTORY", "https://127.0.0.1:14000/dir", 1);
  ::setenv("NABIX_ACME_CA_FILE", "/tmp/ca.pem", 1);
  ::setenv("NABIX_ACME_HTTP_ADDR", "127.0.0.1:5002", 1);
  ACMESettings set = ACMESettingsFromEnv();
  // EXPECT checks do not end the test on failure, so the variables are still cleared afterwards
  // for later tests in the process.
  EXPECT_EQ(set.directory_url, "https://127.0.0.1:14000/dir");
  EXPECT_EQ(set.ca_file, "/tmp/ca.pem");
  EXPECT_EQ(set.http_addr, "127.0.0.1:5002");
  ::unsetenv("NABIX_ACME_DIRECTORY");
  ::unsetenv("NABIX_ACME_CA_FILE");
  ::unsetenv("NABIX_ACME_HTTP_ADDR");

  config::Config cfg;
  cfg.server.auto_tls_domain = "nabix.test www.nabix.test";
  cfg.server.auto_tls_email = "ops@nabix.test";
  // The variables are already cleared here, so the directory and CA file expected below must come
  // from `set`. The test names no cache folder, which makes "letscache" a default, and the host
  // list passes through as one unsplit string.
  const acme::ManagerOptions options = CertificateManagerOptions(cfg, set);
  EXPECT_EQ(options.cache_dir, "letscache");
  EXPECT_EQ(options.hosts, "nabix.test www.nabix.test");
  EXPECT_EQ(options.email, "ops@nabix.test");
  EXPECT_EQ(options.client.directory_url, "https://127.0.0.1:14000/dir");
  EXPECT_EQ(options.client.ca_file, "/tmp/ca.pem");
}

}  // namespace
}  // namespace nabix::server
