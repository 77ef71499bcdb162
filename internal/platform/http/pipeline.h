// Private to the http package: the pieces shared by the route table, the
// request pipeline and the transports (the Beast server and serve_local).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/http/context.h"
#include "internal/platform/http/router.h"
#include "internal/platform/http/server.h"

namespace nabix::http::detail {

// What a route answers in place of the plain-text 413 when a request's body
// is over its limit.
struct TooLargeAnswer {
  int status = 413;
  std::string content_type;
  std::string body;
};

// One registered route for one method.
struct Endpoint {
  std::string pattern;
  Method method = Method::kGet;
  std::vector<std::string> param_names;  // in segment order
  std::vector<Middleware> middleware;    // group middleware, then the route's
  Handler handler;
  std::size_t body_limit = 0;  // 0: the default
  std::optional<TooLargeAnswer> too_large;
  // The route's own chain never blocks (RouteRef::non_blocking).
  bool non_blocking = false;
  // Asked on the I/O thread whether this request's chain may run there
  // (RouteRef::inline_when).
  std::function<bool(Context&)> inline_when;
  // Off the I/O thread the chain runs on the compute threads
  // (RouteRef::compute).
  bool compute = false;
  // What the route was registered with (RouteRef::mark).
  std::vector<const RouteMark*> marks;
};

// The route tree. Immutable while the server runs, so lookups from several
// I/O threads need no lock.
class RouteTree {
 public:
  RouteTree();
  ~RouteTree();
  // Adds `endpoint` under its pattern and method. Returns the endpoint it
  // replaced, or null. Ends the process on a malformed pattern.
  Endpoint* add(Endpoint* endpoint);
  // The endpoint for `method` (any text; HEAD falls back to GET) and the
  // decoded `path`, with the parameter values in segment order.
  const Endpoint* find(std::string_view method, std::string_view path,
                       std::vector<std::string>* values) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

// Cancelled once the server begins to shut down: the parent of every
// request's cancel context.
struct StopSignal {
  StopSignal() { std::tie(context, cancel) = ctx::WithCancel(ctx::Background()); }
  ctx::Context context;
  ctx::CancelFunc cancel;
};

struct AppState {
  ServerOptions options;
  StopSignal stop;
  RouteTree tree;
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  std::vector<Middleware> filters;
  std::vector<Middleware> app_middleware;
  std::map<int, Handler> error_handlers;
  // True while every filter and use() middleware was registered as never
  // blocking.
  bool filters_never_block = true;
};

// A request as it arrives, filled by the transport, then by Pipeline::prepare.
// The views stay valid until the request's answer is out.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  int version = 11;
  std::vector<HeaderField> headers;
  std::string_view remote_addr;
  std::optional<uint64_t> content_length;  // when the request declares one
  bool chunked = false;
  bool expect_continue = false;
  bool keep_alive = true;

  // From intake.
  std::string path;
  std::string raw_query;
  const Endpoint* endpoint = nullptr;
  std::vector<std::string> param_values;
  std::size_t body_limit = 0;
};

// The head of an answer, as the transport must send it.
struct ResponseHead {
  int status = 200;
  const HeaderTable* headers = nullptr;
  std::optional<uint64_t> content_length;  // written as Content-Length when set
  bool chunked = false;                    // body as chunks; else length-delimited or up to close
  bool head_only = false;                  // HEAD: no body bytes follow
  bool close = false;                      // "Connection: close"
};

// One request's link to its connection, called only from the thread that
// runs the request's chain (client_gone excepted, see there). The body has arrived before the chain
// starts, so reading it never waits for the network. On a worker thread the send calls block until
// the bytes are out, except send_file, which queues the file for the I/O thread so a slow reader
// holds no worker; on the I/O thread (an inline chain) every call queues, and the bytes leave after
// the chain returns.
class Exchange {
 public:
  // Up to `n` body bytes; 0 at the end. ErrBodyTooLarge once the bytes
  // within the limit are consumed, when the body went beyond it.
  virtual Result<std::size_t> read_body(char* buf, std::size_t n) = 0;
  // The unread rest of the body at once, when it is held in memory and
  // within its limit: moved into `out`; false otherwise (use read_body).
  virtual bool take_body(std::string* out) {
    (void)out;
    return false;
  }
  // Sends the head (the answer is then committed).
  virtual Error send_head(const ResponseHead& head) = 0;
  // Sends body bytes, framed as a chunk when the head said chunked.
  virtual Error send_body(std::string_view bytes) = 0;
  // Sends `length` bytes of file `fd` from `offset` (never chunked); `file`
  // keeps `fd` open for as long as the transport needs it.
  virtual Error send_file(std::shared_ptr<const void> file, int fd, uint64_t offset,
                          uint64_t length) = 0;
  // Ends a chunked body (the last chunk).
  virtual Error end_body() = 0;
  // Calls `done` once, on any thread, when every byte queued so far has
  // left (true) or sending failed or the connection closed (false); it may
  // be dropped uncalled when the connection is torn down. A transport that
  // sends before returning from the send calls answers at once.
  virtual void on_sent(std::function<void(bool ok)> done) { done(true); }
  // Unlike the calls above, also called from the timer thread that polls
  // for a cancelled request (Context::cancel_context), until the chain
  // returns: it must be safe from any thread.
  virtual bool client_gone() = 0;

 protected:
  ~Exchange() = default;
};

// The middleware list a Next walks.
struct Chain {
  const Middleware* const* items;
  std::size_t count;
  const Handler* terminal;  // may be null
  Context* ctx;
  mutable uint64_t entered;                // bit i: item i ran (guards a second next())
  mutable std::vector<bool> entered_more;  // beyond 64 items
};

class Pipeline {
 public:
  // Intake on the transport's thread: checks the framing and Host rules,
  // normalises the target and finds the route. Returns 0, or the status
  // (400, 413) to refuse the request with.
  static int prepare(const AppState& app, RequestHead& head);

  // A context to be filled by reset() for each request on a connection.
  static std::unique_ptr<Context> make_context();
  // Fills `ctx` for a new request; `inline_chain` says the chain runs on the
  // I/O thread.
  static void reset(Context& ctx, Exchange* exchange, RequestHead&& head, bool inline_chain);
  // Releases what the request held (values, held resources, its body).
  static void release(Context& ctx) { ctx.release(); }

  // Whether the request's chain may run on the I/O thread: every filter and
  // use() middleware never blocks, and the route is marked non_blocking or
  // its inline_when predicate agrees (asked here, with `ctx` filled).
  static bool may_run_inline(const AppState& app, Context& ctx);
  // Whether the chain runs on the compute threads when not inline.
  static bool computes(const Context& ctx);
  static void set_inline(Context& ctx, bool on) { ctx.inline_ = on; }

  // Runs filters, routing, middleware, handler and error handlers, catching
  // every exception. A streamed answer is ended here; a buffered one is left
  // in the context for the transport (see buffered_head).
  static void run(const AppState& app, Context& ctx);

  // The head for a buffered answer, with Content-Length, a sniffed
  // Content-Type and Date filled in. `keep_alive` is what the transport
  // intends; the result's close says what to do.
  static ResponseHead buffered_head(Context& ctx, bool keep_alive);

  // Appends the head's bytes as HTTP/1.1 to `out`; `request_version` 10
  // adds "Connection: keep-alive" to a kept connection.
  static void write_head(const ResponseHead& head, int request_version, std::string* out);

  // A refusal before any filter ran (400, 408, 413, 431): plain text, closes.
  static std::string refusal_body(int status);
  // The route's own answer to a body over its limit, when it has one and
  // `status` is that refusal (413); else null.
  static const TooLargeAnswer* too_large_answer(const RequestHead& head, int status);

  static bool body_limit_hit(const Context& ctx) { return ctx.body_limit_hit_; }
  // Swaps the buffered body with `spare` (whose storage the context keeps).
  static void swap_body(Context& ctx, std::string& spare) { ctx.body_.swap(spare); }

  static void run_chain(const Chain& chain, std::size_t index);

 private:
  static void recover(Context& ctx);
};

// Standard reason phrase ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

// Adds a Date header (current time, HTTP-date) when none is set. The text
// is made once per second per thread.
void AddDateHeader(HeaderTable& headers);

// The IMF-fixdate of `unix` seconds ("Tue, 02 Jan 2024 03:04:05 GMT"), as
// timefmt::FormatHTTPDate writes it, without its general layout engine.
std::string HTTPDate(int64_t unix);

}  // namespace nabix::http::detail
