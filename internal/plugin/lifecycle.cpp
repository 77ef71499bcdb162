// Loading, enabling, disabling, uninstalling and reloading plugins, each
// under the manager's lock; what a teardown waits for comes after it.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>

#include "internal/compiler/tiptap.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/plugin/manager.h"
#include "internal/scheduler/scheduler.h"

namespace nabix::plugin {

namespace fs = std::filesystem;

namespace {

// The shared empty list lets a manifest without `dependencies` be answered by reference too. The
// reference lasts as long as `m` does.
const std::vector<std::string>& DependenciesOf(const Manifest& m) {
  static const std::vector<std::string> none;
  return m.dependencies ? *m.dependencies : none;
}

// Joined to the working folder when relative, then cleaned ("a/../b/" is
// "<cwd>/b").
Result<std::string> AbsolutePath(const std::string& path) {
  // An absolute path needs no working folder, so a failing lookup of it can only affect relative
  // paths.
  if (!path.empty() && path.front() == '/') return text::CleanPath(path);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return errors::Errorf("getwd: {}", ec.message());
  return text::CleanPath(cwd.string() + "/" + path);
}

}  // namespace

Result<std::vector<std::string>> DependencyOrder(const std::vector<const Manifest*>& enabled) {
  std::map<std::string, int> in_degree;
  // The map doubles as the set of enabled ids. It is filled completely before the next loop tests
  // dependencies against it, because a plugin may name one that comes later in `enabled`.
  for (const Manifest* m : enabled) in_degree[m->id] = 0;
  std::map<std::string, std::vector<std::string>> dependents;
  for (const Manifest* m : enabled) {
    for (const std::string& dep : DependenciesOf(*m)) {
      if (!in_degree.contains(dep)) {
        return errors::Errorf("plugin '{}' requires missing dependency '{}'", m->id, dep);
      }
      // Each entry adds one edge and one to the count, so a dependency listed twice still
      // balances: with b naming a twice, b starts at 2, a's list holds b twice, and taking a off
      // the queue brings b to 0.
      dependents[dep].push_back(m->id);
      ++in_degree[m->id];
    }
  }
  std::deque<std::string> queue;
  for (const Manifest* m : enabled) {
    if (in_degree[m->id] == 0) queue.push_back(m->id);
  }
  std::vector<std::string> order;
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    for (const std::string& dependent : dependents[id]) {
      if (--in_degree[dependent] == 0) queue.push_back(dependent);
    }
    order.push_back(std::move(id));
  }
  // Plugins on a cycle, or behind one, never drop to zero and so never enter `order`. With a
  // needing b, b needing a and c free, `order` holds 1 id of 3.
  if (order.size() < in_degree.size()) {
    return errors::New("circular dependency detected in plugins");
  }
  return order;
}

Error Manager::LoadAll() {
  Released released;
  WriteLock lock(*this);
  // Nothing has been changed until the root is made and listed, so a failure of either leaves the
  // plugins loaded before running.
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
    // Symbolic links are followed, so a link to a folder counts as a plugin folder. An entry whose
    // type cannot be read answers false and is passed over.
    if (entry.is_directory(type_ec)) folders.push_back(entry.path().filename().string());
  }
  std::sort(folders.begin(), folders.end());  // the iterator's order is unspecified

  std::map<std::string, Manifest> found;
  std::map<std::string, std::string> folder_of;
  std::vector<std::string> order;  // ids in the order of their winning folder
  for (const std::string& folder : folders) {
    auto manifest = LoadManifest(plugin_dir_ + "/" + folder);
    if (!manifest.ok()) {
      log::Printf("[Plugin] Warning: skip directory '{}': {}\n", folder, manifest.error());
      continue;
    }
    const std::string id = manifest->id;
    if (auto earlier = folder_of.find(id); earlier != folder_of.end()) {
      // The winner reads the other's private database and storage.
      log::Printf(
          "[Plugin] Warning: folders '{}' and '{}' both declare plugin id '{}'; using '{}'\n",
          earlier->second, folder, id, folder);
    }
    folder_of[id] = folder;
    // The id moves to the place of its winning folder. With folders a (id x), b (id y) and c (id
    // x), `order` ends as y, x and `found` holds c's manifest for x.
    std::erase(order, id);
    order.push_back(id);
    found[id] = std::move(*manifest);
  }

  PluginStates states = LoadPluginStates(db_);
  bool added = false;
  for (const auto& [id, m] : found) {
    // Inserts only ids without a saved state, so a plugin switched off earlier stays off. The
    // write is skipped when no id was new.
    if (states.try_emplace(id, true).second) added = true;
  }
  plugin_states_ = std::move(states);
  if (added) SaveStates("default plugin states");

  // The old renderers stay in the compiler until the new plugins have
  // registered theirs; the types left over then go.
  std::map<std::string, std::string> old_renderers;  // type -> plugin id
  // Taken before the teardowns below, which erase these entries from block_renderers_by_plugin_.
  for (const auto& [id, types] : block_renderers_by_plugin_) {
    for (const std::string& type : types) old_renderers[type] = id;
  }
  std::vector<std::string> loaded;
  // The ids are copied first because Teardown erases from sandboxes_, which would invalidate the
  // iterator of a loop over it.
  for (const auto& [id, sandbox] : sandboxes_) loaded.push_back(id);
  for (const std::string& id : loaded) {
    Teardown(id, released, /*announce=*/true, /*keep_renderers=*/true);
  }
  // Compares the old types with those registered at the moment of the call, so it has to run after
  // the last Instantiate. When dependency resolution fails nothing has been registered, and the
  // old types all go.
  auto drop_old_renderers = [&] {
    std::set<std::string> current;
    for (const auto& [id, types] : block_renderers_by_plugin_) {
      current.insert(types.begin(), types.end());
    }
    for (const auto& [type, id] : old_renderers) {
      if (current.contains(type)) continue;
      compiler_->UnregisterBlockRenderer(type);
      log::Printf("[Plugin:{}] Unregistered custom block renderer for '{}'\n", id, type);
    }
  };
  manifests_ = std::move(found);
  for (const auto& [id, m] : manifests_) storage_.Revive(id);  // settings of disabled ones too
  load_errors_.clear();
  std::vector<const Manifest*> enabled;
  for (const std::string& id : order) {
    Manifest& m = manifests_[id];
    // The saved state overrides what the manifest itself says in either flag. The pointers
    // collected in `enabled` stay valid while the load runs, since std::map entries do not move
    // and none is added or erased.
    m.enabled = m.is_active = plugin_states_[id];
    if (m.enabled) enabled.push_back(&m);
  }

  auto load_order = DependencyOrder(enabled);
  if (!load_order.ok()) {
    Error err = errors::Wrap("active plugin dependency resolution failed: %w", load_order.error());
    // Every enabled plugin gets the same text, including those that have no part in the missing
    // dependency or the cycle, because none of them is started.
    for (const Manifest* m : enabled) load_errors_[m->id] = err.message();
    drop_old_renderers();
    // Released before Finish, which waits for the event workers to drain. Holding mu_ through that
    // wait would block the other writers, and readers would keep seeing the old tables.
    lock.Release();
    Finish(released);
    return err;
  }
  for (const std::string& id : *load_order) {
    const Manifest& m = manifests_[id];
    // The order only guarantees that dependencies are tried first: a plugin whose dependency
    // failed here is still started.
    if (Error err = Instantiate(m)) {
      log::Printf("[Plugin] Error loading active plugin '{}': {}\n", id, err);
      load_errors_[id] = err.message();
      continue;
    }
    log::Printf("[Plugin] Loaded active plugin '{}' (v{}) successfully.\n", m.name, m.version);
  }
  drop_old_renderers();
  // Comes after the loop above, so the cron jobs are registered before the scheduler begins to run
  // them. A scheduler handed in through SetScheduler is not started here.
  if (owns_scheduler_) own_scheduler_->Start();
  lock.Release();
  Finish(released);
  return {};
}

Error Manager::Reload() { return LoadAll(); }

// Builds the sandbox first and enters it in the tables only on success, so a failure leaves no
// worker, renderer or job to take back. The steps after that are what Teardown undoes. Callers set
// the enabled flag themselves.
Error Manager::Instantiate(const Manifest& manifest) {
  storage_.Revive(manifest.id);  // a plugin installed again under an uninstalled id
  SandboxOptions options = sandbox_options_;
  // Ties the scripts to the manager's current stop context, through which Close ends runs that
  // outlast its deadline.
  options.stop = stop_;
  auto sandbox = NewSandbox(manifest, db_, ai_engine_, &storage_, upload_dir_, std::move(options));
  if (!sandbox.ok()) return sandbox.error();
  std::shared_ptr<Sandbox> sb = std::move(*sandbox);
  if (event_bus_) sb->SetEventBus(event_bus_);
  sandboxes_[manifest.id] = sb;
  StartEventWorker(manifest, sb);
  RegisterBlockRenderers(manifest.id, sb);
  RegisterCronJobs(manifest, sb);
  return {};
}

// Each step looks the plugin up and does nothing when it is absent, so this also works for a
// plugin that is enabled but not loaded. It does not touch the enabled flag or the saved state,
// which MarkEnabled changes.
void Manager::Teardown(const std::string& id, Released& released, bool announce,
                       bool keep_renderers) {
  if (auto it = event_workers_.find(id); it != event_workers_.end()) {
    // The allowance counts from this request, not from the join in Finish. The workers of several
    // plugins torn down together therefore drain side by side rather than one allowance after
    // another.
    it->second->RequestStop(ctx::Clock::now() + kDrainAllowance);
    released.workers.push_back(std::move(it->second));
    event_workers_.erase(it);
  }
  if (sched_) sched_->RemoveByOwner("plugin:" + id);
  if (auto it = block_renderers_by_plugin_.find(id); it != block_renderers_by_plugin_.end()) {
    for (const std::string& type : it->second) {
      // The compiler keeps its renderer, and through it the old sandbox, until LoadAll replaces or
      // removes it. Only the manager's own record of the type goes here.
      if (keep_renderers) continue;
      compiler_->UnregisterBlockRenderer(type);
      if (announce) {
        log::Printf("[Plugin:{}] Unregistered custom block renderer for '{}'\n", id, type);
      }
    }
    block_renderers_by_plugin_.erase(it);
  }
  if (auto it = sandboxes_.find(id); it != sandboxes_.end()) {
    // Moved out instead of destroyed: dropping the last reference joins the plugin's thread, which
    // must not happen under mu_.
    released.sandboxes.push_back(std::move(it->second));
    sandboxes_.erase(it);
  }
  load_errors_.erase(id);
}

// Walks the dependency lists backwards from `id`. With b needing a and c needing b, asking for a
// gives b, c; if b is disabled, neither is found through it. `seen` starts with `id`, so a cycle
// cannot list the plugin itself or loop forever.
std::vector<std::string> Manager::Dependents(const std::string& id) const {
  std::vector<std::string> out;
  std::set<std::string> seen{id};
  std::deque<std::string> queue{id};
  while (!queue.empty()) {
    const std::string visiting = queue.front();
    queue.pop_front();
    for (const auto& [other, m] : manifests_) {
      if (!m.enabled || seen.contains(other)) continue;
      const auto& deps = DependenciesOf(m);
      if (std::find(deps.begin(), deps.end(), visiting) == deps.end()) continue;
      seen.insert(other);
      out.push_back(other);
      queue.push_back(other);
    }
  }
  return out;
}

// Recurses before it instantiates, so the deepest dependency starts first: with a needing b and b
// needing c, enabling a fills `cascade` with c, b. `visiting` is the path from the requested
// plugin down to here. A dependency is marked enabled only after its sandbox started.
Error Manager::EnableDependencies(const std::string& id, std::vector<std::string>& visiting,
                                  std::vector<std::string>& cascade) {
  // Copied: enabling a dependency changes manifests_ entries, not the map.
  const std::vector<std::string> deps = DependenciesOf(manifests_.at(id));
  for (const std::string& dep : deps) {
    auto it = manifests_.find(dep);
    if (it == manifests_.end()) {
      return errors::Errorf("无法启用插件 '{}'：缺失必要的前置依赖插件 '{}'", id, dep);
    }
    if (it->second.enabled) continue;
    // Only ids on the current path count as a cycle. A dependency shared by two branches is
    // already enabled when the second one reaches it, and the test above passes over it.
    if (std::find(visiting.begin(), visiting.end(), dep) != visiting.end()) {
      return errors::New("circular dependency detected in plugins");
    }
    visiting.push_back(dep);
    if (Error err = EnableDependencies(dep, visiting, cascade)) return err;
    if (Error err = Instantiate(it->second)) {
      return errors::Wrapf(err, "级联启用前置依赖 '{}' 失败: %w", dep);
    }
    visiting.pop_back();
    MarkEnabled(dep, true);
    cascade.push_back(dep);
    log::Printf("[Plugin] 级联启用前置依赖插件: '{}'\n", dep);
  }
  return {};
}

Result<std::vector<std::string>> Manager::EnablePlugin(const std::string& id) {
  WriteLock lock(*this);
  auto it = manifests_.find(id);
  if (it == manifests_.end()) return errors::Errorf("插件 '{}' 不存在", id);
  // This also covers an enabled plugin whose script failed at load: it is not tried again here.
  // Disabling it first, or a reload, makes it start anew.
  if (it->second.enabled) return std::vector<std::string>{};
  std::vector<std::string> visiting{id};
  std::vector<std::string> cascade;
  Error err = EnableDependencies(id, visiting, cascade);
  for (const std::string& dep : cascade) load_errors_.erase(dep);  // loaded now
  if (!err) {
    if (Error start = Instantiate(it->second)) {
      err = errors::Wrapf(start, "启用插件 '{}' 失败: %w", id);
    }
  }
  // The plugin list shows why the plugin stays off.
  if (err) {
    load_errors_[id] = err.message();
    return err;
  }
  load_errors_.erase(id);
  MarkEnabled(id, true);
  SaveStates("plugin states after enable");
  log::Printf("[Plugin] 插件 '{}' 已成功启用。\n", id);
  return cascade;
}

Result<std::vector<std::string>> Manager::DisablePlugin(const std::string& id) {
  Released released;
  WriteLock lock(*this);
  auto it = manifests_.find(id);
  if (it == manifests_.end()) return errors::Errorf("插件 '{}' 不存在", id);
  if (!it->second.enabled) return std::vector<std::string>{};
  // Collected before anything is marked disabled, because the walk follows enabled plugins only; a
  // dependent switched off too early would hide those behind it.
  std::vector<std::string> dependents = Dependents(id);
  for (const std::string& dep : dependents) {
    Teardown(dep, released);
    MarkEnabled(dep, false);
    log::Printf("[Plugin] 级联停用下游依赖插件: '{}'\n", dep);
  }
  Teardown(id, released);
  MarkEnabled(id, false);
  SaveStates("plugin states after disable");
  log::Printf("[Plugin] 插件 '{}' 已成功停用。\n", id);
  lock.Release();
  Finish(released);
  return dependents;
}

Result<Manager::Toggled> Manager::TogglePlugin(const std::string& id) {
  bool enabled = false;
  {
    // The block drops the snapshot before the operation starts. Held longer, its shared pointers
    // would keep the sandbox alive past the Finish that is meant to release it.
    auto view = this->view();
    auto it = view->manifests.find(id);
    if (it == view->manifests.end()) return errors::Errorf("插件 '{}' 不存在", id);
    enabled = it->second.enabled;
  }
  auto cascaded = enabled ? DisablePlugin(id) : EnablePlugin(id);
  if (!cascaded.ok()) return cascaded.error();
  // The answer holds even if another thread got there first: disabling a plugin that is already
  // off succeeds with an empty list, and so does enabling one that is on.
  return Toggled{.enabled = !enabled, .cascaded = std::move(*cascaded)};
}

Result<std::vector<std::string>> Manager::UninstallPlugin(const std::string& id) {
  // Checked first because the id becomes part of the paths removed below.
  if (!ValidPluginID(id)) return errors::Errorf("无效的插件 ID: {}", id);
  // Declared before the lock, so it is destroyed after it. On the error returns below, mu_ is free
  // before the last references to the sandboxes go.
  Released released;
  WriteLock lock(*this);
  auto it = manifests_.find(id);
  if (it == manifests_.end()) return errors::Errorf("插件 '{}' 不存在", id);
  std::vector<std::string> dependents = Dependents(id);
  for (const std::string& dep : dependents) {
    Teardown(dep, released);
    MarkEnabled(dep, false);
    log::Printf("[Plugin] 卸载前级联停用下游依赖插件: '{}'\n", dep);
  }
  Teardown(id, released);
  // A call of the plugin still running can no longer bring its database back.
  if (Error err = storage_.Retire(id)) {
    log::Printf("[Plugin] Warning: failed to close plugin DB for '{}': {}\n", id, err);
  }

  auto root = AbsolutePath(plugin_dir_);
  if (!root.ok()) return errors::Wrap("解析插件根目录失败: %w", root.error());
  const std::string& directory = it->second.directory;
  auto folder = AbsolutePath(directory.empty() ? plugin_dir_ + "/" + id : directory);
  if (!folder.ok()) return errors::Wrap("解析插件目录失败: %w", folder.error());
  // Ends in exactly one slash, so the test compares whole folder names. For the root
  // "/srv/plugins", both "/srv/plugins-old/x" and the root itself are refused. The root "/" stays
  // "/" instead of becoming "//".
  std::string prefix = *root;
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  if (!folder->starts_with(prefix)) {
    return errors::Errorf("拒绝删除越界插件目录: {}", *folder);
  }
  std::error_code ec;
  // A folder that is already gone is no error, so the plugin can still be uninstalled.
  fs::remove_all(*folder, ec);  // a symbolic link goes as a link; its target stays
  if (ec) {
    return errors::Wrap("删除插件目录失败: %w",
                        errors::Errorf("unlinkat {}: {}", *folder, ec.message()));
  }
  // The private database lives in the folder named by the id, which need
  // not be the one the plugin was read from: it goes too, unless another
  // plugin was read from it, which keeps all but this plugin's files.
  if (auto by_id = AbsolutePath(plugin_dir_ + "/" + id); by_id.ok() && *by_id != *folder) {
    // For id x read from folder foo, `by_id` is the root's folder x. If plugin y was read from
    // there, only x's database files are removed from it; otherwise the whole folder goes.
    const bool other_plugins =
        std::any_of(manifests_.begin(), manifests_.end(), [&](const auto& e) {
          auto dir = AbsolutePath(e.second.directory);
          return e.first != id && dir.ok() && *dir == *by_id;
        });
    if (!other_plugins) {
      fs::remove_all(*by_id, ec);
    } else {
      // SQLite keeps its rollback journal, write-ahead log and shared-memory index beside the
      // database under these suffixes, so they are removed along with the main file.
      for (const char* suffix : {".db", ".db-journal", ".db-wal", ".db-shm"}) {
        fs::remove(*by_id + "/" + id + suffix, ec);
      }
    }
    if (ec) {
      return errors::Wrap("删除插件目录失败: %w",
                          errors::Errorf("unlinkat {}: {}", *by_id, ec.message()));
    }
  }
  // Erased only now because `directory` above refers into this entry.
  manifests_.erase(it);
  // With no saved state left, LoadAll takes the id for a new one if its folder comes back, and
  // enables it.
  plugin_states_.erase(id);
  SaveStates("plugin states after uninstall");
  log::Printf("[Plugin] 插件 '{}' 已成功卸载。\n", id);
  lock.Release();
  Finish(released);
  return dependents;
}

}  // namespace nabix::plugin
