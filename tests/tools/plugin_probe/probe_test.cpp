// The probe against the sample plugin, as outside checks use it.

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace nabix
