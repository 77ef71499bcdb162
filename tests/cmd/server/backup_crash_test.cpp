// A hot backup killed mid-way: the real executable is stopped with SIGKILL
// while its backup folder exists, and the next start removes the folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/sqlite_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using nabix::testsupport::JSONText;
using nabix::testsupport::RawCall;
using nabix::testsupport::RawExchange;
using nabix::testsupport::ReadWholeFile;

// The "nabix-backup-*" entries of `dir`.
std::vector<std::string> BackupFolders(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with("nabix-backup-")) {
      names.push_back(e.path().string());
    }
  }
  return names;
}

class BackupCrash : public nabix::testsupport::ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    // The server's own temporary folder, so what it leaves there is seen.
    tmp_ = dir_ / "tmp";
    work_ = dir_ / "data" / "backup-work";
    fs::create_directories(tmp_);
  }

  void Start() {
    ServerProcessTest::Start({{"TMPDIR", tmp_.string()},
                              {"JWT_SECRET", "s"},
                              {"NABIX_ADMIN_USER", "root"},
                              {"NABIX_ADMIN_PASSWORD", "12345678"}});
  }
  void Kill() { Stop(SIGKILL); }

  // Waits until a folder "nabix-backup-*" is made in a watched folder; false
  // when none comes within the guard.
  static bool WaitForBackupFolder(int watch) {
    for (auto deadline = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < deadline;) {
      pollfd p{.fd = watch, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(watch, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if ((ev->mask & IN_ISDIR) != 0 && ev->len > 0 &&
            std::string(ev->name).starts_with("nabix-backup-")) {
          return true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return false;
  }

  std::vector<std::string> Leftovers() const {
    std::vector<std::string> all = BackupFolders(tmp_);
    for (std::string& f : BackupFolders(work_)) all.push_back(std::move(f));
    return all;
  }

  fs::path tmp_, work_;
};

TEST_F(BackupCrash, AKilledBackupLeavesNoFolderAfterTheNextStart) {
  // A first start makes the database; tens of megabytes of ballast then
  // keep a backup's copy and check running for a while.
  Start();
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  Stop(SIGTERM);
  {
    nabix::testsupport::SQLiteFile file((dir_ / "data" / "cms.db").string());
    ASSERT_TRUE(file.ok());
    file.Text("CREATE TABLE ballast (b BLOB)");
    file.Text(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 48) "
        "INSERT INTO ballast SELECT randomblob(1048576) FROM n");
    ASSERT_EQ(file.Text("SELECT count(*) FROM ballast"), "48");
  }
  fs::create_directories(work_);

  // The kill lands while the folder exists unless the backup outran it;
  // then it is tried again.
  std::vector<std::string> left;
  for (int attempt = 0; attempt < 5 && left.empty(); ++attempt) {
    Start();
    ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
    const std::string token = JSONText(
        RawCall(port_, "POST", "/api/auth/login", R"({"username":"root","password":"12345678"})"),
        "token");
    ASSERT_FALSE(token.empty());

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, work_.c_str(), IN_CREATE), 0);
    ASSERT_GE(::inotify_add_watch(watch, tmp_.c_str(), IN_CREATE), 0);
    std::thread download([&] { RawCall(port_, "GET", "/api/admin/tools/db-backup", "", token); });
    const bool made = WaitForBackupFolder(watch);
    Kill();
    download.join();
    ::close(watch);
    ASSERT_TRUE(made) << ReadWholeFile(log_);
    left = Leftovers();
  }
  ASSERT_FALSE(left.empty()) << "every backup ended before the kill";

  Start();
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  Stop(SIGTERM);
}

}  // namespace
