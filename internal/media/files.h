// File steps shared by the optimiser's in-place operations: reading whole
// files, the backup copy and the replacement through a temporary file.
// Error texts read like the system's file errors ("open <path>: permission
// denied"). Safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/media/optimizer.h"
#include "internal/platform/errors/errors.h"

namespace nabix::media::files {

// "<op> <path>: <reason>", the reason in lower case ("no such file or
// directory").
Error PathError(std::string_view op, std::string_view path, int err_no);

// The extension of the file name's last "." ("" when the name has none), as
// spelled.
std::string Extension(std::string_view path);

// size < kib × 1024, without overflow.
bool BelowKiB(int64_t size, int64_t kib);

Result<std::string> ReadAll(const std::string& path);
// The rest of an open descriptor; `path` names it in errors.
Result<std::string> ReadFD(int fd, const std::string& path);

// The suffix of a backup copy: opts.backup_suffix, or ".original" when it
// is empty or could name another folder ("/", "\", NUL, a ".." element).
std::string BackupSuffix(const OptimizerOptions& opts);

// True for the backup policies that keep a copy of the first original.
bool KeepsBackup(const OptimizerOptions& opts);

// With a backup policy that keeps one, first writes `original` to the
// backup path (path less `ext`, the suffix, `backup_ext`) unless something
// is there already; then replaces `path` by `bytes` through a temporary
// file of a unique name in the same folder, flushed before the rename. The
// file is left as it was on any failure: "write backup file failed: %w",
// "write temp optimized file failed: %w", "replace original file failed:
// %w".
Error ReplaceWithBackup(const std::string& path, std::string_view original, std::string_view bytes,
                        const OptimizerOptions& opts, std::string_view backup_ext);

// Writes `bytes` to a new file at `path` (0644) through a temporary file;
// fails when something is already there.
Error WriteNew(const std::string& path, std::string_view bytes);

}  // namespace nabix::media::files
