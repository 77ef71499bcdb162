// The HTTP application: routes (router.h), filters that run before routing,
// handlers per error status, and the server that serves them.
//
// Request order: every filter (use_filter), in registration order, for every
// request, matched or not; inside the last filter's next(): routing, then for
// a matched route the use() middleware, group and route middleware and the
// handler; for no match the 404 handler. After the route's chain, an answer
// whose status has an error handler (on_error) and that has no body and was
// not streamed is handed to that handler, once (a handler answering 404
// itself does not loop). Group middleware never runs for the 404 handler.
//
// Requests the server refuses before any filter runs, with
// "Connection: close" and without reading anything further: a malformed
// request or target (400, also for a NUL byte or a "." or ".." segment in
// the decoded path, escaped or not); framing a proxy might read otherwise
// (400: a Transfer-Encoding other than one final "chunked", Transfer-Encoding
// with Content-Length, or Transfer-Encoding in HTTP/1.0); an HTTP/1.1 request
// without exactly one Host (400); headers beyond ServerOptions::header_limit
// (431); a Content-Length beyond the route's body limit (413); a body that
// pauses longer than body_timeout or arrives slower than min_body_rate (408).
//
// Bodies. The body of a request that matched a route is read by the I/O
// thread before the chain starts ("100 Continue" first when the client asks
// and the declared length is within the limit), in memory up to
// body_memory_limit and in an unnamed temporary file beyond it; a chunked
// body that grows past the route's limit, or announces a chunk that would,
// is cut there, and reading it then fails with ErrBodyTooLarge. So a slow
// sender never holds a worker. The body of a request that matched no route
// is not read: the answer goes first and the body is skipped afterwards (up
// to 256 KiB, else the connection closes).
//
// Threads. One I/O thread per io_threads ("io-<n>"), each running its
// connections asynchronously; connections are handed to them in turn and
// stay on one. A request's chain runs on one of the worker threads
// ("worker-<n>"), which may block for as long as the handler needs, on a
// compute thread ("compute-<n>") for compute() routes, or on the I/O thread
// when it never blocks (router.h). A connection waiting for its next request holds no
// worker. An exception that escapes the chain is logged; the answer is 500
// when nothing was sent yet, otherwise the connection is closed.
//
// HTTPS (start_tls) serves the same routes; a file goes out through reads
// into a buffer instead of sendfile(2), with the same ranges and notices.
//
// Life cycle: register everything, then start() (or listen(), which also
// waits) and/or start_tls(), then shutdown() from any thread; it stops both
// listeners. The destructor shuts down at once and waits for handlers that
// still run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/context.h"
#include "internal/platform/http/router.h"

namespace nabix::http {

namespace detail {
struct Server;
}  // namespace detail

// The number of processor cores this process may use (at least 1).
int CoreCount();

struct ServerOptions {
  // Threads that run the connections' I/O and the chains that never block;
  // at least 1.
  int io_threads = CoreCount();
  // Threads that run the chains that may block; at most this many such
  // requests are handled at once, the rest wait in line. At least 1. They
  // mostly wait, so they are made as requests wait for one, up to this
  // many, and end after a while idle: an idle server has none.
  int worker_threads = std::max(4, 2 * CoreCount());
  // Threads that run the chains of routes marked compute(): work that keeps
  // a core busy and waits little. One per core, so a burst of such requests
  // queues for a core instead of many threads taking turns at one; all of
  // them start with the server and stay. At least 1.
  int compute_threads = CoreCount();
  // A request's header must arrive within this time of its first byte (of
  // the connection's start, for the first request).
  std::chrono::milliseconds header_timeout{10'000};
  // An idle keep-alive connection is closed after this time.
  std::chrono::milliseconds idle_timeout{60'000};
  // Longest pause while reading a request body.
  std::chrono::milliseconds body_timeout{30'000};
  // After body_rate_grace, a body must have arrived at min_body_rate bytes
  // per second on average, or the request is answered 408. 0: no minimum.
  std::size_t min_body_rate = 1024;
  std::chrono::milliseconds body_rate_grace{10'000};
  // A body up to this size is kept in memory; a larger one in an unnamed
  // temporary file under body_temp_dir ("": TMPDIR, else /tmp).
  std::size_t body_memory_limit = 1024 * 1024;
  std::string body_temp_dir;
  // Longest pause while writing an answer (a client that stops reading).
  std::chrono::milliseconds write_timeout{60'000};
  // How often a request that asked for its cancel context
  // (Context::cancel_context) is looked at for a client that has gone. At
  // least 1 ms.
  std::chrono::milliseconds cancel_poll_interval{250};
  // Largest request header (request line and fields), in bytes.
  std::size_t header_limit = 8 * 1024;
  // Body limit of routes that set none, and of requests that match no route.
  std::size_t default_body_limit = 10 * 1024 * 1024;
};

// A request given to App::serve_local, which runs it through the whole
// pipeline (intake, filters, routing, HEAD, body limit) on the calling
// thread, without a network. For tests of routes and middleware.
struct LocalRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the Host header when `headers` holds none; HTTP/1.1 requires
  // one, so "" leaves it out to test that refusal.
  std::string host = "localhost";
  std::string body;
  // Sends the body without a declared length (as chunked), so that only
  // reading it can find it too large.
  bool chunked = false;
  std::string remote_addr = "127.0.0.1:40000";
  int http_version = 11;
};

struct LocalResponse {
  int status = 0;
  std::multimap<std::string, std::string, HeaderLess> headers;
  // The bytes a client would receive as the body (none for HEAD); streamed
  // chunks are joined.
  std::string body;
  bool streamed = false;
  // True when the server would close the connection after this answer.
  bool close = false;

  std::string header(std::string_view name) const;
};

// A server certificate: its private key and its chain (leaf first), parsed
// once. Immutable and safe to share between threads and connections.
class Certificate {
 public:
  // Fails when either PEM does not parse or the key does not match the leaf.
  static Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view key_pem,
                                                            std::string_view chain_pem);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Certificate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How a certificate source answers: once, from any thread; an error fails
// the handshake.
using CertificateAnswer = std::function<void(Result<std::shared_ptr<const Certificate>>)>;
// Asked for the certificate of `server_name` (the client's SNI name, lower
// case, without a trailing dot; never empty: a handshake without SNI fails
// before asking). Called on an I/O thread, so it must not block; it may
// answer at once or later from another thread. It must stay valid until the
// App is destroyed.
using CertificateSource = std::function<void(std::string_view server_name, CertificateAnswer)>;

struct TLSOptions {
  CertificateSource certificates;
  // The longest wait for the source's answer; the handshake fails then.
  std::chrono::milliseconds certificate_timeout{120'000};
};

class App : public Routes {
 public:
  explicit App(ServerOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A filter that runs before routing for every request. Blocking::kNever
  // promises it never waits (router.h); one filter that may block sends
  // every chain to the workers.
  void use_filter(Middleware filter, Blocking blocking = Blocking::kMay);
  // Middleware for every route (also those registered before this call), in
  // front of group middleware. `blocking` as for use_filter.
  void use(Middleware middleware, Blocking blocking = Blocking::kMay);
  // The handler for answers with this status; see the file comment.
  void on_error(int status, Handler handler);

  // Binds and starts serving plain HTTP in the background; returns once the
  // socket listens. ":8080" (or "" host) listens on every interface, IPv6 and IPv4
  // together when the system allows, else IPv4 only; "127.0.0.1:0" picks a
  // free port (see port()). SO_REUSEADDR is set. Fails when the address
  // cannot be bound, or when start() ran before.
  Error start(std::string_view address);
  // Blocks until a shutdown() has closed the listening socket and finished
  // its wait; returns an empty Error (also when start() never ran).
  Error wait();
  // start() then wait(). The stop that follows shutdown() is not an error.
  Error listen(std::string_view address);
  // The bound port; 0 before start().
  uint16_t port() const;

  // Serves HTTPS on `address` (as for start), beside or instead of start():
  // TLS 1.2 or later, ALPN "http/1.1" only, no renegotiation, the
  // certificate per SNI name from `options.certificates`. The client's
  // ClientHello must arrive within ServerOptions::header_timeout, and the
  // rest of the handshake within that time again once the certificate is
  // there. Stopped by shutdown(), which sends close_notify without waiting
  // for the peer's. Fails when the address cannot be bound, when no source
  // is given, or when start_tls ran before.
  Error start_tls(std::string_view address, TLSOptions options);
  // The bound TLS port; 0 before start_tls().
  uint16_t tls_port() const;

  // Graceful stop: closes the listening socket first (so another process can
  // bind the port at once), closes connections that wait for a request, lets
  // cancels every request's cancel context (Context::cancel_context), lets
  // running requests finish until `timeout` has passed, then closes every
  // remaining connection (streams and downloads see their client gone).
  // Returns an error wrapping ctx::ErrDeadlineExceeded ("context deadline
  // exceeded") when requests were still running at the deadline. Handlers
  // that still run keep their worker until they return. Safe from any
  // thread; later calls return at once.
  Error shutdown(std::chrono::milliseconds timeout);

  // Runs one request without a network; see LocalRequest.
  LocalResponse serve_local(const LocalRequest& request);

 private:
  std::unique_ptr<detail::Server> server_;
};

// Checks whether `address` (as for App::start) can be listened on now: opens
// a listening socket with SO_REUSEADDR and closes it at once. For the
// start-up wait for a free port.
Error ProbeListen(std::string_view address);

// A filter that catches any exception from the rest of the chain, logs
// "[Recovery] Panic recovered: <what> (<method> <uri>)" and answers 500 with
// an empty body when nothing was sent yet (the headers set so far stay);
// otherwise it marks the connection to be closed. Register it first.
Middleware Recover();

}  // namespace nabix::http
