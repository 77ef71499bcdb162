// The scheduler jobs of a plugin's cron entries.

#include <chrono>
#include <map>

#include <fmt/core.h>

#include "internal/platform/log/log.h"
#include "internal/plugin/manager.h"
#include "internal/scheduler/scheduler.h"

namespace nabix::plugin {

void Manager::RegisterCronJobs(const Manifest& manifest, const std::shared_ptr<Sandbox>& sandbox) {
  if (!sched_ || !manifest.HasPermission(kPermCron) || !manifest.cron) return;
  const std::string& id = manifest.id;
  std::map<std::string, int> seen;  // handler -> entries so far
  for (const CronJobConfig& entry : *manifest.cron) {
    // A handler named by a second entry runs on both schedules: the later
    // job's id gets "#<n>", since one id would replace the other.
    const int n = ++seen[entry.handler];
    std::string job_id = fmt::format("plugin:{}:{}", id, entry.handler);
    if (n > 1) job_id += fmt::format("#{}", n);
    scheduler::JobSpec spec{
        .id = std::move(job_id),
        .name = fmt::format("[{}] {}", manifest.name, entry.handler),
        .owner = "plugin:" + id,
        .schedule = entry.schedule,
        .timeout = std::chrono::seconds(30),
        .description = fmt::format("Plugin '{}' scheduled JS handler: {}", id, entry.handler),
        // Shares the sandbox, so a run under way outlives a teardown.
        // The job's context ends the run at the scheduler's stop.
        .handler =
            [sandbox, handler = entry.handler](const ctx::Context& job) {
              return sandbox->CallGlobalFunction(handler, &job);
            },
    };
    if (Error err = sched_->Register(std::move(spec))) {
      log::Printf("[Plugin:{}] Failed to schedule cron '{}': {}\n", id, entry.schedule, err);
    }
  }
}

}  // namespace nabix::plugin
