// The log audit's two routes behind the administration guards and the
// admin role, over a temporary host tree and a real engine whose
// OpenAI-compatible provider is a loopback fake.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ai/engine.h"
#include "internal/sitetools/host_env.h"
#include "internal/sitetools/sitetools.h"
#include "internal/web/controllers/admin/tools_controller.h"
#include "tests/internal/ai/fake_provider.h"
#include "tests/support/admin_group.h"
#include "tests/support/reply.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

using nlohmann::json;
using testsupport::FakeServer;
using testsupport::RecordedRequest;

// Sends requests to the log-info and log-scan routes in process and compares statuses, messages,
// report data and the prompt the model received. The fixture joins a test site, a temporary
// directory in the place of the host's root, a tools service and an AI engine whose URL points at
// the fake chat provider. A test writes its host files with Put, calls Build to mount the routes,
// then sends requests with Call and reads what reached the model from the requests the provider
// recorded. Build has to come before the first Call, because the app does not exist until then;
// calling it again swaps the engine.
constexpr char kLogsInfo[] = "/api/admin/tools/security/logs-info";
constexpr char kScan[] = "/api/admin/tools/security/ai-scan";

class SecurityLogRoutesTest : public ::testing::Test {
 protected:
  // The account helper's results are used as bearer tokens by Call. No app is built here, because
  // the engine and the host differ between tests and have to be settled first.
  void SetUp() override {
    admin_ = testsupport::AddAccount(site_, "root", "admin");
    editor_ = testsupport::AddAccount(site_, "editor", "editor");
    viewer_ = testsupport::AddAccount(site_, "viewer", "viewer");
    engine_ = std::make_unique<ai::Engine>(&site_.db());
    engine_->UpdateConfig(testsupport::OpenAIConfig(provider_->URL("/v1"), "k"));
    host_.root = tree_.path().string();
    tools_ = std::make_unique<sitetools::Service>(site_.db(), site_.config().db_path,
                                                  site_.config().upload_dir);
  }
  // Both results are discarded, so a failing shutdown does not fail a test. The scan test has
  // already shut the engine down once when it gets here.
  void TearDown() override {
    (void)engine_->Shutdown(ctx::Clock::now());
    (void)tools_->Shutdown(std::chrono::seconds(30));
  }

  // The tools routes as start-up registers them, with `engine` as the
  // service's AI engine and the host tree as the host.
  void Build(ai::Engine* engine) {
    // A raw pointer that may be null; the service does not own the engine. Whatever is passed has
    // to live for as long as requests can reach it.
    tools_->ai_eng = engine;
    // A new app for each Build, so that a loop over cases registers the routes on an empty app
    // instead of adding them twice.
    app_ = std::make_unique<http::App>();
    http::Group admin = testsupport::GuardedAdminGroup(*app_, site_);
    RegisterToolsRoutes(admin, {.tools = *tools_, .host = &host_});
  }
  void Put(const std::string& path, const std::string& text) {
    // The leading slash has to go: joining an absolute path with operator/ drops the left side, so
    // "/var/log/auth.log" would name the real file of the machine running the test. As
    // "var/log/auth.log" it lands inside the tree.
    testsupport::WriteText(tree_.path() / path.substr(1), text);
  }
  void Answer(std::string content) { provider_.Answer(std::move(content)); }
  testsupport::Reply Call(const std::string& method, const std::string& target,
                          const std::string& body = "", const std::string& token = "") {
    // An empty token stands for the administrator, so a test names a token only when it wants
    // another role.
    return testsupport::ReplyOf(app_->serve_local(
        testsupport::AdminRequest(method, target, body, token.empty() ? admin_ : token)));
  }
  // Takes the user message, at index 1 after the system message, from the latest request. Content
  // may be a plain string or a list of parts, of which the first one's text is used. With no
  // request recorded the result is empty, so a search for expected text fails as an expectation
  // instead of crashing.
  std::string UserPrompt() {
    auto requests = provider_->Requests();
    if (requests.empty()) return "";
    const json content = testsupport::BodyOf(requests.back())["messages"][1]["content"];
    return content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>();
  }

  testsupport::TestSite site_;
  testsupport::TempDir tree_;
  sitetools::HostEnv host_;
  std::string admin_, editor_, viewer_;
  // The default answer is a JSON object because the scan parses what the model says; the scan test
  // compares its report with this same text.
  testsupport::ChatProvider provider_{
      R"({"risk_level":"high","score":35,"intrusion_suspected":true})"};
  std::unique_ptr<ai::Engine> engine_;
  std::unique_ptr<sitetools::Service> tools_;
  // Declared last and so destroyed first: the routes refer to the tools service and the host,
  // which have to outlive the app.
  std::unique_ptr<http::App> app_;
};

TEST_F(SecurityLogRoutesTest, OnlyAdministratorsMayUseThem) {
  Build(engine_.get());
  struct Case {
    std::string method, path;
    std::string token;
    int status;
  };
  // The administrator appears only with the GET. A permitted scan would reach the provider and
  // break the last expectation, that no request was recorded.
  const Case cases[] = {
      {"GET", kLogsInfo, editor_, 403}, {"GET", kLogsInfo, viewer_, 403},
      {"POST", kScan, editor_, 403},    {"POST", kScan, viewer_, 403},
      {"GET", kLogsInfo, admin_, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.token.substr(0, 12));
    testsupport::Reply r = Call(c.method, c.path, R"({"custom_log":"x"})", c.token);
    EXPECT_EQ(r.status, c.status) << r.raw;
  }
  EXPECT_EQ(Call("GET", kLogsInfo, "", editor_).Message(), "Permission denied");
  // A refused scan has to stop at the guard, before any log text is sent to the model.
  EXPECT_TRUE(provider_->Requests().empty());
}

TEST_F(SecurityLogRoutesTest, TheInfoListsTheSixSources) {
  // Four bytes counting the newline, which is the size expected for the first source below. The
  // other five files are left out and have to be listed as missing, with size 0.
  Put("/var/log/auth.log", "abc\n");
  Build(engine_.get());
  testsupport::Reply r = Call("GET", kLogsInfo);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["code"], 0);
  const json& data = r.body["data"];
  EXPECT_EQ(data["os"], "linux");
  EXPECT_TRUE(data["arch"].is_string() && !data["arch"].get<std::string>().empty());
  EXPECT_EQ(data["is_linux"], true);
  EXPECT_EQ(data["ai_enabled"], true);

  struct Want {
    std::string path, label, description;
  };
  const Want wants[] = {
      {"/var/log/auth.log", "认证与 SSH 日志 (auth.log)",
       "Debian/Ubuntu SSH 登录、暴力破解、sudo 提权与账号变更记录"},
      {"/var/log/secure", "安全认证日志 (secure)", "RHEL/CentOS/Alma SSH 登录、PAM 认证与提权记录"},
      {"/var/log/syslog", "系统运行日志 (syslog)", "系统服务启动/崩溃、定时任务 (cron) 与内核告警"},
      {"/var/log/messages", "系统消息日志 (messages)", "RHEL/CentOS 系统内核与守护进程日志"},
      {"/var/log/nginx/error.log", "Nginx 错误日志", "反向代理拦截、异常连接与后端报错"},
      {"/var/log/nginx/access.log", "Nginx 访问日志", "Web 入口访问记录（仅采样尾部）"},
  };
  ASSERT_EQ(data["sources"].size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(wants[i].path);
    json source = data["sources"][i];
    const bool present = i == 0;
    // The time of change depends on when the test runs, so only its presence is checked. It is
    // then erased, and the rest is compared as a whole object, where an unexpected extra member
    // fails too.
    EXPECT_EQ(source.contains("mod_time"), present);
    source.erase("mod_time");
    EXPECT_EQ(source, (json{{"path", wants[i].path},
                            {"label", wants[i].label},
                            {"description", wants[i].description},
                            {"exists", present},
                            {"readable", present},
                            {"size_bytes", present ? 4 : 0}}));
  }
}

TEST_F(SecurityLogRoutesTest, AScanAnswersTheModelsReportOnWhatItRead) {
  // The file really exists in the tree, so its absence from the scanned files shows that the path
  // was refused and not merely not found.
  Put("/etc/shadow", "root:$6$shadowsecret:19000:0:99999:7:::\n");
  Put("/var/log/auth.log",
      "sshd[9]: Failed password for root from 203.0.113.9\n"
      "sudo: user : COMMAND=/bin/login --password=authsecret1\n");
  std::string paste;
  // 600 numbered lines and the GET line make 601. The last 200 are "pasted 402" to "pasted 600",
  // which is 199 lines, and the GET line.
  for (int i = 1; i <= 600; ++i) paste += "pasted " + std::to_string(i) + "\n";
  paste += "GET /x Authorization: Bearer tokensecret2\n";
  Build(engine_.get());

  // The limit of 501 is not applied as given: the paste is cut to 200 lines, as the total below
  // shows.
  const json body = {{"sources", {"/etc/shadow", "/var/log/auth.log"}},
                     {"custom_log", paste},
                     {"max_lines", 501},
                     {"lang", "fr"}};
  testsupport::Reply r = Call("POST", kScan, body.dump());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["code"], 0);
  const json& data = r.body["data"];
  // The paste is listed after the files, under a fixed label of its own.
  EXPECT_EQ(data["scanned_files"], (json{"/var/log/auth.log", "手动提交的日志片段"}));
  EXPECT_EQ(data["total_lines"], 2 + 200);
  EXPECT_EQ(data["report"], json::parse(provider_.Content()));
  // The value follows the clock, so only its length is checked.
  EXPECT_EQ(data["scanned_at"].get<std::string>().size(), 19u) << data["scanned_at"];

  const std::string prompt = UserPrompt();
  // The newline after the number pins the cut exactly: 402 is the first pasted line kept and 401
  // the last one dropped. The secrets are replaced while the text around them stays, so the log
  // lines remain readable to the model.
  for (const char* kept : {"Failed password for root", "--password=[REDACTED]",
                           "Authorization: Bearer [REDACTED]", "pasted 402\n", "pasted 600\n"}) {
    EXPECT_NE(prompt.find(kept), std::string::npos) << kept;
  }
  for (const char* gone : {"shadowsecret", "authsecret1", "tokensecret2", "pasted 401\n"}) {
    EXPECT_EQ(prompt.find(gone), std::string::npos) << gone;
  }

  // The usage rows are read only after the engine has been shut down, with up to thirty seconds to
  // finish.
  ASSERT_FALSE(engine_->Shutdown(ctx::Clock::now() + std::chrono::seconds(30)));
  const auto rows = testsupport::UsageRows(site_.db());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].caller, "security_log_scan");
  EXPECT_TRUE(rows[0].success);
}

TEST_F(SecurityLogRoutesTest, TheLineLimitAndLanguageOfTheBodyAreUsed) {
  Build(engine_.get());
  // Two of four lines keeps the tail, "three" and "four". The language has a leading space and
  // capitals and still has to select Japanese.
  const json body = {{"custom_log", "one\ntwo\nthree\nfour"}, {"max_lines", 2}, {"lang", " JA"}};
  testsupport::Reply r = Call("POST", kScan, body.dump());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["data"]["total_lines"], 2);
  // Matching the end of the prompt proves that the paste is the last section and that its last
  // line gains the newline it lacked.
  EXPECT_TRUE(UserPrompt().ends_with("=== CUSTOM LINUX LOG ===\nthree\nfour\n</linux_system_logs>"))
      << UserPrompt();
  // The language instruction belongs to the system message at index 0, not to the log text.
  const json sent = testsupport::BodyOf(provider_->Requests().back());
  EXPECT_NE(sent["messages"][0]["content"].get<std::string>().find("Japanese (日本語)"),
            std::string::npos);
}

TEST_F(SecurityLogRoutesTest, RefusalsAnswerTheirStatusAndMessage) {
  // A local engine that is gone before TearDown runs. Later cases point the service back at the
  // fixture's engine, so a case using this one must not come last.
  ai::Engine disabled(&site_.db());
  models::AIConfig off = testsupport::OpenAIConfig(provider_->URL("/v1"), "k");
  off.enabled = false;
  disabled.UpdateConfig(off);

  struct Case {
    std::string name;
    ai::Engine* engine;
    std::string os, body, answer;
    int status;
    std::string message;  // the whole message, or its beginning when `prefix`
    bool prefix = false;
  };
  const std::string ai_off =
      "系统 AI 引擎尚未启用或未配置模型，请先前往「设置 -> AI 模型配置」完成设置";
  // The broken body loses its custom_log and ends as "nothing to read", not as a parse error. In
  // the wrong-type case only the two bad members are ignored, so the paste alone still gives a
  // 200. On another system the refusal concerns reading files; its message still offers pasting.
  const Case cases[] = {
      {"no engine", nullptr, "linux", R"({"custom_log":"x"})", "{}", 400, ai_off},
      {"a disabled engine", &disabled, "linux", R"({"custom_log":"x"})", "{}", 400, ai_off},
      {"a body that is no JSON counts as empty", engine_.get(), "linux", R"({"custom_log":"x")",
       "{}", 400,
       "未读取到任何有效的 Linux 系统日志内容（请确认进程有权限读取 /var/log/auth.log "
       "等文件，或手动粘贴日志）。"},
      {"a member of the wrong type counts as absent", engine_.get(), "linux",
       R"({"custom_log":"sshd: x","max_lines":"300","sources":"/var/log/auth.log"})", "{}", 200,
       ""},
      {"only files on another system", engine_.get(), "freebsd",
       R"({"sources":["/var/log/auth.log"]})", "{}", 400,
       "此功能仅支持在 Linux 服务器上自动读取系统日志（当前系统为 "
       "freebsd）。如需在当前环境测试，请粘贴一段 Linux 系统日志。"},
      {"a model answer that is no JSON", engine_.get(), "linux", R"({"custom_log":"x"})",
       "not json", 500, "AI 安全分析失败: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The system name, the model's answer and the engine are all set before the request, since
    // each case needs its own combination on the shared fixture.
    host_.os = c.os;
    Answer(c.answer);
    Build(c.engine);
    testsupport::Reply r = Call("POST", kScan, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    // A scan that succeeds has no refusal to compare.
    if (c.status == 200) continue;
    EXPECT_EQ(r.body["code"], c.status);
    if (c.prefix) {
      EXPECT_TRUE(r.Message().starts_with(c.message)) << r.Message();
      // The message has to be longer than its fixed beginning, so that the cause of the failure is
      // really appended.
      EXPECT_GT(r.Message().size(), c.message.size());
    } else {
      EXPECT_EQ(r.Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace nabix::admin
