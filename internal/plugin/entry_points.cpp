// The sandbox's entry points: each takes a turn for its whole call
// and does the lookup, the conversions and the guarded runs on the
// plugin's thread.

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "internal/platform/log/log.h"
#include "internal/plugin/sandbox.h"

namespace nabix::plugin {

// Handlers run in list order inside one vm_->Run, and the first failure ends the chain. A name
// that MinHookPriority rejects, or one without handlers, counts as success. Errors come back
// wrapped with plugin and hook, whether from taking the turn or from a handler.
Error Sandbox::CallHook(const std::string& name, const js::HostValue& payload,
                        const ctx::Context* cancel, WhenBusy when_busy) {
  if (!MinHookPriority(name)) return {};
  const Duration limit = HookLimit(name, kHookLimit);
  const std::string entry = "hook:" + name;
  Turn turn(*this);
  if (Error err = turn.Take(entry, limit, when_busy)) {
    return errors::Wrapf(err, "plugin {} hook {} error: %w", id(), name);
  }
  Error result;
  vm_->Run([&] {
    auto it = hooks_.find(name);
    if (it == hooks_.end() || it->second.empty()) return;
    const std::vector<HookEntry> handlers = it->second;  // registrations may change the list
    js::ViewScope scope(*vm_);
    // Converted once: every handler sees the changes of the one before.
    auto arg = scope.Convert(payload);
    // Only the first guarded run is told of the wait for the turn; std::exchange then leaves zero.
    // After a 20 ms wait, three handlers are given 20, 0 and 0 ms, so the wait is not counted
    // three times.
    Duration waited = turn.waited();  // the first run's
    for (const HookEntry& h : handlers) {
      Error err = RunWithGuard(
          entry, limit,
          [&] {
            // A failed conversion is reported from inside the guarded run, so it is logged and
            // wrapped on the same path as an exception from the handler.
            if (!arg.ok())
              return js::Outcome{.failure = js::Failure::kException, .text = arg.error().message()};
            return vm_->Call(h.fn, scope, std::span(&*arg, 1));
          },
          nullptr, cancel, std::exchange(waited, Duration::zero()));
      if (err) {
        log::Printf("[Plugin:{}] Hook '{}' failed: {}", id(), name, err);
        result = errors::Wrapf(err, "plugin {} hook {} error: %w", id(), name);
        return;
      }
    }
  });
  return result;
}

// Chains the handlers: an object one returns becomes the next one's argument. The map comes back
// on every path, so after a failure the caller still gets the replacement made by earlier
// handlers, next to an error without the prefix CallHook adds.
std::pair<js::MapPtr, Error> Sandbox::CallHookData(const std::string& name, js::MapPtr data,
                                                   WhenBusy when_busy) {
  if (!MinHookPriority(name)) return {data, Error()};
  const Duration limit = HookLimit(name, kHookDataLimit);
  const std::string entry = "hook:" + name;
  Turn turn(*this);
  if (Error err = turn.Take(entry, limit, when_busy)) return {data, err};
  Error result;
  vm_->Run([&] {
    auto it = hooks_.find(name);
    if (it == hooks_.end() || it->second.empty()) return;
    const std::vector<HookEntry> handlers = it->second;
    Duration waited = turn.waited();  // the first run's
    for (const HookEntry& h : handlers) {
      // Declared outside the inner block because it is read after the view has ended.
      js::HostValue returned;
      Error err;
      {
        js::ViewScope scope(*vm_);  // a fresh view per handler, ended with its run
        err = RunWithGuard(
            entry, limit,
            [&] {
              // Converted anew for each handler, since data may by now point to the object the
              // previous handler returned.
              auto arg = scope.Convert(js::HostValue(data));
              if (!arg.ok()) {
                return js::Outcome{.failure = js::Failure::kException,
                                   .text = arg.error().message()};
              }
              return vm_->Call(h.fn, scope, std::span(&*arg, 1), js::ResultForm::kHost);
            },
            &returned, nullptr, std::exchange(waited, Duration::zero()));
      }
      if (err) {
        log::Printf("[Plugin:{}] Hook '{}' failed: {}", id(), name, err);
        result = err;
        return;
      }
      // Only an object replaces the map: text, numbers, arrays and
      // Promises leave it with the handler's in-place changes.
      if (const js::MapPtr* m = returned.AsMap(); m && *m) data = *m;
    }
  });
  return {data, result};
}

// Passes all records to each handler as a single list, even when there are none. The first failure
// stops the remaining handlers and goes to the caller wrapped, with no log line written here.
Error Sandbox::CallBatchHook(const std::string& event, const std::vector<js::MapPtr>& records,
                             const ctx::Context* cancel) {
  const std::string entry = "batch_hook:" + event;
  Turn turn(*this);
  (void)turn.Take(entry, kBatchHookLimit, WhenBusy::kWait);
  Error result;
  vm_->Run([&] {
    auto it = batch_hooks_.find(event);
    if (it == batch_hooks_.end() || it->second.empty()) return;
    const std::vector<js::FunctionRef> handlers = it->second;
    js::ViewScope scope(*vm_);
    auto list = js::NewList();
    for (const js::MapPtr& r : records) list->push_back(r);
    auto arg = scope.Convert(js::HostValue(list));
    for (const js::FunctionRef& fn : handlers) {
      Error err = RunWithGuard(
          entry, kBatchHookLimit,
          [&] {
            if (!arg.ok())
              return js::Outcome{.failure = js::Failure::kException, .text = arg.error().message()};
            return vm_->Call(fn, scope, std::span(&*arg, 1));
          },
          nullptr, cancel);
      if (err) {
        result = errors::Wrapf(err, "plugin {} batch_hook {} error: %w", id(), event);
        return;
      }
    }
  });
  return result;
}

// The type is checked twice. renderer_types_, under its own lock, answers an unknown type without
// waiting for a turn; block_renderers_ is then looked up during the turn and decides what runs.
// The lock is released before Take, so it is not held during a wait.
Result<std::string> Sandbox::CallBlockRenderer(const std::string& type, js::MapPtr node,
                                               WhenBusy when_busy) {
  {
    std::lock_guard lock(summary_mu_);
    if (std::find(renderer_types_.begin(), renderer_types_.end(), type) == renderer_types_.end()) {
      return ErrRendererNotFound;
    }
  }
  const std::string entry = "block_renderer:" + type;
  Turn turn(*this);
  if (Error busy = turn.Take(entry, kRendererLimit, when_busy)) return busy;
  // Starts as not found so that the early return in the lambda reports it; a guarded run
  // overwrites it.
  Error err = ErrRendererNotFound;
  js::HostValue html;
  vm_->Run([&] {
    auto it = block_renderers_.find(type);
    if (it == block_renderers_.end()) return;
    // Copied out so that a registration made while the function runs cannot invalidate it.
    const js::FunctionRef fn = it->second;
    js::ViewScope scope(*vm_);
    err = RunWithGuard(
        entry, kRendererLimit,
        [&] {
          auto arg = scope.Convert(js::HostValue(node));
          if (!arg.ok()) {
            return js::Outcome{.failure = js::Failure::kException, .text = arg.error().message()};
          }
          return vm_->Call(fn, scope, std::span(&*arg, 1), js::ResultForm::kText);
        },
        &html, nullptr, turn.waited());
    if (err) log::Printf("[Plugin:{}] BlockRenderer '{}' failed: {}", id(), type, err);
  });
  if (err) return err;
  // A successful run that left no text gives an empty string, not an error.
  const std::string* text = html.AsString();
  return text ? *text : std::string();
}

// An unregistered name is an error here, while CallHook treats it as success. The value is
// returned only when the run had no error.
Result<js::HostValue> Sandbox::CallAdminAction(const std::string& name,
                                               const js::HostValue& params) {
  Turn turn(*this);
  (void)turn.Take("admin_action:" + name, kAdminActionLimit, WhenBusy::kWait);
  Error err;
  js::HostValue value;
  vm_->Run([&] {
    auto it = admin_actions_.find(name);
    if (it == admin_actions_.end()) {
      err = errors::Errorf("action '{}' not registered in plugin {}", name, id());
      return;
    }
    const js::FunctionRef fn = it->second;
    js::ViewScope scope(*vm_);
    err = RunWithGuard(
        "admin_action:" + name, kAdminActionLimit,
        [&] {
          auto arg = scope.Convert(params);
          if (!arg.ok()) {
            return js::Outcome{.failure = js::Failure::kException, .text = arg.error().message()};
          }
          return vm_->Call(fn, scope, std::span(&*arg, 1), js::ResultForm::kHost);
        },
        &value);
    if (err) log::Printf("[Plugin:{}] Admin action '{}' failed: {}", id(), name, err);
  });
  if (err) return err;
  return value;
}

// Looks the name up among the script's globals at call time, so it needs no entry in the handler
// maps, and tells a missing name from one that is not a function. The function gets no arguments
// and its result is dropped.
Error Sandbox::CallGlobalFunction(const std::string& name, const ctx::Context* cancel) {
  Turn turn(*this);
  (void)turn.Take("cron:" + name, kCronLimit, WhenBusy::kWait);
  Error err;
  vm_->Run([&] {
    js::FunctionRef fn;
    switch (vm_->LookupGlobal(name, &fn)) {
      case js::GlobalKind::kMissing:
        err = errors::Errorf("function '{}' not found in plugin {}", name, id());
        return;
      case js::GlobalKind::kNotFunction:
        err = errors::Errorf("'{}' is not a callable function in plugin {}", name, id());
        return;
      case js::GlobalKind::kFunction:
        break;
    }
    js::ViewScope scope(*vm_);
    err = RunWithGuard(
        "cron:" + name, kCronLimit, [&] { return vm_->Call(fn, scope, {}); }, nullptr, cancel);
    // fn was obtained for this call alone, unlike the handlers kept in the maps, so it is released
    // here, after failure as well as success and still inside vm_->Run.
    vm_->Release(fn);
    if (err) log::Printf("[Plugin:{}] Cron function '{}' failed: {}", id(), name, err);
  });
  return err;
}

}  // namespace nabix::plugin
