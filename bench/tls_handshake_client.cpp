// A load client for bench/tls_bench.sh: every connection a new TLS
// handshake with no session resumed, then one GET with "Connection: close",
// read until the server closes. wrk offers the previous session again on a
// reconnect, so its handshakes are resumptions; ab is one process on one
// core, whose latencies would have to be merged with its siblings'.
//
//   tls_handshake_client --port N --name HOST [--address 127.0.0.1]
//                        [--path /health] [--connections 64] [--seconds 10]
//
// Prints one line: "connections C errors E seconds S rate R p50_ms A p99_ms B",
// where a connection counts once its answer was 200 and the server closed
// it, and the latencies run from connect to that close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  std::string address = "127.0.0.1";
  int port = 0;
  std::string name;  // the SNI name and the Host header
  std::string path = "/health";
  int connections = 64;
  int seconds = 10;
};

struct Tally {
  uint64_t errors = 0;
  std::vector<uint32_t> micros;  // one per counted connection
};

// One connection: true when the answer was 200 and the server closed it.
bool Exchange(SSL_CTX* ctx, const sockaddr_in& to, const Settings& s, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // A stalled server ends the connection, not the run.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = false;
  SSL* ssl = nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      (ssl = SSL_new(ctx)) != nullptr && SSL_set_fd(ssl, fd) == 1 &&
      SSL_set_tlsext_host_name(ssl, s.name.c_str()) == 1 && SSL_connect(ssl) == 1 &&
      SSL_write(ssl, request.data(), static_cast<int>(request.size())) ==
          static_cast<int>(request.size())) {
    std::string answer;
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      ok = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN && answer.starts_with("HTTP/1.1 200 ");
      break;
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

bool Number(const char* text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v <= 0 || v > 65535) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    const char* value = argv[i + 1];
    bool ok = true;
    if (flag == "--address") {
      s.address = value;
    } else if (flag == "--port") {
      ok = Number(value, &s.port);
    } else if (flag == "--name") {
      s.name = value;
    } else if (flag == "--path") {
      s.path = value;
    } else if (flag == "--connections") {
      ok = Number(value, &s.connections);
    } else if (flag == "--seconds") {
      ok = Number(value, &s.seconds);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "tls_handshake_client: bad flag %s %s\n", argv[i], value);
      return 2;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(s.port));
  if (s.port == 0 || s.name.empty() || ::inet_pton(AF_INET, s.address.c_str(), &to.sin_addr) != 1) {
    std::fprintf(stderr, "tls_handshake_client: --port, --name and an IPv4 --address are needed\n");
    return 2;
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return 1;
  // The figure is the cost of a new client: nothing kept between connections.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // A close without close_notify ends the read like one with it.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

  const std::string request = "GET " + s.path + " HTTP/1.1\r\nHost: " + s.name +
                              "\r\nUser-Agent: tls_handshake_client\r\nConnection: close\r\n\r\n";
  std::vector<Tally> tallies(static_cast<std::size_t>(s.connections));
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(s.seconds);
  for (Tally& tally : tallies) {
    threads.emplace_back([&, t = &tally] {
      while (Clock::now() < end) {
        const Clock::time_point begin = Clock::now();
        if (!Exchange(ctx, to, s, request)) {
          ++t->errors;
          continue;
        }
        t->micros.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count()));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  SSL_CTX_free(ctx);

  uint64_t errors = 0;
  std::vector<uint32_t> micros;
  for (const Tally& t : tallies) {
    errors += t.errors;
    micros.insert(micros.end(), t.micros.begin(), t.micros.end());
  }
  auto percentile = [&micros](double p) {
    if (micros.empty()) return 0.0;
    auto at =
        micros.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(micros.size() - 1));
    std::nth_element(micros.begin(), at, micros.end());
    return *at / 1000.0;
  };
  const double p50 = percentile(0.50);
  const double p99 = percentile(0.99);
  std::printf("connections %zu errors %llu seconds %.2f rate %.0f p50_ms %.2f p99_ms %.2f\n",
              micros.size(), static_cast<unsigned long long>(errors), seconds,
              static_cast<double>(micros.size()) / seconds, p50, p99);
  return 0;
}
