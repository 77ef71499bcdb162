/*
 * Builds and closes the plugin manager, and publishes its tables to readers. Writers change the
 * tables under a WriteLock, whose release copies them into a new View; the getters work on the
 * view current when they ask and do not take mu_. Workers and sandboxes removed by a teardown
 * travel in a Released to Finish, which joins threads and so must run after the lock is released.
 * Close depends on its order: refuse new background hooks, tear down, drain until the deadline,
 * cancel what still runs, then close the databases.
 */
#include "internal/plugin/manager.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "internal/compiler/tiptap.h"
#include "internal/platform/executor/executor.h"
#include "internal/platform/log/log.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/scheduler/scheduler.h"

namespace nabix::plugin {

// The view starts as an empty one, so readers that come before the first LoadAll find empty tables
// rather than a null pointer. sched_ points at the manager's own scheduler until SetScheduler
// replaces it.
Manager::Manager(std::string plugin_dir, db::DB* db, ai::Engine* ai_engine,
                 compiler::Compiler* compiler, options::Store* options,
                 SandboxOptions sandbox_options)
    : plugin_dir_(std::move(plugin_dir)),
      db_(db),
      ai_engine_(ai_engine),
      compiler_(compiler ? compiler : &compiler::DefaultCompiler()),
      options_(options),
      sandbox_options_(std::move(sandbox_options)),
      storage_(plugin_dir_),
      own_scheduler_(std::make_unique<scheduler::Scheduler>()),
      sched_(own_scheduler_.get()),
      view_(std::make_shared<const View>()) {
  std::tie(stop_, stop_all_) = ctx::WithCancel(ctx::Background());
}

Manager::~Manager() { (void)Close(); }

Manager::WriteLock::WriteLock(Manager& m) : m_(m) {
  // Raised before the wait for mu_ and lowered after the view is published, so a thread that reads
  // zero does not miss a finished change.
  ++m_.writers_;
  lock_ = std::unique_lock(m_.mu_);
}

void Manager::WriteLock::Release() {
  // Makes a second call harmless: the destructor calls this again after an explicit release, and
  // writers_ must drop only once.
  if (!lock_.owns_lock()) return;
  auto view = std::make_shared<View>();
  view->manifests = m_.manifests_;
  view->sandboxes = m_.sandboxes_;
  view->event_workers = m_.event_workers_;
  view->load_errors = m_.load_errors_;
  {
    // The copy is complete by now, so readers wait for a pointer swap at most. A reader still
    // holding the old view keeps it unchanged.
    std::lock_guard lock(m_.view_mu_);
    m_.view_ = std::move(view);
  }
  // Unlocked only after publishing. Otherwise the next writer could publish first and have its
  // newer tables overwritten by this older copy.
  lock_.unlock();
  --m_.writers_;
}

std::shared_ptr<const Manager::View> Manager::view() const {
  std::lock_guard lock(view_mu_);
  return view_;
}

void Manager::Finish(Released& released) {
  for (const std::shared_ptr<EventWorker>& worker : released.workers) {
    worker->Join();
    const size_t dropped = worker->DroppedAtStop();
    if (dropped == 0) continue;
    log::Printf("[Plugin:{}] {} queued events dropped: still undelivered {} after the stop\n",
                worker->plugin_id(), dropped, timefmt::FormatDuration(kDrainAllowance));
    // A reloaded plugin's health goes on counting them.
    auto view = this->view();
    // After a reload the view holds a new sandbox under the same id, and the loss is added to its
    // count. After a disable there is none, and only the log line tells of it.
    if (auto it = view->sandboxes.find(worker->plugin_id()); it != view->sandboxes.end()) {
      const bool same = std::any_of(released.sandboxes.begin(), released.sandboxes.end(),
                                    [&](const auto& sb) { return sb == it->second; });
      if (!same) it->second->health_tracker().IncrementDropped(static_cast<int64_t>(dropped));
    }
  }
  released.workers.clear();
  released.sandboxes.clear();  // joins each plugin thread no call still holds
}

void Manager::SetUploadDir(std::string dir) {
  WriteLock lock(*this);
  upload_dir_ = dir;
  for (auto& [id, sandbox] : sandboxes_) sandbox->SetUploadDir(dir);
}

void Manager::SetEventBus(bus::EventBus* bus) {
  WriteLock lock(*this);
  event_bus_ = bus;
  for (auto& [id, sandbox] : sandboxes_) sandbox->SetEventBus(bus);
}

void Manager::SetScheduler(scheduler::Scheduler* sched) {
  if (!sched) return;
  WriteLock lock(*this);
  if (owns_scheduler_) {
    (void)own_scheduler_->Stop(std::chrono::seconds(2));
    // Jobs left on the stopped scheduler would keep their sandboxes alive.
    for (const auto& [id, m] : manifests_) own_scheduler_->RemoveByOwner("plugin:" + id);
  }
  sched_ = sched;
  owns_scheduler_ = false;
}

Error Manager::Close() {
  // Whatever still runs at the allowance's end is stopped, a script waiting
  // on the network included, so nothing a plugin does holds the stop.
  const auto deadline = ctx::Clock::now() + kCloseAllowance;
  ctx::CancelFunc stop_all;
  Released released;
  std::map<std::string, std::shared_ptr<AsyncHooks>> async_hooks;
  {
    // Closing the door first keeps hooks raised during the shutdown out of the queues. The map is
    // copied so that async_mu_ is free during the waits below, since queued hooks check the
    // deadline it guards.
    std::lock_guard lock(async_mu_);
    async_closed_ = true;
    async_deadline_ = deadline;
    async_hooks = async_hooks_;
  }
  {
    WriteLock lock(*this);
    // Copied under mu_, which guards it, for use after the lock is gone.
    stop_all = stop_all_;
    if (owns_scheduler_) (void)own_scheduler_->Stop(std::chrono::seconds(2));
    std::vector<std::string> loaded;
    for (const auto& [id, sandbox] : sandboxes_) loaded.push_back(id);
    for (const std::string& id : loaded) Teardown(id, released, /*announce=*/false);
  }
  auto [at_deadline, cancel_deadline] = ctx::WithDeadline(ctx::Background(), deadline);
  // Cancels the running scripts at the deadline even while this thread is blocked in a Shutdown or
  // in Finish below, so neither wait depends on a script returning by itself.
  ctx::AfterDoneHandle stop_at = at_deadline.AfterDone(stop_all);
  // Queued hooks may start until the deadline, each plugin's beside the
  // others'; running ones end by then.
  for (const auto& [id, queue] : async_hooks) {
    (void)queue->tasks->Shutdown(deadline);
    // Read after the shutdown, when the hooks still counted are those that never started. Counts
    // of 2 for a and 1 for b log 3 dropped, "a x2, b x1".
    std::lock_guard lock(queue->mu);
    size_t dropped = 0;
    std::string hooks;
    for (const auto& [hook, count] : queue->waiting) {
      dropped += count;
      hooks += fmt::format("{}{} x{}", hooks.empty() ? "" : ", ", hook, count);
    }
    if (dropped > 0) {
      log::Printf("[Plugin:{}] {} asynchronous hooks dropped at the stop: {}\n", id, dropped,
                  hooks);
    }
  }
  Finish(released);  // the event workers drained meanwhile
  stop_all();
  stop_at.Stop();
  cancel_deadline();
  // Comes after Finish, which lets go of the sandboxes whose scripts use these databases.
  storage_.CloseAll();
  WriteLock lock(*this);
  // A cancelled context stays cancelled, so sandboxes started by a later LoadAll need a new one or
  // they would be stopped from the start.
  std::tie(stop_, stop_all_) = ctx::WithCancel(ctx::Background());
  return {};
}

// Keeps the saved state and both manifest flags in step. It writes nothing to the database; the
// callers do that once through SaveStates after a whole cascade.
void Manager::MarkEnabled(const std::string& id, bool enabled) {
  plugin_states_[id] = enabled;
  auto it = manifests_.find(id);
  if (it == manifests_.end()) return;
  it->second.enabled = enabled;
  it->second.is_active = enabled;
}

void Manager::SaveStates(const char* after) {
  // Hands over the complete set of states, so a change whose save failed is included in the next
  // one. The failure is only logged and does not undo the operation.
  if (Error err = SavePluginStates(db_, options_, plugin_states_)) {
    log::Printf("[Plugin] Warning: failed to save {}: {}\n", after, err);
  }
}

std::vector<Manifest> Manager::GetLoadedPlugins() const {
  auto view = this->view();
  std::vector<Manifest> out;
  for (const auto& [id, m] : view->manifests) out.push_back(m);
  return out;
}

std::map<std::string, std::string> Manager::LoadErrors() const { return view()->load_errors; }

// The shared pointer keeps the sandbox alive for the caller even if the plugin is torn down
// meanwhile.
std::shared_ptr<Sandbox> Manager::GetSandbox(const std::string& id) const {
  auto view = this->view();
  auto it = view->sandboxes.find(id);
  return it == view->sandboxes.end() ? nullptr : it->second;
}

Result<SandboxHealth> Manager::GetPluginHealth(const std::string& id) const {
  auto sandbox = GetSandbox(id);
  if (!sandbox)
    return errors::Errorf(errors::Kind::kNotFound, "plugin '{}' not loaded or disabled", id);
  return sandbox->Health();
}

bool Manager::IsPluginActive(const std::string& id) const {
  auto view = this->view();
  auto it = view->manifests.find(id);
  return it != view->manifests.end() && it->second.enabled;
}

Result<js::HostValue> Manager::CallAdminAction(const std::string& id, const std::string& action,
                                               js::MapPtr payload) {
  auto sandbox = GetSandbox(id);  // the lock is released before the call
  if (!sandbox)
    return errors::Errorf(errors::Kind::kNotFound, "plugin '{}' not loaded or disabled", id);
  // A missing payload becomes an empty map, so the action receives an object either way.
  return sandbox->CallAdminAction(action, js::HostValue(payload ? payload : js::NewMap()));
}

}  // namespace nabix::plugin
