// The plugin hooks as the rest of the server calls them: a narrow interface
// that the plugin manager implements. A caller handed none (a null pointer)
// runs no hook.
//
// Payloads are string-keyed maps of loosely typed values (JSON objects);
// numbers a script stores come back as 64-bit integers or floating-point
// numbers.
//
// Thread safety: an implementation is called from any request thread at
// once and guards itself. Callers never hold a lock or the write connection
// while they call it.
#pragma once

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/platform/errors/errors.h"
#include "internal/platform/json/value_fwd.h"

namespace nabix::plugin {

class Hooks {
 public:
  virtual ~Hooks() = default;

  // Runs every plugin handler of `hook` in turn on the current map, each
  // returning the map the next one gets, and returns the last; `payload`
  // itself when no plugin handles the hook. Never fails: a failing or
  // overrunning handler is logged and skipped.
  virtual json::Value DispatchHookChain(std::string_view hook, json::Value payload) = 0;

  // Runs the handlers of `hook` on `payload`, which they change in place;
  // the first failing handler ends the call with its error, and what ran
  // before it stays. The default runs the chain above.
  virtual Error TriggerHook(std::string_view hook, json::Value& payload) {
    payload = DispatchHookChain(hook, std::move(payload));
    return {};
  }

  // TriggerHook without waiting for it: a failure is only logged. The
  // default runs it on the caller's thread; the plugin manager starts it in
  // the background. The caller never touches `payload` again.
  virtual void TriggerHookAsync(std::string_view hook, json::Value payload) {
    (void)TriggerHook(hook, payload);
  }
};

}  // namespace nabix::plugin
