/*
 * Reads whole files and puts new contents in place so that whoever opens the target path finds
 * either the old bytes or the complete new ones. Both writers first call WriteTemp, which makes
 * and flushes a sibling file, and then rename it; staying in one folder keeps the rename within
 * one file system. ReplaceWithBackup settles the backup before it touches the target, while
 * WriteNew refuses an occupied path. No state is held between calls, and a temporary file is
 * unlinked when a later step fails.
 */
#include "internal/media/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/core.h>

namespace nabix::media::files {
namespace {

// Lowers the first letter unless the second is a capital too, so "No such file" becomes "no such
// file" while a text opening with an acronym keeps its case.
std::string Reason(int err_no) {
  std::string s = std::strerror(err_no);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

bool WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal that arrives before any byte is written is no failure. A short write is handled
      // below by dropping the bytes taken and looping for the rest.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `bytes` to a fresh "<target>.opt.XXXXXX" beside `target`, 0644,
// flushed to disk; gives its name, or the error.
Result<std::string> WriteTemp(const std::string& target, std::string_view bytes) {
  std::string name = target + ".opt.XXXXXX";
  const int fd = ::mkstemp(name.data());
  // mkstemp works on `name` in place, so the error text spells the pattern anew.
  if (fd < 0) return PathError("open", target + ".opt.XXXXXX", errno);
  // mkstemp creates the file readable by its owner only, hence the fchmod. fsync comes last, so
  // contents and mode are both flushed before a caller renames the file.
  const bool ok = WriteFully(fd, bytes) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  // Saved here because close may overwrite errno. A failing close is reported only when the
  // earlier steps succeeded; otherwise the first error wins.
  const int write_errno = errno;
  if (::close(fd) != 0 && ok) {
    const int close_errno = errno;
    ::unlink(name.c_str());
    return PathError("close", name, close_errno);
  }
  if (!ok) {
    ::unlink(name.c_str());
    return PathError("write", name, write_errno);
  }
  return name;
}

// Moves `from` to `to` only when nothing is at `to`.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails the same way on EEXIST.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int err_no) {
  return errors::New(fmt::format("{} {}: {}", op, path, Reason(err_no)));
}

std::string Extension(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  // Cutting at the last slash first keeps a dot in a folder name out: "a.b/c" gives "", and
  // "a/b.tar.gz" gives ".gz".
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

bool BelowKiB(int64_t size, int64_t kib) {
  // Beyond this limit kib × 1024 exceeds the largest int64_t, so every possible size is below it.
  if (kib > std::numeric_limits<int64_t>::max() / 1024) return true;
  return size < kib * 1024;
}

Result<std::string> ReadAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  Result<std::string> out = ReadFD(fd, path);
  ::close(fd);
  return out;
}

Result<std::string> ReadFD(int fd, const std::string& path) {
  std::string out;
  struct stat st;
  // The size is only a hint for the reservation; the loop reads until end of file, so a file that
  // grows or reports 0 is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string BackupSuffix(const OptimizerOptions& opts) {
  const std::string& s = opts.backup_suffix;
  // The length 3 is spelled out because a view made from the bare literal would end before the
  // NUL.
  if (s.empty() || s == ".." ||
      s.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return ".original";
  }
  return s;
}

bool KeepsBackup(const OptimizerOptions& opts) {
  return opts.backup_policy == "backup_original" || opts.backup_policy == "custom";
}

Error ReplaceWithBackup(const std::string& path, std::string_view original, std::string_view bytes,
                        const OptimizerOptions& opts, std::string_view backup_ext) {
  if (KeepsBackup(opts)) {
    const std::string ext = Extension(path);
    // With an empty suffix option and `backup_ext` ".png", "a/photo.png" is backed up as
    // "a/photo.original.png".
    const std::string backup =
        path.substr(0, path.size() - ext.size()) + BackupSuffix(opts) + std::string(backup_ext);
    struct stat st;
    // lstat does not follow links, so even a dangling symlink counts as an existing backup and is
    // left alone.
    if (::lstat(backup.c_str(), &st) != 0) {
      Result<std::string> temp = WriteTemp(backup, original);
      if (!temp.ok()) return errors::Wrap("write backup file failed: %w", temp.error());
      const int err = RenameNoReplace(*temp, backup);
      if (err != 0) {
        ::unlink(temp->c_str());
        // Another run put the first original there meanwhile: keep it.
        if (err != EEXIST) {
          return errors::Wrap("write backup file failed: %w", PathError("rename", backup, err));
        }
      }
    }
  }
  Result<std::string> temp = WriteTemp(path, bytes);
  if (!temp.ok()) return errors::Wrap("write temp optimized file failed: %w", temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp->c_str());
    return errors::Wrap("replace original file failed: %w",
                        errors::New(fmt::format("rename {} {}: {}", *temp, path, Reason(err))));
  }
  return {};
}

Error WriteNew(const std::string& path, std::string_view bytes) {
  Result<std::string> temp = WriteTemp(path, bytes);
  if (!temp.ok()) return temp.error();
  // The check for an existing file is part of the move itself, so a file that appears while the
  // temporary one is being written is not overwritten.
  const int err = RenameNoReplace(*temp, path);
  if (err != 0) {
    ::unlink(temp->c_str());
    return PathError("rename", path, err);
  }
  return {};
}

}  // namespace nabix::media::files
