#include "internal/updater/packages.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "internal/bus/events.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/plugin/manager.h"
#include "internal/plugin/manifest.h"
#include "internal/theme/engine.h"

namespace nabix::updater {
namespace {

namespace fs = std::filesystem;
using SkipFilter = std::function<bool(std::string_view)>;

constexpr size_t kCopyChunk = 64 * 1024;

// "<op> <path>: <reason>", the reason in lower case as the system's other
// file errors read ("open x: no such file or directory").
Error PathError(std::string_view op, std::string_view path, int err_no) {
  std::string reason = std::strerror(err_no);
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return errors::New(fmt::format("{} {}: {}", op, path, reason));
}

Error ZipSlip(std::string_view name) { return errors::Errorf("zip slip detected: {}", name); }

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // 0, or -1 with errno set; a written file's last chance to report.
  int Close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// Writes all of `data`; false with errno set on failure.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool IsLinkAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Creates `path` and its missing parents (0755); links on the way are
// followed, as the path is the installation's own.
Error MakeDirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : PathError("mkdir", path, ENOTDIR);
  }
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (Error err = MakeDirs(std::string(trimmed.substr(0, slash)))) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err_no = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err_no);
  }
  return {};
}

// The cleaned absolute path, joined to the working folder when
// relative.
Result<std::string> AbsolutePath(const std::string& path) {
  if (path.starts_with('/')) return text::CleanPath(path);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return errors::New(fmt::format("getwd: {}", ec.message()));
  return text::CleanPath(cwd.string() + "/" + path);
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The names in the folder open as `dir`, "." and ".." left out, in byte
// order.
Result<std::vector<std::string>> FolderNames(int dir, const std::string& shown) {
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return PathError("open", shown, errno);
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int err_no = errno;
    ::close(copy);
    return PathError("open", shown, err_no);
  }
  ::rewinddir(listing);  // the duplicate shares its offset with `dir`
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err_no = errno;
  ::closedir(listing);
  if (err_no != 0) return PathError("readdirent", shown, err_no);
  std::sort(names.begin(), names.end());
  return names;
}

Fd OpenFolderAt(int dir, const std::string& name) {
  return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string ChildPath(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

// Copies the folder open as `from` into the folder open as `to`, in name
// order, nothing followed. `rel` is the path below the copy's root ("" at
// the root), asked of `skip`; the paths are for messages.
Error CopyFolder(int from, int to, const std::string& rel, const std::string& from_path,
                 const std::string& to_path, const SkipFilter& skip) {
  auto names = FolderNames(from, from_path);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    const std::string child_rel = ChildPath(rel, name);
    if (skip && skip(child_rel)) continue;
    const std::string source = from_path + "/" + name;
    const std::string target = to_path + "/" + name;
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return PathError("lstat", source, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(to, name.c_str(), 0755) != 0 && errno != EEXIST) {
        return PathError("mkdir", target, errno);
      }
      Fd source_dir = OpenFolderAt(from, name);
      if (!source_dir) return PathError("open", source, errno);
      Fd target_dir = OpenFolderAt(to, name);
      if (!target_dir) return PathError("open", target, errno);
      if (Error err =
              CopyFolder(source_dir.get(), target_dir.get(), child_rel, source, target, skip)) {
        return err;
      }
    } else if (S_ISLNK(st.st_mode)) {
      std::string link(static_cast<size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlinkat(from, name.c_str(), link.data(), link.size());
      if (n < 0) return PathError("readlink", source, errno);
      link.resize(static_cast<size_t>(n));
      if (::unlinkat(to, name.c_str(), 0) != 0 && errno != ENOENT) {
        return PathError("remove", target, errno);
      }
      if (::symlinkat(link.c_str(), to, name.c_str()) != 0) {
        return PathError("symlink", target, errno);
      }
    } else if (S_ISREG(st.st_mode)) {
      Fd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!in) return PathError("open", source, errno);
      Fd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      st.st_mode & 0777));
      if (!out) return PathError("open", target, errno);
      std::vector<char> buffer(kCopyChunk);
      for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return PathError("read", source, errno);
        if (n == 0) break;
        if (!WriteAll(out.get(), buffer.data(), static_cast<size_t>(n))) {
          return PathError("write", target, errno);
        }
      }
      if (out.Close() != 0) return PathError("close", target, errno);
    }
    // Sockets, pipes and devices are no part of a theme or plugin.
  }
  return {};
}

// Removes from the folder open as `dir` every entry `skip` does not keep;
// a folder still holding kept entries stays.
Error ClearFolder(int dir, const std::string& rel, const std::string& path,
                  const SkipFilter& skip) {
  auto names = FolderNames(dir, path);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    const std::string child_rel = ChildPath(rel, name);
    if (skip && skip(child_rel)) continue;
    const std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return PathError("lstat", child, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      Fd sub = OpenFolderAt(dir, name);
      if (!sub) return PathError("open", child, errno);
      if (Error err = ClearFolder(sub.get(), child_rel, child, skip)) return err;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY &&
          errno != EEXIST) {
        return PathError("remove", child, errno);
      }
    } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
      return PathError("remove", child, errno);
    }
  }
  return {};
}

// Puts `folder` back as `backup` holds it, leaving what `skip` keeps (the
// installation's own data, which unpacking never writes). Without a backup
// the folder did not exist before and is removed.
Error UndoUnpacking(const std::string& folder, const std::string& backup, const SkipFilter& skip) {
  if (backup.empty()) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return ec ? errors::New(fmt::format("remove {}: {}", folder, ec.message())) : Error();
  }
  Fd target(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target) return PathError("open", folder, errno);
  Fd source(::open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) return PathError("open", backup, errno);
  if (Error err = ClearFolder(target.get(), "", folder, skip)) return err;
  return CopyFolder(source.get(), target.get(), "", backup, folder, skip);
}

// ---- the zip reader ----

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

Error ArchiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return errors::New(text ? text : "unknown archive error");
}

Result<ArchivePtr> OpenZip(const std::string& path) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return errors::New("invalid zip package: out of memory");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), kCopyChunk) < ARCHIVE_WARN) {
    return errors::Wrap("invalid zip package: %w", ArchiveError(a.get()));
  }
  return Result<ArchivePtr>(std::move(a));
}

// libarchive gives a name marked UTF-8 in the thread's locale, and the
// server runs in the C locale, where such a name has no form at all (and
// would be read as ""). While one lives, the thread reads names under
// C.UTF-8; names without the mark pass through as stored either way.
class Utf8Names {
 public:
  Utf8Names() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (utf8_) previous_ = ::uselocale(utf8_);
  }
  ~Utf8Names() {
    if (!utf8_) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = static_cast<locale_t>(0);
};

// The next entry, or null at the end. A warning still gives the entry,
// unless its name could not be read at all.
Result<archive_entry*> NextEntry(struct archive* a) {
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
  if (r < ARCHIVE_WARN) return ArchiveError(a);
  if (archive_entry_pathname(entry) == nullptr) return ArchiveError(a);
  return entry;
}

// The name as stored, with backslashes as slashes.
std::string EntryName(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name ? name : "";
}

std::string Slashed(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// The first pass: counts the entries and answers the package root's prefix
// ("" or "<folder>/").
Result<std::string> FindPackagePrefix(const std::string& zip_path, std::string_view root_marker) {
  auto zip = OpenZip(zip_path);
  if (!zip.ok()) return zip.error();
  int64_t count = 0;
  bool marker_at_root = false;
  std::string top;
  bool several_tops = false;
  for (;;) {
    auto entry = NextEntry(zip->get());
    if (!entry.ok()) return errors::Wrap("invalid zip package: %w", entry.error());
    if (*entry == nullptr) break;
    if (++count > kMaxPackageEntries) return errors::New("zip package contains too many entries");
    if (marker_at_root) continue;
    const std::string clean = text::CleanPath(Slashed(EntryName(*entry)));
    if (clean == root_marker) {
      marker_at_root = true;
      continue;
    }
    const size_t slash = clean.find('/');
    if (slash == std::string::npos) continue;
    const std::string first = clean.substr(0, slash);
    if (first.empty() || first == "..") continue;
    if (top.empty()) {
      top = first;
    } else if (top != first) {
      several_tops = true;
    }
  }
  if (marker_at_root || several_tops || top.empty()) return std::string();
  return top + "/";
}

// Opens (making each when missing) the folders `parts[0, count)` below
// `root`, never through a link: a link on the way is a zip slip of `name`.
Result<Fd> OpenEntryFolder(int root, const std::string& root_path,
                           const std::vector<std::string>& parts, size_t count,
                           const std::string& name) {
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return PathError("open", root_path, errno);
  std::string at = root_path;
  for (size_t i = 0; i < count; ++i) {
    at += "/" + parts[i];
    if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return PathError("mkdir", at, errno);
    }
    Fd next = OpenFolderAt(current.get(), parts[i]);
    if (!next) {
      const int err_no = errno;
      if (IsLinkAt(current.get(), parts[i])) return ZipSlip(name);
      return PathError("open", at, err_no);
    }
    current = std::move(next);
  }
  return Result<Fd>(std::move(current));
}

// The entry's path below the package root, from its stored name with
// backslashes as slashes, or "" when the package does not install it
// (outside the prefix, the root itself, or kept out by `skip`). A symbolic
// link anywhere and ".." anywhere in what is left refuse the package.
Result<std::string> PackagePath(archive_entry* entry, const std::string& name,
                                const std::string& prefix, const SkipFilter& skip) {
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    return errors::New("zip package contains disallowed symlink");
  }
  std::string rel = Slashed(name);
  if (!prefix.empty()) {
    if (!rel.starts_with(prefix)) return std::string();
    rel.erase(0, prefix.size());
  }
  if (rel.starts_with('/')) rel.erase(0, 1);
  if (rel.empty() || rel == ".") return std::string();
  if (rel.find("..") != std::string::npos) {
    return errors::Errorf("unsafe zip entry path: {}", name);
  }
  if (skip && skip(rel)) return std::string();
  return rel;
}

bool IsFolderEntry(archive_entry* entry, const std::string& rel) {
  return archive_entry_filetype(entry) == AE_IFDIR || rel.ends_with('/');
}

// Reads the entry's data, at most `budget` bytes, handing each piece to
// `sink`; answers the bytes read.
Result<int64_t> ReadEntryData(struct archive* a, std::vector<char>& buffer, int64_t budget,
                              const std::function<Error(const char*, size_t)>& sink) {
  int64_t read = 0;
  while (budget > 0) {
    const la_ssize_t n = archive_read_data(
        a, buffer.data(), static_cast<size_t>(std::min<int64_t>(budget, buffer.size())));
    if (n == 0 || n == ARCHIVE_WARN) break;
    if (n < 0) return ArchiveError(a);
    if (Error err = sink(buffer.data(), static_cast<size_t>(n))) return err;
    read += n;
    budget -= n;
  }
  return read;
}

constexpr std::string_view kTooLarge = "extracted package exceeds maximum allowed size";

// The root marker's text is kept up to this size.
constexpr size_t kMaxMarkerBytes = 1024 * 1024;

// What a package holds, found by the two reads before the unpacking, which
// write nothing: every refusal the archive itself gives (not a zip, too many
// entries, a link, "..", more than `max_bytes`) comes before anything
// changes.
struct PackagePlan {
  std::string prefix;  // "" or "<folder>/", as FindPackagePrefix answers
  // With `keep_marker`: the text of the last file the unpacking would write
  // as `root_marker` at the package root; none when it writes none.
  std::optional<std::string> marker;
};

// Calls `visit` with every entry of the zip that the package installs, in
// archive order: the entry, its stored name and its path below the package
// root (PackagePath); `visit` may read the entry's data from `a`.
using EntryVisitor = std::function<Error(struct archive* a, archive_entry* entry,
                                         const std::string& name, const std::string& rel)>;
Error ForEachPackageEntry(const std::string& zip_path, const std::string& prefix,
                          const SkipFilter& skip, const EntryVisitor& visit) {
  auto zip = OpenZip(zip_path);
  if (!zip.ok()) return zip.error();
  struct archive* a = zip->get();
  for (;;) {
    auto next = NextEntry(a);
    if (!next.ok()) return next.error();
    archive_entry* entry = *next;
    if (entry == nullptr) return {};
    const std::string name = EntryName(entry);
    auto rel = PackagePath(entry, name, prefix, skip);
    if (!rel.ok()) return rel.error();
    if (rel->empty()) continue;
    if (Error err = visit(a, entry, name, *rel)) return err;
  }
}

Result<PackagePlan> InspectPackage(const std::string& zip_path, std::string_view root_marker,
                                   const SkipFilter& skip, int64_t max_bytes, bool keep_marker) {
  const Utf8Names utf8_names;
  auto prefix = FindPackagePrefix(zip_path, root_marker);
  if (!prefix.ok()) return prefix.error();
  PackagePlan plan{.prefix = std::move(*prefix)};
  const std::string marker_path = "/" + std::string(root_marker);
  std::vector<char> buffer(kCopyChunk);
  int64_t written = 0;
  Error err = ForEachPackageEntry(
      zip_path, plan.prefix, skip,
      [&](struct archive* a, archive_entry* entry, const std::string&, const std::string& rel) {
        if (IsFolderEntry(entry, rel)) return Error();
        const bool is_marker = keep_marker && text::CleanPath("/" + rel) == marker_path;
        std::string marker_text;
        auto read =
            ReadEntryData(a, buffer, max_bytes + 1 - written, [&](const char* data, size_t n) {
              if (!is_marker) return Error();
              if (marker_text.size() + n > kMaxMarkerBytes) {
                return errors::Errorf(errors::Kind::kInvalid, "{} exceeds {} bytes", root_marker,
                                      kMaxMarkerBytes);
              }
              marker_text.append(data, n);
              return Error();
            });
        if (!read.ok()) return read.error();
        written += *read;
        if (written > max_bytes) return errors::New(std::string(kTooLarge));
        if (is_marker) plan.marker = std::move(marker_text);
        return Error();
      });
  if (err) return err;
  return plan;
}

// Unpacks as `plan` found; `touched` turns true once the target may have
// changed, so a package refused before that needs no undo.
Error UnpackPackage(const std::string& zip_path, const std::string& target, const PackagePlan& plan,
                    const SkipFilter& skip, int64_t max_bytes, bool& touched) {
  const Utf8Names utf8_names;
  touched = true;
  if (Error err = MakeDirs(target)) return err;
  auto absolute = AbsolutePath(target);
  if (!absolute.ok()) return absolute.error();
  const std::string& root = *absolute;
  const std::string inside = root == "/" ? root : root + "/";
  // Held for the whole unpacking, so every entry lands in this folder.
  Fd root_dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_dir) return PathError("open", root, errno);

  std::vector<char> buffer(kCopyChunk);
  int64_t written = 0;
  return ForEachPackageEntry(
      zip_path, plan.prefix, skip,
      [&](struct archive* a, archive_entry* entry, const std::string& name,
          const std::string& rel) -> Error {
        // A join that keeps a leading "//" of `rel` under the root.
        const std::string joined = text::CleanPath(root + "/" + rel);
        if (joined != root && !joined.starts_with(inside)) return ZipSlip(name);
        const std::vector<std::string> parts = SplitPath(
            joined == root ? std::string_view() : std::string_view(joined).substr(inside.size()));

        if (IsFolderEntry(entry, rel)) {
          auto folder = OpenEntryFolder(root_dir.get(), root, parts, parts.size(), name);
          return folder.ok() ? Error() : folder.error();
        }
        if (parts.empty()) return PathError("open", joined, EISDIR);
        auto parent = OpenEntryFolder(root_dir.get(), root, parts, parts.size() - 1, name);
        if (!parent.ok()) return parent.error();
        // Non-blocking so that a pipe left in the folder cannot stall the install.
        Fd file(::openat(parent->get(), parts.back().c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (!file) {
          const int err_no = errno;
          if (IsLinkAt(parent->get(), parts.back())) return ZipSlip(name);
          return PathError("open", joined, err_no);
        }
        struct stat st {};
        if (::fstat(file.get(), &st) != 0) return PathError("stat", joined, errno);
        if (!S_ISREG(st.st_mode)) return PathError("open", joined, EINVAL);

        auto copied =
            ReadEntryData(a, buffer, max_bytes + 1 - written, [&](const char* data, size_t n) {
              return WriteAll(file.get(), data, n) ? Error() : PathError("write", joined, errno);
            });
        if (!copied.ok()) return copied.error();
        written += *copied;
        if (file.Close() != 0) return PathError("close", joined, errno);
        if (written > max_bytes) return errors::New(std::string(kTooLarge));
        return Error();
      });
}

}  // namespace

bool IsThemeSnapshotPath(std::string_view rel) {
  return rel == ".snapshots" || rel.starts_with(".snapshots/");
}

bool IsPluginDatabasePath(std::string_view rel) {
  std::string lower(rel);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return lower.ends_with(".db") || lower.ends_with(".db-journal") || lower.ends_with(".db-wal") ||
         lower.ends_with(".db-shm");
}

bool ValidProductID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Error ExtractSafePackageZip(const std::string& zip_path, const std::string& target,
                            std::string_view root_marker, const SkipFilter& skip,
                            int64_t max_bytes) {
  auto plan = InspectPackage(zip_path, root_marker, skip, max_bytes, false);
  if (!plan.ok()) return plan.error();
  bool touched = false;
  return UnpackPackage(zip_path, target, *plan, skip, max_bytes, touched);
}

Error BackupDirIfExists(const std::string& source, const std::string& backup) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    return errno == ENOENT ? Error() : PathError("stat", source, errno);
  }
  if (!S_ISDIR(st.st_mode)) return PathError("open", source, ENOTDIR);
  if (Error err = MakeDirs(backup)) return err;
  Fd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from) return PathError("open", source, errno);
  Fd to(::open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!to) return PathError("open", backup, errno);
  return CopyFolder(from.get(), to.get(), "", source, backup, nullptr);
}

namespace {

// "<backups>/<kind>/<id>_YYYYMMDD_HHMMSS" in local time; an install in the
// same second gets "_2", "_3", ... so that each backup holds the folder as
// one install found it.
std::string NewBackupFolder(const std::string& backups_dir, std::string_view kind,
                            const std::string& id) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  const std::string base = fmt::format("{}/{}/{}_{}", backups_dir, kind, id, stamp);
  std::string candidate = base;
  struct stat st {};
  for (int n = 2; ::lstat(candidate.c_str(), &st) == 0; ++n) {
    candidate = fmt::format("{}_{}", base, n);
  }
  return candidate;
}

bool FolderExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Backs `folder` up, unpacks `zip_path` over it as `plan` found and, when
// the unpacking fails, puts the folder back as it was.
Error InstallFolder(const std::string& folder, const std::string& backup,
                    const std::string& zip_path, const PackagePlan& plan, const SkipFilter& skip,
                    int64_t max_bytes) {
  const bool existed = FolderExists(folder);
  if (existed) {
    if (Error err = BackupDirIfExists(folder, backup)) return err;
  }
  bool touched = false;
  Error err = UnpackPackage(zip_path, folder, plan, skip, max_bytes, touched);
  if (!err || !touched) return err;
  if (Error undo = UndoUnpacking(folder, existed ? backup : "", skip)) {
    log::Printf("[Updater] Failed to undo the unpacking of {} (backup {}): {}\n", folder,
                existed ? backup : "none", undo);
  }
  return err;
}

// The manifest the package would install, decoded as the plugin manager
// decodes one; its id must be the product id (which also holds it to the
// plugin id rule).
Result<plugin::Manifest> PackageManifest(const PackagePlan& plan, const std::string& id) {
  if (!plan.marker) return errors::New(errors::Kind::kInvalid, "plugin package has no plugin.json");
  auto manifest = plugin::DecodeManifest(*plan.marker);
  if (!manifest.ok()) {
    return errors::WithKind(
        errors::Kind::kInvalid,
        errors::Wrap("invalid plugin package: parsing plugin.json failed: %w", manifest.error()));
  }
  if (manifest->id != id) {
    return errors::Errorf(errors::Kind::kInvalid,
                          "plugin package {} declares the id {} in plugin.json; it must be {}",
                          text::Quote(id), text::Quote(manifest->id), text::Quote(id));
  }
  return manifest;
}

// Refuses an id that a plugin folder other than plugins/<id> declares: its
// hooks, settings and private database are that plugin's.
Error RefuseTakenID(const std::string& plugins_dir, const std::string& id) {
  std::error_code ec;
  for (fs::directory_iterator it(plugins_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const std::string folder = it->path().filename().string();
    if (folder == id || !it->is_directory(type_ec)) continue;
    auto manifest = plugin::LoadManifest(plugins_dir + "/" + folder);
    if (manifest.ok() && manifest->id == id) {
      return errors::Errorf(errors::Kind::kInvalid,
                            "plugin id {} is already declared by the plugin folder {}",
                            text::Quote(id), text::Quote(folder));
    }
  }
  return {};
}

// Refuses a package of `id` when plugins/<id> holds another plugin: one
// whose plugin.json the manager reads as a plugin with another id. Replacing
// it would drop that plugin and orphan its database. A folder without a
// plugin the manager could read is this product's own broken install.
Error RefuseHeldFolder(const std::string& plugins_dir, const std::string& id) {
  auto held = plugin::LoadManifest(plugins_dir + "/" + id);
  if (!held.ok() || held->id == id) return {};
  return errors::Errorf(errors::Kind::kInvalid, "plugin folder {} already holds the plugin {}",
                        text::Quote(id), text::Quote(held->id));
}

std::vector<std::string> SortedDependencies(const plugin::Manifest& m) {
  std::vector<std::string> deps = m.dependencies.value_or(std::vector<std::string>{});
  std::sort(deps.begin(), deps.end());
  return deps;
}

// True when the manager knows `id` with the same dependencies as `next`.
bool SameDependencies(const plugin::Manager& manager, const std::string& id,
                      const plugin::Manifest& next) {
  for (const plugin::Manifest& m : manager.GetLoadedPlugins()) {
    if (m.id == id) return SortedDependencies(m) == SortedDependencies(next);
  }
  return false;
}

// Removes the downloaded package however the install ends.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Result<std::string> Service::InstallOrUpdatePackage(std::string_view type, std::string_view id,
                                                    std::string_view feed_url) {
  if (type != "theme" && type != "plugin") {
    return errors::New(errors::Kind::kInvalid, "invalid product type");
  }
  if (!ValidProductID(id)) return errors::New(errors::Kind::kInvalid, "invalid product id");
  // A core update whose restart is under way counts as running too: the
  // process may stop before an install would end.
  std::unique_lock lock(update_mu_, std::try_to_lock);
  if (!lock.owns_lock() || restart_pending_->load()) {
    return errors::New(errors::Kind::kInvalid, std::string(kMsgUpdateInProgress));
  }

  auto url = ResolveReleaseURL(feed_url);
  if (!url.ok()) return url.error();
  auto fetched = FetchManifest(*url, true);
  if (!fetched.ok()) return fetched.error();
  const auto& offers = type == "theme" ? fetched->manifest.themes : fetched->manifest.plugins;
  const auto offer = std::find_if(offers.begin(), offers.end(),
                                  [&](const PackageRelease& p) { return p.id == id; });
  if (offer == offers.end()) {
    return errors::Errorf(errors::Kind::kInvalid, "{} {} not found in release manifest", type,
                          text::Quote(id));
  }

  auto download = DownloadToTempWithSHA256(offer->url, offer->sha256);
  if (!download.ok()) return download.error();
  const RemoveOnExit remove{download->path};
  const std::string product(id);
  Error err = type == "theme" ? ApplyThemeZip(product, download->path)
                              : ApplyPluginZip(product, download->path);
  if (err) return err;
  return offer->version;
}

Error Service::ApplyThemeZip(const std::string& id, const std::string& zip_path) {
  if (!ValidProductID(id)) return errors::New(errors::Kind::kInvalid, "invalid product id");
  auto plan = InspectPackage(zip_path, "theme.toml", IsThemeSnapshotPath,
                             max_extracted_package_bytes, false);
  if (!plan.ok()) return plan.error();
  const std::string folder = themes_dir + "/" + id;
  if (Error err =
          InstallFolder(folder, NewBackupFolder(package_backups_dir, "themes", id), zip_path, *plan,
                        IsThemeSnapshotPath, max_extracted_package_bytes)) {
    return err;
  }
  if (theme_mgr != nullptr) {
    const auto active = theme_mgr->GetActiveTheme();
    if (active && active->name == id) (void)theme_mgr->ActivateTheme(id);
  }
  if (site_changed != nullptr) site_changed->Raise();
  return {};
}

Error Service::ApplyPluginZip(const std::string& id, const std::string& zip_path) {
  if (!ValidProductID(id)) return errors::New(errors::Kind::kInvalid, "invalid product id");
  auto plan = InspectPackage(zip_path, "plugin.json", IsPluginDatabasePath,
                             max_extracted_package_bytes, true);
  if (!plan.ok()) return plan.error();
  auto manifest = PackageManifest(*plan, id);
  if (!manifest.ok()) return manifest.error();
  if (Error err = RefuseTakenID(plugins_dir, id)) return err;
  if (Error err = RefuseHeldFolder(plugins_dir, id)) return err;

  // An active plugin keeps running while its files change (its database
  // files are never written) and the reload swaps in the new version, so
  // its hooks and renderers have no gap. One whose dependencies change is
  // switched off around the install instead: a new dependency that is
  // missing or circular then keeps only this plugin from loading, not all.
  const bool was_active = plugin_mgr != nullptr && plugin_mgr->IsPluginActive(id);
  const bool switch_off = was_active && !SameDependencies(*plugin_mgr, id, *manifest);
  std::vector<std::string> dependents;
  if (switch_off) {
    auto off = plugin_mgr->DisablePlugin(id);
    if (off.ok()) dependents = std::move(*off);
  }
  const std::string folder = plugins_dir + "/" + id;
  if (Error err =
          InstallFolder(folder, NewBackupFolder(package_backups_dir, "plugins", id), zip_path,
                        *plan, IsPluginDatabasePath, max_extracted_package_bytes)) {
    // The folder is as it was: so is what runs.
    if (switch_off) {
      (void)plugin_mgr->EnablePlugin(id);
      for (const std::string& dependent : dependents) (void)plugin_mgr->EnablePlugin(dependent);
    }
    return err;
  }
  if (plugin_mgr != nullptr) {
    (void)plugin_mgr->Reload();
    // A plugin left enabled without what it needs would stop every later
    // load: it stays off, and its load error says why.
    if (was_active && !plugin_mgr->IsPluginActive(id)) {
      if (auto on = plugin_mgr->EnablePlugin(id); !on.ok()) {
        return errors::WithKind(
            errors::Kind::kConflict,
            errors::Wrap("plugin installed but could not be enabled again: %w", on.error()));
      }
    }
  }
  return {};
}

std::vector<LocalPackageMeta> Service::ListLocalPlugins() const {
  std::vector<std::string> folders;
  std::error_code ec;
  for (fs::directory_iterator it(plugins_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) folders.push_back(it->path().filename().string());
  }
  std::sort(folders.begin(), folders.end());
  std::vector<LocalPackageMeta> out;
  for (const std::string& folder : folders) {
    auto text = plugin::ReadFile(plugins_dir + "/" + folder + "/plugin.json");
    if (!text.ok()) continue;
    auto manifest = plugin::DecodeManifest(*text);
    if (!manifest.ok()) continue;
    LocalPackageMeta meta;
    meta.id = manifest->id.empty() ? folder : manifest->id;
    meta.name = manifest->name;
    meta.version = manifest->version;
    meta.active = plugin_mgr != nullptr && plugin_mgr->IsPluginActive(meta.id);
    out.push_back(std::move(meta));
  }
  return out;
}

}  // namespace nabix::updater
