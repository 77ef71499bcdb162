// Private to the http package: the pieces shared by the route table, the
// request pipeline and the transports (the Beast server and serve_local).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/context.h"
#include "internal/platform/http/router.h"
#include "internal/platform/http/server.h"

namespace nabix::http::detail {

// One registered route for one method.
struct Endpoint {
  std::string pattern;
  Method method = Method::kGet;
  std::vector<std::string> param_names;  // in segment order
  std::vector<Middleware> middleware;    // group middleware, then the route's
  Handler handler;
  std::size_t body_limit = 0;  // 0: the default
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

struct AppState {
  ServerOptions options;
  RouteTree tree;
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  std::vector<Middleware> filters;
  std::vector<Middleware> app_middleware;
  std::map<int, Handler> error_handlers;
};

// A request as it arrives, filled by the transport, then by Pipeline::prepare.
struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;
  std::multimap<std::string, std::string, HeaderLess> headers;
  std::string remote_addr;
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
  const std::multimap<std::string, std::string, HeaderLess>* headers = nullptr;
  std::optional<uint64_t> content_length;  // written as Content-Length when set
  bool chunked = false;                    // body as chunks; else length-delimited or up to close
  bool head_only = false;                  // HEAD: no body bytes follow
  bool close = false;                      // "Connection: close"
};

// One request's link to its connection. Called only from the thread that runs
// the request's chain; every call blocks until done.
class Exchange {
 public:
  // Up to `n` body bytes; 0 at the end. Sends "100 Continue" first when the
  // client waits for it. ErrBodyTooLarge beyond the limit.
  virtual Result<std::size_t> read_body(char* buf, std::size_t n) = 0;
  // Sends the head now (the answer is then committed).
  virtual Error send_head(const ResponseHead& head) = 0;
  // Sends body bytes, framed as a chunk when the head said chunked.
  virtual Error send_body(std::string_view bytes) = 0;
  // Ends a chunked body (the last chunk).
  virtual Error end_body() = 0;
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
  mutable std::vector<bool> entered;  // guards against a second next()
};

class Pipeline {
 public:
  // Intake on the transport's thread: normalises the target and finds the
  // route. Returns 0, or the status (400) to refuse the request with.
  static int prepare(const AppState& app, RequestHead& head);

  // Makes the request's context.
  static std::unique_ptr<Context> make_context(Exchange* exchange, RequestHead&& head);

  // Runs filters, routing, middleware, handler and error handlers, catching
  // every exception. A streamed answer is ended here; a buffered one is left
  // in the context for the transport (see finish_buffered).
  static void run(const AppState& app, Context& ctx);

  // The head for a buffered answer, with Content-Length, a sniffed
  // Content-Type and Date filled in. `keep_alive` is what the transport
  // intends; the result's close says what to do.
  static ResponseHead buffered_head(Context& ctx, bool keep_alive);

  // A refusal before any filter ran (400, 413, 431): plain text, closes.
  static std::string refusal_body(int status);

  static bool body_limit_hit(const Context& ctx) { return ctx.body_limit_hit_; }
  static std::string take_body(Context& ctx) { return std::move(ctx.body_); }

  static void run_chain(const Chain& chain, std::size_t index);

 private:
  static void recover(Context& ctx);
};

// Standard reason phrase ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

// Adds a Date header (current time, HTTP-date) when none is set.
void AddDateHeader(std::multimap<std::string, std::string, HeaderLess>& headers);

}  // namespace nabix::http::detail
