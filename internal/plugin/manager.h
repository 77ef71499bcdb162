// The registry of script plugins: finds the plugin folders under the plugin
// root, loads every valid one into a sandbox of its own and answers the
// administration's questions about them. One per process.
//
// Loading (LoadAll): the root is made when missing; every folder, in name
// order, is read for its manifest (a bad one is skipped with a warning; of
// two folders with the same id the later wins) and every plugin is started
// in that order; one plugin's failure is logged and the others go on.
// Saved on/off states, dependency order, cron jobs, block renderers and
// visitor events are not handled yet: every valid plugin is enabled.
//
// Thread-safety: every member may be called from any thread. mu_ guards
// every field; it is always taken before a sandbox's own lock, and admin
// actions run after it is released.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/js/js.h"
#include "internal/plugin/health.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/sandbox.h"
#include "internal/plugin/storage.h"

namespace nabix::plugin {

class Manager {
 public:
  // NewManager: nothing loaded, upload folder "data/uploads". `db` is
  // handed to the sandboxes; `ai_engine` may be null. Never fails.
  Manager(std::string plugin_dir, db::DB* db, ai::Engine* ai_engine = nullptr);
  ~Manager();  // Close
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Sets the folder for the manager and every loaded sandbox.
  void SetUploadDir(std::string dir);
  // Hands the bus to every loaded sandbox and to those loaded later.
  void SetEventBus(bus::EventBus* bus);

  // Errors: "failed to ensure plugin directory: %w", "failed to read plugin
  // directory: %w". Logs "[Plugin] Warning: skip directory '%s': %v",
  // "[Plugin] Error loading active plugin '%s': %v" (the id) and "[Plugin]
  // Loaded active plugin '%s' (v%s) successfully." (name and version).
  Error LoadAll();

  // Drops every sandbox (joining its thread) and closes every plugin
  // database; answers the latter's error (none).
  Error Close();

  // Every manifest found, enabled or not, sorted by id in byte order.
  std::vector<Manifest> GetLoadedPlugins() const;
  // "plugin '%s' not loaded or disabled" when no sandbox runs under the id.
  Result<SandboxHealth> GetPluginHealth(const std::string& id) const;
  // The manifest's enabled flag; false for an unknown id.
  bool IsPluginActive(const std::string& id) const;
  Result<js::HostValue> CallAdminAction(const std::string& id, const std::string& action,
                                        js::MapPtr payload);
  // The loaded sandbox, if any (for hook dispatch and tools).
  std::shared_ptr<Sandbox> GetSandbox(const std::string& id) const;

  StorageManager& storage_manager() { return storage_; }
  const std::string& plugin_dir() const { return plugin_dir_; }

 private:
  const std::string plugin_dir_;
  db::DB* const db_;
  ai::Engine* const ai_engine_;
  StorageManager storage_;

  mutable std::shared_mutex mu_;
  bus::EventBus* event_bus_ = nullptr;                         // guarded by mu_
  std::string upload_dir_ = "data/uploads";                    // guarded by mu_
  std::map<std::string, Manifest> manifests_;                  // guarded by mu_
  std::map<std::string, std::shared_ptr<Sandbox>> sandboxes_;  // guarded by mu_
};

}  // namespace nabix::plugin
