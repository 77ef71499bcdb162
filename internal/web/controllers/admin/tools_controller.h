// The site operations' tools: exact-path redirect rules, small files served
// at the site root (verification files, an own robots.txt) and the bounded
// log of paths that ended "not found", with the administration endpoints
// that edit them. Namespace nabix::admin (folder
// internal/web/controllers/admin).
//
// Request hooks, called before routing and by the status-404 handler:
//   - ServeSiteRootFile: "/<name>" (one segment) whose name, lower-cased, is
//     an enabled root file: 200 with its content type (trimmed, else
//     "text/plain; charset=utf-8"), "Cache-Control: public, max-age=300",
//     "X-Content-Type-Options: nosniff" (the content is the administrators',
//     served in the site's origin) and its content; `decorate` then adds the
//     headers that depend on the type, as for custom endpoints.
//   - MatchRedirect: the cleaned path ("//old/" is "/old"), compared exactly
//     and case-sensitively, is an enabled rule's source: a redirect to its
//     target with 301 or 302 as stored (anything else 301); the query is not
//     carried over. The rule's hits go up by one in the background.
//   - RecordNotFound: a GET whose cleaned path is not "/favicon.ico", not
//     under "/api/" and not beginning with "/admin" adds one hit to that
//     path's row (created with hits 1), keeping the latest referrer (first
//     500 bytes), user agent (first 250 bytes) and last_seen_at (UTC); the
//     path is cut to 500 bytes. Cuts may split a UTF-8 character. Never
//     writes to the response; a request is recorded at most once, however
//     many callers see it.
// The hooks read two in-memory tables (redirects by source path, root files
// by lower-cased name). Each is rebuilt whole from the enabled rows and
// swapped in with one store of its pointer, at construction and after every
// save or delete through the endpoints below; rows written by other means
// take effect only then.
//
// Background writes (redirect hits, not-found rows) run on one worker with a
// queue of 1,024; a full queue drops the hit. The not-found log holds at most
// kMaxNotFoundRows rows: recording a new path into a full log first removes
// the row with the fewest hits, the oldest last_seen_at among those.
//
// On the "/api/admin" group, each behind RequireRole({"admin"}):
//   GET    /tools/redirects             {"code":0,"data":[rule…]} newest id first
//   POST   /tools/redirects             {"code":0,"data":rule}
//   DELETE /tools/redirects/{id:uint}   {"code":0,"message":"deleted"}
//   GET    /tools/not-found-logs        the top 100 by hits, then latest seen
//   DELETE /tools/not-found-logs        {"code":0,"message":"cleared"}
//   GET    /tools/root-files            by filename ascending
//   POST   /tools/root-files            {"code":0,"data":file}
//   DELETE /tools/root-files/{id:uint}  {"code":0,"message":"deleted"}
// A list whose read fails answers "data": null. A body that is not a JSON
// object (or holds a value of the wrong type) is 400 "Invalid JSON payload".
//
// Saving a redirect: source_path trimmed (empty: 400 "源路径不能为空"),
// given one leading "/" and cleaned; target_url trimmed (empty: 400
// "目标地址不能为空") and stored as it is; a status other than 301 or 302
// becomes 301. A target holding CR, LF or NUL is refused with 400
// "目标地址不能包含换行或空字符". With an id, that row is updated (or created
// under that id): its created_at stays, and its hits and enabled stay
// unless the body sends them (a note is stored as sent). On create an
// absent "enabled" means true. A
// database failure (a second rule for the same source) is 400 with its text.
//
// Saving a root file: one leading "/" dropped, then trimmed; the name must
// be 1 to 120 of [a-zA-Z0-9._-] followed by ".txt", ".html", ".htm" or
// ".xml" (lower case), else 400 "文件名仅允许字母数字点横线，且扩展名必须为
// .txt / .html / .htm / .xml". The content type is trimmed, else chosen by
// the extension; one holding CR, LF or NUL is 400 "内容类型不能包含换行或空字符".
// A row whose name equals the new one ignoring case is updated (name in its
// new case; an absent "enabled" keeps the stored one), whatever id the body
// carries; otherwise a row is inserted
// (absent "enabled" means true). Insert failure 400, update failure 500,
// each with the database text.
//
// Thread safety: every method may be called from any thread at once. The
// caches are swapped whole under a lock (reload_mu_ orders the refills); the
// database pair guards itself; the executor guards its queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/database/db.h"
#include "internal/models/models.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/executor/executor.h"
#include "internal/platform/http/router.h"

namespace nabix::ai {
class Engine;
}  // namespace nabix::ai

namespace nabix::admin {

// Rows the not-found log keeps at most.
inline constexpr std::size_t kMaxNotFoundRows = 10000;

class ToolsController {
 public:
  // Fills both caches. A blank `upload_dir` (white space only) becomes
  // "data/uploads"; another is kept as given. `db` must outlive the
  // controller; call Shutdown before the database closes.
  ToolsController(db::DB& db, std::string db_path, std::string upload_dir);
  // Shutdown with a deadline of now: queued writes are dropped.
  ~ToolsController();

  ToolsController(const ToolsController&) = delete;
  ToolsController& operator=(const ToolsController&) = delete;

  db::DB& db;
  const std::string db_path;
  const std::string upload_dir;
  // Set once by start-up before serving; may stay null.
  ai::Engine* ai_eng = nullptr;

  // Rebuild one cache from the enabled rows (read pool). A failed read
  // leaves the cache as it was.
  void ReloadRedirectCache();
  void ReloadRootFileCache();

  // Called with a root file's content type before its answer goes out, to
  // add headers that depend on it (the route table adds the sandbox policy of
  // active content); may be empty.
  using Decorate = std::function<void(http::Context&, std::string_view content_type)>;

  // True when the hook has answered the request (see the file comment).
  bool ServeSiteRootFile(http::Context& ctx, const Decorate& decorate) const;
  bool MatchRedirect(http::Context& ctx);
  void RecordNotFound(http::Context& ctx);

  void ListRedirects(http::Context& ctx);
  void SaveRedirect(http::Context& ctx);
  void DeleteRedirect(http::Context& ctx);
  void ListNotFoundLogs(http::Context& ctx);
  void ClearNotFoundLogs(http::Context& ctx);
  void ListRootFiles(http::Context& ctx);
  void SaveRootFile(http::Context& ctx);
  void DeleteRootFile(http::Context& ctx);

  // Stops taking background writes, runs the queued ones until `allowance`
  // has passed and drops the rest; an error says how many were dropped.
  // Later calls return at once.
  Error Shutdown(ctx::Clock::duration allowance);

 private:
  using RedirectMap = std::unordered_map<std::string, models::RedirectRule>;
  using RootFileMap = std::unordered_map<std::string, models::SiteRootFile>;

  // A table and the number of its last store. Written by the Reload calls;
  // the hooks keep a per-thread copy of the pointer and load the table
  // again only when the number changed, so that busy I/O threads do not
  // share a reference count. Numbers are unique in the process.
  // The pointer sits behind a mutex rather than in a std::atomic<shared_ptr>:
  // libstdc++ 12 ends that type's load with a relaxed unlock, which does not
  // order the read of the pointer before the next store. The mutex is taken
  // only by a refill and by a thread whose copy is out of date.
  template <typename Map>
  struct Published {
    std::shared_ptr<const Map> Load() const {
      std::lock_guard lock(mu);
      return table;
    }
    void Store(std::shared_ptr<const Map> next) {
      std::lock_guard lock(mu);
      table = std::move(next);
    }

    mutable std::mutex mu;
    std::shared_ptr<const Map> table = std::make_shared<const Map>();  // guarded by mu
    std::atomic<uint64_t> generation{0};
  };
  template <typename Map>
  static const Map& Current(const Published<Map>& published);

  Published<RedirectMap> redirects_;
  Published<RootFileMap> root_files_;
  // Held across a refill's read and swap, so that a slower refill never
  // stores an older table over a newer one.
  std::mutex reload_mu_;
  // Last member: its workers stop before the rest goes.
  executor::Executor writes_;
};

// NewToolsController: the controller over `db`, caches filled.
std::unique_ptr<ToolsController> NewToolsController(db::DB& db, std::string db_path,
                                                    std::string upload_dir);

// The before-routing filter: a GET or HEAD whose path begins with none of
// "/api/", "/admin", "/uploads/", "/themes/" and "/plugins/" is offered to
// ServeSiteRootFile (with `decorate`), then MatchRedirect; the first that
// answers ends the request. A request that the rest of the chain answers with 404 goes to
// RecordNotFound: the public site answers most misses itself, so the 404
// handler never sees them. Never blocks.
http::Middleware SiteRootFileAndRedirectFilter(ToolsController& tools,
                                               ToolsController::Decorate decorate);

// Registers the eight routes above on `admin`, behind RequireRole({"admin"}).
// `tools` must outlive the serving of the routes.
void RegisterToolsRoutes(http::Routes& admin, ToolsController& tools);

}  // namespace nabix::admin
