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

#include "tests/support/free_port.h"
#include "tests/support/sqlite_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends one raw request and reads until the server closes (or dies).
std::string Exchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

std::string Call(uint16_t port, const std::string& method, const std::string& path,
                 const std::string& body = "", const std::string& token = "") {
  std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  if (!body.empty()) {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return Exchange(port, request + "\r\n" + body);
}

// The value of the first "key":"value" pair in a JSON text.
std::string JSONText(const std::string& text, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t from = at + marker.size();
  return text.substr(from, text.find('"', from) - from);
}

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

class BackupCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nabix-backup-crash-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    // The server's own temporary folder, so what it leaves there is seen.
    tmp_ = dir_ / "tmp";
    work_ = dir_ / "data" / "backup-work";
    fs::create_directories(tmp_);
    port_ = nabix::testsupport::FreePort();
  }
  void TearDown() override {
    Kill();
    fs::remove_all(dir_);
  }

  void Start() {
    const std::map<std::string, std::string> env{
        {"PORT", std::to_string(port_)}, {"TZ", "UTC"},
        {"TMPDIR", tmp_.string()},       {"JWT_SECRET", "s"},
        {"NABIX_ADMIN_USER", "root"},    {"NABIX_ADMIN_PASSWORD", "12345678"}};
    log_ = dir_ / ("stderr-" + std::to_string(starts_++) + ".log");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(dir_.c_str());
      ::clearenv();
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::execl(NABIX_BINARY, NABIX_BINARY, nullptr);
      ::_exit(127);
    }
  }

  bool WaitUntilServing() {
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline;) {
      if (!Exchange(port_, "GET /health HTTP/1.0\r\n\r\n").empty()) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void Stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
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

  fs::path dir_;
  fs::path tmp_, work_, log_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int starts_ = 0;
};

TEST_F(BackupCrash, AKilledBackupLeavesNoFolderAfterTheNextStart) {
  // A first start makes the database; tens of megabytes of ballast then
  // keep a backup's copy and check running for a while.
  Start();
  ASSERT_TRUE(WaitUntilServing()) << ReadFile(log_);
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
    ASSERT_TRUE(WaitUntilServing()) << ReadFile(log_);
    const std::string token = JSONText(
        Call(port_, "POST", "/api/auth/login", R"({"username":"root","password":"12345678"})"),
        "token");
    ASSERT_FALSE(token.empty());

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, work_.c_str(), IN_CREATE), 0);
    ASSERT_GE(::inotify_add_watch(watch, tmp_.c_str(), IN_CREATE), 0);
    std::thread download([&] { Call(port_, "GET", "/api/admin/tools/db-backup", "", token); });
    const bool made = WaitForBackupFolder(watch);
    Kill();
    download.join();
    ::close(watch);
    ASSERT_TRUE(made) << ReadFile(log_);
    left = Leftovers();
  }
  ASSERT_FALSE(left.empty()) << "every backup ended before the kill";

  Start();
  ASSERT_TRUE(WaitUntilServing()) << ReadFile(log_);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  Stop(SIGTERM);
}

}  // namespace
