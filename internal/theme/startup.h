// Start-up's theme activation with its fallback chain (package `theme`).
//
// The configured theme is option `active_theme` ("default" when empty):
//   1. When it names a folder of `themes_dir` (a single folder name, tested
//      before the disk is looked at), it is activated; a failure logs
//      "[Theme] Warning: Failed to activate configured theme '%s': %v".
//      Otherwise "[Theme] Warning: Configured theme '%s' does not exist in
//      '%s'" (name, themes_dir).
//   2. Then "default", unless that was the configured name: success logs
//      "[Theme] Self-healing: Successfully fell back to 'default' theme".
//   3. Then every other folder in ascending name order: the first success
//      logs "[Theme] Self-healing: Successfully fell back to available theme
//      '%s'".
//   4. Nothing loads, or the folder cannot be listed: "no valid theme found
//      in '%s'" (themes_dir), which start-up reports as fatal.
// A fallback's activation writes `active_theme` itself, so the option then
// names the theme that serves.
//
// Runs once on the start-up thread.
#pragma once

#include <memory>
#include <string>

#include "internal/theme/engine.h"

namespace nabix::theme {

Result<std::unique_ptr<Manager>> StartManager(const std::string& themes_dir, db::DB* database,
                                              options::Store* store, bus::EventBus* bus);

}  // namespace nabix::theme
