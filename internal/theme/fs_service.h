// The theme file service: what the theme studio and the theme copilot use to
// browse, edit, snapshot and clone the themes below one themes folder.
//
// Contract:
//   - A theme id matches ^[a-zA-Z0-9_-]+$ and names a folder of the themes
//     folder; anything else fails before the disk is touched.
//   - Every path a caller gives is slash-separated and relative to the theme
//     (one leading "/" is dropped). It must stay inside the theme, also after
//     symbolic links are resolved, and must not enter ".snapshots". Walks
//     (listing, snapshots, restore, clone) never follow links and copies skip
//     them, so a link placed in a theme never reaches outside it.
//   - WriteFile checks first (".html" compiled against the theme's views,
//     ".toml" parsed), then replaces the file atomically (mode 0644, folders
//     0755): a refused or failed write leaves the old file whole.
//   - Snapshots live in "<theme>/.snapshots/snap_YYYYMMDD_HHMMSS[_N]" with a
//     meta.json; a snapshot never replaces another. A restore is staged in a
//     hidden folder of ".snapshots" first, so a failed one leaves the theme
//     as it was.
//   - Error texts are meant for the client as they are.
//
// Concurrency: the service holds only its folder's path and takes no locks;
// any number of threads may call it. Two operations on one theme interleave
// at file level; staging folders are unique per call.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/errors/errors.h"

namespace nabix::theme {

// One entry of a theme's file tree. `children` is empty for files and for
// empty folders (and then left out of the JSON form).
struct FileNode {
  std::string name;
  std::string path;  // relative to the theme, "/"-separated
  bool is_dir = false;
  int64_t size = 0;
  std::string mod_time;  // local time, "2006-01-02 15:04:05"
  std::vector<FileNode> children;
};

// The keys in the order name, path, is_dir, size, mod_time, children.
nlohmann::ordered_json FileNodeJSON(const FileNode& node);
nlohmann::ordered_json FileNodesJSON(const std::vector<FileNode>& nodes);

struct SnapshotInfo {
  std::string id;
  std::string timestamp;  // local time, "2006-01-02 15:04:05"
  std::string note;
};

nlohmann::ordered_json SnapshotsJSON(const std::vector<SnapshotInfo>& snapshots);

// A file of a commit.
struct FileChange {
  std::string path;
  std::string content;
};

// The largest file ReadFile hands out, and the largest file ListTextFiles
// names.
inline constexpr int64_t kMaxEditableSize = 2 * 1024 * 1024;
inline constexpr int64_t kMaxTextFileSize = 256 * 1024;

class ThemeFSService {
 public:
  // `themes_dir` is cleaned; it need not exist yet.
  explicit ThemeFSService(std::string themes_dir);

  const std::string& ThemesDir() const { return themes_dir_; }

  // Fails with the invalid-id message unless `theme_id` matches the pattern.
  static Error ValidateThemeID(std::string_view theme_id);
  // The theme's folder, after the id check; fails when it is not a folder.
  Result<std::string> ThemeRoot(std::string_view theme_id) const;
  // The file `rel_path` names in the theme, with symbolic links resolved;
  // "", "." and "/" name the theme's folder itself.
  Result<std::string> ResolveSafePath(std::string_view theme_id, std::string_view rel_path) const;

  // The theme's tree without entries whose name begins with "."; folders
  // first at every level, then by lower-cased name.
  Result<std::vector<FileNode>> ListFiles(std::string_view theme_id) const;
  // Relative paths of the theme's text files (.html .css .toml .js .json
  // .txt) of at most kMaxTextFileSize bytes, outside dot folders, sorted.
  Result<std::vector<std::string>> ListTextFiles(std::string_view theme_id) const;
  // The bytes of one file of at most kMaxEditableSize.
  Result<std::string> ReadFile(std::string_view theme_id, std::string_view rel_path) const;

  // Compiles `content` as a standalone template.
  static Error ValidateTemplateSyntax(std::string_view content);
  // Compiles `content` as the view `rel_path` of the theme, extends and
  // include resolved against its views, where `overlay` (view name below
  // "views/" to text) stands in for files on disk. Falls back to the
  // standalone check when the id is invalid or the theme has no views.
  Error ValidateTemplateSyntaxForTheme(std::string_view theme_id, std::string_view rel_path,
                                       std::string_view content,
                                       const std::map<std::string, std::string>* overlay) const;

  // Checks a file as WriteFile would, writing nothing.
  Error CheckFile(std::string_view theme_id, std::string_view rel_path, std::string_view content,
                  const std::map<std::string, std::string>* overlay = nullptr) const;
  // Checks every file, each one seeing the earlier ones as written; with
  // `editable_only`, a file above kMaxEditableSize (as written, without its
  // byte-order mark) is refused as ReadFile refuses it. On a refusal sets
  // `*failed` to its index and returns the error.
  Error CheckFiles(std::string_view theme_id, std::span<const FileChange> files, size_t* failed,
                   bool editable_only = false) const;
  // Refuses, as ReadFile would, the file WriteFile makes of `content` (its
  // byte-order mark dropped) when it is above kMaxEditableSize.
  static Error CheckEditableSize(std::string_view content);
  // Drops a leading byte-order mark, checks, then writes the file.
  Error WriteFile(std::string_view theme_id, std::string_view rel_path,
                  std::string_view content) const;

  // Writes `files` in order into a theme of which the caller has just taken
  // the snapshot `snapshot_id`. All are checked first (CheckFiles, with
  // `editable_only`), so a refusal writes nothing; a write that fails midway
  // restores the snapshot (its own failure ignored), so the theme is again
  // as the snapshot holds it. On either sets `*failed` to the file's index
  // and returns its error.
  Error WriteFilesBehindSnapshot(std::string_view theme_id, std::string_view snapshot_id,
                                 std::span<const FileChange> files, size_t* failed,
                                 bool editable_only = false) const;

  // Copies the theme (less ".snapshots" and links) into a new snapshot and
  // returns its id.
  Result<std::string> CreateSnapshot(std::string_view theme_id, std::string_view note) const;
  // Newest first; a theme without snapshots gives an empty list.
  Result<std::vector<SnapshotInfo>> ListSnapshots(std::string_view theme_id) const;
  // Replaces everything in the theme but ".snapshots" by the snapshot's
  // files (its meta.json left out).
  Error RestoreSnapshot(std::string_view theme_id, std::string_view snapshot_id) const;

  // Clones "default" as `theme_id` with its paths rewritten and a manifest
  // of version "1.0.0"; name, description and author are set when given.
  Error CreateThemeFromStarter(std::string_view theme_id, std::string_view name,
                               std::string_view description, std::string_view author) const;

 private:
  std::string themes_dir_;
};

}  // namespace nabix::theme
