// IndexNow against fake endpoints on loopback: the POST body and its order,
// URL normalisation, which statuses stop and which go on, the GET order, both
// ways at once, the members' argument rules and answers, the permission, the
// sandbox's network rules, the reply cap and the running clock.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/plugin/indexnow.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/sandbox.h"
#include "internal/plugin/values.h"
#include "tests/internal/plugin/fixture.h"
#include "tests/support/expect_ok.h"
#include "tests/support/fake_http_server.h"

namespace nabix::plugin {
namespace {

using testing::PluginsRoot;
using testing::Thrown;
using testsupport::FakeServer;
using testsupport::RecordedRequest;

// Script of the test plugin, appended to the shared kGuardedJS. The actions pass fields of their
// parameter object straight on, so a test can shape each argument through JSON. "publish" and
// "publishAt" differ in the number of arguments, which lets tests tell a missing key location from
// an undefined one; the get and both pairs do the same. The hook sets d.after behind its Publish
// call, so that mark shows whether the script ran on after the request.
const std::string kScript = std::string(testing::kGuardedJS) + R"JS(
  CMS.RegisterAdminAction("publish", guarded(function (p) {
    return CMS.IndexNow.Publish(p.host, p.key, p.urls);
  }));
  CMS.RegisterAdminAction("publishAt", guarded(function (p) {
    return CMS.IndexNow.Publish(p.host, p.key, p.urls, p.location);
  }));
  CMS.RegisterAdminAction("publishHostOnly", guarded(function (p) {
    return CMS.IndexNow.Publish(p.host);
  }));
  CMS.RegisterAdminAction("get", guarded(function (p) {
    return CMS.IndexNow.PublishGet(p.host, p.key, p.url);
  }));
  CMS.RegisterAdminAction("both", guarded(function (p) {
    return CMS.IndexNow.PublishBoth(p.host, p.key, p.url);
  }));
  CMS.RegisterAdminAction("getAt", guarded(function (p) {
    return CMS.IndexNow.PublishGet(p.host, p.key, p.url, p.location);
  }));
  CMS.RegisterAdminAction("bothAt", guarded(function (p) {
    return CMS.IndexNow.PublishBoth(p.host, p.key, p.url, p.location);
  }));
  CMS.RegisterAdminAction("keys", function (p) {
    return Object.keys(CMS.IndexNow.Publish(p.host, p.key, p.urls)).join();
  });
  CMS.RegisterAdminAction("members", function () { return Object.keys(CMS.IndexNow).join(); });
  CMS.RegisterHook("PUBLISH", function (d) {
    CMS.IndexNow.Publish("example.com", "k123456789", ["/slow"]);
    (function () {})();
    d.after = true;
  });
)JS";

// Turns JSON text into an action's argument. Text that does not parse is recorded as a failure but
// still yields a default value, so the calling test goes on instead of reading a failed result.
js::HostValue Params(const std::string& json_text) {
  auto parsed = json::Parse(json_text);
  EXPECT_OK(parsed);
  return parsed.ok() ? FromJSON(*parsed) : js::HostValue();
}

// Returns a reference into `v`, so `v` must outlive it. A value that is no map, or holds a null
// map pointer, gives the shared empty map, so a following Text or Texts reports "<missing>" rather
// than crashing.
const js::Map& AsMap(const js::HostValue& v) {
  static const js::Map empty;
  const js::MapPtr* m = v.AsMap();
  return m && *m ? **m : empty;
}

// An absent key and a value that is no string both read as "<missing>", which keeps them apart
// from a present empty string: a check against "" also proves that the key is there.
std::string Text(const js::Map& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.AsString()) return "<missing>";
  return *it->second.AsString();
}

// Items that are no strings keep their place as "<not text>", so a comparison still sees the
// list's true length and order.
std::vector<std::string> Texts(const js::Map& m, const std::string& key) {
  std::vector<std::string> out;
  auto it = m.find(key);
  if (it == m.end() || !it->second.AsList()) return {"<missing>"};
  for (const js::HostValue& v : **it->second.AsList()) {
    out.push_back(v.AsString() ? *v.AsString() : "<not text>");
  }
  return out;
}

// Both IndexNow endpoints on one fake: "/shared" and "/bing". Each answers
// what the test set for "<METHOD> <path>", 200 with an empty body when
// unset.
class FakeEngines : public testsupport::RoutedFakeServer {
 public:
  // Routes carry the method because GET and POST go to the same two paths and need separate
  // replies. The endpoint override is shared by the whole process, so the FakeEngines built last
  // is the one that later calls reach.
  FakeEngines() : RoutedFakeServer({}, /*method_in_route=*/true) {
    SearchEndpoints e;
    e.indexnow = URL("/shared");
    e.bing = URL("/bing");
    SetSearchEndpointsForTesting(e);
  }
  // Hands over an empty value and not the endpoints set before. When one FakeEngines lives inside
  // another's lifetime, its end therefore does not bring back the outer one's URLs.
  ~FakeEngines() { SetSearchEndpointsForTesting({}); }
};

SandboxOptions AllowLoopback() {
  SandboxOptions o;
  o.fetch_allowed_networks = *netaddr::RangeSet::Parse({"127.0.0.1/32"}, "network");
  return o;
}

// The same allowance for tests that call the C++ functions directly, without a sandbox.
SearchNetwork Loopback() { return {*netaddr::RangeSet::Parse({"127.0.0.1/32"}, "network")}; }

class IndexNowTest : public ::testing::Test {
 protected:
  // Writes a plugin with kScript, loads its manifest and starts a sandbox on it. `permissions` is
  // pasted into the manifest as it stands, so it must be the text of a JSON array. A failure in
  // either step returns null, so callers assert the pointer before using it.
  std::shared_ptr<Sandbox> Load(const std::string& permissions = R"(["http"])",
                                SandboxOptions options = AllowLoopback()) {
    const std::string manifest =
        R"({"id":"p","name":"P","version":"1","permissions":)" + permissions + "}";
    auto m = LoadManifest(root_.Write("p", manifest, kScript));
    EXPECT_OK(m);
    if (!m.ok()) return nullptr;
    auto sandbox = NewSandbox(*m, nullptr, nullptr, nullptr, "", std::move(options));
    EXPECT_OK(sandbox);
    return sandbox.ok() ? *sandbox : nullptr;
  }

  // Built before the test body runs, so the endpoints already point at this fake when a test loads
  // a plugin or calls a publish function.
  FakeEngines engines_;
  PluginsRoot root_;
};

TEST_F(IndexNowTest, PostSendsTheBareHostKeyLocationAndNormalisedURLsInOrder) {
  auto sb = Load();
  ASSERT_TRUE(sb);
  // The host is given as a full URL on purpose: scheme, port 8443 and path /x must all fall away,
  // leaving example.com in the answer, in the body and in the derived key location.
  auto got = sb->CallAdminAction(
      "publish",
      Params(R"({"host":"https://example.com:8443/x","key":"k123456789","urls":["/a b"]})"));
  ASSERT_OK(got);
  ASSERT_EQ(Thrown(*got), "");
  // Refers into `got`, which has to stay alive and unchanged for as long as `r` is read.
  const js::Map& r = AsMap(*got);
  const std::string shared = engines_.URL("/shared");
  EXPECT_EQ(Text(r, "endpoint"), shared);
  EXPECT_EQ(Text(r, "message"), "已向 " + shared + " 成功推送 1 个 URL (HTTP 200)");
  EXPECT_EQ(Text(r, "host"), "example.com");
  EXPECT_EQ(Texts(r, "urls"), std::vector<std::string>{"https://example.com/a%20b"});
  EXPECT_TRUE(*r.at("success").AsBool());
  EXPECT_EQ(*r.at("status_code").AsInt(), 200);

  auto posts = engines_.To("/shared");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  // Compared as raw text, since parsing the body would hide a change in the order of its fields.
  EXPECT_EQ(posts[0].body, R"({"host":"example.com","key":"k123456789",)"
                           R"("keyLocation":"https://example.com/k123456789.txt",)"
                           R"("urlList":["https://example.com/a%20b"]})");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(posts[0].Header("User-Agent"), "Nabix-TARNEL/3.2");
  // A 200 from the shared endpoint ends the POST, so Bing is not asked.
  EXPECT_TRUE(engines_.To("/bing").empty());

  // Six keys, without key and raw; the members in their order.
  EXPECT_EQ(*sb->CallAdminAction("keys", Params(R"({"host":"h.example","key":"k","urls":"/x"})"))
                 ->AsString(),
            "endpoint,host,message,status_code,success,urls");
  EXPECT_EQ(*sb->CallAdminAction("members", {})->AsString(), "Publish,PublishGet,PublishBoth");
}

TEST_F(IndexNowTest, URLsAreMadeAbsoluteAndTheirPathsDecodedOnceMore) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a b", "https://example.com/a%20b"},
      {"a b", "https://example.com/a%20b"},
      {"  //x  ", "https://example.com//x"},
      {"https://example.com/x%2520y", "https://example.com/x%20y"},
      {"http://other.example/p?q=a b&r=%41#f g", "http://other.example/p?q=a b&r=%41#f%20g"},
      {"https://example.com/a%2Fb", "https://example.com/a/b"},
      {"/图", "https://example.com/%E5%9B%BE"},
      {"HTTPS://x.example/y", "https://example.com/HTTPS://x.example/y"},
      {"https://example.com/%zz", "https://example.com/%zz"},
      {"https://example.com/%25zz", "https://example.com/%25zz"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NormalizeIndexNowURL(in, "example.com"), want) << in;
  }
}

// `text` with "<shared>" and "<bing>" standing for the endpoints' URLs.
std::string Named(std::string text, FakeEngines& engines) {
  for (const char* name : {"shared", "bing"}) {
    const std::string token = std::string("<") + name + ">";
    // Each search starts again from the beginning. The loop ends because an endpoint's URL does
    // not itself contain the token it replaces.
    for (size_t pos; (pos = text.find(token)) != std::string::npos;) {
      text.replace(pos, token.size(), engines.URL(std::string("/") + name));
    }
  }
  return text;
}

// 400, 403, 422 and 429 blame the request itself, so the POST ends at the shared endpoint with
// zero Bing requests. A 500 or a dropped connection moves on to Bing, whose reply then decides the
// outcome. The 403 message uses a fixed text and ignores the body "nope", while the 400 and 503
// messages quote the trimmed body.
TEST_F(IndexNowTest, PostStopsAtTheRequestsFaultsAndGoesOnAfterOthers) {
  struct Case {
    const char* name;
    FakeEngines::Reply shared, bing;
    std::string error;  // "" for success at `endpoint`
    std::string endpoint;
    std::string message;
    // Also tells the final check which reply's status to expect: Bing's when it is 1, the shared
    // endpoint's when it is 0.
    size_t bing_requests;
  } cases[] = {
      {"403",
       {403, "nope"},
       {},
       "IndexNow 密钥验证失败 (HTTP 403: Key not valid): 必应在 "
       "https://example.com/k123456789.txt 验证该密钥未通过",
       "",
       "",
       0},
      {"400", {400, " bad body \n"}, {}, "IndexNow 请求格式无效 (HTTP 400): bad body", "", "", 0},
      {"422",
       {422},
       {},
       "IndexNow 提交的 URL 域名与 host 不匹配 (HTTP 422: Host mismatch): "
       "host 为 example.com",
       "",
       "",
       0},
      {"429", {429}, {}, "IndexNow 提交频率超限 (HTTP 429: Too many requests)", "", "", 0},
      {"500 then 202",
       {500, "oops"},
       {202, " accepted "},
       "",
       "<bing>",
       "已向 <bing> 成功推送 1 个 URL (HTTP 202)，必应已接收并将异步执行密钥验证与索引",
       1},
      {"500 then 200", {500}, {200}, "", "<bing>", "已向 <bing> 成功推送 1 个 URL (HTTP 200)", 1},
      {"dropped then 200",
       {.drop = true},
       {200},
       "",
       "<bing>",
       "已向 <bing> 成功推送 1 个 URL (HTTP 200)",
       1},
      {"500 then 503",
       {500},
       {503, "down "},
       "IndexNow 端点 <bing> 响应异常 (HTTP 503): down",
       "",
       "",
       1},
      {"202 at once",
       {202},
       {},
       "",
       "<shared>",
       "已向 <shared> 成功推送 1 个 URL (HTTP 202)，必应已接收并将异步执行密钥验证与索引",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case starts the request counts at zero and takes the endpoints over from
    // the fixture's own fake.
    FakeEngines engines;
    engines.Set("POST /shared", c.shared);
    engines.Set("POST /bing", c.bing);
    auto r = PublishIndexNowURLs(Loopback(), "example.com", "k123456789", {"/p"});
    EXPECT_EQ(engines.To("/shared").size(), 1u);
    EXPECT_EQ(engines.To("/bing").size(), c.bing_requests);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), Named(c.error, engines));
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(r->endpoint, Named(c.endpoint, engines));
    EXPECT_EQ(r->message, Named(c.message, engines));
    EXPECT_EQ(r->urls, std::vector<std::string>{"https://example.com/p"});
    EXPECT_EQ(r->key, "k123456789");
    // In "500 then 202" Bing was asked once, so its 202 is expected; in "202 at once" it was not
    // asked, so the shared endpoint's 202 is.
    EXPECT_EQ(r->status_code, c.bing_requests ? c.bing.status : c.shared.status);
  }
}

// With both connections dropped, the error names Bing, the second endpoint tried, and the shared
// endpoint's failure is not reported.
TEST_F(IndexNowTest, PostAnswersTheLastTransportFailure) {
  engines_.Set("POST /shared", {.drop = true});
  engines_.Set("POST /bing", {.drop = true});
  auto r = PublishIndexNowURLs(Loopback(), "example.com", "k123456789", {"/p"});
  ASSERT_FALSE(r.ok());
  const std::string bing = engines_.URL("/bing");
  // rfind with position 0 tests for a prefix. The rest of the message comes from the transport, so
  // it is left unchecked and printed on failure.
  EXPECT_EQ(r.error().message().rfind("请求 " + bing + " 异常: Post \"" + bing + "\": ", 0), 0u)
      << r.error().message();
}

// The order is the reverse of the POST's, and the 403 from Bing, which would end a POST at once,
// does not keep the GET from trying the shared endpoint. Host, key and URL are padded with spaces
// to show that they are trimmed.
TEST_F(IndexNowTest, GetTriesBingThenTheSharedEndpointWhateverTheStatus) {
  engines_.Set("GET /bing", {403, "Key not valid"});
  engines_.Set("GET /shared", {202, "ok "});
  auto r =
      PublishIndexNowURLGET(Loopback(), " http://example.com/x ", " k123456789 ", " /a b ", "");
  ASSERT_OK(r);
  const std::string query =
      "?url=https%3A%2F%2Fexample.com%2Fa%2520b&key=k123456789"
      "&keyLocation=https%3A%2F%2Fexample.com%2Fk123456789.txt";
  const std::string shared = engines_.URL("/shared") + query;
  // For a GET the endpoint in the answer is the full request URL with its query, not the bare
  // endpoint as in a POST.
  EXPECT_EQ(r->endpoint, shared);
  EXPECT_EQ(r->message, "已通过 IndexNow 官方方式一 (HTTP GET) 成功向 " + shared +
                            " 提交 (HTTP 202)，必应已接收并将异步执行密钥验证与索引");
  EXPECT_EQ(r->urls, std::vector<std::string>{"https://example.com/a%20b"});
  EXPECT_EQ(r->raw, "ok");
  // Taken from the server as a whole rather than per path, so that the order of arrival across
  // both endpoints can be checked.
  auto requests = engines_.server().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/bing" + query);
  EXPECT_EQ(requests[1].target, "/shared" + query);
  for (const auto& req : requests) {
    EXPECT_EQ(req.Header("User-Agent"), "Nabix-TARNEL/3.2");
    EXPECT_EQ(req.body, "");
  }

  // Neither: the second request's error. A given key location is used.
  engines_.Set("GET /shared", {500, " broken "});
  // Bing's route still answers the 403 set above, so with the shared endpoint now at 500 both
  // tries fail.
  auto failed = PublishIndexNowURLGET(Loopback(), "example.com", "k123456789", "/q",
                                      " https://cdn.example/k.txt ");
  ASSERT_FALSE(failed.ok());
  const std::string second = engines_.URL("/shared") +
                             "?url=https%3A%2F%2Fexample.com%2Fq&key=k123456789"
                             "&keyLocation=https%3A%2F%2Fcdn.example%2Fk.txt";
  EXPECT_EQ(failed.error().message(),
            "IndexNow GET 端点 " + second + " 响应异常 (HTTP 500): broken");
}

TEST_F(IndexNowTest, TheChecksComeBeforeAnyRequest) {
  const SearchNetwork none;
  struct Case {
    const char* name;
    // Filled while the table is initialised, so all six calls have finished before the loop
    // starts, and the single request count after it covers them together.
    Result<IndexNowResult> got;
    std::string error;
  } cases[] = {
      {"post host", PublishIndexNowURLs(none, " https:// ", "k", {"/a"}),
       "IndexNow 提交失败: host 不能为空"},
      {"post key", PublishIndexNowURLs(none, "example.com", "  ", {"/a"}),
       "IndexNow 提交失败: key 不能为空"},
      {"post urls", PublishIndexNowURLs(none, "example.com", "k", {}),
       "IndexNow 提交失败: urlList 不能为空"},
      {"get host", PublishIndexNowURLGET(none, ":8080", "k", "/a"),
       "IndexNow GET 提交失败: host 不能为空"},
      {"get key", PublishIndexNowURLGET(none, "example.com", "", "/a"),
       "IndexNow GET 提交失败: key 不能为空"},
      {"get url", PublishIndexNowURLGET(none, "example.com", "k", " \t "),
       "IndexNow GET 提交失败: url 规范化后为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.error().message(), c.error);
  }
  EXPECT_TRUE(engines_.server().Requests().empty());

  // A list that normalises to nothing is still sent.
  auto sent = PublishIndexNowURLs(Loopback(), "example.com", "k", {"  "});
  ASSERT_OK(sent);
  EXPECT_TRUE(sent->urls.empty());
  ASSERT_EQ(engines_.To("/shared").size(), 1u);
  EXPECT_EQ(engines_.To("/shared")[0].body,
            R"({"host":"example.com","key":"k","keyLocation":"https://example.com/k.txt",)"
            R"("urlList":[]})");
}

// Starts with both GET endpoints failing and the POST succeeding. One working way is enough for an
// answer, in which the failed side carries its error text and a null result, and the working side
// an empty error and a record.
TEST_F(IndexNowTest, PublishBothAnswersBothWaysAndFailsOnlyWhenBothFail) {
  engines_.Set("GET /bing", {500, "g1"});
  engines_.Set("GET /shared", {500, "g2"});
  engines_.Set("POST /shared", {200, " fine "});
  auto sb = Load();
  ASSERT_TRUE(sb);
  auto got = sb->CallAdminAction(
      "both", Params(R"({"host":"example.com","key":"k123456789","url":"/a b"})"));
  ASSERT_OK(got);
  ASSERT_EQ(Thrown(*got), "");
  const js::Map& m = AsMap(*got);
  // The URL is echoed as the caller passed it; the normalised form appears in the record's URLs.
  EXPECT_EQ(Text(m, "url"), "/a b");
  const js::Map& get = AsMap(m.at("method_1_get"));
  EXPECT_FALSE(*get.at("success").AsBool());
  EXPECT_TRUE(get.at("result").IsNull());
  const std::string query =
      "?url=https%3A%2F%2Fexample.com%2Fa%2520b&key=k123456789"
      "&keyLocation=https%3A%2F%2Fexample.com%2Fk123456789.txt";
  EXPECT_EQ(Text(get, "error"),
            "IndexNow GET 端点 " + engines_.URL("/shared") + query + " 响应异常 (HTTP 500): g2");
  const js::Map& post = AsMap(m.at("method_2_post"));
  EXPECT_TRUE(*post.at("success").AsBool());
  EXPECT_EQ(Text(post, "error"), "");
  // This record has capitalised keys and includes Key and Raw, unlike the object that Publish
  // answers with, so the two shapes must not be mixed up.
  const js::Map& record = AsMap(post.at("result"));
  EXPECT_TRUE(*record.at("Success").AsBool());
  EXPECT_EQ(*record.at("StatusCode").AsInt(), 200);
  EXPECT_EQ(Text(record, "Endpoint"), engines_.URL("/shared"));
  EXPECT_EQ(Text(record, "Host"), "example.com");
  EXPECT_EQ(Text(record, "Key"), "k123456789");
  EXPECT_EQ(Texts(record, "URLs"), std::vector<std::string>{"https://example.com/a%20b"});
  EXPECT_EQ(Text(record, "Raw"), "fine");
  EXPECT_EQ(Text(record, "Message"),
            "已向 " + engines_.URL("/shared") + " 成功推送 1 个 URL (HTTP 200)");

  // Raw is left out when the reply was empty.
  engines_.Set("POST /shared", {200, ""});
  // Called directly because the pair holds both the map and the error. The GET routes still answer
  // 500, so the unset error also shows that one failing way is no failure of the whole.
  auto empty = PublishIndexNowBoth(Loopback(), "example.com", "k123456789", "/a");
  ASSERT_FALSE(empty.second);
  const js::Map& empty_record = AsMap(AsMap((*empty.first)["method_2_post"]).at("result"));
  EXPECT_FALSE(empty_record.contains("Raw"));
  EXPECT_TRUE(empty_record.contains("Message"));

  // Both failing throws the two texts, and the map stays with the host.
  engines_.Set("POST /shared", {403});
  // The shared endpoint's 403 ends the POST without trying Bing, so the second text in the error
  // is the 403 message.
  auto both = sb->CallAdminAction(
      "both", Params(R"({"host":"example.com","key":"k123456789","url":"/c"})"));
  ASSERT_OK(both);
  const std::string get_query =
      "?url=https%3A%2F%2Fexample.com%2Fc&key=k123456789"
      "&keyLocation=https%3A%2F%2Fexample.com%2Fk123456789.txt";
  EXPECT_EQ(Thrown(*both),
            "IndexNow 两种提交方式均失败: GET(IndexNow GET 端点 " + engines_.URL("/shared") +
                get_query +
                " 响应异常 (HTTP 500): g2); POST(IndexNow 密钥验证失败 (HTTP 403: Key not "
                "valid): 必应在 https://example.com/k123456789.txt 验证该密钥未通过)");
}

// Items of a list that are no strings, or are empty, are skipped: [1,"","/a",{"x":1},"/b",2.5]
// sends two URLs. A lone string counts as a list of one, and an object as no list at all. A
// missing host is not refused but becomes the text "undefined", as JavaScript converts it, and
// ends up in the URLs.
TEST_F(IndexNowTest, TheMembersTakeTheirArgumentsAsTexts) {
  auto sb = Load();
  ASSERT_TRUE(sb);
  struct Case {
    const char* name;
    const char* action;
    std::string params;
    std::string thrown;                 // "" when it answers
    std::vector<std::string> url_list;  // sent, when it answers
    std::string key_location;
  } cases[] = {
      {"numbers and empty texts skipped",
       "publish",
       R"({"host":"example.com","key":"k123456789","urls":[1,"","/a",{"x":1},"/b",2.5]})",
       "",
       {"https://example.com/a", "https://example.com/b"},
       "https://example.com/k123456789.txt"},
      {"only numbers",
       "publish",
       R"({"host":"example.com","key":"k123456789","urls":[1,2]})",
       "IndexNow 提交失败: urlList 不能为空",
       {},
       ""},
      {"one text",
       "publish",
       R"({"host":"example.com","key":"k123456789","urls":"/one"})",
       "",
       {"https://example.com/one"},
       "https://example.com/k123456789.txt"},
      {"empty text",
       "publish",
       R"({"host":"example.com","key":"k123456789","urls":""})",
       "IndexNow 提交失败: urlList 不能为空",
       {},
       ""},
      {"an object",
       "publish",
       R"({"host":"example.com","key":"k123456789","urls":{"a":"/x"}})",
       "IndexNow 提交失败: urlList 不能为空",
       {},
       ""},
      {"a key location",
       "publishAt",
       R"({"host":"example.com","key":"k123456789","urls":["/a"],"location":" https://cdn.example/k.txt "})",
       "",
       {"https://example.com/a"},
       "https://cdn.example/k.txt"},
      {"an empty key location",
       "publishAt",
       R"({"host":"example.com","key":"k123456789","urls":["/a"],"location":""})",
       "",
       {"https://example.com/a"},
       "https://example.com/k123456789.txt"},
      {"an undefined key location",
       "publishAt",
       R"({"host":"example.com","key":"k123456789","urls":["/a"]})",
       "",
       {"https://example.com/a"},
       "https://example.com/k123456789.txt"},
      {"a missing host",
       "publish",
       R"({"key":"k123456789","urls":["/a"]})",
       "",
       {"https://undefined/a"},
       "https://undefined/k123456789.txt"},
      {"no key or urls",
       "publishHostOnly",
       R"({"host":"example.com"})",
       "IndexNow 提交失败: urlList 不能为空",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's fake keeps its requests across the cases, so each case is measured against the
    // count before it.
    const size_t before = engines_.To("/shared").size();
    auto got = sb->CallAdminAction(c.action, Params(c.params));
    ASSERT_OK(got);
    EXPECT_EQ(Thrown(*got), c.thrown);
    auto posts = engines_.To("/shared");
    if (!c.thrown.empty()) {
      // A refused call must not have sent anything.
      EXPECT_EQ(posts.size(), before);
      continue;
    }
    ASSERT_EQ(posts.size(), before + 1);
    auto body = json::Parse(posts.back().body);
    ASSERT_OK(body);
    EXPECT_EQ((*body)["urlList"], nlohmann::json(c.url_list));
    EXPECT_EQ((*body)["keyLocation"], c.key_location);
  }
}

TEST_F(IndexNowTest, AKeyLocationMissingUndefinedNullOrEmptyIsTheDefaultInEveryMember) {
  auto sb = Load();
  ASSERT_TRUE(sb);
  const std::string fallback = "https://example.com/k123456789.txt";
  const std::string given = "https://cdn.example/k.txt";
  struct Form {
    const char* name;
    const char* suffix;    // "" calls with three arguments, "At" with four
    // JSON text, pasted in unquoted: "null" passes a real null and R"("")" an empty string. A null
    // pointer leaves the member out, so the script reads p.location as undefined.
    const char* location;  // the "location" member of the parameters, if any
    std::string expected;
  } forms[] = {
      {"missing", "", nullptr, fallback},
      {"undefined", "At", nullptr, fallback},
      {"null", "At", "null", fallback},
      {"empty", "At", R"("")", fallback},
      {"given", "At", R"(" https://cdn.example/k.txt ")", given},
  };
  for (const std::string member : {"publish", "get", "both"}) {
    for (const Form& f : forms) {
      SCOPED_TRACE(member + " with the key location " + f.name);
      // Carries both `url` and `urls`, so the same object serves all three members.
      std::string params = R"({"host":"example.com","key":"k123456789","url":"/a","urls":["/a"])";
      if (f.location) params += std::string(R"(,"location":)") + f.location;
      params += "}";
      // Counts over all paths, because "both" sends a GET and a POST to different endpoints.
      const size_t before = engines_.server().Requests().size();
      // Member and suffix together name the action, so "get" with "At" runs "getAt".
      auto got = sb->CallAdminAction(member + f.suffix, Params(params));
      ASSERT_OK(got);
      ASSERT_EQ(Thrown(*got), "");
      const auto requests = engines_.server().Requests();
      // Without a new request the loop below would check nothing and the case would pass
      // unnoticed.
      ASSERT_GT(requests.size(), before);
      for (size_t i = before; i < requests.size(); ++i) {
        const RecordedRequest& req = requests[i];
        if (req.method == "POST") {
          EXPECT_EQ(nlohmann::json::parse(req.body)["keyLocation"], f.expected);
        } else {
          // keyLocation is the last query parameter, so testing the end of the target covers the
          // whole value. It is escaped there, unlike in the POST body.
          EXPECT_TRUE(req.target.ends_with("&keyLocation=" + text::QueryEscape(f.expected)))
              << req.target;
        }
      }
    }
  }
}

// A plugin with another permission gets the error thrown into its script, while the "*" permission
// is enough for publishing.
TEST_F(IndexNowTest, EveryMemberNeedsTheHttpPermission) {
  auto sb = Load(R"(["storage"])");
  ASSERT_TRUE(sb);
  for (const char* action : {"publish", "get", "both"}) {
    SCOPED_TRACE(action);
    auto got = sb->CallAdminAction(
        action, Params(R"({"host":"example.com","key":"k123456789","urls":["/a"],"url":"/a"})"));
    ASSERT_OK(got);
    EXPECT_EQ(Thrown(*got), "Permission denied: 'http' permission required");
  }
  auto star = Load(R"(["*"])");
  ASSERT_TRUE(star);
  auto got = star->CallAdminAction(
      "publish", Params(R"({"host":"example.com","key":"k123456789","urls":["/a"]})"));
  ASSERT_OK(got);
  EXPECT_EQ(Thrown(*got), "");
  // Counts the whole test: the three refused calls sent nothing, and the one allowed publish was
  // answered by the shared endpoint at once.
  EXPECT_EQ(engines_.server().Requests().size(), 1u);
}

// Default options allow no loopback address. The refused connection counts as a transport failure,
// so the POST still goes on to Bing, and the error names that second endpoint.
TEST_F(IndexNowTest, TheSandboxsNetworkRulesHold) {
  auto sb = Load(R"(["http"])", SandboxOptions());
  ASSERT_TRUE(sb);
  auto got = sb->CallAdminAction(
      "publish", Params(R"({"host":"example.com","key":"k123456789","urls":["/a"]})"));
  ASSERT_OK(got);
  const std::string bing = engines_.URL("/bing");
  EXPECT_EQ(Thrown(*got), "请求 " + bing + " 异常: Post \"" + bing +
                              "\": refused to connect to 127.0.0.1 (loopback)");
  // The refusal comes before anything reaches the server, so neither endpoint has recorded a
  // request.
  EXPECT_TRUE(engines_.server().Requests().empty());
}

TEST_F(IndexNowTest, RepliesAreReadUpToOneMebibyte) {
  // Ten bytes over the limit, so a reply cut at the cap can be told from one read whole.
  engines_.Set("GET /big", {200, std::string(kMaxSearchReplyBytes + 10, 'x')});
  auto request = httpclient::NewRequest("GET", engines_.URL("/big"));
  ASSERT_OK(request);
  // An oversized reply is no error: its status is kept and its body ends at exactly
  // kMaxSearchReplyBytes.
  auto reply = SendSearchRequest(Loopback(), *request);
  ASSERT_OK(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.size(), kMaxSearchReplyBytes);
}

// The clock keeps running during the request: a 100 ms hook whose request
// takes longer fails with the time-out once the member returns.
TEST_F(IndexNowTest, TheNetworkTimeCountsAgainstTheHooksBudget) {
  // The reply is held back for 400 ms, four times the hook's 100 ms limit, so the limit has long
  // passed when Publish returns.
  engines_.Set("POST /shared", {.status = 200, .stall = std::chrono::milliseconds(400)});
  auto sb = Load();
  ASSERT_TRUE(sb);
  // The test keeps its own pointer to the map given to the hook, so it can look afterwards for
  // what the script wrote.
  auto payload = js::NewMap();
  Error err = sb->CallHook("PUBLISH", js::HostValue(payload));
  EXPECT_NE(err.message().find("Plugin execution timeout: hook:PUBLISH exceeded 100ms limit"),
            std::string::npos)
      << err.message();
  // The mark is missing because the script was stopped between Publish's return and the
  // assignment.
  EXPECT_FALSE(payload->contains("after"));
  // The request did reach the endpoint, so the time-out did not come before it was sent.
  EXPECT_EQ(engines_.To("/shared").size(), 1u);
}

}  // namespace
}  // namespace nabix::plugin
