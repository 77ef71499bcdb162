// Self-update and packages: the signed release feed, the core executable's
// replacement and restart, and theme and plugin packages. Namespace
// nabix::updater (folder internal/updater).
//
//   service.cpp      feed address, manifest fetch and signature modes,
//                    revoked keys, database backup, hashed download
//   core_update.cpp  core update from the feed or an upload, the
//                    executable's extraction, swap and restart
//   packages.cpp     theme and plugin packages, safe unpacking, folder
//                    backups, the installed plugins
//
// Thread safety: one Service serves every request; core updates and
// package installs never overlap (a second one while one runs fails with
// kMsgUpdateInProgress, kind invalid). The other calls keep no state
// between calls. The members are set before the first request and not
// changed after.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/version/trust.h"

namespace nabix::db {
class DB;
}  // namespace nabix::db
namespace nabix::options {
class Store;
}  // namespace nabix::options
namespace nabix::theme {
class Manager;
}  // namespace nabix::theme
namespace nabix::plugin {
class Manager;
}  // namespace nabix::plugin
namespace nabix::bus {
class SiteChanged;
}  // namespace nabix::bus

namespace nabix::updater {

// The refusal of an update while another runs.
inline constexpr std::string_view kMsgUpdateInProgress = "another update is already in progress";

// Ceilings.
inline constexpr int64_t kMaxManifestBytes = 2 * 1024 * 1024;
inline constexpr int64_t kMaxPackageBytes = 200 * 1024 * 1024;
inline constexpr int64_t kMaxExtractedPackageBytes = 250 * 1024 * 1024;
inline constexpr int64_t kMaxPackageEntries = 10000;

struct PlatformArtifact {
  std::string url;
  std::string sha256;
};

struct CoreRelease {
  std::string version;
  std::string published_at;
  std::string changelog;
  std::map<std::string, PlatformArtifact> platforms;  // by platform key
};

struct PackageRelease {
  std::string id, name, version, description, changelog, url, sha256;
};

// The release manifest; every field may be missing.
struct ReleaseManifest {
  std::string key_id;
  std::vector<std::string> revoked_keys;
  std::string signature;
  std::optional<CoreRelease> core;
  std::vector<PackageRelease> themes;
  std::vector<PackageRelease> plugins;
};

// One installed theme or plugin as the update endpoints report it.
struct LocalPackageMeta {
  std::string id, name, version;
  bool active = false;
};

// A fetched manifest and whether its signature verified.
struct FetchedManifest {
  ReleaseManifest manifest;
  bool verified = false;
};

// A verified download in the temporary folder; the caller removes it.
struct Download {
  std::string path;
  std::string sha256;  // lower-case hex
};

// Starts `program` with `args` (argv[0] excluded) as a child process of
// this one, which may wait for it. Returns its pid, or the reason it could
// not start.
using Starter =
    std::function<Result<int>(const std::string& program, const std::vector<std::string>& args)>;

// The default Starter: posix_spawn of `program` itself (argv[0] = program,
// no shell, no search of PATH), with this process's environment, standard
// input, output and error; no other descriptor is inherited, the signal mask
// is empty and every signal has its default action. A file that is not an
// executable fails here ("fork/exec P: Exec format error").
Result<int> SpawnProcess(const std::string& program, const std::vector<std::string>& args);

namespace detail {
// Why a restart task left this process serving.
struct RestartFailure {
  std::mutex mu;
  std::string message;  // guarded by mu
};
}  // namespace detail

class Service {
 public:
  // Every member may be left at its default; a missing one disables what
  // needs it, as each method says.
  db::DB* db = nullptr;                 // the pre-update backup
  std::string db_path;                  // the database file as configured
  options::Store* opt_store = nullptr;  // the feed option and revoked keys
  theme::Manager* theme_mgr = nullptr;
  plugin::Manager* plugin_mgr = nullptr;
  // Raised after a theme package is installed; may be null.
  bus::SiteChanged* site_changed = nullptr;
  std::string themes_dir = "themes";
  std::string plugins_dir = "plugins";
  // Starts the graceful shut-down; may be empty.
  std::function<void()> trigger_shutdown;

  // The installation's release trust: official host, signing keys, build.
  version::TrustAnchors anchors;
  // A PEM file trusted besides the system's for every outgoing call.
  std::string ca_file;

  // Seams, set by start-up and by tests.
  // The running executable's path, read once before any rename.
  std::function<Result<std::string>()> executable_path;
  // The process's own arguments (argv[0] excluded), for the restart.
  std::vector<std::string> args;
  // Starts the new executable; empty: posix_spawn.
  Starter starter;
  // Where downloads go; "": TMPDIR, else /tmp.
  std::string temp_dir;
  // Where package backups go ("data/backups" in the working directory).
  std::string package_backups_dir = "data/backups";
  // The ceilings of a download (and of the executable inside a core
  // package) and of the bytes a theme or plugin package unpacks.
  int64_t max_package_bytes = kMaxPackageBytes;
  int64_t max_extracted_package_bytes = kMaxExtractedPackageBytes;
  // Renames a file, a step of the swap; empty: rename(2). Tests fail a step.
  std::function<Error(const std::string& from, const std::string& to)> rename_file;
  // The restart task watches the new process until it is up or has exited,
  // for at most `start_watch_limit`; it is up when this says so. Empty: once
  // P.bak is gone, which the new process removes first thing at start-up.
  // Not a probe of /health: this process holds the port until it shuts
  // down, and the new one cannot listen before, so only this one would
  // answer.
  std::function<bool()> new_process_ready;
  std::chrono::milliseconds start_watch_limit{10000};
  // Told once how the restart task ended: no error when the new process
  // took over (just before trigger_shutdown), else why this process serves
  // on. Called on the restart task's thread; empty: nothing is told.
  std::function<void(const Error&)> on_restart_done;

  // Where the last core update's restart stands, for the update screen.
  struct RestartState {
    bool pending = false;  // a new process is being started and watched
    // Why the last restart left this process serving ("" when none failed
    // since the last update began).
    std::string failure;
  };
  RestartState LastRestart() const;

  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- service.cpp ----
  // "https://<official host>/api/releases/latest".
  std::string OfficialReleaseURL() const;
  // `feed_url` trimmed, else the option updater_release_url, else the
  // official feed; the release URL rule's error as it is.
  Result<std::string> ResolveReleaseURL(std::string_view feed_url) const;
  // GETs the feed (15 s, at most kMaxManifestBytes read) and decodes it. A
  // signature is checked when present, and always when required in a
  // production build; a failed check is an error only when required, and
  // otherwise gives the manifest as not verified. After a verification the
  // manifest's revoked keys join the persisted ones.
  Result<FetchedManifest> FetchManifest(std::string_view feed_url, bool require_signature);
  // The ids in updater_revoked_keys, as stored; none without a store.
  std::vector<std::string> GetPersistedRevokedKeys() const;
  // Saves the persisted ids then `ids`, trimmed, without empty ones and
  // repeats, first seen first (autoload off; a failed save is ignored).
  void MergeAndPersistRevokedKeys(const std::vector<std::string>& ids);
  // A consistent copy of the database (mode 0600) in the folder "backups"
  // beside it, "cms_preupdate_YYYYMMDD_HHMMSS.db" in local time: VACUUM INTO
  // through `db`, else SQLite's online backup of `db_path`; without `db`, a
  // copy of the file and its -wal. The backup's path ("" when no database
  // path is configured).
  Result<std::string> BackupDatabase();
  // The package at `url` (release URL rule first; 300 s) in a new
  // "nabix-update-*" file of the temporary folder, hashed as it is written;
  // more than max_package_bytes, a blank `expected_sha256` or another
  // digest fail and leave no file.
  Result<Download> DownloadToTempWithSHA256(std::string_view url, std::string_view expected_sha256);

  // ---- core_update.cpp ----
  // Both refuse to run beside another update (kind invalid,
  // kMsgUpdateInProgress), and while a restart task of theirs still watches
  // a new process that may yet fail. On success the executable has been
  // replaced and a detached restart task started: 400 ms later it starts the
  // new executable with `args`, watches it, and either calls
  // trigger_shutdown (exit status 0 without one) or, when it exited at once
  // and P.bak is still there, puts the previous executable back.
  // From the feed, signature required: the installed version.
  Result<std::string> ApplyCoreUpdate(std::string_view feed_url);
  // From an uploaded package whose name's ending gives its type; an
  // `expected_sha256` given must match: the package's SHA-256 (lower-case
  // hex).
  Result<std::string> ApplyManualCoreUpdate(const std::string& package_path,
                                            std::string_view file_name,
                                            std::string_view expected_sha256);

  // ---- packages.cpp ----
  // The installed version.
  Result<std::string> InstallOrUpdatePackage(std::string_view type, std::string_view id,
                                             std::string_view feed_url);
  std::vector<LocalPackageMeta> ListLocalPlugins() const;
  // An install's steps after the download: the package read through and
  // refused before anything changes when its archive is unsafe or too large
  // (ExtractSafePackageZip's errors); then backup, unpacking, and the theme
  // or plugin manager told. A failed unpacking is undone from the backup
  // just made (a folder that was new is removed).
  Error ApplyThemeZip(const std::string& id, const std::string& zip_path);
  // A plugin package is also refused, kind invalid, before anything
  // changes when it installs no plugin.json ("plugin package has no
  // plugin.json"), one of more than 1 MiB ("plugin.json exceeds 1048576
  // bytes"), one that does not parse ("invalid plugin package: parsing
  // plugin.json failed: %w"), one whose id is not `id` ("plugin
  // package %q declares the id %q in plugin.json; it must be %q"), when
  // a folder under plugins_dir other than `id` declares `id` ("plugin id %q
  // is already declared by the plugin folder %q"), or when the folder `id`
  // holds a plugin of another id ("plugin folder %q already holds the
  // plugin %q"); a folder whose plugin.json is missing or does not load as
  // a plugin is replaced. An active plugin whose dependencies stay the same
  // runs on while its files change and comes back in the new version with
  // the reload that follows; one whose dependencies change is disabled
  // first, its dependents with it, and enabled again after the reload (the
  // dependents stay disabled). When that enable fails, the plugin stays
  // disabled with the failure as its load error and the answer is "plugin
  // installed but could not be enabled again: %w" (kind conflict). A failed
  // unpacking leaves the plugin and those dependents enabled as before.
  Error ApplyPluginZip(const std::string& id, const std::string& zip_path);

 private:
  friend class ServiceTestAccess;  // tests hold update_mu_ and the restart flag

  Error ApplyBinaryFromPackage(const std::string& package_path, std::string_view name);

  // Held (try-lock) by a core update or package install while it runs.
  std::mutex update_mu_;
  // Set by a swap, cleared by its restart task when this process serves on;
  // shared with that detached task, which holds nothing else of the service.
  std::shared_ptr<std::atomic<bool>> restart_pending_ = std::make_shared<std::atomic<bool>>(false);
  // Why the last restart failed; shared with the restart task as the flag is.
  std::shared_ptr<detail::RestartFailure> restart_failure_ =
      std::make_shared<detail::RestartFailure>();
};

// 64 lower-case hex digits of the file's SHA-256.
Result<std::string> FileSHA256(const std::string& path);
// Creates the target's folders (0755), creates or truncates it with `mode`
// and copies the bytes.
Error CopyFile(const std::string& source, const std::string& target, unsigned mode);

// The executable inside a core package, written to `target` (0755); an
// entry of more than `max_bytes` fails with "extracted package exceeds
// maximum allowed size", and a failure leaves no target. The zip's is the
// first entry, in archive order, that is neither a folder nor a link and
// whose lower-cased base name is "orvane", "orvane.exe", "nabix",
// "nabix.exe" or ends with ".exe"; the tar.gz's the first regular file (hard
// links skipped) with one of those four names exactly.
Error ExtractCoreBinaryFromZip(const std::string& archive, const std::string& target,
                               int64_t max_bytes = kMaxPackageBytes);
Error ExtractCoreBinaryFromTarGz(const std::string& archive, const std::string& target,
                                 int64_t max_bytes = kMaxPackageBytes);

}  // namespace nabix::updater
