// Hook dispatch: the plugins' handlers as the rest of the server runs them.
// Each way takes the sandboxes from the published tables, so a hook never
// waits for a plugin being loaded, enabled or torn down, nor holds one.

#include <algorithm>
#include <tuple>

#include "internal/platform/executor/executor.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/plugin/manager.h"
#include "internal/plugin/values.h"

namespace nabix::plugin {

std::vector<Manager::HookCandidate> Manager::HookCandidates(const std::string& hook) const {
  std::vector<HookCandidate> out;
  auto view = this->view();
  for (const auto& [id, sandbox] : view->sandboxes) {
    // Reads the sandbox's small table lock, never waiting for a call.
    if (std::optional<int64_t> p = sandbox->MinHookPriority(hook)) {
      out.push_back({id, sandbox, *p});
    }
  }
  return out;
}

bool Manager::Listens(std::string_view hook) const {
  const std::string name(hook);
  // While plugins are being changed every hook may be listened to: a page
  // then takes the hook's path, which reads the plugins as they are.
  if (writers_.load() > 0) return true;
  auto view = this->view();
  for (const auto& [id, sandbox] : view->sandboxes) {
    if (sandbox->MinHookPriority(name)) return true;
  }
  return false;
}

json::Value Manager::DispatchHookChain(std::string_view hook, json::Value payload) {
  const std::string name(hook);
  std::vector<HookCandidate> candidates = HookCandidates(name);
  if (candidates.empty() || !payload.is_object()) return payload;
  std::sort(candidates.begin(), candidates.end(),
            [](const HookCandidate& a, const HookCandidate& b) {
              return std::tie(a.priority, a.id) < std::tie(b.priority, b.id);
            });

  const js::HostValue converted = FromJSON(payload);
  js::MapPtr current = *converted.AsMap();
  for (const HookCandidate& c : candidates) {
    auto [result, err] = c.sandbox->CallHookData(name, current);
    if (err) {
      // `current` is still the map from before this plugin, with whatever
      // the plugin changed in it before it failed. A busy plugin's burst
      // has its one log line.
      if (!errors::Is(err, ErrPassedOver)) {
        log::Printf("[Plugin:{}] HookChain '{}' skipped due to error: {}\n", c.id, name, err);
      }
      continue;
    }
    if (result) current = std::move(result);
  }
  return ToJSON(js::HostValue(current));
}

Error Manager::TriggerHook(std::string_view hook, json::Value& payload) {
  const std::string name(hook);
  const std::vector<HookCandidate> candidates = HookCandidates(name);
  if (candidates.empty()) return {};
  // One host value for every plugin: each sees the changes of those before.
  const js::HostValue shared = FromJSON(payload);
  Error result;
  for (const HookCandidate& c : candidates) {
    if (Error err = c.sandbox->CallHook(name, shared)) {
      result = errors::Wrapf(err, "hook {} failed in plugin {}: %w", name, c.id);
      break;
    }
  }
  payload = ToJSON(shared);  // what ran before a failure stays
  return result;
}

Manager::AsyncHooks::AsyncHooks(const std::string& id)
    : tasks(std::make_unique<executor::Executor>(
          executor::Options{.log_prefix = "[Plugin:" + id + "] Async hooks",
                            .workers = 1,  // in the order raised
                            .queue_capacity = kAsyncHookQueue,
                            .thread_name = "plugin-hook"})) {}

std::shared_ptr<Manager::AsyncHooks> Manager::AsyncHooksOf(const std::string& id) {
  std::lock_guard lock(async_mu_);
  if (async_closed_) return nullptr;
  std::shared_ptr<AsyncHooks>& queue = async_hooks_[id];
  if (!queue) queue = std::make_shared<AsyncHooks>(id);
  return queue;
}

bool Manager::StartAsyncHook(AsyncHooks& queue, const std::string& hook) {
  {
    std::lock_guard lock(async_mu_);
    // Past the stop's deadline every run stops at once: the hooks left are
    // dropped, not run.
    if (async_closed_ && ctx::Clock::now() >= async_deadline_) return false;
  }
  std::lock_guard lock(queue.mu);
  if (--queue.waiting[hook] == 0) queue.waiting.erase(hook);
  return true;
}

void Manager::RunAsyncHook(const std::string& id, const std::shared_ptr<Sandbox>& raised_in,
                           const std::string& hook, json::Value& payload) {
  std::shared_ptr<Sandbox> sandbox = GetSandbox(id);
  if (!sandbox) {
    // Switched off since, or torn down by Close: only a stop still
    // delivers what was raised before it.
    std::lock_guard lock(async_mu_);
    if (!async_closed_) return;
    sandbox = raised_in;
  }
  const js::HostValue shared = FromJSON(payload);
  if (Error err = sandbox->CallHook(hook, shared, nullptr, WhenBusy::kWait)) {
    log::Printf("[Plugin] Async hook '{}' error: {}\n", hook,
                errors::Wrapf(err, "hook {} failed in plugin {}: %w", hook, id));
  }
}

void Manager::TriggerHookAsync(std::string_view hook, json::Value payload) {
  const std::string name(hook);
  const auto refuse = [&] {
    log::Printf("[Plugin] Async hook '{}' error: {}\n", name, "not run: the manager is closing");
  };
  {
    std::lock_guard lock(async_mu_);
    if (async_closed_) return refuse();
  }
  for (const HookCandidate& c : HookCandidates(name)) {
    std::shared_ptr<AsyncHooks> queue = AsyncHooksOf(c.id);
    if (!queue) return refuse();
    {
      std::lock_guard lock(queue->mu);
      ++queue->waiting[name];
    }
    const bool queued = queue->tasks->Submit(
        [this, queue, id = c.id, sandbox = c.sandbox, name, payload]() mutable {
          if (StartAsyncHook(*queue, name)) RunAsyncHook(id, sandbox, name, payload);
        });
    if (queued) continue;
    size_t waiting = 0;
    {
      std::lock_guard lock(queue->mu);
      if (--queue->waiting[name] == 0) queue->waiting.erase(name);
      for (const auto& [n, count] : queue->waiting) waiting += count;
    }
    c.sandbox->health_tracker().IncrementDroppedHooks(1);
    log::Printf("[Plugin:{}] Async hook '{}' dropped: {} hooks of the plugin already waiting\n",
                c.id, name, waiting);
  }
}

}  // namespace nabix::plugin
