// The kernel tuning routes behind the administration guards, over a host in
// a temporary tree (tests/support/fake_kernel_host.h).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/http/server.h"
#include "internal/sitetools/host_env.h"
#include "internal/sitetools/kernel.h"
#include "internal/sitetools/sitetools.h"
#include "internal/web/controllers/admin/tools_controller.h"
#include "tests/support/admin_group.h"
#include "tests/support/command.h"
#include "tests/support/fake_kernel_host.h"
#include "tests/support/reply.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadText;
using testsupport::Reply;
using testsupport::WriteText;

constexpr const char* kContainer =
    "检测到当前处于容器环境中，多数 /proc/sys "
    "内核参数与宿主机共享或为只读挂载，建议在宿主机执行导出脚本";

// Each test gets a fresh fixture, and with it its own site, temporary host tree and app. SetUp
// creates an administrator and registers the kernel routes behind the guards; the tests then send
// requests through Call and compare both the replies and what the fake host holds afterwards.
class KernelToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = testsupport::AddAccount(site_, "root", "admin");
    tools_ = std::make_unique<sitetools::Service>(site_.db(), "", "");
    http::Group admin = testsupport::GuardedAdminGroup(app_, site_);
    // The routes receive a pointer into host_, so host_ has to live as long as app_ can serve a
    // request. The member order sees to that: app_ is declared after site_, host_ and tools_ and
    // is therefore destroyed before them.
    RegisterToolsRoutes(admin, ToolsServices{.tools = *tools_, .host = &host_.env});
  }

  // The target holds just the part after /api/admin/tools/kernel, query included. An empty token
  // stands for the administrator's, so this helper cannot send a request without a token.
  Reply Call(std::string method, std::string target, std::string body = "",
             std::string token = "") {
    return testsupport::ReplyOf(app_.serve_local(
        testsupport::AdminRequest(std::move(method), "/api/admin/tools/kernel" + target,
                                  std::move(body), token.empty() ? admin_ : token)));
  }

  testsupport::TestSite site_;
  testsupport::FakeKernelHost host_;
  std::unique_ptr<sitetools::Service> tools_;
  http::App app_;
  std::string admin_;
};

TEST_F(KernelToolsTest, OnlyAdministratorsReachTheRoutes) {
  const std::string editor = testsupport::AddAccount(site_, "ed", "editor");
  const std::string viewer = testsupport::AddAccount(site_, "vi", "viewer");
  struct Case {
    std::string method, target;
  } cases[] = {{"GET", "/inspect"}, {"POST", "/apply"}, {"POST", "/rollback"}, {"GET", "/script"}};
  for (const Case& c : cases) {
    // The status is checked for both roles, the message for the editor alone.
    for (const std::string& token : {editor, viewer}) {
      SCOPED_TRACE(c.method + " " + c.target);
      Reply r = Call(c.method, c.target, "", token);
      EXPECT_EQ(r.status, 403) << r.raw;
    }
    EXPECT_EQ(Call(c.method, c.target, "", editor).Message(), "Permission denied");
  }
  // A 403 sent after the handler had already worked would pass the checks above. The absent
  // snapshot and the empty list of commands show that neither apply nor rollback got that far.
  EXPECT_FALSE(fs::exists(host_.env.snapshot_path));
  EXPECT_TRUE(host_.Calls().empty());
}

TEST_F(KernelToolsTest, InspectAnswersTheReportInItsShape) {
  // The profile arrives as " extreme " with a space on either side, and active_profile below is
  // "extreme", so the id is trimmed before it is looked up.
  Reply r = Call("GET", "/inspect?profile=%20extreme%20");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["code"], 0);
  const json& d = r.body["data"];
  // Every key, in this order in the body.
  size_t at = r.raw.find("\"data\":{") + 8;
  // The order is checked on the raw text because nlohmann::json sorts the keys of a parsed object.
  // Each search starts where the previous key was found, so a key standing too early is missed.
  // Once one key is missing, the position becomes npos and the searches for the later keys fail as
  // well.
  for (const char* key : {"os",
                          "arch",
                          "kernel_release",
                          "hostname",
                          "num_cpu",
                          "is_linux",
                          "is_root",
                          "in_container",
                          "can_apply",
                          "can_apply_reason",
                          "bbr_supported",
                          "available_cc",
                          "rlimit_soft",
                          "rlimit_hard",
                          "open_fds",
                          "tcp_stats",
                          "has_backup",
                          "backup_time",
                          "active_profile",
                          "tuned_count",
                          "total_count",
                          "profiles",
                          "params"}) {
    EXPECT_TRUE(d.contains(key)) << key;
    size_t found = r.raw.find(std::string("\"") + key + "\":", at);
    EXPECT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(d["active_profile"], "extreme");
  EXPECT_EQ(d["total_count"], 19);
  EXPECT_EQ(d["can_apply"], true);
  EXPECT_EQ(d["can_apply_reason"], "");
  EXPECT_EQ(
      d["tcp_stats"],
      json({{"established", 0}, {"time_wait", 0}, {"syn_recv", 0}, {"listen", 0}, {"total", 0}}));
  ASSERT_EQ(d["params"].size(), 19u);
  // One row is compared in full: the host has 4096, the extreme profile wants 65535, and the
  // difference makes the status needs_tune.
  EXPECT_EQ(d["params"][0],
            json({{"key", "net.core.somaxconn"},
                  {"group", "连接队列与握手"},
                  {"label", "全连接队列上限"},
                  {"description", "控制 listen() 最大挂起连接数，防止高并发建连溢出丢包"},
                  {"current_value", "4096"},
                  {"target_value", "65535"},
                  {"status", "needs_tune"}}));

  ASSERT_EQ(d["profiles"].size(), 3u);
  EXPECT_EQ(d["profiles"][1]["id"], "high_concurrency");
  EXPECT_EQ(d["profiles"][1]["name"], "高并发 Web 推荐（2-8核）");
  EXPECT_EQ(d["profiles"][1]["recommended"], true);
  // The flag is left out of the other two profiles altogether, not sent as false.
  EXPECT_FALSE(d["profiles"][0].contains("recommended"));
  EXPECT_FALSE(d["profiles"][2].contains("recommended"));
  EXPECT_EQ(d["profiles"][2]["values"].size(), 19u);
  EXPECT_EQ(d["profiles"][2]["values"]["net.ipv4.tcp_rmem"], "4096 131072 33554432");

  // No parameter, an unknown id and an empty value all fall back to high_concurrency.
  for (const char* query : {"", "?profile=unknown", "?profile="}) {
    EXPECT_EQ(Call("GET", std::string("/inspect") + query).body["data"]["active_profile"],
              "high_concurrency")
        << query;
  }
}

TEST_F(KernelToolsTest, InAContainerApplyAndRollbackAnswerTheReasonAndWriteNothing) {
  // An empty .dockerenv at the root of the host's tree is enough to make it count as a container.
  WriteText(host_.env.root + "/.dockerenv", "");
  // The stored value 128 differs from the live 4096 on purpose: a rollback that went ahead would
  // show in the setting checked at the end.
  WriteText(host_.env.snapshot_path, R"({"values":{"net.core.somaxconn":"128"}})");
  const std::string snapshot = ReadText(host_.env.snapshot_path);

  Reply inspect = Call("GET", "/inspect");
  EXPECT_EQ(inspect.body["data"]["in_container"], true);
  EXPECT_EQ(inspect.body["data"]["can_apply"], false);
  EXPECT_EQ(inspect.body["data"]["can_apply_reason"], kContainer);
  EXPECT_EQ(inspect.body["data"]["has_backup"], true);

  for (const char* route : {"/apply", "/rollback"}) {
    SCOPED_TRACE(route);
    Reply r = Call("POST", route, R"({"profile":"extreme"})");
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body["code"], 400);
    EXPECT_EQ(r.Message(), kContainer);
  }
  // An apply would have left 65535 here and a rollback 128.
  EXPECT_EQ(host_.Setting("net.core.somaxconn"), "4096\n");
  EXPECT_EQ(ReadText(host_.env.snapshot_path), snapshot);
  EXPECT_FALSE(fs::exists(host_.ConfPath()));
  EXPECT_TRUE(host_.Calls().empty());
}

TEST_F(KernelToolsTest, ApplyThenRollback) {
  host_.Answer({.output = "net.core.somaxconn = 65535\n", .exit_code = 0});
  // The first override is accepted once its spaces are trimmed. The second is not a plain number,
  // so its key is reported as skipped and 19 settings become 18 applied ones.
  Reply applied = Call("POST", "/apply",
                       R"({"profile":"extreme","overrides":{"net.core.somaxconn":" 65535 ",)"
                       R"("net.ipv4.tcp_fin_timeout":"5; reboot"}})");
  ASSERT_EQ(applied.status, 200) << applied.raw;
  EXPECT_EQ(applied.body["data"], json({{"applied_count", 18},
                                        {"skipped", {"net.ipv4.tcp_fin_timeout"}},
                                        {"conf_path", host_.ConfPath()},
                                        {"output", "net.core.somaxconn = 65535"}}));
  EXPECT_EQ(host_.Setting("net.core.somaxconn"), "65535\n");
  // Nothing of the refused "5; reboot" reaches the setting.
  EXPECT_EQ(host_.Setting("net.ipv4.tcp_fin_timeout"), "60\n");
  EXPECT_EQ(Call("GET", "/inspect").body["data"]["has_backup"], true);

  Reply rolled = Call("POST", "/rollback");
  ASSERT_EQ(rolled.status, 200) << rolled.raw;
  // The count is 19 although 18 were applied: the snapshot also covers the setting that was
  // skipped.
  EXPECT_EQ(rolled.body["data"], json({{"restored_count", 19}}));
  EXPECT_EQ(host_.Setting("net.core.somaxconn"), "4096\n");
  EXPECT_EQ(host_.Setting("net.ipv4.tcp_rmem"), "4096 131072 6291456\n");

  // A completed rollback uses up the snapshot, so a second one has nothing to restore and is
  // refused with 400.
  Reply again = Call("POST", "/rollback");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Message(), "未找到优化前快照，无需回滚");
}

TEST_F(KernelToolsTest, AMalformedApplyBodyCountsAsEmpty) {
  // The bodies are, in turn, no JSON at all, a number as profile, a number as override value, an
  // array as overrides and an array at the top. Each is dropped whole and answered like an empty
  // body, with the default profile and no overrides.
  for (const char* body : {"not json", R"({"profile":5})", R"({"overrides":{"fs.file-max":1}})",
                           R"({"overrides":[]})", "[]"}) {
    SCOPED_TRACE(body);
    Reply r = Call("POST", "/apply", body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["data"]["applied_count"], 19);
    EXPECT_EQ(host_.Setting("net.core.somaxconn"), "32768\n");  // high_concurrency
    // The numeric override 1 was not converted to text and applied; the profile's own value
    // stands.
    EXPECT_EQ(host_.Setting("fs.file-max"), "1048576\n");
    EXPECT_NE(ReadText(host_.ConfPath()).find("# Profile: high_concurrency ("), std::string::npos);
  }
}

TEST_F(KernelToolsTest, FailuresOfTheSettingsFileAndTheReloadAre500) {
  host_.Answer({.output = "sysctl: permission denied on key \"fs.file-max\"\n",
                .exit_code = 255,
                .error = errors::New("exit status 255")});
  Reply reload = Call("POST", "/apply");
  EXPECT_EQ(reload.status, 500) << reload.raw;
  EXPECT_EQ(reload.body["code"], 500);
  // The message joins the error with the command's output in parentheses, without the output's
  // final newline.
  EXPECT_EQ(
      reload.Message(),
      "执行 sysctl -p 失败: exit status 255 (sysctl: permission denied on key \"fs.file-max\")");

  fs::remove(host_.ConfPath());
  // A directory in the file's place makes the write fail even for root, whom file permissions
  // would not stop.
  fs::create_directories(host_.ConfPath());
  Reply file = Call("POST", "/apply");
  EXPECT_EQ(file.status, 500) << file.raw;
  EXPECT_TRUE(file.Message().starts_with("写入 sysctl 持久化文件失败: ")) << file.raw;
}

TEST_F(KernelToolsTest, TheScriptAsJSONOrAsADownload) {
  Reply as_json = Call("GET", "/script?profile=balanced&format=json");
  ASSERT_EQ(as_json.status, 200) << as_json.raw;
  EXPECT_EQ(as_json.body["data"]["profile"], "balanced");
  EXPECT_EQ(as_json.body["data"]["script"],
            sitetools::BuildKernelTuneScript(sitetools::FindKernelProfile("balanced")));

  // Just the exact text "json" selects the JSON answer: "JSON" and "json" with a trailing space
  // both give the download. For an unknown profile the file name carries the id that was used,
  // high_concurrency, not the one asked for.
  struct Case {
    std::string query, id;
  } cases[] = {{"?profile=extreme", "extreme"},
               {"?profile=extreme&format=JSON", "extreme"},
               {"?profile=unknown&format=json%20", "high_concurrency"},
               {"", "high_concurrency"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = Call("GET", "/script" + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/x-shellscript; charset=utf-8");
    EXPECT_EQ(r.Header("Content-Disposition"),
              "attachment; filename=\"orvane-kernel-" + c.id + ".sh\"");
    EXPECT_EQ(r.raw, sitetools::BuildKernelTuneScript(sitetools::FindKernelProfile(c.id)));
  }
}

TEST_F(KernelToolsTest, TheExtremeScriptIsValidBash) {
  Reply r = Call("GET", "/script?profile=extreme");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"orvane-kernel-extreme.sh\"");
  EXPECT_NE(r.raw.find("\nnet.core.somaxconn = 65535\n"), std::string::npos);
  testsupport::TempDir dir;
  const std::string path = dir.File("orvane-kernel-extreme.sh");
  WriteText(path, r.raw);
  // With -n bash parses the script without running any of it, so the test cannot change the
  // machine it runs on.
  sitetools::CommandResult checked =
      sitetools::RunCommand("/bin/bash", {"-n", path}, std::chrono::seconds(60));
  EXPECT_TRUE(checked.error.ok()) << checked.error.message() << "\n" << checked.output;
  // Bash can warn and still exit with 0, for instance about a here-document that is never closed,
  // so the output has to be empty too.
  EXPECT_EQ(checked.output, "");
}

}  // namespace
}  // namespace nabix::admin
