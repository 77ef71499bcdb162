// The App's registration calls and the in-memory transport of serve_local.
// The network side lives in server.cpp.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "internal/platform/http/pipeline.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"

namespace nabix::http {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Splits the list at commas, trims spaces and tabs around each item and compares whole items
// without regard to ASCII case. "Keep-Alive, Close" therefore holds "close", while "closed" does
// not.
bool ContainsTokenNoCase(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  // The last item ends at list.size(), which sets start one past the size and ends the loop. An
  // empty list still gives one empty item, which matches only an empty token.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size()) {
      bool eq = true;
      for (std::size_t i = 0; i < item.size(); ++i) eq = eq && Lower(item[i]) == Lower(token[i]);
      if (eq) return true;
    }
    start = comma + 1;
  }
  return false;
}

// Replaces what `to` held. A multimap keeps equal keys in the order they were inserted, so
// repeated fields such as Set-Cookie keep the table's order.
void CopyHeaders(const HeaderTable& from, std::multimap<std::string, std::string, HeaderLess>* to) {
  to->clear();
  for (const HeaderTable::Field& f : from) to->emplace(f.name, f.value);
}

// The request's body from memory, the answer into a LocalResponse.
class LocalExchange final : public detail::Exchange {
 public:
  LocalExchange(std::string body, std::size_t limit, LocalResponse* out)
      : body_(std::move(body)), limit_(limit), out_(out) {}

  // Returns 0 at the end of the body. A body over the limit is handed out until a read could cross
  // it: with 10 bytes, a limit of 8 and reads of 4, two reads succeed and the third fails with
  // ErrBodyTooLarge.
  Result<std::size_t> read_body(char* buf, std::size_t n) override {
    if (pos_ >= body_.size()) return std::size_t{0};
    if (body_.size() > limit_ && pos_ + n > limit_) return ErrBodyTooLarge;
    std::size_t k = std::min(n, body_.size() - pos_);
    std::copy_n(body_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

  // Hands over the whole body without copying, but only while nothing has been read and the size
  // is within the limit. On false the caller has to go through read_body, which reports the limit.
  bool take_body(std::string* out) override {
    if (pos_ != 0 || body_.size() > limit_) return false;
    out->swap(body_);
    // Moves the position to the end, so that a later read_body returns 0 and a non-empty body
    // cannot be taken twice. The clear below drops whatever the swap brought in from `out`.
    pos_ = out->size();
    body_.clear();
    return true;
  }

  Error send_head(const detail::ResponseHead& head) override {
    out_->status = head.status;
    // CopyHeaders empties the target first, so the framing headers below must be added after it.
    CopyHeaders(*head.headers, &out_->headers);
    if (head.content_length)
      out_->headers.emplace("Content-Length", std::to_string(*head.content_length));
    if (head.chunked) out_->headers.emplace("Transfer-Encoding", "chunked");
    out_->streamed = true;
    out_->close = head.close;
    head_only_ = head.head_only;
    return Error();
  }

  Error send_body(std::string_view bytes) override {
    if (!head_only_) out_->body.append(bytes);
    return Error();
  }

  // Appends `length` bytes of the file to the body. pread takes an explicit offset, so the
  // descriptor's own position is neither used nor moved.
  Error send_file(std::shared_ptr<const void>, int fd, uint64_t offset, uint64_t length) override {
    if (head_only_) return Error();
    std::size_t old = out_->body.size();
    out_->body.resize(old + static_cast<std::size_t>(length));
    std::size_t done = 0;
    while (done < length) {
      ssize_t r =
          ::pread(fd, out_->body.data() + old + done, static_cast<std::size_t>(length) - done,
                  static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // Cuts the body back to the bytes really read, so the zero bytes added by the resize above
        // are not left behind as content.
        out_->body.resize(old + done);
        return errors::New("http: file ended early");
      }
      done += static_cast<std::size_t>(r);
    }
    return Error();
  }

  Error end_body() override { return Error(); }
  // There is no connection that could drop, so polling this exchange never cancels a request.
  bool client_gone() override { return false; }

 private:
  std::string body_;
  std::size_t pos_ = 0;
  std::size_t limit_;
  // Borrowed: the response must outlive the exchange.
  LocalResponse* out_;
  // Taken from the head in send_head; from then on body and file bytes are dropped.
  bool head_only_ = false;
};

}  // namespace

// Gives an empty string both for an absent header and for one with an empty value. For a repeated
// header it returns just one of the values.
std::string LocalResponse::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// A single filter registered as kMay clears filters_never_block for the whole app, and later
// registrations do not set it again.
void App::use_filter(Middleware filter, Blocking blocking) {
  state_->filters.push_back(std::move(filter));
  if (blocking == Blocking::kMay) state_->filters_never_block = false;
}

// Kept in a list apart from the filters, but it clears the same flag.
void App::use(Middleware middleware, Blocking blocking) {
  state_->app_middleware.push_back(std::move(middleware));
  if (blocking == Blocking::kMay) state_->filters_never_block = false;
}

// A second handler for the same status replaces the first.
void App::on_error(int status, Handler handler) {
  state_->error_handlers[status] = std::move(handler);
}

// Builds a request head from memory, lets Pipeline::prepare accept or refuse it, and runs the
// chain on a LocalExchange. The answer then comes from one of two places: the context's buffers if
// nothing was committed, or `out` itself, which the exchange has filled by then.
LocalResponse App::serve_local(const LocalRequest& request) {
  detail::RequestHead head;
  head.method = request.method;
  head.target = request.target;
  head.version = request.http_version;
  head.remote_addr = request.remote_addr;
  bool has_host = false;
  for (const auto& [k, v] : request.headers) {
    head.headers.push_back({k, v});
    has_host = has_host || HeaderNameEquals(k, "Host");
  }
  // An explicit Host header wins over request.host.
  if (!has_host && !request.host.empty()) head.headers.push_back({"Host", request.host});
  std::string_view connection;
  std::optional<uint64_t> declared;
  // The first non-empty Connection value and the first Content-Length count; later ones are
  // ignored here.
  for (const HeaderField& f : head.headers) {
    if (HeaderNameEquals(f.name, "Connection") && connection.empty()) connection = f.value;
    if (HeaderNameEquals(f.name, "Content-Length") && !declared) {
      declared = std::strtoull(std::string(f.value).c_str(), nullptr, 10);
    }
  }
  // From version 11 on a connection persists unless "close" is listed; below that it persists only
  // if "keep-alive" is listed.
  head.keep_alive = head.version >= 11 ? !ContainsTokenNoCase(connection, "close")
                                       : ContainsTokenNoCase(connection, "keep-alive");
  if (request.chunked) {
    head.chunked = true;
  } else if (!request.body.empty()) {
    head.content_length = request.body.size();
  }
  // A Content-Length header overrides the real body size, so a request may announce 5000 bytes
  // while carrying none, and prepare sees the 5000.
  if (declared) head.content_length = declared;

  LocalResponse out;
  // A result other than 0 is the status of a refusal, and the chain does not run.
  int refusal = detail::Pipeline::prepare(*state_, head);
  if (refusal != 0) {
    // Null unless a specific answer applies to this refusal; the plain-text default is used then.
    const detail::TooLargeAnswer* own = detail::Pipeline::too_large_answer(head, refusal);
    out.status = own != nullptr ? own->status : refusal;
    out.headers.emplace("Content-Type",
                        own != nullptr ? own->content_type : "text/plain; charset=utf-8");
    out.headers.emplace("Connection", "close");
    out.body = own != nullptr ? own->body : detail::Pipeline::refusal_body(refusal);
    out.close = true;
    return out;
  }
  // Copied now because head is moved into the context below, while buffered_head needs the value
  // after the run.
  bool keep_alive = head.keep_alive;
  // A body no route reads is never read, as on the network.
  std::string body = head.endpoint != nullptr ? request.body : std::string();
  LocalExchange exchange(std::move(body), head.body_limit, &out);
  std::unique_ptr<Context> ctx = detail::Pipeline::make_context();
  detail::Pipeline::reset(*ctx, &exchange, std::move(head), false);
  // The same choice the server makes, so predicates run here too.
  if (detail::Pipeline::may_run_inline(*state_, *ctx)) detail::Pipeline::set_inline(*ctx, true);
  detail::Pipeline::run(*state_, *ctx);
  // Not committed means that the whole answer still sits in the context and must be copied out
  // here.
  if (!ctx->committed()) {
    detail::ResponseHead rh = detail::Pipeline::buffered_head(*ctx, keep_alive);
    out.status = rh.status;
    CopyHeaders(*rh.headers, &out.headers);
    if (rh.content_length)
      out.headers.emplace("Content-Length", std::to_string(*rh.content_length));
    // A HEAD answer keeps its headers, Content-Length included, but has no body.
    if (!rh.head_only) out.body = ctx->response_body();
    out.close = rh.close;
  } else {
    // The exchange noted `close` when the head was sent; a failure after that shows only in
    // close_after().
    out.close = out.close || ctx->close_after();
  }
  return out;
}

// Catches what the rest of the chain throws, so it protects only what runs inside its next().
// Before the commit the partial answer is replaced by a 500; after it the status has already gone
// out, and the answer can only be aborted.
Middleware Recover() {
  return [](Context& ctx, Next next) {
    try {
      next();
    } catch (const std::exception& e) {
      log::Printf("[Recovery] Panic recovered: {} ({} {})", e.what(), ctx.method(), ctx.uri());
      if (!ctx.committed()) {
        ctx.clear_body();
        // The type described the body just discarded. Other headers set so far stay.
        ctx.del_header("Content-Type");
        ctx.set_status(500);
      } else {
        ctx.abort_answer();
      }
    } catch (...) {
      log::Printf("[Recovery] Panic recovered: unknown exception ({} {})", ctx.method(), ctx.uri());
      if (!ctx.committed()) {
        ctx.clear_body();
        ctx.del_header("Content-Type");
        ctx.set_status(500);
      } else {
        ctx.abort_answer();
      }
    }
  };
}

}  // namespace nabix::http
