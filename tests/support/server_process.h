// A fixture that runs the real executable in a fresh folder of its own and
// talks to it over loopback with raw HTTP: started with a clean environment
// (PORT and TZ=UTC unless given), its standard error in a log file per
// start, killed and its folder removed at the end of the test.
//
//   class DownloadCrash : public testsupport::ServerProcessTest {};
//   TEST_F(DownloadCrash, X) {
//     Start({{"JWT_SECRET", "s"}});
//     ASSERT_TRUE(WaitUntilServing()) << testsupport::ReadWholeFile(log_);
//     ... testsupport::RawExchange(port_, "GET /health HTTP/1.0\r\n\r\n") ...
//     Stop(SIGKILL);
//   }
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/free_port.h"

namespace nabix::testsupport {

inline std::string ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends one raw request to 127.0.0.1:`port` and reads until the server
// closes (or dies); empty when nothing listens.
inline std::string RawExchange(uint16_t port, const std::string& request) {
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

// One request over a fresh connection, with a JSON body and a bearer token
// when given: the raw answer.
inline std::string RawCall(uint16_t port, const std::string& method, const std::string& path,
                           const std::string& body = "", const std::string& token = "",
                           const std::string& extra_headers = "") {
  std::string request = method + " " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  if (!body.empty()) {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return RawExchange(port, request + extra_headers + "\r\n" + body);
}

// The value of the first "key":"value" pair in a JSON text.
inline std::string JSONText(const std::string& text, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  const size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  const size_t from = at + marker.size();
  return text.substr(from, text.find('"', from) - from);
}

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("nabix-proc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    port_ = FreePort();
  }
  void TearDown() override {
    Stop(SIGKILL);
    std::filesystem::remove_all(dir_);
  }

  void Start(std::map<std::string, std::string> env, const std::string& binary = NABIX_BINARY) {
    env.emplace("PORT", std::to_string(port_));
    env.emplace("TZ", "UTC");
    log_ = dir_ / ("stderr-" + std::to_string(starts_++) + ".log");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(dir_.c_str());
      ::clearenv();
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::execl(binary.c_str(), binary.c_str(), nullptr);
      ::_exit(127);
    }
  }

  // Waits until the server answers on its port (or on `port`); false when
  // it ends first or the guard passes.
  bool WaitUntilServing(uint16_t port = 0) {
    using namespace std::chrono_literals;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline;) {
      if (!RawExchange(port != 0 ? port : port_, "GET /health HTTP/1.0\r\n\r\n").empty()) {
        return true;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits for the process to end; its exit status (128 + the signal for a
  // signal), or -1 when the guard passes first.
  int WaitExit(std::chrono::seconds limit = std::chrono::seconds(20)) {
    using namespace std::chrono_literals;
    for (auto deadline = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < deadline;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Sends `signal` and reaps the process, if one runs.
  void Stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::filesystem::path dir_, log_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int starts_ = 0;
};

}  // namespace nabix::testsupport
