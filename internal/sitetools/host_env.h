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

// How one run of a command ended. `output` holds what it wrote before it
// ended, whether or not it failed.
struct CommandResult {
  std::string output;  // standard output and error, combined
  int exit_code = -1;  // -1 when it did not exit by itself
  // Empty when it ran and exited with 0; else why not ("exit status 2",
  // "killed at the 10s limit", "cannot run /x: No such file or directory").
  Error error;
};

// Runs the program at an absolute path with its arguments, no shell, within
// `limit`.
using CommandRunner = std::function<CommandResult(
    const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit)>;

// The real runner: starts `program` (which must be an absolute path) with
// `args` as its argument list and standard input from /dev/null, in a
// process group of its own, and collects standard output and error from one
// pipe (the first 64 KiB are kept). At `limit` the group is killed. Blocks
// the calling thread until the program has ended and been reaped. Safe to
// call from any thread at once.
CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::seconds limit);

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
