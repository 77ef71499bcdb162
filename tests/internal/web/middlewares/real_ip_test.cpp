/*
 * Checks how the address and scheme of a request's client are worked out, from parsing one address
 * text up to the value kept in the request. CleanIPCandidate brings a text to one canonical form,
 * TrustedProxies tells whether a peer may speak for others, and GetRealIP joins both with the
 * request's headers. One rule runs through the later tests: headers count only when the peer
 * itself is in the list. ClientAddress, tested last, computes the result at its first use and
 * keeps it under kClientAddressKey for later readers.
 */
#include "internal/web/middlewares/real_ip.h"

#include <gtest/gtest.h>

#include "internal/platform/http/server.h"

namespace nabix::middlewares {
namespace {

TEST(CleanIPCandidate, CanonicalForms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"  192.0.2.1\t", "192.0.2.1"},
      {"\u00a0192.0.2.1\u3000", "192.0.2.1"},  // Unicode white space, as Go trims it
      {"\xc2 192.0.2.1", ""},                  // a stray byte is not white space
      {"0.10.100.255", "0.10.100.255"},
      {"0.0.0.0", "0.0.0.0"},
      {"1.2.3.04", ""},
      {"1.2.3.00", ""},
      {"1.2.3.4.", ""},
      {".1.2.3", ""},
      {"1..2.3", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.2555", ""},
      {"1.2.3.+4", ""},
      {"192.0.2.1:8080", "192.0.2.1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},                   // first of two equal runs
      {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1"},  // longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"[::ffff:192.0.2.1]:5000", "192.0.2.1"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible is not mapped
      {"", ""},
      {"unknown", ""},
      {"1.2.3", ""},
      {"01.2.3.4", ""},
      {"256.1.1.1", ""},
      {"1.2.3.4, 5.6.7.8", ""},
      {"2001:db8::1:443", "2001:db8::1:443"},  // bare IPv6 keeps its last group
      {"example.com:80", ""},
      {"fe80::1%eth0", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanIPCandidate(c.in), c.want) << c.in;
}

TEST(TrustedProxies, AddressesAndRanges) {
  auto t = TrustedProxies::Parse(
      {"127.0.0.1", " 10.0.0.0/8 ", "", "2001:db8::/32", "::ffff:172.16.0.0/108", "fd00::1"});
  ASSERT_TRUE(t.ok()) << t.error().message();
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", false},
      {"10.255.1.2", true},
      {"11.0.0.1", false},
      {"::ffff:10.1.1.1", true},
      {"2001:db8:ffff::9", true},
      {"2001:db9::1", false},
      {"172.16.200.1", true},
      {"172.32.0.1", false},
      {"fd00::1", true},
      {"fd00::2", false},
      {"not-an-ip", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(t->Contains(c.addr), c.want) << c.addr;
}

// One bad entry fails the whole list, even next to a good one. The longest prefixes are 32 bits
// for IPv4 and 128 for IPv6, which puts /33 and /129 one past the end. A port, which
// CleanIPCandidate drops, is refused here.
TEST(TrustedProxies, RefusesBadEntries) {
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "host.example",
                          "10.0.0.1/8/8", "1.2.3.4:80"}) {
    auto t = TrustedProxies::Parse({"127.0.0.1", bad});
    ASSERT_FALSE(t.ok()) << bad;
    EXPECT_NE(t.error().message().find("invalid trusted proxy"), std::string::npos);
  }
  EXPECT_TRUE(TrustedProxies::Parse({}).value().empty());
  EXPECT_TRUE(TrustedProxies::Parse({"0.0.0.0/0"}).value().Contains("203.0.113.9"));
}

// Serves GetRealIP's result as "client|via|peer".
struct Echo {
  http::App app;
  TrustedProxies trusted;

  explicit Echo(std::vector<std::string> proxies) {
    trusted = TrustedProxies::Parse(proxies).value();
    // The handler keeps this and reads trusted at each request, so an Echo must stay where it was
    // built.
    app.get("/", [this](http::Context& ctx) {
      RealIP ip = GetRealIP(ctx, trusted);
      ctx.text(200, ip.client + "|" + (ip.via_header ? "1" : "0") + "|" + ip.peer);
    });
  }

  std::string Get(std::string remote,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::LocalRequest req;
    req.remote_addr = std::move(remote);
    req.headers = std::move(headers);
    return app.serve_local(req).body;
  }
};

TEST(GetRealIP, HeadersIgnoredUnlessPeerTrusted) {
  Echo none({});
  EXPECT_EQ(none.Get("127.0.0.1:4000", {{"X-Forwarded-For", "1.2.3.4, 198.51.100.7"},
                                        {"X-Real-IP", "9.9.9.9"},
                                        {"CF-Connecting-IP", "8.8.8.8"}}),
            "127.0.0.1|0|127.0.0.1");
  Echo other({"10.0.0.1"});
  EXPECT_EQ(other.Get("192.0.2.50:4000", {{"X-Real-IP", "9.9.9.9"}}), "192.0.2.50|0|192.0.2.50");
}

TEST(GetRealIP, FromTrustedPeer) {
  Echo e({"127.0.0.1", "10.0.0.0/8"});
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    H headers;
    const char* want;
  } cases[] = {
      {"no headers", {}, "127.0.0.1|0|127.0.0.1"},
      {"xff right of trusted",
       {{"X-Forwarded-For", "1.2.3.4, 198.51.100.7"}},
       "198.51.100.7|1|127.0.0.1"},
      {"xff skips trusted hops and garbage",
       {{"X-Forwarded-For", "unknown, 198.51.100.7, 10.0.0.1"}},
       "198.51.100.7|1|127.0.0.1"},
      {"xff client cannot pick its own address",
       {{"X-Forwarded-For", "6.6.6.6, 203.0.113.5, 10.1.1.1"}},
       "203.0.113.5|1|127.0.0.1"},
      {"xff all trusted takes leftmost",
       {{"X-Forwarded-For", "10.0.0.9, 10.0.0.1"}},
       "10.0.0.9|1|127.0.0.1"},
      {"xff of the peer itself", {{"X-Forwarded-For", "127.0.0.1"}}, "127.0.0.1|0|127.0.0.1"},
      {"xff nothing usable", {{"X-Forwarded-For", "unknown, , x"}}, "127.0.0.1|0|127.0.0.1"},
      {"xff several lines form one list",
       {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "198.51.100.7, 10.0.0.2"}},
       "198.51.100.7|1|127.0.0.1"},
      {"xff ports and v6",
       {{"X-Forwarded-For", "[2001:db8::7]:1234, 10.0.0.1:99"}},
       "2001:db8::7|1|127.0.0.1"},
      {"cf wins over x-real-ip",
       {{"X-Real-IP", "9.9.9.9"}, {"CF-Connecting-IP", "8.8.8.8"}},
       "8.8.8.8|1|127.0.0.1"},
      {"bad cf skipped",
       {{"CF-Connecting-IP", "garbage"}, {"X-Real-IP", "9.9.9.9"}},
       "9.9.9.9|1|127.0.0.1"},
      {"header order",
       {{"True-Client-IP", "4.4.4.4"},
        {"Ali-CDN-Real-IP", "3.3.3.3"},
        {"EO-Connecting-IP", "2.2.2.2"}},
       "2.2.2.2|1|127.0.0.1"},
      {"cdn header beats xff",
       {{"X-Forwarded-For", "5.5.5.5"}, {"X-Real-IP", "9.9.9.9"}},
       "9.9.9.9|1|127.0.0.1"},
      {"header equal to peer", {{"X-Real-IP", "127.0.0.1"}}, "127.0.0.1|0|127.0.0.1"},
      {"header mapped v6 canonical", {{"X-Real-IP", "::ffff:192.0.2.1"}}, "192.0.2.1|1|127.0.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(e.Get("127.0.0.1:4000", c.headers), c.want) << c.name;
}

TEST(GetRealIP, PeerForms) {
  Echo e({"10.0.0.1", "2001:db8::1"});
  // A dual-stack listener reports IPv4 peers mapped; they match the list.
  EXPECT_EQ(e.Get("[::ffff:10.0.0.1]:5000", {{"X-Real-IP", "1.1.1.1"}}), "1.1.1.1|1|10.0.0.1");
  // The peer is made canonical before the lookup, so upper-case DB8 matches the list and is
  // reported in lower case.
  EXPECT_EQ(e.Get("[2001:DB8::1]:5000", {{"X-Real-IP", "1.1.1.1"}}), "1.1.1.1|1|2001:db8::1");
  EXPECT_EQ(e.Get("[2001:db8::2]:5000", {{"X-Real-IP", "1.1.1.1"}}), "2001:db8::2|0|2001:db8::2");
  // A peer that is not an address passes through as given, so the client can be empty or a plain
  // word.
  EXPECT_EQ(e.Get(""), "|0|");
  EXPECT_EQ(e.Get("pipe"), "pipe|0|pipe");
}

// The scheme is https only when the last value of the last header line says so: "https, http"
// gives http, because the rightmost value comes from the nearest proxy. Any other text, or an
// untrusted peer, gives http.
TEST(GetRealIP, SchemeOnlyFromTrustedPeer) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    const char* peer;
    H headers;
    const char* want;
  } cases[] = {
      {"trusted https", "10.0.0.1:1", {{"X-Forwarded-Proto", "https"}}, "https"},
      {"any case", "10.0.0.1:1", {{"X-Forwarded-Proto", " HTTPS "}}, "https"},
      {"untrusted peer", "192.0.2.1:1", {{"X-Forwarded-Proto", "https"}}, "http"},
      {"no header", "10.0.0.1:1", {}, "http"},
      {"plain http", "10.0.0.1:1", {{"X-Forwarded-Proto", "http"}}, "http"},
      {"nearest proxy decides", "10.0.0.1:1", {{"X-Forwarded-Proto", "https, http"}}, "http"},
      {"last line decides",
       "10.0.0.1:1",
       {{"X-Forwarded-Proto", "http"}, {"X-Forwarded-Proto", "https"}},
       "https"},
      {"not a scheme", "10.0.0.1:1", {{"X-Forwarded-Proto", "httpsx"}}, "http"},
  };
  const TrustedProxies trusted = TrustedProxies::Parse({"10.0.0.0/8"}).value();
  http::App app;
  app.get("/",
          [&](http::Context& ctx) { ctx.text(200, std::string(GetRealIP(ctx, trusted).scheme)); });
  for (const Case& c : cases) {
    http::LocalRequest req;
    req.remote_addr = c.peer;
    req.headers = c.headers;
    EXPECT_EQ(app.serve_local(req).body, c.want) << c.name;
  }
}

TEST(ClientAddress, WorkedOutOncePerRequest) {
  EXPECT_FALSE(ClientAddress::Parse({"nonsense"}).ok());
  const ClientAddress addresses = ClientAddress::Parse({"127.0.0.1"}).value();
  http::App app;
  // A value already kept in the request is what every later reader gets.
  app.get("/kept", [&](http::Context& ctx) {
    ctx.set_value(kClientAddressKey, RealIP{.client = "kept", .peer = "p"});
    ctx.text(200, addresses.Of(ctx).client);
  });
  app.get("/", [&](http::Context& ctx) {
    const RealIP& first = addresses.Of(ctx);
    const RealIP& again = addresses.Of(ctx);
    // Comparing pointers, not text, proves that both calls refer to the one object stored in the
    // request.
    ctx.text(200, first.client + (&first == &again ? "|same" : "|copy") + "|" +
                      (ctx.value(kClientAddressKey) == &first ? "kept" : "lost"));
  });
  http::LocalRequest req;
  req.remote_addr = "127.0.0.1:1";
  req.headers = {{"X-Forwarded-For", "1.2.3.4, 198.51.100.7"}};
  EXPECT_EQ(app.serve_local(req).body, "198.51.100.7|same|kept");
  req.target = "/kept";
  EXPECT_EQ(app.serve_local(req).body, "kept");
  // The default trusts nobody.
  const ClientAddress nobody;
  req.target = "/";
  // A second app is needed because the first already has a handler on "/". The request still
  // carries X-Forwarded-For, so the bare peer in the answer shows the header was ignored.
  http::App other;
  other.get("/", [&](http::Context& ctx) { ctx.text(200, nobody.Of(ctx).client); });
  EXPECT_EQ(other.serve_local(req).body, "127.0.0.1");
}

}  // namespace
}  // namespace nabix::middlewares
