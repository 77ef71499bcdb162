// Debian's pebble ACME authority and its DNS helper on free ports, for the
// tests of the ACME client, the certificate manager and the server's
// automatic TLS.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/platform/acme/client.h"
#include "internal/platform/http/server.h"
#include "internal/platform/httpclient/httpclient.h"
#include "tests/support/child_process.h"
#include "tests/support/command.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace nabix::acme::pebbletest {

using namespace std::chrono_literals;
using testsupport::TempDir;

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

using testsupport::FreePort;

inline bool Connects(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Holds the key authorisations the authority fetches, as the port-80
// listener will.
class TestSink : public ChallengeSink {
 public:
  void Publish(const std::string& token, const std::string& key_authorization) override {
    std::lock_guard lock(mu_);
    held_[token] = key_authorization;
    tokens_.push_back(token);
    ++published_;
  }
  void Unpublish(const std::string& token) override {
    std::lock_guard lock(mu_);
    held_.erase(token);
  }
  std::optional<std::string> Find(const std::string& token) {
    std::lock_guard lock(mu_);
    auto it = held_.find(token);
    if (it == held_.end()) return std::nullopt;
    ++served_;
    return it->second;
  }
  size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  int published() {
    std::lock_guard lock(mu_);
    return published_;
  }
  int served() {
    std::lock_guard lock(mu_);
    return served_;
  }
  std::vector<std::string> tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::map<std::string, std::string> held_;
  std::vector<std::string> tokens_;  // every token published
  int published_ = 0;
  int served_ = 0;
};

// pebble and its DNS helper on free ports, and the http-01 listener on
// pebble's httpPort. Ports and files are made in the constructor; Start
// runs the programs and waits for the directory.
using Env = std::vector<std::pair<std::string, std::string>>;

class Pebble {
 public:
  explicit Pebble(std::vector<std::pair<std::string, std::string>> env = {})
      : env_(std::move(env)) {
    app_.get("/.well-known/acme-challenge/{token}", [this](http::Context& c) {
      if (on_fetch) on_fetch();
      auto answer =
          key_authorization ? key_authorization(c.param("token")) : sink.Find(c.param("token"));
      if (answer) {
        c.text(200, *answer);
      } else {
        c.text(404, "");
      }
    });
    if (app_.start("127.0.0.1:0")) std::abort();
    acme_port_ = FreePort();
  }
  ~Pebble() { app_.shutdown(5s); }

  // True once the directory answers; false (with the programs' output
  // printed) when either program fails to come up. A port taken between
  // choosing and binding it makes a program exit: then it tries again on
  // other ports (the directory's stays, as clients may hold its URL).
  bool Start() {
    for (int attempt = 1;; ++attempt) {
      if (TryStart()) return true;
      pebble_.Stop();
      dns_.Stop();
      if (attempt == 3) {
        ADD_FAILURE() << "pebble did not come up:\n" << testsupport::ReadText(dir_.File("log.txt"));
        return false;
      }
    }
  }

  std::string DirectoryURL() const { return fmt::format("https://127.0.0.1:{}/dir", acme_port_); }

  Options ClientOptions() const {
    Options o;
    o.directory_url = DirectoryURL();
    o.ca_file = ListenerCAFile();
    o.poll_limit = 60s;
    o.default_retry_after = 100ms;
    return o;
  }

  // A GET on pebble's management listener (roots, intermediates).
  std::string Management(const std::string& path) const {
    httpclient::Client client({.timeout = 10s, .ca_file = tls_.cert.string()});
    auto r = client.Do(ctx::Background(),
                       {.url = fmt::format("https://127.0.0.1:{}{}", management_port_, path)});
    return r.ok() && r->status == 200 ? r->body : "";
  }

  // Points `host` at `address` in the DNS helper.
  bool AddA(const std::string& host, const std::string& address) const {
    httpclient::Client client({.timeout = 10s});
    auto r =
        client.Do(ctx::Background(),
                  {.method = "POST",
                   .url = fmt::format("http://127.0.0.1:{}/add-a", dns_management_port_),
                   .body = fmt::format(R"({{"host":"{}.","addresses":["{}"]}})", host, address)});
    return r.ok() && r->status == 200;
  }

  TestSink sink;
  std::function<void()> on_fetch;  // set before Start; runs on each challenge fetch
  // Set before Start: answers the challenge fetches instead of `sink`.
  std::function<std::optional<std::string>(const std::string& token)> key_authorization;
  // Set before Start: the lifetime of issued certificates; pebble's own when zero.
  std::chrono::seconds certificate_validity{0};
  // Set before Start: the port pebble fetches challenges from, when another
  // listener (a server under test) answers them instead of this fixture.
  uint16_t challenge_port = 0;

  // The file of the certificate pebble's own listeners present.
  std::string ListenerCAFile() const { return tls_.cert.string(); }

  // Ends both programs; Start runs them again (with a new root).
  void Stop() {
    pebble_.Stop();
    dns_.Stop();
  }

 private:
  bool TryStart() {
    management_port_ = FreePort();
    dns_port_ = FreePort(SOCK_DGRAM);
    dns_management_port_ = FreePort();
    WriteFile(dir_.File("config.json"),
              fmt::format(R"({{"pebble":{{"listenAddress":"127.0.0.1:{}",)"
                          R"("managementListenAddress":"127.0.0.1:{}","certificate":"{}",)"
                          R"("privateKey":"{}","httpPort":{},"tlsPort":{},)"
                          R"("ocspResponderURL":"","externalAccountBindingRequired":false{}}}}})",
                          acme_port_, management_port_, tls_.cert.string(), tls_.key.string(),
                          challenge_port != 0 ? challenge_port : app_.port(), FreePort(),
                          certificate_validity.count() == 0
                              ? std::string()
                              : fmt::format(R"(,"certificateValidityPeriod":{})",
                                            certificate_validity.count())));
    const std::string log = dir_.File("log.txt");
    if (!dns_.Start("pebble-challtestsrv",
                    {"-dns01", fmt::format("127.0.0.1:{}", dns_port_), "-http01", "", "-https01",
                     "", "-tlsalpn01", "", "-management",
                     fmt::format("127.0.0.1:{}", dns_management_port_), "-defaultIPv6", ""},
                    {}, log)) {
      return false;
    }
    if (!WaitFor([&] { return Connects(dns_management_port_); }, dns_)) return false;
    std::vector<std::pair<std::string, std::string>> env = {{"PEBBLE_VA_NOSLEEP", "1"}};
    env.insert(env.end(), env_.begin(), env_.end());
    if (!pebble_.Start("pebble",
                       {"-config", dir_.File("config.json"), "-dnsserver",
                        fmt::format("127.0.0.1:{}", dns_port_)},
                       env, log)) {
      return false;
    }
    httpclient::Client probe({.timeout = 5s, .ca_file = tls_.cert.string()});
    return WaitFor(
        [&] {
          auto r = probe.Do(ctx::Background(), {.url = DirectoryURL()});
          return r.ok() && r->status == 200;
        },
        pebble_);
  }

  template <typename Pred>
  static bool WaitFor(Pred ready, testsupport::ChildProcess& process) {
    // Bounded only so a broken set-up ends; a slow machine waits as long as needed.
    for (int i = 0; i < 1200; ++i) {
      if (ready()) return true;
      if (!process.Running()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TempDir dir_;
  testsupport::SelfSigned tls_;
  std::vector<std::pair<std::string, std::string>> env_;
  http::App app_;
  uint16_t acme_port_, management_port_, dns_port_, dns_management_port_;
  testsupport::ChildProcess dns_, pebble_;
};

}  // namespace nabix::acme::pebbletest
