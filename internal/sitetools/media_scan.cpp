#include "internal/sitetools/media_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/models/visibility.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/text/text.h"

namespace nabix::sitetools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUploadsPrefix = "/uploads/";

// Read as Latin-1, one character per byte: a value may hold any byte but
// the quotes and "#", whether or not the text is valid UTF-8.
const RE2& LinkPattern() {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(false);
    return new RE2(R"re(\b(?:href|src)=["']([^"'#]+)["'])re", o);
  }();
  return *re;
}

// The upload folder as an absolute path, not resolved.
Result<std::string> AbsoluteUploadDir(const std::string& upload_dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(upload_dir, ec);
  if (ec) return errors::Errorf("absolute path of {}: {}", upload_dir, ec.message());
  return abs.string();
}

// Media rows by file_path ("\" read as "/"); a later row with the same
// path wins. A failed read gives none.
std::unordered_map<std::string, int64_t> MediaByPath(db::DB& db) {
  std::unordered_map<std::string, int64_t> by_path;
  auto rows = db.ReadDB().Query("SELECT id, file_path FROM media ORDER BY id");
  if (!rows.ok()) return by_path;
  for (const db::Row& row : *rows) {
    std::string path = row.Text("file_path");
    std::replace(path.begin(), path.end(), '\\', '/');
    by_path[std::move(path)] = row.Int("id");
  }
  return by_path;
}

// The public paths repo_files rows name, cleaned ("\" read as "/"). The
// download repository's files are the operator's, linked or not, so the
// clean-up never counts them as orphans.
Result<std::unordered_set<std::string>> RepoFilePaths(db::DB& db) {
  auto rows = db.ReadDB().Query("SELECT file_path FROM repo_files");
  if (!rows.ok()) return rows.error();
  std::unordered_set<std::string> paths;
  for (const db::Row& row : *rows) {
    std::string path = row.Text("file_path");
    std::replace(path.begin(), path.end(), '\\', '/');
    paths.insert(text::CleanPath(path));
  }
  return paths;
}

struct OrphanWalk {
  const std::string& referenced;
  const std::unordered_map<std::string, int64_t>& media;
  const std::unordered_set<std::string>& repo_files;
  OrphanScan& out;

  // `relative` is "" for the upload folder itself, else "a/b" below it.
  void Folder(const std::string& dir, const std::string& relative) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      const std::string rel = relative.empty() ? name : relative + "/" + name;
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        Folder(path, rel);
        continue;
      }
      File(name, rel, info);
    }
  }

  void File(const std::string& name, const std::string& rel, const struct stat& info) {
    const std::string public_path = std::string(kUploadsPrefix) + rel;
    // The path without its leading "/" is part of the path with it, so one
    // search covers both spellings.
    if (referenced.find(std::string_view(public_path).substr(1)) != std::string::npos) return;
    if (repo_files.contains(public_path)) return;
    OrphanItem item{.file_name = name,
                    .file_path = public_path,
                    .file_size = static_cast<int64_t>(info.st_size)};
    if (auto row = media.find(public_path); row != media.end()) {
      item.id = row->second;
      item.in_db = true;
    }
    out.total_bytes += item.file_size;
    out.orphans.push_back(std::move(item));
  }
};

// An owned descriptor; -1 holds none.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() { Reset(-1); }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Removes the entry `relative` (clean, slash-separated, no "." or ".."
// elements) below `base` when it is not a folder, and gives its size. The
// folders on the way are opened one by one without following a link, and
// the entry itself is unlinked, so a link goes and its target stays.
std::optional<int64_t> RemoveBeneath(const std::string& base, std::string_view relative) {
  FD dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t slash; dir.get() >= 0 && (slash = relative.find('/')) != std::string_view::npos;) {
    const std::string element(relative.substr(0, slash));
    relative.remove_prefix(slash + 1);
    dir.Reset(
        ::openat(dir.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (dir.get() < 0) return std::nullopt;
  const std::string name(relative);
  struct stat info {};
  if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return std::nullopt;
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return std::nullopt;
  return static_cast<int64_t>(info.st_size);
}

// Outside addresses of one scan: the reason stored for each value asked
// (empty: it answered well) and the number of requests made.
class ExternalChecks {
 public:
  ExternalChecks(const ctx::Context& ctx, const netaddr::RangeSet& allowed_networks)
      : ctx_(ctx), client_(ClientOptions(allowed_networks)) {}

  // The reason `url` is broken; nullopt when it is fine or not asked.
  std::optional<std::string> Reason(const std::string& url) {
    auto stored = reasons_.find(url);
    if (stored == reasons_.end()) {
      if (requests_ >= kMaxExternalChecks) return std::nullopt;
      ++requests_;
      stored = reasons_.emplace(url, Ask(url)).first;
    }
    if (stored->second.empty()) return std::nullopt;
    return stored->second;
  }

 private:
  static httpclient::Options ClientOptions(const netaddr::RangeSet& allowed_networks) {
    httpclient::Options o;
    o.timeout = kExternalCheckTimeout;
    o.follow_redirects = true;
    o.public_addresses_only = true;
    o.allowed_networks = allowed_networks;
    return o;
  }

  std::string Ask(const std::string& url) const {
    Result<httpclient::Request> req = httpclient::NewRequest("HEAD", url);
    if (!req.ok()) return req.error().message();
    Result<httpclient::Response> resp = client_.Do(ctx_, *req);
    if (!resp.ok()) return resp.error().message();
    if (resp->status >= 400) return fmt::format("HTTP {}", resp->status);
    return "";
  }

  const ctx::Context& ctx_;
  const httpclient::Client client_;
  std::map<std::string, std::string> reasons_;
  int requests_ = 0;
};

bool UploadMissing(const std::string& upload_dir, const std::string& value) {
  std::string cleaned = text::CleanPath(value);
  std::string_view rel = cleaned;
  if (rel.starts_with(kUploadsPrefix)) rel.remove_prefix(kUploadsPrefix.size());
  Result<std::string> path = text::ConfinedJoinResolved(upload_dir, rel);
  if (!path.ok()) return true;
  struct stat info {};
  return ::stat(path->c_str(), &info) != 0;
}

bool RepoEntryMissing(db::DB& db, std::string_view value) {
  if (value.starts_with("/d/")) value.remove_prefix(3);
  if (value.starts_with("/files/download/")) value.remove_prefix(16);
  const std::string rest(value);
  auto n =
      db.ReadDB().QueryInt("SELECT COUNT(*) FROM repo_files WHERE slug = ? OR id = ?", rest, rest);
  return !n.ok() || *n == 0;
}

}  // namespace

Result<std::string> CollectReferencedContent(db::DB& db) {
  auto posts = db.ReadDB().Query("SELECT content_json, content_html, meta FROM posts ORDER BY id");
  if (!posts.ok()) return posts.error();
  std::string text;
  for (const db::Row& row : *posts) {
    for (std::string_view column : {"content_json", "content_html", "meta"}) {
      text += row.Text(column);
      text += '\n';
    }
  }
  auto options = db.ReadDB().Query("SELECT value_json FROM options");
  if (options.ok()) {
    for (const db::Row& row : *options) {
      text += row.Text("value_json");
      text += '\n';
    }
  }
  return text;
}

Result<OrphanScan> ScanOrphanMedia(db::DB& db, const std::string& upload_dir) {
  Result<std::string> referenced = CollectReferencedContent(db);
  if (!referenced.ok()) return referenced.error();
  Result<std::unordered_set<std::string>> repo_files = RepoFilePaths(db);
  if (!repo_files.ok()) return repo_files.error();
  const auto media = MediaByPath(db);
  OrphanScan scan;
  Result<std::string> root = AbsoluteUploadDir(upload_dir);
  if (!root.ok()) return scan;
  OrphanWalk{*referenced, media, *repo_files, scan}.Folder(text::CleanPath(*root), "");
  return scan;
}

Result<CleanResult> CleanOrphanMedia(db::DB& db, const std::string& upload_dir,
                                     const std::vector<std::string>& paths) {
  Result<std::string> root = AbsoluteUploadDir(upload_dir);
  if (!root.ok()) return root.error();
  const std::string base = text::CleanPath(*root);
  // Without the repository's paths no entry can be known safe to remove.
  Result<std::unordered_set<std::string>> repo_files = RepoFilePaths(db);
  if (!repo_files.ok()) return repo_files.error();
  CleanResult result;
  for (const std::string& entry : paths) {
    const std::string cleaned = text::CleanPath(text::TrimSpace(entry));
    if (!cleaned.starts_with(kUploadsPrefix)) continue;
    // A client may send a repository file's path although no scan lists it.
    if (repo_files->contains(cleaned)) continue;
    const std::string_view rel = std::string_view(cleaned).substr(kUploadsPrefix.size());
    // CleanPath of a rooted path leaves no "..", but the join still checks
    // containment (and refuses NUL) before anything is touched.
    Result<std::string> joined = text::ConfinedJoin(base, rel);
    if (!joined.ok() || *joined == base) continue;
    if (std::optional<int64_t> freed = RemoveBeneath(base, rel)) {
      ++result.deleted_count;
      result.freed_bytes += *freed;
    }
    (void)db.WriteDB().Exec("DELETE FROM media WHERE file_path = ?", cleaned);
  }
  return result;
}

BrokenLinkScan ScanBrokenLinks(const ctx::Context& ctx, db::DB& db, const std::string& upload_dir,
                               const LinkCheckOptions& options) {
  BrokenLinkScan scan;
  auto posts = db.ReadDB().Query("SELECT id, title, slug, content_html FROM posts WHERE " +
                                 models::VisiblePosts{}.Where() + " ORDER BY id");
  if (!posts.ok()) return scan;
  scan.scanned_posts = static_cast<int64_t>(posts->size());
  Result<std::string> root = AbsoluteUploadDir(upload_dir);
  const std::string base = root.ok() ? *root : upload_dir;
  ExternalChecks external(ctx, options.allowed_networks);

  for (const db::Row& post : *posts) {
    auto report = [&](const std::string& url, std::string_view type, std::string_view reason) {
      scan.broken.push_back({.post_id = post.Int("id"),
                             .post_title = post.Text("title"),
                             .url = url,
                             .type = std::string(type),
                             .reason = std::string(reason)});
    };
    re2::StringPiece input(post.Text("content_html"));
    std::string group;
    while (RE2::FindAndConsume(&input, LinkPattern(), &group)) {
      const std::string value = text::TrimSpace(group);
      if (value.empty() || value.starts_with("data:") || value.starts_with("mailto:") ||
          value.starts_with("tel:")) {
        continue;
      }
      if (value.starts_with(kUploadsPrefix)) {
        if (UploadMissing(base, value)) report(value, "local", kReasonUploadMissing);
      } else if (value.starts_with("/d/") || value.starts_with("/files/download/")) {
        if (RepoEntryMissing(db, value)) report(value, "local", kReasonRepoEntryMissing);
      } else if (options.check_external &&
                 (value.starts_with("http://") || value.starts_with("https://"))) {
        if (std::optional<std::string> reason = external.Reason(value)) {
          report(value, "external", *reason);
        }
      }
    }
  }
  return scan;
}

}  // namespace nabix::sitetools
