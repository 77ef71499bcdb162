/*
 * Tries themes in a fixed order and returns the first Manager that loads. A failure in NewManager
 * is not returned but moves the search on, and one general error is left for when none load. Names
 * are tested to be folders before NewManager gets them, by IsThemeFolder or by the directory scan.
 */
#include "internal/theme/startup.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/platform/log/log.h"

namespace nabix::theme {

namespace {

namespace fs = std::filesystem;

// A refused name is treated as missing, so "../../etc" is never examined.
bool IsThemeFolder(const std::string& themes_dir, const std::string& name) {
  // The explicit length 3 keeps the NUL in the searched set; a plain literal would end before it.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return false;
  }
  std::error_code ec;
  // With `ec` given, a path that is missing or cannot be examined yields false instead of
  // throwing.
  return fs::is_directory(fs::path(themes_dir) / name, ec);
}

}  // namespace

Result<std::unique_ptr<Manager>> StartManager(const std::string& themes_dir, db::DB* database,
                                              options::Store* store, bus::EventBus* bus) {
  std::string name = store != nullptr ? store->GetString("active_theme") : "";
  if (name.empty()) name = "default";
  if (IsThemeFolder(themes_dir, name)) {
    auto mgr = NewManager(themes_dir, name, database, store, bus);
    if (mgr.ok()) return mgr;
    log::Printf("[Theme] Warning: Failed to activate configured theme '{}': {}\n", name,
                mgr.error());
  } else {
    log::Printf("[Theme] Warning: Configured theme '{}' does not exist in '{}'\n", name,
                themes_dir);
  }
  if (name != "default" && IsThemeFolder(themes_dir, "default")) {
    auto mgr = NewManager(themes_dir, "default", database, store, bus);
    if (mgr.ok()) {
      log::Print("[Theme] Self-healing: Successfully fell back to 'default' theme\n");
      return mgr;
    }
  }
  const Error none = errors::New("no valid theme found in '" + themes_dir + "'");
  std::error_code ec;
  fs::directory_iterator it(themes_dir, ec);
  if (ec) return none;
  std::vector<std::string> names;
  for (const auto& entry : it) {
    std::error_code dec;
    if (entry.is_directory(dec)) names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the choice repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& other : names) {
    // Both were settled above: with "blue" configured and folders aqua, blue and default, only
    // aqua is tried here.
    if (other == name || other == "default") continue;
    auto mgr = NewManager(themes_dir, other, database, store, bus);
    if (mgr.ok()) {
      log::Printf("[Theme] Self-healing: Successfully fell back to available theme '{}'\n", other);
      return mgr;
    }
  }
  return none;
}

}  // namespace nabix::theme
