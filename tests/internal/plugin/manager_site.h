// A site for the manager's tests: a plugins root, a database with the
// options store over it, a compiler and a scheduler of the test's own, and
// the manager built on them the way start-up builds it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/compiler/tiptap.h"
#include "internal/database/db.h"
#include "internal/options/store.h"
#include "internal/plugin/manager.h"
#include "internal/scheduler/scheduler.h"
#include "tests/internal/plugin/fixture.h"

namespace nabix::plugin::testing {

// The JSON of a manifest with these dependencies and permissions.
inline std::string ManifestWith(const std::string& id, const std::vector<std::string>& deps = {},
                                const std::string& extra = "") {
  std::string text = R"({"id":")" + id + R"(","name":"Plugin )" + id + R"(","version":"1.0")";
  if (!deps.empty()) {
    text += R"(,"dependencies":[)";
    for (size_t i = 0; i < deps.size(); ++i) text += (i ? ",\"" : "\"") + deps[i] + "\"";
    text += "]";
  }
  if (!extra.empty()) text += "," + extra;
  return text + "}";
}

class ManagerSite {
 public:
  ManagerSite() {
    auto database = db::InitDB((root_.base() / "data/cms.db").string());
    if (!database.ok()) {
      ADD_FAILURE() << database.error().message();
      std::abort();
    }
    db_ = std::move(*database);
    auto store = options::NewStore(db_->WriteDB(), db_->ReadDB());
    if (!store.ok()) std::abort();
    store_ = std::move(*store);
  }
  ~ManagerSite() {
    manager_.reset();
    (void)db_->Close();
  }

  PluginsRoot& root() { return root_; }
  db::DB& db() { return *db_; }
  options::Store& store() { return *store_; }
  compiler::Compiler& compiler() { return compiler_; }
  scheduler::Scheduler& jobs() { return jobs_; }

  // A plugin folder with a manifest of that id and dependencies.
  void Plugin(const std::string& id, const std::vector<std::string>& deps = {},
              const std::string& script = "", const std::string& extra = "") {
    root_.Write(id, ManifestWith(id, deps, extra), script);
  }

  // The manager, made on first use with the shared scheduler set when
  // `shared_scheduler` says so.
  Manager& manager(bool shared_scheduler = true) {
    if (!manager_) {
      manager_ =
          std::make_unique<Manager>(root_.root(), db_.get(), nullptr, &compiler_, store_.get());
      manager_->SetUploadDir((root_.base() / "uploads").string());
      if (shared_scheduler) manager_->SetScheduler(&jobs_);
    }
    return *manager_;
  }
  void DropManager() { manager_.reset(); }

  // The saved row's JSON text; nullopt when there is none.
  std::optional<std::string> SavedStates() {
    auto row = db_->ReadDB().QueryRow("SELECT value_json FROM options WHERE key = ?",
                                      std::string("plugin_states"));
    if (!row.ok()) return std::nullopt;
    return (*row)[0].AsText();
  }
  void SaveStates(const std::string& json) {
    auto done = db_->WriteDB().Exec(
        "INSERT OR REPLACE INTO options (key, value_json, autoload) VALUES (?, ?, 1)",
        std::string("plugin_states"), json);
    ASSERT_TRUE(done.ok()) << done.error().message();
  }

  // The ids of the loaded plugins (those with a sandbox), in id order.
  std::vector<std::string> Loaded() {
    std::vector<std::string> out;
    for (const Manifest& m : manager().GetLoadedPlugins()) {
      if (manager().GetSandbox(m.id)) out.push_back(m.id);
    }
    return out;
  }
  // The ids whose manifest is enabled, in id order.
  std::vector<std::string> Enabled() {
    std::vector<std::string> out;
    for (const Manifest& m : manager().GetLoadedPlugins()) {
      EXPECT_EQ(m.enabled, m.is_active) << m.id;
      if (m.enabled) out.push_back(m.id);
    }
    return out;
  }

 private:
  PluginsRoot root_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<options::Store> store_;
  compiler::Compiler compiler_;
  // Declared before the manager, which must not outlive it.
  scheduler::Scheduler jobs_;
  std::unique_ptr<Manager> manager_;
};

}  // namespace nabix::plugin::testing
