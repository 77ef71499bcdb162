// The archive work of theme and plugin packages: safe unpacking of a
// package zip and folder backups.
// Namespace nabix::updater. Thread-safe: no state between calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/updater/service.h"

namespace nabix::updater {

// Unpacks `zip_path` over `target` (see packages.cpp for the rules);
// `skip`, when set, is asked for each entry's path relative to the root.
Error ExtractSafePackageZip(const std::string& zip_path, const std::string& target,
                            std::string_view root_marker,
                            const std::function<bool(std::string_view)>& skip,
                            int64_t max_bytes = kMaxExtractedPackageBytes);
// Copies `source` (when it exists) to `backup`, links as links.
Error BackupDirIfExists(const std::string& source, const std::string& backup);

}  // namespace nabix::updater
