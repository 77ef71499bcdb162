/*
 * Carries one request and its answer through the handler chain. reset() fills the context from a
 * request head, the request methods read from it, and the body is pulled from the Exchange on
 * demand and cached. The answer starts out buffered, where status, headers and body may still
 * change; stream() or commit_with_length() sends the head, and from then on only body bytes can
 * follow. A failed send is remembered in send_failed_, which stops later sends and makes the
 * connection close. release() ends the request and must run before the context is used again.
 */
#include "internal/platform/http/context.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <tuple>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/platform/http/intake.h"
#include "internal/platform/http/pipeline.h"
#include "internal/platform/http/server.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"

namespace nabix::http {

const Error ErrBodyTooLarge = errors::New("http: request body too large");
const Error ErrClientGone = errors::New("http: client disconnected");

namespace {

// Streamed bytes are gathered up to this size before write_chunk() sends them.
constexpr std::size_t kStreamFlushSize = 16 * 1024;
// The step by which body() grows its buffer, and the largest piece send_file() reads for a chunked
// answer.
constexpr std::size_t kBodyReadStep = 64 * 1024;

// Per byte: its ASCII lower case, and whether it is an RFC 9110 token
// character. Header names are compared and checked on every answer.
struct ByteTables {
  unsigned char lower[256];
  bool token[256];
  constexpr ByteTables() : lower(), token() {
    for (int c = 0; c < 256; ++c) {
      lower[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      bool mark = false;
      for (char m : std::string_view("!#$%&'*+-.^_`|~")) mark = mark || m == c;
      token[c] = alnum || mark;
    }
  }
};
// Built at compile time, so it is ready before any static initialiser runs.
constexpr ByteTables kBytes;

// The cast keeps the index within 0 to 255; where char is signed, a byte such as 0xE9 would
// otherwise index below the table.
unsigned char LowerByte(char c) { return kBytes.lower[static_cast<unsigned char>(c)]; }

// An empty name is refused, as is one with a blank or a colon, since neither is a token character.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  bool ok = true;
  for (char c : name) ok &= kBytes.token[static_cast<unsigned char>(c)];
  return ok;
}

// Header values must not split the answer: CR, LF and NUL are dropped.
std::string CleanHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') continue;
    out.push_back(c);
  }
  return out;
}

// Tells set_header() and add_header() whether the value can be used as it is, without the copy
// CleanHeaderValue() makes.
bool CleanValue(std::string_view value) {
  bool clean = true;
  for (char c : value) clean &= !(c == '\r' || c == '\n' || c == '\0');
  return clean;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Orders names by ASCII lower case, a prefix before the longer name: "Accept" sorts before
// "Accept-Encoding". "ETag" and "etag" are equivalent keys, which agrees with HeaderNameEquals.
bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = LowerByte(a[i]), y = LowerByte(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

// ---- HeaderTable ----

void HeaderTable::add(std::string_view name, std::string_view value) {
  if (used_ >= 0xFFFF) return;  // slot numbers are 16 bits; no answer needs more
  // Slots left from earlier use are overwritten, which lets their strings reuse their storage; the
  // table grows only when all are taken.
  if (used_ == slots_.size()) slots_.emplace_back();
  Field& slot = slots_[used_];
  slot.name.assign(name);
  slot.value.assign(value);
  // After the last field that sorts before or equal to `name`.
  std::size_t pos = order_.size();
  HeaderLess less;
  while (pos > 0 && less(name, slots_[order_[pos - 1]].name)) --pos;
  // order_ holds slot numbers sorted by name, with equal names in the order they were added.
  // Adding "Vary", "Date" and "vary" fills slots 0, 1 and 2 and leaves order_ as 1, 0, 2.
  order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<uint16_t>(used_));
  ++used_;
}

// Removes every field of that name, so exactly one remains after the add.
void HeaderTable::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

// Only order_ is compacted. The slots stay taken and used_ is not lowered, because the remaining
// entries refer to slots by number.
void HeaderTable::erase(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (HeaderNameEquals(slots_[order_[i]].name, name)) continue;
    order_[kept++] = order_[i];
  }
  order_.resize(kept);
}

// For a repeated name this is the value added first. The pointer is into the table, so it should
// not be kept across changes to it.
const std::string* HeaderTable::find(std::string_view name) const {
  for (uint16_t i : order_) {
    if (HeaderNameEquals(slots_[i].name, name)) return &slots_[i].value;
  }
  return nullptr;
}

std::size_t HeaderTable::count(std::string_view name) const {
  std::size_t n = 0;
  for (uint16_t i : order_) n += HeaderNameEquals(slots_[i].name, name) ? 1 : 0;
  return n;
}

void Next::operator()() const { detail::Pipeline::run_chain(*chain_, index_); }

// The exchange stays null until reset(); cancel_context() and on_sent() allow for that.
Context::Context() : exchange_(nullptr) {}

// Sets up the context for a new request, swapping the larger parts out of the head, which is not
// usable as a request afterwards. Held objects, stored values and the cancel watch are not touched
// here, so a context used before must have been released first.
void Context::reset(detail::Exchange* exchange, detail::RequestHead&& head, bool inline_chain) {
  exchange_ = exchange;
  inline_ = inline_chain;
  method_.assign(head.method);
  path_.swap(head.path);
  uri_.assign(head.target);
  raw_query_.swap(head.raw_query);
  version_ = head.version;
  remote_addr_.assign(head.remote_addr);
  headers_.swap(head.headers);
  query_.reset();
  endpoint_ = head.endpoint;
  params_.clear();
  if (head.endpoint != nullptr) {
    const auto& names = head.endpoint->param_names;
    // Bounded by the shorter list, so a name without a value gets no entry and param() gives ""
    // for it.
    for (std::size_t i = 0; i < names.size() && i < head.param_values.size(); ++i) {
      params_.emplace_back(names[i], std::move(head.param_values[i]));
    }
  }
  body_cache_.reset();
  body_error_ = Error();
  body_limit_hit_ = false;
  status_ = 200;
  response_headers_.clear();
  body_.clear();
  body_size_ = 0;
  body_written_ = false;
  committed_ = false;
  streaming_ = false;
  chunked_output_ = false;
  send_failed_ = false;
  // A committed head (stream, send_file) must say "close" when the client
  // asked for it, as a buffered one does.
  close_after_ = !head.keep_alive;
  stream_buffer_.clear();
}

void Context::release() {
  // First, because the polls run on another thread and use the exchange; nothing may poll once the
  // request is being taken down.
  end_cancel_context();
  while (!held_.empty()) held_.pop_back();
  // Values are destroyed newest first, so one may refer to another stored before it. They can live
  // in the arena, so its fill mark is reset only afterwards. A second call, as from the
  // destructor, finds nothing left to do.
  for (auto it = values_.rbegin(); it != values_.rend(); ++it) it->destroy(it->object);
  values_.clear();
  value_arena_used_ = 0;
  body_cache_.reset();
  headers_.clear();
}

Context::~Context() { release(); }

const std::string& Context::route() const {
  // A static empty string, so that a reference can be returned when no route matched.
  static const std::string kNone;
  return endpoint_ != nullptr ? endpoint_->pattern : kNone;
}

// Marks are compared by address: a route has a mark only if it lists that very object.
bool Context::route_has(const RouteMark& mark) const {
  if (endpoint_ == nullptr) return false;
  for (const RouteMark* m : endpoint_->marks) {
    if (m == &mark) return true;
  }
  return false;
}

// ---- Request ----

std::string Context::query(std::string_view name) const {
  // The query string is parsed on first use and kept until the next reset(). For a repeated name
  // the first value is returned; an absent name and an empty value both give "", and has_query()
  // tells them apart.
  if (!query_) query_ = ParseQuery(raw_query_);
  for (const auto& [k, v] : *query_) {
    if (k == name) return v;
  }
  return "";
}

bool Context::has_query(std::string_view name) const {
  if (!query_) query_ = ParseQuery(raw_query_);
  return std::any_of(query_->begin(), query_->end(),
                     [&](const auto& kv) { return kv.first == name; });
}

std::vector<std::string> Context::query_values(std::string_view name) const {
  if (!query_) query_ = ParseQuery(raw_query_);
  std::vector<std::string> out;
  for (const auto& [k, v] : *query_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

// With page=2&page=3 the result is 2. An absent name, or a first value that Atoi does not accept,
// gives the fallback.
int64_t Context::query_int(std::string_view name, int64_t fallback) const {
  if (!has_query(name)) return fallback;
  std::optional<int64_t> v = text::Atoi(query(name));
  return v ? *v : fallback;
}

// Returns the first match as a view into the request's headers, so it must not be used after
// release().
std::string_view Context::header(std::string_view name) const {
  for (const HeaderField& f : headers_) {
    if (HeaderNameEquals(f.name, name)) return f.value;
  }
  return {};
}

bool Context::has_header(std::string_view name) const {
  for (const HeaderField& f : headers_) {
    if (HeaderNameEquals(f.name, name)) return true;
  }
  return false;
}

std::vector<std::string> Context::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const HeaderField& f : headers_) {
    if (HeaderNameEquals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

std::string Context::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

// Accepts plain decimal digits only, so "+5", "-1" and an empty value give nullopt. So does a
// number past 64 bits: from_chars reports 18446744073709551616 as out of range.
std::optional<uint64_t> Context::param_uint(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k != name) continue;
    if (!IsDigits(v)) return std::nullopt;
    uint64_t out = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

void* Context::value_storage(std::size_t size, std::size_t align) {
  // Rounds the fill mark up to a multiple of `align`: with 5 bytes used and an alignment of 8, (5
  // + 7) / 8 * 8 gives 8. When the object does not fit, the result is null and the mark stays put.
  std::size_t start = (value_arena_used_ + align - 1) / align * align;
  if (start + size > sizeof(value_arena_)) return nullptr;
  value_arena_used_ = start + size;
  return value_arena_ + start;
}

void* Context::find_value(const void* key) const {
  for (const ValueSlot& slot : values_) {
    if (slot.key == key) return slot.object;
  }
  return nullptr;
}

// `destroy` is called with `object` in release(), so the object must stay valid until then.
void Context::add_value(const void* key, void* object, void (*destroy)(void*)) {
  if (values_.empty()) values_.reserve(4);
  values_.push_back({key, object, destroy});
}

// Once body() has cached the whole body there is nothing left to read, hence 0. An error is kept
// and returned again by later calls without asking the exchange.
Result<std::size_t> Context::read_body(char* buf, std::size_t n) {
  if (body_cache_) return std::size_t{0};
  if (body_error_) return body_error_;
  Result<std::size_t> r = exchange_->read_body(buf, n);
  if (!r.ok()) {
    body_error_ = r.error();
    if (errors::Is(body_error_, ErrBodyTooLarge)) {
      body_limit_hit_ = true;
      // The rest of the body stays unread on the connection and could be taken for the next
      // request, so the connection cannot be reused.
      close_after_ = true;
    }
  }
  return r;
}

// Returns a copy of the cached body, so it can be called repeatedly. The exchange is first asked
// for the whole body at once; failing that, it is read in steps. If a handler has already read
// part of it through read_body(), only the remainder is returned and cached.
Result<std::string> Context::body() {
  if (body_cache_) return *body_cache_;
  if (body_error_) return body_error_;
  std::string out;
  if (exchange_->take_body(&out)) {
    body_cache_ = std::move(out);
    return *body_cache_;
  }
  for (;;) {
    std::size_t old = out.size();
    out.resize(old + kBodyReadStep);
    Result<std::size_t> r = read_body(out.data() + old, kBodyReadStep);
    if (!r.ok()) return r.error();
    // Cuts the buffer back to the bytes received. The final read returns 0 and so removes its
    // whole step.
    out.resize(old + *r);
    if (*r == 0) break;
  }
  body_cache_ = std::move(out);
  return *body_cache_;
}

Result<nlohmann::json> Context::bind_json() { return bind_json(json::kMaxDepth); }

// Always gives an object on success. An empty body is the error "EOF", a JSON null becomes an
// empty object, and arrays or plain values are refused.
Result<nlohmann::json> Context::bind_json(int max_depth) {
  Result<std::string> b = body();
  if (!b.ok()) return b.error();
  if (b->empty()) return errors::New("EOF");
  Result<nlohmann::json> doc = json::Parse(*b, json::Numbers::kExact, max_depth);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return nlohmann::json::object();
  if (!doc->is_object()) {
    return errors::Errorf("json: cannot unmarshal {} into an object", doc->type_name());
  }
  return doc;
}

// ---- Response ----

void Context::set_status(int status) {
  // Once the head has been sent the status can no longer change, so the call is ignored.
  if (!committed_) status_ = status;
}

// Replaces all fields of that name. An invalid name, or a call after the commit, is ignored
// without an error.
void Context::set_header(std::string_view name, std::string_view value) {
  if (committed_ || !ValidHeaderName(name)) return;
  if (CleanValue(value)) {
    response_headers_.set(name, value);
  } else {
    response_headers_.set(name, CleanHeaderValue(value));
  }
}

// Applies the same checks as set_header() but keeps earlier fields of the name, as repeated
// Set-Cookie headers need.
void Context::add_header(std::string_view name, std::string_view value) {
  if (committed_ || !ValidHeaderName(name)) return;
  if (CleanValue(value)) {
    response_headers_.add(name, value);
  } else {
    response_headers_.add(name, CleanHeaderValue(value));
  }
}

void Context::del_header(std::string_view name) {
  if (committed_) return;
  response_headers_.erase(name);
}

std::string Context::response_header(std::string_view name) const {
  const std::string* v = response_headers_.find(name);
  return v == nullptr ? std::string() : *v;
}

// Counts the bytes of the answer, including those a HEAD request keeps from being sent. An empty
// write does not count as a written body.
void Context::touch_body(std::size_t n) {
  if (n == 0) return;
  body_written_ = true;
  body_size_ += n;
}

// Takes one of three ways: through the stream buffer, straight to the exchange when the head is
// out with its framing settled, or into the buffered body.
void Context::write(std::string_view bytes) {
  if (streaming_) {
    write_chunk(bytes);
    return;
  }
  if (committed_) {
    send_body(bytes);
    return;
  }
  body_.append(bytes);
  touch_body(bytes.size());
}

void Context::write(std::string&& bytes) {
  // A buffer kept from an earlier answer that holds the bytes is filled
  // instead: freeing it on whichever thread made this page (and not the one
  // that made the buffer) costs more than the copy.
  if (streaming_ || committed_ || !body_.empty() || body_.capacity() >= bytes.size()) {
    write(std::string_view(bytes));
    return;
  }
  // body_ is empty here, so its size after the swap is exactly the number of bytes added.
  body_.swap(bytes);
  touch_body(body_.size());
}

void Context::clear_body() {
  if (committed_) return;
  body_.clear();
  body_size_ = 0;
  body_written_ = false;
}

// Replaces a body buffered so far. After a commit the status and type are left alone, but the text
// is still sent as further body bytes.
void Context::text(int status, std::string_view body) {
  if (!committed_) {
    set_status(status);
    set_content_type("text/plain; charset=utf-8");
    clear_body();
  }
  write(body);
}

void Context::json_text(int status, std::string_view json_text) {
  if (!committed_) {
    set_status(status);
    set_content_type("application/json; charset=utf-8");
    clear_body();
  }
  write(json_text);
}

void Context::json(int status, const nlohmann::json& value) {
  json_text(status, json::Marshal(value));
}

void Context::json(int status, const nlohmann::ordered_json& value) {
  json_text(status, json::MarshalOrdered(value));
}

// For a request path of /a/b, the location "c?x=1" becomes /a/c?x=1: the part up to the last
// slash, "/a/", is put in front. From /a/b/c, "../d/" becomes /a/d/. A location with a scheme or
// host is used unchanged.
void Context::redirect(int status, std::string_view location) {
  if (committed_) return;
  std::string url(location);
  // As Go's http.Redirect: a path without scheme and host is made absolute
  // against the request path and cleaned, keeping a trailing slash.
  Result<text::URL> parsed = text::ParseURL(url);
  if (parsed.ok() && parsed->scheme.empty() && parsed->host.empty()) {
    if (url.empty() || url[0] != '/') {
      std::string_view old = path_.empty() ? std::string_view("/") : std::string_view(path_);
      url = std::string(old.substr(0, old.rfind('/') + 1)) + url;
    }
    // The query is cut off before cleaning, so dots and slashes inside it stay as they are.
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = text::CleanPath(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  // A Content-Type set beforehand means no link page is written, so this must be read before
  // set_content_type() below.
  bool had_type = !response_header("Content-Type").empty();
  set_header("Location", url);
  set_status(status);
  clear_body();
  if (!had_type && (method_ == "GET" || method_ == "HEAD")) {
    set_content_type("text/html; charset=utf-8");
    std::string body = "<a href=\"" + text::EscapeHTML(url) + "\">" +
                       std::string(detail::StatusText(status)) + "</a>.\n\n";
    write(body);
  }
}

void Context::no_content() {
  if (committed_) return;
  set_status(204);
  clear_body();
}

// ---- Streaming and committed answers ----

Error Context::stream() {
  // Calling it again is harmless: it only reports whether the stream still works.
  if (streaming_) return send_failed_ ? ErrClientGone : Error();
  if (committed_) return errors::New("http: answer already committed");
  streaming_ = true;
  // Without chunks the client can tell the end of the body only by the connection closing, so
  // older versions force a close.
  chunked_output_ = version_ >= 11;
  if (!chunked_output_) close_after_ = true;
  // What was buffered before streaming goes out first.
  stream_buffer_ = std::move(body_);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  body_.clear();
  // Framing is passed to the exchange through `head`; values set by a handler could contradict it.
  response_headers_.erase("Content-Length");
  response_headers_.erase("Transfer-Encoding");
  detail::AddDateHeader(response_headers_);
  detail::ResponseHead head;
  head.status = status_;
  head.headers = &response_headers_;
  head.chunked = chunked_output_;
  head.head_only = method_ == "HEAD";
  head.close = close_after_;
  // Set before sending, so that after a failed send no second head is attempted.
  committed_ = true;
  if (Error err = exchange_->send_head(head)) {
    send_failed_ = true;
    close_after_ = true;
    return errors::Wrap("http: %w", ErrClientGone);
  }
  return Error();
}

// The buffer is emptied whether or not the send works, and a failure stops all later sends. For
// HEAD the bytes are discarded.
Error Context::flush_stream() {
  if (send_failed_) return ErrClientGone;
  if (stream_buffer_.empty() || method_ == "HEAD") {
    stream_buffer_.clear();
    return Error();
  }
  Error err = exchange_->send_body(stream_buffer_);
  stream_buffer_.clear();
  if (err) {
    send_failed_ = true;
    close_after_ = true;
    return err;
  }
  return Error();
}

bool Context::write_chunk(std::string_view bytes) {
  if (!streaming_) {
    // The head went out through commit_with_length(), so the bytes need no stream buffer.
    if (committed_) return send_body(bytes).ok();
    // The first chunk starts the stream. A false result tells the producer that it can stop.
    if (stream()) return false;
  }
  if (send_failed_) return false;
  stream_buffer_.append(bytes);
  touch_body(bytes.size());
  // 10 KiB followed by 6 KiB reaches the threshold and is sent at once. Below it nothing is sent,
  // so the check that follows is what notices a lost client.
  if (stream_buffer_.size() >= kStreamFlushSize) return flush_stream().ok();
  if (client_gone()) {
    send_failed_ = true;
    close_after_ = true;
    return false;
  }
  return true;
}

// Sends the head even if nothing has been written yet.
bool Context::flush() {
  if (!streaming_) {
    if (committed_) return !send_failed_;
    if (stream()) return false;
  }
  return flush_stream().ok();
}

bool Context::client_gone() const { return exchange_->client_gone(); }

// The poll runs on the ctx timer thread: each tick is a child of Background
// whose deadline fires the poll, which arms the next tick unless the client
// has gone. end() waits for running polls and stops the pending tick, so
// that the exchange is never polled after the chain.
struct Context::CancelWatch {
  // The context is a child of `parent`, so it ends with the parent as well as through cancel().
  // The first tick is not armed here.
  CancelWatch(const ctx::Context& parent, detail::Exchange* exchange, ctx::Clock::duration interval)
      : exchange(exchange), interval(interval) {
    std::tie(context, cancel) = ctx::WithCancel(parent);
  }

  // A tick whose deadline has passed by the time it is registered runs its
  // poll at once, inside this call, and that poll arms a later tick: the
  // numbers keep the later one.
  void arm() {
    uint64_t number;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      // Numbered before the tick is registered, so a poll that runs during registration gets a
      // higher number.
      number = ++ticks;
    }
    auto [next, next_cancel] = ctx::WithTimeout(ctx::Background(), interval);
    ctx::AfterDoneHandle handle = next.AfterDone([this] { poll(); });
    ctx::AfterDoneHandle dropped;
    ctx::CancelFunc dropped_cancel;
    {
      std::lock_guard lock(mu);
      // If tick 1 fires while it is being registered, its poll arms tick 2 and sets armed to 2.
      // Back in the outer call 1 < 2 holds, so the spent tick 1 is dropped and tick 2 kept.
      if (ended || number < armed) {
        dropped = std::move(handle);
        dropped_cancel = std::move(next_cancel);
      } else {
        armed = number;
        dropped = std::move(tick);
        dropped_cancel = std::move(tick_cancel);
        tick = std::move(handle);
        tick_cancel = std::move(next_cancel);
      }
    }
    // Outside the lock: a stop may wait for a poll that is running.
    dropped.Stop();
    if (dropped_cancel) dropped_cancel();
  }

  void poll() {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      // Counted under the lock so that end() can wait for it. The lock is then released, because
      // arm() takes it again and the mutex is not recursive.
      ++polling;
    }
    if (exchange->client_gone()) {
      cancel();
    } else {
      arm();
    }
    std::lock_guard lock(mu);
    // Notified while holding the lock, so end() cannot return, and the watch be destroyed, while
    // `idle` is still in use here.
    if (--polling == 0) idle.notify_all();
  }

  // Once this returns no poll runs or will run.
  void end() {
    ctx::AfterDoneHandle pending;
    ctx::CancelFunc pending_cancel;
    {
      std::unique_lock lock(mu);
      // Set before waiting: polls that start from now on return at once, and running ones cannot
      // arm another tick. Must not be called from within a poll, which would wait for itself.
      ended = true;
      idle.wait(lock, [this] { return polling == 0; });
      pending = std::move(tick);
      pending_cancel = std::move(tick_cancel);
    }
    pending.Stop();
    if (pending_cancel) pending_cancel();
    cancel();
  }

  ctx::Context context;
  ctx::CancelFunc cancel;
  detail::Exchange* const exchange;
  const ctx::Clock::duration interval;

  std::mutex mu;
  std::condition_variable idle;  // polling fell to 0
  bool ended = false;            // guarded by mu
  int polling = 0;               // polls running; guarded by mu
  uint64_t ticks = 0;            // numbers handed out; guarded by mu
  uint64_t armed = 0;            // the number of `tick`; guarded by mu
  ctx::AfterDoneHandle tick;     // guarded by mu
  ctx::CancelFunc tick_cancel;   // guarded by mu
};

// Creates the watch on first use, so requests that never ask for the context are not polled. Later
// calls return the same context, which is valid until release().
const ctx::Context& Context::cancel_context() {
  if (!cancel_watch_) {
    const ctx::Context parent = app_ != nullptr ? app_->stop.context : ctx::Background();
    std::chrono::milliseconds interval =
        app_ != nullptr ? app_->options.cancel_poll_interval : ServerOptions{}.cancel_poll_interval;
    // An interval of zero would make each poll arm the next without any pause.
    interval = std::max(interval, std::chrono::milliseconds(1));
    cancel_watch_ = std::make_unique<CancelWatch>(parent, exchange_, interval);
    // Without an exchange there is no client to watch, and only the parent can cancel.
    if (exchange_ != nullptr) cancel_watch_->arm();
  }
  return cancel_watch_->context;
}

void Context::end_cancel_context() {
  if (!cancel_watch_) return;
  cancel_watch_->end();
  cancel_watch_.reset();
}

// Sends the head for a body that follows through send_body() or send_file(). A known length
// becomes Content-Length; an unknown one means chunks from version 11 on and a closing connection
// below that.
Error Context::commit_with_length(std::optional<uint64_t> length) {
  if (committed_) return errors::New("http: answer already committed");
  response_headers_.erase("Content-Length");
  response_headers_.erase("Transfer-Encoding");
  detail::AddDateHeader(response_headers_);
  detail::ResponseHead head;
  head.status = status_;
  head.headers = &response_headers_;
  // HTTP allows no body for these statuses, so neither a length nor chunks are announced.
  bool bodyless = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
  if (!bodyless) {
    if (length) {
      head.content_length = length;
    } else if (version_ >= 11) {
      head.chunked = true;
      chunked_output_ = true;
    } else {
      close_after_ = true;
    }
  }
  head.head_only = method_ == "HEAD" || bodyless;
  head.close = close_after_;
  // Unlike stream(), this discards what was buffered: the announced length covers only what is
  // sent afterwards.
  body_.clear();
  committed_ = true;
  if (Error err = exchange_->send_head(head)) {
    send_failed_ = true;
    close_after_ = true;
    return err;
  }
  return Error();
}

// Needs a committed answer. `file` is passed on with the descriptor, so that the exchange can keep
// its owner alive for as long as it sends.
Error Context::send_file(std::shared_ptr<const void> file, int fd, uint64_t offset,
                         uint64_t length) {
  if (!committed_) return errors::New("http: answer not committed");
  if (send_failed_) return ErrClientGone;
  if (length == 0) return Error();
  if (method_ == "HEAD" || status_ == 304 || status_ == 204) {
    // The size is counted although no bytes are sent.
    touch_body(static_cast<std::size_t>(length));
    return Error();
  }
  if (chunked_output_) {
    // Chunks need framing around every piece: read them.
    std::string piece;
    while (length > 0) {
      // A 150 KiB range is read as 64, 64 and 22 KiB when each read is full. A short read is fine,
      // since offset and length advance by what was read.
      std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(length, kBodyReadStep));
      piece.resize(n);
      ssize_t r = ::pread(fd, piece.data(), n, static_cast<off_t>(offset));
      if (r <= 0) {
        // Part of the body may already be out and the rest cannot be supplied, so the answer is
        // broken off instead of being ended as if complete.
        abort_answer();
        return errors::New("http: file ended early");
      }
      piece.resize(static_cast<std::size_t>(r));
      if (Error err = send_body(piece)) return err;
      offset += static_cast<uint64_t>(r);
      length -= static_cast<uint64_t>(r);
    }
    return Error();
  }
  // Counted only on this direct path; in the chunked loop above send_body() counts each piece.
  touch_body(static_cast<std::size_t>(length));
  if (Error err = exchange_->send_file(std::move(file), fd, offset, length)) {
    send_failed_ = true;
    close_after_ = true;
    return err;
  }
  return Error();
}

void Context::on_sent(std::function<void(bool ok)> done) {
  // With nothing to wait for, `done` runs at once in the caller: with false after a failed send,
  // with true when there is merely no exchange.
  if (send_failed_ || exchange_ == nullptr) return done(!send_failed_);
  exchange_->on_sent(std::move(done));
}

// Bytes are counted before the HEAD check, so body_size_ is the same for HEAD as for GET. After a
// failed send, later calls return ErrClientGone without reaching the exchange.
Error Context::send_body(std::string_view bytes) {
  if (!committed_) return errors::New("http: answer not committed");
  if (send_failed_) return ErrClientGone;
  if (bytes.empty()) return Error();
  touch_body(bytes.size());
  if (method_ == "HEAD" || status_ == 304 || status_ == 204) return Error();
  if (Error err = exchange_->send_body(bytes)) {
    send_failed_ = true;
    close_after_ = true;
    return err;
  }
  return Error();
}

}  // namespace nabix::http
