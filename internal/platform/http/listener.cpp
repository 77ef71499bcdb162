// The listening socket. It lives on the first I/O thread: the accept loop,
// its retry timer and the close at the stop all run there, so none of them
// races another. Each readiness accepts every waiting connection and hands
// them to the I/O threads in turn.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <boost/asio.hpp>

#include "internal/platform/http/transport.h"

namespace nabix::http::detail {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

struct ListenAddress {
  std::string host;  // "" for every interface
  uint16_t port = 0;
};

// Splits at the last colon, so the colons of a bracketed IPv6 host stay in the host: "[::1]:80"
// gives "::1" and 80. Port 0 is accepted.
Result<ListenAddress> SplitAddress(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return errors::Errorf("address {}: missing port", address);
  ListenAddress out;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.host = std::string(host);
  unsigned value = 0;
  // At most five digits keep `value` at 99999 or less, so the sum below cannot overflow before the
  // range check.
  if (port.empty() || port.size() > 5) return errors::Errorf("address {}: invalid port", address);
  for (char c : port) {
    if (c < '0' || c > '9') return errors::Errorf("address {}: invalid port", address);
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return errors::Errorf("address {}: invalid port", address);
  out.port = static_cast<uint16_t>(value);
  return out;
}

// Gives texts such as "listen tcp :80: bind: permission denied".
Error ListenError(std::string_view address, std::string_view op, const error_code& ec) {
  return errors::Errorf("listen tcp {}: {}: {}", address, op, LowerFirst(ec.message()));
}

// Opens, binds and listens. "" host: "::" with IPv4 accepted too, else
// 0.0.0.0.
Error OpenAcceptor(net::io_context& io, std::string_view address, tcp::acceptor& acceptor) {
  Result<ListenAddress> parsed = SplitAddress(address);
  if (!parsed.ok()) return parsed.error();
  std::vector<tcp::endpoint> candidates;
  if (parsed->host.empty()) {
    candidates.emplace_back(net::ip::address_v6::any(), parsed->port);
    candidates.emplace_back(net::ip::address_v4::any(), parsed->port);
  } else {
    error_code ec;
    net::ip::address a = net::ip::make_address(parsed->host, ec);
    if (!ec) {
      candidates.emplace_back(a, parsed->port);
    } else {
      tcp::resolver resolver(io);
      // A blocking lookup on the calling thread. The endpoints are tried in the resolver's order
      // and the first that listens wins; only one socket is kept.
      auto results = resolver.resolve(parsed->host, std::to_string(parsed->port), ec);
      if (ec) return ListenError(address, "lookup", ec);
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }
  error_code last;
  std::string_view last_op = "socket";
  for (const tcp::endpoint& ep : candidates) {
    error_code ec;
    // Local to the round, so a candidate that fails is closed before the next one is tried.
    tcp::acceptor a(io);
    a.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      last_op = "socket";
      continue;
    }
    // Lets the port be bound again while old connections of an earlier run are still in TIME_WAIT.
    a.set_option(net::socket_base::reuse_address(true), ec);
    // Has to come before bind; the system refuses to change this option on a bound socket.
    if (ep.address().is_v6() && parsed->host.empty()) a.set_option(net::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (ec) {
      last = ec;
      last_op = "bind";
      // An address in use is the answer for every candidate.
      if (ec == net::error::address_in_use) break;
      continue;
    }
    a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      last_op = "listen";
      continue;
    }
    // The caller's acceptor is touched only here, so it stays as it was when every candidate
    // fails.
    acceptor = std::move(a);
    return Error();
  }
  return ListenError(address, last_op, last);
}

}  // namespace

// Owns the acceptor and the retry timer. Their handlers capture `this`, and even an aborted one
// still reads acceptor_, so the object must outlive every handler that can still run, as must the
// server and the io_context it refers to.
class Listener {
 public:
  Listener(Server& server, net::io_context& io, std::shared_ptr<TlsSetup> tls)
      : server_(server), io_(io), tls_(std::move(tls)), acceptor_(io), retry_(io) {}

  net::io_context& io() { return io_; }

  Error open(std::string_view address) {
    if (Error err = OpenAcceptor(io_, address, acceptor_)) return err;
    error_code ec;
    // accept_all calls accept4 until it reports EAGAIN; on a blocking socket that last call would
    // hang the I/O thread.
    acceptor_.native_non_blocking(true, ec);
    // Read back from the socket, so that port 0 turns into the port the system chose.
    port_ = acceptor_.local_endpoint(ec).port();
    return Error();
  }

  uint16_t port() const { return port_; }

  // io[0] only, from here on.
  void wait_accept() {
    // One wait reports one readiness, so every way out of accept_all must arm either this wait or
    // the retry timer, or accepting stops for good.
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
      // A handler already queued with success when close() runs carries no error; is_open()
      // catches that case.
      if (!acceptor_.is_open() || ec == net::error::operation_aborted) return;
      if (ec) return retry_later();
      accept_all();
    });
  }

  void close() {
    error_code ec;
    acceptor_.close(ec);
    retry_.cancel(ec);
  }

 private:
  void accept_all() {
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof(addr);
      int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // A signal, or a client that left before it was accepted, says nothing about the next
        // connection in the queue.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_accept();
        // Out of descriptors and the like: try again shortly.
        return retry_later();
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::size_t n = server_.io.size();
      // Relaxed order is enough because only the number matters. With 4 threads, counter values 4,
      // 5, 6 give indexes 0, 1, 2.
      std::size_t index = server_.next_io.fetch_add(1, std::memory_order_relaxed) % n;
      if (tls_) {
        StartTlsSession(server_, index, fd, addr.ss_family, tls_);
      } else {
        StartPlainSession(server_, index, fd, addr.ss_family);
      }
    }
  }

  void retry_later() {
    retry_.expires_after(std::chrono::milliseconds(50));
    retry_.async_wait([this](error_code e) {
      if (!e && acceptor_.is_open()) wait_accept();
    });
  }

  Server& server_;
  net::io_context& io_;
  std::shared_ptr<TlsSetup> tls_;  // null for plain HTTP
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  uint16_t port_ = 0;
};

// Defined where Listener is a complete type, so other code can hold the pointer knowing only the
// name.
void ListenerDeleter::operator()(Listener* l) const { delete l; }

Result<std::unique_ptr<Listener, ListenerDeleter>> OpenListener(Server& server,
                                                                std::string_view address,
                                                                std::shared_ptr<TlsSetup> tls) {
  std::unique_ptr<Listener, ListenerDeleter> listener(
      new Listener(server, *server.io[0], std::move(tls)));
  if (Error err = listener->open(address)) return err;
  return listener;
}

uint16_t ListenerPort(const Listener& listener) { return listener.port(); }

void StartAccepting(Listener& listener) {
  // Returns before accepting begins. Clients that connect in between wait in the kernel's queue,
  // since the socket already listens.
  net::post(listener.io(), [&listener] { listener.wait_accept(); });
}

// Waits until the close has run on the I/O thread. Called on that thread, or when no thread runs
// its io_context, it would block forever.
void CloseListener(Listener& listener) {
  std::promise<void> closed;
  std::future<void> done = closed.get_future();
  net::post(listener.io(), [&listener, &closed] {
    listener.close();
    closed.set_value();
  });
  done.wait();
}

// Needs no running io_context because each step is synchronous. The port is free again on return,
// so a later OpenListener can still fail.
Error ProbeAddress(std::string_view address) {
  net::io_context io;
  tcp::acceptor acceptor(io);
  if (Error err = OpenAcceptor(io, address, acceptor)) return err;
  error_code ec;
  acceptor.close(ec);
  return Error();
}

}  // namespace nabix::http::detail
