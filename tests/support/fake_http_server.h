// A small blocking HTTP/1.1 server on 127.0.0.1 for tests of outgoing calls:
// it records every request and answers through a handler, which may send
// bytes piecemeal and stall. One request per connection; each connection has
// a thread of its own. The destructor interrupts stalls and joins all threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace nabix::testsupport {

// Listens on a loopback port, reads one HTTP request from each connection and lets a handler given
// by the test write the answer. One thread accepts; each connection's own thread parses the
// request, records it, runs the handler and closes the socket. One mutex guards the stop flag and
// the lists of sockets, threads and requests, and one condition variable wakes both tests waiting
// for requests and stalled handlers. The routed server builds on this with a handler that looks up
// its reply in a table.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point received;

  // First value of a header (ASCII case-insensitive), or "" and has=false.
  std::string Header(std::string_view name, bool* has = nullptr) const {
    for (const auto& [k, v] : headers) {
      // The sizes are compared first because std::equal reads as many characters of name as k has.
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        if (has) *has = true;
        return v;
      }
    }
    if (has) *has = false;
    return "";
  }
  bool HasHeader(std::string_view name) const {
    bool has = false;
    Header(name, &has);
    return has;
  }
};

class FakeServer {
 public:
  // The handler's side of one connection. It borrows the socket, which Serve closes once the
  // handler returns, so a handler must not keep a reference to it.
  class Conn {
   public:
    // Sends bytes; false when the peer has gone.
    bool Send(std::string_view bytes) {
      while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; without it SIGPIPE could end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    // Waits, but returns early when the server is being destroyed.
    void Stall(std::chrono::milliseconds d) { server_->StallFor(d); }
    // A complete answer with Content-Length and "Connection: close".
    bool Reply(int status, std::string_view body = "", std::string_view extra_headers = "") {
      std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      out += "Connection: close\r\n";
      // Inserted as given, so each extra header must bring its own "\r\n"; the line end added next
      // is the blank line that closes the head.
      out += extra_headers;
      out += "\r\n";
      out += body;
      return Send(out);
    }

   private:
    friend class FakeServer;
    Conn(int fd, FakeServer* s) : fd_(fd), server_(s) {}
    int fd_;
    FakeServer* server_;
  };

  using Handler = std::function<void(const RecordedRequest&, Conn&)>;

  explicit FakeServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so tests can run side by side; getsockname reads
    // the choice back below.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~FakeServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      // shutdown wakes a thread blocked in recv but keeps the descriptor reserved; closing it
      // stays with Serve.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Joined before the connection threads are collected: once the accept loop has ended, nothing
    // can add another.
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      // Moved out so that the joins run without mu_. Serve takes mu_ to finish, so joining under
      // the lock would deadlock.
      threads.swap(conn_threads_);
    }
    for (auto& t : threads) t.join();
  }

  int port() const { return port_; }
  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<RecordedRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Waits until at least `n` requests have come in. The time-out only bounds
  // how long a failing test hangs.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    // Counts requests that were read in full; their handlers may still be running or not have
    // started.
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  void StallFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return stopping_; });
  }

  void AcceptLoop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      // This is also how the loop ends: the destructor's shutdown of the listening socket makes
      // accept fail.
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      // A connection accepted while the destructor runs missed its pass over open_fds_. Served
      // now, it could block in recv with nobody to wake it, and the join would hang.
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    RecordedRequest req;
    if (ReadRequest(fd, req)) {
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so a test can see a request whose answer is still
        // stalled.
        requests_.push_back(req);
        cv_.notify_all();
      }
      Conn conn(fd, this);
      handler_(req, conn);
    }
    std::lock_guard lock(mu_);
    // Removed before the close and under the same lock: a closed number can be reused at once, and
    // the destructor would then shut down an unrelated socket.
    std::erase(open_fds_, fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // Reads the head up to the blank line, then as much body as Content-Length states. False when
  // the peer closes or fails first; such a request is neither recorded nor answered.
  static bool ReadRequest(int fd, RecordedRequest& req) {
    std::string data;
    char buf[4096];
    size_t header_end;
    // Searches all the data after each recv, so a blank line split across two reads is still
    // found.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string_view head(data.data(), header_end);
    size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.find(' ', sp1 + 1);
    req.method = std::string(request_line.substr(0, sp1));
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4: "/a?x=1".
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t content_length = 0;
    // Without a line end the head is the request line alone, and the header loop is skipped.
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      std::string_view line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers.emplace_back(name, std::string(value));
      }
      pos = end + 2;
    }
    if (std::string cl = req.Header("Content-Length"); !cl.empty()) {
      content_length = std::stoul(cl);
    }
    // The last recv may have brought part of the body along with the head; the 4 skips "\r\n\r\n".
    std::string body = data.substr(header_end + 4);
    while (body.size() < content_length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      body.append(buf, static_cast<size_t>(n));
    }
    req.body = body.substr(0, content_length);
    req.received = std::chrono::steady_clock::now();
    return true;
  }

  // Called from several connection threads at once when calls overlap, without mu_ held, so it
  // must guard its own state.
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> conn_threads_;
  std::vector<RecordedRequest> requests_;
};

// A fake that answers by route: the reply Set gave for the request's route
// ("<METHOD> <path>" or the path alone, without the query), else
// `fallback`. A reply may drop the connection unanswered or stall first.
struct RoutedReply {
  int status = 200;
  std::string body;
  bool drop = false;
  std::chrono::milliseconds stall{0};
};

class RoutedFakeServer {
 public:
  using Reply = RoutedReply;

  explicit RoutedFakeServer(Reply fallback = {}, bool method_in_route = false)
      : fallback_(std::move(fallback)), method_in_route_(method_in_route) {}

  static std::string PathOf(const RecordedRequest& r) {
    // Without a '?', find gives npos and substr keeps the whole target.
    return r.target.substr(0, r.target.find('?'));
  }

  // Replaces an earlier reply for the route and may be called while the server runs. The route
  // must have the form chosen in the constructor: "POST /x" with method_in_route, otherwise "/x".
  void Set(const std::string& route, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[route] = std::move(reply);
  }
  std::string URL(std::string_view path = "/") const { return server_.URL(path); }
  // The requests to `path` (query left out), in arrival order.
  std::vector<RecordedRequest> To(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server_.Requests()) {
      if (PathOf(r) == path) out.push_back(r);
    }
    return out;
  }
  FakeServer& server() { return server_; }

 private:
  void Serve(const RecordedRequest& r, FakeServer::Conn& c) {
    const std::string route = method_in_route_ ? r.method + " " + PathOf(r) : PathOf(r);
    // Copied, so that mu_ is free during the stall and the send, and a later Set cannot change a
    // reply under way.
    Reply reply = fallback_;
    {
      std::lock_guard lock(mu_);
      if (auto it = replies_.find(route); it != replies_.end()) reply = it->second;
    }
    // Returning without a write makes FakeServer close the connection, so the client sees it end
    // with no answer.
    if (reply.drop) return;
    if (reply.stall.count() > 0) c.Stall(reply.stall);
    c.Reply(reply.status, reply.body);
  }

  const Reply fallback_;
  const bool method_in_route_;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;  // guarded by mu_
  // Must stay the last member. Its constructor starts accepting, and requests use the members
  // above; being destroyed first, it joins its threads while those members still exist.
  FakeServer server_{[this](const RecordedRequest& r, FakeServer::Conn& c) { Serve(r, c); }};
};

}  // namespace nabix::testsupport
