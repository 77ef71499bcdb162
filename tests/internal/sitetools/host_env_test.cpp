// The real command runner: an argument list without a shell, output and
// errors in one text, the exit status, and the kill at the limit.
#include "internal/sitetools/host_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace nabix::sitetools {
namespace {

using std::chrono::seconds;

TEST(RunCommandTest, RunsTheProgramWithItsArgumentsAsGiven) {
  struct Case {
    std::string name, program;
    std::vector<std::string> args;
    std::string output;
    int exit_code;
    std::string error;  // empty: none
  } cases[] = {
      {"shell characters reach the program as they are",
       "/bin/echo",
       {"a;b", "$(id)", "|", "*"},
       "a;b $(id) | *\n",
       0,
       ""},
      {"output and errors in one text",
       "/bin/sh",
       {"-c", "echo out; echo err >&2; echo more"},
       "out\nerr\nmore\n",
       0,
       ""},
      {"the exit status, output kept",
       "/bin/sh",
       {"-c", "echo why; exit 3"},
       "why\n",
       3,
       "exit status 3"},
      {"input is empty", "/bin/cat", {}, "", 0, ""},
      {"a program that is not an absolute path is not run",
       "sh",
       {"-c", "echo ran"},
       "",
       -1,
       "cannot run sh: not an absolute path"},
      {"a missing program",
       "/nonexistent/sysctl",
       {"-p"},
       "",
       -1,
       "cannot run /nonexistent/sysctl: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = RunCommand(c.program, c.args, seconds(60));
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.error.message(), c.error);
  }
}

TEST(RunCommandTest, AProgramStillRunningAtTheLimitIsKilledWithWhatItStarted) {
  // The second case ends its shell at once, but the child it leaves behind
  // holds the output open.
  for (std::string script : {"echo started; exec sleep 600", "sleep 600 & echo started"}) {
    SCOPED_TRACE(script);
    CommandResult r = RunCommand("/bin/sh", {"-c", script}, seconds(1));
    EXPECT_EQ(r.error.message(), "killed at the 1s limit");
    EXPECT_EQ(r.output, "started\n");
  }
}

}  // namespace
}  // namespace nabix::sitetools
