#include "internal/plugin/host_events.h"

#include "internal/plugin/manager.h"

namespace nabix::plugin {

void Manager::StartEventWorker(const Manifest&, const std::shared_ptr<Sandbox>&) {}

void Manager::StopEventWorker(const std::string&) {}

Result<bool> Manager::EnqueueEvent(const std::string& id, const std::string&, js::MapPtr) {
  return errors::Errorf("event worker not initialized for plugin '{}'", id);
}

}  // namespace nabix::plugin
