#include "internal/plugin/manager.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "internal/platform/log/log.h"

namespace nabix::plugin {

Manager::Manager(std::string plugin_dir, db::DB* db, ai::Engine* ai_engine)
    : plugin_dir_(std::move(plugin_dir)), db_(db), ai_engine_(ai_engine), storage_(plugin_dir_) {}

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

Error Manager::LoadAll() {
  namespace fs = std::filesystem;
  std::unique_lock lock(mu_);
  std::error_code ec;
  fs::create_directories(plugin_dir_, ec);
  if (ec) {
    return errors::Wrap("failed to ensure plugin directory: %w",
                        errors::Errorf("mkdir {}: {}", plugin_dir_, ec.message()));
  }
  std::vector<std::string> folders;
  fs::directory_iterator it(plugin_dir_, ec);
  if (ec) {
    return errors::Wrap("failed to read plugin directory: %w",
                        errors::Errorf("open {}: {}", plugin_dir_, ec.message()));
  }
  for (const fs::directory_entry& entry : it) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) folders.push_back(entry.path().filename().string());
  }
  std::sort(folders.begin(), folders.end());

  std::map<std::string, Manifest> found;
  std::vector<std::string> order;  // ids in the order of their winning folder
  for (const std::string& folder : folders) {
    auto manifest = LoadManifest(plugin_dir_ + "/" + folder);
    if (!manifest.ok()) {
      log::Printf("[Plugin] Warning: skip directory '{}': {}\n", folder, manifest.error());
      continue;
    }
    const std::string id = manifest->id;
    std::erase(order, id);
    order.push_back(id);
    found[id] = std::move(*manifest);
  }
  manifests_ = found;

  std::map<std::string, std::shared_ptr<Sandbox>> old;
  old.swap(sandboxes_);
  for (const std::string& id : order) {
    const Manifest& m = manifests_[id];
    auto sandbox = NewSandbox(m, db_, ai_engine_, &storage_, upload_dir_);
    if (!sandbox.ok()) {
      log::Printf("[Plugin] Error loading active plugin '{}': {}\n", id, sandbox.error());
      continue;
    }
    if (event_bus_) (*sandbox)->SetEventBus(event_bus_);
    sandboxes_[id] = std::move(*sandbox);
    log::Printf("[Plugin] Loaded active plugin '{}' (v{}) successfully.\n", m.name, m.version);
  }
  lock.unlock();
  old.clear();  // joins the threads of what an earlier load started
  return {};
}

Error Manager::Close() {
  std::map<std::string, std::shared_ptr<Sandbox>> dropped;
  {
    std::unique_lock lock(mu_);
    dropped.swap(sandboxes_);
  }
  dropped.clear();  // every plugin thread joined before the databases close
  storage_.CloseAll();
  return {};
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
