// kill -9 of the real executable while downloads are answered: every
// download answered in full some time before the kill is counted after it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

// How long after its last byte a completed download's record may still be
// only in memory.
constexpr auto kRecordBound = 100ms;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends one raw request and reads until the server closes.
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

class DownloadCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nabix-dlcrash-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = nabix::testsupport::FreePort();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  void Start() {
    log_ = dir_ / ("stderr-" + std::to_string(starts_++) + ".log");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(dir_.c_str());
      ::clearenv();
      ::setenv("PORT", std::to_string(port_).c_str(), 1);
      ::setenv("TZ", "UTC", 1);
      ::setenv("JWT_SECRET", "s", 1);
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
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  fs::path dir_, log_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int starts_ = 0;
};

TEST_F(DownloadCrash, EveryDownloadAnsweredBeforeTheKillIsCounted) {
  // A first run makes the database; the repository row and its file are
  // put in place while the server is down.
  Start();
  ASSERT_TRUE(WaitUntilServing()) << ReadFile(log_);
  Stop(SIGTERM);
  const std::string content(4096, 'd');
  fs::create_directories(dir_ / "data/uploads/files/2026/01");
  std::ofstream(dir_ / "data/uploads/files/2026/01/crash.bin", std::ios::binary) << content;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "data/cms.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(
        db,
        "INSERT INTO repo_files (file_name, file_path, stored_name, slug, category, ext, "
        "mime_type, file_size, sha256, download_count, description, author_id, created_at, "
        "updated_at) VALUES ('crash.bin', '/uploads/files/2026/01/crash.bin', 'crash.bin', "
        "'crash', 'other', '.bin', 'application/octet-stream', 4096, '', 0, '', 1, "
        "'2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00')",
        nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  Start();
  ASSERT_TRUE(WaitUntilServing()) << ReadFile(log_);
  // Many clients at once, so that records queue faster than one at a time.
  constexpr int kClients = 8;
  constexpr int kEach = 150;
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const std::string res = Exchange(port_, "GET /d/crash HTTP/1.0\r\n\r\n");
        const size_t body = res.find("\r\n\r\n");
        if (res.starts_with("HTTP/1.1 200") && body != std::string::npos &&
            res.substr(body + 4) == content) {
          ++whole;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  ASSERT_GT(whole.load(), 0) << ReadFile(log_);
  // The bound is what is tested here: past it, the records must be on disk.
  std::this_thread::sleep_for(kRecordBound * 3);
  Stop(SIGKILL);

  nabix::testsupport::SQLiteFile db((dir_ / "data/cms.db").string());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Text("SELECT download_count FROM repo_files WHERE slug = 'crash'"),
            std::to_string(whole.load()));
  EXPECT_EQ(db.Text("SELECT COUNT(*) FROM repo_file_downloads WHERE status = 1"),
            std::to_string(whole.load()));
}

}  // namespace
