// The request context: one request and the answer being built for it, handed
// to every filter, middleware and handler of that request.
//
// A Context belongs to the one thread that runs the request's chain; it is not
// thread-safe, and nothing in it (views included) may be kept after the
// chain has returned. Handlers may block (database, bcrypt, AI calls): they
// run on a worker thread, unless their route is marked as never blocking
// (router.h), in which case the chain runs on the I/O thread that read the
// request. Either way the whole request body has arrived before the chain
// starts.
//
// Request side. The path is decoded once when the request arrives (see
// intake.h); filters, routes, logs and static serving all see that same path.
// The raw target stays available as uri() for logs and cache keys.
//
// Response side. By default the answer is buffered: status, headers and body
// are recorded and sent after the chain returns, with Content-Length. After
// next() returns, a middleware can read the final status, content type and
// body (response recording). Two calls commit the answer early instead:
//   - stream() sends the header at once and switches to chunked output
//     (write_chunk/flush); recording is off.
//   - send_file() (files.h) sends a file with ranges and conditional
//     requests.
// Once committed, status and headers can no longer change.
//
// A HEAD request runs the GET route (when the route has no HEAD handler of its
// own): the chain sees method() "HEAD", writes its body as usual, and the
// server sends the headers, Content-Length included, without the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace nabix::http {

class Context;
class Next;

// A route's final handler.
using Handler = std::function<void(Context&)>;
// A filter or middleware: does its work, calls next() to run the rest of the
// chain (or does not, to answer and stop), and may work again after next()
// returns.
using Middleware = std::function<void(Context&, Next)>;

namespace detail {
class Exchange;
struct Chain;
struct Endpoint;
struct RequestHead;
struct AppState;
class Pipeline;
}  // namespace detail

// Runs the rest of the chain. Valid only while the middleware it was given to
// runs; calling it more than once runs the rest only once.
class Next {
 public:
  void operator()() const;

 private:
  friend class detail::Pipeline;
  Next(const detail::Chain* chain, std::size_t index) : chain_(chain), index_(index) {}
  const detail::Chain* chain_;
  std::size_t index_;
};

// Errors of the body readers, for errors::Is.
extern const Error ErrBodyTooLarge;  // "http: request body too large"
extern const Error ErrClientGone;    // "http: client disconnected"

// Header names compare without regard to ASCII case.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// True when the names are equal without regard to ASCII case.
bool HeaderNameEquals(std::string_view a, std::string_view b);

// A request header as received. The views point into the transport's
// buffer and live as long as the request.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Response headers, kept in the order they are sent: by name without regard
// to case, equal names in the order they were added. A small flat table:
// fields stay in the slot they were added to, and a list of slot numbers
// keeps the order; cleared slots keep their storage for the next answer.
class HeaderTable {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Replaces every field of that name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  void clear() {
    used_ = 0;
    order_.clear();
  }
  // The first value of `name`; null when absent.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t count(std::string_view name) const;

  class const_iterator {
   public:
    const_iterator(const HeaderTable* t, std::size_t i) : t_(t), i_(i) {}
    const Field& operator*() const { return t_->slots_[t_->order_[i_]]; }
    const Field* operator->() const { return &**this; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    const HeaderTable* t_;
    std::size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, order_.size()}; }
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }

 private:
  std::vector<Field> slots_;  // [0, used_) hold fields, live or erased
  std::size_t used_ = 0;
  std::vector<uint16_t> order_;  // live slots in sending order
};

// A request value's key: its identity (the object's address) picks the
// slot, its name is for people. Define each key once, next to the code that
// owns the value, as an inline constexpr object:
//   inline constexpr http::Key<std::string> kLangKey{"lang"};
template <typename T>
class Key {
 public:
  explicit constexpr Key(std::string_view name) : name_(name) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// A mark a route carries from its registration (RouteRef::mark), for the
// middleware that decides by which route matched rather than by its path.
// The object's address is the mark and its name is for people; define each
// once, next to the middleware that reads it:
//   inline constexpr http::RouteMark kViewerMayWrite{"viewer_may_write"};
class RouteMark {
 public:
  explicit constexpr RouteMark(std::string_view name) : name_(name) {}
  RouteMark(const RouteMark&) = delete;
  RouteMark& operator=(const RouteMark&) = delete;
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

class Context {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // ---- Request ----

  // The method as received ("GET", "HEAD", ...).
  const std::string& method() const { return method_; }
  // The decoded path ("/posts/a b"). Never contains NUL or "."/".." segments.
  const std::string& path() const { return path_; }
  // The request target as received, path and query ("/posts/a%20b?x=1").
  const std::string& uri() const { return uri_; }
  // The query after "?", not decoded.
  const std::string& raw_query() const { return raw_query_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int http_version() const { return version_; }

  // Query values parsed as Go's url.ParseQuery does ("+" is a space, pairs
  // with a bad escape or a ";" are skipped). query() gives the first value or
  // "" when absent.
  std::string query(std::string_view name) const;
  bool has_query(std::string_view name) const;
  std::vector<std::string> query_values(std::string_view name) const;
  // The first value as a whole number (an optional sign and digits, within
  // int64); `fallback` when missing or not a whole number.
  int64_t query_int(std::string_view name, int64_t fallback) const;

  // Request headers, names compared without regard to case. header() gives
  // the first value or "" when absent; the view lives as long as the
  // request.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
  // Every header in the order received.
  const std::vector<HeaderField>& headers() const { return headers_; }
  // The Host header.
  std::string_view host() const { return header("Host"); }

  // The direct peer as "ip:port"; IPv6 as "[addr]:port", an IPv4-mapped IPv6
  // address in dotted form ("192.0.2.1:5000").
  const std::string& remote_addr() const { return remote_addr_; }

  // Path parameters of the matched route ("" / nullopt when absent). A
  // {name:path} parameter holds the rest of the path, slashes included.
  std::string param(std::string_view name) const;
  // The parameter as an unsigned decimal number; nullopt when absent, not
  // digits only or beyond uint64.
  std::optional<uint64_t> param_uint(std::string_view name) const;
  // The route template that matched ("/posts/{slug:string}"); "" when none.
  const std::string& route() const;
  // True when the matched route, for this method, was registered with
  // `mark`; false when no route matched.
  bool route_has(const RouteMark& mark) const;

  // Request values, shared by the middleware of one request (the language,
  // the signed-in user, ...), each under its typed Key. Setting a key again
  // replaces its value. value() is null until the key was set.
  template <typename T>
  void set_value(const Key<T>& key, std::type_identity_t<T> v);
  template <typename T>
  const T* value(const Key<T>& key) const;

  // The whole body, read on first use and kept. Fails with ErrBodyTooLarge
  // beyond the route's body limit (the answer then becomes 413 unless it was
  // committed), or with the read error when the client fails to send it.
  Result<std::string> body();
  // Reads up to `n` bytes of the body that body() has not consumed; 0 at its
  // end. For streaming parsers (multipart). Errors as body().
  Result<std::size_t> read_body(char* buf, std::size_t n);

  // The body as one JSON document, the way Go decodes a request into a
  // struct: an empty body, malformed JSON, trailing content or a top level
  // other than an object or null fail (the caller answers "unreadable"). A
  // top-level null gives an empty object. Invalid UTF-8 inside strings
  // becomes U+FFFD. Read the fields with the helpers of bind.h. Nesting is
  // limited as json::Parse limits it by default, or to `max_depth` for a
  // body that carries a document walked without recursion.
  Result<nlohmann::json> bind_json();
  Result<nlohmann::json> bind_json(int max_depth);

  // Keeps `resource` until the request ends; resources are released in the
  // reverse order of their hand-over (uploaded temporary files, ...).
  void hold(std::shared_ptr<void> resource) { held_.push_back(std::move(resource)); }

  // ---- Response ----

  // The status to send (default 200). Ignored once committed.
  void set_status(int status);
  int status() const { return status_; }

  // Response headers. Values have CR, LF and NUL removed; a name that is not
  // a valid token is ignored. Changes after the commit are ignored.
  void set_header(std::string_view name, std::string_view value);
  void add_header(std::string_view name, std::string_view value);
  void del_header(std::string_view name);
  // The first value of a response header; "" when absent.
  std::string response_header(std::string_view name) const;
  const HeaderTable& response_headers() const { return response_headers_; }
  void set_content_type(std::string_view type) { set_header("Content-Type", type); }
  std::string content_type() const { return response_header("Content-Type"); }

  // Appends to the buffered body; in streaming mode, the same as
  // write_chunk.
  void write(std::string_view bytes);
  // The same; a buffered body still empty, without room kept from an earlier
  // answer, takes the string's storage, so a large page built whole (a
  // rendered view) is not copied.
  void write(std::string&& bytes);
  void write(const char* bytes) { write(std::string_view(bytes)); }
  // Replaces status, content type and body: text/plain; charset=utf-8.
  void text(int status, std::string_view body);
  // Replaces status, content type and body with the compact JSON of `value`
  // (application/json; charset=utf-8), written as json::Marshal writes.
  void json(int status, const nlohmann::json& value);
  void json(int status, const nlohmann::ordered_json& value);
  // As json(), with JSON text the caller produced.
  void json_text(int status, std::string_view json_text);
  // A redirect (301, 302, 303, 307, 308) to `location`, with the short HTML
  // body Go's http.Redirect writes for GET and HEAD.
  void redirect(int status, std::string_view location);
  // 204 without a body.
  void no_content();
  // Drops what was written to the buffered body (status and headers stay).
  void clear_body();

  // True once any body byte was written (buffered, streamed or sent).
  bool body_written() const { return body_written_; }
  // Body bytes written so far.
  std::size_t body_size() const { return body_size_; }
  // The buffered body; empty in streaming mode and after send_file.
  const std::string& response_body() const { return body_; }
  // True once status and headers were sent (stream(), send_file()).
  bool committed() const { return committed_; }
  // True in streaming mode.
  bool streaming() const { return streaming_; }

  // ---- Streamed answers ----

  // Sends status and headers now and switches to streaming: later writes go
  // out as chunks (HTTP/1.1) or as a body ended by closing the connection
  // (HTTP/1.0). The last chunk is sent when the chain returns. Fails with
  // ErrClientGone when the client has left; calling it again does nothing.
  Error stream();
  // Queues bytes of the stream; sends them once 16 KiB are waiting. Returns
  // false when the client has gone or a send failed (nothing more will be
  // sent). Starts streaming when not yet started.
  bool write_chunk(std::string_view bytes);
  // Sends what write_chunk queued. False as write_chunk.
  bool flush();

  // True once the peer has closed or reset the connection (a poll for
  // hang-up, not for readable data, so a pipelined request does not look
  // like one). Cheap enough for progress callbacks and loops.
  bool client_gone() const;

  // A cancellation context of this request, for work that should stop when
  // nobody waits for its answer (model calls, long reads): done once the
  // client has gone (looked at every ServerOptions::cancel_poll_interval on
  // the process-wide timer of ctx while the chain runs), once the server
  // begins to shut down, and when the chain returns. Made on the first
  // call, so a request that never asks costs nothing; later calls give the
  // same context. The handle may be copied and handed to other threads.
  const ctx::Context& cancel_context();

  // ---- For the framework's own parts (files.h, the server) ----

  // Sends the given status and headers with a known body length (or chunked
  // when `length` is nullopt) and commits the answer. Body bytes then go
  // through send_body(); a HEAD request sends none. For send_file.
  Error commit_with_length(std::optional<uint64_t> length);
  // Sends body bytes after commit_with_length(). Fails with ErrClientGone or
  // the write error.
  Error send_body(std::string_view bytes);
  // Sends `length` bytes of the open file `fd` from `offset` after
  // commit_with_length(), by the kernel where the transport can; `file`
  // keeps the descriptor open until the bytes are out (they may leave after
  // the call returns). Errors as send_body; a short file is an error.
  Error send_file(std::shared_ptr<const void> file, int fd, uint64_t offset, uint64_t length);
  // Calls `done` once every byte sent so far has left (true) or sending
  // failed (false); see Exchange::on_sent. It may be dropped uncalled.
  void on_sent(std::function<void(bool ok)> done);
  // True when the chain runs on the I/O thread (see router.h).
  bool runs_inline() const { return inline_; }
  // True when the connection will be closed after this answer.
  bool close_after() const { return close_after_; }
  // Gives up on the answer: nothing more is sent and the connection is
  // closed after the chain, so a committed answer reaches the client cut off
  // (a streamed one without its last chunk). For fault recovery.
  void abort_answer() {
    send_failed_ = true;
    close_after_ = true;
  }

 private:
  friend class detail::Pipeline;
  Context();
  void reset(detail::Exchange* exchange, detail::RequestHead&& head, bool inline_chain);
  void release();

  // Stops the client poll and cancels the request's context; nothing when
  // none was asked for.
  void end_cancel_context();

  void touch_body(std::size_t n);
  Error ensure_body_read();
  Error flush_stream();

  detail::Exchange* exchange_;
  const detail::Endpoint* endpoint_ = nullptr;
  const detail::AppState* app_ = nullptr;  // set while Pipeline::run runs the chain

  // The request's cancel context with its client poll; null until asked for.
  struct CancelWatch;
  std::unique_ptr<CancelWatch> cancel_watch_;

  std::string method_;
  std::string path_;
  std::string uri_;
  std::string raw_query_;
  int version_ = 11;
  bool inline_ = false;
  std::string remote_addr_;
  std::vector<HeaderField> headers_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  std::vector<std::pair<std::string_view, std::string>> params_;  // names from the route
  // Request values: a short list of slots; small objects live in the
  // inline arena, larger ones on the heap.
  struct ValueSlot {
    const void* key;
    void* object;
    void (*destroy)(void*);
  };
  // Room in the arena, or null when it is full.
  void* value_storage(std::size_t size, std::size_t align);
  void* find_value(const void* key) const;
  void add_value(const void* key, void* object, void (*destroy)(void*));
  std::vector<ValueSlot> values_;
  alignas(std::max_align_t) unsigned char value_arena_[192];
  std::size_t value_arena_used_ = 0;
  std::vector<std::shared_ptr<void>> held_;

  // Body reading.
  std::optional<std::string> body_cache_;
  Error body_error_;
  bool body_limit_hit_ = false;

  // Response.
  int status_ = 200;
  HeaderTable response_headers_;
  std::string body_;
  std::size_t body_size_ = 0;
  bool body_written_ = false;
  bool committed_ = false;
  bool streaming_ = false;
  bool chunked_output_ = false;
  bool send_failed_ = false;
  bool close_after_ = false;
  std::string stream_buffer_;
};

template <typename T>
void Context::set_value(const Key<T>& key, std::type_identity_t<T> v) {
  if (void* existing = find_value(&key)) {
    *static_cast<T*>(existing) = std::move(v);
    return;
  }
  void* where = value_storage(sizeof(T), alignof(T));
  T* object = where != nullptr ? new (where) T(std::move(v)) : new T(std::move(v));
  void (*destroy)(void*) = where != nullptr ? [](void* p) { static_cast<T*>(p)->~T(); }
                                            : [](void* p) { delete static_cast<T*>(p); };
  add_value(&key, object, destroy);
}

template <typename T>
const T* Context::value(const Key<T>& key) const {
  return static_cast<const T*>(find_value(&key));
}

}  // namespace nabix::http
