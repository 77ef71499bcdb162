// The scheduler jobs of a plugin's cron entries.

#include <chrono>

#include <fmt/core.h>

#include "internal/platform/log/log.h"
#include "internal/plugin/manager.h"
#include "internal/scheduler/scheduler.h"

namespace nabix::plugin {

void Manager::RegisterCronJobs(const Manifest& manifest, const std::shared_ptr<Sandbox>& sandbox) {
  if (!sched_ || !manifest.HasPermission(kPermCron) || !manifest.cron) return;
  const std::string& id = manifest.id;
  for (const CronJobConfig& entry : *manifest.cron) {
    scheduler::JobSpec spec{
        .id = fmt::format("plugin:{}:{}", id, entry.handler),
        .name = fmt::format("[{}] {}", manifest.name, entry.handler),
        .owner = "plugin:" + id,
        .schedule = entry.schedule,
        .timeout = std::chrono::seconds(30),
        .description = fmt::format("Plugin '{}' scheduled JS handler: {}", id, entry.handler),
        // Shares the sandbox, so a run under way outlives a teardown.
        .handler = [sandbox, handler = entry.handler](
                       const ctx::Context&) { return sandbox->CallGlobalFunction(handler); },
    };
    if (Error err = sched_->Register(std::move(spec))) {
      log::Printf("[Plugin:{}] Failed to schedule cron '{}': {}\n", id, entry.schedule, err);
    }
  }
}

}  // namespace nabix::plugin
