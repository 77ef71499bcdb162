// The address check of outgoing connections, against a server on loopback.
#include <gtest/gtest.h>

#include "internal/platform/httpclient/httpclient.h"
#include "tests/support/fake_http_server.h"

namespace nabix::httpclient {
namespace {

using testsupport::FakeServer;

Options Guarded(std::vector<std::string> allowed) {
  Options o;
  o.timeout = std::chrono::seconds(10);
  o.public_addresses_only = true;
  o.allowed_networks = *netaddr::RangeSet::Parse(allowed, "network");
  return o;
}

TEST(HttpClientAddressCheck, LoopbackIsRefusedBeforeAnyRequest) {
  FakeServer server(
      [](const testsupport::RecordedRequest&, FakeServer::Conn& c) { c.Reply(200, "x"); });
  for (const std::string& url :
       {server.URL("/a"), "http://localhost:" + std::to_string(server.port()) + "/a",
        "http://[::ffff:127.0.0.1]:" + std::to_string(server.port()) + "/a"}) {
    SCOPED_TRACE(url);
    Client client(Guarded({}));
    Result<Response> r = client.Do(ctx::Background(), *NewRequest("GET", url));
    ASSERT_FALSE(r.ok());
    // "localhost" may end on ::1, the last address tried.
    EXPECT_TRUE(r.error().message().ends_with(": refused to connect to 127.0.0.1 (loopback)") ||
                r.error().message().ends_with(": refused to connect to ::1 (loopback)"))
        << r.error().message();
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClientAddressCheck, AnAllowedNetworkIsReachedButNotARedirectOutOfIt) {
  std::atomic<int> port{0};
  FakeServer server([&](const testsupport::RecordedRequest& req, FakeServer::Conn& c) {
    if (req.target == "/hop") {
      c.Reply(302, "", "Location: http://127.0.0.2:" + std::to_string(port.load()) + "/inner\r\n");
    } else {
      c.Reply(200, "fine");
    }
  });
  port = server.port();
  Client client(Guarded({"127.0.0.1/32"}));
  Result<Response> ok = client.Do(ctx::Background(), *NewRequest("GET", server.URL("/plain")));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->body, "fine");

  Result<Response> hop = client.Do(ctx::Background(), *NewRequest("GET", server.URL("/hop")));
  ASSERT_FALSE(hop.ok());
  EXPECT_NE(hop.error().message().find("refused to connect to 127.0.0.2 (loopback)"),
            std::string::npos)
      << hop.error().message();
  ASSERT_EQ(server.Requests().size(), 2u);  // the redirect's target was never asked
  EXPECT_EQ(server.Requests()[1].target, "/hop");

  // Without the check nothing is refused (the client's default).
  Client plain(Options{});
  EXPECT_TRUE(plain.Do(ctx::Background(), *NewRequest("GET", server.URL("/plain"))).ok());
}

}  // namespace
}  // namespace nabix::httpclient
