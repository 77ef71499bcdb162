/*
 * Runs the manager over real plugin folders in a temporary root, with no database behind it.
 * LoadAll first reads the manifests, warning about folders it has to skip, and then starts a
 * sandbox for each plugin that is left. A plugin whose script fails stays listed and enabled but
 * has no sandbox, so health checks and admin actions answer with an error. The log lines are
 * compared in order, which pins both the messages and the sequence of the two phases.
 */
#include "internal/plugin/manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/platform/json/json.h"
#include "tests/internal/plugin/fixture.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"

namespace nabix::plugin {
namespace {

using testing::PluginsRoot;
using testing::WriteFile;
using testsupport::LogCapture;

// Keeps the manager's own lines and cuts the 20 characters in front of the tag, so expectations
// can start at "[Plugin]". Lines tagged with a plugin's id, such as "[Plugin:p]", do not match.
std::vector<std::string> PluginLines(LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& line : logs.Lines()) {
    if (line.find("[Plugin]") != std::string::npos) out.push_back(line.substr(20));
  }
  return out;
}

TEST(Manager, LoadAllStartsEveryValidFolderInNameOrder) {
  PluginsRoot root;
  root.Copy("loop");
  root.Copy("sample");
  root.Copy("throwing");
  root.Write("a-bad", R"({"id":"a.b"})", "");
  root.Write("b-empty", "", "");
  std::filesystem::create_directories(root.base() / "plugins/c-nothing");
  // A plain file in the root is passed over without a warning; none of the seven lines mentions
  // it.
  WriteFile(root.base() / "plugins/not-a-folder.json", "{}");
  // A later folder with the same id wins.
  root.Write("z-again", R"({"id":"sample","name":"Again","version":"2"})", "");

  LogCapture logs;
  Manager manager(root.root(), nullptr);
  ASSERT_OK(manager.LoadAll());
  const std::vector<std::string> lines = PluginLines(logs);
  // Stops the test here on a wrong count, since the checks below index up to lines[6].
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "[Plugin] Warning: skip directory 'a-bad': 无效的插件 ID: a.b\n");
  // rfind with position 0 is a starts-with test, which leaves the parser's own wording after the
  // prefix open.
  EXPECT_EQ(
      lines[1].rfind("[Plugin] Warning: skip directory 'b-empty': parsing plugin.json failed: ", 0),
      0u);
  EXPECT_EQ(lines[2],
            "[Plugin] Warning: skip directory 'c-nothing': reading plugin.json failed: open " +
                root.root() + "/c-nothing/plugin.json: no such file or directory\n");
  // The winner reads the loser's database, so the clash is named.
  EXPECT_EQ(lines[3],
            "[Plugin] Warning: folders 'sample' and 'z-again' both declare plugin id 'sample'; "
            "using 'z-again'\n");
  EXPECT_EQ(lines[4].rfind("[Plugin] Error loading active plugin 'loop': plugin execution error in "
                           "loop: Plugin execution timeout: init exceeded 100ms limit",
                           0),
            0u)
      << lines[4];
  EXPECT_EQ(lines[5],
            "[Plugin] Error loading active plugin 'throwing': plugin execution error in "
            "throwing: Error: init failed on purpose at main.js:3:7\n");
  // Plugins start in folder order, so the one from 'z-again' comes last, although its id "sample"
  // sorts before "throwing" in the list below.
  EXPECT_EQ(lines[6], "[Plugin] Loaded active plugin 'Again' (v2) successfully.\n");

  std::vector<std::string> ids;
  for (const Manifest& m : manager.GetLoadedPlugins()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"loop", "sample", "throwing"}));
  EXPECT_TRUE(manager.IsPluginActive("sample"));
  // Enabled, though its script failed: the manifest's flag answers.
  EXPECT_TRUE(manager.IsPluginActive("throwing"));
  EXPECT_FALSE(manager.IsPluginActive("nobody"));
  EXPECT_OK(manager.GetPluginHealth("sample"));
  // Health needs a live sandbox, unlike IsPluginActive; init ran past its limit, so "loop" has
  // none.
  EXPECT_EQ(manager.GetPluginHealth("loop").error().message(),
            "plugin 'loop' not loaded or disabled");
  EXPECT_EQ(manager.CallAdminAction("throwing", "x", nullptr).error().message(),
            "plugin 'throwing' not loaded or disabled");
  ASSERT_OK(manager.Close());
  EXPECT_EQ(manager.GetPluginHealth("sample").error().message(),
            "plugin 'sample' not loaded or disabled");
}

TEST(Manager, AdminActionsAndStorageOfALoadedPlugin) {
  PluginsRoot root;
  root.Copy("sample");
  Manager manager(root.root(), nullptr);
  manager.SetUploadDir("uploads");
  ASSERT_OK(manager.LoadAll());
  auto payload = std::make_shared<js::Map>();
  (*payload)["body"] = "hello";
  auto result = manager.CallAdminAction("sample", "note", payload);
  ASSERT_OK(result);
  // One call on a fresh copy of the plugin, so the count it returns is 1.
  EXPECT_EQ(*(*result->AsMap())->at("notes").AsInt(), 1);
  // The plugin's own file, created by its init run.
  EXPECT_TRUE(std::filesystem::exists(root.base() / "plugins/sample/sample.db"));
  // The note did not go through the key-value store, which stays empty for this plugin.
  EXPECT_EQ(manager.storage_manager().GetAllKV("sample")->size(), 0u);
}

// A folder cannot be created beneath a regular file, so LoadAll fails before it looks at any
// plugin. The constructor accepts the bad path; the error comes out of the load.
TEST(Manager, ARootThatCannotBeMadeOrReadFailsTheLoad) {
  PluginsRoot root;
  WriteFile(root.base() / "file", "x");
  Manager manager((root.base() / "file/plugins").string(), nullptr);
  Error err = manager.LoadAll();
  EXPECT_EQ(err.message().rfind("failed to ensure plugin directory: ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace nabix::plugin
