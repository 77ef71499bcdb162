#include "internal/plugin/manager.h"

#include <chrono>
#include <mutex>

#include "internal/compiler/tiptap.h"
#include "internal/platform/executor/executor.h"
#include "internal/platform/log/log.h"
#include "internal/scheduler/scheduler.h"

namespace nabix::plugin {

namespace {

// How long Close lets queued asynchronous hooks start.
constexpr auto kAsyncHookStopAllowance = std::chrono::seconds(5);

}  // namespace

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
      // Two workers: a slow published hook leaves room for the next one,
      // and an idle server keeps few threads.
      async_hooks_(std::make_unique<executor::Executor>(
          executor::Options{.log_prefix = "[Plugin] Async hooks",
                            .workers = 2,
                            .queue_capacity = 1024,
                            .thread_name = "plugin-hook"})) {}

Manager::~Manager() { (void)Close(); }

void Manager::SetUploadDir(std::string dir) {
  std::unique_lock lock(mu_);
  upload_dir_ = dir;
  for (auto& [id, sandbox] : sandboxes_) sandbox->SetUploadDir(dir);
}

void Manager::SetEventBus(bus::EventBus* bus) {
  std::unique_lock lock(mu_);
  event_bus_ = bus;
  for (auto& [id, sandbox] : sandboxes_) sandbox->SetEventBus(bus);
}

void Manager::SetScheduler(scheduler::Scheduler* sched) {
  if (!sched) return;
  std::unique_lock lock(mu_);
  if (owns_scheduler_) {
    (void)own_scheduler_->Stop(std::chrono::seconds(2));
    // Jobs left on the stopped scheduler would keep their sandboxes alive.
    for (const auto& [id, m] : manifests_) own_scheduler_->RemoveByOwner("plugin:" + id);
  }
  sched_ = sched;
  owns_scheduler_ = false;
}

Error Manager::Close() {
  // First, and outside mu_: a running hook takes the read lock. Hooks queued
  // past the allowance are dropped; running ones are waited for.
  if (Error err = async_hooks_->Shutdown(kAsyncHookStopAllowance)) {
    log::Printf("{}\n", err);
  }
  Dropped dropped;
  {
    std::unique_lock lock(mu_);
    if (owns_scheduler_) (void)own_scheduler_->Stop(std::chrono::seconds(5));
    std::vector<std::string> loaded;
    for (const auto& [id, sandbox] : sandboxes_) loaded.push_back(id);
    for (const std::string& id : loaded) Teardown(id, dropped, /*announce=*/false);
  }
  dropped.clear();  // every plugin thread joined before the databases close
  storage_.CloseAll();
  return {};
}

void Manager::MarkEnabled(const std::string& id, bool enabled) {
  plugin_states_[id] = enabled;
  auto it = manifests_.find(id);
  if (it == manifests_.end()) return;
  it->second.enabled = enabled;
  it->second.is_active = enabled;
}

void Manager::SaveStates(const char* after) {
  if (Error err = SavePluginStates(db_, options_, plugin_states_)) {
    log::Printf("[Plugin] Warning: failed to save {}: {}\n", after, err);
  }
}

std::vector<Manifest> Manager::GetLoadedPlugins() const {
  std::shared_lock lock(mu_);
  std::vector<Manifest> out;
  for (const auto& [id, m] : manifests_) out.push_back(m);
  return out;
}

std::shared_ptr<Sandbox> Manager::GetSandbox(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sandboxes_.find(id);
  return it == sandboxes_.end() ? nullptr : it->second;
}

Result<SandboxHealth> Manager::GetPluginHealth(const std::string& id) const {
  auto sandbox = GetSandbox(id);
  if (!sandbox)
    return errors::Errorf(errors::Kind::kNotFound, "plugin '{}' not loaded or disabled", id);
  return sandbox->Health();
}

bool Manager::IsPluginActive(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = manifests_.find(id);
  return it != manifests_.end() && it->second.enabled;
}

Result<js::HostValue> Manager::CallAdminAction(const std::string& id, const std::string& action,
                                               js::MapPtr payload) {
  auto sandbox = GetSandbox(id);  // the lock is released before the call
  if (!sandbox)
    return errors::Errorf(errors::Kind::kNotFound, "plugin '{}' not loaded or disabled", id);
  return sandbox->CallAdminAction(action, js::HostValue(payload ? payload : js::NewMap()));
}

}  // namespace nabix::plugin
