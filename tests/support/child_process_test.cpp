// The child-process helper: arguments and environment reach the program, and
// Stop ends it by SIGTERM, or by SIGKILL when it ignores SIGTERM.
#include "tests/support/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace nabix::testsupport {
namespace {

using namespace std::chrono_literals;

// Starts real programs through ChildProcess, mostly shell scripts, and checks what reaches them
// and how they end. Output is read back from a file in a temporary folder, and the raw waitpid
// status tells a normal exit from death by a signal. Conditions the child brings about in its own
// time are polled with Eventually before the test goes on.
TEST(ChildProcessTest, PassesArgumentsAndEnvironmentAndSendsOutputToTheFile) {
  TempDir dir;
  const std::string out = dir.File("out.txt");
  ChildProcess child;
  ASSERT_TRUE(child.Start("sh", {"-c", "echo \"$1 $NABIX_CHILD_TEST\"; echo err >&2", "sh", "a b"},
                          {{"NABIX_CHILD_TEST", "set"}}, out));
  EXPECT_GT(child.pid(), 0);
  ASSERT_TRUE(Eventually([&] { return !child.Running(); }, 60s));
  EXPECT_EQ(child.pid(), -1);
  EXPECT_EQ(ReadText(out), "a b set\nerr\n");
  // Running() has reaped the child already, so Stop sends no signal and hands over the status kept
  // then.
  auto status = child.Stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(ChildProcessTest, StopTermsThenKills) {
  struct Case {
    const char* script;
    int signal;
  };
  for (const Case& c : {Case{"exec sleep 1000", SIGTERM},
                        Case{"trap '' TERM; touch ready; while :; do sleep 1; done", SIGKILL}}) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    ChildProcess child;
    ASSERT_TRUE(
        child.Start("sh", {"-c", std::string("cd ") + dir.path().string() + " && " + c.script}));
    // The shell must have set its trap before Stop runs: an earlier SIGTERM would end it, and the
    // case would report SIGTERM instead of SIGKILL.
    if (c.signal == SIGKILL) {
      ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir.path() / "ready"); }, 60s));
    }
    const pid_t pid = child.pid();
    auto status = child.Stop(c.signal == SIGKILL ? 200ms : 60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status)) << *status;
    EXPECT_EQ(WTERMSIG(*status), c.signal);
    EXPECT_EQ(child.pid(), -1);
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: the PID is gone
  }
}

TEST(ChildProcessTest, AMissingProgramDoesNotStart) {
  ChildProcess child;
  EXPECT_FALSE(child.Start("nabix-no-such-program", {}));
  EXPECT_EQ(child.pid(), -1);
  EXPECT_FALSE(child.Stop());
}

}  // namespace
}  // namespace nabix::testsupport
