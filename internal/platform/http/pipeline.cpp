/*
 * Takes an HTTP request from its parsed head to the bytes of its response head. prepare() refuses
 * bad framing and targets, then finds the endpoint and body limit that later steps rely on. run()
 * sends the Context through the filters and then the route's middleware and handler, turns
 * exceptions into a 500, and finishes a streamed answer. For an answer still held in memory,
 * buffered_head() settles length and headers, and write_head() serializes the result. The Context
 * carries status, headers, body and the committed flag between these steps.
 */
#include "internal/platform/http/pipeline.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>

#include "internal/platform/http/intake.h"
#include "internal/platform/http/mime.h"
#include "internal/platform/log/log.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::http::detail {

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string HTTPDate(int64_t unix) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds towards minus infinity, so that secs is never negative: -1 gives day -1 and second
  // 86399, that is 23:59:59 on 31 December 1969.
  int64_t days = unix >= 0 ? unix / 86400 : (unix - 86399) / 86400;
  int64_t secs = unix - days * 86400;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  int64_t z = days + 719468;
  // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146097
  // days. Day 0 gives z 719468, era 4, doe 135080, yoe 369 and doy 306; then mp is 10, so d is 1
  // and m is 1, and the step for January and February turns 1969 into 1970.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  int64_t wd = ((days % 7) + 7) % 7;
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[wd],
                        static_cast<int>(d), kMonths[m - 1], static_cast<long long>(y),
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                        static_cast<int>(secs % 60));
  return std::string(buf, static_cast<std::size_t>(n));
}

void AddDateHeader(HeaderTable& headers) {
  if (headers.contains("Date")) return;
  // Formatted once per second on each thread; no lock.
  thread_local int64_t cached_second = -1;
  thread_local std::string cached;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (now != cached_second) {
    cached = HTTPDate(now);
    cached_second = now;
  }
  headers.add("Date", cached);
}

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) { return HeaderNameEquals(a, b); }

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Framing a server can trust: no Transfer-Encoding, or exactly one coding,
// "chunked", in an HTTP/1.1 request without Content-Length. Anything else
// may be read differently by a proxy in front of us, so it is refused.
bool TrustedFraming(const RequestHead& head) {
  int codings = 0;
  bool chunked_only = true;
  bool has_length = false;
  for (const HeaderField& f : head.headers) {
    if (EqualsNoCase(f.name, "Content-Length")) {
      has_length = true;
      continue;
    }
    if (!EqualsNoCase(f.name, "Transfer-Encoding")) continue;
    std::string_view rest = f.value;
    // Codings are counted over all Transfer-Encoding headers, so "gzip, chunked" in one header and
    // "chunked" in two headers both give 2 and are refused. Empty list items are not counted.
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string_view item = TrimOWS(rest.substr(0, comma));
      if (!item.empty()) {
        ++codings;
        if (!EqualsNoCase(item, "chunked")) chunked_only = false;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (codings == 0) chunked_only = false;  // an empty Transfer-Encoding
  }
  if (codings == 0 && chunked_only) return true;
  return head.version >= 11 && codings == 1 && chunked_only && !has_length;
}

// HTTP/1.1 requires exactly one Host; HTTP/1.0 may send none.
bool HostRuleHolds(const RequestHead& head) {
  int hosts = 0;
  for (const HeaderField& f : head.headers) hosts += EqualsNoCase(f.name, "Host") ? 1 : 0;
  return head.version < 11 ? hosts <= 1 : hosts == 1;
}

}  // namespace

// Returns 0 to go on, or the status to refuse with. Routing comes before the size check because
// the limit depends on the endpoint, and too_large_answer() needs head.endpoint when the result is
// 413. An unknown route is not refused here: RunRouteStage() answers it.
int Pipeline::prepare(const AppState& app, RequestHead& head) {
  if (!TrustedFraming(head) || !HostRuleHolds(head)) return 400;
  Target target;
  if (!NormalizeTargetInto(head.target, &target)) return 400;
  head.path.swap(target.path);
  head.raw_query.swap(target.raw_query);
  head.endpoint = app.tree.find(head.method, head.path, &head.param_values);
  head.body_limit = head.endpoint != nullptr && head.endpoint->body_limit != 0
                        ? head.endpoint->body_limit
                        : app.options.default_body_limit;
  // Judges a declared length, and one equal to the limit passes. A body without a declared length
  // is dealt with in run(), through body_limit_hit_.
  if (head.content_length && *head.content_length > head.body_limit) return 413;
  return 0;
}

std::unique_ptr<Context> Pipeline::make_context() {
  return std::unique_ptr<Context>(new Context());
}

void Pipeline::reset(Context& ctx, Exchange* exchange, RequestHead&& head, bool inline_chain) {
  ctx.reset(exchange, std::move(head), inline_chain);
}

bool Pipeline::computes(const Context& ctx) {
  return ctx.endpoint_ != nullptr && ctx.endpoint_->compute;
}

// The filters wrap every route, so filters that may block rule out running inline whatever the
// endpoint says. After that an endpoint qualifies outright through non_blocking, or per request
// through inline_when.
bool Pipeline::may_run_inline(const AppState& app, Context& ctx) {
  const Endpoint* e = ctx.endpoint_;
  if (e == nullptr || !app.filters_never_block) return false;
  if (e->non_blocking) return true;
  return e->inline_when && e->inline_when(ctx);
}

// Runs one link and gives it a Next for the link after it; a link that does not call Next ends the
// chain there. Each index is entered at most once, so calling Next twice does not run the handler
// twice. Next points to the Chain, which lives on the caller's stack, so it must not be called
// after the chain has returned.
void Pipeline::run_chain(const Chain& chain, std::size_t index) {
  if (index < 64) {
    uint64_t bit = uint64_t{1} << index;
    if (chain.entered & bit) return;
    chain.entered |= bit;
  } else {
    // Indexes from 64 on use this vector: 70 grows it to 7 flags and uses slot 6.
    if (chain.entered_more.size() <= index - 64) chain.entered_more.resize(index - 63, false);
    if (chain.entered_more[index - 64]) return;
    chain.entered_more[index - 64] = true;
  }
  if (index < chain.count) {
    (*chain.items[index])(*chain.ctx, Next(&chain, index + 1));
  } else if (chain.terminal != nullptr && *chain.terminal) {
    (*chain.terminal)(*chain.ctx);
  }
}

namespace {

void Fault(Context& ctx, std::string_view what) {
  log::Printf("[HTTP] Panic recovered: {} ({} {})", what, ctx.method(), ctx.uri());
}

// Pointers to the middleware of one chain; on the stack for the usual sizes.
class ItemList {
 public:
  void add(const Middleware& m) {
    if (n_ < small_.size()) {
      small_[n_++] = &m;
      return;
    }
    // The 25th item copies the first 24 over, so data() stays one contiguous array. add() can move
    // that array, hence chains are built after the last item is in.
    if (more_.empty()) more_.assign(small_.begin(), small_.end());
    more_.push_back(&m);
    ++n_;
  }
  const Middleware* const* data() const { return more_.empty() ? small_.data() : more_.data(); }
  std::size_t size() const { return n_; }

 private:
  std::array<const Middleware*, 24> small_{};
  std::vector<const Middleware*> more_;
  std::size_t n_ = 0;
};

struct RouteStage {
  const AppState* app;
  const Endpoint* endpoint;
};

void RunRouteStage(const RouteStage& stage, Context& c) {
  const AppState& app = *stage.app;
  const Endpoint* endpoint = stage.endpoint;
  if (endpoint != nullptr) {
    ItemList items;
    for (const Middleware& m : app.app_middleware) items.add(m);
    for (const Middleware& m : endpoint->middleware) items.add(m);
    Chain chain{items.data(), items.size(), &endpoint->handler, &c, 0, {}};
    Pipeline::run_chain(chain, 0);
    if (!app.error_handlers.empty()) {
      // A handler that set a status but no body gets the error page for it here; one that wrote or
      // sent something is left as it is.
      auto it = app.error_handlers.find(c.status());
      if (it != app.error_handlers.end() && !c.body_written() && !c.committed()) it->second(c);
    }
    return;
  }
  // Set first so that the error handler sees 404. Application middleware does not run for an
  // unknown route, just the filters around this stage.
  c.set_status(404);
  auto it = app.error_handlers.find(404);
  if (it != app.error_handlers.end()) {
    it->second(c);
  } else {
    c.text(404, "404 page not found\n");
  }
}

}  // namespace

void Pipeline::run(const AppState& app, Context& ctx) {
  ctx.app_ = &app;
  RouteStage stage{&app, ctx.endpoint_};
  // The route stage as the filters' terminal handler, without a
  // std::function allocation per request.
  struct StageHandler {
    const RouteStage* stage;
    void operator()(Context& c) const { RunRouteStage(*stage, c); }
  };
  try {
    if (app.filters.empty()) {
      RunRouteStage(stage, ctx);
    } else {
      ItemList items;
      for (const Middleware& f : app.filters) items.add(f);
      const Handler terminal = StageHandler{&stage};
      Chain chain{items.data(), items.size(), &terminal, &ctx, 0, {}};
      run_chain(chain, 0);
    }
  } catch (const std::exception& e) {
    Fault(ctx, e.what());
    recover(ctx);
  } catch (...) {
    Fault(ctx, "unknown exception");
    recover(ctx);
  }
  // Replaces what the handler made of the failed read, even a 500 from recover(), as long as
  // nothing has been sent.
  if (ctx.body_limit_hit_ && !ctx.committed_) {
    if (ctx.endpoint_ != nullptr && ctx.endpoint_->too_large) {
      const TooLargeAnswer& answer = *ctx.endpoint_->too_large;
      ctx.clear_body();
      ctx.set_status(answer.status);
      ctx.set_header("Content-Type", answer.content_type);
      ctx.write(answer.body);
    } else {
      ctx.text(413, "413 Request Entity Too Large");
    }
  }
  if (ctx.committed_) {
    // Pending data must go out before end_body() ends the answer, since nothing can follow the
    // last chunk.
    if (ctx.streaming_) ctx.flush_stream();
    // A HEAD answer ends with its header: not even the last chunk follows.
    if (ctx.chunked_output_ && !ctx.send_failed_ && ctx.method_ != "HEAD") {
      if (ctx.exchange_->end_body()) {
        ctx.send_failed_ = true;
        ctx.close_after_ = true;
      }
    }
  }
  // The exchange may not be polled once the chain has returned.
  ctx.end_cancel_context();
  ctx.app_ = nullptr;
}

// A 500 from here has an empty body: the exception skipped the error-handler step in
// RunRouteStage(). The content headers go because they described the dropped body. When part is
// already sent, send_failed_ makes run() leave out the last chunk, so a client can tell that a
// chunked answer was cut short.
void Pipeline::recover(Context& ctx) {
  if (!ctx.committed_) {
    ctx.clear_body();
    ctx.del_header("Content-Type");
    ctx.del_header("Content-Length");
    ctx.set_status(500);
  } else {
    // The client already has part of an answer: cut it off.
    ctx.send_failed_ = true;
    ctx.close_after_ = true;
  }
}

ResponseHead Pipeline::buffered_head(Context& ctx, bool keep_alive) {
  HeaderTable& headers = ctx.response_headers_;
  ResponseHead head;
  head.status = ctx.status_;
  head.headers = &headers;
  head.head_only = ctx.method_ == "HEAD";
  int s = ctx.status_;
  bool bodyless = s == 204 || s == 304 || (s >= 100 && s < 200);
  // The body is complete and is framed by its length, which a handler's own Transfer-Encoding
  // would contradict.
  headers.erase("Transfer-Encoding");
  if (bodyless) {
    ctx.body_.clear();
    headers.erase("Content-Length");
    head.head_only = true;
  } else {
    const std::string* cl = headers.find("Content-Length");
    // A HEAD handler may declare the length a GET would have without producing the body, and that
    // number is kept. "1234" stays 1234, while "12x" is not a full number and falls back to the
    // body's size, 0.
    bool keep_declared = head.head_only && ctx.body_.empty() && cl != nullptr;
    if (keep_declared) {
      uint64_t n = 0;
      const std::string& v = *cl;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      keep_declared = ec == std::errc() && p == v.data() + v.size() && !v.empty();
      if (keep_declared) head.content_length = n;
    }
    // Erased after parsing, since `v` refers to the stored string. write_head() writes the length
    // itself, so leaving this one would send the header twice.
    if (cl != nullptr) headers.erase("Content-Length");
    if (!keep_declared) head.content_length = ctx.body_.size();
    if (!ctx.body_.empty() && !headers.contains("Content-Type")) {
      headers.add("Content-Type", DetectContentType(ctx.body_));
    }
  }
  AddDateHeader(headers);
  head.close = !keep_alive || ctx.close_after_;
  return head;
}

namespace {

void AppendNumber(std::string* out, uint64_t v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), v);
  out->append(digits, end);
}

}  // namespace

// The status line says HTTP/1.1 even to an HTTP/1.0 client. A status that StatusText() does not
// know, such as 418, becomes "418 status code 418".
void Pipeline::write_head(const ResponseHead& head, int request_version, std::string* out) {
  out->append("HTTP/1.1 ");
  AppendNumber(out, static_cast<uint64_t>(head.status));
  out->push_back(' ');
  std::string_view reason = StatusText(head.status);
  if (reason.empty()) {
    out->append("status code ");
    AppendNumber(out, static_cast<uint64_t>(head.status));
  } else {
    out->append(reason);
  }
  out->append("\r\n");
  bool has_connection = false;
  for (const HeaderTable::Field& f : *head.headers) {
    if (EqualsNoCase(f.name, "Connection")) {
      if (head.close) continue;
      has_connection = true;
    }
    out->append(f.name);
    out->append(": ");
    out->append(f.value);
    out->append("\r\n");
  }
  if (head.content_length) {
    out->append("Content-Length: ");
    AppendNumber(out, *head.content_length);
    out->append("\r\n");
  }
  if (head.chunked) out->append("Transfer-Encoding: chunked\r\n");
  if (head.close) {
    out->append("Connection: close\r\n");
  } else if (request_version == 10 && !has_connection) {
    // HTTP/1.0 closes by default, so keeping the connection must be said; in HTTP/1.1 it is the
    // default and needs no header.
    out->append("Connection: keep-alive\r\n");
  }
  out->append("\r\n");
}

// Null when the status is another, no route matched or the route has no answer of its own. The
// pointer leads into the endpoint, which keeps ownership.
const TooLargeAnswer* Pipeline::too_large_answer(const RequestHead& head, int status) {
  if (status != 413 || head.endpoint == nullptr || !head.endpoint->too_large) return nullptr;
  return &*head.endpoint->too_large;
}

std::string Pipeline::refusal_body(int status) {
  return std::to_string(status) + " " + std::string(StatusText(status));
}

}  // namespace nabix::http::detail
