/*
 * Lists, reads, checks and writes the files of themes on disk, and takes and restores snapshots of
 * a whole theme. File paths given to the read, check and write methods go through ResolveSafePath,
 * which keeps them inside the theme and out of .snapshots; an edit is checked first and then put
 * in place by a rename. WriteFilesBehindSnapshot expects its snapshot to exist already and goes
 * back to it when a write fails midway. RestoreSnapshot stages a copy and swaps top-level entries
 * by renames. New themes start as a rewritten copy of the default one.
 */
#include "internal/theme/fs_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <system_error>
#include <vector>

#include <re2/re2.h>

#include <toml++/toml.h>

#include "internal/platform/json/json.h"
#include "internal/platform/template/template.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/theme/system_filters.h"

namespace nabix::theme {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSnapshotsDir = ".snapshots";
constexpr std::string_view kTraversal = "security check failed: path traversal attempt detected";

const RE2& IDPattern() {
  static const RE2 kPattern("^[a-zA-Z0-9_-]+$");
  return kPattern;
}

// The pattern has no dot and no slash, so an id is one plain folder name: it can be neither ".."
// nor one of the dot-named staging folders of a restore.
bool MatchesID(std::string_view id) { return RE2::FullMatch(id, IDPattern()); }

Error FromErrorCode(const std::error_code& ec) { return errors::New(ec.message()); }

// Reads errno, so it has to run before another call that may change it, such as close.
Error FromErrno(std::string_view what) {
  return errors::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string LocalStamp(int64_t sec, int64_t nsec, std::string_view layout) {
  return timefmt::Format(timefmt::FromUnix(sec, nsec, timefmt::LocalZone()), layout);
}

std::shared_ptr<const tmpl::FilterLibrary> Filters() {
  static const std::shared_ptr<const tmpl::FilterLibrary> kFilters = SystemFilterLibrary();
  return kFilters;
}

// Reads a whole regular file.
Result<std::string> Slurp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FromErrno("open " + path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = FromErrno("read " + path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno("write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes `data` to a new or truncated file created with `mode` (less the umask).
Error PutFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, so nothing is written
  // through it. The file is written in place, which suits copies that are not in use yet; edits go
  // through ReplaceFile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return FromErrno("open " + path);
  Error err = WriteAll(fd, data);
  if (::close(fd) != 0 && !err) err = FromErrno("close " + path);
  return err;
}

// Replaces `path` by a temporary file of the same folder renamed over it.
Error ReplaceFile(const std::string& path, std::string_view data) {
  fs::path target(path);
  // The temporary file lies beside the target, so the rename stays on one file system and swaps
  // the file in one step. For style.css it is named like .style.css.tmp-AbC123, which ListLevel
  // skips for its dot and ListText for its extension.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX"));
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return FromErrno("create temporary file");
  Error err = WriteAll(fd, data);
  // mkstemp creates the file with mode 0600; left so, other accounts could not read the file after
  // the rename.
  if (!err && ::fchmod(fd, 0644) != 0) err = FromErrno("chmod");
  // Synced before the rename, so that after a crash the name does not point to a file whose data
  // had not reached the disk.
  if (!err && ::fsync(fd) != 0) err = FromErrno("sync");
  if (::close(fd) != 0 && !err) err = FromErrno("close");
  if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0) err = FromErrno("rename");
  if (err) ::unlink(tmpl.c_str());
  return err;
}

// Copies a regular file, the copy created 0666 less the umask.
Error CopyFile(const std::string& src, const std::string& dst) {
  Result<std::string> data = Slurp(src);
  if (!data.ok()) return data.error();
  return PutFile(dst, *data, 0666);
}

// Creates a folder with mode 0755 (less the umask); an existing folder is fine.
Error MakeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return FromErrorCode(ec);
  return {};
}

// Copies the tree `src` into the existing folder `dst`: links skipped, and
// top-level entries for which `skip_top` says so left out. `transform`, when
// given, may rewrite a file's bytes by its relative path.
using SkipFn = bool (*)(std::string_view name);
using TransformFn = std::function<void(std::string_view rel, std::string& data)>;

// Goes depth first, with `rel_prefix` growing on the way down: empty at the top, then "views", so
// `transform` sees "views/post.html". The empty prefix also marks the top level, so `skip_top`
// leaves out .snapshots there but not a folder of that name deeper down. On error, what has been
// copied stays, and the caller has to remove it.
Error CopyTree(const fs::path& src, const fs::path& dst, SkipFn skip_top,
               const TransformFn& transform, const std::string& rel_prefix = "") {
  std::error_code ec;
  fs::directory_iterator it(src, ec);
  if (ec) return FromErrorCode(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return FromErrorCode(ec);
    const std::string name = it->path().filename().string();
    if (rel_prefix.empty() && skip_top && skip_top(name)) continue;
    // symlink_status looks at the entry itself; status would follow a link and copy what it points
    // to, even from outside the theme.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return FromErrorCode(ec);
    const std::string rel = rel_prefix.empty() ? name : rel_prefix + "/" + name;
    if (fs::is_directory(st)) {
      fs::create_directory(dst / name, ec);
      if (ec) return FromErrorCode(ec);
      if (Error err = CopyTree(it->path(), dst / name, skip_top, transform, rel)) return err;
    } else if (fs::is_regular_file(st)) {
      if (transform) {
        Result<std::string> data = Slurp(it->path().string());
        if (!data.ok()) return data.error();
        transform(rel, *data);
        if (Error err = PutFile((dst / name).string(), *data, 0666)) return err;
      } else if (Error err = CopyFile(it->path().string(), (dst / name).string())) {
        return err;
      }
    }
    // Links, sockets and other kinds are not copied.
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends as if all
  // entries had been seen, and the error shows only here.
  if (ec) return FromErrorCode(ec);
  return {};
}

bool IsSnapshotsDir(std::string_view name) { return name == kSnapshotsDir; }

std::string SnapshotMeta(std::string_view id, std::string_view timestamp, std::string_view note) {
  std::string out = "{\n  \"id\": ";
  json::AppendQuoted(out, id);
  out += ",\n  \"timestamp\": ";
  json::AppendQuoted(out, timestamp);
  out += ",\n  \"note\": ";
  json::AppendQuoted(out, note);
  out += "\n}";
  return out;
}

// A unique suffix for staging folders of this process.
std::string UniqueSuffix() {
  // The process id tells processes apart and the counter tells calls apart: the first call in
  // process 4211 gives "4211-0", the second "4211-1".
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1));
}

// Views of a theme where a commit's earlier files stand in for those on disk.
class OverlayLoader : public tmpl::Loader {
 public:
  // The map is held by reference: it must outlive the loader, and entries its owner adds later are
  // seen too. Its keys are view names, relative to views/.
  OverlayLoader(std::shared_ptr<const tmpl::Loader> base,
                const std::map<std::string, std::string>& overlay)
      : base_(std::move(base)), overlay_(overlay) {}

  Result<std::vector<std::string>> ListViews() const override {
    Result<std::vector<std::string>> names = base_->ListViews();
    if (!names.ok()) return names;
    std::vector<std::string> out = *names;
    for (const auto& [name, text] : overlay_) {
      if (EndsWith(name, ".html")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  Result<std::optional<File>> Load(std::string_view name, std::string_view from) const override {
    // The same order as on disk: the root first, then the referrer's folder.
    if (auto it = overlay_.find(text::CleanPath(name)); it != overlay_.end()) {
      return std::optional<File>(File{it->first, it->second});
    }
    // The empty `from` limits this lookup to the root. Passing `from` now could return a file from
    // the referrer's folder on disk before the overlay's version of that file had been tried.
    Result<std::optional<File>> at_root = base_->Load(name, "");
    if (!at_root.ok() || at_root->has_value() || from.empty()) return at_root;
    const size_t slash = from.rfind('/');
    if (slash != std::string_view::npos) {
      // For "card.html" included from "posts/list.html" this is "posts/card.html".
      const std::string near =
          text::CleanPath(std::string(from.substr(0, slash)) + "/" + std::string(name));
      if (auto it = overlay_.find(near); it != overlay_.end()) {
        return std::optional<File>(File{it->first, it->second});
      }
    }
    return base_->Load(name, from);
  }

 private:
  std::shared_ptr<const tmpl::Loader> base_;
  const std::map<std::string, std::string>& overlay_;
};

Error CheckTOML(std::string_view content) {
  try {
    (void)toml::parse(content);
  } catch (const toml::parse_error& e) {
    std::ostringstream text;
    text << e.description() << " (at line " << e.source().begin.line << ", column "
         << e.source().begin.column << ")";
    return errors::Wrap("TOML syntax error: %w", errors::New(text.str()));
  }
  return {};
}

// ReadFile's refusal of a file above kMaxEditableSize.
Error TooLarge() {
  return errors::New(errors::Kind::kInvalid, "file exceeds max editable size (2MB)");
}

std::string_view StripBOM(std::string_view content) {
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  return content;
}

// `exts` must be lower case and include the dot. From the last dot on, "app.min.JS" gives ".js", a
// name without a dot gives false, and a relative path such as "v1.2/readme" gives ".2/readme",
// which matches nothing.
bool IsTextExtension(std::string_view name, std::span<const std::string_view> exts) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = Lower(name.substr(dot));
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

// Each call fills and sorts one folder's own vector and recurses into `children`, so the order
// holds at each depth. Dot names, which include .snapshots, and links are left out.
Error ListLevel(const fs::path& dir, const std::string& rel_prefix, std::vector<FileNode>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return FromErrorCode(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return FromErrorCode(ec);
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISLNK(st.st_mode)) continue;
    FileNode node;
    node.name = name;
    node.path = rel_prefix.empty() ? name : rel_prefix + "/" + name;
    node.is_dir = S_ISDIR(st.st_mode);
    node.size = st.st_size;
    node.mod_time = LocalStamp(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, timefmt::kDateTime);
    if (node.is_dir) {
      if (Error err = ListLevel(it->path(), node.path, node.children)) return err;
    }
    out.push_back(std::move(node));
  }
  if (ec) return FromErrorCode(ec);
  std::sort(out.begin(), out.end(), [](const FileNode& a, const FileNode& b) {
    // Folders come first, then names without regard to case; the exact name decides between
    // "About" and "about", so the order does not depend on how the disk lists them.
    if (a.is_dir != b.is_dir) return a.is_dir;
    const std::string la = Lower(a.name), lb = Lower(b.name);
    if (la != lb) return la < lb;
    return a.name < b.name;
  });
  return {};
}

// Appends to one flat list in disk order, which ListTextFiles sorts at the end. Only folders are
// skipped for a leading dot: a file such as .config.json is listed, while links, larger files and
// other extensions are not.
Error ListText(const fs::path& dir, const std::string& rel_prefix, std::vector<std::string>& out) {
  static constexpr std::string_view kExts[] = {".html", ".css", ".toml", ".js", ".json", ".txt"};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return FromErrorCode(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return FromErrorCode(ec);
    const std::string name = it->path().filename().string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    const std::string rel = rel_prefix.empty() ? name : rel_prefix + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      if (name[0] == '.') continue;
      if (Error err = ListText(it->path(), rel, out)) return err;
    } else if (S_ISREG(st.st_mode) && st.st_size <= kMaxTextFileSize &&
               IsTextExtension(name, kExts)) {
      out.push_back(rel);
    }
  }
  if (ec) return FromErrorCode(ec);
  return {};
}

}  // namespace

nlohmann::ordered_json FileNodeJSON(const FileNode& node) {
  nlohmann::ordered_json out;
  out["name"] = node.name;
  out["path"] = node.path;
  out["is_dir"] = node.is_dir;
  out["size"] = node.size;
  out["mod_time"] = node.mod_time;
  // An empty folder has no "children" key either, so readers have to tell it from a file by
  // "is_dir".
  if (!node.children.empty()) out["children"] = FileNodesJSON(node.children);
  return out;
}

nlohmann::ordered_json FileNodesJSON(const std::vector<FileNode>& nodes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const FileNode& node : nodes) out.push_back(FileNodeJSON(node));
  return out;
}

nlohmann::ordered_json SnapshotsJSON(const std::vector<SnapshotInfo>& snapshots) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const SnapshotInfo& s : snapshots) {
    nlohmann::ordered_json item;
    item["id"] = s.id;
    item["timestamp"] = s.timestamp;
    item["note"] = s.note;
    out.push_back(std::move(item));
  }
  return out;
}

// Cleaned here because ResolveSafePath compares cleaned paths with a root built from this value;
// with a trailing slash left in, the prefix would not match.
ThemeFSService::ThemeFSService(std::string themes_dir) : themes_dir_(text::CleanPath(themes_dir)) {}

Error ThemeFSService::ValidateThemeID(std::string_view theme_id) {
  if (!MatchesID(theme_id)) {
    return errors::New(errors::Kind::kInvalid,
                       "invalid theme ID: must contain only letters, numbers, hyphens and "
                       "underscores");
  }
  return {};
}

Result<std::string> ThemeFSService::ThemeRoot(std::string_view theme_id) const {
  if (Error err = ValidateThemeID(theme_id)) return err;
  const std::string root = themes_dir_ + "/" + std::string(theme_id);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    return errors::Errorf(errors::Kind::kInvalid, "theme '{}' directory does not exist", theme_id);
  }
  return root;
}

// Gives the place on disk that a caller may use, in two passes: first the text of the path is
// checked, then the path with its links resolved. Callers have to use the returned path, as
// joining `rel_path` again would drop the second pass. An empty path and "/" give the theme folder
// itself.
Result<std::string> ThemeFSService::ResolveSafePath(std::string_view theme_id,
                                                    std::string_view rel_path) const {
  Result<std::string> root = ThemeRoot(theme_id);
  if (!root.ok()) return root;
  // System calls stop at a NUL, so the path opened would be shorter than the one checked.
  if (rel_path.find('\0') != std::string_view::npos) {
    return errors::New(errors::Kind::kInvalid, std::string(kTraversal));
  }
  if (!rel_path.empty() && rel_path[0] == '/') rel_path.remove_prefix(1);
  std::string cleaned = text::CleanPath(rel_path);
  if (cleaned == ".") cleaned.clear();
  {
    std::string slashed = cleaned;
    // Backslashes count as separators for this test, so ".snapshots\old" is refused like
    // ".snapshots/old".
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::string_view first = std::string_view(slashed).substr(0, slashed.find('/'));
    if (first == kSnapshotsDir) {
      return errors::New(errors::Kind::kInvalid, "access to .snapshots directory is restricted");
    }
  }
  const std::string joined = text::CleanPath(*root + "/" + cleaned);
  // The slash belongs to the prefix: without it "themes/blog2" would count as inside
  // "themes/blog".
  if (joined != *root && joined.compare(0, root->size() + 1, *root + "/") != 0) {
    return errors::New(errors::Kind::kInvalid, std::string(kTraversal));
  }
  // Links inside the theme may point anywhere: the resolved place decides.
  Result<std::string> resolved = text::ConfinedJoinResolved(*root, cleaned);
  if (!resolved.ok()) {
    if (errors::Is(resolved.error(), text::kErrPathEscapesBase) ||
        errors::Is(resolved.error(), text::kErrInvalidPath)) {
      return errors::New(errors::Kind::kInvalid, std::string(kTraversal));
    }
    return resolved.error();
  }
  // A link must not lead into the snapshots either.
  Result<std::string> snapshots = text::ConfinedJoinResolved(*root, kSnapshotsDir);
  if (snapshots.ok() && (*resolved == *snapshots ||
                         resolved->compare(0, snapshots->size() + 1, *snapshots + "/") == 0)) {
    return errors::New(errors::Kind::kInvalid, "access to .snapshots directory is restricted");
  }
  return resolved;
}

Result<std::vector<FileNode>> ThemeFSService::ListFiles(std::string_view theme_id) const {
  Result<std::string> root = ThemeRoot(theme_id);
  if (!root.ok()) return root.error();
  std::vector<FileNode> out;
  if (Error err = ListLevel(*root, "", out)) return err;
  return out;
}

Result<std::vector<std::string>> ThemeFSService::ListTextFiles(std::string_view theme_id) const {
  Result<std::string> root = ThemeRoot(theme_id);
  if (!root.ok()) return root.error();
  std::vector<std::string> out;
  if (Error err = ListText(*root, "", out)) return err;
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> ThemeFSService::ReadFile(std::string_view theme_id,
                                             std::string_view rel_path) const {
  Result<std::string> path = ResolveSafePath(theme_id, rel_path);
  if (!path.ok()) return path;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    return errors::Errorf(errors::Kind::kInvalid, "file not found: {}", rel_path);
  }
  if (S_ISDIR(st.st_mode)) return errors::New(errors::Kind::kInvalid, "cannot read a directory");
  if (st.st_size > kMaxEditableSize) return TooLarge();
  Result<std::string> data = Slurp(*path);
  if (!data.ok()) return errors::Errorf(errors::Kind::kInvalid, "file not found: {}", rel_path);
  // Tested again on the bytes read, since the file may have grown after stat; the first test keeps
  // a huge file from being loaded at all.
  if (static_cast<int64_t>(data->size()) > kMaxEditableSize) return TooLarge();
  return data;
}

Error ThemeFSService::ValidateTemplateSyntax(std::string_view content) {
  Result<tmpl::Template> tpl = tmpl::Compile(content, Filters());
  if (!tpl.ok()) return errors::Wrap("Template syntax error: %w", tpl.error());
  return {};
}

// Checks the content inside a throwaway set over the theme's views, with `overlay` in front of the
// disk. Without a valid id or a views folder there is nothing to resolve includes against, and the
// content is compiled alone.
Error ThemeFSService::ValidateTemplateSyntaxForTheme(
    std::string_view theme_id, std::string_view rel_path, std::string_view content,
    const std::map<std::string, std::string>* overlay) const {
  if (!MatchesID(theme_id)) return ValidateTemplateSyntax(content);
  const std::string views = themes_dir_ + "/" + std::string(theme_id) + "/views";
  std::error_code ec;
  if (!fs::is_directory(views, ec)) return ValidateTemplateSyntax(content);
  std::shared_ptr<const tmpl::Loader> loader = tmpl::NewDirLoader(views);
  // OverlayLoader keeps a reference, so the empty map must live as long as the loader; a static
  // does.
  static const std::map<std::string, std::string> kNone;
  loader = std::make_shared<OverlayLoader>(std::move(loader), overlay ? *overlay : kNone);
  tmpl::TemplateSet set("validate-" + std::string(theme_id), loader, Filters());
  // Named as the view it will be, so that includes near it resolve.
  std::string view = text::CleanPath(rel_path);
  // "views/posts/list.html" becomes "posts/list.html", the name it has in the set. A template
  // outside views/ is checked as "validate.html".
  if (view.rfind("views/", 0) == 0) {
    view = view.substr(6);
  } else {
    view = "validate.html";
  }
  if (Error err = set.Check(view, content)) return errors::Wrap("Template syntax error: %w", err);
  return {};
}

// The path is judged first, so content for a refused path is not parsed. The BOM goes before
// parsing because WriteFile stores the content without it. Files other than .html and .toml get
// the path check alone.
Error ThemeFSService::CheckFile(std::string_view theme_id, std::string_view rel_path,
                                std::string_view content,
                                const std::map<std::string, std::string>* overlay) const {
  Result<std::string> path = ResolveSafePath(theme_id, rel_path);
  if (!path.ok()) return path.error();
  content = StripBOM(content);
  const std::string lower = Lower(rel_path);
  if (EndsWith(lower, ".html")) {
    if (Error err = ValidateTemplateSyntaxForTheme(theme_id, rel_path, content, overlay)) {
      return errors::WithKind(errors::Kind::kInvalid, err);
    }
  } else if (EndsWith(lower, ".toml")) {
    if (Error err = CheckTOML(content)) return errors::WithKind(errors::Kind::kInvalid, err);
  }
  return {};
}

Error ThemeFSService::CheckEditableSize(std::string_view content) {
  if (static_cast<int64_t>(StripBOM(content).size()) > kMaxEditableSize) return TooLarge();
  return {};
}

// Each file is checked against the disk with the files before it laid over, so the order of
// `files` matters: a new views/card.html has to come before the view that includes it. Stops at
// the first error and sets `failed` to its index; on success `failed` is left as it was.
Error ThemeFSService::CheckFiles(std::string_view theme_id, std::span<const FileChange> files,
                                 size_t* failed, bool editable_only) const {
  std::map<std::string, std::string> overlay;
  for (size_t i = 0; i < files.size(); ++i) {
    // The size first: a view too large to keep is not worth compiling.
    Error err = editable_only ? CheckEditableSize(files[i].content) : Error();
    if (!err) err = CheckFile(theme_id, files[i].path, files[i].content, &overlay);
    if (err) {
      if (failed) *failed = i;
      return err;
    }
    std::string rel = files[i].path;
    // Brings the path to the form the overlay is searched by: "/views/posts/a.html" becomes
    // "views/posts/a.html" and is stored as "posts/a.html". A later change of the same view
    // replaces the earlier one.
    if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    rel = text::CleanPath(rel);
    if (rel.rfind("views/", 0) == 0) {
      overlay[rel.substr(6)] = std::string(StripBOM(files[i].content));
    }
  }
  return {};
}

Error ThemeFSService::WriteFile(std::string_view theme_id, std::string_view rel_path,
                                std::string_view content) const {
  if (Error err = CheckFile(theme_id, rel_path, content)) return err;
  Result<std::string> path = ResolveSafePath(theme_id, rel_path);
  if (!path.ok()) return path.error();
  content = StripBOM(content);
  // A folder is never replaced by a file (and the theme's own folder would
  // put the temporary file beside the themes).
  std::error_code ec;
  if (fs::is_directory(*path, ec)) {
    return errors::WithKind(errors::Kind::kInvalid, errors::Wrap("failed to write file: %w",
                                                                 errors::New("is a directory")));
  }
  if (Error err = MakeDirs(fs::path(*path).parent_path())) {
    return errors::Wrap("failed to create directory: %w", err);
  }
  if (Error err = ReplaceFile(*path, content)) return errors::Wrap("failed to write file: %w", err);
  return {};
}

// The snapshot has to be taken before this call. Checking the whole batch first means that a bad
// path or a syntax error changes nothing on disk; only a failed write leads to a restore.
Error ThemeFSService::WriteFilesBehindSnapshot(std::string_view theme_id,
                                               std::string_view snapshot_id,
                                               std::span<const FileChange> files, size_t* failed,
                                               bool editable_only) const {
  if (Error err = CheckFiles(theme_id, files, failed, editable_only)) return err;
  for (size_t i = 0; i < files.size(); ++i) {
    // The restore puts back the whole theme, so edits made by others since the snapshot go as
    // well. Its own result is dropped and the write's error is returned.
    if (Error err = WriteFile(theme_id, files[i].path, files[i].content)) {
      (void)RestoreSnapshot(theme_id, snapshot_id);
      if (failed) *failed = i;
      return err;
    }
  }
  return {};
}

Result<std::string> ThemeFSService::CreateSnapshot(std::string_view theme_id,
                                                   std::string_view note) const {
  Result<std::string> root = ThemeRoot(theme_id);
  if (!root.ok()) return root;
  const fs::path snapshots = fs::path(*root) / kSnapshotsDir;
  if (Error err = MakeDirs(snapshots)) {
    return errors::Wrap("failed to create snapshot directory: %w", err);
  }
  const timefmt::Time now = timefmt::Now();
  const std::string base = "snap_" + timefmt::Format(now, timefmt::kSnapshotID);
  // Claim a fresh folder: a second snapshot in the same second gets "_2", ...
  std::string id;
  for (int n = 1;; ++n) {
    id = n == 1 ? base : fmt::format("{}_{}", base, n);
    // mkdir tests and claims the name in one step, so two callers do not get the same folder.
    // EEXIST moves on to the next number; another error would come back for that one too, so it
    // ends the loop.
    if (::mkdir((snapshots / id).c_str(), 0755) == 0) break;
    if (errno != EEXIST) {
      return errors::Wrap("failed to create snapshot directory: %w", FromErrno("mkdir"));
    }
  }
  const fs::path dir = snapshots / id;
  // The destination lies inside the tree being copied; without the skip the snapshot would copy
  // itself and the earlier ones.
  if (Error err = CopyTree(*root, dir, IsSnapshotsDir, nullptr)) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return errors::Wrap("failed to backup theme files: %w", err);
  }
  // The note is a convenience: a snapshot without it is still listed.
  (void)PutFile((dir / "meta.json").string(),
                SnapshotMeta(id, timefmt::Format(now, timefmt::kDateTime), note), 0644);
  return id;
}

Result<std::vector<SnapshotInfo>> ThemeFSService::ListSnapshots(std::string_view theme_id) const {
  Result<std::string> root = ThemeRoot(theme_id);
  if (!root.ok()) return root.error();
  std::vector<SnapshotInfo> out;
  const fs::path snapshots = fs::path(*root) / kSnapshotsDir;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(snapshots, ec))) return out;
  fs::directory_iterator it(snapshots, ec);
  if (ec) return FromErrorCode(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return FromErrorCode(ec);
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;  // staging folders
    if (!fs::is_directory(it->symlink_status(ec))) continue;
    // The folder's name is the id restore looks for, whatever meta.json says.
    SnapshotInfo info{name, name, "Snapshot"};
    if (Result<std::string> meta = Slurp((it->path() / "meta.json").string()); meta.ok()) {
      if (Result<nlohmann::json> doc = json::Parse(*meta); doc.ok() && doc->is_object()) {
        if (auto t = doc->find("timestamp"); t != doc->end() && t->is_string()) {
          info.timestamp = t->get<std::string>();
        }
        if (auto n = doc->find("note"); n != doc->end() && n->is_string()) {
          info.note = n->get<std::string>();
        }
      }
    }
    out.push_back(std::move(info));
  }
  if (ec) return FromErrorCode(ec);
  std::sort(out.begin(), out.end(),
            [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.id > b.id; });
  return out;
}

// Works in four steps: copy the snapshot to `staging`, move the theme's entries to `old`, move the
// staged ones in, delete both folders. The slow copying, where errors such as a full disk are
// likely, happens while the theme's own files are still in place. The snapshot is copied, not
// moved, so it can be restored again.
Error ThemeFSService::RestoreSnapshot(std::string_view theme_id,
                                      std::string_view snapshot_id) const {
  Result<std::string> root = ThemeRoot(theme_id);
  if (!root.ok()) return root.error();
  if (!MatchesID(snapshot_id)) return errors::New(errors::Kind::kInvalid, "invalid snapshot ID");
  const fs::path snapshots = fs::path(*root) / kSnapshotsDir;
  const fs::path source = snapshots / std::string(snapshot_id);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(snapshots, ec)) ||
      !fs::is_directory(fs::symlink_status(source, ec))) {
    return errors::Errorf(errors::Kind::kInvalid, "snapshot '{}' not found", snapshot_id);
  }
  const std::string suffix = std::string(snapshot_id) + "-" + UniqueSuffix();
  // Both folders lie in .snapshots, outside the entries that are swapped and close enough for
  // plain renames. The leading dot hides them from ListSnapshots, and a snapshot id cannot name
  // them.
  const fs::path staging = snapshots / (".restore-" + suffix);
  const fs::path old = snapshots / (".replaced-" + suffix);
  // Removes the staging folder only. Once entries have moved, undo has to run before it.
  auto fail = [&](const Error& err) {
    fs::remove_all(staging, ec);
    return errors::Wrap("failed to restore snapshot: %w", err);
  };
  if (::mkdir(staging.c_str(), 0755) != 0) return fail(FromErrno("mkdir"));
  if (Error err = CopyTree(
          source, staging, [](std::string_view name) { return name == "meta.json"; }, nullptr)) {
    return fail(err);
  }
  if (::mkdir(old.c_str(), 0755) != 0) return fail(FromErrno("mkdir"));
  // Move the current entries aside, then the staged ones in; undo on failure.
  std::vector<std::string> moved_out, moved_in;
  auto undo = [&]() {
    std::error_code ignored;
    // What was moved in goes first, because it holds the names that the old entries need back.
    for (const std::string& name : moved_in) fs::remove_all(fs::path(*root) / name, ignored);
    for (const std::string& name : moved_out) {
      fs::rename(old / name, fs::path(*root) / name, ignored);
    }
    fs::remove_all(old, ignored);
  };
  // Names are read before anything moves: a folder is not renamed from
  // while it is being read.
  auto names_in = [&ec](const fs::path& dir) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    return names;
  };
  const std::vector<std::string> current = names_in(*root);
  for (size_t i = 0; !ec && i < current.size(); ++i) {
    if (current[i] == kSnapshotsDir) continue;
    fs::rename(fs::path(*root) / current[i], old / current[i], ec);
    if (!ec) moved_out.push_back(current[i]);
  }
  // names_in would overwrite `ec`, and a failed move above would then pass as success, so it is
  // not called after an error.
  const std::vector<std::string> staged = ec ? std::vector<std::string>{} : names_in(staging);
  for (size_t i = 0; !ec && i < staged.size(); ++i) {
    fs::rename(staging / staged[i], fs::path(*root) / staged[i], ec);
    if (!ec) moved_in.push_back(staged[i]);
  }
  if (ec) {
    Error err = FromErrorCode(ec);
    undo();
    return fail(err);
  }
  fs::remove_all(old, ec);
  fs::remove_all(staging, ec);
  return {};
}

namespace {

// A TOML value on one line, strings as basic strings (as people write the
// manifest by hand).
std::string InlineTOML(const toml::node& value) {
  std::ostringstream out;
  // Passing one flag replaces the formatter's defaults, so literal and multi-line strings are off;
  // letters such as é are written as they are, not as escapes.
  out << toml::toml_formatter(value, toml::format_flags::allow_unicode_strings);
  return out.str();
}

std::string TOMLKey(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  // "font-size" stays bare, while "my key" and the empty key are written in quotes.
  return bare ? std::string(key) : InlineTOML(toml::value<std::string>(std::string(key)));
}

// toml++ gives false for an empty array and for one that mixes tables with other values; both are
// then written inline.
bool IsArrayOfTables(const toml::node& v) {
  const toml::array* a = v.as_array();
  return a != nullptr && a->is_array_of_tables();
}

// Writes `table`'s plain keys (less `skip`), then its tables and arrays of
// tables under their headers; each level indents its lines two blanks more
// than its header.
void WriteTOMLTable(std::ostringstream& out, const toml::table& table, const std::string& path,
                    int depth, std::span<const std::string_view> skip) {
  const std::string indent(2 * depth, ' ');
  // Plain keys go first, since after a header they would belong to that table. A config with
  // `accent` and a table `fonts` gives [config], then accent two blanks in, then [config.fonts]
  // two blanks in and its keys four.
  for (const auto& [key, value] : table) {
    if (value.is_table() || IsArrayOfTables(value)) continue;
    if (std::find(skip.begin(), skip.end(), key.str()) != skip.end()) continue;
    out << indent << TOMLKey(key.str()) << " = " << InlineTOML(value) << "\n";
  }
  for (const auto& [key, value] : table) {
    const std::string name = path + TOMLKey(key.str());
    if (const toml::table* sub = value.as_table()) {
      out << "\n" << indent << "[" << name << "]\n";
      // `skip` is passed on empty: a key called "name" inside [config] has not been written yet.
      WriteTOMLTable(out, *sub, name + ".", depth + 1, {});
    } else if (IsArrayOfTables(value)) {
      for (const toml::node& item : *value.as_array()) {
        out << "\n" << indent << "[[" << name << "]]\n";
        WriteTOMLTable(out, *item.as_table(), name + ".", depth + 1, {});
      }
    }
  }
}

// The manifest: name, version, author and description in this order, then
// the other plain keys and the tables ([config]) with their keys sorted,
// nested lines indented by two blanks.
std::string ManifestTOML(const toml::table& manifest) {
  static constexpr std::string_view kHead[] = {"name", "version", "author", "description"};
  std::ostringstream out;
  std::vector<std::string_view> written;
  for (std::string_view key : kHead) {
    const toml::node* value = manifest.get(key);
    // A head key that holds a table is left for WriteTOMLTable; as it is not added to `written`,
    // it is not lost.
    if (value == nullptr || value->is_table() || IsArrayOfTables(*value)) continue;
    out << key << " = " << InlineTOML(*value) << "\n";
    written.push_back(key);
  }
  WriteTOMLTable(out, manifest, "", 0, written);
  return out.str();
}

}  // namespace

// Copies the "default" theme without its snapshots, points its paths at the new id and rewrites
// the manifest. Empty arguments keep the starter's values, while the version is set to 1.0.0 in
// each case.
Error ThemeFSService::CreateThemeFromStarter(std::string_view theme_id, std::string_view name,
                                             std::string_view description,
                                             std::string_view author) const {
  if (Error err = ValidateThemeID(theme_id)) return err;
  const fs::path starter = fs::path(themes_dir_) / "default";
  std::error_code ec;
  if (!fs::is_directory(starter, ec)) {
    return errors::New(errors::Kind::kInvalid, "default scaffolding theme not found on disk");
  }
  const fs::path target = fs::path(themes_dir_) / std::string(theme_id);
  // symlink_status also finds a link whose target is gone. mkdir then claims the folder, so from
  // here on `target` was created by this call and `fail` may remove it.
  if (fs::exists(fs::symlink_status(target, ec)) || ::mkdir(target.c_str(), 0755) != 0) {
    return errors::Errorf(errors::Kind::kConflict, "theme '{}' already exists", theme_id);
  }
  const std::string id(theme_id);
  const std::pair<std::string, std::string> replacements[] = {
      {"/themes/default/", "/themes/" + id + "/"},
      {"themes/default/", "themes/" + id + "/"},
      {"/themes/starter/", "/themes/" + id + "/"},
      {"themes/starter/", "themes/" + id + "/"},
  };
  static constexpr std::string_view kRewritten[] = {".html", ".css", ".js", ".toml",
                                                    ".json", ".txt", ".svg"};
  TransformFn rewrite = [&](std::string_view rel, std::string& data) {
    if (!IsTextExtension(rel, kRewritten)) return;
    for (const auto& [from, to] : replacements) {
      std::string out;
      size_t pos = 0;
      // Builds the result from left to right and goes on behind each match, so inserted text is
      // not searched again in the same pass. With id "blog", "/themes/default/app.css" becomes
      // "/themes/blog/app.css".
      for (size_t at; (at = data.find(from, pos)) != std::string::npos; pos = at + from.size()) {
        out.append(data, pos, at - pos);
        out += to;
      }
      out.append(data, pos, std::string::npos);
      data = std::move(out);
    }
  };
  auto fail = [&](const Error& err) {
    fs::remove_all(target, ec);
    return errors::Wrap("failed to clone starter theme: %w", err);
  };
  if (Error err = CopyTree(starter, target, IsSnapshotsDir, rewrite)) return fail(err);
  const fs::path manifest = target / "theme.toml";
  toml::table table;
  // An unreadable manifest leaves `table` empty, and the new one is made from the arguments; one
  // that does not parse ends the clone.
  if (Result<std::string> text = Slurp(manifest.string()); text.ok()) {
    try {
      table = toml::parse(*text);
    } catch (const toml::parse_error& e) {
      return fail(errors::New(std::string(e.description())));
    }
  }
  if (!name.empty()) table.insert_or_assign("name", std::string(name));
  if (!description.empty()) table.insert_or_assign("description", std::string(description));
  if (!author.empty()) table.insert_or_assign("author", std::string(author));
  table.insert_or_assign("version", "1.0.0");
  if (Error err = PutFile(manifest.string(), ManifestTOML(table), 0644)) return fail(err);
  return {};
}

}  // namespace nabix::theme
