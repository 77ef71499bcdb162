// kill -9 of the real executable while downloads are answered: every
// download answered in full some time before the kill is counted after it.
// Without a sanitizer that time is the records' bound; with one, whose
// slowdown follows the machine's load, it is until the records are on disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "tests/support/eventually.h"
#include "tests/support/server_process.h"
#include "tests/support/sqlite_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long after its last byte a completed download's record may still be
// only in memory, in a build without a sanitizer.
constexpr auto kRecordBound = 100ms;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

using nabix::testsupport::Eventually;
using nabix::testsupport::RawExchange;
using nabix::testsupport::ReadWholeFile;

class DownloadCrash : public nabix::testsupport::ServerProcessTest {
 protected:
  void Start() { ServerProcessTest::Start({{"JWT_SECRET", "s"}}); }
};

TEST_F(DownloadCrash, EveryDownloadAnsweredBeforeTheKillIsCounted) {
  // A first run makes the database; the repository row and its file are
  // put in place while the server is down.
  Start();
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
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
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  // Many clients at once, so that records queue faster than one at a time.
  constexpr int kClients = 8;
  constexpr int kEach = 150;
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        const std::string res = RawExchange(port_, "GET /d/crash HTTP/1.0\r\n\r\n");
        const size_t body = res.find("\r\n\r\n");
        if (res.starts_with("HTTP/1.1 200") && body != std::string::npos &&
            res.substr(body + 4) == content) {
          ++whole;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  ASSERT_GT(whole.load(), 0) << ReadWholeFile(log_);
  if (kSanitized) {
    // The records on disk, as another reader of the file sees them.
    nabix::testsupport::SQLiteFile db((dir_ / "data/cms.db").string());
    ASSERT_TRUE(db.ok());
    const auto counted = [&] {
      return std::min(
          std::atoi(db.Text("SELECT download_count FROM repo_files WHERE slug = 'crash'").c_str()),
          std::atoi(db.Text("SELECT COUNT(*) FROM repo_file_downloads WHERE status = 1").c_str()));
    };
    ASSERT_TRUE(Eventually([&] { return counted() >= whole.load(); }, 60s))
        << counted() << " of " << whole.load() << "\n"
        << ReadWholeFile(log_);
  } else {
    // The bound is what is tested here: past it, the records must be on disk.
    std::this_thread::sleep_for(kRecordBound * 3);
  }
  Stop(SIGKILL);

  nabix::testsupport::SQLiteFile db((dir_ / "data/cms.db").string());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Text("SELECT download_count FROM repo_files WHERE slug = 'crash'"),
            std::to_string(whole.load()));
  EXPECT_EQ(db.Text("SELECT COUNT(*) FROM repo_file_downloads WHERE status = 1"),
            std::to_string(whole.load()));
}

}  // namespace
