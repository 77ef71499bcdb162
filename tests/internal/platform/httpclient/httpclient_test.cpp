#include "internal/platform/httpclient/httpclient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/fake_http_server.h"

namespace nabix::httpclient {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::RecordedRequest;

using Clock = std::chrono::steady_clock;

Request Make(std::string method, std::string url, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

TEST(HttpClient, GetReadsTheWholeAnswerAndSendsNoDefaultHeaders) {
  // A proxy named by the environment must be ignored.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  FakeServer server([](const RecordedRequest&, FakeServer::Conn& c) {
    c.Reply(200, "hello", "X-Answer: 42\r\n");
  });
  Client client;
  Request r = Make("GET", server.URL("/path?q=1"));
  r.headers = {{"X-Custom", "yes"}, {"X-Empty", ""}};
  auto resp = client.Do(ctx::Background(), r);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(HeaderValue(resp->headers, "x-answer"), "42");
  EXPECT_EQ(resp->url, server.URL("/path?q=1"));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/path?q=1");
  EXPECT_EQ(reqs[0].Header("X-Custom"), "yes");
  EXPECT_TRUE(reqs[0].HasHeader("X-Empty"));
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  EXPECT_FALSE(reqs[0].HasHeader("User-Agent"));
  EXPECT_FALSE(reqs[0].HasHeader("Proxy-Connection"));
}

TEST(HttpClient, PostOfALargeBodySendsNoExpectAndNoDefaultContentType) {
  FakeServer server([](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(204); });
  Client client(Options{.timeout = 5s});
  const std::string body(4096, 'x');
  auto start = Clock::now();
  auto resp = client.Do(ctx::Background(), Make("POST", server.URL("/hook"), body));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 204);
  // A server that ignores Expect would otherwise cost about a second.
  EXPECT_LT(Clock::now() - start, 800ms);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[0].Header("Content-Length"), "4096");
}

TEST(HttpClient, RedirectsFollowTheMethodRules) {
  FakeServer target([](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(200, "end"); });
  FakeServer redirector([&](const RecordedRequest& r, FakeServer::Conn& c) {
    int code = std::stoi(r.target.substr(1));
    c.Reply(code, "", "Location: " + target.URL("/final") + "\r\n");
  });
  struct Case {
    int code;
    const char* method;
    const char* body;
  };
  const Case cases[] = {{301, "GET", ""},
                        {302, "GET", ""},
                        {303, "GET", ""},
                        {307, "POST", "payload"},
                        {308, "POST", "payload"}};
  Client client(Options{.timeout = 5s});
  size_t seen = 0;
  for (const Case& c : cases) {
    auto resp = client.Do(ctx::Background(),
                          Make("POST", redirector.URL("/" + std::to_string(c.code)), "payload"));
    ASSERT_TRUE(resp.ok()) << c.code << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "end");
    EXPECT_EQ(resp->url, target.URL("/final"));
    ASSERT_TRUE(target.WaitForRequests(++seen));
    auto last = target.Requests().back();
    EXPECT_EQ(last.method, c.method) << c.code;
    EXPECT_EQ(last.body, c.body) << c.code;
  }
}

TEST(HttpClient, RedirectLimitsAndRefusedSchemes) {
  FakeServer loop([&](const RecordedRequest& r, FakeServer::Conn& c) {
    std::string loc = r.target == "/ftp"    ? "ftp://127.0.0.1/x"
                      : r.target == "/file" ? "file:///etc/passwd"
                                            : "/again";
    c.Reply(302, "", "Location: " + loc + "\r\n");
  });
  Client client(Options{.timeout = 5s});
  auto many = client.Do(ctx::Background(), Make("GET", loop.URL("/start")));
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message(),
            "Get \"" + loop.URL("/start") + "\": stopped after 10 redirects");
  EXPECT_EQ(loop.Requests().size(), 11u);

  for (const char* path : {"/ftp", "/file"}) {
    auto refused = client.Do(ctx::Background(), Make("GET", loop.URL(path)));
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_NE(refused.error().message().find("unsupported protocol scheme"), std::string::npos)
        << refused.error().message();
  }

  // A client for https alone sends nothing to a plain http address.
  const size_t asked = loop.Requests().size();
  Client https_only(Options{.timeout = 5s, .https_only = true});
  auto plain = https_only.Do(ctx::Background(), Make("GET", loop.URL("/start")));
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().message().find("unsupported protocol scheme"), std::string::npos)
      << plain.error().message();
  EXPECT_EQ(loop.Requests().size(), asked);

  Client no_follow(Options{.follow_redirects = false});
  auto resp = no_follow.Do(ctx::Background(), Make("GET", loop.URL("/start")));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(HeaderValue(resp->headers, "Location"), "/again");
}

TEST(HttpClient, RequestsRefusedBeforeSending) {
  Client client;
  struct Case {
    const char* method;
    const char* url;
    std::vector<Header> headers;
    const char* error;
  };
  const Case cases[] = {
      {"POST",
       "ftp://127.0.0.1/x",
       {},
       "Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"POST",
       "example.com/hook",
       {},
       "Post \"example.com/hook\": unsupported protocol scheme \"\""},
      {"GET",
       "file:///etc/passwd",
       {},
       "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      // The user-info never shows.
      {"POST",
       "gopher://user:secret@127.0.0.1/x",
       {},
       "Post \"gopher://127.0.0.1/x\": unsupported protocol scheme \"gopher\""},
      {"GET", "http:///nohost", {}, "Get \"http:///nohost\": http: no Host in request URL"},
      {"POST",
       "http://127.0.0.1:1/",
       {{"X-CMS-Event", "a\r\nInjected: 1"}},
       "Post \"http://127.0.0.1:1/\": net/http: invalid header field value for \"X-CMS-Event\""},
      {"POST",
       "http://127.0.0.1:1/",
       {{"Bad Name", "v"}},
       "Post \"http://127.0.0.1:1/\": net/http: invalid header field name \"Bad Name\""},
      {"BAD METHOD", "http://127.0.0.1:1/", {}, "net/http: invalid method \"BAD METHOD\""},
  };
  for (const Case& c : cases) {
    Request r = Make(c.method, c.url);
    r.headers = c.headers;
    auto resp = client.Do(ctx::Background(), r);
    ASSERT_FALSE(resp.ok()) << c.url;
    EXPECT_EQ(resp.error().message(), c.error);
  }
}

TEST(HttpClient, NewRequestChecksMethodAndURL) {
  EXPECT_TRUE(NewRequest("POST", "ftp://x/y").ok());  // fails only when sent
  EXPECT_TRUE(NewRequest("POST", "no-scheme").ok());
  auto bad = NewRequest("POST", "http://[::1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parse \"http://[::1\": missing ']' in host");
  auto method = NewRequest("G ET", "http://x/");
  ASSERT_FALSE(method.ok());
  EXPECT_EQ(method.error().message(), "net/http: invalid method \"G ET\"");
}

TEST(HttpClient, RedactURLDropsUserInfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pw@host/p", "http://host/p"},
      {"https://a@b@host:8080/p?x=@y", "https://host:8080/p?x=@y"},
      {"http://host/p@q", "http://host/p@q"},
      {"//user@host", "//host"},
      {"http://[::1", "http://[::1"},
      {"http://u:p@[::1", "http://[::1"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

TEST(HttpClient, ConnectionRefusedIsATransportError) {
  int port;
  {
    FakeServer s([](const RecordedRequest&, FakeServer::Conn&) {});
    port = s.port();
  }
  Client client(Options{.timeout = 2s});
  std::string url = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/";
  auto resp = client.Do(ctx::Background(), Make("POST", url));
  ASSERT_FALSE(resp.ok());
  const std::string& msg = resp.error().message();
  EXPECT_EQ(msg.rfind("Post \"http://127.0.0.1:" + std::to_string(port) + "/\": ", 0), 0u) << msg;
  EXPECT_EQ(msg.find("pw"), std::string::npos);
}

TEST(HttpClient, TimeLimits) {
  // Headers come after 2 s; the body after the headers only after 2 s more.
  FakeServer slow_headers([](const RecordedRequest&, FakeServer::Conn& c) {
    c.Stall(2s);
    c.Reply(200, "late");
  });
  FakeServer slow_body([](const RecordedRequest&, FakeServer::Conn& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    c.Stall(2s);
    c.Send("body");
  });
  struct Case {
    const char* name;
    Options options;
    bool headers_only;
    FakeServer* server;
    const char* error;  // "" for success
  };
  const Case cases[] = {
      {"combined limit before headers",
       {.timeout = 300ms},
       false,
       &slow_headers,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"combined limit covers the body",
       {.timeout = 300ms},
       false,
       &slow_body,
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
      {"headers only never waits for the body", {.timeout = 300ms}, true, &slow_body, ""},
      {"header limit before headers",
       {.header_timeout = 300ms},
       false,
       &slow_headers,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
  };
  for (const Case& c : cases) {
    Client client(c.options);
    auto start = Clock::now();
    Request r = Make("GET", c.server->URL("/"));
    auto resp =
        c.headers_only ? client.HeadersOnly(ctx::Background(), r) : client.Do(ctx::Background(), r);
    auto took = Clock::now() - start;
    EXPECT_LT(took, 1500ms) << c.name;
    if (*c.error == '\0') {
      ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "");
    } else {
      ASSERT_FALSE(resp.ok()) << c.name;
      EXPECT_TRUE(errors::Is(resp.error(), ctx::ErrDeadlineExceeded)) << c.name;
      EXPECT_EQ(resp.error().message(), "Get \"" + c.server->URL("/") + "\": " + c.error);
    }
  }
}

TEST(HttpClient, HeaderLimitDoesNotCoverTheBody) {
  FakeServer server([](const RecordedRequest&, FakeServer::Conn& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    c.Stall(400ms);
    c.Send("body");
  });
  Client client(Options{.header_timeout = 200ms});
  auto resp = client.Do(ctx::Background(), Make("GET", server.URL()));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "body");
}

TEST(HttpClient, ContextCancellationEndsTheExchangeAtOnce) {
  // The fake answers only when it is destroyed, so an exchange that ends
  // with the context's error was ended by its context; "/mark" is answered
  // at once.
  FakeServer server([](const RecordedRequest& r, FakeServer::Conn& c) {
    if (r.target != "/mark") c.Stall(60s);
    c.Reply(200);
  });
  Client client;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  std::thread canceller([&server, cancel = cancel] {
    EXPECT_TRUE(server.WaitForRequests(1, 30s));  // the exchange is under way
    cancel();
  });
  auto resp = client.Do(c, Make("GET", server.URL()));
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(errors::Is(resp.error(), ctx::ErrCanceled));
  EXPECT_EQ(resp.error().message(), "Get \"" + server.URL() + "\": context canceled");

  auto [d, cancel_d] = ctx::WithTimeout(ctx::Background(), 100ms);
  auto late = client.Do(d, Make("GET", server.URL()));
  cancel_d();
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(errors::Is(late.error(), ctx::ErrDeadlineExceeded));

  // Already done: nothing is sent. The mark goes out after anything the
  // done call could have sent, and the fake has it once it answers.
  auto none = client.Do(c, Make("GET", server.URL("/done")));
  EXPECT_FALSE(none.ok());
  auto mark = client.Do(ctx::Background(), Make("GET", server.URL("/mark")));
  ASSERT_TRUE(mark.ok()) << mark.error().message();
  for (const RecordedRequest& r : server.Requests()) EXPECT_NE(r.target, "/done");
}

TEST(HttpClient, StreamDeliversPiecesAndMayStopEarly) {
  FakeServer server([](const RecordedRequest&, FakeServer::Conn& c) {
    c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    for (const char* piece : {"data: a\n\n", "data: b\n\n", "data: c\n\n"}) {
      std::string chunk = fmt::format("{:x}\r\n{}\r\n", std::strlen(piece), piece);
      if (!c.Send(chunk)) return;
      c.Stall(30ms);
    }
    c.Stall(10s);  // the stream stays open (until the server stops)
    c.Send("0\r\n\r\n");
  });
  Client client;
  std::string got;
  int responses = 0;
  StreamHandlers h;
  h.on_response = [&](const Response& r) {
    ++responses;
    return r.status == 200;
  };
  h.on_data = [&](std::string_view chunk) {
    got.append(chunk);
    return got.find("data: c") == std::string::npos;
  };
  auto start = Clock::now();
  auto resp = client.Stream(ctx::Background(), Make("GET", server.URL()), h);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(responses, 1);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(got, "data: a\n\ndata: b\n\ndata: c\n\n");
}

}  // namespace
}  // namespace nabix::httpclient
