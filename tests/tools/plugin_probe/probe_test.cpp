// The probe against the sample plugin, as outside checks use it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/json/json.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

namespace nabix {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Probe(const std::string& args) {
  testsupport::TempDir dir;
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
  ASSERT_EQ(lines.size(), 5u);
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
  ASSERT_EQ(lines.size(), 52u);
  auto health = json::Parse(lines.back());
  ASSERT_TRUE(health.ok());
  EXPECT_EQ((*health)["status"], "tripped");
  EXPECT_EQ((*health)["error_count"], 51);
  EXPECT_EQ((*health)["recent_faults"].size(), 50u);
}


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
  auto out = testsupport::RunCommand(std::string(PLUGIN_PROBE) + " --site " +
                                     site.path().string() + " " + ops + " 2>/dev/null");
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
  WritePlugin(root, "b", R"(,"dependencies":["a"],"permissions":["cron"],)"
                         R"("cron":[{"schedule":"@every 1s","handler":"tick"}])",
              "function tick() {}");
  auto lines = SiteProbe(site,
                         "disable a enable b enable b jobs toggle zz uninstall a..b/ "
                         "disable a uninstall b list");
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], R"({"result":true,"cascaded":["b"],"error":null})");
  EXPECT_EQ(lines[1], R"({"result":true,"cascaded":["a"],"error":null})");
  EXPECT_EQ(lines[2], R"({"result":true,"cascaded":[],"error":null})");
  auto jobs = json::Parse(lines[3]);
  ASSERT_TRUE(jobs.ok()) << lines[3];
  ASSERT_EQ((*jobs)["result"].size(), 1u) << lines[3];
  EXPECT_EQ((*jobs)["result"][0]["id"], "plugin:b:tick");
  EXPECT_EQ((*jobs)["result"][0]["owner"], "plugin:b");
  EXPECT_EQ(lines[4], R"({"result":false,"cascaded":null,"error":"插件 'zz' 不存在"})");
  EXPECT_EQ(lines[5], R"({"result":false,"cascaded":null,"error":"无效的插件 ID: a..b/"})");
  EXPECT_EQ(lines[6], R"({"result":true,"cascaded":["b"],"error":null})");
  EXPECT_EQ(lines[7], R"({"result":true,"cascaded":[],"error":null})");
  EXPECT_EQ(lines[8], R"({"result":[{"id":"a","enabled":false,"loaded":false}],"cascaded":null,"error":null})");
  EXPECT_FALSE(fs::exists(root / "b"));

  // A second run reads the states the first one saved.
  lines = SiteProbe(site, "list");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"result":[{"id":"a","enabled":false,"loaded":false}],"cascaded":null,"error":null})");
}

}  // namespace
}  // namespace nabix
