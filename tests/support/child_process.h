// Runs an outside program beside a test (pebble, a DNS helper): started with
// its arguments and extra environment, its output sent to a file, stopped by
// its PID with SIGTERM and, after a grace period, SIGKILL, then reaped. The
// destructor stops it. Move-only; one thread uses it at a time.
//
//   testsupport::ChildProcess pebble;
//   ASSERT_TRUE(pebble.Start("pebble", {"-config", cfg}, {{"PEBBLE_VA_NOSLEEP", "1"}}, log));
//   ... pebble.Stop();
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace nabix::testsupport {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), exit_status_(other.exit_status_) {}
  ~ChildProcess() { Stop(); }

  // Starts `program` (a path, or a name looked up in PATH) with `args`, the
  // test's environment plus `env` (which overrides), standard output and
  // error appended to `output` ("/dev/null" when empty). False when it is
  // running already, the program is not found, or fork fails.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env = {},
             const std::filesystem::path& output = {}) {
    if (pid_ > 0) return false;
    const std::optional<std::string> path = FindProgram(program);
    if (!path) return false;
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> arg_text{*path};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool overridden = false;
      for (const auto& [name, value] : env) overridden |= entry.starts_with(name + "=");
      if (!overridden) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& a : arg_text) argv.push_back(a.data());
    for (auto& e : env_text) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string out = output.empty() ? "/dev/null" : output.string();

    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      const int null_in = ::open("/dev/null", O_RDONLY);
      if (null_in >= 0) ::dup2(null_in, STDIN_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    pid_ = pid;
    return true;
  }

  // The child's PID; -1 when none runs.
  pid_t pid() const { return pid_; }

  // True while the child has not exited (it is reaped when it has).
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = status;
      return false;
    }
    return true;
  }

  // Sends SIGTERM, waits up to `grace` for the exit, then SIGKILL, and
  // reaps the child. Returns its waitpid status; nullopt when none ran.
  std::optional<int> Stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (pid_ <= 0) return std::exchange(exit_status_, std::nullopt);
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (auto waited = std::chrono::milliseconds(0); waited < grace;
         waited += std::chrono::milliseconds(10)) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  static std::optional<std::string> FindProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) {
      return ::access(program.c_str(), X_OK) == 0 ? std::optional(program) : std::nullopt;
    }
    const char* path_env = std::getenv("PATH");
    std::string path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      const std::string dir = path.substr(start, end - start);
      const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace nabix::testsupport
