// The host as the maintenance tools see it: where they read the kernel's
// settings, the system logs and the container marks, and how they run a
// command. Start-up uses the real host; tests point every path at a
// temporary tree and run commands through a fake. Nothing here is read
// from the environment.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace nabix::sitetools {

// The short names of the operating system and the processor the server was
// built for: "linux", "darwin", "windows"; "amd64", "arm64", "386", "arm";
// "unknown" for others.
const char* BuildOS();
const char* BuildArch();

struct CommandResult {
  std::string output;  // standard output and error, combined
  int exit_code = 0;
};

// Runs the program at an absolute path with its arguments, no shell, within
// `limit`; an error when it could not run, was stopped at the limit or
// exited with a status other than 0 (then the result is still filled).
using CommandRunner = std::function<Result<CommandResult>(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::seconds limit)>;

struct HostEnv {
  std::string os = "linux";  // the short name of the operating system
  std::string root = "/";    // where /.dockerenv, /run/.containerenv and /var/log are looked up
  std::string proc = "/proc";
  std::string sysctl_d = "/etc/sysctl.d";
  std::string snapshot_path = "data/sysctl_backup.json";
  // Whether the process runs as root; empty: geteuid() == 0.
  std::function<bool()> is_root;
  // Empty: the real runner.
  CommandRunner run;

  // The running host: the build's operating system and the real paths.
  static HostEnv Real();
};

}  // namespace nabix::sitetools
