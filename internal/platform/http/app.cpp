// The App's registration calls and the in-memory transport of serve_local.
// The network side lives in server.cpp.
#include <exception>

#include "internal/platform/http/pipeline.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"

namespace nabix::http {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool ContainsTokenNoCase(std::string_view list, std::string_view token) {
  std::size_t start = 0;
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

// The request's body from memory, the answer into a LocalResponse.
class LocalExchange final : public detail::Exchange {
 public:
  LocalExchange(std::string body, std::size_t limit, LocalResponse* out)
      : body_(std::move(body)), limit_(limit), out_(out) {}

  Result<std::size_t> read_body(char* buf, std::size_t n) override {
    if (pos_ >= body_.size()) return std::size_t{0};
    if (body_.size() > limit_ && pos_ + n > limit_) return ErrBodyTooLarge;
    std::size_t k = std::min(n, body_.size() - pos_);
    std::copy_n(body_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

  Error send_head(const detail::ResponseHead& head) override {
    out_->status = head.status;
    out_->headers = *head.headers;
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

  Error end_body() override { return Error(); }
  bool client_gone() override { return false; }

 private:
  std::string body_;
  std::size_t pos_ = 0;
  std::size_t limit_;
  LocalResponse* out_;
  bool head_only_ = false;
};

}  // namespace

std::string LocalResponse::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void App::use_filter(Middleware filter) { state_->filters.push_back(std::move(filter)); }

void App::use(Middleware middleware) { state_->app_middleware.push_back(std::move(middleware)); }

void App::on_error(int status, Handler handler) {
  state_->error_handlers[status] = std::move(handler);
}

LocalResponse App::serve_local(const LocalRequest& request) {
  detail::RequestHead head;
  head.method = request.method;
  head.target = request.target;
  head.version = request.http_version;
  head.remote_addr = request.remote_addr;
  for (const auto& [k, v] : request.headers) head.headers.emplace(k, v);
  std::string connection;
  if (auto it = head.headers.find(std::string_view("Connection")); it != head.headers.end()) {
    connection = it->second;
  }
  head.keep_alive = head.version >= 11 ? !ContainsTokenNoCase(connection, "close")
                                       : ContainsTokenNoCase(connection, "keep-alive");
  if (request.chunked) {
    head.chunked = true;
  } else if (!request.body.empty()) {
    head.content_length = request.body.size();
  }
  if (auto it = head.headers.find(std::string_view("Content-Length")); it != head.headers.end()) {
    head.content_length = std::strtoull(it->second.c_str(), nullptr, 10);
  }

  LocalResponse out;
  int refusal = detail::Pipeline::prepare(*state_, head);
  if (refusal != 0) {
    out.status = refusal;
    out.headers.emplace("Content-Type", "text/plain; charset=utf-8");
    out.headers.emplace("Connection", "close");
    out.body = detail::Pipeline::refusal_body(refusal);
    out.close = true;
    return out;
  }
  bool keep_alive = head.keep_alive;
  LocalExchange exchange(request.body, head.body_limit, &out);
  std::unique_ptr<Context> ctx = detail::Pipeline::make_context(&exchange, std::move(head));
  detail::Pipeline::run(*state_, *ctx);
  if (!ctx->committed()) {
    detail::ResponseHead rh = detail::Pipeline::buffered_head(*ctx, keep_alive);
    out.status = rh.status;
    out.headers = *rh.headers;
    if (rh.content_length)
      out.headers.emplace("Content-Length", std::to_string(*rh.content_length));
    if (!rh.head_only) out.body = ctx->response_body();
    out.close = rh.close;
  } else {
    out.close = out.close || ctx->close_after();
  }
  return out;
}

Middleware Recover() {
  return [](Context& ctx, Next next) {
    try {
      next();
    } catch (const std::exception& e) {
      log::Printf("[Recovery] Panic recovered: {} ({} {})", e.what(), ctx.method(), ctx.uri());
      if (!ctx.committed()) {
        ctx.clear_body();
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
