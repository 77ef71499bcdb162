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
      // the plugin changed in it before it failed.
      log::Printf("[Plugin:{}] HookChain '{}' skipped due to error: {}\n", c.id, name, err);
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

void Manager::TriggerHookAsync(std::string_view hook, json::Value payload) {
  std::string name(hook);
  const bool queued = async_hooks_->Submit([this, name, payload = std::move(payload)]() mutable {
    if (Error err = TriggerHook(name, payload)) {
      log::Printf("[Plugin] Async hook '{}' error: {}\n", name, err);
    }
  });
  if (!queued) {
    log::Printf("[Plugin] Async hook '{}' error: {}\n", name,
                "not run: the manager is closing or too many hooks are waiting");
  }
}

}  // namespace nabix::plugin
