// Runs the real executable in a fresh folder and talks to it over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

#include "tests/support/command.h"
#include "tests/support/free_port.h"
#include "tests/support/pebble.h"
#include "tests/support/server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using nabix::testsupport::FreePort;

using nabix::testsupport::JSONText;
using nabix::testsupport::RawCall;
using nabix::testsupport::RawExchange;
using nabix::testsupport::ReadWholeFile;

// Fixture for the tests that run the executable. The usual path is Start, WaitUntilServing, some
// requests or none, a signal to pid_, then WaitExit. Checks on shutdown lines read the log after
// WaitExit, when the process can write no more. Runs that must fail skip the wait for serving and
// expect exit status 1 without a signal.
class ServerProcess : public nabix::testsupport::ServerProcessTest {
 protected:
  // True when every needle appears in the log, in this order.
  static bool InOrder(const std::string& log, const std::vector<std::string>& needles) {
    // The search resumes behind the last match, so matches can't overlap and a needle listed twice
    // must occur twice: log "ab" with needles "a", "a" fails. An empty list gives true.
    size_t at = 0;
    for (const auto& n : needles) {
      at = log.find(n, at);
      if (at == std::string::npos) return false;
      at += n.size();
    }
    return true;
  }
};

// Starts twice in one folder: the first run creates the configuration, the folders and the seeded
// options, the second must find them and change nothing in config.yaml.
TEST_F(ServerProcess, FirstStartWritesConfigAndStopsOnSignal) {
  Start({});
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGTERM);  // a second signal during the stop starts nothing
  EXPECT_EQ(WaitExit(), 0);
  const std::string log = ReadWholeFile(log_);
  // The version stands between two needles, so its value isn't pinned, but the platform is: this
  // check holds for a linux/amd64 build.
  EXPECT_TRUE(InOrder(
      log, {"[Version] orvane v", " (linux/amd64)\n",
            "[Config] Automatically initialized default configuration file at "
            "config.yaml\n",
            "[Config] Successfully loaded configuration from config.yaml\n",
            "[Database] SQLite WAL mode & Dual connection pools initialized "
            "successfully.\n",
            "[Database] Seeded initial AI API configuration into options table.\n",
            "[Database] No admin user found. Please complete first-run setup at "
            "/admin/login\n",
            "[EventBus] Event bus and webhook dispatcher initialized.\n",
            "[Scheduler] Universal kernel scheduler started.\n", "[Server] orvane is starting on",
            "[Server] Shutting down gracefully...\n", "[Server] Server stopped successfully.\n"}))
      << log;
  // First and last occurrence at the same offset means the line was logged once, despite two
  // signals. Two npos results would also be equal, but the InOrder check above already requires
  // the text.
  EXPECT_EQ(log.find("Shutting down gracefully"), log.rfind("Shutting down gracefully"));

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "config.yaml").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* d : {"data", "data/uploads", "themes", "plugins"}) {
    EXPECT_TRUE(fs::is_directory(dir_ / d)) << d;
  }
  const std::string config = ReadWholeFile(dir_ / "config.yaml");
  // 77 characters are the 11 of "jwt_secret:", two more before the value, and the 64 of the
  // secret, which is why the next line cuts at 13. Without the label, find gives npos and substr
  // throws, so the test can't pass by accident.
  const std::string secret_line = config.substr(config.find("jwt_secret:"), 77);
  EXPECT_EQ(log.find(secret_line.substr(13, 64)), std::string::npos) << "secret logged";

  // Same folder, no environment again. An unchanged config.yaml shows that the secret was kept and
  // not generated anew. The two searches below need a log with this run's lines alone, since the
  // first run logged both phrases.
  Start({});
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  ::kill(pid_, SIGINT);
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(ReadWholeFile(dir_ / "config.yaml"), config);
  const std::string second = ReadWholeFile(log_);
  EXPECT_EQ(second.find("Automatically initialized"), std::string::npos);
  EXPECT_EQ(second.find("Seeded initial AI"), std::string::npos) << "options are seeded once";
}

TEST_F(ServerProcess, SeedsTheFirstAdministratorFromTheEnvironment) {
  // The user name has blanks around it, while the expected log line quotes 'root' without them, so
  // the name must be trimmed before it is stored and logged.
  Start(
      {{"JWT_SECRET", "s"}, {"NABIX_ADMIN_USER", "  root "}, {"NABIX_ADMIN_PASSWORD", "12345678"}});
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_NE(ReadWholeFile(log_).find("[Database] Seeded initial admin user 'root' from environment "
                                     "variables.\n"),
            std::string::npos)
      << ReadWholeFile(log_);
  // Checked after the exit, so the mode is the one the database file is left with.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data/cms.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServerProcess, TheInstallationsGeminiKeyReachesANewAIConfigurationAndNeverTheLog) {
  const std::string key = "AIza-process-key-0123";
  // The key is wrapped in a blank and a newline. If they were kept, the masked value would begin
  // with the blank and end with the newline, and the comparison below would fail.
  Start({{"JWT_SECRET", "s"},
         {"NABIX_ADMIN_USER", "root"},
         {"NABIX_ADMIN_PASSWORD", "12345678"},
         {"GEMINI_API_KEY", " " + key + "\n"}});
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  const std::string token = JSONText(
      RawCall(port_, "POST", "/api/auth/login", R"({"username":"root","password":"12345678"})"),
      "token");
  ASSERT_FALSE(token.empty());
  const std::string settings = RawCall(port_, "GET", "/api/admin/settings/ai", "", token);
  // The mask keeps the first three and last four characters: "AIza-process-key-0123" becomes
  // "AIz****0123". The next check makes sure the full key isn't elsewhere in the same answer.
  EXPECT_NE(settings.find(R"("api_key":"AIz****0123")"), std::string::npos) << settings;
  EXPECT_EQ(settings.find(key), std::string::npos) << settings;
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  // Read after the exit, so the check covers the lines of startup, login, the settings request and
  // shutdown alike.
  EXPECT_EQ(ReadWholeFile(log_).find(key), std::string::npos) << ReadWholeFile(log_);
}

TEST_F(ServerProcess, OverlongAdminPasswordIsFatal) {
  // The password has 73 characters, where the other tests get by with 8. The failure comes during
  // startup, so the process ends by itself with 1 and needs no signal.
  Start({{"JWT_SECRET", "s"},
         {"NABIX_ADMIN_USER", "root"},
         {"NABIX_ADMIN_PASSWORD", std::string(73, 'p')}});
  EXPECT_EQ(WaitExit(), 1);
  EXPECT_NE(ReadWholeFile(log_).find("Fatal: failed to hash admin password"), std::string::npos)
      << ReadWholeFile(log_);
}

TEST_F(ServerProcess, RemovesTheSelfUpdateBackup) {
  // The server runs from a copy inside the test folder, so the backup beside the executable is the
  // test's own and the build folder isn't touched.
  const fs::path exe = dir_ / "bin" / "nabix";
  fs::create_directories(exe.parent_path());
  fs::copy_file(NABIX_BINARY, exe);
  const fs::path backup = dir_ / "bin" / "nabix.bak";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the server starts.
  std::ofstream(backup) << "old version";
  Start({{"JWT_SECRET", "s"}}, exe.string());
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  // Looked up while the server still runs: the backup has to be gone by the time it serves, not
  // just after it stops.
  EXPECT_FALSE(fs::exists(backup));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ServerProcess, MissingSecretIsFatalAndCreatesNothing) {
  // CONFIG_PATH names a file that doesn't exist and JWT_SECRET is unset. Unlike the first test,
  // which sets neither, this must not fall back to writing a default configuration.
  Start({{"CONFIG_PATH", "/nonexistent.yaml"}});
  EXPECT_EQ(WaitExit(), 1);
  const std::string log = ReadWholeFile(log_);
  EXPECT_NE(log.find("Fatal:"), std::string::npos) << log;
  EXPECT_NE(log.find("security.jwt_secret"), std::string::npos) << log;
  EXPECT_NE(log.find("JWT_SECRET"), std::string::npos) << log;
  // Collects whatever the failed start left in its folder. The log is left out because the test
  // itself has the process write there.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path() != log_) left.push_back(e.path().filename());
  }
  // left.front() is valid here because gtest evaluates the streamed message just when the check
  // fails, and then the vector has an entry.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(ServerProcess, UpdatesSectionAddsKeysByIdAndABadKeyIsFatal) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // The host is written with capitals and a port, and the log must show it as cloud.example. The
  // file lists t1 before k1, while the expected log has the warning about k1 first.
  std::ofstream(dir_ / "good.yaml") << "updates:\n  official_host: Cloud.Example:8443\n"
                                       "  extra_signing_keys:\n    t1: \""
                                    << key << "\"\n    k1: \"" << key << "\"\n";
  Start({{"JWT_SECRET", "s"}, {"CONFIG_PATH", "good.yaml"}});
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  const std::string log = ReadWholeFile(log_);
  EXPECT_TRUE(InOrder(log, {"[Config] Official service host: cloud.example (updates.official_host)",
                            "[Config] Warning: updates.extra_signing_keys: built-in key id \"k1\" "
                            "ignored",
                            "[Config] Release signing key \"t1\" added"}))
      << log;
  // Key ids may be logged, the key text may not.
  EXPECT_EQ(log.find(key), std::string::npos) << log;

  // The good run made this folder. It has to go first, or the last check of this test couldn't
  // tell whether the bad run created it.
  fs::remove_all(dir_ / "data");
  std::ofstream(dir_ / "bad.yaml") << "updates:\n  extra_signing_keys:\n    t1: \"AAEC\"\n";
  // The bad entry isn't skipped with a warning as the built-in id was: the start ends with 1, and
  // before the data folder is made.
  Start({{"JWT_SECRET", "s"}, {"CONFIG_PATH", "bad.yaml"}});
  EXPECT_EQ(WaitExit(), 1);
  const std::string fatal = ReadWholeFile(log_);
  EXPECT_NE(fatal.find("Fatal: invalid updates section: updates.extra_signing_keys: key \"t1\": "
                       "invalid Ed25519 public key length: 3"),
            std::string::npos)
      << fatal;
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

// SIGTERM while plugins hold work: a published post's background hook
// retrying a request that never answers, in try/catch, and a disable still
// draining a queue of slow batch work. The stop ends in time with exit 0, and
// the disable's saved state and the acknowledged post survive.
TEST_F(ServerProcess, AStopEndsInTimeWhateverThePluginsRun) {
  // Takes connections into its backlog and never answers.
  const int hang = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 from the zeroed struct, so bind lets the kernel pick a free one. getsockname
  // then reads it back into addr, in network byte order, hence the ntohs in the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(hang, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(hang, 64), 0);
  socklen_t len = sizeof addr;
  ::getsockname(hang, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string hang_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  // Writes a plugin's manifest and script under plugins/<id>. The permissions text goes into the
  // JSON as it is, so it must be a complete JSON array such as ["http"]. Both plugins are written
  // before Start.
  auto plugin = [&](const std::string& id, const std::string& permissions,
                    const std::string& script) {
    fs::create_directories(dir_ / "plugins" / id);
    std::ofstream(dir_ / "plugins" / id / "plugin.json")
        << R"({"id":")" << id << R"(","name":")" << id << R"(","version":"1","permissions":)"
        << permissions << "}";
    std::ofstream(dir_ / "plugins" / id / "backend.js") << script;
  };
  // The empty catch inside an endless loop swallows whatever the request throws, so a stop that
  // merely made the call fail with a script exception would not end this hook.
  plugin("retry", R"(["http"])",
         "CMS.RegisterHook('POST_PUBLISHED', function () { for (;;) { try { CMS.Http.Get('" +
             hang_url + "'); } catch (e) {} } });");
  // Burns 3000 ms of processor time per call without waiting on anything, so there is no blocking
  // call at which the script could be interrupted.
  plugin("slow", R"(["events"])",
         "CMS.RegisterBatchHook('beacon', function () { var end = Date.now() + 3000; "
         "while (Date.now() < end) {} });");
  // The retry plugin calls a loopback address, which this list of allowed networks admits. The
  // secret stands in the file too, so the environment below carries just the administrator.
  std::ofstream(dir_ / "config.yaml")
      << "security:\n  jwt_secret: s\n  fetch_allowed_networks: [\"127.0.0.1/32\"]\n";
  const std::map<std::string, std::string> env{{"NABIX_ADMIN_USER", "root"},
                                               {"NABIX_ADMIN_PASSWORD", "12345678"}};
  Start(env);
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  const std::string token = JSONText(
      RawCall(port_, "POST", "/api/auth/login", R"({"username":"root","password":"12345678"})"),
      "token");
  ASSERT_FALSE(token.empty());

  // Publishing the post sets off the retry plugin's hook. The status is asserted because the
  // promise under test concerns a post the server has acknowledged.
  const std::string saved =
      RawCall(port_, "POST", "/api/admin/posts",
              R"({"title":"Kept","status":"published","content_html":"<p>x</p>"})", token);
  ASSERT_NE(saved.find(" 200 "), std::string::npos) << saved;
  // The events are sent without a token, carrying an Origin header that matches the server's own
  // address.
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Fills the queue of the slow plugin. With 3 seconds for a batch call, work is meant to be still
  // pending when the signal comes. The answers are not looked at.
  for (int i = 0; i < 600; ++i)
    RawCall(port_, "POST", "/api/plugins/slow/events", "{}", "", origin);
  // Runs on its own thread because the request may stay open while the queue drains, and this
  // thread must go on to send the signal. Use no ASSERT before the join: an early return would
  // destroy a joinable thread, which calls std::terminate.
  std::thread disable(
      [&] { RawCall(port_, "POST", "/api/admin/plugins/slow/disable", "{}", token); });
  // Waits for the log line saying that 'slow' was disabled, so the signal falls after the state is
  // reported but while the drain may go on. After 30 seconds it goes on without the line, and the
  // checks below decide.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       ReadWholeFile(log_).find("[Plugin] 插件 'slow' 已成功停用。") == std::string::npos &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(60s), 0) << ReadWholeFile(log_);
  // Joined after the exit, when the server's end of the connection is closed and the pending
  // request can return.
  disable.join();
  ::close(hang);
  EXPECT_EQ(ReadWholeFile(log_).find("Fatal"), std::string::npos) << ReadWholeFile(log_);

  // The second run reads what the first one left on disk: the disabled plugin and the published
  // post must both be there.
  Start(env);
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  const std::string again = JSONText(
      RawCall(port_, "POST", "/api/auth/login", R"({"username":"root","password":"12345678"})"),
      "token");
  const std::string list = RawCall(port_, "GET", "/api/admin/plugins", "", again);
  EXPECT_NE(list.find(R"("id":"slow","name":"slow","version":"1")"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("enabled":false)"), std::string::npos) << list;
  EXPECT_NE(RawCall(port_, "GET", "/api/admin/posts", "", again).find(R"("title":"Kept")"),
            std::string::npos);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(60s), 0);
}

TEST_F(ServerProcess, AnswersCORSOnEveryRequest) {
  Start({{"JWT_SECRET", "test-secret"}});
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  const std::string options =
      RawExchange(port_, "OPTIONS /any/path HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // rfind with start position 0 can match at offset 0 alone, which makes it a test for how the
  // answer begins.
  EXPECT_EQ(options.rfind("HTTP/1.1 204", 0), 0u) << options;
  EXPECT_NE(options.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  EXPECT_NE(options.find("Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"),
            std::string::npos);
  EXPECT_NE(options.find("Access-Control-Allow-Headers: Content-Type, Authorization, Accept, "
                         "X-Requested-With\r\n"),
            std::string::npos);
  // The 4 skips the blank line that ends the headers, and what follows must be empty. Without that
  // separator, npos + 4 wraps around to 3 and the rest of the answer fails the comparison.
  EXPECT_EQ(options.substr(options.find("\r\n\r\n") + 4), "");

  // The path is an unknown one on purpose and its status isn't checked: the header has to be there
  // whatever the answer is.
  const std::string get =
      RawExchange(port_, "GET /nothing/here HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(get.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << get;
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
}

// The threads of process `pid`, by id: what ps -L shows as their names.
std::map<pid_t, std::string> ThreadsOf(pid_t pid) {
  std::map<pid_t, std::string> threads;
  std::error_code ec;
  // Linux lists a process's threads as folders named by thread id. With the error code, a process
  // that is already gone yields an empty map instead of an exception from opening the folder.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = ReadWholeFile(task.path() / "comm");
    // The kernel ends comm with a newline, which would break the comparisons with whole names. It
    // also cuts names to 15 bytes, so expected prefixes must fit within that.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    threads[std::stoi(task.path().filename().string())] = name;
  }
  return threads;
}

// Text for failure messages: one "id name" line per thread, in ascending id order because the map
// is sorted.
std::string Listing(const std::map<pid_t, std::string>& threads) {
  std::string out;
  for (const auto& [tid, name] : threads) out += std::to_string(tid) + " " + name + "\n";
  return out;
}

// Matches by prefix, so "io-" counts the whole group io-0, io-1 and so on, while "io-0" picks out
// its first thread.
std::size_t CountRole(const std::map<pid_t, std::string>& threads, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& [tid, name] : threads) n += name.starts_with(prefix) ? 1 : 0;
  return n;
}

// Threads the sanitizer's run-time starts before main, which keep the
// process's name: the thread sanitizer's background thread.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kRuntimeThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang tells of the sanitizer through __has_feature, GCC through the macro above. The test sits
// in a nested #if because a preprocessor without __has_feature can't parse the call in a shared
// condition.
constexpr std::size_t kRuntimeThreads = 1;
#else
constexpr std::size_t kRuntimeThreads = 0;
#endif
#else
constexpr std::size_t kRuntimeThreads = 0;
#endif

// Counts the processors this process may run on, not those of the machine: pinned to 2 of 16, it
// gives 2. A child inherits the mask, so the server started by the test has the same set. If the
// call fails, the result is 1.
int Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

TEST_F(ServerProcess, AnIdleServerRunsAtMostTwoThreadsPerCorePlusEight) {
  Start({{"JWT_SECRET", "s"}});
  ASSERT_TRUE(WaitUntilServing()) << ReadWholeFile(log_);
  // Taken before the test sends requests of its own, so the threads seen are those of a server at
  // rest.
  const std::map<pid_t, std::string> threads = ThreadsOf(pid_);
  const std::size_t cores = static_cast<std::size_t>(Cores());
  // With 4 cores the limit is 16: 4 io and 4 compute threads, as checked below, leave 8 for all
  // the rest. That remainder is 8 for other core counts too.
  EXPECT_LE(threads.size(), 2 * cores + 8) << Listing(threads);
  // The threads that keep a core busy, one per core; the ones that wait
  // for work are made when work comes.
  EXPECT_EQ(CountRole(threads, "io-"), cores) << Listing(threads);
  EXPECT_EQ(CountRole(threads, "compute-"), cores) << Listing(threads);
  // These groups must have no thread at all yet. A pool that starts its threads early would fail
  // here even if the total stayed within the limit.
  for (const char* waits : {"worker-", "hasher-", "webhook-", "plugin-hook-", "js-helper-"}) {
    EXPECT_EQ(CountRole(threads, waits), 0u) << waits << "\n" << Listing(threads);
  }
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ServerProcess, EveryThreadIsNamedForItsRole) {
  struct Case {
    const char* name;
    std::string plugin;  // loaded when set
    std::vector<std::string> roles;
  };
  // The roles are prefixes, and each must match exactly one thread. The second case expects the
  // plugin's id in the name of its script thread: "hello" gives "js-hello".
  const Case cases[] = {
      {"a fresh site", "", {"io-0", "compute-0", "log", "scheduler", "stop-watcher"}},
      {"a site with a plugin", "hello", {"js-hello", "io-0", "log"}},
  };
  for (const Case& tc : cases) {
    // Starts the case from an empty folder, so nothing of the one before is carried over. This is
    // possible because the previous server has been waited for at the end of the loop body.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!tc.plugin.empty()) {
      const fs::path folder = dir_ / "plugins" / tc.plugin;
      fs::create_directories(folder);
      std::ofstream(folder / "plugin.json") << "{\"id\":\"" << tc.plugin << "\",\"name\":\""
                                            << tc.plugin << "\",\"version\":\"1.0\"}\n";
      std::ofstream(folder / "backend.js")
          << "CMS.RegisterHook('POST_BEFORE_SAVE', function (d) { d.meta.k = 1; });\n";
    }
    Start({{"JWT_SECRET", "s"}});
    ASSERT_TRUE(WaitUntilServing()) << tc.name << "\n" << ReadWholeFile(log_);
    const std::map<pid_t, std::string> threads = ThreadsOf(pid_);
    // The main thread carries the process's name, as pidof and pkill expect;
    // so do the run-time's own threads, and no other.
    std::size_t unnamed = 0;
    // On Linux the main thread's id equals the process id, so comparing with pid_ leaves it out.
    // The && binds tighter than the ?:, so the 1 is added when both conditions hold.
    for (const auto& [tid, name] : threads) unnamed += tid != pid_ && name == "nabix" ? 1 : 0;
    EXPECT_EQ(unnamed, kRuntimeThreads) << tc.name << ": threads without a name of their own\n"
                                        << Listing(threads);
    for (const std::string& role : tc.roles) {
      EXPECT_EQ(CountRole(threads, role), 1u) << tc.name << ": " << role << "\n"
                                              << Listing(threads);
    }
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(WaitExit(), 0) << tc.name;
  }
}

// The executable with automatic TLS, its certificates from pebble: HTTPS on
// the TLS address, challenges and the redirect on the challenge address,
// nothing on the plain port.
class AutoTLSProcess : public ServerProcess {
 protected:
  // The base goes first. Pebble gets the same port that TLSEnv hands to the server for challenges,
  // and must have it before a test calls pebble_.Start(), or its validation would knock elsewhere.
  void SetUp() override {
    ServerProcess::SetUp();
    tls_port_ = FreePort();
    http_port_ = FreePort();
    pebble_.challenge_port = http_port_;
  }

  // The environment for one start. Names in `domains` are separated by blanks, and an empty string
  // means no list. Both addresses are on loopback with this test's ports, and the directory and CA
  // file point the server at pebble.
  std::map<std::string, std::string> TLSEnv(const std::string& domains) {
    return {{"JWT_SECRET", "test-secret"},
            {"AUTO_TLS", "true"},
            {"AUTO_TLS_ADDR", "127.0.0.1:" + std::to_string(tls_port_)},
            {"AUTO_TLS_DOMAIN", domains},
            {"AUTO_TLS_EMAIL", "ops@nabix.test"},
            {"NABIX_ACME_DIRECTORY", pebble_.DirectoryURL()},
            {"NABIX_ACME_CA_FILE", pebble_.ListenerCAFile()},
            {"NABIX_ACME_HTTP_ADDR", "127.0.0.1:" + std::to_string(http_port_)}};
  }

  // pebble's root of this run, written where curl and openssl read it.
  std::string SaveRoot() {
    // Needs pebble running, since the root is fetched from its management interface. The file
    // outlasts pebble, so certificates can still be verified after it has stopped.
    const fs::path root = dir_ / "pebble-root.pem";
    std::ofstream(root) << pebble_.Management("/roots/0");
    return root.string();
  }

  // The status curl gets for https://<host>:<tls port><path>, the name
  // resolved to loopback; "000" when no answer came.
  std::string CurlStatus(const std::string& host, const std::string& path,
                         const std::string& root) {
    const std::string port = std::to_string(tls_port_);
    // The output is just the status code, as the body goes to /dev/null. The long time limit
    // leaves room for a first handshake that has to order its certificate. A refused handshake
    // makes curl fail, which ends as "000".
    auto out = nabix::testsupport::RunCommand(
        "curl -s -o /dev/null -w '%{http_code}' --max-time 120 --cacert " + root + " --resolve " +
        host + ":" + port + ":127.0.0.1 https://" + host + ":" + port + path);
    return out ? *out : "000";
  }

  // What openssl s_client reports for a handshake naming `host`, with the
  // served leaf's serial ("serial=…") at the end.
  std::string Handshake(const std::string& host, const std::string& root) {
    // echo gives s_client an input that ends, so it quits after the handshake. x509 prints the
    // serial from the piped copy, then cat adds the saved transcript. The command's status is that
    // of cat, so a handshake without a certificate still returns its transcript.
    auto out = nabix::testsupport::RunCommand(
        "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(tls_port_) +
        " -servername " + host + " -CAfile " + root + " -alpn h2,http/1.1 2>&1 | tee " +
        (dir_ / "s_client.txt").string() + " | openssl x509 -noout -serial 2>/dev/null; cat " +
        (dir_ / "s_client.txt").string());
    return out ? *out : "";
  }

  // Cuts from "serial=" to the end of that line, label included. The result is empty when no
  // certificate was served, which the tests use as the sign of a refused name.
  static std::string Serial(const std::string& handshake) {
    const std::size_t at = handshake.find("serial=");
    return at == std::string::npos ? "" : handshake.substr(at, handshake.find('\n', at) - at);
  }

  std::string Raw(const std::string& request) { return RawExchange(http_port_, request); }

  nabix::acme::pebbletest::Pebble pebble_;
  uint16_t tls_port_ = 0, http_port_ = 0;
};

TEST_F(AutoTLSProcess, ServesHTTPSWithOrderedCertificatesRedirectsAndStopsCleanly) {
  // Pebble must be up before SaveRoot asks it for the root and before the server orders from it.
  ASSERT_TRUE(pebble_.Start());
  ASSERT_TRUE(pebble_.AddA("fail.test", "127.0.0.2"));  // its challenge reaches nothing
  const std::string root = SaveRoot();
  Start(TLSEnv("nabix.test www.nabix.test fail.test"));
  // Waits on the challenge port, because with automatic TLS nothing listens on port_.
  ASSERT_TRUE(WaitUntilServing(http_port_)) << ReadWholeFile(log_);

  // HTTPS, with the first handshake's order, and files.
  EXPECT_EQ(CurlStatus("nabix.test", "/health", root), "200") << ReadWholeFile(log_);
  EXPECT_EQ(CurlStatus("nabix.test", "/themes/default/theme.toml", root), "200");
  const std::string first = Handshake("nabix.test", root);
  EXPECT_NE(first.find("Verify return code: 0 (ok)"), std::string::npos) << first;
  // The client offers h2 first and http/1.1 second, and the server has to settle on http/1.1.
  EXPECT_NE(first.find("ALPN protocol: http/1.1"), std::string::npos) << first;
  // Kept for the end of the test, where the same serial after a restart shows that no new
  // certificate was issued.
  const std::string serial = Serial(first);
  ASSERT_FALSE(serial.empty()) << first;

  // Names outside the list, no name, and a name whose challenge fails.
  EXPECT_EQ(CurlStatus("other.test", "/health", root), "000");
  EXPECT_EQ(Serial(Handshake("other.test", root)), "");
  EXPECT_EQ(CurlStatus("fail.test", "/health", root), "000");
  EXPECT_EQ(CurlStatus("nabix.test", "/health", root), "200") << "others keep serving";
  auto no_sni = nabix::testsupport::RunCommand(
      "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(tls_port_) +
      " -noservername 2>&1 | openssl x509 -noout 2>&1");
  // The pipeline's status is that of x509, which fails when it finds no certificate in its input.
  // No value from RunCommand is therefore the expected outcome.
  EXPECT_FALSE(no_sni.has_value()) << "a handshake without SNI gets no certificate";

  // Port 80: the redirect, the refusal and an unknown token; the plain
  // port is not listened on.
  const std::string redirect =
      Raw("GET /a?b=1 HTTP/1.1\r\nHost: nabix.test\r\nConnection: close\r\n\r\n");
  // The redirect has to keep path and query and name the TLS port, as it isn't the default one for
  // https.
  EXPECT_EQ(redirect.rfind("HTTP/1.1 302", 0), 0u) << redirect;
  EXPECT_NE(
      redirect.find("Location: https://nabix.test:" + std::to_string(tls_port_) + "/a?b=1\r\n"),
      std::string::npos)
      << redirect;
  // A request with a body is refused and not redirected. Content-Length matches the 3 bytes of
  // "a=1", so the request is complete.
  const std::string post =
      Raw("POST /a HTTP/1.1\r\nHost: nabix.test\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"
          "a=1");
  EXPECT_EQ(post.rfind("HTTP/1.1 400", 0), 0u) << post;
  EXPECT_NE(post.find("Use HTTPS"), std::string::npos) << post;
  const std::string unknown =
      Raw("GET /.well-known/acme-challenge/nope HTTP/1.1\r\nHost: nabix.test\r\n"
          "Connection: close\r\n\r\n");
  EXPECT_EQ(unknown.rfind("HTTP/1.1 404", 0), 0u) << unknown;
  EXPECT_EQ(RawExchange(port_, "GET /health HTTP/1.0\r\n\r\n"), "");

  // The cache: keys private, in a private folder.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "letscache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The account key and the certificate file, named after its domain, are both for the owner
  // alone.
  for (const char* name : {"acme_account+key", "nabix.test"}) {
    ASSERT_EQ(::stat((dir_ / "letscache" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // Neither a failed order nor a name outside the list may leave a file in the cache.
  EXPECT_FALSE(fs::exists(dir_ / "letscache" / "fail.test"));
  EXPECT_FALSE(fs::exists(dir_ / "letscache" / "other.test"));

  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  const std::string log = ReadWholeFile(log_);
  // The first needle already contains "fail.test", but InOrder searches on behind it. The second
  // therefore needs a later mention, such as one about the failed order.
  EXPECT_TRUE(InOrder(
      log, {"[Server] AutoTLS enabled: serving HTTPS on 127.0.0.1:" + std::to_string(tls_port_) +
                " for domains \"nabix.test www.nabix.test fail.test\"\n",
            "fail.test", "[Server] Shutting down gracefully...\n",
            "[Server] Server stopped successfully.\n"}))
      << log;
  EXPECT_EQ(log.find("auto_tls_domain is empty"), std::string::npos);
  EXPECT_EQ(log.find("serving plain HTTP"), std::string::npos);
  EXPECT_EQ(Raw("GET / HTTP/1.0\r\n\r\n"), "") << "port 80 closed with the server";

  // A restart with the authority gone serves the cached certificate.
  pebble_.Stop();
  // The directory address is still passed, though nothing answers there now. The equal serial
  // below can thus come from the cache alone.
  Start(TLSEnv("nabix.test www.nabix.test"));
  ASSERT_TRUE(WaitUntilServing(http_port_)) << ReadWholeFile(log_);
  EXPECT_EQ(Serial(Handshake("nabix.test", root)), serial);
  EXPECT_EQ(CurlStatus("nabix.test", "/health", root), "200");
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(AutoTLSProcess, AnEmptyDomainListIsWarnedAboutAndABusyAddressIsFatal) {
  // Pebble isn't started in this test: no handshake takes place, so no certificate is ordered.
  Start(TLSEnv(""));
  ASSERT_TRUE(WaitUntilServing(http_port_)) << ReadWholeFile(log_);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_TRUE(InOrder(ReadWholeFile(log_),
                      {"[Server] Warning: server.auto_tls is enabled but server.auto_tls_domain "
                       "is empty; allowing all hosts is not recommended in production.\n",
                       "for domains \"\"\n", "[Server] Server stopped successfully.\n"}))
      << ReadWholeFile(log_);

  // The challenge address held by another program: after the wait, fatal.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  const int reuse = 1;  // past the last start's connections in TIME_WAIT
  ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The same port the server just gave up. WaitExit above has returned, so the bind doesn't
  // compete with a running server.
  addr.sin_port = htons(http_port_);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  Start(TLSEnv("nabix.test"));
  // The socket is closed after this wait and not before, or the server could get the address on a
  // later try and start normally.
  EXPECT_EQ(WaitExit(), 1);
  ::close(held);
  EXPECT_NE(ReadWholeFile(log_).find("Fatal: AutoTLS Listen error: "), std::string::npos)
      << ReadWholeFile(log_);
}

}  // namespace
