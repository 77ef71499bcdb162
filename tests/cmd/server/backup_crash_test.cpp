// A hot backup killed mid-way: the real executable is stopped with SIGKILL
// while its backup folder exists, and the next start removes the folder;
// downloads answered while the backup copies are recorded meanwhile and
// kept through the kill.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

  // Stops the server, then adds `mib` MiB of ballast to its database, which
  // keeps a backup's copy and check running for a while. Returns its bytes.
  int64_t AddBallast(int mib) {
    Stop(SIGTERM);
    nabix::testsupport::SQLiteFile file(db_file());
    EXPECT_TRUE(file.ok());
    file.Text("CREATE TABLE ballast (b BLOB)");
    file.Text("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(mib) + ") INSERT INTO ballast SELECT randomblob(1048576) FROM n");
    EXPECT_EQ(file.Text("SELECT count(*) FROM ballast"), std::to_string(mib));
    return int64_t{mib} * 1048576;
  }

  std::string db_file() const { return (dir_ / "data" / "cms.db").string(); }

  std::string Login() {
    return JSONText(
        RawCall(port_, "POST", "/api/auth/login", R"({"username":"root","password":"12345678"})"),
        "token");
  }

  // Waits until a folder "nabix-backup-*" is made in a watched folder: its
  // name, or "" when none comes within the guard.
  static std::string WaitForBackupFolder(int watch) {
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
          return ev->name;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return "";
  }

  std::vector<std::string> Leftovers() const {
    std::vector<std::string> all = BackupFolders(tmp_);
    for (std::string& f : BackupFolders(work_)) all.push_back(std::move(f));
    return all;
  }

  fs::path tmp_, work_;
};

TEST_F(BackupCrash, AKilledBackupLeavesNoFolderAfterTheNextStart) {
  // A first start makes the database.
  Start();
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  AddBallast(48);
  ASSERT_FALSE(HasFailure());
  fs::create_directories(work_);

  // The kill lands while the folder exists unless the backup outran it;
  // then it is tried again.
  std::vector<std::string> left;
  for (int attempt = 0; attempt < 5 && left.empty(); ++attempt) {
    Start();
    ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
    const std::string token = Login();
    ASSERT_FALSE(token.empty());

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, work_.c_str(), IN_CREATE), 0);
    ASSERT_GE(::inotify_add_watch(watch, tmp_.c_str(), IN_CREATE), 0);
    std::thread download([&] { RawCall(port_, "GET", "/api/admin/tools/db-backup", "", token); });
    const bool made = !WaitForBackupFolder(watch).empty();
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

// The file's completed downloads as its counter holds them; -1 when the
// database cannot be read this instant.
int64_t DownloadCount(nabix::testsupport::SQLiteFile& db) {
  const std::string n = db.Text("SELECT download_count FROM repo_files WHERE slug = 'crash'");
  return n.empty() ? -1 : std::stoll(n);
}

// Whether the backup in `folder` is copying: its copy has begun (the file
// exists) and, since it grows as it is written and is checked only once
// whole, holds less than half of `ballast_bytes`.
bool CopyUnderWay(const fs::path& folder, int64_t ballast_bytes) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() != ".db") continue;  // its journal
    const std::uintmax_t size = e.file_size(ec);
    return !ec && static_cast<int64_t>(size) < ballast_bytes / 2;
  }
  return false;
}

// Downloads answered while a backup copies have their records written
// before the copy ends, and a kill then loses none of them. Only downloads
// whose records the test has seen written are counted, so no time bound is
// assumed; an attempt is only conclusive when that happened with the copy
// still under way, which a backup that holds back the download records'
// writer never allows.
TEST_F(BackupCrash, DownloadsAnsweredDuringACopyAreRecordedAndSurviveAKill) {
  Start();
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  const int64_t ballast_bytes = AddBallast(128);
  ASSERT_FALSE(HasFailure());
  const std::string content(4096, 'd');
  fs::create_directories(dir_ / "data/uploads/files/2026/01");
  std::ofstream(dir_ / "data/uploads/files/2026/01/crash.bin", std::ios::binary) << content;
  {
    nabix::testsupport::SQLiteFile db(db_file());
    ASSERT_TRUE(db.ok());
    db.Text(
        "INSERT INTO repo_files (file_name, file_path, stored_name, slug, category, ext, "
        "mime_type, file_size, sha256, download_count, description, author_id, created_at, "
        "updated_at) VALUES ('crash.bin', '/uploads/files/2026/01/crash.bin', 'crash.bin', "
        "'crash', 'other', '.bin', 'application/octet-stream', 4096, '', 0, '', 1, "
        "'2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00')");
    ASSERT_EQ(DownloadCount(db), 0);
  }
  fs::create_directories(work_);

  // Downloads whose records were seen written while a copy ran, in the
  // counter's total.
  int64_t kept = -1;
  for (int attempt = 0; attempt < 5 && kept < 0; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    nabix::testsupport::SQLiteFile db(db_file());
    ASSERT_TRUE(db.ok());
    const int64_t before = DownloadCount(db);  // what earlier attempts left
    ASSERT_GE(before, 0);
    Start();
    ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
    const std::string token = Login();
    ASSERT_FALSE(token.empty());

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, work_.c_str(), IN_CREATE), 0);

    // From here on nothing returns before the threads are joined.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> whole{0};  // downloads answered in full
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&] {
        while (!stop.load()) {
          const std::string res = RawExchange(port_, "GET /d/crash HTTP/1.0\r\n\r\n");
          const size_t body = res.find("\r\n\r\n");
          if (res.starts_with("HTTP/1.1 200") && body != std::string::npos &&
              res.substr(body + 4) == content) {
            ++whole;
          }
        }
      });
    }
    std::thread backup([&] { RawCall(port_, "GET", "/api/admin/tools/db-backup", "", token); });
    const std::string folder = WaitForBackupFolder(watch);
    ::close(watch);

    // A few downloads answered once the backup is under way, then every
    // download answered so far must reach the counter.
    bool recorded = false, copying = false;
    int64_t answered = 0;
    if (!folder.empty()) {
      const int64_t at_start = whole.load();
      const auto guard = std::chrono::steady_clock::now() + 60s;
      while (whole.load() < at_start + 8 && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(1ms);
      }
      answered = whole.load();
      while (!recorded && std::chrono::steady_clock::now() < guard) {
        recorded = DownloadCount(db) >= before + answered;
        if (!recorded) std::this_thread::sleep_for(1ms);
      }
      copying = recorded && CopyUnderWay(work_ / folder, ballast_bytes);
    }
    Kill();
    stop = true;
    for (std::thread& t : clients) t.join();
    backup.join();
    ASSERT_FALSE(folder.empty()) << ReadWholeFile(log_);
    ASSERT_GE(answered, 8) << ReadWholeFile(log_);
    ASSERT_TRUE(recorded) << "the records of " << answered << " downloads were never written\n"
                          << ReadWholeFile(log_);
    if (copying) kept = before + answered;
  }
  ASSERT_GE(kept, 0) << "in every attempt the copy ended before the records of the downloads "
                        "answered during it were written";

  Start();
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  Stop(SIGTERM);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  nabix::testsupport::SQLiteFile db(db_file());
  ASSERT_TRUE(db.ok());
  EXPECT_GE(DownloadCount(db), kept);
  EXPECT_GE(std::stoll(db.Text("SELECT count(*) FROM repo_file_downloads WHERE status = 1")), kept);
}

}  // namespace
