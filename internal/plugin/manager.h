// The registry of script plugins: finds the plugin folders under the plugin
// root, keeps every plugin's saved on/off state, loads the enabled ones in
// dependency order into a sandbox of their own and answers the
// administration's operations on them. One per process.
//
// A plugin is found (its manifest is known), enabled (its saved state is
// true; the manifest's `enabled` and `is_active` say the same) and loaded
// (a sandbox runs it, with its cron jobs and block renderers). A loaded
// plugin is always enabled; an enabled one is not loaded when its script
// failed at load or the load stopped at dependency resolution.
//
// What a loaded plugin puts elsewhere, and takes back when torn down:
//   - its block renderers in the compiler's table (registered by its first
//     run only; a later registration never reaches the compiler);
//   - one scheduler job per `cron` entry when the manifest grants "cron":
//     id "plugin:<id>:<handler>", owner "plugin:<id>", 30 s per run.
// Those closures hold the sandbox by shared ownership and are removed
// before the manager drops it, so a call already under way finishes on a
// live sandbox.
//
// Thread-safety: every member may be called from any thread. mu_ guards
// the tables; writers (the setters, loads, enable, disable, uninstall,
// close) hold it for the whole operation, including each first run of a
// plugin they start (up to 200 ms each, its elapsed cap), and publish a
// copy of the tables as they let it go. Readers (hooks, pages, saves, the
// beacon, the lists) read the last copy and never wait for a writer. What a
// teardown must wait for, the drain of the plugin's visitor events (at most
// kDrainAllowance) and the release of its sandbox, happens after mu_ is
// released. mu_ is always taken before a sandbox's own lock, never while
// one is held; host functions never take it. The compiler's renderer table
// has its own lock and changes only while mu_ is held.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/js/js.h"
#include "internal/platform/json/value_fwd.h"
#include "internal/plugin/health.h"
#include "internal/plugin/hooks.h"
#include "internal/plugin/host_events.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/sandbox.h"
#include "internal/plugin/states.h"
#include "internal/plugin/storage.h"

namespace nabix::compiler {
class Compiler;
}
namespace nabix::scheduler {
class Scheduler;
}
namespace nabix::executor {
class Executor;
}

namespace nabix::plugin {

// How long Close takes at most, besides the time a stopped script takes to
// return.
inline constexpr std::chrono::seconds kCloseAllowance{3};
// Asynchronous hooks waiting per plugin, beyond the one running.
inline constexpr size_t kAsyncHookQueue = 1024;

class Manager final : public Hooks {
 public:
  // NewManager: nothing found or loaded, upload folder "data/uploads", and a
  // scheduler of the manager's own, not started, until SetScheduler hands
  // it the shared one. `db` is handed to the sandboxes and holds the saved
  // states; `ai_engine` may be null; a null `compiler` is
  // compiler::DefaultCompiler(); `options`, when given, is refreshed after
  // every write of the saved states; `sandbox_options` (the networks
  // CMS.Http may reach) go to every sandbox. Never fails.
  Manager(std::string plugin_dir, db::DB* db, ai::Engine* ai_engine = nullptr,
          compiler::Compiler* compiler = nullptr, options::Store* options = nullptr,
          SandboxOptions sandbox_options = {});
  ~Manager() override;  // Close
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Sets the folder for the manager and every loaded sandbox.
  void SetUploadDir(std::string dir);
  // Hands the bus to every loaded sandbox and to those loaded later.
  void SetEventBus(bus::EventBus* bus);
  // Null: nothing happens. Else the manager's own scheduler, while it still
  // has it, is stopped (2 s allowed for running jobs) and later cron jobs
  // go to `sched`, which must outlive the manager.
  void SetScheduler(scheduler::Scheduler* sched);

  // 1. makes the root ("failed to ensure plugin directory: %w") and lists it
  //    ("failed to read plugin directory: %w");
  // 2. reads the manifest of every folder in name order; a bad one logs
  //    "[Plugin] Warning: skip directory '%s': %v"; of two folders with one
  //    id the later wins, with a warning naming both;
  // 3. reads the saved states; ids new to them are saved as true (a failure
  //    logs "[Plugin] Warning: failed to save default plugin states: %v");
  // 4. orders the enabled plugins so that each comes after its
  //    dependencies: "active plugin dependency resolution failed: %w"
  //    around "plugin '%s' requires missing dependency '%s'" (an entry that
  //    is not an enabled id) or "circular dependency detected in plugins";
  //    then nothing is started;
  // 5. starts each in that order: "[Plugin] Error loading active plugin
  //    '%s': %v" (the id) or "[Plugin] Loaded active plugin '%s' (v%s)
  //    successfully." (name and version); one failure does not stop the
  //    others;
  // 6. starts the manager's own scheduler while it has it.
  // Plugins loaded before are torn down first.
  Error LoadAll();

  // LoadAll: every plugin is torn down and the folders are read again (the
  // saved states and the plugin databases stay). Readers see the plugins
  // loaded before until the new ones are, and a block type keeps its old
  // renderer until a new plugin registers it (a type no plugin registers
  // any more is removed at the end), so a compile never falls back for a
  // type both versions render.
  Error Reload();

  // Enables the plugin after its dependencies, depth first in the order of
  // its `dependencies` list, and answers the dependencies enabled on the
  // way, in that order. An enabled plugin answers an empty list and nothing
  // happens. Errors: "插件 '%s' 不存在"; "无法启用插件 '%s'：缺失必要的前置依赖插件
  // '%s'" (the plugin whose list names the missing id, that id); "circular
  // dependency detected in plugins"; "级联启用前置依赖 '%s' 失败: %w"; "启用插件
  // '%s' 失败: %w". Dependencies enabled before a failure stay enabled and
  // loaded; their states are saved with the next successful save.
  Result<std::vector<std::string>> EnablePlugin(const std::string& id);

  // Disables the enabled plugins that depend on it, directly or not (direct
  // ones first), then the plugin, and answers those dependents. A disabled
  // plugin answers an empty list. Error: "插件 '%s' 不存在".
  Result<std::vector<std::string>> DisablePlugin(const std::string& id);

  struct Toggled {
    bool enabled = false;  // the new state
    std::vector<std::string> cascaded;
  };
  // Disables an enabled plugin, enables any other. Error: "插件 '%s' 不存在"
  // or that of the enable or disable.
  Result<Toggled> TogglePlugin(const std::string& id);

  // Disables its dependents, tears the plugin down, closes its database and
  // removes its folder (a symbolic link is removed as a link), its manifest
  // and its saved state; answers the dependents. Errors: "无效的插件 ID: %s"
  // (before anything else), "插件 '%s' 不存在", "解析插件根目录失败: %w",
  // "解析插件目录失败: %w", "拒绝删除越界插件目录: %s" (a folder not inside the
  // root), "删除插件目录失败: %w". After a failure past the teardown the
  // plugin stays found and enabled, but not loaded.
  Result<std::vector<std::string>> UninstallPlugin(const std::string& id);

  // Within kCloseAllowance: refuses later background hooks, stops the
  // manager's own scheduler while it has it, tears every plugin down, lets
  // queued background hooks start and the visitor events drain
  // (kDrainAllowance), then stops every script still running (a call waiting
  // on the network included) and joins every plugin thread; closes every
  // plugin database and answers the latter's error (none). The background
  // hooks that never started are logged per plugin, "[Plugin:%s] %d
  // asynchronous hooks dropped at the stop: <hook> x<n>, ...". The
  // manifests stay; a later LoadAll starts the plugins again.
  Error Close();

  // Every manifest found, enabled or not, sorted by id in byte order.
  std::vector<Manifest> GetLoadedPlugins() const;
  // The plugins that are not loaded, each with why: for an enabled one the
  // error of the dependency resolution that stopped the load, or of its
  // start; for a disabled one the error of the EnablePlugin that failed on
  // it. An entry lasts until the plugin's next successful enable (also as a
  // dependency), its teardown or the next load.
  std::map<std::string, std::string> LoadErrors() const;
  // "plugin '%s' not loaded or disabled" when no sandbox runs under the id.
  Result<SandboxHealth> GetPluginHealth(const std::string& id) const;
  // The manifest's enabled flag (also for a plugin whose script failed to
  // load); false for an unknown id.
  bool IsPluginActive(const std::string& id) const;
  Result<js::HostValue> CallAdminAction(const std::string& id, const std::string& action,
                                        js::MapPtr payload);
  // The loaded sandbox, if any (for hook dispatch and tools).
  std::shared_ptr<Sandbox> GetSandbox(const std::string& id) const;

  // The page scripts of the enabled plugins, by plugin id in byte order:
  // `head_scripts` when `position` is exactly "head", else
  // `footer_scripts`. Entries are trimmed, empty ones skipped; one that
  // does not begin with "/", "http://" or "https://" loses one leading "./"
  // and gets "/plugins/<id>/" in front. A URL given twice is answered once,
  // where it first appears. Runs no script.
  std::vector<std::string> GetActiveScripts(const std::string& position) const;

  // --- hook dispatch (manager_hooks.cpp) ---
  // Each takes the loaded sandboxes that handle the hook under the read
  // lock and calls them after releasing it, so a plugin disabled meanwhile
  // may still take part in a call that had already taken it.

  // The plugins by (lowest handler priority, id in byte order), each
  // running its handlers on the current map (CallHookData); a map a
  // handler returns replaces it. A failing plugin logs "[Plugin:%s]
  // HookChain '%s' skipped due to error: %v" (one passed over while busy
  // has its burst's line instead) and the next gets the map from before
  // it, with the failing plugin's changes in place. No plugin
  // handles the hook, or `payload` is not an object: `payload` itself.
  json::Value DispatchHookChain(std::string_view hook, json::Value payload) override;
  // Whether a loaded plugin handles `hook` now, without waiting for any
  // call or for the plugins' lock (true while another thread changes the
  // plugins): a caller with nothing to hand a hook skips building its
  // payload.
  bool Listens(std::string_view hook) const;
  // Every plugin's handlers (CallHook) in plugin id order, all on one map;
  // the first failure stops the call: "hook %s failed in plugin %s: %w".
  // `payload` gets the changes made until then, also on failure. A plugin
  // busy with another call is waited for within the hook's limit only
  // (WhenBusy::kPassOver), so a save never waits longer.
  Error TriggerHook(std::string_view hook, json::Value& payload) override;
  // Each plugin that handles the hook gets it in a queue of its own, run in
  // the order raised by a worker of its own, so a slow plugin delays only
  // itself; each call waits for its plugin's turn and gets its own copy of
  // `payload`. A queued hook runs in the plugin as loaded when its turn
  // comes (none: it is dropped, the plugin was switched off), or, once
  // Close has begun, in the one loaded when it was raised. A failure logs
  // "[Plugin] Async hook '%s' error: %v" around "hook %s failed in plugin
  // %s: %w". A full queue (kAsyncHookQueue) drops the hook for that plugin,
  // counted in its health (`dropped_hooks`) and logged; after Close has
  // begun every hook is refused and logged.
  void TriggerHookAsync(std::string_view hook, json::Value payload) override;

  // --- visitor events (host_events.cpp) ---

  // A loaded plugin whose manifest grants "events" (or "*") has an event
  // worker (host_events.h), started with its sandbox and stopped when the
  // plugin is torn down (disable, uninstall, reload, close): the operation
  // waits, after releasing mu_, while the worker delivers what was queued,
  // for kDrainAllowance at most; events left then are dropped and counted
  // (in the health of the plugin's next sandbox when it is reloaded).
  //
  // Offers the event to the plugin's queue without waiting, checked in this
  // order: "plugin '%s' not loaded or disabled" (unknown or disabled),
  // "plugin '%s' lacks 'events' permission", "event worker not initialized
  // for plugin '%s'"; then true when queued, false without error when the
  // worker is stopping or the queue is full (one more dropped event in the
  // plugin's health). A null `data` is an empty map.
  Result<bool> EnqueueEvent(const std::string& id, const std::string& event, js::MapPtr data);
  // The queue size, batch size and tick of the workers started later; tests
  // shorten them.
  void SetEventWorkerOptions(EventWorkerOptions options);

  StorageManager& storage_manager() { return storage_; }
  const std::string& plugin_dir() const { return plugin_dir_; }

 private:
  // What readers see: the tables as the last writer left them.
  struct View {
    std::map<std::string, Manifest> manifests;
    std::map<std::string, std::shared_ptr<Sandbox>> sandboxes;
    std::map<std::string, std::shared_ptr<EventWorker>> event_workers;
    std::map<std::string, std::string> load_errors;
  };
  std::shared_ptr<const View> view() const;

  // mu_ held by a writer; releasing it publishes the tables.
  class WriteLock {
   public:
    explicit WriteLock(Manager& m);
    ~WriteLock() { Release(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    void Release();

   private:
    Manager& m_;
    std::unique_lock<std::mutex> lock_;
  };

  // What a teardown took out of the tables, finished by Finish after mu_:
  // the event workers (already asked to stop) drain, then the sandboxes go.
  struct Released {
    std::vector<std::shared_ptr<EventWorker>> workers;
    std::vector<std::shared_ptr<Sandbox>> sandboxes;
  };
  void Finish(Released& released);

  // Callers hold mu_.
  Error Instantiate(const Manifest& manifest);
  // Takes everything of the plugin back; its worker is asked to stop, and
  // it and the sandbox go to `released`. `announce` logs each block
  // renderer; `keep_renderers` leaves them in the compiler (a load that
  // registers new ones removes what is left afterwards).
  void Teardown(const std::string& id, Released& released, bool announce = true,
                bool keep_renderers = false);
  void RegisterBlockRenderers(const std::string& id, const std::shared_ptr<Sandbox>& sandbox);
  void RegisterCronJobs(const Manifest& manifest, const std::shared_ptr<Sandbox>& sandbox);
  Error EnableDependencies(const std::string& id, std::vector<std::string>& visiting,
                           std::vector<std::string>& cascade);
  void MarkEnabled(const std::string& id, bool enabled);
  // The enabled plugins that depend on `id`, breadth first.
  std::vector<std::string> Dependents(const std::string& id) const;
  void SaveStates(const char* after);
  void StartEventWorker(const Manifest& manifest, const std::shared_ptr<Sandbox>& sandbox);

  const std::string plugin_dir_;
  db::DB* const db_;
  ai::Engine* const ai_engine_;
  compiler::Compiler* const compiler_;
  options::Store* const options_;
  const SandboxOptions sandbox_options_;
  StorageManager storage_;
  // Destroyed before storage_: its destructor waits for runs, whose
  // sandboxes use the storage.
  const std::unique_ptr<scheduler::Scheduler> own_scheduler_;

  std::mutex mu_;
  std::atomic<int> writers_{0};  // writers holding or waiting for mu_
  mutable std::mutex view_mu_;
  std::shared_ptr<const View> view_;                           // guarded by view_mu_; never null
  bus::EventBus* event_bus_ = nullptr;                         // guarded by mu_
  scheduler::Scheduler* sched_ = nullptr;                      // guarded by mu_
  bool owns_scheduler_ = true;                                 // guarded by mu_
  std::string upload_dir_ = "data/uploads";                    // guarded by mu_
  std::map<std::string, Manifest> manifests_;                  // guarded by mu_
  PluginStates plugin_states_;                                 // guarded by mu_
  std::map<std::string, std::shared_ptr<Sandbox>> sandboxes_;  // guarded by mu_
  std::map<std::string, std::vector<std::string>> block_renderers_by_plugin_;  // guarded by mu_
  EventWorkerOptions event_worker_options_;                                    // guarded by mu_
  std::map<std::string, std::shared_ptr<EventWorker>> event_workers_;          // guarded by mu_
  std::map<std::string, std::string> load_errors_;                             // guarded by mu_
  // Done when Close stops every run; each sandbox gets it at its start.
  ctx::Context stop_;         // guarded by mu_
  ctx::CancelFunc stop_all_;  // guarded by mu_

  // Hook dispatch (manager_hooks.cpp).
  struct HookCandidate {
    std::string id;
    std::shared_ptr<Sandbox> sandbox;
    int64_t priority = 0;  // its lowest handler priority for the hook
  };
  // The loaded sandboxes with a handler for `hook`, by id.
  std::vector<HookCandidate> HookCandidates(const std::string& hook) const;

  // One plugin's asynchronous hooks: a worker of its own over a bounded
  // queue, and the hooks queued that have not started, by name.
  struct AsyncHooks {
    explicit AsyncHooks(const std::string& id);
    std::unique_ptr<executor::Executor> tasks;
    std::mutex mu;
    std::map<std::string, size_t> waiting;  // guarded by mu
  };
  // The plugin's queue, made on its first hook; null once Close has begun.
  std::shared_ptr<AsyncHooks> AsyncHooksOf(const std::string& id);
  // Whether a queued hook starts now: not past Close's deadline, where it
  // stays counted as waiting (dropped).
  bool StartAsyncHook(AsyncHooks& queue, const std::string& hook);
  void RunAsyncHook(const std::string& id, const std::shared_ptr<Sandbox>& raised_in,
                    const std::string& hook, json::Value& payload);

  mutable std::mutex async_mu_;
  bool async_closed_ = false;  // guarded by async_mu_
  // Set by Close: a queued hook whose turn comes past it never starts.
  ctx::Clock::time_point async_deadline_ = ctx::Clock::time_point::max();  // guarded by async_mu_
  std::map<std::string, std::shared_ptr<AsyncHooks>> async_hooks_;         // guarded by async_mu_
};

// The dependency order of the enabled plugins (Kahn's algorithm): each
// after every plugin its `dependencies` name; an entry named twice counts
// twice. The queue starts with the plugins that depend on nothing, in the
// order given.
// Errors: "plugin '%s' requires missing dependency '%s'" (an entry that is
// not among `enabled`), "circular dependency detected in plugins".
Result<std::vector<std::string>> DependencyOrder(const std::vector<const Manifest*>& enabled);

}  // namespace nabix::plugin
