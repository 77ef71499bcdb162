#include "internal/platform/http/pipeline.h"

#include <charconv>
#include <chrono>
#include <exception>
#include <mutex>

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

void AddDateHeader(std::multimap<std::string, std::string, HeaderLess>& headers) {
  if (headers.find(std::string_view("Date")) != headers.end()) return;
  // One formatting per second is enough.
  static std::mutex mu;
  static int64_t cached_second = -1;
  static std::string cached;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string value;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (now != cached_second) {
      cached = timefmt::FormatHTTPDate(timefmt::FromUnix(now));
      cached_second = now;
    }
    value = cached;
  }
  headers.emplace("Date", std::move(value));
}

int Pipeline::prepare(const AppState& app, RequestHead& head) {
  Result<Target> target = NormalizeTarget(head.target);
  if (!target.ok()) return 400;
  head.path = std::move(target->path);
  head.raw_query = std::move(target->raw_query);
  head.endpoint = app.tree.find(head.method, head.path, &head.param_values);
  head.body_limit = head.endpoint != nullptr && head.endpoint->body_limit != 0
                        ? head.endpoint->body_limit
                        : app.options.default_body_limit;
  if (head.content_length && *head.content_length > head.body_limit) return 413;
  return 0;
}

std::unique_ptr<Context> Pipeline::make_context(Exchange* exchange, RequestHead&& head) {
  return std::unique_ptr<Context>(new Context(exchange, std::move(head)));
}

void Pipeline::run_chain(const Chain& chain, std::size_t index) {
  if (index < chain.entered.size()) {
    if (chain.entered[index]) return;
    chain.entered[index] = true;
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

}  // namespace

void Pipeline::run(const AppState& app, Context& ctx) {
  const Endpoint* endpoint = ctx.endpoint_;
  Handler route_stage = [&app, endpoint](Context& c) {
    if (endpoint != nullptr) {
      std::vector<const Middleware*> items;
      items.reserve(app.app_middleware.size() + endpoint->middleware.size());
      for (const Middleware& m : app.app_middleware) items.push_back(&m);
      for (const Middleware& m : endpoint->middleware) items.push_back(&m);
      Chain chain{items.data(), items.size(), &endpoint->handler, &c,
                  std::vector<bool>(items.size() + 1, false)};
      run_chain(chain, 0);
      auto it = app.error_handlers.find(c.status_);
      if (it != app.error_handlers.end() && !c.body_written_ && !c.committed_) it->second(c);
      return;
    }
    c.set_status(404);
    auto it = app.error_handlers.find(404);
    if (it != app.error_handlers.end()) {
      it->second(c);
    } else {
      c.text(404, "404 page not found\n");
    }
  };
  try {
    std::vector<const Middleware*> items;
    items.reserve(app.filters.size());
    for (const Middleware& f : app.filters) items.push_back(&f);
    Chain chain{items.data(), items.size(), &route_stage, &ctx,
                std::vector<bool>(items.size() + 1, false)};
    run_chain(chain, 0);
  } catch (const std::exception& e) {
    Fault(ctx, e.what());
    recover(ctx);
  } catch (...) {
    Fault(ctx, "unknown exception");
    recover(ctx);
  }
  if (ctx.body_limit_hit_ && !ctx.committed_) {
    ctx.text(413, "413 Request Entity Too Large");
  }
  if (ctx.committed_) {
    if (ctx.streaming_) ctx.flush_stream();
    // A HEAD answer ends with its header: not even the last chunk follows.
    if (ctx.chunked_output_ && !ctx.send_failed_ && ctx.method_ != "HEAD") {
      if (ctx.exchange_->end_body()) {
        ctx.send_failed_ = true;
        ctx.close_after_ = true;
      }
    }
  }
}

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
  auto& headers = ctx.response_headers_;
  ResponseHead head;
  head.status = ctx.status_;
  head.headers = &headers;
  head.head_only = ctx.method_ == "HEAD";
  int s = ctx.status_;
  bool bodyless = s == 204 || s == 304 || (s >= 100 && s < 200);
  headers.erase(std::string("Transfer-Encoding"));
  if (bodyless) {
    ctx.body_.clear();
    headers.erase(std::string("Content-Length"));
    head.head_only = true;
  } else {
    auto cl = headers.find(std::string_view("Content-Length"));
    bool keep_declared = head.head_only && ctx.body_.empty() && cl != headers.end();
    if (keep_declared) {
      uint64_t n = 0;
      const std::string& v = cl->second;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      keep_declared = ec == std::errc() && p == v.data() + v.size() && !v.empty();
      if (keep_declared) head.content_length = n;
    }
    headers.erase(std::string("Content-Length"));
    if (!keep_declared) head.content_length = ctx.body_.size();
    if (!ctx.body_.empty() && headers.find(std::string_view("Content-Type")) == headers.end()) {
      headers.emplace("Content-Type", DetectContentType(ctx.body_));
    }
  }
  AddDateHeader(headers);
  head.close = !keep_alive || ctx.close_after_;
  return head;
}

std::string Pipeline::refusal_body(int status) {
  return std::to_string(status) + " " + std::string(StatusText(status));
}

}  // namespace nabix::http::detail
