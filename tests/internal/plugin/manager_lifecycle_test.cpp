// The manager's saved states, dependency order and the cascades of enable,
// disable, toggle and uninstall.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "internal/plugin/manager.h"
#include "tests/internal/plugin/manager_site.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"

namespace nabix::plugin {
namespace {

namespace fs = std::filesystem;
using testing::ManagerSite;
using testsupport::LogCapture;
using Ids = std::vector<std::string>;

// The messages of the lines that begin with `prefix` ("[Plugin]"), in order.
Ids LinesFrom(LogCapture& logs, const std::string& prefix) {
  // The prefix is searched for anywhere in the line and whatever stands before it is cut off. The
  // rest keeps its line break, which is why the expected messages end in one.
  Ids out;
  for (const std::string& line : logs.Lines()) {
    const size_t at = line.find(prefix);
    if (at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

// The ids in the order of their "Loaded active plugin" lines.
Ids LoadOrder(LogCapture& logs) {
  // Relies on the display name "Plugin <id>" that the test plugins carry, because the log line
  // shows the name and not the id.
  Ids out;
  const std::string marker = "[Plugin] Loaded active plugin 'Plugin ";
  for (const std::string& line : LinesFrom(logs, marker)) {
    // From "[Plugin] Loaded active plugin 'Plugin a' (v1.0)" it takes what lies between the end of
    // the marker and the next quote: "a".
    out.push_back(line.substr(marker.size(), line.find('\'', marker.size()) - marker.size()));
  }
  return out;
}

// False when either id is missing, so a plugin that never loaded cannot pass an order check by
// accident.
bool Before(const Ids& order, const std::string& first, const std::string& second) {
  auto a = std::find(order.begin(), order.end(), first);
  auto b = std::find(order.begin(), order.end(), second);
  return a != order.end() && b != order.end() && a < b;
}

// Plugins without a saved state are stored as enabled on their first load. Later loads write the
// row only when a new folder has turned up, and choices already in it are left as they are.
TEST(ManagerStates, NewPluginsAreSavedEnabledOnceAndSavedChoicesHold) {
  ManagerSite site;
  site.Plugin("a");
  site.Plugin("b", {"a"});
  site.Plugin("c");
  ASSERT_OK(site.manager().LoadAll());
  EXPECT_EQ(site.SavedStates(), R"({"a":true,"b":true,"c":true})");
  // The options store caches autoload rows: the manager refreshed it.
  EXPECT_EQ(site.store().GetString("plugin_states"), R"({"a":true,"b":true,"c":true})");
  EXPECT_EQ(site.Loaded(), (Ids{"a", "b", "c"}));

  // A restart with c switched off and a state for a folder that is gone:
  // nothing is new, so nothing is written.
  site.DropManager();
  site.SaveStates(R"({"a":true,"b":true,"c":false,"gone":true})");
  ASSERT_OK(site.manager().LoadAll());
  EXPECT_EQ(site.Loaded(), (Ids{"a", "b"}));
  // "gone" is true in the row but has no folder, so it does not count as enabled. Its entry is
  // still kept in the saved row.
  EXPECT_EQ(site.Enabled(), (Ids{"a", "b"}));
  EXPECT_FALSE(site.manager().IsPluginActive("c"));
  EXPECT_EQ(site.SavedStates(), R"({"a":true,"b":true,"c":false,"gone":true})");

  // A new folder is added as true; the other choices are kept.
  site.DropManager();
  site.Plugin("d");
  ASSERT_OK(site.manager().LoadAll());
  // Only "d" is added. The disabled c stays false and the entry without a folder survives the
  // rewrite.
  EXPECT_EQ(site.SavedStates(), R"({"a":true,"b":true,"c":false,"d":true,"gone":true})");
  EXPECT_EQ(site.Loaded(), (Ids{"a", "b", "d"}));
}

// Broken JSON, an array, a value that is not a boolean and a null: with each of them the load
// succeeds, both plugins count as new, and the row is replaced by a proper one.
TEST(ManagerStates, AnUnreadableRowCountsAsEmpty) {
  for (const std::string& row : {R"(not json)", R"([true])", R"({"a":"yes"})", R"(null)"}) {
    SCOPED_TRACE(row);
    ManagerSite site;
    site.Plugin("a");
    site.Plugin("b");
    site.SaveStates(row);
    ASSERT_OK(site.manager().LoadAll());
    EXPECT_EQ(site.SavedStates(), R"({"a":true,"b":true})");
    EXPECT_EQ(site.Loaded(), (Ids{"a", "b"}));
  }
}

// The null passed to the manager stands for the missing database. Disabling works all the same,
// since the state is also kept in memory.
TEST(ManagerStates, WithoutADatabaseEveryPluginIsEnabledAndNothingIsSaved) {
  testing::PluginsRoot root;
  root.Write("a", testing::ManifestWith("a"), "");
  Manager manager(root.root(), nullptr);
  ASSERT_OK(manager.LoadAll());
  EXPECT_TRUE(manager.IsPluginActive("a"));
  EXPECT_TRUE(manager.GetSandbox("a"));
  ASSERT_OK(manager.DisablePlugin("a"));
  EXPECT_FALSE(manager.IsPluginActive("a"));
}

// Runs each graph through a full LoadAll. Dependencies are resolved for all enabled plugins before
// the first script runs, so one missing or circular dependency stops the plugins that have nothing
// to do with it too.
TEST(ManagerLoad, DependencyGraphs) {
  struct Plugin {
    std::string id;
    Ids deps;
  };
  struct Case {
    std::string name;
    std::vector<Plugin> plugins;
    std::string states;  // saved before the load; "" for none
    std::string error;   // "" when the load succeeds
    // Pairs in which the first id must load before the second. Just these pairs are checked, so a
    // diamond may start its two middle plugins in either order.
    std::vector<std::pair<std::string, std::string>> before;
    // Sorted by id, not by load order: the chain loads z, m, a but is listed as a, m, z.
    Ids loaded;
  };
  const std::vector<Case> cases = {
      {"a chain loads against folder order",
       {{"a", {"m"}}, {"m", {"z"}}, {"z", {}}},
       "",
       "",
       {{"z", "m"}, {"m", "a"}},
       {"a", "m", "z"}},
      {"a dependency listed twice counts twice and is released twice",
       {{"a", {"b", "b"}}, {"b", {}}},
       "",
       "",
       {{"b", "a"}},
       {"a", "b"}},
      {"a diamond",
       {{"a", {"b", "c"}}, {"b", {"d"}}, {"c", {"d"}}, {"d", {}}},
       "",
       "",
       {{"d", "b"}, {"d", "c"}, {"b", "a"}, {"c", "a"}},
       {"a", "b", "c", "d"}},
      {"a missing dependency stops the whole load",
       {{"a", {}}, {"b", {"zz"}}},
       "",
       "active plugin dependency resolution failed: plugin 'b' requires missing dependency 'zz'",
       {},
       {}},
      {"a disabled dependency counts as missing",
       {{"a", {}}, {"b", {"a"}}},
       R"({"a":false,"b":true})",
       "active plugin dependency resolution failed: plugin 'b' requires missing dependency 'a'",
       {},
       {}},
      {"a cycle stops the whole load",
       {{"a", {"b"}}, {"b", {"a"}}, {"c", {}}},
       "",
       "active plugin dependency resolution failed: circular dependency detected in plugins",
       {},
       {}},
      {"a plugin that needs itself is a cycle",
       {{"a", {"a"}}},
       "",
       "active plugin dependency resolution failed: circular dependency detected in plugins",
       {},
       {}},
      {"disabled plugins take no part",
       {{"a", {"b"}}, {"b", {"a"}}, {"c", {"gone"}}, {"d", {}}},
       R"({"a":false,"b":false,"c":false,"d":true})",
       "",
       {},
       {"d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerSite site;
    // Each script logs a line when it runs, so a failed load can be shown to have run none of
    // them.
    for (const Plugin& p : c.plugins) site.Plugin(p.id, p.deps, "CMS.Log('ran');");
    if (!c.states.empty()) site.SaveStates(c.states);
    // In place before the load, because the order is read from the log lines; the list of loaded
    // plugins does not show it.
    LogCapture logs;
    // The manager keeps its own scheduler, started only by a load that succeeds.
    Error err = site.manager(/*shared_scheduler=*/false).LoadAll();
    const Ids order = LoadOrder(logs);
    const bool started = logs.Count("[Scheduler] Universal kernel scheduler started.") == 1;
    if (c.error.empty()) {
      EXPECT_OK(err);
      EXPECT_TRUE(started);
    } else {
      EXPECT_EQ(err.message(), c.error);
      EXPECT_FALSE(started);
      EXPECT_EQ(logs.Count("[Plugin:"), 0) << "no script ran";
    }
    for (const auto& [first, second] : c.before) {
      EXPECT_TRUE(Before(order, first, second)) << first << " before " << second;
    }
    EXPECT_EQ(site.Loaded(), c.loaded);
    // One load line for each loaded plugin, so a plugin started twice, for instance through a
    // dependency listed twice, would be noticed.
    EXPECT_EQ(order.size(), c.loaded.size());
  }
}

// An enabled plugin that is not loaded says why: the dependency resolution
// that stopped every plugin, or its own failed start.
TEST(ManagerLoad, EnabledPluginsThatAreNotLoadedSayWhy) {
  ManagerSite site;
  site.Plugin("a", {"b"});
  site.Plugin("b", {"a"});
  site.Plugin("off", {"a"});
  // Only "off" has a saved state; a and b are new and so become enabled.
  site.SaveStates(R"({"off":false})");
  EXPECT_FALSE(site.manager().LoadAll().ok());
  const std::string cycle =
      "active plugin dependency resolution failed: circular dependency detected in plugins";
  // Both members of the cycle carry the same message. "off" needs a, but as a disabled plugin it
  // gets no entry.
  EXPECT_EQ(site.manager().LoadErrors(),
            (std::map<std::string, std::string>{{"a", cycle}, {"b", cycle}}));

  // b no longer needs a, which breaks the cycle, but its script now throws. That is b's own
  // failure: Reload still returns success, unlike with a cycle.
  site.Plugin("b", {}, "throw new Error('no start');");
  ASSERT_OK(site.manager().Reload());
  const auto errors = site.manager().LoadErrors();
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 can match only at the start of the string, so this is a test of the
  // message's beginning.
  EXPECT_EQ(errors.at("b").rfind("plugin execution error in b: Error: no start", 0), 0u)
      << errors.at("b");
  // a waits for b; a disabled plugin is not in the list.
  ASSERT_OK(site.manager().DisablePlugin("b"));
  EXPECT_TRUE(site.manager().LoadErrors().empty());
}

// Calls the ordering function on bare manifests, without folders, states or scripts.
TEST(ManagerLoad, DependencyOrderDirectly) {
  auto manifest = [](std::string id, Ids deps) {
    Manifest m;
    m.id = std::move(id);
    m.dependencies = std::move(deps);
    return m;
  };
  const Manifest a = manifest("a", {}), b = manifest("b", {"a", "a"}), c = manifest("c", {"b"});
  // Handed over in reverse, and b lists a twice. Each id must still come out once, with a ahead of
  // b and b ahead of c.
  auto order = DependencyOrder({&c, &b, &a});
  ASSERT_OK(order);
  EXPECT_EQ(*order, (Ids{"a", "b", "c"}));
  // Independent plugins start in the order given.
  const Manifest x = manifest("x", {}), y = manifest("y", {});
  EXPECT_EQ(*DependencyOrder({&y, &x}), (Ids{"y", "x"}));
  // Only the manifests handed in count: a exists a few lines up but is not in this list. The
  // message is the bare one, which LoadAll puts "active plugin dependency resolution failed: " in
  // front of.
  EXPECT_EQ(DependencyOrder({&b}).error().message(), "plugin 'b' requires missing dependency 'a'");
  const Manifest p = manifest("p", {"q"}), q = manifest("q", {"p"});
  // The independent a does not help: a cycle among some of the plugins makes the whole call fail
  // instead of giving a partial order.
  EXPECT_EQ(DependencyOrder({&a, &p, &q}).error().message(),
            "circular dependency detected in plugins");
}

// a <- b <- c, all saved disabled, loaded.
void ChainSite(ManagerSite& site) {
  site.Plugin("a");
  site.Plugin("b", {"a"});
  site.Plugin("c", {"b"});
  site.SaveStates(R"({"a":false,"b":false,"c":false})");
  // A failing ASSERT in here ends this helper only; the calling test would carry on.
  ASSERT_OK(site.manager().LoadAll());
  ASSERT_TRUE(site.Loaded().empty());
}

// Enabling c brings up a and then b before c itself, and disabling a takes down b and c. The saved
// row and the options cache must show the result each time.
TEST(ManagerCascade, EnableTakesItsDependenciesAlongAndDisableItsDependents) {
  ManagerSite site;
  ChainSite(site);
  LogCapture logs;
  auto enabled = site.manager().EnablePlugin("c");
  ASSERT_OK(enabled);
  // The answer names the plugins that were taken along, in the order they were enabled, and leaves
  // out the one that was asked for.
  EXPECT_EQ(*enabled, (Ids{"a", "b"}));
  // The match is on "[Plugin] " with its space, so lines of single plugins, which begin with
  // "[Plugin:", are left out. The whole list is compared: enabling writes no "Loaded active
  // plugin" line, which is why LoadOrder suits full loads only.
  EXPECT_EQ(LinesFrom(logs, "[Plugin] "),
            (Ids{"[Plugin] 级联启用前置依赖插件: 'a'\n", "[Plugin] 级联启用前置依赖插件: 'b'\n",
                 "[Plugin] 插件 'c' 已成功启用。\n"}));
  EXPECT_EQ(site.Loaded(), (Ids{"a", "b", "c"}));
  EXPECT_EQ(site.Enabled(), (Ids{"a", "b", "c"}));
  EXPECT_EQ(site.SavedStates(), R"({"a":true,"b":true,"c":true})");
  EXPECT_EQ(site.store().GetString("plugin_states"), R"({"a":true,"b":true,"c":true})");

  logs.Clear();
  auto disabled = site.manager().DisablePlugin("a");
  ASSERT_OK(disabled);
  EXPECT_EQ(*disabled, (Ids{"b", "c"}));
  EXPECT_EQ(LinesFrom(logs, "[Plugin] "),
            (Ids{"[Plugin] 级联停用下游依赖插件: 'b'\n", "[Plugin] 级联停用下游依赖插件: 'c'\n",
                 "[Plugin] 插件 'a' 已成功停用。\n"}));
  EXPECT_TRUE(site.Loaded().empty());
  EXPECT_TRUE(site.Enabled().empty());
  EXPECT_EQ(site.SavedStates(), R"({"a":false,"b":false,"c":false})");
  EXPECT_EQ(site.store().GetString("plugin_states"), R"({"a":false,"b":false,"c":false})");
}

// Asking for the state a plugin already has is a success with an empty list, not an error.
TEST(ManagerCascade, APluginAlreadyInTheAskedStateAnswersNothingAndWritesNothing) {
  ManagerSite site;
  site.Plugin("on");
  site.Plugin("off");
  site.SaveStates(R"({"off":false,"on":true})");
  ASSERT_OK(site.manager().LoadAll());
  // A marker put into the row behind the manager's back. A save of the manager's own states would
  // overwrite it, so finding it unchanged below proves that none took place.
  site.SaveStates(R"({"untouched":true})");
  LogCapture logs;
  auto enabled = site.manager().EnablePlugin("on");
  ASSERT_OK(enabled);
  EXPECT_TRUE(enabled->empty());
  auto disabled = site.manager().DisablePlugin("off");
  ASSERT_OK(disabled);
  EXPECT_TRUE(disabled->empty());
  EXPECT_EQ(site.SavedStates(), R"({"untouched":true})");
  // The prefix has no closing character, so it covers both the manager's lines and those of single
  // plugins.
  EXPECT_EQ(logs.Count("[Plugin"), 0);
}

// IsPluginActive speaks of the enabled state, not of a running script. As the plugin is already
// enabled, EnablePlugin returns at once and does not try the script again.
TEST(ManagerCascade, AnEnabledPluginWhoseScriptFailedStaysAsItIs) {
  ManagerSite site;
  site.Plugin("broken", {}, "throw new Error('no');");
  ASSERT_OK(site.manager().LoadAll());
  EXPECT_TRUE(site.manager().IsPluginActive("broken"));
  EXPECT_FALSE(site.manager().GetSandbox("broken"));
  auto enabled = site.manager().EnablePlugin("broken");
  ASSERT_OK(enabled);
  EXPECT_TRUE(enabled->empty());
  EXPECT_FALSE(site.manager().GetSandbox("broken"));
}

// Fixes the order of the returned lists on a graph with a shared dependency, r, that both p and z
// need.
TEST(ManagerCascade, EnableGoesDepthFirstInListOrderAndDisableBreadthFirst) {
  ManagerSite site;
  // x needs p then q; p needs r; y needs x; z needs r.
  site.Plugin("x", {"p", "q"});
  site.Plugin("p", {"r"});
  site.Plugin("q");
  site.Plugin("r");
  site.Plugin("y", {"x"});
  site.Plugin("z", {"r"});
  site.SaveStates(R"({"p":false,"q":false,"r":false,"x":false,"y":false,"z":false})");
  ASSERT_OK(site.manager().LoadAll());
  auto enabled = site.manager().EnablePlugin("y");
  ASSERT_OK(enabled);
  // From y the way goes to x, then to p, then to r. So r is enabled first, then p, then q as the
  // second in x's list, and x last.
  EXPECT_EQ(*enabled, (Ids{"r", "p", "q", "x"}));
  enabled = site.manager().EnablePlugin("z");
  ASSERT_OK(enabled);
  // z needs only r, which is already enabled, so nothing was taken along.
  EXPECT_TRUE(enabled->empty());

  // Direct dependents (p, z, in no fixed order) before indirect ones.
  auto disabled = site.manager().DisablePlugin("r");
  ASSERT_OK(disabled);
  ASSERT_EQ(disabled->size(), 4u);
  // Compared as a set because p and z are equally near to r. x follows through p and y through x,
  // so these two have fixed places.
  EXPECT_EQ((std::set<std::string>{(*disabled)[0], (*disabled)[1]}),
            (std::set<std::string>{"p", "z"}));
  EXPECT_EQ((*disabled)[2], "x");
  EXPECT_EQ((*disabled)[3], "y");
  // q remains, since it was enabled as a dependency of x and does not itself need r. Disabling
  // does not clean up dependencies that are no longer used.
  EXPECT_EQ(site.Enabled(), (Ids{"q"}));
  EXPECT_EQ(site.Loaded(), (Ids{"q"}));
  EXPECT_EQ(site.SavedStates(), R"({"p":false,"q":true,"r":false,"x":false,"y":false,"z":false})");
}

// An enable that fails half way is not rolled back: dependencies already started stay enabled in
// memory, while the saved row is not written. The position of the missing dependency in the list
// therefore decides what is left running.
TEST(ManagerCascade, EnableFailures) {
  struct Plugin {
    std::string id;
    Ids deps;
    std::string script;
  };
  struct Case {
    std::string name;
    std::vector<Plugin> plugins;
    std::string enable;
    std::string error;  // the message, or its beginning when it ends in "..."
    Ids enabled_after;  // in memory; the saved row stays as it was
  };
  const std::vector<Case> cases = {
      {"an unknown id", {{"a", {}, ""}}, "x", "插件 'x' 不存在", {}},
      {"a missing dependency after one that could be enabled",
       {{"a", {}, ""}, {"b", {"a", "zz"}, ""}},
       "b",
       "无法启用插件 'b'：缺失必要的前置依赖插件 'zz'",
       {"a"}},
      {"a missing dependency first in the list changes nothing",
       {{"a", {}, ""}, {"b", {"zz", "a"}, ""}},
       "b",
       "无法启用插件 'b'：缺失必要的前置依赖插件 'zz'",
       {}},
      {"a missing dependency further down names the plugin that lists it",
       {{"b", {"zz"}, ""}, {"c", {"b"}, ""}},
       "c",
       "无法启用插件 'b'：缺失必要的前置依赖插件 'zz'",
       {}},
      {"two disabled plugins that need each other",
       {{"a", {"b"}, ""}, {"b", {"a"}, ""}},
       "a",
       "circular dependency detected in plugins",
       {}},
      {"a dependency whose script fails",
       {{"a", {}, "throw new Error('a broke');"}, {"b", {"a"}, ""}},
       "b",
       "级联启用前置依赖 'a' 失败: plugin execution error in a: Error: a broke...",
       {}},
      {"the plugin's own script fails after its dependencies",
       {{"a", {}, ""}, {"b", {"a"}, "throw new Error('b broke');"}},
       "b",
       "启用插件 'b' 失败: plugin execution error in b: Error: b broke...",
       {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerSite site;
    // Builds a row in which each plugin is off, such as {"a":false,"b":false}. The load below then
    // succeeds even with the broken graphs, because disabled plugins are not resolved.
    std::string states = "{";
    for (const Plugin& p : c.plugins) {
      site.Plugin(p.id, p.deps, p.script);
      // A length above one means that an entry already follows the opening brace, so a comma is
      // needed.
      states += (states.size() > 1 ? ",\"" : "\"") + p.id + "\":false";
    }
    states += "}";
    site.SaveStates(states);
    ASSERT_OK(site.manager().LoadAll());
    auto enabled = site.manager().EnablePlugin(c.enable);
    ASSERT_FALSE(enabled.ok());
    const std::string message = enabled.error().message();
    // The three dots are cut off before comparing. They mark the messages that end in a script
    // error, where more text may follow.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.error.substr(0, c.error.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
    // The plugin list shows why a plugin there stays off.
    const bool found = std::any_of(c.plugins.begin(), c.plugins.end(),
                                   [&](const Plugin& p) { return p.id == c.enable; });
    std::map<std::string, std::string> why;
    // The error is kept under the id that was asked for, even when a dependency caused it: with a
    // broken script in a, enabling b leaves the entry at b. An unknown id gets none.
    if (found) why[c.enable] = message;
    EXPECT_EQ(site.manager().LoadErrors(), why);
    // What was enabled before the failure stays enabled and loaded.
    EXPECT_EQ(site.Enabled(), c.enabled_after);
    EXPECT_EQ(site.Loaded(), c.enabled_after);
    // Memory and row may differ here: in the case where b's own script throws, a is running but
    // still saved as false.
    EXPECT_EQ(site.SavedStates(), states) << "saved with the next successful save";
  }
}

// A failed enable stays the plugin's load error until the plugin is enabled,
// on its own or as a dependency, or the plugins are loaded again.
TEST(ManagerCascade, AFailedEnableIsTheLoadErrorUntilAnEnableOrALoad) {
  ManagerSite site;
  site.Plugin("a", {}, "throw new Error('a broke');");
  site.Plugin("b", {"a"});
  site.SaveStates(R"({"a":false,"b":false})");
  ASSERT_OK(site.manager().LoadAll());
  using Errors = std::map<std::string, std::string>;

  auto failed = site.manager().EnablePlugin("a");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(site.manager().LoadErrors(), (Errors{{"a", failed.error().message()}}));
  // The folder is rewritten with a working script and no reload follows, so enabling has to read
  // the script from disk again.
  site.Plugin("a");
  // a is started here as a dependency of b, and that clears its earlier error just as enabling it
  // directly would.
  ASSERT_OK(site.manager().EnablePlugin("b"));
  EXPECT_EQ(site.Loaded(), (Ids{"a", "b"}));
  EXPECT_TRUE(site.manager().LoadErrors().empty());

  // Takes b down as well, so a can fail again from a disabled state.
  ASSERT_OK(site.manager().DisablePlugin("a"));
  site.Plugin("a", {}, "throw new Error('a broke again');");
  failed = site.manager().EnablePlugin("a");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(site.manager().LoadErrors(), (Errors{{"a", failed.error().message()}}));
  site.Plugin("a");
  ASSERT_OK(site.manager().EnablePlugin("a"));
  EXPECT_TRUE(site.manager().LoadErrors().empty());

  ASSERT_OK(site.manager().DisablePlugin("a"));
  site.Plugin("a", {}, "throw new Error('a broke once more');");
  ASSERT_FALSE(site.manager().EnablePlugin("a").ok());
  // a is still disabled at this point, so the reload does not try its script; it just drops the
  // old error.
  ASSERT_OK(site.manager().Reload());
  EXPECT_TRUE(site.manager().LoadErrors().empty());
}

// Toggling reports the state reached along with the plugins that were dragged along, in either
// direction.
TEST(ManagerCascade, TogglePicksEnableOrDisable) {
  ManagerSite site;
  site.Plugin("a");
  site.Plugin("b", {"a"});
  site.SaveStates(R"({"a":false,"b":false})");
  ASSERT_OK(site.manager().LoadAll());
  EXPECT_EQ(site.manager().TogglePlugin("x").error().message(), "插件 'x' 不存在");
  auto on = site.manager().TogglePlugin("b");
  ASSERT_OK(on);
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->cascaded, (Ids{"a"}));
  EXPECT_EQ(site.SavedStates(), R"({"a":true,"b":true})");
  auto off = site.manager().TogglePlugin("a");
  ASSERT_OK(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->cascaded, (Ids{"b"}));
  EXPECT_EQ(site.SavedStates(), R"({"a":false,"b":false})");
  auto again = site.manager().TogglePlugin("a");
  ASSERT_OK(again);
  EXPECT_TRUE(again->enabled);
  // b went off together with a, but it does not come back with it: enabling follows dependencies,
  // not dependents.
  EXPECT_TRUE(again->cascaded.empty());
}

// The form of the id is checked before the plugin is looked up, so "a.b" is called invalid while
// "x" is called unknown. This matters because the id also names a folder to be deleted; "../a"
// would point outside the plugins folder.
TEST(ManagerUninstall, RefusalsTouchNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a..b/", "无效的插件 ID: a..b/"}, {"a.b", "无效的插件 ID: a.b"},
      {"../a", "无效的插件 ID: ../a"},   {"", "无效的插件 ID: "},
      {"x", "插件 'x' 不存在"},
  };
  ManagerSite site;
  site.Plugin("a");
  ASSERT_OK(site.manager().LoadAll());
  for (const auto& [id, message] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(site.manager().UninstallPlugin(id).error().message(), message);
    EXPECT_TRUE(fs::exists(site.root().base() / "plugins/a/plugin.json"));
    EXPECT_EQ(site.Loaded(), (Ids{"a"}));
    EXPECT_EQ(site.SavedStates(), R"({"a":true})");
  }
}

// Uninstalling first disables the dependents, then removes the folder, including the private
// database that is open at that moment, and the saved state.
TEST(ManagerUninstall, RemovesTheFolderAndTheStateAfterItsDependents) {
  ManagerSite site;
  site.Plugin("a", {}, "", R"("permissions":["db"])");
  site.Plugin("b", {"a"});
  site.Plugin("c", {"b"});
  site.Plugin("other");
  ASSERT_OK(site.manager().LoadAll());
  ASSERT_OK(site.manager().storage_manager().Exec("a", "SELECT 1", {}));  // opened on first use
  ASSERT_TRUE(fs::exists(site.root().base() / "plugins/a/a.db"));
  LogCapture logs;
  auto removed = site.manager().UninstallPlugin("a");
  ASSERT_OK(removed);
  EXPECT_EQ(*removed, (Ids{"b", "c"}));
  // The cascade has its own wording here, different from that of a plain disable.
  EXPECT_EQ(LinesFrom(logs, "[Plugin] "), (Ids{"[Plugin] 卸载前级联停用下游依赖插件: 'b'\n",
                                               "[Plugin] 卸载前级联停用下游依赖插件: 'c'\n",
                                               "[Plugin] 插件 'a' 已成功卸载。\n"}));
  EXPECT_FALSE(fs::exists(site.root().base() / "plugins/a"));
  // The entry of a is gone altogether instead of being false, or it would linger for a folder that
  // no longer exists. Its dependents are kept as disabled.
  EXPECT_EQ(site.SavedStates(), R"({"b":false,"c":false,"other":true})");
  EXPECT_EQ(site.store().GetString("plugin_states"), R"({"b":false,"c":false,"other":true})");
  Ids found;
  // Despite the name, GetLoadedPlugins also lists disabled plugins: b and c are still known here,
  // while site.Loaded() gives just the running "other".
  for (const Manifest& m : site.manager().GetLoadedPlugins()) found.push_back(m.id);
  EXPECT_EQ(found, (Ids{"b", "c", "other"}));
  EXPECT_EQ(site.Loaded(), (Ids{"other"}));
  EXPECT_EQ(site.manager().UninstallPlugin("a").error().message(), "插件 'a' 不存在");
  // The dependents now miss their dependency.
  EXPECT_EQ(site.manager().EnablePlugin("c").error().message(),
            "无法启用插件 'b'：缺失必要的前置依赖插件 'a'");
}

// The private database lives in the folder named by the id: it goes with
// the plugin also when the plugin was read from a folder of another name,
// and only this plugin's files go when another plugin was read from it.
TEST(ManagerUninstall, TheFolderNamedByTheIdGoesTooWithThePluginsDatabase) {
  ManagerSite site;
  const fs::path plugins = site.root().base() / "plugins";
  site.root().Write("p-1.2", testing::ManifestWith("p"), "");
  // The folder "p" holds nothing but the database; the plugin itself was read from "p-1.2".
  // Uninstalling must remove both.
  testing::WriteFile(plugins / "p/p.db", "rows");
  site.root().Write("q-2", testing::ManifestWith("q"), "");
  site.root().Write("q", testing::ManifestWith("held"), "");  // read as plugin "held"
  testing::WriteFile(plugins / "q/q.db", "rows");
  ASSERT_OK(site.manager().LoadAll());
  ASSERT_EQ(site.Loaded(), (Ids{"held", "p", "q"}));

  ASSERT_OK(site.manager().UninstallPlugin("p"));
  EXPECT_FALSE(fs::exists(plugins / "p-1.2"));
  EXPECT_FALSE(fs::exists(plugins / "p"));

  ASSERT_OK(site.manager().UninstallPlugin("q"));
  EXPECT_FALSE(fs::exists(plugins / "q-2"));
  // Folder "q" belongs to the plugin "held", so from it just q's database is deleted and the
  // manifest stays. Removing the folder whole would destroy another plugin.
  EXPECT_FALSE(fs::exists(plugins / "q/q.db"));
  EXPECT_TRUE(fs::exists(plugins / "q/plugin.json"));
  EXPECT_EQ(site.Loaded(), (Ids{"held"}));
}

// The plugin folder is a symbolic link to a directory elsewhere. Removing it must not follow the
// link and empty the target.
TEST(ManagerUninstall, AFolderThatIsALinkGoesAsALink) {
  ManagerSite site;
  const fs::path target = site.root().base() / "elsewhere/p";
  testing::WriteFile(target / "plugin.json", testing::ManifestWith("p"));
  testing::WriteFile(target / "backend.js", "");
  fs::create_directories(site.root().base() / "plugins");
  fs::create_directory_symlink(target, site.root().base() / "plugins/p");
  ASSERT_OK(site.manager().LoadAll());
  ASSERT_EQ(site.Loaded(), (Ids{"p"}));
  ASSERT_OK(site.manager().UninstallPlugin("p"));
  // symlink_status looks at the link itself, whereas a plain exists would follow it and report on
  // the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(site.root().base() / "plugins/p")));
  EXPECT_TRUE(fs::exists(target / "plugin.json"));
  EXPECT_TRUE(fs::exists(target / "backend.js"));
  // The last entry was removed, and the row is saved as an empty object.
  EXPECT_EQ(site.SavedStates(), "{}");
}

}  // namespace
}  // namespace nabix::plugin
