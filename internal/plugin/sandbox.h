// The script sandbox of one plugin: its ECMAScript runtime (one thread of
// its own, internal/platform/js), the tables its backend script registers
// handlers in, the execution guard that puts a time limit on every run of
// script code, and its health record.
//
// Entry points (CallHook ... CallGlobalFunction) are the only way the rest
// of the server calls the script. Each takes a turn for its whole call, hands
// the work to the plugin's thread and waits, so one plugin runs one call at
// a time; the lookup, the conversions, the guarded runs and the host
// functions all run on the plugin's thread. Maps handed in are shared with
// the script for the call only: their views end when the call returns.
//
// A call on a page's or a save's path (WhenBusy::kPassOver) waits for a
// plugin busy with another call only within its own limit, and the wait
// counts toward that limit and the elapsed cap of its first run. A call
// that cannot start within it is passed over as one that ran past its
// limit: it fails with "Plugin execution timeout: <entry> exceeded <limit>
// limit waiting for the plugin, busy with <entry>", counts as a time-out in
// the health record and on the bus, and the log names the busy plugin and
// its call once per burst (until a passed-over kind of call gets its turn
// again). Background work (batch hooks, cron, asynchronous hooks, admin
// actions) waits for its turn (WhenBusy::kWait).
//
// Guard: every run gets its limit from one process-wide timer thread (the
// context package's); when it passes, the script is stopped at its next
// step with "Plugin execution timeout: <entry> exceeded <limit> limit" and
// its position. Then, on every way out: the timer stops, the interrupt is
// cleared, a C++ fault becomes "plugin panic in <entry>: <what>", a text
// holding "timeout" (any case) counts as a time-out, the run is recorded and,
// with a bus set, "plugin.fault" is published, and "plugin.tripped" once per
// streak of five failures. Pending promise jobs run at the end of each run,
// inside its budget.
//
// Locks: a turn (entry points) is never taken on the plugin's thread, so
// host functions never wait for one; registrations made by a later call
// apply at once. summary_mu_ guards a copy of the hook priorities,
// batch-hook counts and renderer types, so MinHookPriority, HasBatchHook
// and the checks before a call never wait behind a running call. The
// manager's lock, when held, is taken before a turn.
//
// Lifetime: shared_ptr; the last release joins the plugin's thread, and
// must not happen on that thread (host functions hold no reference).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/js/js.h"
#include "internal/platform/netaddr/netaddr.h"
#include "internal/plugin/health.h"
#include "internal/plugin/host_ai.h"
#include "internal/plugin/host_http.h"
#include "internal/plugin/host_media.h"
#include "internal/plugin/manifest.h"

namespace nabix::db {
class DB;
}
namespace nabix::bus {
class EventBus;
}
namespace nabix::ai {
class Engine;
}

namespace nabix::plugin {

class StorageManager;
class Sandbox;

using Duration = std::chrono::nanoseconds;

// Time limits per entry: script time, paused while a host function waits
// on the network (CMS.Http, CMS.AI). Each run also has a ceiling on its
// elapsed time, kElapsedCapFactor times its limit, that counts those waits:
// init 200 ms, hooks 200 ms (chains 500 ms; "POST_PUBLISHED" and "_ASYNC"
// hooks 90 s), batch hooks 20 s, renderers 200 ms, admin actions 140 s,
// cron functions 20 s. At the ceiling the script is stopped as at its limit
// and the network call it waits on is cancelled.
inline constexpr int kElapsedCapFactor = 2;
inline constexpr Duration kInitLimit = std::chrono::milliseconds(100);
inline constexpr Duration kHookLimit = std::chrono::milliseconds(100);
inline constexpr Duration kHookDataLimit = std::chrono::milliseconds(250);
inline constexpr Duration kLongHookLimit = std::chrono::seconds(45);
inline constexpr Duration kBatchHookLimit = std::chrono::seconds(10);
inline constexpr Duration kRendererLimit = std::chrono::milliseconds(100);
inline constexpr Duration kAdminActionLimit = std::chrono::seconds(70);
inline constexpr Duration kCronLimit = std::chrono::seconds(10);

// "renderer not found", answered before any run; compared by identity.
extern const Error ErrRendererNotFound;

// The cause of a call passed over because its plugin stayed busy ("waiting
// for the plugin"); compared by identity. The busy log line of its burst
// says what the caller would say of it.
extern const Error ErrPassedOver;

// How an entry point waits for a plugin busy with another call.
enum class WhenBusy {
  kWait,      // until the plugin is free
  kPassOver,  // within the call's own limit; then the call is passed over
};

// The elapsed-time ceiling of a run, which pausing does not stop.
struct ElapsedCap {
  // Done: the run is stopped with `cancelled` (the sandbox is stopping, or
  // the caller gave up).
  ctx::Context parent;
  Duration cap{};
  std::string reason;  // when the cap passes
  std::string cancelled;
};

// The deadline of one guarded run. Fire, Pause, Resume and Stop exclude
// each other through mu_; a paused or stopped state never interrupts. A
// limit that has already passed when the timer arms fires at once, inside
// Arm on the arming thread, which holds mu_ then: hence a recursive mutex.
// With an ElapsedCap the run also stops at the cap or when the cap's parent
// is done, paused or not; context() is done from then on, so the network
// call the run waits on ends too.
class TimerState {
 public:
  // Starts the one-shot timer when `limit` is positive, for `limit` less
  // `spent` (the run's wait for its turn); Resume starts the whole limit.
  TimerState(js::Runtime& vm, uint64_t run, Duration limit, std::string reason,
             std::optional<ElapsedCap> cap = std::nullopt, Duration spent = Duration::zero());
  ~TimerState();
  TimerState(const TimerState&) = delete;
  TimerState& operator=(const TimerState&) = delete;

  void Pause();
  // Starts the whole limit again (not the remainder).
  void Resume();
  void Stop();
  // True once the timer or the cap fired for this run (SQL statements poll
  // it).
  bool Fired() const { return fired_.load() || cap_fired_.load(); }
  // Done at the cap or the cap's cancellation; never done without a cap.
  const ctx::Context& context() const { return run_ctx_; }
  // The reason of the interrupt that stopped the run, once Fired.
  std::string FiredReason();

 private:
  void Arm(Duration spent = Duration::zero());  // under mu_
  void Fire();
  void FireCap();

  js::Runtime& vm_;
  const uint64_t run_;
  const Duration limit_;
  const std::string reason_;
  std::atomic<bool> fired_{false};
  std::atomic<bool> cap_fired_{false};
  std::recursive_mutex mu_;
  bool paused_ = false;          // guarded by mu_
  bool stopped_ = false;         // guarded by mu_
  ctx::CancelFunc cancel_;       // guarded by mu_
  ctx::AfterDoneHandle handle_;  // guarded by mu_

  // Set in the constructor.
  std::optional<ElapsedCap> cap_;
  ctx::Context run_ctx_;
  ctx::CancelFunc run_cancel_;
  ctx::AfterDoneHandle cap_handle_;
};

// What the manager hands every sandbox besides its services.
struct SandboxOptions {
  // The special-purpose networks CMS.Http may still reach
  // (security.fetch_allowed_networks).
  netaddr::RangeSet fetch_allowed_networks;
  // CMS.Http's overall limit and the deadline of CMS.AI's calls; tests
  // shorten them.
  Duration http_timeout = kHttpTimeout;
  Duration ai_timeout = kAITimeout;
  // How long CMS.Media waits for the write connection before it skips
  // recording a row; tests shorten it.
  Duration media_record_wait = kMediaRecordWait;
  // The budget of the script's first run; tests on a loaded machine raise
  // it.
  Duration init_limit = kInitLimit;
  // Done: every run of the sandbox stops, and later ones stop at once (the
  // server is stopping).
  ctx::Context stop;
  // A run's elapsed cap in multiples of its limit; tests that time a pause
  // raise it.
  int elapsed_cap_factor = kElapsedCapFactor;
};

// What host services see of a sandbox. One per sandbox; used on the
// plugin's thread.
struct HostContext {
  Sandbox* sandbox = nullptr;
  js::Runtime* vm = nullptr;
  const Manifest* manifest = nullptr;
  db::DB* db = nullptr;
  ai::Engine* ai_engine = nullptr;
  StorageManager* storage_mgr = nullptr;
  HealthTracker* health = nullptr;
  const httpclient::Client* http_client = nullptr;
  Duration ai_timeout = kAITimeout;
  Duration media_record_wait = kMediaRecordWait;
  // The special-purpose networks outgoing requests may still reach; the
  // sandbox's own copy.
  const netaddr::RangeSet* fetch_allowed_networks = nullptr;

  // The sandbox's upload folder as last set ("data/uploads" when none).
  std::string UploadDir() const;

  // Runs `fn` with the active run's clock paused; the run then gets its
  // whole budget again. The run's elapsed cap goes on: network calls in
  // `fn` take RunContext().
  void WithSlowIO(const std::function<void()>& fn) const;
  // Done when the active run reaches its elapsed cap or the sandbox stops;
  // outside a run, the sandbox's stop.
  ctx::Context RunContext() const;
};

class Sandbox {
 public:
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const Manifest& manifest() const { return manifest_; }
  const std::string& id() const { return manifest_.id; }

  // Never waits for a call; runs that end from now on publish on `bus`.
  void SetEventBus(bus::EventBus* bus);
  // Takes effect at once, also for a call in progress: the folder has a
  // small lock of its own, so this never waits for a run.
  void SetUploadDir(std::string dir);
  std::string UploadDir() const;
  SandboxHealth Health() const { return health_.Snapshot(); }
  HealthTracker& health_tracker() { return health_; }

  // --- entry points ---

  // A `cancel` that is done stops the call's run as the sandbox's stop does
  // (CallHook, CallBatchHook, CallGlobalFunction); null: the stop alone.
  // A plugin without a handler for the call answers at once, busy or not.

  // Runs the hook's handlers in priority order on the one converted payload;
  // the first failure is logged and answered as "plugin %s hook %s error: %w".
  Error CallHook(const std::string& name, const js::HostValue& payload,
                 const ctx::Context* cancel = nullptr, WhenBusy when_busy = WhenBusy::kPassOver);
  // Each handler gets a fresh view of the current map; a returned object
  // becomes the current map. On failure: the current map and the guard's
  // error itself.
  std::pair<js::MapPtr, Error> CallHookData(const std::string& name, js::MapPtr data,
                                            WhenBusy when_busy = WhenBusy::kPassOver);
  // The lowest priority registered for the hook, if any.
  std::optional<int64_t> MinHookPriority(const std::string& name) const;
  bool HasBatchHook(const std::string& event) const;
  Error CallBatchHook(const std::string& event, const std::vector<js::MapPtr>& records,
                      const ctx::Context* cancel = nullptr);
  // The script's string conversion of the renderer's result;
  // ErrRendererNotFound when none is registered.
  Result<std::string> CallBlockRenderer(const std::string& type, js::MapPtr node,
                                        WhenBusy when_busy = WhenBusy::kPassOver);
  Result<js::HostValue> CallAdminAction(const std::string& name, const js::HostValue& params);
  Error CallGlobalFunction(const std::string& name, const ctx::Context* cancel = nullptr);

  // The block types and batch-hook events registered so far.
  std::vector<std::string> BlockRendererTypes() const;

  // --- for the host interface (plugin thread only) ---
  void RegisterHook(const std::string& name, js::FunctionRef fn, int64_t priority);
  void RegisterBatchHook(const std::string& event, js::FunctionRef fn);
  void RegisterBlockRenderer(const std::string& type, js::FunctionRef fn);
  void RegisterAdminAction(const std::string& name, js::FunctionRef fn);
  // The running run's timer, if any.
  TimerState* active_timer() const { return active_timer_.get(); }
  void ResumeTimer();
  const HostContext& host_context() const { return host_ctx_; }
  const ctx::Context& stop_context() const { return stop_; }

 private:
  friend Result<std::shared_ptr<Sandbox>> NewSandbox(const Manifest&, db::DB*, ai::Engine*,
                                                     StorageManager*, std::string, SandboxOptions);
  Sandbox(Manifest manifest, std::unique_ptr<js::Runtime> vm, db::DB* db, ai::Engine* ai,
          StorageManager* storage, std::string upload_dir, const SandboxOptions& options);

  // The plugin held for one call, and the call's entry named for the calls
  // passed over meanwhile.
  class Turn {
   public:
    explicit Turn(Sandbox& sandbox) : sandbox_(sandbox) {}
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // kWait: waits until the plugin is free. kPassOver: waits at most
    // `limit`; past that the call is recorded and answered as passed over.
    // Called once.
    Error Take(const std::string& entry, Duration limit, WhenBusy when_busy);
    // How long Take waited.
    Duration waited() const { return waited_; }

   private:
    Sandbox& sandbox_;
    bool held_ = false;
    Duration waited_{};
  };

  // The guarded run (plugin thread): `run` calls into the script and gives
  // its outcome; the outcome's value is stored in `value` when given.
  // `waited` (the wait for the call's turn) counts toward the limit and
  // the elapsed cap.
  Error RunWithGuard(const std::string& entry, Duration limit,
                     const std::function<js::Outcome()>& run, js::HostValue* value = nullptr,
                     const ctx::Context* cancel = nullptr, Duration waited = Duration::zero());
  // Records a run's outcome in the health and, with a bus, publishes it.
  void Record(const std::string& entry, Duration took, const Error& err, bool is_timeout,
              bool is_panic);
  void InjectHostAPI();
  void UpdateSummary();  // plugin thread, after a registration

  struct HookEntry {
    js::FunctionRef fn;
    int64_t priority = 0;
  };

  const Manifest manifest_;
  std::unique_ptr<js::Runtime> vm_;
  db::DB* const db_;
  ai::Engine* const ai_engine_;
  StorageManager* const storage_mgr_;
  const netaddr::RangeSet fetch_allowed_networks_;
  const httpclient::Client http_client_;  // CMS.Http's; immutable
  HostContext host_ctx_;
  HealthTracker health_;
  const ctx::Context stop_;
  const int elapsed_cap_factor_;

  // Read by runs and by calls passed over.
  std::atomic<bus::EventBus*> event_bus_{nullptr};

  // The turns: whether a call holds the plugin, the entry it runs (for the
  // log of the calls it makes pass over), and whether that log line was
  // written in the current burst. A condition variable rather than a timed
  // mutex: the thread sanitizer does not see a timed mutex's timed lock.
  std::mutex turn_mu_;
  std::condition_variable turn_free_;
  bool busy_ = false;         // guarded by turn_mu_
  std::string busy_with_;     // guarded by turn_mu_
  bool busy_logged_ = false;  // guarded by turn_mu_

  // Set from any thread while the plugin's thread reads it.
  mutable std::mutex upload_mu_;
  std::string upload_dir_;  // guarded by upload_mu_

  // Plugin thread only.
  std::unique_ptr<TimerState> active_timer_;
  std::map<std::string, std::vector<HookEntry>> hooks_;
  std::map<std::string, std::vector<js::FunctionRef>> batch_hooks_;
  std::map<std::string, js::FunctionRef> block_renderers_;
  std::map<std::string, js::FunctionRef> admin_actions_;

  mutable std::mutex summary_mu_;
  std::map<std::string, int64_t> min_priority_;  // guarded by summary_mu_
  std::map<std::string, size_t> batch_counts_;   // guarded by summary_mu_
  std::vector<std::string> renderer_types_;      // guarded by summary_mu_
};

// Makes the runtime, installs the host interface, reads the backend script
// from the manifest's folder and runs it under the guard ("init", 100 ms).
// Errors: "failed to read plugin script '%s': %w" (also for a backend_script
// that is absolute or leaves the folder: "path leaves the plugin folder"),
// "plugin execution error in %s: %w". An empty upload folder is
// "data/uploads". The sandbox's HTTP client is made from `options` once.
Result<std::shared_ptr<Sandbox>> NewSandbox(const Manifest& manifest, db::DB* db,
                                            ai::Engine* ai_engine, StorageManager* storage,
                                            std::string upload_dir = "",
                                            SandboxOptions options = {});

// The limit of a hook: 45 s for "POST_PUBLISHED" and names ending in
// "_ASYNC", else `normal`.
Duration HookLimit(const std::string& name, Duration normal);

}  // namespace nabix::plugin
