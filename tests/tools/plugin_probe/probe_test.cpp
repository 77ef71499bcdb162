// The probe against the sample plugin, as outside checks use it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <map>
#include <mutex>

#include "internal/platform/json/json.h"
#include "tests/support/base64url.h"
#include "tests/support/command.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"

namespace nabix {
namespace {

namespace fs = std::filesystem;

// Runs the probe on a fresh copy of the sample plugin, so no run sees what an earlier one left in
// the folder. Returns stdout by line: the answers to the operations in `args`, then the line that
// --health adds. When the command gives no output value the result is empty, and the callers'
// ASSERT_EQ on the size stops the test before it indexes a line.
std::vector<std::string> Probe(const std::string& args) {
  testsupport::TempDir dir;
  // Without the variable, the fixture is looked up from the current folder, which must then be the
  // source root.
  const char* src = std::getenv("NABIX_SOURCE_DIR");
  fs::create_directories(dir.path() / "plugins");
  fs::copy(fs::path(src ? src : ".") / "tests/internal/plugin/fixtures/sample",
           dir.path() / "plugins/sample", fs::copy_options::recursive);
  auto out = testsupport::RunCommand(std::string(PLUGIN_PROBE) + " --health " +
                                     (dir.path() / "plugins/sample").string() + " " + args +
                                     " 2>/dev/null");
  EXPECT_TRUE(out.has_value()) << args;
  std::vector<std::string> lines;
  std::istringstream in(out.value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PluginProbe, AnEndlessHookIsStoppedAndTheNextCallSucceeds) {
  auto lines = Probe(
      "hook LOOP '{}' hook SET_ONE '{\"a\":1}' chain FILTER_NEW "
      "'{\"title\":\"t\",\"x\":1}' chain FILTER_TEXT '{\"a\":1}'");
  // Two hooks and two chains give four answers, and the health line makes five.
  ASSERT_EQ(lines.size(), 5u);
  // rfind with position 0 tests for a prefix, so the column after "backend.js:10:" may vary.
  EXPECT_EQ(lines[0].rfind(R"({"result":{},"error":"plugin sample hook LOOP error: Plugin )"
                           R"(execution timeout: hook:LOOP exceeded 100ms limit at backend.js:10:)",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1], R"({"result":{"a":1,"k":1},"error":null})");
  EXPECT_EQ(lines[2], R"({"result":{"only":"t"},"error":null})");
  EXPECT_EQ(lines[3], R"({"result":{"a":1,"touched":true},"error":null})");
  auto health = json::Parse(lines[4]);
  ASSERT_TRUE(health.ok());
  EXPECT_EQ((*health)["timeout_count"], 1);
  EXPECT_EQ((*health)["exec_count"], 5);
}

TEST(PluginProbe, FiftyOneFailuresTripThePluginAndKeepFifty) {
  auto lines = Probe("hook POST_FAIL '{}' x51");
  // x51 repeats the hook, so 51 answers come before the health line.
  ASSERT_EQ(lines.size(), 52u);
  auto health = json::Parse(lines.back());
  ASSERT_TRUE(health.ok());
  EXPECT_EQ((*health)["status"], "tripped");
  EXPECT_EQ((*health)["error_count"], 51);
  // The error counter goes on to 51 while the list of recent faults stops at 50 entries.
  EXPECT_EQ((*health)["recent_faults"].size(), 50u);
}

// Writes a minimal plugin into `root`/`id`. `extra` is pasted in right after the version, so it
// must be empty or start with a comma: `,"permissions":["http"]` adds one more member to the
// object. `id` is not escaped and must be plain text. Both streams are temporaries that close at
// the end of their statement, so the files are complete on return.
void WritePlugin(const fs::path& root, const std::string& id, const std::string& extra,
                 const std::string& script) {
  fs::create_directories(root / id);
  std::ofstream(root / id / "plugin.json")
      << R"({"id":")" << id << R"(","name":")" << id << R"(","version":"1.0.0")" << extra << "}";
  std::ofstream(root / id / "backend.js") << script;
}

// The answer lines of a --site run (log lines left out), and the saved
// states after it.
std::vector<std::string> SiteProbe(const testsupport::TempDir& site, const std::string& ops) {
  // The caller owns the folder, so plugins and saved states outlive the run and a later call with
  // the same `site` carries on from them.
  auto out = testsupport::RunCommand(std::string(PLUGIN_PROBE) + " --site " + site.path().string() +
                                     " " + ops + " 2>/dev/null");
  EXPECT_TRUE(out.has_value()) << ops;
  std::vector<std::string> lines;
  std::istringstream in(out.value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("{")) lines.push_back(line);
  }
  return lines;
}

TEST(PluginProbe, SiteOperationsAnswerTheirCascadesAndKeepTheStates) {
  testsupport::TempDir site;
  const fs::path root = site.path() / "plugins";
  WritePlugin(root, "a", "", "var up = true;");
  // b depends on a, which is what drives the cascades below: disabling a takes b down with it, and
  // enabling b brings a back up.
  WritePlugin(root, "b",
              R"(,"dependencies":["a"],"permissions":["cron"],)"
              R"("cron":[{"schedule":"@every 1s","handler":"tick"}])",
              "function tick() {}");
  auto lines = SiteProbe(site,
                         "disable a enable b enable b jobs toggle zz uninstall a..b/ "
                         "disable a uninstall b list");
  // One answer for each of the nine operations, in the order given; a refused operation does not
  // end the run.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], R"({"result":true,"cascaded":["b"],"error":null})");
  EXPECT_EQ(lines[1], R"({"result":true,"cascaded":["a"],"error":null})");
  // Enabling b again changes nothing, so it succeeds with an empty cascade.
  EXPECT_EQ(lines[2], R"({"result":true,"cascaded":[],"error":null})");
  auto jobs = json::Parse(lines[3]);
  ASSERT_TRUE(jobs.ok()) << lines[3];
  ASSERT_EQ((*jobs)["result"].size(), 1u) << lines[3];
  // The job id is made of the owner "plugin:b" and the handler name "tick".
  EXPECT_EQ((*jobs)["result"][0]["id"], "plugin:b:tick");
  EXPECT_EQ((*jobs)["result"][0]["owner"], "plugin:b");
  // A refused operation has null for its cascade, where a success without one has [].
  EXPECT_EQ(lines[4], R"({"result":false,"cascaded":null,"error":"插件 'zz' 不存在"})");
  EXPECT_EQ(lines[5], R"({"result":false,"cascaded":null,"error":"无效的插件 ID: a..b/"})");
  EXPECT_EQ(lines[6], R"({"result":true,"cascaded":["b"],"error":null})");
  EXPECT_EQ(lines[7], R"({"result":true,"cascaded":[],"error":null})");
  EXPECT_EQ(
      lines[8],
      R"({"result":[{"id":"a","enabled":false,"loaded":false}],"cascaded":null,"error":null})");
  EXPECT_FALSE(fs::exists(root / "b"));

  // A second run reads the states the first one saved.
  lines = SiteProbe(site, "list");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      R"({"result":[{"id":"a","enabled":false,"loaded":false}],"cascaded":null,"error":null})");
}

// Search engines on one fake: each path answers what the test set for it
// (200 with an empty body when unset).
class FakeSearchEngines : public testsupport::RoutedFakeServer {
 public:
  // The qualified call is needed because this Set hides the base class's one.
  void Set(const std::string& path, int status, std::string body = "") {
    RoutedFakeServer::Set(path, {status, std::move(body)});
  }
  // The probe's options that send the four kinds of request here.
  std::string Options() const {
    return " --allow-network 127.0.0.1/32 --endpoint indexnow=" + URL("/shared") +
           " --endpoint bing=" + URL("/bing") + " --endpoint token=" + URL("/token") +
           " --endpoint indexing=" + URL("/publish");
  }
};

// `guarded` turns an exception into an ordinary result, {"thrown": ...}, so its value reaches the
// test unchanged for Thrown to read.
constexpr char kSearchScript[] = R"JS(
  function guarded(fn) {
    return function (p) {
      try { return fn(p); } catch (e) { return { thrown: e }; }
    };
  }
  CMS.RegisterAdminAction("publish", guarded(function (p) {
    return CMS.IndexNow.Publish(p.host, p.key, p.urls);
  }));
  CMS.RegisterAdminAction("google", guarded(function (p) {
    return CMS.GoogleIndexing.Publish(p.key, p.url);
  }));
)JS";

// The answer lines of a probe run with `options` calling the search plugin.
std::vector<std::string> SearchProbe(const std::string& options, const std::string& calls) {
  // Each call writes the plugin anew. `options` goes before the plugin's folder and must be empty
  // or start with a space; `calls` follows the folder.
  testsupport::TempDir dir;
  WritePlugin(dir.path() / "plugins", "search", R"(,"permissions":["http"])", kSearchScript);
  auto out = testsupport::RunCommand(std::string(PLUGIN_PROBE) + options + " " +
                                     (dir.path() / "plugins/search").string() + " " + calls +
                                     " 2>/dev/null");
  EXPECT_TRUE(out.has_value()) << calls;
  std::vector<std::string> lines;
  std::istringstream in(out.value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives the message the script caught, or "" when the result has no "thrown" member. A line
// without a result object comes back inside a marker, so a failed comparison shows the raw answer.
// The thrown value must be a string, as get<std::string> accepts no other type.
std::string Thrown(const std::string& line) {
  auto parsed = json::Parse(line);
  if (!parsed.ok() || !(*parsed)["result"].is_object()) return "<no result: " + line + ">";
  const auto& result = (*parsed)["result"];
  return result.contains("thrown") ? result["thrown"].get<std::string>() : "";
}

TEST(PluginProbe, EndpointsSendIndexNowToLoopbackFakes) {
  FakeSearchEngines engines;
  // The host is given with scheme, port and path on purpose: the request below must carry just
  // "example.com". The single quotes keep the JSON as one shell word, so it can't contain one
  // itself.
  const std::string call =
      R"(action publish '{"host":"https://example.com:8443/x","key":"k123456789","urls":["/a b"]}')";
  engines.Set("/shared", 403, "Key not valid");
  auto lines = SearchProbe(engines.Options(), call);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Thrown(lines[0]),
            "IndexNow 密钥验证失败 (HTTP 403: Key not valid): 必应在 "
            "https://example.com/k123456789.txt 验证该密钥未通过");
  auto posts = engines.To("/shared");
  ASSERT_EQ(posts.size(), 1u);
  // The key's location is derived from host and key, and the relative "/a b" becomes an absolute
  // URL with its space encoded as %20.
  EXPECT_EQ(posts[0].body, R"({"host":"example.com","key":"k123456789",)"
                           R"("keyLocation":"https://example.com/k123456789.txt",)"
                           R"("urlList":["https://example.com/a%20b"]})");
  // A 403 is final: the second endpoint is not tried.
  EXPECT_TRUE(engines.To("/bing").empty());

  // A 500, unlike the 403, makes the call move on to the second endpoint, where 202 counts as
  // success.
  engines.Set("/shared", 500, "oops");
  engines.Set("/bing", 202);
  lines = SearchProbe(engines.Options(), call);
  ASSERT_EQ(lines.size(), 1u);
  auto answer = json::Parse(lines[0]);
  ASSERT_TRUE(answer.ok()) << lines[0];
  const std::string bing = engines.URL("/bing");
  EXPECT_EQ((*answer)["result"]["endpoint"], bing);
  EXPECT_EQ((*answer)["result"]["message"],
            "已向 " + bing + " 成功推送 1 个 URL (HTTP 202)，必应已接收并将异步执行密钥验证与索引");
  EXPECT_EQ(engines.To("/bing").size(), 1u);

  // Without --allow-network the sandbox refuses loopback.
  lines = SearchProbe(" --endpoint indexnow=" + engines.URL("/shared") + " --endpoint bing=" + bing,
                      call);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(Thrown(lines[0]).find("refused to connect to 127.0.0.1 (loopback)"), std::string::npos)
      << lines[0];
  // Still the two requests from the 403 and the 500 runs, so the refused connection never reached
  // the fake.
  EXPECT_EQ(engines.To("/shared").size(), 2u);
}

TEST(PluginProbe, EndpointsSendGoogleIndexingToLoopbackFakes) {
  testsupport::TempDir keys;
  const std::string d = keys.path().string();
  // Needs the openssl program. The RSA pair signs and later verifies the assertion; the EC key is
  // a well-formed key of the wrong type.
  ASSERT_TRUE(testsupport::RunCommand(
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
      "/rsa.pem 2>/dev/null && openssl pkey -in " + d + "/rsa.pem -pubout -out " + d +
      "/pub.pem && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d +
      "/ec.pem 2>/dev/null && echo made"));
  // Builds one call whose "key" is the account's JSON as a string inside the outer JSON. dump()
  // escapes the PEM's line breaks, so the whole argument stays on one line within the single
  // quotes.
  auto call = [&](const std::string& pem_file) {
    std::ifstream in(keys.path() / pem_file);
    std::stringstream pem;
    pem << in.rdbuf();
    nlohmann::json account = {{"client_email", "bot@site.iam.gserviceaccount.com"},
                              {"private_key", pem.str()}};
    nlohmann::json params = {{"key", account.dump()}, {"url", "https://example.com/p"}};
    return "action google '" + params.dump() + "'";
  };
  FakeSearchEngines engines;
  engines.Set("/token", 200, R"({"access_token":"tok-1","expires_in":3599})");
  engines.Set("/publish", 200, R"({"urlNotificationMetadata":{"url":"https://example.com/p"}})");
  auto lines = SearchProbe(engines.Options(), call("rsa.pem") + " " + call("ec.pem"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"({"result":{"urlNotificationMetadata":{"url":"https://example.com/p"}},"error":null})");
  EXPECT_EQ(Thrown(lines[1]), "私钥类型不是有效的 RSA 私钥");

  auto tokens = engines.To("/token");
  // Two calls but one token request: the EC key is refused before anything is sent.
  ASSERT_EQ(tokens.size(), 1u);
  const std::string prefix =
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
  ASSERT_EQ(tokens[0].body.rfind(prefix, 0), 0u);
  const std::string assertion = tokens[0].body.substr(prefix.size());
  // The assertion has the form header.claims.signature, so the first and the last dot separate its
  // three parts.
  const size_t dot1 = assertion.find('.'), dot2 = assertion.rfind('.');
  EXPECT_EQ(test_support::Base64URLDecode(assertion.substr(0, dot1)),
            R"({"alg":"RS256","typ":"JWT"})");
  auto claims = json::Parse(
      test_support::Base64URLDecode(assertion.substr(dot1 + 1, dot2 - dot1 - 1)).value_or(""));
  ASSERT_TRUE(claims.ok());
  // Comparing the difference keeps the check independent of the clock.
  EXPECT_EQ((*claims)["exp"].get<int64_t>() - (*claims)["iat"].get<int64_t>(), 3600);
  // The signature covers the encoded header and claims with the dot between them, so the input is
  // everything before the second dot, not decoded.
  std::ofstream(keys.path() / "input", std::ios::binary) << assertion.substr(0, dot2);
  std::ofstream(keys.path() / "sig.bin", std::ios::binary)
      << test_support::Base64URLDecode(assertion.substr(dot2 + 1)).value_or("");
  EXPECT_EQ(testsupport::RunCommand("openssl dgst -sha256 -verify " + d + "/pub.pem -signature " +
                                    d + "/sig.bin " + d + "/input"),
            "Verified OK");
  auto publishes = engines.To("/publish");
  ASSERT_EQ(publishes.size(), 1u);
  // The token handed out by the fake's /token answer must come back here as the bearer token.
  EXPECT_EQ(publishes[0].Header("Authorization"), "Bearer tok-1");
}

TEST(PluginProbe, AnUnknownEndpointNameIsABadCommandLine) {
  testsupport::TempDir dir;
  WritePlugin(dir.path() / "plugins", "search", "", "");
  // The probe's own output is discarded and `echo $?` prints its exit status, so the status is the
  // text that RunCommand returns.
  const std::string probe = std::string(PLUGIN_PROBE) + " --endpoint nowhere=http://127.0.0.1/ " +
                            (dir.path() / "plugins/search").string() +
                            " cron tick >/dev/null 2>&1; echo $?";
  EXPECT_EQ(testsupport::RunCommand(probe), "2");
}

}  // namespace
}  // namespace nabix
