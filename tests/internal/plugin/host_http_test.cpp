// CMS.Http against a fake server on loopback: answers, the address check,
// protocols and redirects, the body cap, partial bodies, POST bodies, the
// paused clock, redaction of error texts and the permission.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <utility>

#include "internal/plugin/host_http.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/sandbox.h"
#include "tests/internal/plugin/fixture.h"
#include "tests/support/expect_ok.h"
#include "tests/support/fake_http_server.h"

namespace nabix::plugin {
namespace {

using testing::PluginsRoot;
using testsupport::FakeServer;
using testsupport::RecordedRequest;

// Admin actions that call the members with the action's parameters and
// answer the result, or {thrown: <what was thrown>}.
const std::string kCaller = std::string(testing::kGuardedJS) + R"JS(
  CMS.RegisterAdminAction("get", guarded(function (p) { return CMS.Http.Get(p.url); }));
  CMS.RegisterAdminAction("getNothing", guarded(function () { return CMS.Http.Get(); }));
  CMS.RegisterAdminAction("post", guarded(function (p) { return CMS.Http.Post(p.url, p.body); }));
  CMS.RegisterAdminAction("postNothing", guarded(function (p) { return CMS.Http.Post(p.url); }));
  CMS.RegisterAdminAction("members", function () { return Object.keys(CMS.Http).join(); });
)JS";

SandboxOptions AllowLoopback() {
  SandboxOptions o;
  o.fetch_allowed_networks = *netaddr::RangeSet::Parse({"127.0.0.1/32"}, "network");
  return o;
}

js::HostValue Params(const std::string& url) {
  auto m = js::NewMap();
  (*m)["url"] = url;
  return js::HostValue(m);
}
js::HostValue Params(const std::string& url, js::HostValue body) {
  auto m = js::NewMap();
  (*m)["url"] = url;
  (*m)["body"] = std::move(body);
  return js::HostValue(m);
}

// A script number as it comes back (an integral one as an integer).
double Number(const js::HostValue& v) {
  if (v.AsInt()) return static_cast<double>(*v.AsInt());
  return v.AsDouble() ? *v.AsDouble() : std::nan("");
}

using testing::Thrown;

class HostHttpTest : public ::testing::Test {
 protected:
  std::shared_ptr<Sandbox> Load(const std::string& permissions, SandboxOptions options = {},
                                const std::string& script = kCaller) {
    const std::string manifest =
        R"({"id":"p","name":"P","version":"1","permissions":)" + permissions + "}";
    auto m = LoadManifest(root_.Write("p", manifest, script));
    EXPECT_OK(m);
    if (!m.ok()) return nullptr;
    auto sandbox = NewSandbox(*m, nullptr, nullptr, nullptr, "", std::move(options));
    EXPECT_OK(sandbox);
    return sandbox.ok() ? *sandbox : nullptr;
  }

  PluginsRoot root_;
};

TEST_F(HostHttpTest, TheBodyIsAnsweredAsJSONElseAsTextWhateverTheStatus) {
  const std::map<std::string, std::pair<int, std::string>> pages = {
      {"/d.json", {200, R"({"a":1,"b":[true,null,"x"]})"}},
      {"/n", {200, " 42 \n"}},
      {"/t.txt", {200, "plain text"}},
      {"/broken", {200, R"({"a":1)"}},
      {"/empty", {200, ""}},
      {"/gone", {500, R"({"error":"down"})"}},
  };
  FakeServer server([&](const RecordedRequest& r, FakeServer::Conn& c) {
    auto it = pages.find(r.target);
    if (it == pages.end()) {
      c.Reply(404, "404 page not found");
    } else {
      c.Reply(it->second.first, it->second.second);
    }
  });
  auto sb = Load(R"(["http"])", AllowLoopback());
  ASSERT_TRUE(sb);

  auto object = sb->CallAdminAction("get", Params(server.URL("/d.json")));
  ASSERT_OK(object);
  ASSERT_TRUE(object->AsMap());
  const js::Map& m = **object->AsMap();
  EXPECT_EQ(Number(m.at("a")), 1.0);
  const js::List& b = **m.at("b").AsList();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_TRUE(*b[0].AsBool());
  EXPECT_TRUE(b[1].IsNull());
  EXPECT_EQ(*b[2].AsString(), "x");

  auto number = sb->CallAdminAction("get", Params(server.URL("/n")));
  ASSERT_OK(number);
  EXPECT_EQ(Number(*number), 42.0);

  struct Case {
    const char* path;
    const char* text;
  } texts[] = {
      {"/t.txt", "plain text"},
      {"/broken", R"({"a":1)"},
      {"/empty", ""},
      {"/missing", "404 page not found"},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.path);
    auto got = sb->CallAdminAction("get", Params(server.URL(c.path)));
    ASSERT_OK(got);
    ASSERT_TRUE(got->AsString());
    EXPECT_EQ(*got->AsString(), c.text);
  }
  auto error_page = sb->CallAdminAction("get", Params(server.URL("/gone")));
  ASSERT_OK(error_page);
  ASSERT_TRUE(error_page->AsMap());
  EXPECT_EQ(*(*error_page->AsMap())->at("error").AsString(), "down");

  // Only the client's own headers: no Content-Type or Accept on a GET.
  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
  EXPECT_FALSE(requests[0].HasHeader("Accept"));
  EXPECT_EQ(*sb->CallAdminAction("members", {})->AsString(), "Get,Post");
}

TEST_F(HostHttpTest, TheServersOwnNetworkIsRefusedUnlessAllowed) {
  FakeServer server([](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(200, "inside"); });
  const std::string url = server.URL("/admin");
  const std::string refused = "Get \"" + url + "\": refused to connect to 127.0.0.1 (loopback)";

  auto closed = Load(R"(["http"])");
  ASSERT_TRUE(closed);
  EXPECT_EQ(Thrown(closed->CallAdminAction("get", Params(url))),
            "HTTP Get request failed: " + refused);
  EXPECT_EQ(
      Thrown(closed->CallAdminAction("post", Params(url, "x"))),
      "HTTP Post request failed: Post \"" + url + "\": refused to connect to 127.0.0.1 (loopback)");
  // Another range does not open loopback.
  SandboxOptions private_only;
  private_only.fetch_allowed_networks = *netaddr::RangeSet::Parse({"10.0.0.0/8"}, "network");
  auto other = Load(R"(["http"])", std::move(private_only));
  ASSERT_TRUE(other);
  EXPECT_EQ(Thrown(other->CallAdminAction("get", Params(url))),
            "HTTP Get request failed: " + refused);
  EXPECT_TRUE(server.Requests().empty());

  auto open = Load(R"(["http"])", AllowLoopback());
  ASSERT_TRUE(open);
  auto got = open->CallAdminAction("get", Params(url));
  ASSERT_OK(got);
  EXPECT_EQ(*got->AsString(), "inside");
}

TEST_F(HostHttpTest, OnlyHttpAndHttpsAndAtMostTenRedirects) {
  FakeServer server([](const RecordedRequest& r, FakeServer::Conn& c) {
    if (r.target == "/to-file") {
      c.Reply(302, "", "Location: file:///etc/passwd\r\n");
    } else if (r.target.starts_with("/hop/")) {
      const int left = std::stoi(r.target.substr(5));
      if (left == 0) {
        c.Reply(200, "arrived");
      } else {
        c.Reply(302, "", "Location: /hop/" + std::to_string(left - 1) + "\r\n");
      }
    } else {
      c.Reply(404);
    }
  });
  auto sb = Load(R"(["http"])", AllowLoopback());
  ASSERT_TRUE(sb);
  EXPECT_EQ(Thrown(sb->CallAdminAction("get", Params("file:///etc/passwd"))),
            "HTTP Get request failed: Get \"file:///etc/passwd\": unsupported protocol scheme "
            "\"file\"");
  EXPECT_EQ(Thrown(sb->CallAdminAction("getNothing", {})),
            "HTTP Get request failed: Get \"undefined\": unsupported protocol scheme \"\"");
  const std::string to_file = Thrown(sb->CallAdminAction("get", Params(server.URL("/to-file"))));
  EXPECT_EQ(to_file.rfind("HTTP Get request failed: Get \"" + server.URL("/to-file") +
                              "\": unsupported protocol scheme in redirect",
                          0),
            0u)
      << to_file;

  auto ten = sb->CallAdminAction("get", Params(server.URL("/hop/10")));
  ASSERT_OK(ten);
  EXPECT_EQ(Thrown(ten), "");
  EXPECT_EQ(*ten->AsString(), "arrived");
  EXPECT_EQ(
      Thrown(sb->CallAdminAction("get", Params(server.URL("/hop/11")))),
      "HTTP Get request failed: Get \"" + server.URL("/hop/11") + "\": stopped after 10 redirects");
}

TEST_F(HostHttpTest, BodiesAreCappedAt32MiB) {
  constexpr size_t kMiB = size_t{1} << 20;
  FakeServer server([&](const RecordedRequest& r, FakeServer::Conn& c) {
    const size_t size = r.target == "/40" ? 40 * kMiB : 32 * kMiB;
    if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                "\r\nConnection: close\r\n\r\n")) {
      return;
    }
    const std::string piece(kMiB, 'x');
    for (size_t sent = 0; sent < size; sent += kMiB) {
      if (!c.Send(piece)) return;  // the client stopped reading
    }
  });
  auto sb = Load(R"(["http"])", AllowLoopback(), std::string(kCaller) + R"JS(
    CMS.RegisterAdminAction("length", function (p) { return CMS.Http.Get(p.url).length; });
  )JS");
  ASSERT_TRUE(sb);
  EXPECT_EQ(Thrown(sb->CallAdminAction("get", Params(server.URL("/40")))),
            "HTTP Get request failed: response body exceeds 32 MiB");
  EXPECT_EQ(Thrown(sb->CallAdminAction("post", Params(server.URL("/40"), "x"))),
            "HTTP Post request failed: response body exceeds 32 MiB");
  auto whole = sb->CallAdminAction("length", Params(server.URL("/32")));
  ASSERT_OK(whole);
  EXPECT_EQ(*whole->AsInt(), static_cast<int64_t>(32 * kMiB));
}

TEST_F(HostHttpTest, ABodyThatBreaksOffAfterTheHeadersKeepsWhatWasRead) {
  FakeServer server([](const RecordedRequest& r, FakeServer::Conn& c) {
    if (r.target.starts_with("/silent")) {
      c.Stall(std::chrono::seconds(120));  // until the server goes
      return;
    }
    if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial")) {
      return;
    }
    if (r.target == "/stalls") c.Stall(std::chrono::seconds(120));
    // "/closes": the connection ends 93 bytes short.
  });
  // The time-out must fire after the headers, which come at once; it is
  // generous for a loaded machine and ends only the stalled transfers.
  SandboxOptions short_limit = AllowLoopback();
  short_limit.http_timeout = std::chrono::seconds(6);
  auto sb = Load(R"(["http"])", std::move(short_limit));
  ASSERT_TRUE(sb);
  for (const char* path : {"/stalls", "/closes"}) {
    SCOPED_TRACE(path);
    auto got = sb->CallAdminAction("get", Params(server.URL(path)));
    ASSERT_OK(got);
    ASSERT_TRUE(got->AsString()) << Thrown(got);
    EXPECT_EQ(*got->AsString(), "partial");
  }
  // Before the headers a time-out is a failure; the query stays out of it.
  EXPECT_EQ(Thrown(sb->CallAdminAction("get", Params(server.URL("/silent?key=secret")))),
            "HTTP Get request failed: Get \"" + server.URL("/silent") +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

TEST_F(HostHttpTest, PostSendsTheValueAsJSON) {
  FakeServer server([](const RecordedRequest& r, FakeServer::Conn& c) {
    c.Reply(200, r.body.empty() ? "(empty)" : R"({"echo":)" + r.body + "}");
  });
  auto sb = Load(R"(["*"])", AllowLoopback());
  ASSERT_TRUE(sb);
  auto body = js::NewMap();
  (*body)["b"] = "x";
  (*body)["a"] = int64_t{1};
  auto list = js::NewList();
  list->push_back(true);
  (*body)["l"] = list;

  struct Case {
    const char* action;
    js::HostValue body;
    const char* sent;
  } cases[] = {
      {"postNothing", {}, "null"},
      {"post", js::HostValue(body), R"({"a":1,"b":"x","l":[true]})"},
      {"post", js::HostValue("t"), R"("t")"},
      {"post", js::HostValue(std::nan("")), ""},  // no JSON form: an empty body
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.sent);
    auto got = sb->CallAdminAction(c.action, Params(server.URL("/in"), c.body));
    ASSERT_OK(got);
    EXPECT_EQ(Thrown(got), "");
    ASSERT_TRUE(server.WaitForRequests(i + 1));
    const RecordedRequest r = server.Requests()[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.sent);
    if (*c.sent == '\0') {
      EXPECT_EQ(*got->AsString(), "(empty)");
    } else {
      ASSERT_TRUE(got->AsMap());  // the answer is parsed as Get's is
      EXPECT_TRUE((*got->AsMap())->contains("echo"));
    }
  }
}

TEST_F(HostHttpTest, ASlowAnswerDoesNotCountAgainstTheRunsTime) {
  FakeServer server([](const RecordedRequest&, FakeServer::Conn& c) {
    c.Stall(std::chrono::seconds(2));  // twenty times the init run's budget
    c.Reply(200, "late");
  });
  const std::string script = "var got = CMS.Http.Get('" + server.URL("/slow") +
                             "');\n"
                             "if (got !== 'late') throw 'unexpected answer: ' + got;\n"
                             "CMS.RegisterAdminAction('got', function () { return got; });\n";
  // A cap far above the answer's time: only the paused clock is shown here.
  SandboxOptions options = AllowLoopback();
  options.elapsed_cap_factor = 100;
  auto sb = Load(R"(["http"])", options, script);
  ASSERT_TRUE(sb);
  EXPECT_EQ(*sb->CallAdminAction("got", {})->AsString(), "late");
  const SandboxHealth health = sb->Health();
  EXPECT_EQ(health.timeout_count, 0);
  EXPECT_EQ(health.error_count, 0);
}

// Waits on the network count towards a run's elapsed cap, twice its limit:
// the script is stopped there and the request it waits on is cancelled, so a
// script that retries a hanging request in try/catch still ends.
TEST_F(HostHttpTest, ARunStopsAtItsElapsedCapWhileItWaitsOnTheNetwork) {
  FakeServer server([](const RecordedRequest&, FakeServer::Conn& c) {
    c.Stall(std::chrono::seconds(120));  // until the server goes
  });
  const std::string retry =
      "for (;;) { try { CMS.Http.Get('" + server.URL("/hang") + "'); } catch (e) {} }";
  const std::string script = "CMS.RegisterHook('H', function () { " + retry +
                             " });\n"
                             "CMS.RegisterHook('C', function () { " +
                             retry +
                             " });\n"
                             "CMS.RegisterBlockRenderer('r', function () { " +
                             retry + " });\n";
  auto sb = Load(R"(["http"])", AllowLoopback(), script);
  ASSERT_TRUE(sb);
  struct Case {
    const char* entry;
    std::function<Error()> call;
    const char* want;
  };
  const Case cases[] = {
      {"hook", [&] { return sb->CallHook("H", js::HostValue(js::NewMap())); },
       "Plugin execution timeout: hook:H exceeded 200ms of elapsed time"},
      {"chain", [&] { return sb->CallHookData("C", js::NewMap()).second; },
       "Plugin execution timeout: hook:C exceeded 500ms of elapsed time"},
      {"renderer",
       [&] {
         auto html = sb->CallBlockRenderer("r", js::NewMap());
         return html.ok() ? Error() : html.error();
       },
       "Plugin execution timeout: block_renderer:r exceeded 200ms of elapsed time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const Error err = c.call();
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
  EXPECT_EQ(sb->Health().timeout_count, 3);
}

// The sandbox's stop ends a run that waits on the network, however long its
// limit; later runs stop at once.
TEST_F(HostHttpTest, TheSandboxsStopEndsARunWaitingOnTheNetwork) {
  FakeServer server(
      [](const RecordedRequest&, FakeServer::Conn& c) { c.Stall(std::chrono::seconds(120)); });
  const std::string script =
      "CMS.RegisterHook('POST_PUBLISHED', function () { for (;;) { try { "
      "CMS.Http.Get('" +
      server.URL("/hang") + "'); } catch (e) {} } });\n";
  auto [stop, stop_all] = ctx::WithCancel(ctx::Background());
  SandboxOptions options = AllowLoopback();
  options.stop = stop;
  auto sb = Load(R"(["http"])", options, script);
  ASSERT_TRUE(sb);
  auto published = std::async(std::launch::async, [&] {
    return sb->CallHook("POST_PUBLISHED", js::HostValue(js::NewMap()));
  });
  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(30)));
  stop_all();
  const Error err = published.get();
  EXPECT_NE(err.message().find("Plugin execution cancelled: hook:POST_PUBLISHED"),
            std::string::npos)
      << err.message();
  const Error later = sb->CallHook("POST_PUBLISHED", js::HostValue(js::NewMap()));
  EXPECT_NE(later.message().find("Plugin execution cancelled"), std::string::npos)
      << later.message();
}

TEST_F(HostHttpTest, ErrorTextsShowNoUserInfoQueryOrFragment) {
  FakeServer server([](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(200); });
  const std::string port = std::to_string(server.port());
  auto sb = Load(R"(["http"])");
  ASSERT_TRUE(sb);
  EXPECT_EQ(Thrown(sb->CallAdminAction(
                "get", Params("http://user:secret@127.0.0.1:" + port + "/x?token=abc#frag"))),
            "HTTP Get request failed: Get \"http://127.0.0.1:" + port +
                "/x\": refused to connect to 127.0.0.1 (loopback)");
  EXPECT_EQ(
      Thrown(sb->CallAdminAction("post", Params("http://127.0.0.1:" + port + "/x?token=abc", "x"))),
      "HTTP Post request failed: Post \"http://127.0.0.1:" + port +
          "/x\": refused to connect to 127.0.0.1 (loopback)");
  // A URL that does not parse.
  const std::string bad =
      Thrown(sb->CallAdminAction("get", Params("http://u:pw@[::1/x?token=abc")));
  EXPECT_EQ(bad.rfind("HTTP Get request failed: ", 0), 0u) << bad;
  EXPECT_EQ(bad.find("token"), std::string::npos) << bad;
  EXPECT_EQ(bad.find("pw"), std::string::npos) << bad;
}

TEST_F(HostHttpTest, BothMembersNeedTheHttpPermission) {
  FakeServer server([](const RecordedRequest&, FakeServer::Conn& c) { c.Reply(200, "x"); });
  for (const char* permissions : {"[]", R"(["storage","ai","HTTP"])"}) {
    SCOPED_TRACE(permissions);
    auto sb = Load(permissions, AllowLoopback());
    ASSERT_TRUE(sb);
    EXPECT_EQ(Thrown(sb->CallAdminAction("get", Params(server.URL("/")))),
              "Permission denied: 'http' permission required");
    EXPECT_EQ(Thrown(sb->CallAdminAction("post", Params(server.URL("/"), "x"))),
              "Permission denied: 'http' permission required");
  }
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace nabix::plugin
