// A minimal blocking HTTP/1.x client over a plain socket, for tests that
// need control over every byte on the wire (keep-alive, 100-continue,
// half-sent bodies, vanishing clients). Every read times out after a few
// seconds, so a server fault fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nabix::http::testing {

struct RawResponse {
  int status = 0;
  std::string status_line;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool chunked = false;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawClient {
 public:
  explicit RawClient(uint16_t port, int timeout_ms = 5000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Closes at once with a reset, as a killed client does.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads what has arrived, then closes with a plain FIN while the server
  // may still be sending: its next writes meet a reset.
  void drain_and_close() {
    char buf[16384];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    close();
  }

  // Reads one response; `head_request` means no body follows the header.
  std::optional<RawResponse> read_response(bool head_request = false) {
    RawResponse r;
    std::string head;
    if (!read_until("\r\n\r\n", &head)) return std::nullopt;
    std::size_t line_end = head.find("\r\n");
    r.status_line = head.substr(0, line_end);
    if (r.status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(r.status_line.substr(9, 3));
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      r.headers.emplace(name, value);
    }
    if (head_request || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (r.header("transfer-encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        std::string size_line;
        if (!read_until("\r\n", &size_line)) return std::nullopt;
        std::size_t size = std::stoul(size_line, nullptr, 16);
        if (size == 0) {
          std::string trailer;
          if (!read_until("\r\n", &trailer)) return std::nullopt;
          break;
        }
        std::string chunk;
        if (!read_exact(size + 2, &chunk)) return std::nullopt;
        r.body += chunk.substr(0, size);
      }
    } else if (!r.header("content-length").empty()) {
      if (!read_exact(std::stoul(r.header("content-length")), &r.body)) return std::nullopt;
    } else {
      read_to_close(&r.body);
    }
    return r;
  }

  // Reads until `marker` has arrived; `out` gets everything up to and with it.
  bool read_until(std::string_view marker, std::string* out) {
    for (;;) {
      std::size_t at = pending_.find(marker);
      if (at != std::string::npos) {
        *out = pending_.substr(0, at + marker.size());
        pending_.erase(0, at + marker.size());
        return true;
      }
      if (!fill()) return false;
    }
  }

  bool read_exact(std::size_t n, std::string* out) {
    while (pending_.size() < n) {
      if (!fill()) return false;
    }
    *out = pending_.substr(0, n);
    pending_.erase(0, n);
    return true;
  }

  void read_to_close(std::string* out) {
    while (fill()) {
    }
    *out += pending_;
    pending_.clear();
  }

  // True when the server closed the connection (EOF or reset) within the
  // client's timeout, with no further bytes.
  bool closed_by_peer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  const std::string& pending() const { return pending_; }
  // The socket, for a test that runs its own protocol over it.
  int fd_for_test() const { return fd_; }

 private:
  bool fill() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// One request on a fresh connection.
inline std::optional<RawResponse> Fetch(uint16_t port, std::string_view request,
                                        bool head_request = false) {
  RawClient c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.read_response(head_request);
}

}  // namespace nabix::http::testing
