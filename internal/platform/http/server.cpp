// The network side of the App, over Boost.Beast and Asio: one listener, one
// session object per connection (kept alive by shared_from_this while an
// operation or a handler refers to it), I/O on a few threads, request chains
// on a worker pool.
//
// A session's socket and parser are touched only on its strand. A handler
// running on a worker reaches them through the blocking Exchange calls,
// which post the operation to the strand and wait for its completion.
//
// A TLS listener needs only another stream type below the session (the
// session uses the stream through beast's lowest-layer calls).
#include <poll.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/platform/context/context.h"
#include "internal/platform/http/pipeline.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"

namespace nabix::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr std::size_t kEagerBodyLimit = 64 * 1024;
constexpr std::size_t kDiscardLimit = 256 * 1024;
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

std::string FormatPeer(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  std::string port = std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}

struct ListenAddress {
  std::string host;  // "" for every interface
  uint16_t port = 0;
};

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
  if (port.empty() || port.size() > 5) return errors::Errorf("address {}: invalid port", address);
  for (char c : port) {
    if (c < '0' || c > '9') return errors::Errorf("address {}: invalid port", address);
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return errors::Errorf("address {}: invalid port", address);
  out.port = static_cast<uint16_t>(value);
  return out;
}

Error ListenError(std::string_view address, std::string_view op, const beast::error_code& ec) {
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
    beast::error_code ec;
    net::ip::address a = net::ip::make_address(parsed->host, ec);
    if (!ec) {
      candidates.emplace_back(a, parsed->port);
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(parsed->host, std::to_string(parsed->port), ec);
      if (ec) return ListenError(address, "lookup", ec);
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }
  beast::error_code last;
  std::string_view last_op = "socket";
  for (const tcp::endpoint& ep : candidates) {
    beast::error_code ec;
    tcp::acceptor a(io);
    a.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      last_op = "socket";
      continue;
    }
    a.set_option(net::socket_base::reuse_address(true), ec);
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
    acceptor = std::move(a);
    return Error();
  }
  return ListenError(address, last_op, last);
}

}  // namespace

namespace detail {

class Session;

struct Server {
  explicit Server(std::shared_ptr<detail::AppState> s) : state(std::move(s)) {}

  std::shared_ptr<detail::AppState> state;

  // Guards everything below up to `io`.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool shutdown_begun = false;
  bool stopped = false;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::atomic<bool> stopping{false};
  uint16_t port = 0;

  // Declared after the registry: handlers still queued in `io` when it is
  // destroyed own sessions, whose destructors use the registry.
  net::io_context io;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  std::unique_ptr<net::thread_pool> workers;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> accept_retry;

  void do_accept();
  void add(const std::shared_ptr<Session>& s);
  void remove(Session* s);
  std::vector<std::shared_ptr<Session>> live_sessions();
  Error shutdown(std::chrono::milliseconds timeout);
};

class Session final : public std::enable_shared_from_this<Session>, public Exchange {
 public:
  using Stream = beast::tcp_stream;

  Session(tcp::socket&& socket, Server& server)
      : stream_(std::move(socket)), server_(server), options_(server.state->options) {
    beast::error_code ec;
    auto peer = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    if (!ec) remote_ = FormatPeer(peer);
    fd_ = beast::get_lowest_layer(stream_).socket().native_handle();
  }

  ~Session() { server_.remove(this); }

  void start() {
    server_.add(shared_from_this());
    net::dispatch(stream_.get_executor(),
                  [self = shared_from_this()] { self->wait_request(true); });
  }

  // On the strand: closes a connection that waits for a request.
  void close_if_idle() {
    if (state_ == State::kWaiting || state_ == State::kReadingHeader) close();
  }

  // On the strand: ends the connection whatever it is doing.
  void force_close() { close(); }

  Stream::executor_type get_executor() { return stream_.get_executor(); }

 private:
  enum class State { kWaiting, kReadingHeader, kBusy, kClosed };

  // ---- Reading requests (strand) ----

  void wait_request(bool first) {
    state_ = State::kWaiting;
    if (server_.stopping.load()) return close();
    if (buffer_.size() > 0) return read_header();
    stream_.expires_after(first ? options_.header_timeout : options_.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->read_header();
                            });
  }

  void read_header() {
    state_ = State::kReadingHeader;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.header_limit));
    parser_->body_limit(boost::none);
    continue_sent_ = false;
    eager_body_.reset();
    eager_pos_ = 0;
    stream_.expires_after(options_.header_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec == bhttp::error::header_limit) return refuse(431);
    if (ec && (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
               ec == beast::error::timeout || ec == net::error::operation_aborted ||
               ec.category() == net::error::get_system_category())) {
      return close();
    }
    if (ec) return refuse(400);

    auto& req = parser_->get();
    detail::RequestHead head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    head.version = req.version() == 10 ? 10 : 11;
    for (const auto& field : req) {
      head.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    head.remote_addr = remote_;
    head.keep_alive = req.keep_alive();
    if (auto cl = parser_->content_length()) head.content_length = *cl;
    head.chunked = parser_->chunked();
    head.expect_continue =
        req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue");
    expect_continue_ = head.expect_continue;
    keep_alive_ = head.keep_alive;
    version_ = head.version;

    int refusal = detail::Pipeline::prepare(*server_.state, head);
    if (refusal != 0) return refuse(refusal);
    parser_->body_limit(head.body_limit);
    state_ = State::kBusy;

    if (!parser_->is_done() && head.content_length && *head.content_length <= kEagerBodyLimit &&
        !head.expect_continue) {
      return read_eager(std::move(head));
    }
    dispatch(std::move(head));
  }

  // A small body with a known length is read before the handler runs, so a
  // slow sender never holds a worker.
  void read_eager(detail::RequestHead head) {
    eager_body_.emplace();
    eager_body_->resize(static_cast<std::size_t>(*head.content_length));
    auto& body = parser_->get().body();
    body.data = eager_body_->data();
    body.size = eager_body_->size();
    body.more = true;
    stream_.expires_after(options_.body_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this(), head = std::move(head)](beast::error_code ec,
                                                                          std::size_t) mutable {
                        if (ec == bhttp::error::need_buffer) ec = {};
                        if (ec || !self->parser_->is_done()) return self->close();
                        self->dispatch(std::move(head));
                      });
  }

  void dispatch(detail::RequestHead head) {
    stream_.expires_never();
    net::post(*server_.workers, [self = shared_from_this(), head = std::move(head)]() mutable {
      self->handle(std::move(head));
    });
  }

  // ---- The handler (worker thread) ----

  void handle(detail::RequestHead head) {
    std::unique_ptr<Context> ctx = detail::Pipeline::make_context(this, std::move(head));
    detail::Pipeline::run(*server_.state, *ctx);
    net::post(stream_.get_executor(),
              [self = shared_from_this(), ctx = std::shared_ptr<Context>(std::move(ctx))] {
                self->after_handler(*ctx);
              });
  }

  // ---- Answering (strand) ----

  // Whether the connection can serve another request once this answer is
  // out, judged by the body the handler left unread.
  bool can_continue(const Context& ctx) const {
    if (!keep_alive_ || ctx.close_after() || server_.stopping.load()) return false;
    if (parser_->is_done()) return true;
    if (expect_continue_ && !continue_sent_) return false;  // the client may not send it
    if (detail::Pipeline::body_limit_hit(ctx)) return false;
    if (auto cl = parser_->content_length_remaining()) return *cl <= kDiscardLimit;
    return true;
  }

  void after_handler(Context& ctx) {
    if (state_ == State::kClosed) return;
    bool keep = can_continue(ctx);
    if (ctx.committed()) return finish(keep);
    detail::ResponseHead rh = detail::Pipeline::buffered_head(ctx, keep);
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    fill_head(*res, rh);
    if (!rh.head_only) res->body() = detail::Pipeline::take_body(ctx);
    stream_.expires_after(options_.write_timeout);
    bhttp::async_write(
        stream_, *res,
        [self = shared_from_this(), res, keep = !rh.close](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          self->finish(keep);
        });
  }

  template <typename Body>
  void fill_head(bhttp::response<Body>& res, const detail::ResponseHead& rh) {
    res.version(11);
    res.result(static_cast<unsigned>(rh.status));
    std::string_view reason = detail::StatusText(rh.status);
    if (reason.empty()) {
      res.reason("status code " + std::to_string(rh.status));
    } else {
      res.reason(reason);
    }
    for (const auto& [name, value] : *rh.headers) {
      if (rh.close && beast::iequals(name, "Connection")) continue;
      res.insert(name, value);
    }
    if (rh.content_length)
      res.set(bhttp::field::content_length, std::to_string(*rh.content_length));
    if (rh.chunked) res.set(bhttp::field::transfer_encoding, "chunked");
    if (rh.close) {
      res.set(bhttp::field::connection, "close");
    } else if (version_ == 10 && res.find(bhttp::field::connection) == res.end()) {
      res.set(bhttp::field::connection, "keep-alive");
    }
  }

  void finish(bool keep) {
    if (state_ == State::kClosed) return;
    if (keep) return discard_body(kDiscardLimit);
    // Request bytes still unread would make the close a reset, which can
    // destroy the answer on its way: drain them for a moment first.
    if (!parser_->is_done() || buffer_.size() > 0) return linger_close();
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
    close();
  }

  // Reads and drops what is left of the request body, then waits for the
  // next request.
  void discard_body(std::size_t budget) {
    if (parser_->is_done()) return wait_request(false);
    if (budget == 0) return linger_close();
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
    auto& body = parser_->get().body();
    body.data = scratch_->data();
    body.size = std::min(scratch_->size(), budget);
    stream_.expires_after(options_.body_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this(), budget](beast::error_code ec, std::size_t) {
                        if (ec == bhttp::error::need_buffer) ec = {};
                        if (ec) return self->close();
                        std::size_t used = std::min(self->scratch_->size(), budget) -
                                           self->parser_->get().body().size;
                        self->discard_body(used >= budget ? 0 : budget - used);
                      });
  }

  void refuse(int status) {
    state_ = State::kBusy;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::connection, "close");
    res->body() = detail::Pipeline::refusal_body(status);
    res->prepare_payload();
    stream_.expires_after(options_.write_timeout);
    bhttp::async_write(stream_, *res,
                       [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                         if (ec) return self->close();
                         self->linger_close();
                       });
  }

  // Half-closes and drains for a moment before closing, so the client reads
  // the answer instead of a reset caused by request bytes still arriving.
  void linger_close() {
    if (state_ == State::kClosed) return;
    state_ = State::kBusy;
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    linger_left_ = kLingerLimit;
    stream_.expires_after(kLingerTime);
    linger_read();
  }

  void linger_read() {
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
    stream_.async_read_some(net::buffer(*scratch_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec || n >= self->linger_left_) return self->close();
                              self->linger_left_ -= n;
                              self->linger_read();
                            });
  }

  void close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    closed_.store(true);
    beast::error_code ec;
    // The descriptor stays open until the session is destroyed, so a
    // worker polling it never sees a reused number.
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream_).socket().cancel(ec);
  }

  // ---- Exchange (worker thread) ----

  // Runs `init` on the strand and waits for the completion it starts.
  template <typename Init>
  beast::error_code blocking(Init init) {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    std::future<beast::error_code> result = done->get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), init, done]() mutable {
      if (self->state_ == State::kClosed) {
        done->set_value(net::error::operation_aborted);
        return;
      }
      init([done](beast::error_code ec) { done->set_value(ec); });
    });
    try {
      return result.get();
    } catch (...) {
      return net::error::operation_aborted;
    }
  }

 public:
  Result<std::size_t> read_body(char* buf, std::size_t n) override {
    if (eager_body_) {
      std::size_t k = std::min(n, eager_body_->size() - eager_pos_);
      std::copy_n(eager_body_->data() + eager_pos_, k, buf);
      eager_pos_ += k;
      return k;
    }
    if (n == 0) return std::size_t{0};
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ec = blocking([this](auto complete) {
        stream_.expires_after(options_.write_timeout);
        net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                         [complete](beast::error_code ec, std::size_t) { complete(ec); });
      });
      if (ec) return errors::Wrap("http: read body: %w", ErrClientGone);
    }
    std::size_t got = 0;
    bool done = false;
    beast::error_code ec = blocking([this, buf, n, &got, &done](auto complete) {
      if (parser_->is_done()) {
        done = true;
        return complete({});
      }
      auto& body = parser_->get().body();
      body.data = buf;
      body.size = n;
      stream_.expires_after(options_.body_timeout);
      bhttp::async_read(stream_, buffer_, *parser_,
                        [this, n, &got, complete](beast::error_code ec, std::size_t) {
                          if (ec == bhttp::error::need_buffer) ec = {};
                          got = n - parser_->get().body().size;
                          complete(ec);
                        });
    });
    if (ec == bhttp::error::body_limit) return ErrBodyTooLarge;
    if (ec) return errors::Errorf("http: read body: {}", ec.message());
    (void)done;
    return got;
  }

  Error send_head(const detail::ResponseHead& head) override {
    direct_chunked_ = head.chunked;
    direct_res_.emplace();
    fill_head(*direct_res_, head);
    beast::error_code ec = blocking([this](auto complete) {
      direct_sr_.emplace(*direct_res_);
      stream_.expires_after(options_.write_timeout);
      bhttp::async_write_header(stream_, *direct_sr_,
                                [complete](beast::error_code ec, std::size_t) { complete(ec); });
    });
    if (ec) return errors::Wrap("http: send: %w", ErrClientGone);
    return Error();
  }

  Error send_body(std::string_view bytes) override {
    beast::error_code ec = blocking([this, bytes](auto complete) {
      stream_.expires_after(options_.write_timeout);
      if (direct_chunked_) {
        net::async_write(stream_, bhttp::make_chunk(net::const_buffer(bytes.data(), bytes.size())),
                         [complete](beast::error_code ec, std::size_t) { complete(ec); });
      } else {
        net::async_write(stream_, net::const_buffer(bytes.data(), bytes.size()),
                         [complete](beast::error_code ec, std::size_t) { complete(ec); });
      }
    });
    if (ec) return errors::Wrap("http: send: %w", ErrClientGone);
    return Error();
  }

  Error end_body() override {
    if (!direct_chunked_) return Error();
    beast::error_code ec = blocking([this](auto complete) {
      stream_.expires_after(options_.write_timeout);
      net::async_write(stream_, bhttp::make_chunk_last(),
                       [complete](beast::error_code ec, std::size_t) { complete(ec); });
    });
    if (ec) return errors::Wrap("http: send: %w", ErrClientGone);
    return Error();
  }

  bool client_gone() override {
    if (closed_.load()) return true;
    pollfd p{fd_, POLLRDHUP | POLLHUP | POLLERR, 0};
    int r = ::poll(&p, 1, 0);
    return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

 private:
  Stream stream_;
  Server& server_;
  const ServerOptions& options_;
  std::string remote_;
  int fd_ = -1;
  std::atomic<bool> closed_{false};

  // Strand only.
  State state_ = State::kWaiting;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  bool keep_alive_ = true;
  int version_ = 11;
  std::unique_ptr<std::array<char, 16 * 1024>> scratch_;
  std::size_t linger_left_ = 0;

  // Set on the strand before the handler starts, then used by the worker.
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  std::optional<std::string> eager_body_;
  std::size_t eager_pos_ = 0;

  // Direct (committed) answers, written from the worker through the strand.
  bool direct_chunked_ = false;
  std::optional<bhttp::response<bhttp::empty_body>> direct_res_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> direct_sr_;
};

// ---- Server ----

void Server::add(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lock(mu);
  sessions.emplace(s.get(), s);
}

void Server::remove(Session* s) {
  std::lock_guard<std::mutex> lock(mu);
  sessions.erase(s);
  if (sessions.empty()) cv.notify_all();
}

std::vector<std::shared_ptr<Session>> Server::live_sessions() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard<std::mutex> lock(mu);
  for (auto& [ptr, weak] : sessions) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

void Server::do_accept() {
  acceptor->async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor->is_open() || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly.
      accept_retry->expires_after(std::chrono::milliseconds(50));
      accept_retry->async_wait([this](beast::error_code e) {
        if (!e && acceptor->is_open()) do_accept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), *this)->start();
    do_accept();
  });
}

Error Server::shutdown(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (shutdown_begun) return Error();
    shutdown_begun = true;
    stopping.store(true);
    if (!started) {
      stopped = true;
      cv.notify_all();
      return Error();
    }
  }
  // The listening socket goes first, so the port is free when this returns
  // from its first step.
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> closed_done = closed->get_future();
  net::post(io, [this, closed] {
    beast::error_code ec;
    acceptor->close(ec);
    accept_retry->cancel();
    closed->set_value();
  });
  closed_done.wait();

  for (auto& s : live_sessions()) {
    net::post(s->get_executor(), [s] { s->close_if_idle(); });
  }
  bool drained;
  {
    std::unique_lock<std::mutex> lock(mu);
    drained = cv.wait_until(lock, deadline, [this] { return sessions.empty(); });
  }
  if (!drained) {
    for (auto& s : live_sessions()) {
      net::post(s->get_executor(), [s] { s->force_close(); });
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
    cv.notify_all();
  }
  return drained ? Error() : ctx::ErrDeadlineExceeded;
}

}  // namespace detail

// ---- App ----

App::App(ServerOptions options) : Routes(std::make_shared<detail::AppState>(), "", {}) {
  if (options.io_threads < 1) options.io_threads = 1;
  if (options.worker_threads < 1) options.worker_threads = 1;
  state_->options = options;
  server_ = std::make_unique<detail::Server>(state_);
}

App::~App() {
  server_->shutdown(std::chrono::milliseconds(0));
  if (server_->workers) server_->workers->join();
  server_->work.reset();
  server_->io.stop();
  for (std::thread& t : server_->io_threads) t.join();
}

Error App::start(std::string_view address) {
  detail::Server& s = *server_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.started || s.shutdown_begun) return errors::New("http: server already started");
  }
  auto acceptor = std::make_unique<tcp::acceptor>(s.io);
  if (Error err = OpenAcceptor(s.io, address, *acceptor)) return err;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.started = true;
    s.port = acceptor->local_endpoint().port();
  }
  s.acceptor = std::move(acceptor);
  s.accept_retry = std::make_unique<net::steady_timer>(s.io);
  s.workers =
      std::make_unique<net::thread_pool>(static_cast<std::size_t>(s.state->options.worker_threads));
  s.work.emplace(s.io.get_executor());
  for (int i = 0; i < s.state->options.io_threads; ++i) {
    s.io_threads.emplace_back([&s] { s.io.run(); });
  }
  net::post(s.io, [&s] { s.do_accept(); });
  return Error();
}

Error App::wait() {
  detail::Server& s = *server_;
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&s] { return !s.started || s.stopped; });
  return Error();
}

Error App::listen(std::string_view address) {
  if (Error err = start(address)) return err;
  return wait();
}

uint16_t App::port() const {
  std::lock_guard<std::mutex> lock(server_->mu);
  return server_->port;
}

Error App::shutdown(std::chrono::milliseconds timeout) { return server_->shutdown(timeout); }

Error ProbeListen(std::string_view address) {
  net::io_context io;
  tcp::acceptor acceptor(io);
  if (Error err = OpenAcceptor(io, address, acceptor)) return err;
  beast::error_code ec;
  acceptor.close(ec);
  return Error();
}

}  // namespace nabix::http
