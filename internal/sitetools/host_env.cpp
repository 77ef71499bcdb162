/*
 * Names the platform of the build and runs one external command under a time limit. RunCommand
 * spawns the program with its output on a pipe, then polls that pipe and a descriptor for the
 * child's end until the pipe is closed and the child reaped, or the limit passes. Fd and
 * SpawnSetup release their resources on each return path, and a failure is reported in the
 * result's error.
 */
#include "internal/sitetools/host_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/core.h>

extern char** environ;

namespace nabix::sitetools {
namespace {

constexpr std::size_t kMaxOutput = 64 * 1024;

// Closes the descriptor when the scope ends; -1 holds nothing.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// posix_spawn's attributes and file actions, destroyed with the scope.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::string ErrnoText(int err) { return std::strerror(err); }

std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  return "ended abnormally";
}

}  // namespace

const char* BuildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

HostEnv HostEnv::Real() {
  HostEnv env;
  env.os = BuildOS();
  return env;
}

CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::seconds limit) {
  CommandResult result;
  if (!program.starts_with('/')) {
    result.error = errors::Errorf("cannot run {}: not an absolute path", program);
    return result;
  }
  std::vector<char*> argv;
  // The pointers borrow the strings of program and args, which outlive the spawn call; the null
  // entry marks the end of the list.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Close-on-exec, so that a process another thread starts meanwhile does
  // not hold the write end open.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.error = errors::Errorf("cannot run {}: {}", program, ErrnoText(errno));
    return result;
  }
  Fd out(pipe_fds[0]), in(pipe_fds[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the copies at 1 and 2 without close-on-exec, so they survive the exec. The close
  // from 3 upwards has to come last, as it also closes the pipe's original descriptors.
  posix_spawn_file_actions_adddup2(&setup.actions, in.fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, in.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Its own group, so that the kill at the limit reaches what it started;
  // default signal handling, whatever the server ignores.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  pid_t pid = -1;
  int spawned =
      ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // As long as this process holds a write end, the read end cannot report end of file, and the
  // loop below would run to the limit.
  in.Close();
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) {
    result.error = errors::Errorf("cannot run {}: {}", program, ErrnoText(spawned));
    return result;
  }

  // A descriptor that turns readable when the child ends; without one (an
  // old kernel) the end is awaited once the output is closed.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool reaped = false, killed = false;
  int status = 0;
  char buf[4096];
  // Both conditions are needed: a child may close its output and run on, or end while something it
  // started still holds the pipe.
  while (out.fd >= 0 || !reaped) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out.fd >= 0) fds[n++] = {.fd = out.fd, .events = POLLIN, .revents = 0};
    if (!reaped && exited.fd >= 0) fds[n++] = {.fd = exited.fd, .events = POLLIN, .revents = 0};
    // The cap keeps a long limit within int; the loop simply polls again after a minute.
    int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    // Output closed and no descriptor for the end: look again shortly.
    if (n == 0) wait_ms = std::min(wait_ms, 10);
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out.fd) {
        ssize_t got = ::read(out.fd, buf, sizeof buf);
        if (got > 0) {
          // Past the cap the output is still read but dropped, so the child does not block on a
          // full pipe. With 65000 bytes held and 4096 read, 536 are kept.
          std::size_t keep = std::min(static_cast<std::size_t>(got),
                                      kMaxOutput - std::min(kMaxOutput, result.output.size()));
          result.output.append(buf, keep);
        } else if (got == 0 || errno != EINTR) {
          out.Close();
        }
      }
    }
    // Tried on each pass, so it works with or without the end descriptor. Once reaped, that
    // descriptor is no longer polled; it would stay readable and make the loop spin.
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
  }
  if (!reaped) {
    // Reached unkilled only when poll failed; the kill keeps the blocking wait below from lasting
    // as long as the program does.
    if (!killed) ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (killed) {
    result.error = errors::Errorf("killed at the {}s limit", limit.count());
    return result;
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  // A child ended by a signal still has exit_code -1 here, so it too gets an error text.
  if (result.exit_code != 0) result.error = errors::New(ExitText(status));
  return result;
}

}  // namespace nabix::sitetools
