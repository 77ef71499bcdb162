/*
 * Checks how a plugin.json becomes a Manifest and how it is written back as JSON. LoadManifest
 * takes a folder, reads the file in it, decodes it, fills in defaults and validates the id; each
 * stage has its own error text, which the tests match. Most cases write a small manifest into a
 * temporary plugins root and load it from there. Permission checks need no file and run on a
 * Manifest built in memory.
 */
#include "internal/plugin/manifest.h"

#include <gtest/gtest.h>

#include "tests/internal/plugin/fixture.h"
#include "tests/support/expect_ok.h"

namespace nabix::plugin {
namespace {

using testing::PluginsRoot;
using testing::WriteFile;

TEST(Manifest, LoadSetsDefaultsAndIgnoresTheFilesFlags) {
  PluginsRoot root;
  const std::string dir = root.Copy("sample");
  auto m = LoadManifest(dir);
  ASSERT_OK(m);
  EXPECT_EQ(m->id, "sample");
  EXPECT_EQ(m->backend_script, "backend.js");
  EXPECT_EQ(m->directory, dir);
  EXPECT_TRUE(m->enabled);  // the file says false
  EXPECT_TRUE(m->is_active);
  ASSERT_TRUE(m->cron.has_value());
  EXPECT_EQ((*m->cron)[0].handler, "nightly");
  // This manifest names its own script, so the default "backend.js" gives way.
  EXPECT_EQ(LoadManifest(root.Copy("throwing"))->backend_script, "main.js");
}

// Unknown keys are ignored, keys match in any letter case, and null is accepted where a list or
// string belongs. A value of the wrong type fails the load, and the message names the innermost
// struct: a bad cron schedule is reported under CronJobConfig, not Manifest.
TEST(Manifest, DecodingRules) {
  struct Case {
    const char* text;
    const char* error;  // "" when it loads
  } cases[] = {
      {R"({"id":"ok","unknown":[1,2]})", ""},
      {R"({"ID":"ok"})", ""},
      {R"({"id":"ok","Dependencies":null,"name":null})", ""},
      {R"({"id":"ok","dependencies":"other"})",
       "parsing plugin.json failed: json: cannot unmarshal string into Go struct field "
       "Manifest.dependencies of type []string"},
      {R"({"id":"ok","cron":[{"schedule":5}]})",
       "parsing plugin.json failed: json: cannot unmarshal number into Go struct field "
       "CronJobConfig.schedule of type string"},
      {R"({"id":"ok","enabled":"yes"})",
       "parsing plugin.json failed: json: cannot unmarshal string into Go struct field "
       "Manifest.enabled of type bool"},
      {R"({"id":)", "parsing plugin.json failed: invalid JSON"},
      {R"({"name":"x"})", "plugin manifest must have an 'id'"},
      {R"({"id":"a.b"})", "无效的插件 ID: a.b"},
      {R"({"id":"a/b"})", "无效的插件 ID: a/b"},
      {R"({"id":"a b"})", "无效的插件 ID: a b"},
      {R"({"id":"Ab_9-x"})", ""},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps one manifest from being seen by the next.
    PluginsRoot root;
    const std::string dir = root.Write("p", c.text, "");
    auto m = LoadManifest(dir);
    if (*c.error == '\0') {
      EXPECT_OK(m) << c.text;
    } else {
      ASSERT_FALSE(m.ok()) << c.text;
      // Compared as a prefix, so a parse error may carry more detail after "invalid JSON".
      EXPECT_EQ(m.error().message().rfind(c.error, 0), 0u) << m.error().message();
    }
  }
  // The length limit is inclusive: 64 characters pass and 65 do not.
  EXPECT_TRUE(ValidPluginID(std::string(64, 'a')));
  EXPECT_FALSE(ValidPluginID(std::string(65, 'a')));
  EXPECT_FALSE(ValidPluginID(""));
}

TEST(Manifest, AnExactKeyWinsOverOneThatOnlyFolds) {
  PluginsRoot root;
  // "ID" comes later in the text yet does not overwrite "id". "NAME" has no exact rival, so it
  // fills the name.
  auto m = LoadManifest(root.Write("p", R"({"id":"exact","ID":"folded","NAME":"n"})", ""));
  ASSERT_OK(m);
  EXPECT_EQ(m->id, "exact");
  EXPECT_EQ(m->name, "n");
}

TEST(Manifest, MissingFileIsAReadError) {
  PluginsRoot root;
  std::filesystem::create_directories(root.base() / "plugins/empty");
  auto m = LoadManifest(root.root() + "/empty");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "reading plugin.json failed: open " + root.root() +
                                     "/empty/plugin.json: no such file or directory");
}

TEST(Manifest, Permissions) {
  Manifest m;
  // A manifest without a permission list grants nothing.
  EXPECT_FALSE(m.HasPermission("db"));
  m.permissions = std::vector<std::string>{"storage", "DB"};
  EXPECT_TRUE(m.HasPermission("storage"));
  EXPECT_FALSE(m.HasPermission("db"));  // case-sensitive
  // A lone "*" grants each of the known permissions.
  m.permissions = std::vector<std::string>{"*"};
  for (auto p : {kPermStorage, kPermHTTP, kPermAI, kPermMedia, kPermEvents, kPermCron, kPermDB}) {
    EXPECT_TRUE(m.HasPermission(p));
  }
}

TEST(Manifest, JSONFormLeavesOutTheEmptyOptionalsAndTheFolder) {
  PluginsRoot root;
  auto m = LoadManifest(root.Write(
      "p", R"({"id":"p","permissions":["db"],"ui":{"slots":[]},"head_scripts":[]})", ""));
  ASSERT_OK(m);
  // The whole text is compared, so key order counts too. Unset dependencies, cron and the like are
  // written as null, while the empty head_scripts list and the folder path do not appear. The ui
  // object comes back as it was given.
  EXPECT_EQ(ManifestJSON(*m),
            R"({"id":"p","name":"","version":"","description":"","author":"","dependencies":null,)"
            R"("permissions":["db"],"saved_variables":null,"cron":null,"settings_schema":null,)"
            R"("ui":{"slots":[]},"backend_script":"backend.js","editor_script":"",)"
            R"("enabled":true,"is_active":true})");
}

}  // namespace
}  // namespace nabix::plugin
