// Route registration: methods, path templates, groups and route middleware.
//
// Path templates are split at "/" into segments; each segment is one of
//   - static text ("posts"), matched exactly (after the path was decoded);
//   - {name} or {name:string}: one non-empty segment;
//   - {name:uint}: one segment of decimal digits whose value fits in uint64;
//   - {name:path}: the rest of the path, one or more segments (not empty),
//     slashes included; allowed only as the last segment, so "/uploads" is
//     registered apart from "/uploads/{file:path}".
// "/feed" and "/feed/" are different routes.
//
// Matching goes segment by segment, trying static, then uint, then string,
// then path, depth first with backtracking; the first complete match that has
// a handler for the request's method wins. A HEAD request also takes a GET
// handler when the route has no HEAD handler. No match gives 404 (never
// 405): the application's 404 handler answers.
//
// Middleware order for a matched route: the application's use() middleware
// (in registration order), then each enclosing group's middleware from the
// outermost in, then the route's own, then the handler. Group middleware is
// attached to the routes registered through that group, never to the prefix:
// a path under the prefix that matches no route of the group does not run it.
//
// Where a chain runs. By default on a worker thread, where it may block. A
// route marked non_blocking() (or whose inline_when() predicate agrees for a
// request) runs its chain on the I/O thread that read the request, with no
// hand-off, provided every filter and use() middleware was registered as
// Blocking::kNever. Such a chain must never wait: no database, no locks held
// for long, no network, no sleeping, no large files read whole. Its answer
// (buffered, streamed or a file) is queued and leaves after the chain
// returns. The health check, static files, embedded trees, cache hits,
// redirects and the CORS preflight are the routes meant for it, and a
// compute() route whose predicate finds that this request's work is CPU
// and local reads with nothing to wait for (a public page: its read scope
// and no plugin hook). An error
// handler (App::on_error) that such a chain reaches runs inline too, so a
// route that can end in a blocking error handler should use inline_when()
// to run inline only when it will not.
//
// Registration is not thread-safe and must be finished before the server
// starts; the route set is fixed while it serves. A malformed template, or
// {name:path} before the last segment, is a programming error: it logs a
// "Fatal:" line and ends the process.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/context.h"

namespace nabix::http {

// Whether a filter or middleware may block (see the file comment).
enum class Blocking { kMay, kNever };

// The nine methods a route can be registered for.
enum class Method { kGet, kHead, kPost, kPut, kPatch, kDelete, kOptions, kConnect, kTrace };
inline constexpr std::size_t kMethodCount = 9;

// "GET" for kGet, and so on.
std::string_view MethodName(Method m);
// The method for an upper-case name; nullopt for any other text.
std::optional<Method> ParseMethod(std::string_view name);

namespace detail {
struct AppState;
struct Endpoint;
}  // namespace detail

struct DirOptions;       // files.h
struct EmbeddedOptions;  // embed.h
class EmbeddedTree;      // embed.h

// Adjusts routes just registered. Cheap to copy; valid while the App lives.
class RouteRef {
 public:
  // The largest request body the route accepts, in bytes; beyond it the
  // server answers 413 (at once when Content-Length says so, before any
  // "100 Continue"). Default: ServerOptions::default_body_limit.
  RouteRef& body_limit(std::size_t bytes);
  // Answers a body over the limit with `status`, `content_type` and `body`
  // instead of the plain-text 413, in the same ways (at once for a declared
  // length, after reading for a chunked one; the connection then closes).
  RouteRef& body_limit_answer(int status, std::string content_type, std::string body);
  // The route's chain (group and route middleware and the handler) never
  // blocks: it runs on the I/O thread (see the file comment).
  RouteRef& non_blocking();
  // Asks `predicate` for each request, on the I/O thread, before any filter
  // runs, whether the chain may run there this time. The predicate must not
  // block; it may keep what it found in the context's values (a cache entry,
  // an open file) for the handler to use. When it answers false, the chain
  // runs on a worker, with whatever values it set.
  RouteRef& inline_when(std::function<bool(Context&)> predicate);
  // The route's chain mostly computes (a page rendered from the database):
  // off the I/O thread it runs on the compute threads rather than on the
  // workers. It may read local files and the database; what can wait long
  // (the network, a sign-in's hash) belongs on the workers.
  RouteRef& compute();
  // Gives the route `mark` (context.h), which its middleware can test with
  // Context::route_has. `mark` must outlive the App.
  RouteRef& mark(const RouteMark& mark);

 private:
  friend class Routes;
  std::vector<detail::Endpoint*> endpoints_;
};

class Group;

// The registration surface shared by the App and its groups.
class Routes {
 public:
  RouteRef get(std::string_view path, Handler h) { return handle(Method::kGet, path, {}, h); }
  RouteRef get(std::string_view path, std::vector<Middleware> mw, Handler h) {
    return handle(Method::kGet, path, std::move(mw), h);
  }
  RouteRef head(std::string_view path, Handler h) { return handle(Method::kHead, path, {}, h); }
  RouteRef head(std::string_view path, std::vector<Middleware> mw, Handler h) {
    return handle(Method::kHead, path, std::move(mw), h);
  }
  RouteRef post(std::string_view path, Handler h) { return handle(Method::kPost, path, {}, h); }
  RouteRef post(std::string_view path, std::vector<Middleware> mw, Handler h) {
    return handle(Method::kPost, path, std::move(mw), h);
  }
  RouteRef put(std::string_view path, Handler h) { return handle(Method::kPut, path, {}, h); }
  RouteRef put(std::string_view path, std::vector<Middleware> mw, Handler h) {
    return handle(Method::kPut, path, std::move(mw), h);
  }
  RouteRef patch(std::string_view path, Handler h) { return handle(Method::kPatch, path, {}, h); }
  RouteRef patch(std::string_view path, std::vector<Middleware> mw, Handler h) {
    return handle(Method::kPatch, path, std::move(mw), h);
  }
  RouteRef del(std::string_view path, Handler h) { return handle(Method::kDelete, path, {}, h); }
  RouteRef del(std::string_view path, std::vector<Middleware> mw, Handler h) {
    return handle(Method::kDelete, path, std::move(mw), h);
  }
  RouteRef options(std::string_view path, Handler h) {
    return handle(Method::kOptions, path, {}, h);
  }
  RouteRef options(std::string_view path, std::vector<Middleware> mw, Handler h) {
    return handle(Method::kOptions, path, std::move(mw), h);
  }
  // All nine methods, one route each.
  RouteRef any(std::string_view path, Handler h) { return any(path, {}, std::move(h)); }
  RouteRef any(std::string_view path, std::vector<Middleware> mw, Handler h);

  // One method. A second registration of the same method and template
  // replaces the first (and logs a warning).
  RouteRef handle(Method method, std::string_view path, std::vector<Middleware> mw, Handler h);

  // Serves the folder `root` on disk (files.h) for GET and HEAD at `path`,
  // `path` + "/" and every path below it: `root` is opened once here (or at
  // the first request, if it does not exist yet) and the path below is
  // opened with text::OpenBeneath (symbolic links that lead out of `root`
  // are not followed); a folder answers its index file; no listings.
  // Whatever cannot be served answers 404 without a body. A request for a
  // file that is there runs on the I/O thread (see the file comment), so
  // group middleware above these routes and the decorate callback must not
  // block; a miss runs on a worker.
  void serve_dir(std::string_view path, std::string root);
  void serve_dir(std::string_view path, std::string root, const DirOptions& options);

  // Serves an embedded tree (embed.h) for GET and HEAD at `path`, `path` +
  // "/" and every path below it: an exact file answers its bytes with the
  // type of its extension; the prefix, a folder and (with spa_fallback) any
  // missing path answer the index file with status 200; no listings. A
  // compressible file of 256 bytes or more goes out gzip-compressed to a
  // client that accepts it, with "Vary: Accept-Encoding"; it is compressed
  // once, on the first such request (on a worker), and kept. The tree's
  // table is copied; the bytes must live as long as the App (those of
  // generated trees live forever).
  void serve_embedded(std::string_view path, const EmbeddedTree& tree);
  void serve_embedded(std::string_view path, const EmbeddedTree& tree,
                      const EmbeddedOptions& options);

  // A group under `prefix` ("/api/admin"); its routes get `middleware` after
  // the middleware of this group. A route "/" of a group answers at the
  // prefix itself and at the prefix followed by "/". Groups nest.
  Group group(std::string_view prefix, std::vector<Middleware> middleware = {});

 protected:
  Routes(std::shared_ptr<detail::AppState> state, std::string prefix,
         std::vector<Middleware> middleware);
  ~Routes() = default;
  Routes(const Routes&) = default;
  Routes& operator=(const Routes&) = default;

  std::shared_ptr<detail::AppState> state_;

 private:
  std::string prefix_;  // without a trailing "/"; "" at the root
  std::vector<Middleware> middleware_;
};

// A set of routes under a common prefix with common middleware. Cheap to
// copy; registers into the App it came from, which must outlive it.
class Group : public Routes {
 public:
  Group(const Group&) = default;
  Group& operator=(const Group&) = default;

 private:
  friend class Routes;
  Group(std::shared_ptr<detail::AppState> state, std::string prefix,
        std::vector<Middleware> middleware)
      : Routes(std::move(state), std::move(prefix), std::move(middleware)) {}
};

}  // namespace nabix::http
