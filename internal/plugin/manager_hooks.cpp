// Hook dispatch: the plugins' handlers as the rest of the server runs them.

#include "internal/platform/json/json.h"
#include "internal/plugin/manager.h"

namespace nabix::plugin {

json::Value Manager::DispatchHookChain(std::string_view, json::Value payload) { return payload; }

Error Manager::TriggerHook(std::string_view, json::Value&) { return {}; }

void Manager::TriggerHookAsync(std::string_view, json::Value) {}

}  // namespace nabix::plugin
