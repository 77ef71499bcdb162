// Connections: one Session per accepted socket, living on the one I/O thread
// it was handed to, so its state needs no lock. Session is a template over
// the stream below it: PlainStream (TCP, files by sendfile(2)) and TlsStream
// (OpenSSL, files read into a buffer), which a TlsAccept hands over once its
// handshake is done.
//
// A session reads a request's header with Beast's parser (fields copied once
// into a per-connection arena that the request's header views point into),
// then its body into memory or a temporary file, and only then runs the
// chain: on this thread when the route never blocks, else on a worker. The
// answer's head is written by hand into a reused buffer and sent with the
// body in one gathered write; files go out by sendfile(2). The socket is
// driven without blocking: a read or write is tried at once, and only a
// would-block waits for readiness.
//
// Deadlines use one timer per connection, armed lazily: moving a deadline
// later is a store; the timer, when it fires early, re-arms for the new time.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <future>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/platform/http/pipeline.h"
#include "internal/platform/http/tls.h"
#include "internal/platform/http/transport.h"

namespace nabix::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// An unread body up to this size is skipped to keep the connection.
constexpr std::size_t kDiscardLimit = 256 * 1024;
// Draining before a close, so the client reads the answer, not a reset.
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kInitialBuffer = 4096;
constexpr std::size_t kReadRoom = 4096;
constexpr std::size_t kMaxBuffer = 64 * 1024;
// A larger buffered body is not kept for the next request.
constexpr std::size_t kKeepCapacity = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// File bytes read at a time for a stream without kernel files.
constexpr std::size_t kFileChunk = 64 * 1024;

std::string FormatPeer(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  std::string port = std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}

bool WouldBlock(const error_code& ec) {
  return ec == net::error::would_block || ec == net::error::try_again;
}

// ---- Streams ----

// Plain TCP. What a session needs of its stream:
//   async_read: completes with the bytes that arrived (at once when some
//     are there);
//   try_write: moves bytes now, or fails with would_block; `more` says
//     that file bytes follow at once, so the stream may hold a short tail
//     back to go out with them (one segment for a head and a small file);
//   wait_write: completes once the stream can take more;
//   kKernelFiles: whether sendfile(2) may write to native_handle();
//   shutdown_send, close (the descriptor stays open until destruction, so a
//   worker polling it never sees a reused number).
// A TLS stream would try its record layer in try_*, and say not ready when
// the handshake needs the other direction.
class PlainStream {
 public:
  static constexpr bool kKernelFiles = true;

  PlainStream(net::io_context& io, int fd, int family) : socket_(io) {
    error_code ec;
    socket_.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    socket_.non_blocking(true, ec);
  }

  bool is_open() const { return socket_.is_open(); }
  int native_handle() { return socket_.native_handle(); }
  tcp::endpoint remote_endpoint(error_code& ec) const { return socket_.remote_endpoint(ec); }

  // Asio tries the read at once only when the socket may hold data, and
  // otherwise waits without re-arming the descriptor.
  template <typename Handler>
  void async_read(char* p, std::size_t n, Handler&& h) {
    socket_.async_read_some(net::buffer(p, n), std::forward<Handler>(h));
  }
  template <typename Buffers>
  std::size_t try_write(const Buffers& buffers, error_code& ec, bool more = false) {
    return socket_.send(buffers, more ? MSG_MORE : 0, ec);
  }
  template <typename Handler>
  void wait_write(Handler&& h) {
    socket_.async_wait(tcp::socket::wait_write, std::forward<Handler>(h));
  }
  void shutdown_send(error_code& ec) { socket_.shutdown(tcp::socket::shutdown_send, ec); }
  void close() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.cancel(ec);
  }

 private:
  tcp::socket socket_;
};

// A connection after its TLS handshake: the SSL reads records from a memory
// BIO that this side fills from the socket (so the bytes read before the
// handshake could go in first) and writes straight to the non-blocking
// socket. Move-only; no operation may be pending when it moves.
struct TlsChannel {
  explicit TlsChannel(net::io_context& io) : socket(io) {}
  TlsChannel(TlsChannel&& o) noexcept
      : socket(std::move(o.socket)), ssl(std::exchange(o.ssl, nullptr)), rbio(o.rbio) {}
  TlsChannel& operator=(TlsChannel&&) = delete;
  ~TlsChannel() { SSL_free(ssl); }

  tcp::socket socket;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl
};

// Raw bytes read from the socket at a time: one full record and its header.
constexpr std::size_t kRecordRead = 16 * 1024 + 512;
// Small buffers are joined into one record of at most this size.
constexpr std::size_t kJoinLimit = 16 * 1024;

// TLS over OpenSSL, with PlainStream's calls. try_write hands bytes to the
// record layer, which writes to the socket at once; when the socket is full
// the record waits inside the SSL and the session retries with the same
// bytes, as OpenSSL requires.
class TlsStream {
 public:
  static constexpr bool kKernelFiles = false;

  TlsStream(net::io_context&, TlsChannel&& channel) : ch_(std::move(channel)) {}

  bool is_open() const { return ch_.socket.is_open(); }
  int native_handle() { return ch_.socket.native_handle(); }
  tcp::endpoint remote_endpoint(error_code& ec) const { return ch_.socket.remote_endpoint(ec); }

  template <typename Handler>
  void async_read(char* p, std::size_t n, Handler&& h) {
    read(p, n, std::forward<Handler>(h), /*in_handler=*/false);
  }

  template <typename Buffers>
  std::size_t try_write(const Buffers& buffers, error_code& ec, bool = false) {
    ec = {};
    if (failed_) {
      ec = net::error::broken_pipe;
      return 0;
    }
    std::size_t total = 0;
    join_.clear();
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (join_.size() + b.size() <= kJoinLimit) {
        join_.append(static_cast<const char*>(b.data()), b.size());
        continue;
      }
      if (!join_.empty()) {
        std::size_t w = write(join_.data(), join_.size(), ec);
        total += w;
        join_.clear();
        if (ec || w == 0) return finish_write(total, ec);
      }
      if (b.size() <= kJoinLimit) {
        join_.append(static_cast<const char*>(b.data()), b.size());
        continue;
      }
      std::size_t w = write(b.data(), b.size(), ec);
      total += w;
      if (ec || w < b.size()) return finish_write(total, ec);
    }
    if (!join_.empty()) total += write(join_.data(), join_.size(), ec);
    return finish_write(total, ec);
  }

  template <typename Handler>
  void wait_write(Handler&& h) {
    ch_.socket.async_wait(tcp::socket::wait_write, std::forward<Handler>(h));
  }

  // Sends close_notify, without waiting for the peer's.
  void shutdown_send(error_code& ec) {
    notify_close();
    ch_.socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  void close() {
    notify_close();
    error_code ec;
    ch_.socket.shutdown(tcp::socket::shutdown_both, ec);
    ch_.socket.cancel(ec);
  }

 private:
  // Decrypts what the read BIO holds, else reads the socket and tries
  // again. `in_handler`: called from a completion, so the caller's handler
  // may run at once; from async_read it is posted, as a socket read's is.
  template <typename Handler>
  void read(char* p, std::size_t n, Handler&& h, bool in_handler) {
    ERR_clear_error();
    std::size_t got = 0;
    int r = SSL_read_ex(ch_.ssl, p, n, &got);
    if (r == 1) return complete(std::forward<Handler>(h), error_code(), got, in_handler);
    int e = SSL_get_error(ch_.ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!raw_) raw_.reset(new char[kRecordRead]);
      ch_.socket.async_read_some(
          net::buffer(raw_.get(), kRecordRead),
          [this, p, n, h = std::forward<Handler>(h)](error_code ec, std::size_t k) mutable {
            if (ec) return h(ec, 0);
            BIO_write(ch_.rbio, raw_.get(), static_cast<int>(k));
            read(p, n, std::move(h), true);
          });
      return;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      ch_.socket.async_wait(tcp::socket::wait_write,
                            [this, p, n, h = std::forward<Handler>(h)](error_code ec) mutable {
                              if (ec) return h(ec, 0);
                              read(p, n, std::move(h), true);
                            });
      return;
    }
    if (e != SSL_ERROR_ZERO_RETURN) failed_ = true;
    ERR_clear_error();
    complete(std::forward<Handler>(h), net::error::eof, 0, in_handler);
  }

  template <typename Handler>
  void complete(Handler&& h, error_code ec, std::size_t n, bool in_handler) {
    if (in_handler) return h(ec, n);
    net::post(ch_.socket.get_executor(),
              [h = std::forward<Handler>(h), ec, n]() mutable { h(ec, n); });
  }

  // Written bytes, or 0 with `ec` would_block when nothing went.
  std::size_t write(const void* p, std::size_t n, error_code& ec) {
    ERR_clear_error();
    std::size_t w = 0;
    int r = SSL_write_ex(ch_.ssl, p, n, &w);
    if (r == 1) return w;
    int e = SSL_get_error(ch_.ssl, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
      ec = net::error::would_block;
      return 0;
    }
    failed_ = true;
    ec = net::error::broken_pipe;
    return 0;
  }

  // Some bytes written count as success; the next try meets the full socket.
  static std::size_t finish_write(std::size_t total, error_code& ec) {
    if (total > 0 && ec == net::error::would_block) ec = {};
    return total;
  }

  void notify_close() {
    if (closed_ || failed_ || ch_.ssl == nullptr || !ch_.socket.is_open()) return;
    closed_ = true;
    ERR_clear_error();
    SSL_shutdown(ch_.ssl);  // best effort: a full socket drops it
    ERR_clear_error();
  }

  TlsChannel ch_;
  std::unique_ptr<char[]> raw_;
  std::string join_;
  bool failed_ = false;  // a fatal TLS error: no more records, no close_notify
  bool closed_ = false;  // close_notify sent
};

// ---- Request bodies ----

// A body as it arrives: in memory, then in an unnamed temporary file once it
// outgrows the memory limit. Read back by the chain from the start.
class BodyStore {
 public:
  BodyStore() = default;
  BodyStore(const BodyStore&) = delete;
  BodyStore& operator=(const BodyStore&) = delete;
  ~BodyStore() { clear(); }

  void start(std::size_t memory_limit, const std::string* temp_dir) {
    clear();
    memory_limit_ = memory_limit;
    temp_dir_ = temp_dir;
  }

  // False when the temporary file cannot be made or written.
  bool append(std::string_view bytes) {
    if (fd_ < 0 && mem_.size() + bytes.size() <= memory_limit_) {
      mem_.append(bytes);
      size_ += bytes.size();
      return true;
    }
    if (fd_ < 0) {
      if (!open_file() || !write_all(mem_)) return false;
      mem_.clear();
    }
    if (!write_all(bytes)) return false;
    size_ += bytes.size();
    return true;
  }

  uint64_t size() const { return size_; }

  Result<std::size_t> read(char* buf, std::size_t n) {
    if (pos_ >= size_ || n == 0) return std::size_t{0};
    std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(n, size_ - pos_));
    if (fd_ < 0) {
      std::memcpy(buf, mem_.data() + pos_, k);
    } else {
      ssize_t r;
      do {
        r = ::pread(fd_, buf, k, static_cast<off_t>(pos_));
      } while (r < 0 && errno == EINTR);
      if (r <= 0) return errors::Errorf("http: read body: {}", std::strerror(errno));
      k = static_cast<std::size_t>(r);
    }
    pos_ += k;
    return k;
  }

  // The whole body at once when it is in memory and unread.
  bool take(std::string* out) {
    if (fd_ >= 0 || pos_ != 0) return false;
    out->swap(mem_);
    mem_.clear();
    pos_ = size_;
    return true;
  }

  void clear() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (mem_.capacity() > kKeepCapacity) {
      std::string().swap(mem_);
    } else {
      mem_.clear();
    }
    size_ = 0;
    pos_ = 0;
  }

 private:
  bool open_file() {
    std::string dir = temp_dir_ != nullptr ? *temp_dir_ : std::string();
    if (dir.empty()) {
      const char* env = std::getenv("TMPDIR");
      dir = env != nullptr && *env != '\0' ? env : "/tmp";
    }
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return true;
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string tmpl = dir + "/nabix-body-XXXXXX";
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) return false;
    ::unlink(tmpl.c_str());
    return true;
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t w = ::write(fd_, bytes.data(), bytes.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

  std::string mem_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
  std::size_t memory_limit_ = 0;
  const std::string* temp_dir_ = nullptr;
};

// ---- Parsing ----

// Beast's request parser with our own storage: the sink keeps the request
// line and fields, and takes body bytes as they are decoded.
template <typename Sink>
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Sink& sink) : sink_(sink) {}

 private:
  static std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    sink_.on_request_line(View(method), View(target), version);
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    sink_.on_field(View(name), View(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return sink_.on_body(View(body), ec);
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, error_code& ec) override {
    sink_.on_chunk_header(size, ec);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return sink_.on_body(View(body), ec);
  }
  void on_finish_impl(error_code&) override {}

  Sink& sink_;
};

// A run of buffers, as Asio takes them for a gathered write.
struct BufferRange {
  const net::const_buffer* first;
  const net::const_buffer* last;
  const net::const_buffer* begin() const { return first; }
  const net::const_buffer* end() const { return last; }
};

// One piece of an answer waiting to be written.
struct Piece {
  std::string_view bytes;  // when not owned and no file
  std::string owned;       // bytes the session copied (inline chains)
  bool is_owned = false;
  std::shared_ptr<const void> file;  // keeps `fd` open
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;

  std::string_view data() const { return is_owned ? std::string_view(owned) : bytes; }
};

// ---- The session ----

template <typename Stream>
class Session final : public Connection,
                      public Exchange,
                      public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <typename... StreamArgs>
  Session(Server& server, net::io_context& io, StreamArgs&&... stream_args)
      : server_(server),
        app_(*server.state),
        options_(server.state->options),
        io_(io),
        stream_(io, std::forward<StreamArgs>(stream_args)...),
        timer_(io),
        ctx_(Pipeline::make_context()) {
    error_code ec;
    if (stream_.is_open()) {
      tcp::endpoint peer = stream_.remote_endpoint(ec);
      if (!ec) remote_ = FormatPeer(peer);
      fd_ = stream_.native_handle();
    }
  }

  ~Session() override { server_.remove(this); }

  // On the session's thread.
  void start() {
    server_.add(this->shared_from_this());
    if (!stream_.is_open() || server_.stopping.load()) return close();
    begin_request(/*first=*/true);
  }

  void post_close_if_idle() override {
    net::post(io_, [self = this->shared_from_this()] {
      if (self->phase_ == Phase::kIdle || self->phase_ == Phase::kHeader) self->close();
    });
  }

  void post_force_close() override {
    net::post(io_, [self = this->shared_from_this()] { self->close(); });
  }

  // ---- Parser sink ----

  void on_request_line(std::string_view method, std::string_view target, int version) {
    method_ = append_arena(method);
    target_ = append_arena(target);
    version_ = version == 10 ? 10 : 11;
  }

  void on_field(std::string_view name, std::string_view value) {
    fields_.push_back({append_arena(name), append_arena(value)});
  }

  // A chunk announced beyond what the body may still hold is refused before
  // its bytes are waited for: a client may announce 2^64-1 and send nothing.
  void on_chunk_header(std::uint64_t size, error_code& ec) {
    if (phase_ == Phase::kDiscard) {
      if (size > kDiscardLimit - std::min(discarded_, kDiscardLimit)) ec = bhttp::error::body_limit;
      return;
    }
    const uint64_t held = body_.size();
    if (held > body_limit_ || size > body_limit_ - held) {
      body_too_large_ = true;
      ec = bhttp::error::body_limit;
    }
  }

  std::size_t on_body(std::string_view bytes, error_code& ec) {
    if (phase_ == Phase::kDiscard) {
      discarded_ += bytes.size();
      if (discarded_ > kDiscardLimit) ec = bhttp::error::body_limit;
      return bytes.size();
    }
    if (body_.size() + bytes.size() > body_limit_) {
      body_too_large_ = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    if (!body_.append(bytes)) {
      body_store_failed_ = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    return bytes.size();
  }

  // ---- Exchange (the thread that runs the chain) ----

  Result<std::size_t> read_body(char* buf, std::size_t n) override {
    if (body_state_ != BodyState::kRead) return std::size_t{0};
    Result<std::size_t> r = body_.read(buf, n);
    if (r.ok() && *r == 0 && n > 0 && body_too_large_) return ErrBodyTooLarge;
    return r;
  }

  bool take_body(std::string* out) override {
    if (body_state_ != BodyState::kRead || body_too_large_) return false;
    return body_.take(out);
  }

  Error send_head(const ResponseHead& head) override {
    chunked_ = head.chunked;
    if (inline_) {
      Piece& p = push_owned();
      Pipeline::write_head(head, version_, &p.owned);
      return Error();
    }
    out_head_.clear();
    Pipeline::write_head(head, version_, &out_head_);
    return blocking_send([this] { push_view(out_head_); });
  }

  Error send_body(std::string_view bytes) override {
    if (bytes.empty()) return Error();
    if (inline_) {
      if (chunked_) push_owned_text(ChunkSize(bytes.size()));
      push_owned_text(bytes);
      if (chunked_) push_view(kCRLF);
      return Error();
    }
    return blocking_send([this, bytes] {
      if (chunked_) push_owned_text(ChunkSize(bytes.size()));
      push_view(bytes);
      if (chunked_) push_view(kCRLF);
    });
  }

  Error send_file(std::shared_ptr<const void> file, int fd, uint64_t offset,
                  uint64_t length) override {
    if (inline_) {
      push_file(std::move(file), fd, offset, length);
      return Error();
    }
    // Queued without waiting: the kernel sends it from the I/O thread, and a
    // slow reader holds no worker. A client that leaves meanwhile is seen by
    // the next send.
    net::post(io_, [self = self(), file = std::move(file), fd, offset, length]() mutable {
      if (self->phase_ == Phase::kClosed) return;
      self->push_file(std::move(file), fd, offset, length);
      self->start_flush(Then::kNothing);
    });
    return Error();
  }

  void on_sent(std::function<void(bool ok)> done) override {
    if (inline_) {
      waiters_.push_back(std::move(done));  // answered by the flush after the chain
      return;
    }
    // After the file pieces posted before it, on the same I/O thread.
    net::post(io_, [self = self(), done = std::move(done)]() mutable {
      if (self->phase_ == Phase::kClosed) return done(false);
      self->start_flush(Then::kNothing, std::move(done));
    });
  }

  Error end_body() override {
    if (!chunked_) return Error();
    if (inline_) {
      push_view(kLastChunk);
      return Error();
    }
    return blocking_send([this] { push_view(kLastChunk); });
  }

  bool client_gone() override {
    if (closed_.load()) return true;
    pollfd p{fd_, POLLRDHUP | POLLHUP | POLLERR, 0};
    int r = ::poll(&p, 1, 0);
    return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

 private:
  enum class Phase { kIdle, kHeader, kBody, kBusy, kDiscard, kLinger, kClosed };
  enum class BodyState { kNone, kRead, kUnread };
  enum class Deadline { kNone, kIdle, kHeader, kBody, kDiscard, kWrite, kLinger };
  enum class Then { kNothing, kFinishKeep, kFinishClose, kLinger, kCallback };
  enum class Step { kNeedMore, kStop };

  struct Span {
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  struct FieldSpan {
    Span name;
    Span value;
  };

  std::shared_ptr<Session> self() { return this->shared_from_this(); }

  // ---- Input buffer ----

  std::size_t in_size() const { return in_end_ - in_begin_; }
  const char* in_data() const { return in_.get() + in_begin_; }
  void consume(std::size_t n) {
    in_begin_ += n;
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  }
  void in_clear() { in_begin_ = in_end_ = 0; }

  // Room for a read: compacts, then grows up to what a header may need.
  bool ensure_room() {
    if (!in_) {
      in_cap_ = kInitialBuffer;
      in_.reset(new char[in_cap_]);
    }
    if (in_cap_ - in_end_ >= kReadRoom) return true;
    if (in_begin_ > 0) {
      std::memmove(in_.get(), in_.get() + in_begin_, in_size());
      in_end_ -= in_begin_;
      in_begin_ = 0;
      if (in_cap_ - in_end_ >= kReadRoom) return true;
    }
    std::size_t want = std::max(kMaxBuffer, options_.header_limit + kReadRoom);
    if (in_cap_ >= want) return in_end_ < in_cap_;
    std::size_t cap = std::min(want, in_cap_ * 4);
    std::unique_ptr<char[]> bigger(new char[cap]);
    std::memcpy(bigger.get(), in_.get(), in_end_);
    in_ = std::move(bigger);
    in_cap_ = cap;
    return true;
  }

  Span append_arena(std::string_view s) {
    Span span{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(s.size())};
    arena_.append(s);
    return span;
  }
  std::string_view view(Span s) const {
    return std::string_view(arena_).substr(s.offset, s.length);
  }

  // ---- Reading requests ----

  void begin_request(bool first) {
    if (phase_ == Phase::kClosed) return;
    if (server_.stopping.load()) return close();
    phase_ = Phase::kIdle;
    if (in_size() == 0 && in_cap_ > kInitialBuffer) {
      // A body or a large header grew it; an idle connection keeps little.
      in_.reset();
      in_cap_ = in_begin_ = in_end_ = 0;
    }
    parser_.emplace(*this);
    parser_->header_limit(static_cast<std::uint32_t>(options_.header_limit));
    parser_->body_limit(boost::none);  // the route's limit is applied by on_body
    arena_.clear();
    fields_.clear();
    body_state_ = BodyState::kNone;
    body_too_large_ = false;
    body_store_failed_ = false;
    expect_continue_ = false;
    discarded_ = 0;
    chunked_ = false;
    // The first request's header must arrive within its time of the
    // connection's start; later ones, of their first byte.
    header_deadline_set_ = first;
    if (in_size() > 0) {
      phase_ = Phase::kHeader;
      if (process() == Step::kNeedMore) read_now();
      return;
    }
    set_deadline(first ? options_.header_timeout : options_.idle_timeout,
                 first ? Deadline::kHeader : Deadline::kIdle);
    read_now();
  }

  // Asks for more bytes; on_read handles them. One read at a time: a read
  // still pending (the timer refused a slow body meanwhile) serves the new
  // phase too.
  void read_now() {
    if (reading_ || phase_ == Phase::kClosed || phase_ == Phase::kBusy) return;
    if (!ensure_room()) return refuse(431);
    reading_ = true;
    stream_.async_read(in_.get() + in_end_, in_cap_ - in_end_,
                       [self = self()](error_code ec, std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(error_code ec, std::size_t n) {
    reading_ = false;
    if (phase_ == Phase::kClosed) return;
    if (ec || n == 0) return close();  // end of stream or a reset
    if (phase_ == Phase::kLinger) {
      in_clear();
      if (n >= linger_left_) return close();
      linger_left_ -= n;
      return read_now();
    }
    in_end_ += n;
    if (phase_ == Phase::kIdle) phase_ = Phase::kHeader;
    if (process() == Step::kNeedMore) read_now();
  }

  // Feeds the parser. kNeedMore: the caller reads more; kStop: something
  // else now drives the connection.
  Step process() {
    for (;;) {
      if (phase_ != Phase::kHeader && phase_ != Phase::kBody && phase_ != Phase::kDiscard) {
        return Step::kStop;
      }
      if (in_size() == 0) return need_more();
      error_code ec;
      std::size_t used = parser_->put(net::const_buffer(in_data(), in_size()), ec);
      consume(used);
      if (ec == bhttp::error::need_more) {
        if (used == 0 || in_size() == 0) return need_more();
        continue;
      }
      if (ec) {
        on_parse_error(ec);
        return Step::kStop;
      }
      if (phase_ == Phase::kHeader) {
        if (parser_->is_header_done()) on_header();
        continue;
      }
      if (parser_->is_done()) {
        on_message_done();
        return Step::kStop;
      }
    }
  }

  Step need_more() {
    switch (phase_) {
      case Phase::kHeader:
        if (!header_deadline_set_) {
          // The header must arrive within its time of its first byte.
          header_deadline_set_ = true;
          set_deadline(options_.header_timeout, Deadline::kHeader);
        }
        break;
      case Phase::kBody:
        update_body_deadline();
        break;
      case Phase::kDiscard:
        set_deadline(options_.body_timeout, Deadline::kDiscard);
        break;
      default:
        break;
    }
    return Step::kNeedMore;
  }

  void on_parse_error(const error_code& ec) {
    switch (phase_) {
      case Phase::kHeader:
        return refuse(ec == bhttp::error::header_limit ? 431 : 400);
      case Phase::kBody:
        if (body_store_failed_) return refuse(500);
        if (body_too_large_) return dispatch();  // the chain learns it from reading
        return refuse(400);
      case Phase::kDiscard:
        return linger_close();
      default:
        return close();
    }
  }

  void on_header() {
    RequestHead& h = head_;
    h.method = view(method_);
    h.target = view(target_);
    h.version = version_;
    h.headers.clear();
    bool expect = false;
    for (const FieldSpan& f : fields_) {
      HeaderField field{view(f.name), view(f.value)};
      if (version_ >= 11 && HeaderNameEquals(field.name, "Expect") &&
          HeaderNameEquals(field.value, "100-continue")) {
        expect = true;
      }
      h.headers.push_back(field);
    }
    h.remote_addr = remote_;
    h.content_length.reset();
    if (auto cl = parser_->content_length()) h.content_length = *cl;
    h.chunked = parser_->chunked();
    h.keep_alive = parser_->keep_alive();
    h.expect_continue = expect;
    h.endpoint = nullptr;
    h.param_values.clear();
    keep_alive_ = h.keep_alive;
    expect_continue_ = expect;

    if (int refusal = Pipeline::prepare(app_, h); refusal != 0) {
      return refuse(refusal, Pipeline::too_large_answer(h, refusal));
    }
    if (parser_->is_done()) return dispatch();
    if (h.endpoint == nullptr) {
      // No route reads it: answer first, skip it afterwards.
      body_state_ = BodyState::kUnread;
      return dispatch();
    }
    body_state_ = BodyState::kRead;
    body_limit_ = h.body_limit;
    body_.start(options_.body_memory_limit, &options_.body_temp_dir);
    body_started_ = Clock::now();
    parser_->eager(true);
    phase_ = Phase::kBody;
    if (expect_continue_) {
      // The socket's buffer is empty here: this goes out at once or never.
      error_code ec;
      std::size_t n = stream_.try_write(net::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec || n != kContinue.size()) return close();
    }
    update_body_deadline();
  }

  void update_body_deadline() {
    Clock::time_point now = Clock::now();
    Clock::time_point at = now + options_.body_timeout;
    if (options_.min_body_rate > 0) {
      // The time at which what arrived so far falls below the minimum rate.
      auto earned = std::chrono::milliseconds(body_.size() * 1000 / options_.min_body_rate);
      Clock::time_point floor =
          body_started_ + std::max<Clock::duration>(options_.body_rate_grace, earned);
      at = std::min(at, floor);
    }
    set_deadline_at(at, Deadline::kBody);
  }

  void on_message_done() {
    if (phase_ == Phase::kDiscard) {
      // The answer is out already; go on with the next request.
      return next_request();
    }
    dispatch();
  }

  // ---- Running the chain ----

  void dispatch() {
    phase_ = Phase::kBusy;
    clear_deadline();
    Pipeline::reset(*ctx_, this, std::move(head_), false);
    bool run_inline = false;
    try {
      run_inline = Pipeline::may_run_inline(app_, *ctx_);
    } catch (...) {
      run_inline = false;
    }
    if (run_inline) {
      inline_ = true;
      Pipeline::set_inline(*ctx_, true);
      Pipeline::run(app_, *ctx_);
      inline_ = false;
      return after_chain();
    }
    inline_ = false;
    executor::Executor& pool = Pipeline::computes(*ctx_) ? *server_.compute : *server_.workers;
    const bool queued = pool.Submit([self = self()] {
      Pipeline::run(self->app_, *self->ctx_);
      net::post(self->io_, [self] { self->after_chain(); });
    });
    if (!queued) {
      // A stopped pool, or none of its threads runs and no new one starts.
      close();
      after_chain();
    }
  }

  // Whether the connection can serve another request once this answer is
  // out, judged by the body left unread.
  bool can_continue() const {
    if (!keep_alive_ || ctx_->close_after() || server_.stopping.load()) return false;
    if (body_too_large_) return false;
    if (body_state_ == BodyState::kUnread && parser_ && !parser_->is_done()) {
      if (expect_continue_) return false;  // the client may never send it
      if (auto left = parser_->content_length_remaining()) return *left <= kDiscardLimit;
      return true;
    }
    return true;
  }

  void after_chain() {
    if (phase_ == Phase::kClosed) {
      Pipeline::release(*ctx_);
      drop_output();
      return;
    }
    bool keep = can_continue();
    if (!ctx_->committed()) {
      ResponseHead rh = Pipeline::buffered_head(*ctx_, keep);
      out_head_.clear();
      Pipeline::write_head(rh, version_, &out_head_);
      push_view(out_head_);
      if (!rh.head_only) {
        Pipeline::swap_body(*ctx_, out_body_);
        if (!out_body_.empty()) push_view(out_body_);
      }
      keep = !rh.close;
    } else {
      keep = keep && !ctx_->close_after();
    }
    Pipeline::release(*ctx_);
    start_flush(keep ? Then::kFinishKeep : Then::kFinishClose);
  }

  void finish(bool keep) {
    if (phase_ == Phase::kClosed) return;
    body_.clear();
    if (out_body_.capacity() > kKeepCapacity) {
      std::string().swap(out_body_);
    } else {
      out_body_.clear();
    }
    bool message_done = !parser_ || parser_->is_done();
    if (!keep) {
      if (!message_done || in_size() > 0) return linger_close();
      error_code ec;
      stream_.shutdown_send(ec);
      return close();
    }
    if (body_state_ == BodyState::kUnread && !message_done) {
      phase_ = Phase::kDiscard;
      parser_->eager(true);
      // From a flush that may sit deep in the stack: go on from the loop.
      net::post(io_, [self = self()] {
        if (self->process() == Step::kNeedMore) self->read_now();
      });
      return;
    }
    next_request();
  }

  void next_request() {
    if (in_size() > 0) {
      // Pipelined requests: go on from the event loop, not from this stack.
      net::post(io_, [self = self()] { self->begin_request(false); });
      return;
    }
    begin_request(false);
  }

  // A refusal before any filter: plain text, "Connection: close", then the
  // connection drains and closes without reading another request.
  // A route's own answer to a body over its limit replaces the text.
  void refuse(int status, const TooLargeAnswer* own = nullptr) {
    phase_ = Phase::kBusy;
    clear_deadline();
    body_state_ = BodyState::kNone;
    if (own != nullptr) status = own->status;
    std::string body = own != nullptr ? own->body : Pipeline::refusal_body(status);
    out_head_.clear();
    out_head_.append("HTTP/1.1 ");
    out_head_.append(std::to_string(status));
    out_head_.push_back(' ');
    out_head_.append(StatusText(status));
    out_head_.append("\r\nContent-Type: ");
    out_head_.append(own != nullptr ? own->content_type : "text/plain; charset=utf-8");
    out_head_.append("\r\nConnection: close\r\nContent-Length: ");
    out_head_.append(std::to_string(body.size()));
    out_head_.append("\r\n\r\n");
    out_head_.append(body);
    push_view(out_head_);
    start_flush(Then::kLinger);
  }

  // Half-closes and drains for a moment before closing, so the client reads
  // the answer instead of a reset caused by request bytes still arriving.
  void linger_close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kLinger;
    parser_.reset();
    error_code ec;
    stream_.shutdown_send(ec);
    if (ec) return close();
    in_clear();
    linger_left_ = kLingerLimit;
    set_deadline(kLingerTime, Deadline::kLinger);
    read_now();
  }

  void close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    closed_.store(true);
    deadline_kind_ = Deadline::kNone;
    error_code ec;
    timer_.cancel(ec);
    stream_.close();
    // A flush waiting for the socket completes (failed) from its handler.
  }

  // ---- Writing ----

  Piece& push_piece() {
    if (out_used_ == out_.size()) out_.emplace_back();
    Piece& p = out_[out_used_++];
    p.bytes = {};
    p.owned.clear();
    p.is_owned = false;
    p.file.reset();
    p.fd = -1;
    p.offset = 0;
    p.length = 0;
    return p;
  }
  void push_view(std::string_view bytes) { push_piece().bytes = bytes; }
  Piece& push_owned() {
    Piece& p = push_piece();
    p.is_owned = true;
    return p;
  }
  void push_owned_text(std::string_view bytes) { push_owned().owned.assign(bytes); }
  void push_file(std::shared_ptr<const void> file, int fd, uint64_t offset, uint64_t length) {
    Piece& p = push_piece();
    p.file = std::move(file);
    p.fd = fd;
    p.offset = offset;
    p.length = length;
  }
  // The bytes of file piece `p` from its offset on, read into file_buf_. A
  // retried write gets the same bytes again, as TLS requires.
  bool read_file_chunk(const Piece& p, std::string_view* out) {
    if (file_buf_len_ > 0 && file_buf_owner_ == p.file.get() && file_buf_fd_ == p.fd &&
        p.offset >= file_buf_at_ && p.offset < file_buf_at_ + file_buf_len_) {
      std::size_t skip = static_cast<std::size_t>(p.offset - file_buf_at_);
      std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(file_buf_len_ - skip, p.length));
      *out = std::string_view(file_buf_.get() + skip, k);
      return true;
    }
    if (!file_buf_) file_buf_.reset(new char[kFileChunk]);
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(p.length, kFileChunk));
    ssize_t r;
    do {
      r = ::pread(p.fd, file_buf_.get(), want, static_cast<off_t>(p.offset));
    } while (r < 0 && errno == EINTR);
    file_buf_len_ = 0;
    if (r <= 0) return false;  // a read error, or the file is shorter than announced
    file_buf_owner_ = p.file.get();
    file_buf_fd_ = p.fd;
    file_buf_at_ = p.offset;
    file_buf_len_ = static_cast<std::size_t>(r);
    *out = std::string_view(file_buf_.get(), file_buf_len_);
    return true;
  }

  void drop_output() {
    if constexpr (!Stream::kKernelFiles) file_buf_len_ = 0;
    for (std::size_t i = 0; i < out_used_; ++i) out_[i].file.reset();
    out_used_ = 0;
    out_pos_ = 0;
  }

  static std::string ChunkSize(std::size_t n) {
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), n, 16);
    std::string out(digits, end);
    out.append("\r\n");
    return out;
  }

  // Writes what is queued. A flush already under way takes the new pieces
  // too, and answers every waiter when all is out.
  void start_flush(Then then, std::function<void(bool)> callback = {}) {
    if (then != Then::kNothing) then_ = then;
    if (callback) waiters_.push_back(std::move(callback));
    if (flushing_) return;
    flushing_ = true;
    drain();
  }

  void drain() {
    if (phase_ == Phase::kClosed) return flush_done(false);
    while (out_pos_ < out_used_) {
      Piece& p = out_[out_pos_];
      if (p.fd >= 0) {
        if (p.length == 0) {
          // The file may go now, and its address be reused.
          if constexpr (!Stream::kKernelFiles) file_buf_len_ = 0;
          p.file.reset();
          ++out_pos_;
          continue;
        }
        if constexpr (Stream::kKernelFiles) {
          off_t off = static_cast<off_t>(p.offset);
          std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(p.length, 1u << 30));
          ssize_t r = ::sendfile(fd_, p.fd, &off, n);
          if (r > 0) {
            p.offset += static_cast<uint64_t>(r);
            p.length -= static_cast<uint64_t>(r);
            continue;
          }
          if (r < 0 && errno == EINTR) continue;
          if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_writable();
          return flush_done(false);  // a write error, or the file is shorter than announced
        } else {
          // Without kernel files the bytes go through a buffer and the
          // stream's own writes.
          std::string_view chunk;
          if (!read_file_chunk(p, &chunk)) return flush_done(false);
          error_code ec;
          std::size_t n = stream_.try_write(net::const_buffer(chunk.data(), chunk.size()), ec);
          if (WouldBlock(ec)) return wait_writable();
          if (ec) return flush_done(false);
          p.offset += n;
          p.length -= n;
          continue;
        }
      }
      std::array<net::const_buffer, 16> buffers;
      std::size_t count = 0;
      std::size_t i = out_pos_;
      for (; i < out_used_ && count < buffers.size(); ++i) {
        if (out_[i].fd >= 0) break;
        std::string_view d = out_[i].data();
        if (!d.empty()) buffers[count++] = net::const_buffer(d.data(), d.size());
      }
      if (count == 0) {
        while (out_pos_ < out_used_ && out_[out_pos_].fd < 0) ++out_pos_;
        continue;
      }
      // A head before file bytes waits for them: the kernel sends both in
      // full segments instead of a short one for the head alone.
      bool file_next = i < out_used_ && out_[i].fd >= 0 && out_[i].length > 0;
      error_code ec;
      std::size_t n = stream_.try_write(BufferRange{buffers.data(), buffers.data() + count}, ec,
                                        file_next && Stream::kKernelFiles);
      if (WouldBlock(ec)) return wait_writable();
      if (ec) return flush_done(false);
      advance(n);
    }
    flush_done(true);
  }

  // Marks `n` written bytes of the leading byte pieces as done.
  void advance(std::size_t n) {
    while (n > 0 && out_pos_ < out_used_) {
      Piece& p = out_[out_pos_];
      std::string_view d = p.data();
      if (n >= d.size()) {
        n -= d.size();
        ++out_pos_;
        continue;
      }
      if (p.is_owned) {
        p.owned.erase(0, n);
      } else {
        p.bytes.remove_prefix(n);
      }
      n = 0;
    }
    while (out_pos_ < out_used_ && out_[out_pos_].fd < 0 && out_[out_pos_].data().empty()) {
      ++out_pos_;
    }
  }

  void wait_writable() {
    set_deadline(options_.write_timeout, Deadline::kWrite);
    stream_.wait_write([self = self()](error_code ec) {
      if (ec || self->phase_ == Phase::kClosed) return self->flush_done(false);
      self->drain();
    });
  }

  void flush_done(bool ok) {
    flushing_ = false;
    drop_output();
    if (deadline_kind_ == Deadline::kWrite) clear_deadline();
    Then then = then_;
    then_ = Then::kNothing;
    std::vector<std::function<void(bool)>> waiters;
    waiters.swap(waiters_);
    if (!ok) close();
    for (auto& w : waiters) w(ok);
    switch (then) {
      case Then::kNothing:
        return;
      case Then::kFinishKeep:
        if (ok) finish(true);
        return;
      case Then::kFinishClose:
        if (ok) finish(false);
        return;
      case Then::kLinger:
        if (ok) linger_close();
        return;
      case Then::kCallback:
        return;
    }
  }

  // From a worker: runs `fill` and a flush on the session's thread and
  // waits for the bytes to be out.
  template <typename Fill>
  Error blocking_send(Fill fill) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    net::post(io_, [self = self(), fill = std::move(fill), done]() mutable {
      if (self->phase_ == Phase::kClosed) return done->set_value(false);
      fill();
      self->start_flush(Then::kCallback, [done](bool ok) { done->set_value(ok); });
    });
    bool ok = false;
    try {
      ok = result.get();
    } catch (...) {
      ok = false;  // the loop stopped without running it
    }
    if (!ok) return errors::Wrap("http: send: %w", ErrClientGone);
    return Error();
  }

  // ---- Deadlines ----

  void set_deadline(Clock::duration d, Deadline kind) { set_deadline_at(Clock::now() + d, kind); }

  void set_deadline_at(Clock::time_point at, Deadline kind) {
    deadline_ = at;
    deadline_kind_ = kind;
    if (timer_waits_ > 0 && timer_at_ <= at) return;  // it fires first and re-checks
    arm(at);
  }

  void clear_deadline() { deadline_kind_ = Deadline::kNone; }

  void arm(Clock::time_point at) {
    timer_at_ = at;
    timer_.expires_at(at);  // cancels a wait in flight; its handler sees a newer one
    ++timer_waits_;
    timer_.async_wait([self = self()](error_code) { self->on_timer(); });
  }

  void on_timer() {
    --timer_waits_;
    if (timer_waits_ > 0 || phase_ == Phase::kClosed) return;
    if (deadline_kind_ == Deadline::kNone) return;
    if (Clock::now() < deadline_) return arm(deadline_);
    Deadline kind = deadline_kind_;
    deadline_kind_ = Deadline::kNone;
    if (kind == Deadline::kBody && phase_ == Phase::kBody) return refuse(408);
    close();
  }

  Server& server_;
  const AppState& app_;
  const ServerOptions& options_;
  net::io_context& io_;
  Stream stream_;
  net::steady_timer timer_;
  std::string remote_;
  int fd_ = -1;
  std::atomic<bool> closed_{false};  // also read by workers
  bool reading_ = false;             // a read into in_ is pending

  // The session's thread only, except as noted at the Exchange calls: a
  // worker running the chain uses ctx_, the body and out_head_ while the
  // session waits for it (phase kBusy), and hands them back by posting.
  Phase phase_ = Phase::kIdle;
  std::unique_ptr<char[]> in_;
  std::size_t in_cap_ = 0, in_begin_ = 0, in_end_ = 0;
  std::optional<RequestParser<Session>> parser_;
  std::string arena_;  // request line and fields of the current request
  Span method_, target_;
  std::vector<FieldSpan> fields_;
  int version_ = 11;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool header_deadline_set_ = false;
  RequestHead head_;

  BodyState body_state_ = BodyState::kNone;
  BodyStore body_;
  std::size_t body_limit_ = 0;
  bool body_too_large_ = false;
  bool body_store_failed_ = false;
  Clock::time_point body_started_;
  std::size_t discarded_ = 0;
  std::size_t linger_left_ = 0;

  std::unique_ptr<Context> ctx_;
  bool inline_ = false;
  bool chunked_ = false;

  std::vector<Piece> out_;
  std::size_t out_used_ = 0, out_pos_ = 0;
  std::string out_head_;
  std::string out_body_;
  Then then_ = Then::kNothing;
  std::vector<std::function<void(bool)>> waiters_;  // worker sends waiting for the flush
  bool flushing_ = false;
  // File bytes on their way through a stream without kernel files.
  std::unique_ptr<char[]> file_buf_;
  const void* file_buf_owner_ = nullptr;
  int file_buf_fd_ = -1;
  uint64_t file_buf_at_ = 0;
  std::size_t file_buf_len_ = 0;

  net::steady_timer::time_point timer_at_;
  int timer_waits_ = 0;
  Clock::time_point deadline_;
  Deadline deadline_kind_ = Deadline::kNone;
};

// ---- The TLS handshake ----

// A ClientHello larger than this is refused.
constexpr std::size_t kHelloLimit = 16 * 1024 + 2048 + 5;

// A TLS connection before its session: reads the ClientHello itself, asks
// the certificate source for its SNI name without holding the I/O thread,
// then runs the handshake with the bytes already read and hands the
// connection to a Session. Lives on one I/O thread like a session.
class TlsAccept final : public Connection, public std::enable_shared_from_this<TlsAccept> {
 public:
  TlsAccept(Server& server, net::io_context& io, int fd, int family, std::shared_ptr<TlsSetup> tls)
      : server_(server), io_(io), tls_(std::move(tls)), ch_(io), timer_(io) {
    error_code ec;
    ch_.socket.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    ch_.socket.non_blocking(true, ec);
  }

  ~TlsAccept() override { server_.remove(this); }

  void start() {
    server_.add(shared_from_this());
    if (!ch_.socket.is_open() || server_.stopping.load()) return close();
    // The ClientHello, like a request's header, within the header time.
    set_deadline(server_.state->options.header_timeout);
    read_hello();
  }

  void post_close_if_idle() override {
    net::post(io_, [self = shared_from_this()] { self->close(); });
  }
  void post_force_close() override { post_close_if_idle(); }

 private:
  void read_hello() {
    if (!raw_) raw_.reset(new char[kRecordRead]);
    ch_.socket.async_read_some(
        net::buffer(raw_.get(), kRecordRead),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->on_hello(ec, n); });
  }

  void on_hello(error_code ec, std::size_t n) {
    if (closed_) return;
    if (ec || n == 0) return close();
    hello_.append(raw_.get(), n);
    std::string name;
    switch (ParseClientHello(hello_, &name)) {
      case HelloStatus::kNeedMore:
        if (hello_.size() > kHelloLimit) return close();
        return read_hello();
      case HelloStatus::kMalformed:
        return close();
      case HelloStatus::kDone:
        break;
    }
    if (name.empty()) return close();  // no SNI: no certificate to choose
    set_deadline(tls_->options.certificate_timeout);
    std::weak_ptr<TlsAccept> weak = weak_from_this();
    std::shared_ptr<TlsSetup> tls = tls_;
    net::io_context* io = &io_;
    tls_->options.certificates(name,
                               [weak, tls, io](Result<std::shared_ptr<const Certificate>> answer) {
                                 std::lock_guard<std::mutex> lock(tls->mu);
                                 if (!tls->open) return;
                                 std::shared_ptr<TlsAccept> self = weak.lock();
                                 if (!self) return;
                                 net::post(*io, [self, answer = std::move(answer)]() mutable {
                                   self->on_certificate(std::move(answer));
                                 });
                               });
  }

  void on_certificate(Result<std::shared_ptr<const Certificate>> answer) {
    if (closed_ || answered_) return;
    answered_ = true;
    if (!answer.ok() || *answer == nullptr) return close();
    ERR_clear_error();
    ch_.ssl = SSL_new((*answer)->impl().ctx);
    if (ch_.ssl == nullptr) return close();
    ch_.rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new_socket(ch_.socket.native_handle(), BIO_NOCLOSE);
    if (ch_.rbio == nullptr || wbio == nullptr) {
      BIO_free(ch_.rbio);
      BIO_free(wbio);
      ch_.rbio = nullptr;
      return close();
    }
    SSL_set_bio(ch_.ssl, ch_.rbio, wbio);
    SSL_set_accept_state(ch_.ssl);
    BIO_write(ch_.rbio, hello_.data(), static_cast<int>(hello_.size()));
    std::string().swap(hello_);
    set_deadline(server_.state->options.header_timeout);
    step();
  }

  void step() {
    if (closed_) return;
    ERR_clear_error();
    int r = SSL_do_handshake(ch_.ssl);
    if (r == 1) return hand_off();
    int e = SSL_get_error(ch_.ssl, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ) {
      ch_.socket.async_read_some(net::buffer(raw_.get(), kRecordRead),
                                 [self = shared_from_this()](error_code ec, std::size_t n) {
                                   if (self->closed_) return;
                                   if (ec || n == 0) return self->close();
                                   BIO_write(self->ch_.rbio, self->raw_.get(), static_cast<int>(n));
                                   self->step();
                                 });
      return;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      ch_.socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
        if (self->closed_) return;
        if (ec) return self->close();
        self->step();
      });
      return;
    }
    close();  // a failed handshake: a protocol version, a malformed hello, ...
  }

  void hand_off() {
    closed_ = true;  // this object is done; its timer wait ends harmlessly
    error_code ec;
    timer_.cancel(ec);
    if (server_.stopping.load()) return close_socket();
    auto session = std::make_shared<Session<TlsStream>>(server_, io_, std::move(ch_));
    session->start();
  }

  void set_deadline(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    unsigned gen = ++timer_gen_;
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timer_gen_ || self->closed_) return;
      self->close();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    timer_.cancel(ec);
    close_socket();
  }
  void close_socket() {
    error_code ec;
    ch_.socket.shutdown(tcp::socket::shutdown_both, ec);
    ch_.socket.close(ec);
  }

  Server& server_;
  net::io_context& io_;
  std::shared_ptr<TlsSetup> tls_;
  TlsChannel ch_;
  net::steady_timer timer_;
  std::unique_ptr<char[]> raw_;
  std::string hello_;  // the bytes read before the handshake
  unsigned timer_gen_ = 0;
  bool answered_ = false;
  bool closed_ = false;
};

}  // namespace

void StartPlainSession(Server& server, std::size_t io_index, int fd, int family) {
  net::io_context& io = *server.io[io_index];
  auto session = std::make_shared<Session<PlainStream>>(server, io, fd, family);
  net::post(io, [session] { session->start(); });
}

void StartTlsSession(Server& server, std::size_t io_index, int fd, int family,
                     const std::shared_ptr<TlsSetup>& tls) {
  net::io_context& io = *server.io[io_index];
  auto accept = std::make_shared<TlsAccept>(server, io, fd, family, tls);
  net::post(io, [accept] { accept->start(); });
}

}  // namespace nabix::http::detail
