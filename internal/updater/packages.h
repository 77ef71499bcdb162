// The archive work of theme and plugin packages: safe unpacking of a
// package zip and folder backups.
// Namespace nabix::updater. Thread-safe: no state between calls; two calls
// on the same folder must not run together (the Service's update lock
// keeps installs apart).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/updater/service.h"

namespace nabix::updater {

// Unpacks `zip_path` over `target`; files already there that the package
// does not hold stay. The archive is read three times:
//   1. every entry is counted (more than kMaxPackageEntries: "zip package
//      contains too many entries") and the package root found on cleaned
//      names: `root_marker` at the archive's root means no prefix, else
//      exactly one distinct top folder is the prefix "<folder>/";
//   2. each entry, by its stored name with backslashes as slashes: a
//      symbolic link fails the whole package ("zip package contains
//      disallowed symlink"); names outside the prefix are skipped, the
//      prefix and one leading "/" removed; "" and "." skipped; ".."
//      anywhere fails ("unsafe zip entry path: %s"); `skip`, when set, is
//      asked for the relative path; the data of the files left is counted:
//      more than `max_bytes` in all fails with "extracted package exceeds
//      maximum allowed size". Nothing is written before this pass ends;
//   3. the entries of pass 2 are written: a path outside `target`, or
//      through a symbolic link already inside it, fails ("zip slip
//      detected: %s").
// Folders are made 0755, files created or truncated 0644 without
// following a link, each streamed to disk. Not a zip: "invalid zip package:
// %w". Other failures of the file system or the archive are returned as
// they are. A failure in pass 3 leaves what was written so far.
Error ExtractSafePackageZip(const std::string& zip_path, const std::string& target,
                            std::string_view root_marker,
                            const std::function<bool(std::string_view)>& skip,
                            int64_t max_bytes = kMaxExtractedPackageBytes);

// Copies the folder `source` (when it exists; following it when it is a
// link) to `backup`: folders 0755, files with their own permission bits,
// symbolic links as links, never followed; other kinds of file are left
// out. The first error stops the copy and is returned. `source` that is
// not a folder fails.
Error BackupDirIfExists(const std::string& source, const std::string& backup);

// The skip filters, on a path relative to the package root.
// Theme: ".snapshots" or anything under it (exact case).
bool IsThemeSnapshotPath(std::string_view rel);
// Plugin: ends with ".db", ".db-journal", ".db-wal" or ".db-shm", in any
// case: the private database and its journals (a package's own would be
// rolled into the database when it next opens).
bool IsPluginDatabasePath(std::string_view rel);

// The product id rule: 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool ValidProductID(std::string_view id);

}  // namespace nabix::updater
