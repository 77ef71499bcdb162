// What a loaded plugin puts into the scheduler and the document compiler,
// and how disable, reload and close take it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/compiler/tiptap.h"
#include "internal/platform/json/json.h"
#include "internal/plugin/manager.h"
#include "tests/internal/plugin/manager_site.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"

namespace nabix::plugin {
namespace {

using testing::ManagerSite;
using testsupport::Eventually;
using testsupport::LogCapture;
using Ids = std::vector<std::string>;

// Keeps the order in which ListJobs reports the jobs. The tests compare whole lists, so they rely
// on that order: hourly comes before tick although the manifest names tick first.
Ids JobIds(scheduler::Scheduler& jobs) {
  Ids out;
  for (const scheduler::JobStatus& s : jobs.ListJobs()) out.push_back(s.id);
  return out;
}

// Returns a copy of the status as it was at the moment of the call, so a test that waits for a run
// has to ask again on each poll. An id that is not registered gives nullopt.
std::optional<scheduler::JobStatus> Job(scheduler::Scheduler& jobs, const std::string& id) {
  for (scheduler::JobStatus& s : jobs.ListJobs()) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only be used in a function returning
// void. Hands back the HTML alone; a test that also needs the plain text has to call the compiler
// itself.
std::string Compile(compiler::Compiler& c, const std::string& doc) {
  auto parsed = json::Parse(doc);
  EXPECT_TRUE(parsed.ok());
  auto root = compiler::DecodeNode(*parsed);
  EXPECT_TRUE(root.ok());
  return c.CompileToHTML(*root).html;
}

// The callout carries a string and a number in its attributes, a text of its own and a text child,
// so one rendered line shows whether each of them reached the script with its type kept.
constexpr char kCalloutDoc[] =
    R"({"type":"doc","content":[{"type":"callout","attrs":{"tone":"info","level":2},)"
    R"("text":"Hi","content":[{"type":"text","text":"inner"}]}]})";

// tick leaves a log line so that a run can be seen from outside; hourly does nothing and serves
// where just the job's existence matters.
constexpr char kTickScript[] = R"(
function tick() { CMS.Log("tick ran"); }
function hourly() {}
)";

// Two schedules that are accepted and two below one second. The script has no fast or zero
// function, yet the errors expected for those entries speak of the schedule, not of the handler.
constexpr char kTickCron[] = R"("cron":[{"schedule":"@every 1s","handler":"tick"},)"
                             R"({"schedule":"@every 500ms","handler":"fast"},)"
                             R"({"schedule":"@every 0s","handler":"zero"},)"
                             R"({"schedule":"@every 1h","handler":"hourly"}])";

// Follows one plugin through load, a run, disable, enable and uninstall. A refused cron entry is
// logged and skipped: the load still succeeds and the entries after it still get their jobs.
TEST(ManagerJobs, OneJobPerCronEntryOwnedByThePlugin) {
  ManagerSite site;
  site.Plugin("p", {}, kTickScript, std::string(R"("permissions":["cron"],)") + kTickCron);
  LogCapture logs;
  ASSERT_OK(site.manager().LoadAll());
  EXPECT_EQ(logs.Count("[Plugin] Loaded active plugin 'Plugin p' (v1.0) successfully."), 1);
  // Four entries give two jobs: fast and zero were refused, while hourly, which stands after them
  // in the manifest, is there. The id is built as "plugin:", the plugin id, ":" and the handler.
  EXPECT_EQ(JobIds(site.jobs()), (Ids{"plugin:p:hourly", "plugin:p:tick"}));
  auto tick = Job(site.jobs(), "plugin:p:tick");
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->name, "[Plugin p] tick");
  EXPECT_EQ(tick->owner, "plugin:p");
  EXPECT_EQ(tick->schedule, "@every 1s");
  EXPECT_EQ(tick->description, "Plugin 'p' scheduled JS handler: tick");

  // Schedules below one second are refused with the scheduler's message.
  EXPECT_EQ(logs.Only("Failed to schedule cron '@every 500ms'"),
            "[Plugin:p] Failed to schedule cron '@every 500ms': invalid cron schedule '@every "
            "500ms' for job 'plugin:p:fast': @every needs whole seconds, at least one second: "
            "500ms\n");
  EXPECT_TRUE(logs.Only("Failed to schedule cron '@every 0s'")
                  .starts_with("[Plugin:p] Failed to schedule cron '@every 0s': invalid cron "
                               "schedule '@every 0s' for job 'plugin:p:zero': "))
      << logs.Only("Failed to schedule cron '@every 0s'");

  // A run calls the handler in the script.
  ASSERT_OK(site.jobs().RunNow("plugin:p:tick"));
  // RunNow does not wait for the handler to finish, so the effect has to be polled for.
  EXPECT_TRUE(Eventually([&] { return logs.Count("[Plugin:p] tick ran") == 1; }));
  // Polled apart from the log line, because that line is written while the handler is still
  // running and the status can only be settled once it has returned.
  EXPECT_TRUE(Eventually([&] {
    auto s = Job(site.jobs(), "plugin:p:tick");
    return s && s->last_status == "success";
  }));

  // Disabling removes the jobs and enabling creates them again under the same ids, without a
  // LoadAll in between. Uninstalling an enabled plugin removes them too.
  ASSERT_OK(site.manager().DisablePlugin("p"));
  EXPECT_TRUE(JobIds(site.jobs()).empty());
  ASSERT_OK(site.manager().EnablePlugin("p"));
  EXPECT_EQ(JobIds(site.jobs()), (Ids{"plugin:p:hourly", "plugin:p:tick"}));
  ASSERT_OK(site.manager().UninstallPlugin("p"));
  EXPECT_TRUE(JobIds(site.jobs()).empty());
}

// Two entries naming one handler run on both schedules.
TEST(ManagerJobs, EntriesSharingAHandlerEachGetAJob) {
  ManagerSite site;
  site.Plugin("p", {}, kTickScript,
              R"("permissions":["cron"],"cron":[{"schedule":"@every 1h","handler":"tick"},)"
              R"({"schedule":"@every 2h","handler":"tick"}])");
  ASSERT_OK(site.manager().LoadAll());
  // The first entry keeps the plain id and the second gets "#2" after the handler name. Without
  // the suffix both entries would claim the id "plugin:p:tick".
  EXPECT_EQ(JobIds(site.jobs()), (Ids{"plugin:p:tick", "plugin:p:tick#2"}));
  EXPECT_EQ(Job(site.jobs(), "plugin:p:tick")->schedule, "@every 1h");
  EXPECT_EQ(Job(site.jobs(), "plugin:p:tick#2")->schedule, "@every 2h");
  // Both jobs must go, the suffixed one as well, so removal cannot rest on the plain handler id
  // alone.
  ASSERT_OK(site.manager().DisablePlugin("p"));
  EXPECT_TRUE(JobIds(site.jobs()).empty());
}

// The permission is matched by its exact spelling, so "Cron" grants nothing, while "*" includes
// it. Lacking it is no load error: LoadAll succeeds in each case and simply leaves the scheduler
// empty.
TEST(ManagerJobs, OnlyTheCronPermissionGetsJobs) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"("permissions":["cron"])", true},     {R"("permissions":["*"])", true},
      {R"("permissions":["storage"])", false}, {R"("permissions":["Cron"])", false},
      {R"("permissions":[])", false},
  };
  for (const auto& [permissions, scheduled] : cases) {
    SCOPED_TRACE(permissions);
    // A new site for each case, so that no job or saved state carries over from the case before.
    ManagerSite site;
    site.Plugin("p", {}, kTickScript,
                permissions + R"(,"cron":[{"schedule":"@every 1h","handler":"hourly"}])");
    ASSERT_OK(site.manager().LoadAll());
    EXPECT_EQ(JobIds(site.jobs()), scheduled ? Ids{"plugin:p:hourly"} : Ids{});
  }
}

// RunNow reports just that the run was started. A handler that throws and a handler the script
// never defined both answer OK there, and the failure shows up later in the job's last_status and
// last_error.
TEST(ManagerJobs, AFailingHandlerFailsItsRun) {
  ManagerSite site;
  site.Plugin("p", {}, "function boom() { throw new Error('cron broke'); }",
              R"("permissions":["cron"],"cron":[{"schedule":"@every 1h","handler":"boom"},)"
              R"({"schedule":"@every 1h","handler":"absent"}])");
  ASSERT_OK(site.manager().LoadAll());
  ASSERT_OK(site.jobs().RunNow("plugin:p:boom"));
  ASSERT_OK(site.jobs().RunNow("plugin:p:absent"));
  // Waits for both jobs in one condition, since the two runs may end in either order. Each
  // optional is tested before it is read.
  EXPECT_TRUE(Eventually([&] {
    auto boom = Job(site.jobs(), "plugin:p:boom");
    auto absent = Job(site.jobs(), "plugin:p:absent");
    return boom && boom->last_status == "error" && absent && absent->last_status == "error";
  }));
  // Compares the beginning only, so that text following the thrown message does not matter. The
  // message for the absent handler is compared whole.
  EXPECT_TRUE(Job(site.jobs(), "plugin:p:boom")->last_error.starts_with("Error: cron broke"))
      << Job(site.jobs(), "plugin:p:boom")->last_error;
  EXPECT_EQ(Job(site.jobs(), "plugin:p:absent")->last_error,
            "function 'absent' not found in plugin p");
}

// Spins until the key "go" holds a truthy value, which lets the test decide when the run ends. The
// two log lines mark that the handler has been entered and that it has left the loop.
constexpr char kWaitingScript[] = R"(
function wait() {
  CMS.Log("waiting");
  while (!CMS.Storage.Get("go")) {}
  CMS.Log("released");
}
)";

// Disables a plugin while its handler is still looping. The sandbox and the job vanish from the
// manager and the scheduler at once, but the run goes on to its end.
TEST(ManagerJobs, ARunUnderWayOutlivesTheTeardownOfItsPlugin) {
  ManagerSite site;
  site.Plugin("p", {}, kWaitingScript,
              R"("permissions":["cron","storage"],"cron":[{"schedule":"@every 1h",)"
              R"("handler":"wait"}])");
  ASSERT_OK(site.manager().LoadAll());
  LogCapture logs;
  ASSERT_OK(site.jobs().RunNow("plugin:p:wait"));
  // The handler must be seen inside its loop before the plugin is disabled. Otherwise the teardown
  // might come before the run and the test would prove nothing.
  ASSERT_TRUE(Eventually([&] { return logs.Count("[Plugin:p] waiting") == 1; }));
  // The teardown waits for nothing: the run holds the sandbox.
  ASSERT_OK(site.manager().DisablePlugin("p"));
  EXPECT_FALSE(site.manager().GetSandbox("p"));
  EXPECT_TRUE(JobIds(site.jobs()).empty());
  // No release yet, so DisablePlugin returned while the script was still in its loop.
  EXPECT_EQ(logs.Count("[Plugin:p] released"), 0);
  // Written through the manager's storage, which still serves the id of a disabled plugin and the
  // running script. Without this value the loop would never end.
  ASSERT_OK(site.manager().storage_manager().SetKV("p", "go", true));
  EXPECT_TRUE(Eventually([&] { return logs.Count("[Plugin:p] released") == 1; }));
}

// callout shows the node's fields, broken always throws, and late is registered from inside an
// admin action, which means after the script's first run has ended.
constexpr char kCalloutScript[] = R"(
CMS.RegisterBlockRenderer("callout", function (node) {
  return '<div class="callout">' + node.attrs.tone + ":" + node.text + ":" +
      node.content[0].text + ":" + typeof node.attrs.level + "</div>";
});
CMS.RegisterBlockRenderer("broken", function () { throw new Error("renderer broke"); });
CMS.RegisterAdminAction("later", function () {
  CMS.RegisterBlockRenderer("late", function () { return "<b>late</b>"; });
});
)";

TEST(ManagerRenderers, AScriptsRendererRendersItsNodesThroughTheCompiler) {
  ManagerSite site;
  // Taken before the plugin exists, as the built-in output that disabling has to restore exactly.
  const std::string fallback = Compile(site.compiler(), kCalloutDoc);
  ASSERT_EQ(fallback.find("class=\"callout\""), std::string::npos) << fallback;
  site.Plugin("r", {}, kCalloutScript);
  LogCapture logs;
  ASSERT_OK(site.manager().LoadAll());
  EXPECT_EQ(logs.Only("Registered custom block renderer for 'callout'"),
            "[Plugin:r] Registered custom block renderer for 'callout'\n");
  EXPECT_EQ(logs.Count("Registered custom block renderer for"), 2);  // callout, broken

  // The node as its JSON object; the compiler's child function is not used.
  auto parsed = json::Parse(kCalloutDoc);
  // Compiled by hand instead of through Compile, because the plain text is checked as well as the
  // HTML.
  auto root = compiler::DecodeNode(*parsed);
  ASSERT_OK(root);
  const compiler::Compiled out = site.compiler().CompileToHTML(*root);
  // tone gives "info", the node's own text "Hi", its first child "inner", and typeof level
  // "number", so the attribute did not turn into a string on its way to the script.
  EXPECT_EQ(out.html, R"(<div class="callout">info:Hi:inner:number</div>)");
  EXPECT_EQ(out.text, "Hi");

  // A failing renderer falls back to the built-in rules.
  const std::string broken =
      Compile(site.compiler(), R"({"type":"doc","content":[{"type":"broken","text":"x"}]})");
  EXPECT_EQ(logs.Count("[Compiler:Warning] Custom block renderer 'broken' failed: Error: "
                       "renderer broke"),
            1);
  EXPECT_EQ(broken.find("<div class"), std::string::npos);

  // Registered after the first run: never reaches the compiler.
  ASSERT_OK(site.manager().CallAdminAction("r", "later", nullptr));
  const std::string late_doc = R"({"type":"doc","content":[{"type":"late","text":"x"}]})";
  EXPECT_EQ(Compile(site.compiler(), late_doc).find("<b>late</b>"), std::string::npos);

  logs.Clear();
  ASSERT_OK(site.manager().DisablePlugin("r"));
  EXPECT_EQ(logs.Only("Unregistered custom block renderer for 'callout'"),
            "[Plugin:r] Unregistered custom block renderer for 'callout'\n");
  EXPECT_EQ(logs.Only("Unregistered custom block renderer for 'broken'"),
            "[Plugin:r] Unregistered custom block renderer for 'broken'\n");
  // Equal to the output from before the load, not merely free of the callout markup.
  EXPECT_EQ(Compile(site.compiler(), kCalloutDoc), fallback);

  ASSERT_OK(site.manager().EnablePlugin("r"));
  EXPECT_EQ(Compile(site.compiler(), kCalloutDoc),
            R"(<div class="callout">info:Hi:inner:number</div>)");
}

// The shared compiler outlives the manager, so renderers left in it would change what later tests
// in this process see. The inner scope destroys the manager before the last check.
TEST(ManagerRenderers, WithoutACompilerGivenTheSharedOneIsUsed) {
  testing::PluginsRoot root;
  root.Write("r", testing::ManifestWith("r"), kCalloutScript);
  {
    Manager manager(root.root(), nullptr);
    ASSERT_OK(manager.LoadAll());
    EXPECT_EQ(Compile(compiler::DefaultCompiler(), kCalloutDoc),
              R"(<div class="callout">info:Hi:inner:number</div>)");
  }
  // Closing took the renderers back.
  EXPECT_EQ(Compile(compiler::DefaultCompiler(), kCalloutDoc).find("class=\"callout\""),
            std::string::npos);
}

TEST(ManagerReload, DropsAndAddsRenderersAndJobsAfresh) {
  ManagerSite site;
  const std::string fallback = Compile(site.compiler(), kCalloutDoc);
  const std::string cron =
      R"("permissions":["cron"],"cron":[{"schedule":"@every 1h","handler":"hourly"}])";
  // The two scripts are joined so that the plugin starts with both renderers and a job, and the
  // reload has both to take back.
  site.Plugin("p", {}, std::string(kCalloutScript) + kTickScript, cron);
  site.Plugin("off");
  site.SaveStates(R"({"off":false})");
  ASSERT_OK(site.manager().LoadAll());
  EXPECT_EQ(JobIds(site.jobs()), (Ids{"plugin:p:hourly"}));
  ASSERT_NE(Compile(site.compiler(), kCalloutDoc), fallback);

  // The folder changes on disk: no renderer, another job.
  site.Plugin("p", {}, kTickScript,
              R"("permissions":["cron"],"cron":[{"schedule":"@every 1s","handler":"tick"}])");
  site.Plugin("new");
  LogCapture logs;
  ASSERT_OK(site.manager().Reload());
  // The new script still defines hourly, but its manifest no longer lists it: jobs follow the
  // manifest, not the functions present.
  EXPECT_EQ(JobIds(site.jobs()), (Ids{"plugin:p:tick"}));
  EXPECT_EQ(Compile(site.compiler(), kCalloutDoc), fallback);
  EXPECT_EQ(site.Loaded(), (Ids{"new", "p"}));
  EXPECT_EQ(site.Enabled(), (Ids{"new", "p"}));  // the saved states stay
  EXPECT_EQ(site.SavedStates(), R"({"new":true,"off":false,"p":true})");

  // And back again.
  site.Plugin("p", {}, std::string(kCalloutScript) + kTickScript, cron);
  logs.Clear();
  ASSERT_OK(site.manager().Reload());
  EXPECT_EQ(logs.Count("[Plugin:p] Registered custom block renderer for 'callout'"), 1);
  EXPECT_EQ(JobIds(site.jobs()), (Ids{"plugin:p:hourly"}));
  EXPECT_EQ(Compile(site.compiler(), kCalloutDoc),
            R"(<div class="callout">info:Hi:inner:number</div>)");
}

// Reload tears the running plugins down before it resolves dependencies. A missing dependency of b
// therefore also leaves a unloaded, although nothing is wrong with a.
TEST(ManagerReload, AFailedLoadAfterTheTeardownLeavesNothingRunning) {
  ManagerSite site;
  site.Plugin("a", {}, kCalloutScript,
              R"("permissions":["cron"],"cron":[{"schedule":"@every 1h","handler":"x"}])");
  ASSERT_OK(site.manager().LoadAll());
  site.Plugin("b", {"zz"});
  EXPECT_EQ(site.manager().Reload().message(),
            "active plugin dependency resolution failed: plugin 'b' requires missing "
            "dependency 'zz'");
  EXPECT_TRUE(site.Loaded().empty());
  EXPECT_TRUE(JobIds(site.jobs()).empty());
  EXPECT_EQ(Compile(site.compiler(), kCalloutDoc).find("class=\"callout\""), std::string::npos);
  // The manifests are known again, so the plugins can be handled.
  EXPECT_EQ(site.Enabled(), (Ids{"a", "b"}));
  // Once disabled, b no longer takes part in the resolution, so the next reload gets through and
  // starts a.
  ASSERT_OK(site.manager().DisablePlugin("b"));
  ASSERT_OK(site.manager().Reload());
  EXPECT_EQ(site.Loaded(), (Ids{"a"}));
}

// Covers both ways a manager can be scheduled: with a scheduler of its own, which it starts on
// load and stops on close, and with a shared one, which it neither starts nor stops.
TEST(ManagerScheduler, TheOwnSchedulerRunsUntilASharedOneIsSetOrTheManagerCloses) {
  ManagerSite site;
  site.Plugin("p", {}, kTickScript,
              R"("permissions":["cron"],"cron":[{"schedule":"@every 1h","handler":"hourly"}])");
  LogCapture logs;
  Manager& manager = site.manager(/*shared_scheduler=*/false);
  ASSERT_OK(manager.LoadAll());
  EXPECT_EQ(logs.Count("[Scheduler] Universal kernel scheduler started."), 1);
  EXPECT_TRUE(JobIds(site.jobs()).empty());  // the jobs went to the manager's own
  ASSERT_OK(manager.Close());
  EXPECT_EQ(logs.Count("[Scheduler] All running jobs finished gracefully."), 1);

  // Once the shared scheduler is set, jobs go there and a load starts nothing.
  ManagerSite shared;
  shared.Plugin("p", {}, kTickScript,
                R"("permissions":["cron"],"cron":[{"schedule":"@every 1h","handler":"hourly"}])");
  logs.Clear();
  ASSERT_OK(shared.manager().LoadAll());
  EXPECT_EQ(logs.Count("[Scheduler]"), 0);
  EXPECT_EQ(JobIds(shared.jobs()), (Ids{"plugin:p:hourly"}));
  // A null leaves the shared scheduler in place.
  shared.manager().SetScheduler(nullptr);  // nothing happens
  ASSERT_OK(shared.manager().Close());
  EXPECT_TRUE(JobIds(shared.jobs()).empty()) << "closing takes the jobs back";
  // Still no scheduler line after the close: the manager took its jobs back but did not shut down
  // a scheduler that it does not own.
  EXPECT_EQ(logs.Count("[Scheduler]"), 0);
}

}  // namespace
}  // namespace nabix::plugin
