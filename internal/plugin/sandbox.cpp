/*
 * Builds a plugin's sandbox and puts the time limit, the failure handling and the health record
 * around its script runs. NewSandbox starts the runtime, installs the host interface on the
 * plugin's thread and evaluates the backend script, whose registrations fill the handler tables. A
 * call first wins a Turn, then RunWithGuard runs it under a TimerState that can interrupt the
 * runtime, and Record reports the result. The handler tables and the active timer belong to the
 * plugin's thread, while the turn, the upload folder and the registration summary each have a
 * mutex so that other threads can use them.
 */
#include "internal/plugin/sandbox.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include <fmt/core.h>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/bus/events.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::plugin {

const Error ErrRendererNotFound = errors::New("renderer not found");
const Error ErrPassedOver = errors::New("waiting for the plugin");

Duration HookLimit(const std::string& name, Duration normal) {
  // The size test comes first because size() - 6 would wrap for a shorter name and compare would
  // throw. "POST_SAVED_ASYNC" gets 45 s whatever `normal` is, and "POST_SAVED" gets `normal`.
  const bool long_hook = name == "POST_PUBLISHED" ||
                         (name.size() >= 6 && name.compare(name.size() - 6, 6, "_ASYNC") == 0);
  return long_hook ? kLongHookLimit : normal;
}

// ---------------------------------------------------------------------------

TimerState::TimerState(js::Runtime& vm, uint64_t run, Duration limit, std::string reason,
                       std::optional<ElapsedCap> cap, Duration spent)
    : vm_(vm), run_(run), limit_(limit), reason_(std::move(reason)), cap_(std::move(cap)) {
  // Held to the end of the constructor: a callback on the timer thread can come before the cap's
  // members are assigned, and then waits here until they are.
  std::lock_guard lock(mu_);
  Arm(spent);
  if (cap_) {
    auto [run_ctx, run_cancel] = ctx::WithTimeout(cap_->parent, cap_->cap);
    run_ctx_ = std::move(run_ctx);
    run_cancel_ = std::move(run_cancel);
    // Runs at once here when the parent is already done (mu_ is recursive).
    cap_handle_ = run_ctx_.AfterDone([this] { FireCap(); });
  }
}

TimerState::~TimerState() { Stop(); }

// A limit of zero or less arms no timer. With a limit of 100 ms, 30 ms already spent leaves 70 ms,
// and 120 ms spent leaves one nanosecond.
void TimerState::Arm(Duration spent) {
  if (limit_ <= Duration::zero()) return;
  // At least a tick: a limit already spent fires at once.
  const Duration left = std::max(limit_ - spent, Duration(1));
  auto [deadline, cancel] = ctx::WithTimeout(ctx::Background(), left);
  cancel_ = std::move(cancel);
  handle_ = deadline.AfterDone([this] { Fire(); });
}

void TimerState::Fire() {
  ctx::CancelFunc end_calls;
  {
    std::lock_guard lock(mu_);
    if (paused_ || cap_fired_.load()) return;  // the first reason stands
    // Set before the run's context is cancelled below: that cancellation can trigger FireCap,
    // which must find fired_ true and leave the limit's reason in place.
    fired_.store(true);
    vm_.Interrupt(run_, reason_);
    end_calls = run_cancel_;
  }
  // The run is over: so is the network call it may be making.
  if (end_calls) end_calls();
}

// Does not look at paused_, so the cap ends a run even while a network wait has its clock stopped.
// run_ctx_ is done for either of two causes, and the state of the parent tells a cancellation from
// a cap that ran out.
void TimerState::FireCap() {
  std::lock_guard lock(mu_);
  if (stopped_ || fired_.load()) return;  // the first reason stands
  cap_fired_.store(true);
  vm_.Interrupt(run_, cap_->parent.Done() ? cap_->cancelled : cap_->reason);
}

// Fire and FireCap each give way to the other's flag, so one reason applies at a time. Empty when
// neither has fired.
std::string TimerState::FiredReason() {
  std::lock_guard lock(mu_);
  if (cap_fired_.load()) return cap_->parent.Done() ? cap_->cancelled : cap_->reason;
  return fired_.load() ? reason_ : std::string();
}

// paused_ is set before the lock is released, so a Fire already waiting for mu_ sees it and
// returns without interrupting. The cap's handle is left alone and keeps counting.
void TimerState::Pause() {
  ctx::AfterDoneHandle handle;
  ctx::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    paused_ = true;
    handle = std::move(handle_);
    cancel = std::move(cancel_);
  }
  // Outside mu_: Stop waits for a Fire in progress, which takes mu_.
  handle.Stop();
  if (cancel) cancel();
}

// Each pause buys a whole new limit, so only the elapsed cap bounds a script that keeps making
// slow calls: with a limit of 100 ms and a factor of 2, it ends after 200 ms in total. After Stop
// this does nothing, so no timer is armed for a finished run.
void TimerState::Resume() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  paused_ = false;
  fired_.store(false);
  Arm();
}

// RunWithGuard calls this and the destructor calls it again, so a repeat has to stay harmless.
// stopped_ is set and the cap's handle stopped before run_cancel is called, because cancelling the
// context of a finished run would otherwise look like the cap firing.
void TimerState::Stop() {
  ctx::AfterDoneHandle handle;
  ctx::CancelFunc cancel;
  ctx::AfterDoneHandle cap_handle;
  ctx::CancelFunc run_cancel;
  {
    std::lock_guard lock(mu_);
    paused_ = true;
    stopped_ = true;
    handle = std::move(handle_);
    cancel = std::move(cancel_);
    cap_handle = std::move(cap_handle_);
    run_cancel = std::move(run_cancel_);
  }
  handle.Stop();
  if (cancel) cancel();
  cap_handle.Stop();
  if (run_cancel) run_cancel();
}

void HostContext::WithSlowIO(const std::function<void()>& fn) const {
  TimerState* timer = sandbox ? sandbox->active_timer() : nullptr;
  if (timer) timer->Pause();
  // A destructor restarts the clock, so it also happens when `fn` throws. Outside a run there is
  // no timer, and `fn` runs with nothing to pause or resume.
  struct Resume {
    Sandbox* sandbox;
    ~Resume() {
      if (sandbox) sandbox->ResumeTimer();
    }
  } resume{timer ? sandbox : nullptr};
  fn();
}

ctx::Context HostContext::RunContext() const {
  if (!sandbox) return ctx::Background();
  TimerState* timer = sandbox->active_timer();
  return timer ? timer->context() : sandbox->stop_context();
}

// ---------------------------------------------------------------------------

Sandbox::Sandbox(Manifest manifest, std::unique_ptr<js::Runtime> vm, db::DB* db, ai::Engine* ai,
                 StorageManager* storage, std::string upload_dir, const SandboxOptions& options)
    : manifest_(std::move(manifest)),
      vm_(std::move(vm)),
      db_(db),
      ai_engine_(ai),
      storage_mgr_(storage),
      fetch_allowed_networks_(options.fetch_allowed_networks),
      http_client_(PluginHTTPOptions(fetch_allowed_networks_, options.http_timeout)),
      health_(manifest_.id),
      stop_(options.stop),
      elapsed_cap_factor_(options.elapsed_cap_factor),
      upload_dir_(std::move(upload_dir)) {
  // These pointers lead into this object's own members, so the sandbox must stay at one address;
  // its copy operations are deleted.
  host_ctx_ = HostContext{
      .sandbox = this,
      .vm = vm_.get(),
      .manifest = &manifest_,
      .db = db_,
      .ai_engine = ai_engine_,
      .storage_mgr = storage_mgr_,
      .health = &health_,
      .http_client = &http_client_,
      .ai_timeout = options.ai_timeout,
      .media_record_wait = options.media_record_wait,
      .fetch_allowed_networks = &fetch_allowed_networks_,
  };
}

// The timer is dropped on the plugin's thread, which owns it. vm_ is then reset by hand: as an
// early member it would otherwise be destroyed after the handler tables, the mutexes and the
// timer, with its thread still running while they went away.
Sandbox::~Sandbox() {
  if (vm_) {
    vm_->Run([this] { active_timer_.reset(); });
    vm_.reset();  // joins the plugin's thread; its kept functions go with it
  }
}

// Keeps a plain pointer without ownership: the bus must outlive every Record that may load it.
// Null turns publishing off.
void Sandbox::SetEventBus(bus::EventBus* bus) { event_bus_.store(bus); }

void Sandbox::SetUploadDir(std::string dir) {
  std::lock_guard lock(upload_mu_);
  upload_dir_ = dir.empty() ? "data/uploads" : std::move(dir);
}

std::string Sandbox::UploadDir() const {
  std::lock_guard lock(upload_mu_);
  return upload_dir_;
}

std::string HostContext::UploadDir() const {
  return sandbox ? sandbox->UploadDir() : "data/uploads";
}

void Sandbox::ResumeTimer() {
  if (active_timer_) active_timer_->Resume();
}

namespace {

bool ContainsTimeout(const std::string& text) {
  std::string lower(text);
  // The parameter is unsigned char because tolower is undefined for negative values, which a plain
  // char can give for non-ASCII text.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("timeout") != std::string::npos;
}

}  // namespace

Error Sandbox::RunWithGuard(const std::string& entry, Duration limit,
                            const std::function<js::Outcome()>& run, js::HostValue* value,
                            const ctx::Context* cancel, Duration waited) {
  // The start is moved back by the wait, so the recorded duration covers it. With a limit of 100
  // ms, a factor of 2 and 30 ms waited, the timer gets 70 ms and the cap 170 ms, while the
  // messages still name 100 ms and 200 ms.
  const auto start = std::chrono::steady_clock::now() - waited;
  const std::string reason = fmt::format("Plugin execution timeout: {} exceeded {} limit", entry,
                                         timefmt::FormatDuration(limit));
  const Duration cap = limit * elapsed_cap_factor_;
  ElapsedCap elapsed{
      .parent = stop_,
      .cap = std::max(cap - waited, Duration(1)),
      .reason = fmt::format("Plugin execution timeout: {} exceeded {} of elapsed time", entry,
                            timefmt::FormatDuration(cap)),
      .cancelled = fmt::format("Plugin execution cancelled: {} stopped with the plugin", entry)};
  // The caller's cancellation and the sandbox's stop both end the run.
  ctx::AfterDoneHandle on_stop;
  std::optional<ctx::CancelFunc> cancel_parent;
  // The cap has one parent, so a child of the caller's context is made that the sandbox's stop
  // cancels too. The cancel function is kept in a second copy because the first moves into the
  // stop callback; the copy ends the child context after the run.
  if (cancel) {
    auto [parent, cancel_fn] = ctx::WithCancel(*cancel);
    elapsed.parent = std::move(parent);
    cancel_parent = cancel_fn;
    on_stop = stop_.AfterDone(std::move(cancel_fn));
  }
  // The timer passes this run number to each Interrupt it makes, so the run must begin before the
  // timer is built.
  const uint64_t generation = vm_->BeginRun();
  active_timer_ =
      std::make_unique<TimerState>(*vm_, generation, limit, reason, std::move(elapsed), waited);
  js::Outcome outcome;
  // Exceptions from the run or its jobs are turned into an outcome here, so they cannot skip the
  // cleanup below that stops the timer and pairs BeginRun with EndRun.
  try {
    outcome = run();
    // Jobs are not started after an interrupt or a panic. If the script threw and a job throws as
    // well, the script's own error is kept.
    if (outcome.failure == js::Failure::kNone || outcome.failure == js::Failure::kException) {
      // Promises settle inside the run; a failed run's jobs cannot change its answer.
      js::Outcome jobs = vm_->RunJobs();
      // A job's failure is the run's unless the run already failed by itself;
      // a time-out in a job always is.
      if (!jobs.ok() && (outcome.ok() || jobs.failure == js::Failure::kInterrupted)) {
        // This also discards the value the script returned, so `value` stays untouched when a job
        // fails.
        outcome = std::move(jobs);
      }
    }
  } catch (const std::exception& e) {
    outcome = js::Outcome{.failure = js::Failure::kPanic, .text = e.what()};
  } catch (...) {
    outcome = js::Outcome{.failure = js::Failure::kPanic, .text = "unknown exception"};
  }
  // An interrupt that came while a host function was failing (its network
  // call cut by the interrupt's cancellation) never reached the script: the
  // run still ended for the interrupt's reason, at the throw's position.
  if (outcome.failure == js::Failure::kException && active_timer_->Fired()) {
    // The last " at " is taken because the message itself may contain one. "fetch failed at
    // backend.js:3" keeps " at backend.js:3", which is appended to the interrupt's reason; without
    // a match the reason stands alone.
    const size_t at = outcome.text.rfind(" at ");
    outcome =
        js::Outcome{.failure = js::Failure::kInterrupted,
                    .text = active_timer_->FiredReason() +
                            (at == std::string::npos ? std::string() : outcome.text.substr(at))};
  }
  // The order matters: once Stop returns, no timer callback can interrupt the runtime, and only
  // then does EndRun close the run.
  active_timer_->Stop();
  active_timer_.reset();
  vm_->EndRun();
  on_stop.Stop();
  if (cancel_parent) (*cancel_parent)();

  Error err;
  bool is_panic = false;
  switch (outcome.failure) {
    case js::Failure::kNone:
      break;
    case js::Failure::kException:
    case js::Failure::kInterrupted:
      err = errors::New(outcome.text);
      break;
    case js::Failure::kPanic:
      err = errors::Errorf("plugin panic in {}: {}", entry, outcome.text);
      is_panic = true;
      break;
  }
  if (value && outcome.ok()) *value = std::move(outcome.value);
  // The time-out flag comes from the error text, so a script's own "Request Timeout" error counts
  // as one too.
  Record(entry, std::chrono::steady_clock::now() - start, err,
         err && ContainsTimeout(err.message()), is_panic);
  return err;
}

void Sandbox::Record(const std::string& entry, Duration took, const Error& err, bool is_timeout,
                     bool is_panic) {
  // Read before the run is recorded, so that the tripped event goes out only on the change: the
  // failure that trips the plugin publishes it, the next one does not.
  const bool was_tripped = health_.IsTripped();
  health_.RecordExec(entry, took, err, is_timeout, is_panic);
  // Loaded once, so the null check and both publishes use the same bus even if SetEventBus runs
  // meanwhile.
  bus::EventBus* const bus = event_bus_.load();
  if (!err || !bus) return;
  bus->Publish(bus::kPluginFault,
               bus::PluginFaultEvent(manifest_.id, entry, err.message(), is_timeout, is_panic));
  if (!was_tripped && health_.IsTripped()) {
    bus->Publish(bus::kPluginTripped, bus::PluginTrippedEvent(manifest_.id, entry, err.message()));
  }
}

// ---------------------------------------------------------------------------

Sandbox::Turn::~Turn() {
  // A call that was passed over never held the plugin and must not clear the busy state of the
  // call that does.
  if (!held_) return;
  {
    std::lock_guard lock(sandbox_.turn_mu_);
    sandbox_.busy_ = false;
    sandbox_.busy_with_.clear();
  }
  sandbox_.turn_free_.notify_all();  // waiters with and without a limit
}

// An empty error means the turn is held until this object is destroyed. A plugin that comes free
// right at the deadline is still taken; the wait then uses up about the whole limit and the run is
// left with as little as one tick.
Error Sandbox::Turn::Take(const std::string& entry, Duration limit, WhenBusy when_busy) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(sandbox_.turn_mu_);
  const auto free = [&] { return !sandbox_.busy_; };
  if (when_busy == WhenBusy::kWait) {
    sandbox_.turn_free_.wait(lock, free);
  } else if (!sandbox_.turn_free_.wait_until(lock, start + limit, free)) {
    waited_ = std::chrono::steady_clock::now() - start;
    // Copied under the lock, since the holder clears the name when its turn ends. The lock is
    // released before logging and recording, so the holder can finish and bus subscribers do not
    // run under turn_mu_.
    const std::string busy_with =
        sandbox_.busy_with_.empty() ? "another call" : sandbox_.busy_with_;
    const bool first_in_burst = !sandbox_.busy_logged_;
    sandbox_.busy_logged_ = true;
    lock.unlock();
    const std::string shown_limit = timefmt::FormatDuration(limit);
    if (first_in_burst) {
      log::Printf(
          "[Plugin:{}] Busy with {}: {} passed over after {}; later calls passed over are "
          "not logged until one gets its turn\n",
          sandbox_.id(), busy_with, entry, shown_limit);
    }
    // Wraps ErrPassedOver so that callers can tell this case from a script that ran too long.
    Error err = errors::Wrapf(ErrPassedOver,
                              "Plugin execution timeout: {} exceeded {} limit %w, busy with {}",
                              entry, shown_limit, busy_with);
    sandbox_.Record(entry, waited_, err, /*is_timeout=*/true, /*is_panic=*/false);
    return err;
  }
  held_ = true;
  sandbox_.busy_ = true;
  sandbox_.busy_with_ = entry;
  // Background calls keep their whole budget however long they waited.
  if (when_busy == WhenBusy::kPassOver) {
    // Only a call of this kind ends the burst; a background call that gets its turn leaves
    // busy_logged_ as it is.
    waited_ = std::chrono::steady_clock::now() - start;
    sandbox_.busy_logged_ = false;
  }
  return {};
}

// ---------------------------------------------------------------------------

void Sandbox::RegisterHook(const std::string& name, js::FunctionRef fn, int64_t priority) {
  auto& list = hooks_[name];
  list.push_back(HookEntry{fn, priority});
  // A stable sort keeps registration order among equal priorities: 10, 5, 10 becomes 5, then the
  // first 10, then the second. UpdateSummary relies on the lowest being in front.
  std::stable_sort(list.begin(), list.end(),
                   [](const HookEntry& a, const HookEntry& b) { return a.priority < b.priority; });
  UpdateSummary();
}

void Sandbox::RegisterBatchHook(const std::string& event, js::FunctionRef fn) {
  batch_hooks_[event].push_back(fn);
  UpdateSummary();
}

void Sandbox::RegisterBlockRenderer(const std::string& type, js::FunctionRef fn) {
  // A second registration for the same type replaces the first. The table held the old function,
  // so it is released before its reference is overwritten, or the runtime would go on keeping it.
  auto [it, inserted] = block_renderers_.try_emplace(type, fn);
  if (!inserted) {
    vm_->Release(it->second);
    it->second = fn;
  }
  UpdateSummary();
}

// Replaces a duplicate as RegisterBlockRenderer does, but needs no UpdateSummary, because the
// summary carries nothing about admin actions.
void Sandbox::RegisterAdminAction(const std::string& name, js::FunctionRef fn) {
  auto [it, inserted] = admin_actions_.try_emplace(name, fn);
  if (!inserted) {
    vm_->Release(it->second);
    it->second = fn;
  }
}

// Rebuilds the three copies from the tables under one lock, so readers on other threads never see
// them half filled. A new registration function whose table feeds them must call this.
void Sandbox::UpdateSummary() {
  std::lock_guard lock(summary_mu_);
  min_priority_.clear();
  for (const auto& [name, list] : hooks_) {
    if (!list.empty()) min_priority_[name] = list.front().priority;
  }
  batch_counts_.clear();
  for (const auto& [event, list] : batch_hooks_) batch_counts_[event] = list.size();
  renderer_types_.clear();
  for (const auto& [type, fn] : block_renderers_) renderer_types_.push_back(type);
}

std::optional<int64_t> Sandbox::MinHookPriority(const std::string& name) const {
  std::lock_guard lock(summary_mu_);
  auto it = min_priority_.find(name);
  if (it == min_priority_.end()) return std::nullopt;
  return it->second;
}

bool Sandbox::HasBatchHook(const std::string& event) const {
  std::lock_guard lock(summary_mu_);
  auto it = batch_counts_.find(event);
  return it != batch_counts_.end() && it->second > 0;
}

// Returns a copy in the map's key order, so the caller can loop over it without holding the lock.
std::vector<std::string> Sandbox::BlockRendererTypes() const {
  std::lock_guard lock(summary_mu_);
  return renderer_types_;
}

// ---------------------------------------------------------------------------

namespace {

// The backend script's path, kept inside the plugin folder.
Result<std::string> ScriptPath(const Manifest& m, std::string* shown) {
  *shown = text::CleanPath(m.directory + "/" + m.backend_script);
  // `shown` is filled in before the checks, so the caller can name the path in its message even
  // when this fails.
  const Error leaves = errors::New("path leaves the plugin folder");
  // An absolute path is refused before the join, and a join that reports an escape gives the same
  // error. Other join errors pass through unchanged.
  if (!m.backend_script.empty() && m.backend_script.front() == '/') return leaves;
  auto joined = text::ConfinedJoinResolved(m.directory, m.backend_script);
  if (!joined.ok()) {
    if (errors::Is(joined.error(), text::kErrPathEscapesBase)) return leaves;
    return joined.error();
  }
  return *joined;
}

}  // namespace

Result<std::shared_ptr<Sandbox>> NewSandbox(const Manifest& manifest, db::DB* db,
                                            ai::Engine* ai_engine, StorageManager* storage,
                                            std::string upload_dir, SandboxOptions options) {
  if (upload_dir.empty()) upload_dir = "data/uploads";
  auto vm = js::Runtime::Start({.thread_name = "js-" + manifest.id});
  if (!vm.ok()) return errors::Wrapf(vm.error(), "plugin execution error in {}: %w", manifest.id);
  // Uses new because the constructor is private and make_shared could not reach it. From here on
  // an early return drops the only reference, and the destructor joins the plugin's thread.
  std::shared_ptr<Sandbox> sandbox(new Sandbox(manifest, std::move(*vm), db, ai_engine, storage,
                                               std::move(upload_dir), options));
  Error err;
  // Must come before the script is evaluated, since the script registers its handlers through this
  // interface as it runs.
  sandbox->vm_->Run([&] { sandbox->InjectHostAPI(); });

  std::string shown;
  auto path = ScriptPath(sandbox->manifest_, &shown);
  if (!path.ok()) {
    return errors::Wrapf(path.error(), "failed to read plugin script '{}': %w", shown);
  }
  auto source = ReadFile(*path);
  if (!source.ok()) {
    return errors::Wrapf(source.error(), "failed to read plugin script '{}': %w", shown);
  }
  // Nobody else sees the sandbox yet: the init run needs no lock.
  sandbox->vm_->Run([&] {
    err = sandbox->RunWithGuard("init", options.init_limit, [&] {
      return sandbox->vm_->Evaluate(*source, sandbox->manifest_.backend_script);
    });
  });
  // On failure the sandbox goes away together with whatever the script had registered before it
  // failed.
  if (err) return errors::Wrapf(err, "plugin execution error in {}: %w", manifest.id);
  return sandbox;
}

}  // namespace nabix::plugin
