/*
 * Replaces the running executable P with a new build and hands over to it. Both update entry
 * points take the update lock and pass a package to one swap routine, which backs up the database,
 * unpacks to P.new, renames P to P.bak and then P.new to P. A detached thread starts the new P and
 * watches it until it is ready, by default when P.bak has gone, or until the watch limit passes;
 * then this process stops. If the start fails or the child exits first, the swap is undone while
 * P.bak still exists, and this process serves on.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "internal/platform/executor/executor.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/updater/files.h"
#include "internal/updater/service.h"
#include "internal/version/version.h"

extern char** environ;

namespace nabix::updater {
namespace {

namespace fs = std::filesystem;

// The reply to the request that asked for the update leaves meanwhile.
constexpr auto kRestartDelay = std::chrono::milliseconds(400);
constexpr auto kWatchPoll = std::chrono::milliseconds(20);

Error InProgress() {
  return errors::New(errors::Kind::kInvalid, std::string(kMsgUpdateInProgress));
}

// Takes the last path component in lower case: "dist/Orvane.EXE" gives "orvane.exe", and a name
// ending in a slash gives an empty string.
std::string BaseName(std::string_view name) {
  const size_t slash = name.rfind('/');
  return text::ToLower(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

bool IsCoreName(const std::string& base) {
  return base == "orvane" || base == "orvane.exe" || base == "nabix" || base == "nabix.exe";
}

// ---- Archives

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// libarchive owns the text and may have none to give, so this must run before the archive is
// freed.
Error ArchiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return errors::New(text != nullptr ? text : "archive read error");
}

// Reads the current entry of `a` into `target` (0755), at most `max_bytes`.
Error WriteEntry(struct archive* a, const std::string& target, int64_t max_bytes) {
  detail::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (out.get() < 0) return detail::PathError("open", target, errno);
  // The umask trims the mode given to open (077 would leave 0700), and an existing file keeps its
  // old mode, so the mode is set again here.
  if (::fchmod(out.get(), 0755) != 0) return detail::PathError("chmod", target, errno);
  std::string buf(64 * 1024, '\0');
  int64_t total = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return ArchiveError(a);
    if (n == 0) break;
    total += n;
    // Checked before the write, so the file never grows past `max_bytes`: with a limit of 100000,
    // a first piece of 65536 bytes is written and a second of the same size (131072 in total) is
    // refused.
    if (total > max_bytes) return errors::New("extracted package exceeds maximum allowed size");
    if (Error err = detail::WriteAll(out.get(), std::string_view(buf.data(), n), target); err) {
      return err;
    }
  }
  return out.Close(target);
}

// Walks the entries of `a` and writes the first that `qualifies` to
// `target`; `none` when no entry does.
Error ExtractFirst(struct archive* a, const std::string& target, int64_t max_bytes,
                   bool (*qualifies)(struct archive_entry*), std::string_view none) {
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return errors::New(std::string(none));
    // A warning (a name in another character set) still gives the entry.
    if (rc < ARCHIVE_WARN) return ArchiveError(a);
    if (!qualifies(entry)) continue;
    Error err = WriteEntry(a, target, max_bytes);
    // A partly written file is removed, and later entries are not tried after a failure.
    if (err) detail::RemoveIfPresent(target);
    return err;
  }
}

// A name the current locale cannot express comes back null, so the UTF-8 form is tried; that can
// be null too, which both callers check.
const char* EntryName(struct archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name != nullptr ? name : archive_entry_pathname_utf8(entry);
}

// Besides the core names, any base name ending in ".exe" qualifies, so archive order decides
// between several candidates.
bool ZipEntryQualifies(struct archive_entry* entry) {
  const mode_t type = archive_entry_filetype(entry);
  const char* name = EntryName(entry);
  if (type == AE_IFDIR || type == AE_IFLNK || name == nullptr) return false;
  const std::string base = BaseName(name);
  return IsCoreName(base) || base.ends_with(".exe");
}

// A hard link entry names another entry and usually has no data of its own; taking it would give
// an empty executable.
bool TarEntryQualifies(struct archive_entry* entry) {
  const char* name = EntryName(entry);
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
         name != nullptr && IsCoreName(BaseName(name));
}

// ---- The restart

// What the restart task needs, copied out of the service and the request:
// the task outlives both.
struct RestartPlan {
  std::string program, backup, failed;
  std::vector<std::string> args;
  Starter starter;
  std::function<bool()> ready;
  std::chrono::milliseconds watch_limit;
  std::function<void()> shutdown;
  std::function<void(const Error&)> done;
  std::function<Error(const std::string&, const std::string&)> rename;
  // Shared with the Service rather than copied: the task's writes are what LastRestart and the
  // update entry points read.
  std::shared_ptr<std::atomic<bool>> pending;
  std::shared_ptr<detail::RestartFailure> failure;
};

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    return errors::Errorf("rename {} {}: {}", from, to,
                          std::error_code(err, std::generic_category()).message());
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The new executable goes to P.failed and the previous one back to P, while
// P.bak is there: a new process that ran its start-up has removed it, and is
// then a working build that P keeps.
void RollBack(const RestartPlan& plan) {
  if (!Exists(plan.backup)) return;
  if (plan.rename(plan.program, plan.failed)) return;
  // When the previous executable cannot be moved back, the new one returns to P, so that the path
  // is not left empty.
  if (plan.rename(plan.backup, plan.program)) (void)plan.rename(plan.failed, plan.program);
}

// This process serves on.
// Logged and kept for the update screen, which the old process still serves.
void RecordServingOn(const RestartPlan& plan, const Error& why) {
  log::Printf("[Update] The new executable did not take over; this process serves on: {}\n",
              why.message());
  {
    // The message is stored before the flag is cleared, so a caller of LastRestart that sees the
    // restart no longer pending also sees why it failed.
    std::lock_guard lock(plan.failure->mu);
    plan.failure->message = why.message();
  }
  plan.pending->store(false);
}

void ServeOn(const RestartPlan& plan, const Error& why) {
  RecordServingOn(plan, why);
  if (plan.done) plan.done(why);
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

// Ends in one of three ways: the start fails, the child exits while watched, or the child is taken
// as running and this process stops. The first two clear `pending`; the last leaves it set, so no
// update begins while this process winds down.
void RunRestart(const RestartPlan& plan) {
  std::this_thread::sleep_for(kRestartDelay);
  auto pid = plan.starter(plan.program, plan.args);
  if (!pid.ok()) {
    RollBack(plan);
    ServeOn(plan, errors::Wrap("new executable did not start: %w", pid.error()));
    return;
  }
  // A start that dies at once is a failed start.
  const auto deadline = std::chrono::steady_clock::now() + plan.watch_limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    // Any other waitpid failure, such as a pid from a starter that is not a child, is treated like
    // an exit.
    if (r == *pid || r < 0) {
      // Must be read before RollBack, which moves P.bak away itself; afterwards its absence would
      // no longer mean a finished start-up.
      const bool had_started = !Exists(plan.backup);
      RollBack(plan);
      ServeOn(plan,
              errors::Errorf("new process exited ({}){}", r < 0 ? "not a child" : ExitText(status),
                             had_started ? " after its start-up; the new executable stays" : ""));
      return;
    }
    // A child still alive at the deadline counts as started even if it has not reported ready.
    if (plan.ready() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kWatchPoll);
  }
  // `done` comes first, since the process may be gone once either branch below has run.
  if (plan.done) plan.done(Error());
  if (plan.shutdown) {
    plan.shutdown();
  } else {
    // Ends the process without running static destructors or atexit handlers, which could race
    // with threads still at work.
    std::_Exit(0);
  }
}

}  // namespace

// Does not wait for the child; the caller watches and reaps the returned pid. `args` excludes the
// program name: {"-c", "x"} becomes argv {program, "-c", "x", null}, hence the two extra slots.
Result<int> SpawnProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Start-up blocks the stop signals in every thread, and a blocked or
  // ignored signal would be inherited.
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // The actions of SIGKILL and SIGSTOP cannot be changed, so both stay out of the set.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without this the new process would hold the listening socket and the
  // database files of this one.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 0 to 2 stay open, so the new process writes its output where this one does.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn reports failure through its return value, not through errno.
  if (rc != 0) {
    return errors::Errorf("fork/exec {}: {}", program,
                          std::error_code(rc, std::generic_category()).message());
  }
  return static_cast<int>(pid);
}

Service::RestartState Service::LastRestart() const {
  std::lock_guard lock(restart_failure_->mu);
  return {.pending = restart_pending_->load(), .failure = restart_failure_->message};
}

// Answers the new version once the files are swapped and the restart task is launched; whether the
// new process took over is known only later, through LastRestart or the callback.
Result<std::string> Service::ApplyCoreUpdate(std::string_view feed_url) {
  std::unique_lock lock(update_mu_, std::try_to_lock);
  // The lock covers the swap, and the flag covers the restart that goes on after this call has
  // returned. A second request is refused at once rather than queued.
  if (!lock.owns_lock() || restart_pending_->load()) return InProgress();

  auto fetched = FetchManifest(feed_url, true);
  if (!fetched.ok()) return fetched.error();
  const ReleaseManifest& manifest = fetched->manifest;
  if (!manifest.core) return errors::New("release manifest contains no core section");
  const std::string platform = version::Platform();
  auto artifact = manifest.core->platforms.find(platform);
  if (artifact == manifest.core->platforms.end() || text::TrimSpace(artifact->second.url).empty()) {
    return errors::Errorf("no release package found for platform {}", platform);
  }
  auto download = DownloadToTempWithSHA256(artifact->second.url, artifact->second.sha256);
  if (!download.ok()) return download.error();
  Error err = ApplyBinaryFromPackage(download->path, artifact->second.url);
  // Comes before the error check, so the download is removed whether or not the swap worked.
  detail::RemoveIfPresent(download->path);
  if (err) return err;
  return manifest.core->version;
}

Result<std::string> Service::ApplyManualCoreUpdate(const std::string& package_path,
                                                   std::string_view file_name,
                                                   std::string_view expected_sha256) {
  std::unique_lock lock(update_mu_, std::try_to_lock);
  if (!lock.owns_lock() || restart_pending_->load()) return InProgress();

  auto digest = FileSHA256(package_path);
  if (!digest.ok()) return digest.error();
  // Case and surrounding blanks do not matter, and an empty value skips the comparison.
  const std::string expected = text::ToLower(text::TrimSpace(expected_sha256));
  if (!expected.empty() && expected != *digest) {
    return errors::Errorf("sha256 mismatch: expected {}, got {}", expected, *digest);
  }
  if (Error err = ApplyBinaryFromPackage(package_path, file_name); err) return err;
  return std::move(*digest);
}

// The caller must hold `update_mu_`, as P.new and P.bak are fixed names that two runs would
// overwrite. `name` only chooses the format; the bytes come from `package_path`. Until the first
// rename, a failure leaves P untouched.
Error Service::ApplyBinaryFromPackage(const std::string& package_path, std::string_view name) {
  if (auto backup = BackupDatabase(); !backup.ok()) {
    return errors::Wrap("pre-update database backup failed: %w", backup.error());
  }

  // Read before any rename: afterwards /proc/self/exe names P.bak.
  Result<std::string> located = executable_path ? executable_path() : [&]() -> Result<std::string> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return detail::PathError("readlink", "/proc/self/exe", ec.value());
    return exe.string();
  }();
  if (!located.ok()) return errors::Wrap("cannot locate current executable: %w", located.error());
  std::error_code ec;
  // Links are resolved so that the renames act on the executable itself and not on a link to it.
  // P.new and P.bak then lie in its own folder, as rename cannot cross file systems.
  const fs::path real = fs::canonical(*located, ec);
  if (ec) {
    return errors::Wrap("cannot locate current executable: %w",
                        detail::PathError("lstat", *located, ec.value()));
  }
  const std::string program = real.string();
  const std::string fresh = program + ".new";
  const std::string backup = program + ".bak";
  const auto rename = rename_file ? rename_file : RenameFile;

  detail::RemoveIfPresent(fresh);
  const std::string lower = text::ToLower(name);
  Error err;
  if (lower.ends_with(".zip")) {
    err = ExtractCoreBinaryFromZip(package_path, fresh, max_package_bytes);
  } else if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) {
    err = ExtractCoreBinaryFromTarGz(package_path, fresh, max_package_bytes);
  } else {
    err = CopyFile(package_path, fresh, 0755);
  }
  if (err) {
    detail::RemoveIfPresent(fresh);
    return err;
  }

  detail::RemoveIfPresent(backup);
  // The running process keeps its file under the new name and is not disturbed. Until the next
  // rename no file exists at P.
  if (Error moved = rename(program, backup); moved) {
    detail::RemoveIfPresent(fresh);
    return errors::Wrap("failed to move current binary to backup: %w", moved);
  }
  if (Error placed = rename(fresh, program); placed) {
    (void)rename(backup, program);
    detail::RemoveIfPresent(fresh);
    return errors::Wrap("failed to place new binary (rolled back): %w", placed);
  }

  {
    // Cleared before the flag is set, so LastRestart does not pair the new pending restart with an
    // earlier failure.
    std::lock_guard failure_lock(restart_failure_->mu);
    restart_failure_->message.clear();
  }
  // Set before the thread starts: set later, it could overwrite the false that the task stores and
  // block further updates.
  restart_pending_->store(true);
  RestartPlan plan{
      .program = program,
      .backup = backup,
      .failed = program + ".failed",
      .args = args,
      .starter = starter ? starter : SpawnProcess,
      .ready = new_process_ready ? new_process_ready : [backup] { return !Exists(backup); },
      .watch_limit = start_watch_limit,
      .shutdown = trigger_shutdown,
      .done = on_restart_done,
      .rename = rename,
      .pending = restart_pending_,
      .failure = restart_failure_};
  executor::StartThread("core-update", [plan = std::move(plan)] {
    try {
      RunRestart(plan);
    } catch (...) {
      // A fault before the start leaves the swap in place; this process
      // serves on and may be updated again.
      try {
        RecordServingOn(plan,
                        errors::New("the restart task failed before the new process started"));
      } catch (...) {
        // Recording allocates and may itself throw; clearing the flag is the least needed for
        // later updates to be accepted.
        plan.pending->store(false);
      }
    }
  }).detach();
  return {};
}

Error ExtractCoreBinaryFromZip(const std::string& archive, const std::string& target,
                               int64_t max_bytes) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return ArchiveError(a.get());
  }
  return ExtractFirst(a.get(), target, max_bytes, ZipEntryQualifies,
                      "no executable binary found inside zip archive");
}

Error ExtractCoreBinaryFromTarGz(const std::string& archive, const std::string& target,
                                 int64_t max_bytes) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return ArchiveError(a.get());
  }
  // libarchive also reads a tar that is not compressed; a .tar.gz must be.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return errors::New("gzip: invalid header");
  }
  return ExtractFirst(a.get(), target, max_bytes, TarEntryQualifies,
                      "no executable binary found inside tar.gz archive");
}

}  // namespace nabix::updater
