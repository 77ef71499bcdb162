// The ACME client: its encoders checked with the openssl command, and whole
// exchanges against Debian's pebble authority run beside the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/platform/acme/client.h"
#include "internal/platform/http/server.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/text/text.h"
#include "tests/support/pebble.h"
#include "tests/support/base64url.h"
#include "tests/support/child_process.h"
#include "tests/support/command.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/temp_dir.h"

namespace nabix::acme {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RunCommand;
using testsupport::TempDir;
using namespace pebbletest;

constexpr std::string_view kFixedKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgHBmfneQWuX6kMuXN
9xXRxFg40PtT9oG7EbITYGnOqxqhRANCAATSGhQdCagHGnjf60m+zPTl+dh8mLzP
8FKQRVvYv+K6D0agkZMoK+HHhO8Rbytj/aGZ4JDOig8kaNfd8GW35jwI
-----END PRIVATE KEY-----
)";

Key FixedKey() {
  auto key = KeyFromPEM(kFixedKey);
  if (!key.ok()) std::abort();
  return *key;
}

// The DER form OpenSSL and the openssl command verify, from JWS's r‖s.
std::string RawToDER(std::string_view raw) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

bool VerifiesInProcess(const std::string& public_pem, std::string_view data, std::string_view raw) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  const std::string der = RawToDER(raw);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok =
      pub != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pub);
  return ok;
}

std::string PublicPEM(const TempDir& dir, const Key& key) {
  WriteFile(dir.File("key.pem"), *KeyToPEM(key));
  return RunCommand("openssl pkey -in " + dir.File("key.pem") + " -pubout").value_or("") + "\n";
}

TEST(AcmeEncodingTest, ES256SignatureIsRawRAndSVerifiedByOpenSSL) {
  TempDir dir;
  const Key key = FixedKey();
  const std::string public_pem = PublicPEM(dir, key);
  WriteFile(dir.File("pub.pem"), public_pem);
  for (std::string_view data : {std::string_view(""), std::string_view("eyJhbGciOiJFUzI1NiJ9.e30"),
                                std::string_view("a longer signing input, several blocks long, "
                                                 "for the digest to span more than one block")}) {
    SCOPED_TRACE(std::string(data));
    auto sig = SignES256(key, data);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    ASSERT_EQ(sig->size(), 64u);
    WriteFile(dir.File("data"), data);
    WriteFile(dir.File("sig.der"), RawToDER(*sig));
    EXPECT_EQ(RunCommand("openssl dgst -sha256 -verify " + dir.File("pub.pem") + " -signature " +
                         dir.File("sig.der") + " " + dir.File("data")),
              "Verified OK");
    std::string tampered = *sig;
    tampered[40] ^= 1;
    EXPECT_FALSE(VerifiesInProcess(public_pem, data, tampered));
  }
  // About one signature in 128 has an r or s below 2^248, whose padding to
  // 32 bytes a careless conversion gets wrong: sign often enough to meet some.
  for (int i = 0; i < 400; ++i) {
    const std::string data = "message " + std::to_string(i);
    auto sig = SignES256(key, data);
    ASSERT_TRUE(sig.ok());
    ASSERT_EQ(sig->size(), 64u);
    ASSERT_TRUE(VerifiesInProcess(public_pem, data, *sig)) << data;
  }
}

TEST(AcmeEncodingTest, JWKAndThumbprintMatchTheOpenSSLPublicKey) {
  TempDir dir;
  const Key key = FixedKey();
  WriteFile(dir.File("key.pem"), kFixedKey);
  // The uncompressed point ends the SubjectPublicKeyInfo: 0x04, x, y.
  ASSERT_TRUE(RunCommand("openssl pkey -in " + dir.File("key.pem") + " -pubout -outform DER -out " +
                         dir.File("pub.der")));
  const std::string spki = testsupport::ReadText(dir.File("pub.der"));
  ASSERT_GE(spki.size(), 65u);
  const std::string x = spki.substr(spki.size() - 64, 32), y = spki.substr(spki.size() - 32);
  const std::string expected_jwk = R"({"crv":"P-256","kty":"EC","x":")" +
                                   test_support::Base64URL(x) + R"(","y":")" +
                                   test_support::Base64URL(y) + R"("})";
  EXPECT_EQ(JWK(key).value_or(""), expected_jwk);

  WriteFile(dir.File("jwk.json"), expected_jwk);
  ASSERT_TRUE(RunCommand("openssl dgst -sha256 -binary -out " + dir.File("digest") + " " +
                         dir.File("jwk.json")));
  const std::string digest = testsupport::ReadText(dir.File("digest"));
  ASSERT_EQ(digest.size(), 32u);
  EXPECT_EQ(Thumbprint(key).value_or(""), test_support::Base64URL(digest));
  EXPECT_EQ(Thumbprint(key).value_or("").size(), 43u);
}

TEST(AcmeEncodingTest, KeysRoundTripThroughPEMAndOnlyP256IsTaken) {
  auto generated = GenerateP256Key();
  ASSERT_TRUE(generated.ok());
  auto pem = KeyToPEM(*generated);
  ASSERT_TRUE(pem.ok());
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----"));
  auto back = KeyFromPEM(*pem);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(JWK(*back).value_or("a"), JWK(*generated).value_or("b"));
  EXPECT_NE(JWK(*GenerateP256Key()).value_or(""), JWK(*generated).value_or(""));

  TempDir dir;
  const auto p384 = RunCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384");
  const auto ed25519 = RunCommand("openssl genpkey -algorithm ED25519");
  ASSERT_TRUE(p384 && ed25519);
  for (const std::string& refused :
       {*p384 + "\n", *ed25519 + "\n", std::string("not a key"), std::string()}) {
    auto key = KeyFromPEM(refused);
    EXPECT_FALSE(key.ok()) << refused;
    if (!key.ok()) {
      EXPECT_EQ(key.error().kind(), errors::Kind::kInvalid);
    }
  }
  EXPECT_FALSE(Thumbprint(Key()).ok());
  EXPECT_FALSE(SignES256(Key(), "x").ok());
}

TEST(AcmeEncodingTest, CSRNamesTheHostAndIsSignedWithSHA256) {
  TempDir dir;
  auto csr = CreateCSR(FixedKey(), "www.nabix.test");
  ASSERT_TRUE(csr.ok()) << csr.error().message();
  WriteFile(dir.File("csr.der"), *csr);
  const auto text = RunCommand("openssl req -inform DER -in " + dir.File("csr.der") +
                               " -noout -verify -text 2>&1");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("verify OK"), std::string::npos) << *text;
  EXPECT_NE(text->find("Subject: CN = www.nabix.test"), std::string::npos) << *text;
  EXPECT_NE(text->find("DNS:www.nabix.test"), std::string::npos) << *text;
  EXPECT_NE(text->find("ecdsa-with-SHA256"), std::string::npos) << *text;
  // The request carries our key: its public half is the account's.
  const auto csr_pub =
      RunCommand("openssl req -inform DER -in " + dir.File("csr.der") + " -noout -pubkey");
  WriteFile(dir.File("key.pem"), kFixedKey);
  EXPECT_EQ(csr_pub, RunCommand("openssl pkey -in " + dir.File("key.pem") + " -pubout"));
}

TEST(AcmeEncodingTest, HostNamesThatCouldInjectOrEscapeAreRefused) {
  for (std::string_view host : {"", "a,DNS:evil.test", "a..b", "../etc", "x/y", "host.", ".host",
                                "sp ace", "nabix.test\n", "*.nabix.test"}) {
    EXPECT_FALSE(ValidHostName(host)) << host;
    auto csr = CreateCSR(FixedKey(), host);
    ASSERT_FALSE(csr.ok()) << host;
    EXPECT_EQ(csr.error().kind(), errors::Kind::kInvalid);
  }
  for (std::string_view host : {"nabix.test", "a-b.c1.test", "localhost"}) {
    EXPECT_TRUE(ValidHostName(host)) << host;
  }
  EXPECT_FALSE(ValidHostName(std::string(254, 'a')));
}

TEST(AcmeClientTest, AnAuthorityOverPlainHTTPIsRefused) {
  testsupport::FakeServer plain(
      [](const testsupport::RecordedRequest&, testsupport::FakeServer::Conn& conn) {
        conn.Reply(200, R"({"newNonce":"x","newAccount":"x","newOrder":"x"})");
      });
  Options options;
  options.directory_url = plain.URL("/dir");
  Client client(options);
  auto account = client.RegisterAccount(ctx::Background(), FixedKey(), "");
  ASSERT_FALSE(account.ok());
  EXPECT_TRUE(plain.Requests().empty());
}

TEST(AcmeEncodingTest, ProblemOfFindsOnlyAuthorityProblems) {
  EXPECT_FALSE(ProblemOf(errors::New("acme: urn:x: looks like one")));
  EXPECT_FALSE(ProblemOf(Error()));
}

struct TestSinkForFake : ChallengeSink {
  void Publish(const std::string& token, const std::string& key_authorization) override {
    held[token] = key_authorization;
    ++published;
  }
  void Unpublish(const std::string& token) override { held.erase(token); }
  std::map<std::string, std::string> held;
  int published = 0;
};

// ---- Against a stand-in authority whose authorisation stays pending ----

// Answers just enough of the protocol to reach the authorisation's wait, and
// records every request for a look at its JWS. The authorisation turns
// invalid after `invalid_after` looks at it (its first fetch not counted).
class PendingAuthority {
 public:
  explicit PendingAuthority(std::string retry_after, int invalid_after = 1 << 30)
      : retry_after_(std::move(retry_after)), invalid_after_(invalid_after) {}

  Options ClientOptions() const {
    Options o;
    o.directory_url = server_.URL("/dir");
    o.ca_file = cert_.cert.string();
    return o;
  }
  int AuthorizationRequests() {
    int n = 0;
    for (const auto& r : server_.Requests()) n += r.target == "/authz/1";
    return n;
  }
  std::vector<testsupport::HTTPSRequest> Requests() { return server_.Requests(); }
  std::string URL(std::string_view path) const { return server_.URL(path); }

 private:
  testsupport::HTTPSReply Answer(const testsupport::HTTPSRequest& r) {
    testsupport::HTTPSReply reply;
    reply.headers = {{"Replay-Nonce", "nonce-" + std::to_string(++nonces_)}};
    const std::string base = server_.URL("");
    if (r.target == "/dir") {
      reply.body = fmt::format(R"({{"newNonce":"{0}/nonce","newAccount":"{0}/account",)"
                               R"("newOrder":"{0}/order"}})",
                               base);
    } else if (r.target == "/account") {
      reply.status = 201;
      reply.headers.push_back({"Location", base + "/acct/1"});
      reply.body = R"({"status":"valid"})";
    } else if (r.target == "/order") {
      reply.status = 201;
      reply.headers.push_back({"Location", base + "/order/1"});
      reply.body = fmt::format(
          R"({{"status":"pending","authorizations":["{0}/authz/1"],"finalize":"{0}/fin"}})", base);
    } else if (r.target == "/authz/1") {
      if (!retry_after_.empty()) reply.headers.push_back({"Retry-After", retry_after_});
      if (authz_answers_++ > invalid_after_) {
        reply.body = R"({"status":"invalid","challenges":[{"type":"http-01","status":"invalid",)"
                     R"("token":"tok_1","error":{"type":"urn:ietf:params:acme:error:unauthorized",)"
                     R"("detail":"wrong answer at tok_1"}}]})";
        return reply;
      }
      reply.body = fmt::format(R"({{"status":"pending","challenges":[{{"type":"http-01",)"
                               R"("url":"{}/chall/1","token":"tok_1","status":"pending"}}]}})",
                               base);
    } else if (r.target == "/chall/1") {
      reply.body = R"({"type":"http-01","status":"processing"})";
    } else if (r.target != "/nonce") {
      reply.status = 404;
    }
    return reply;
  }

  std::string retry_after_;
  const int invalid_after_;
  std::atomic<int> nonces_{0};
  std::atomic<int> authz_answers_{0};
  testsupport::SelfSigned cert_;
  testsupport::FakeHTTPSServer server_{cert_, [this](const auto& r) { return Answer(r); }};
};

TEST(AcmePollingTest, RetryAfterAndThePollLimitBoundTheWait) {
  struct Case {
    std::string retry_after;
    int authz_requests;  // its first fetch, then the looks while it is pending
    const char* error;
  };
  // Without a usable Retry-After the 1 ms default applies, so the client
  // looks again until the authorisation settles; with one longer than the
  // limit it gives up after one look.
  for (const Case& c : {Case{"30", 2, "the authorization still pending after 5000 ms"},
                        Case{"", 4,
                             "acme: urn:ietf:params:acme:error:unauthorized: wrong answer "
                             "at <token>"},
                        Case{"Wed, 21 Oct 2026 07:28:00 GMT", 4, "wrong answer at <token>"}}) {
    SCOPED_TRACE(c.retry_after);
    PendingAuthority authority(c.retry_after, 2);
    Options options = authority.ClientOptions();
    options.poll_limit = 5s;
    options.default_retry_after = 1ms;
    Client client(options);
    TestSinkForFake sink;
    auto account = client.RegisterAccount(ctx::Background(), FixedKey(), "");
    ASSERT_TRUE(account.ok()) << account.error().message();
    auto cert = client.ObtainCertificate(ctx::Background(), *account, "nabix.test", sink);
    ASSERT_FALSE(cert.ok());
    EXPECT_NE(cert.error().message().find(c.error), std::string::npos) << cert.error().message();
    EXPECT_EQ(authority.AuthorizationRequests(), c.authz_requests);
    EXPECT_EQ(sink.published, 1);
    EXPECT_TRUE(sink.held.empty());
  }
}

TEST(AcmePollingTest, CancellingTheContextEndsALongRetryAfterWait) {
  PendingAuthority authority("100");
  Options options = authority.ClientOptions();
  options.poll_limit = std::chrono::hours(1);
  Client client(options);
  TestSinkForFake sink;
  auto account = client.RegisterAccount(ctx::Background(), FixedKey(), "");
  ASSERT_TRUE(account.ok()) << account.error().message();
  auto [cancellable, cancel] = ctx::WithCancel(ctx::Background());
  std::thread canceller([&, cancel = cancel] {
    testsupport::Eventually([&] { return authority.AuthorizationRequests() >= 2; }, 60s);
    cancel();
  });
  auto cert = client.ObtainCertificate(cancellable, *account, "nabix.test", sink);
  canceller.join();
  ASSERT_FALSE(cert.ok());
  EXPECT_TRUE(errors::Is(cert.error(), ctx::ErrCanceled)) << cert.error().message();
  EXPECT_TRUE(sink.held.empty());
}

TEST(AcmePollingTest, RequestsAreFlattenedJWSSignedWithTheAccountKey) {
  PendingAuthority authority("30");
  Options options = authority.ClientOptions();
  options.poll_limit = 1s;
  Client client(options);
  TestSinkForFake sink;
  const Key key = FixedKey();
  auto account = client.RegisterAccount(ctx::Background(), key, "admin@nabix.test");
  ASSERT_TRUE(account.ok()) << account.error().message();
  EXPECT_EQ(account->url, authority.URL("/acct/1"));
  (void)client.ObtainCertificate(ctx::Background(), *account, "nabix.test", sink);
  TempDir dir;
  const std::string public_pem = PublicPEM(dir, key);
  const std::string jwk = *JWK(key);

  struct Expected {
    std::string target;
    std::string payload;  // as decoded; "" for POST-as-GET
    bool by_jwk;
  };
  const std::vector<Expected> expected = {
      {"/account", R"({"contact":["mailto:admin@nabix.test"],"termsOfServiceAgreed":true})", true},
      {"/order", R"({"identifiers":[{"type":"dns","value":"nabix.test"}]})", false},
      {"/authz/1", "", false},
      {"/chall/1", "{}", false},
      {"/authz/1", "", false},
  };
  std::vector<testsupport::HTTPSRequest> posts;
  std::vector<std::string> nonces_sent;
  for (const auto& r : authority.Requests()) {
    if (r.method == "POST") posts.push_back(r);
  }
  ASSERT_EQ(posts.size(), expected.size());
  for (size_t i = 0; i < posts.size(); ++i) {
    SCOPED_TRACE(expected[i].target);
    const auto& r = posts[i];
    EXPECT_EQ(r.target, expected[i].target);
    EXPECT_EQ(r.Header("Content-Type"), "application/jose+json");
    const nlohmann::json jws = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(jws.is_object()) << r.body;
    EXPECT_EQ(jws.size(), 3u);
    const std::string protected_b64 = jws.value("protected", "");
    const std::string payload_b64 = jws.value("payload", "");
    EXPECT_EQ(test_support::Base64URLDecode(payload_b64), expected[i].payload);
    const auto header = nlohmann::json::parse(
        test_support::Base64URLDecode(protected_b64).value_or(""), nullptr, false);
    ASSERT_TRUE(header.is_object());
    EXPECT_EQ(header.value("alg", ""), "ES256");
    EXPECT_EQ(header.value("url", ""), authority.URL(r.target));
    nonces_sent.push_back(header.value("nonce", ""));
    if (expected[i].by_jwk) {
      EXPECT_FALSE(header.contains("kid"));
      EXPECT_EQ(header["jwk"].dump(), jwk);
    } else {
      EXPECT_FALSE(header.contains("jwk"));
      EXPECT_EQ(header.value("kid", ""), authority.URL("/acct/1"));
    }
    const auto signature = test_support::Base64URLDecode(jws.value("signature", ""));
    ASSERT_TRUE(signature);
    ASSERT_EQ(signature->size(), 64u);
    EXPECT_TRUE(VerifiesInProcess(public_pem, protected_b64 + "." + payload_b64, *signature));
  }
  int directory_fetches = 0;
  for (const auto& r : authority.Requests()) directory_fetches += r.target == "/dir";
  EXPECT_EQ(directory_fetches, 1);
  // Each nonce is used once; each came from the authority.
  std::set<std::string> distinct(nonces_sent.begin(), nonces_sent.end());
  EXPECT_EQ(distinct.size(), nonces_sent.size());
  for (const auto& n : nonces_sent) EXPECT_TRUE(n.starts_with("nonce-")) << n;
}

// A certificate for `name` holding `subject_key`, signed by a throwaway issuer.
std::string MakeCertificatePEM(EVP_PKEY* subject_key, const std::string& name,
                               long not_after_seconds = 7 * 24 * 3600) {
  EVP_PKEY* issuer = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), not_after_seconds);
  X509_set_pubkey(x, subject_key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Stand-in CA"), -1, -1, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + name).c_str());
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, issuer, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(issuer);
  return pem;
}

// Issues at once (its authorisation is valid already) whatever `issue` makes
// of the request's key.
class IssuingAuthority {
 public:
  using Issue = std::function<std::string(EVP_PKEY* csr_key)>;
  explicit IssuingAuthority(Issue issue) : issue_(std::move(issue)) {}
  ~IssuingAuthority() { EVP_PKEY_free(csr_key_); }

  Options ClientOptions() const {
    Options o;
    o.directory_url = server_.URL("/dir");
    o.ca_file = cert_.cert.string();
    o.default_retry_after = 1ms;
    return o;
  }
  std::vector<testsupport::HTTPSRequest> Requests() { return server_.Requests(); }

 private:
  testsupport::HTTPSReply Answer(const testsupport::HTTPSRequest& r) {
    std::lock_guard lock(mu_);
    testsupport::HTTPSReply reply;
    reply.headers = {{"Replay-Nonce", "nonce-" + std::to_string(++nonces_)}};
    const std::string base = server_.URL("");
    if (r.target == "/dir") {
      reply.body = fmt::format(R"({{"newNonce":"{0}/nonce","newAccount":"{0}/account",)"
                               R"("newOrder":"{0}/order"}})",
                               base);
    } else if (r.target == "/account") {
      reply.status = 201;
      reply.headers.push_back({"Location", base + "/acct/1"});
    } else if (r.target == "/order") {
      reply.status = 201;
      reply.headers.push_back({"Location", base + "/order/1"});
      reply.body = fmt::format(
          R"({{"status":"pending","authorizations":["{0}/authz/1"],"finalize":"{0}/fin"}})", base);
    } else if (r.target == "/authz/1") {
      reply.body = R"({"status":"valid"})";
    } else if (r.target == "/order/1") {
      reply.body = csr_key_ != nullptr
                       ? fmt::format(R"({{"status":"valid","certificate":"{}/cert"}})", base)
                       : fmt::format(R"({{"status":"ready","finalize":"{}/fin"}})", base);
    } else if (r.target == "/fin") {
      const auto jws = nlohmann::json::parse(r.body, nullptr, false);
      const auto payload = nlohmann::json::parse(
          test_support::Base64URLDecode(jws.value("payload", "")).value_or(""), nullptr, false);
      const std::string der = test_support::Base64URLDecode(payload.value("csr", "")).value_or("");
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
      if (req == nullptr) {
        reply.status = 400;
        reply.body = R"({"type":"urn:ietf:params:acme:error:badCSR","detail":"unreadable"})";
        return reply;
      }
      csr_key_ = X509_REQ_get_pubkey(req);
      X509_REQ_free(req);
      reply.body = R"({"status":"processing"})";
    } else if (r.target == "/cert") {
      reply.headers.push_back({"Content-Type", "application/pem-certificate-chain"});
      reply.body = issue_(csr_key_);
    } else if (r.target != "/nonce") {
      reply.status = 404;
    }
    return reply;
  }

  Issue issue_;
  std::mutex mu_;  // guards the two below
  int nonces_ = 0;
  EVP_PKEY* csr_key_ = nullptr;  // the finalised request's key, once in
  testsupport::SelfSigned cert_;
  testsupport::FakeHTTPSServer server_{cert_, [this](const auto& r) { return Answer(r); }};
};

TEST(AcmeIssuanceCheckTest, OnlyALeafForOurKeyAndHostIsTaken) {
  struct Case {
    const char* name;
    IssuingAuthority::Issue issue;
    const char* error;  // nullptr: taken
  };
  const std::vector<Case> cases = {
      {"ours", [](EVP_PKEY* k) { return MakeCertificatePEM(k, "nabix.test"); }, nullptr},
      {"another key",
       [](EVP_PKEY*) {
         EVP_PKEY* other = EVP_EC_gen("P-256");
         std::string pem = MakeCertificatePEM(other, "nabix.test");
         EVP_PKEY_free(other);
         return pem;
       },
       "not for our key"},
      {"another name", [](EVP_PKEY* k) { return MakeCertificatePEM(k, "other.test"); },
       "does not name nabix.test"},
      {"no certificate", [](EVP_PKEY*) { return std::string("garbage"); }, "holds no certificate"},
      {"expired", [](EVP_PKEY* k) { return MakeCertificatePEM(k, "nabix.test", -30); },
       "expired already"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IssuingAuthority authority(c.issue);
    Client client(authority.ClientOptions());
    TestSinkForFake sink;
    auto account = client.RegisterAccount(ctx::Background(), FixedKey(), "");
    ASSERT_TRUE(account.ok()) << account.error().message();
    auto cert = client.ObtainCertificate(ctx::Background(), *account, "nabix.test", sink);
    EXPECT_EQ(sink.published, 0);  // the authorisation was valid already
    if (c.error == nullptr) {
      ASSERT_TRUE(cert.ok()) << cert.error().message();
      EXPECT_TRUE(cert->chain_pem.starts_with("-----BEGIN CERTIFICATE-----"));
      auto key = KeyFromPEM(cert->key_pem);
      ASSERT_TRUE(key.ok());
      EXPECT_NE(JWK(*key).value_or(""), JWK(FixedKey()).value_or(""));
      const auto until = cert->not_after - std::chrono::system_clock::now();
      EXPECT_GT(until, std::chrono::hours(24 * 6));
      EXPECT_LT(until, std::chrono::hours(24 * 8));
      std::string accept;
      for (const auto& r : authority.Requests()) {
        if (r.target == "/cert") accept = r.Header("Accept");
      }
      EXPECT_EQ(accept, "application/pem-certificate-chain");
    } else {
      ASSERT_FALSE(cert.ok());
      EXPECT_NE(cert.error().message().find(c.error), std::string::npos) << cert.error().message();
    }
  }
}

struct Issued {
  Account account;
  Result<Certificate> certificate;
};

Issued RegisterAndObtain(Client& client, Pebble& pebble, const std::string& host) {
  auto account = client.RegisterAccount(ctx::Background(), *GenerateP256Key(), "admin@nabix.test");
  if (!account.ok()) return {{}, account.error()};
  return {*account, client.ObtainCertificate(ctx::Background(), *account, host, pebble.sink)};
}

std::vector<std::string> SplitPEM(const std::string& chain) {
  std::vector<std::string> out;
  const std::string end = "-----END CERTIFICATE-----";
  for (size_t at = 0;;) {
    const size_t begin = chain.find("-----BEGIN CERTIFICATE-----", at);
    if (begin == std::string::npos) break;
    const size_t stop = chain.find(end, begin);
    if (stop == std::string::npos) break;
    out.push_back(chain.substr(begin, stop + end.size() - begin) + "\n");
    at = stop + end.size();
  }
  return out;
}

TEST(AcmePebbleTest, IssuesACertificateThatVerifiesAgainstTheRoot) {
  Pebble pebble;
  ASSERT_TRUE(pebble.Start());
  Client client(pebble.ClientOptions());
  Issued issued = RegisterAndObtain(client, pebble, "nabix.test");
  ASSERT_TRUE(issued.certificate.ok()) << issued.certificate.error().message();
  const Certificate& cert = *issued.certificate;

  // The key authorisation was published, fetched by the authority, then withdrawn.
  EXPECT_GE(pebble.sink.published(), 1);
  EXPECT_GE(pebble.sink.served(), 1);
  EXPECT_EQ(pebble.sink.held(), 0u);

  const std::vector<std::string> chain = SplitPEM(cert.chain_pem);
  ASSERT_GE(chain.size(), 2u) << cert.chain_pem;
  const std::string intermediate = pebble.Management("/intermediates/0");
  const std::string root = pebble.Management("/roots/0");
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(SplitPEM(intermediate), std::vector<std::string>{chain[1]});

  TempDir dir;
  WriteFile(dir.File("root.pem"), root);
  WriteFile(dir.File("leaf.pem"), chain[0]);
  WriteFile(dir.File("inter.pem"), chain[1]);
  WriteFile(dir.File("key.pem"), cert.key_pem);
  EXPECT_EQ(RunCommand("openssl verify -CAfile " + dir.File("root.pem") + " -untrusted " +
                       dir.File("inter.pem") + " -purpose sslserver -verify_hostname nabix.test " +
                       dir.File("leaf.pem")),
            dir.File("leaf.pem") + ": OK");
  // The returned key is the leaf's, and not the account's.
  const auto leaf_pub = RunCommand("openssl x509 -in " + dir.File("leaf.pem") + " -noout -pubkey");
  EXPECT_EQ(leaf_pub, RunCommand("openssl pkey -in " + dir.File("key.pem") + " -pubout"));
  EXPECT_NE(JWK(*KeyFromPEM(cert.key_pem)).value_or(""), JWK(issued.account.key).value_or(""));

  // not_after is the leaf's.
  const auto end_date =
      RunCommand("openssl x509 -in " + dir.File("leaf.pem") + " -noout -enddate -dateopt iso_8601");
  ASSERT_TRUE(end_date);
  std::tm tm{};
  ASSERT_NE(strptime(end_date->c_str(), "notAfter=%Y-%m-%d %H:%M:%SZ", &tm), nullptr) << *end_date;
  EXPECT_EQ(cert.not_after, std::chrono::system_clock::from_time_t(timegm(&tm)));
  EXPECT_GT(cert.not_after, std::chrono::system_clock::now());
}

TEST(AcmePebbleTest, OrdersFromManyThreadsShareOneClient) {
  Pebble pebble;  // pebble's default share of refused nonces
  ASSERT_TRUE(pebble.Start());
  Client client(pebble.ClientOptions());
  auto account = client.RegisterAccount(ctx::Background(), *GenerateP256Key(), "");
  ASSERT_TRUE(account.ok()) << account.error().message();
  const std::vector<std::string> hosts = {"a.nabix.test", "b.nabix.test", "c.nabix.test",
                                          "d.nabix.test"};
  std::vector<std::optional<Result<Certificate>>> results(hosts.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < hosts.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = client.ObtainCertificate(ctx::Background(), *account, hosts[i], pebble.sink);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < hosts.size(); ++i) {
    ASSERT_TRUE(results[i]->ok()) << hosts[i] << ": " << results[i]->error().message();
    TempDir dir;
    WriteFile(dir.File("leaf.pem"), SplitPEM((*results[i])->chain_pem).at(0));
    EXPECT_EQ(
        RunCommand("openssl x509 -in " + dir.File("leaf.pem") + " -noout -ext subjectAltName"),
        "X509v3 Subject Alternative Name: \n    DNS:" + hosts[i]);
  }
  EXPECT_EQ(pebble.sink.held(), 0u);
}

TEST(AcmePebbleTest, TheSameKeyGivesTheSameAccountAndValidAuthorisationsNeedNoChallenge) {
  Pebble pebble(Env{{"PEBBLE_AUTHZREUSE", "100"}});
  ASSERT_TRUE(pebble.Start());
  Client client(pebble.ClientOptions());
  const Key key = *GenerateP256Key();
  auto first = client.RegisterAccount(ctx::Background(), key, "admin@nabix.test");
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto again = client.RegisterAccount(ctx::Background(), *KeyFromPEM(*KeyToPEM(key)), "");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->url, first->url);
  auto other = client.RegisterAccount(ctx::Background(), *GenerateP256Key(), "");
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_NE(other->url, first->url);

  auto cert = client.ObtainCertificate(ctx::Background(), *first, "nabix.test", pebble.sink);
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  const int published = pebble.sink.published();
  EXPECT_GE(published, 1);
  // The account found again by its key orders with the authorisation it holds.
  auto reused = client.ObtainCertificate(ctx::Background(), *again, "nabix.test", pebble.sink);
  ASSERT_TRUE(reused.ok()) << reused.error().message();
  EXPECT_EQ(pebble.sink.published(), published);
  EXPECT_NE(reused->chain_pem, cert->chain_pem);
}

TEST(AcmePebbleTest, AFailedChallengeGivesTheAuthoritysDetail) {
  Pebble pebble(Env{{"PEBBLE_WFE_NONCEREJECT", "0"}});
  ASSERT_TRUE(pebble.Start());
  ASSERT_TRUE(pebble.AddA("fail.test", "127.0.0.2"));
  Client client(pebble.ClientOptions());
  Issued issued = RegisterAndObtain(client, pebble, "fail.test");
  ASSERT_FALSE(issued.certificate.ok());
  const Error err = issued.certificate.error();
  auto problem = ProblemOf(err);
  ASSERT_TRUE(problem) << err.message();
  EXPECT_TRUE(problem->type.starts_with("urn:ietf:params:acme:error:")) << problem->type;
  EXPECT_NE(problem->type, "urn:ietf:params:acme:error:badNonce");
  EXPECT_FALSE(problem->detail.empty());
  EXPECT_NE(err.message().find("acme: " + problem->type + ": " + problem->detail),
            std::string::npos)
      << err.message();
  EXPECT_NE(err.message().find("fail.test"), std::string::npos) << err.message();
  EXPECT_EQ(pebble.sink.held(), 0u);
  EXPECT_EQ(pebble.sink.served(), 0);
  // The authority's detail names the challenge URL; its token stays out of the text.
  ASSERT_FALSE(pebble.sink.tokens().empty());
  for (const std::string& token : pebble.sink.tokens()) {
    EXPECT_EQ(err.message().find(token), std::string::npos) << err.message();
  }
}

TEST(AcmePebbleTest, RefusedNoncesAreRetriedWithTheFreshNonce) {
  // Half of all good nonces refused: without retries nearly every run fails.
  Pebble pebble(Env{{"PEBBLE_WFE_NONCEREJECT", "50"}});
  ASSERT_TRUE(pebble.Start());
  Options options = pebble.ClientOptions();
  options.bad_nonce_retries = 40;
  Client client(options);
  for (const char* host : {"nabix.test", "www.nabix.test"}) {
    Issued issued = RegisterAndObtain(client, pebble, host);
    EXPECT_TRUE(issued.certificate.ok()) << host << ": " << issued.certificate.error().message();
  }
}

TEST(AcmePebbleTest, RetriesOfRefusedNoncesAreBounded) {
  Pebble pebble(Env{{"PEBBLE_WFE_NONCEREJECT", "100"}});
  ASSERT_TRUE(pebble.Start());
  Options options = pebble.ClientOptions();
  options.bad_nonce_retries = 3;
  Client client(options);
  auto account = client.RegisterAccount(ctx::Background(), *GenerateP256Key(), "");
  ASSERT_FALSE(account.ok());
  auto problem = ProblemOf(account.error());
  ASSERT_TRUE(problem) << account.error().message();
  EXPECT_EQ(problem->type, "urn:ietf:params:acme:error:badNonce");
}

TEST(AcmePebbleTest, TheDirectoryIsFetchedAgainAfterAFailure) {
  Pebble pebble(Env{{"PEBBLE_WFE_NONCEREJECT", "0"}});
  Client client(pebble.ClientOptions());
  const Key key = *GenerateP256Key();
  auto before = client.RegisterAccount(ctx::Background(), key, "");
  ASSERT_FALSE(before.ok());
  EXPECT_FALSE(ProblemOf(before.error()));
  ASSERT_TRUE(pebble.Start());
  auto after = client.RegisterAccount(ctx::Background(), key, "");
  EXPECT_TRUE(after.ok()) << after.error().message();
}

TEST(AcmePebbleTest, CancellingTheContextStopsTheOrder) {
  Pebble pebble(Env{{"PEBBLE_WFE_NONCEREJECT", "0"}});
  auto [cancellable, cancel] = ctx::WithCancel(ctx::Background());
  // Cancelled while the authority validates: the client is then answering or polling.
  pebble.on_fetch = [cancel = cancel] { cancel(); };
  ASSERT_TRUE(pebble.Start());
  Client client(pebble.ClientOptions());
  auto account = client.RegisterAccount(ctx::Background(), *GenerateP256Key(), "");
  ASSERT_TRUE(account.ok()) << account.error().message();
  auto cert = client.ObtainCertificate(cancellable, *account, "nabix.test", pebble.sink);
  ASSERT_FALSE(cert.ok());
  EXPECT_TRUE(errors::Is(cert.error(), ctx::ErrCanceled)) << cert.error().message();
  EXPECT_EQ(pebble.sink.held(), 0u);

  auto refused = client.ObtainCertificate(ctx::Background(), *account, "a,DNS:x", pebble.sink);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), errors::Kind::kInvalid);
  cancel();
}

}  // namespace
}  // namespace nabix::acme
