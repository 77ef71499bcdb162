/*
 * Gives scripts access to the site's AI engine. Chat and GenerateJSON take the same path: check
 * the engine, read both prompts, open a deadline, call the engine inside WithSlowIO, then turn the
 * outcome into a script value or a prefixed error. IsEnabled shares their availability check, so
 * its answer matches what a call would meet at that moment.
 */
#include "internal/plugin/host_ai.h"

#include <optional>
#include <utility>

#include "internal/ai/engine.h"
#include "internal/platform/json/json.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/sandbox.h"
#include "internal/plugin/values.h"

namespace nabix::plugin {
namespace {

using js::Args;
using js::HostValue;

// Why a model call cannot be made, or none.
Error Unavailable(const HostContext& host) {
  // The null test must come first, as a host may have no engine to ask.
  if (!host.ai_engine || !host.ai_engine->IsEnabled()) {
    return errors::New("AI service is disabled or not configured in system settings");
  }
  return {};
}

struct Prompts {
  std::string system;
  std::string user;
};

// Reads the system prompt before the user prompt; the first that can't be read as text ends the
// call.
Result<Prompts> PromptsOf(const Args& args) {
  auto system = args.String(0);
  if (!system.ok()) return system.error();
  auto user = args.String(1);
  if (!user.ok()) return user.error();
  return Prompts{std::move(*system), std::move(*user)};
}

// The engine call's context; cancelled when the call ends.
class Deadline {
 public:
  // Derives from the run's context, so the engine call is tied to the run as well as to the AI
  // time-out.
  explicit Deadline(const HostContext& host)
      : timeout_(ctx::WithTimeout(host.RunContext(), host.ai_timeout)) {}
  ~Deadline() { timeout_.second(); }
  // A copy would run the same cancel function when destroyed, ending the context while the
  // original is still in use.
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  const ctx::Context& context() const { return timeout_.first; }

 private:
  std::pair<ctx::Context, ctx::CancelFunc> timeout_;
};

std::string Caller(const HostContext& host) { return "plugin:" + host.manifest->id; }

}  // namespace

js::ObjectSpec AIMembers(const HostContext* host) {
  js::ObjectSpec ai;
  ai.Function("IsEnabled",
              [host](const Args&) -> Result<HostValue> { return HostValue(!Unavailable(*host)); });
  ai.Function("Chat", [host](const Args& args) -> Result<HostValue> {
    if (Error err = Unavailable(*host)) return err;
    auto prompts = PromptsOf(args);
    if (!prompts.ok()) return prompts.error();
    // Has to outlive the engine call, which uses its context; every return path cancels it.
    const Deadline deadline(*host);
    ai::WithUsage<std::string> reply;
    host->WithSlowIO([&] {
      reply = host->ai_engine->ChatWithUsage(deadline.context(), Caller(*host), prompts->system,
                                             prompts->user);
    });
    if (reply.error) return errors::Wrap("AI Chat failed: %w", reply.error);
    return HostValue(std::move(reply.value));
  });
  ai.Function("GenerateJSON", [host](const Args& args) -> Result<HostValue> {
    if (Error err = Unavailable(*host)) return err;
    auto prompts = PromptsOf(args);
    if (!prompts.ok()) return prompts.error();
    const Deadline deadline(*host);
    // Starts empty so that the Result can be constructed inside the lambda and read after it.
    std::optional<Result<json::Value>> object;
    host->WithSlowIO([&] {
      object.emplace(host->ai_engine->GenerateJSON(deadline.context(), Caller(*host),
                                                   prompts->system, prompts->user));
    });
    if (!object->ok()) return errors::Wrap("AI GenerateJSON failed: %w", object->error());
    // An array, text or other non-object reply gives the default HostValue, not an error.
    if (!(*object)->is_object()) return HostValue();
    return FromJSON(**object);
  });
  return ai;
}

}  // namespace nabix::plugin
