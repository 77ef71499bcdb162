// HTTPS through the extra-CA test hook and a client's own CA file, against a
// TLS server on loopback with a self-signed certificate made for the test.
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/httpclient/httpclient.h"
#include "tests/support/fake_https_server.h"

namespace nabix::httpclient {
namespace {

using testsupport::SelfSigned;

// Answers every request with 200 "secure".
class TLSServer : public testsupport::FakeHTTPSServer {
 public:
  explicit TLSServer(const SelfSigned& cert)
      : FakeHTTPSServer(cert, [](const testsupport::HTTPSRequest&) {
          return testsupport::HTTPSReply{.status = 200, .body = "secure"};
        }) {}
};

TEST(HttpClientTLS, ExtraCAFileIsTrustedOnlyWhenSet) {
  SelfSigned cert;
  TLSServer server(cert);
  Client client(Options{.timeout = std::chrono::seconds(5)});
  Request r;
  r.url = server.URL();

  auto untrusted = client.Do(ctx::Background(), r);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().message().rfind("Get \"" + server.URL() + "\": ", 0), 0u)
      << untrusted.error().message();

  SetExtraCAFileForTesting(cert.cert.string());
  auto trusted = client.Do(ctx::Background(), r);
  SetExtraCAFileForTesting("");
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "secure");
}

TEST(HttpClientTLS, AClientsOwnCAFileIsTrustedByThatClientOnly) {
  SelfSigned cert;
  TLSServer server(cert);
  Request r;
  r.url = server.URL();
  Client own(Options{.timeout = std::chrono::seconds(5), .ca_file = cert.cert.string()});
  auto trusted = own.Do(ctx::Background(), r);
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_EQ(trusted->body, "secure");
  Client other(Options{.timeout = std::chrono::seconds(5)});
  EXPECT_FALSE(other.Do(ctx::Background(), r).ok());
  Client missing(
      Options{.timeout = std::chrono::seconds(5), .ca_file = (cert.dir / "none.pem").string()});
  EXPECT_FALSE(missing.Do(ctx::Background(), r).ok());
}

}  // namespace
}  // namespace nabix::httpclient
