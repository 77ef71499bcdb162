// The site operations' tools: exact-path redirect rules, small files served
// at the site root (verification files, an own robots.txt) and the bounded
// log of paths that ended "not found". Namespace nabix::sitetools (folder
// internal/sitetools). Start-up builds the one Service of the process; the
// tools controller (internal/web/controllers/admin/tools_controller.h)
// answers requests with it.
//
// Lookups, for every request the route table offers them:
//   - FindRootFile: an enabled root file whose name, lower-cased, is the
//     given name lower-cased; its content type trimmed, else
//     "text/plain; charset=utf-8".
//   - FindRedirect: the cleaned path ("//old/" is "/old"), compared exactly
//     and case-sensitively, is an enabled rule's source: its target and 301
//     or 302 as stored (anything else 301). "/" never matches. The rule's
//     hits go up by one in the background.
//   - RecordNotFound: a cleaned path that is not empty, not "/favicon.ico",
//     not under "/api/" and not beginning with "/admin" adds one hit to that
//     path's row (created with hits 1), keeping the latest referrer (first
//     500 bytes), user agent (first 250 bytes) and last_seen_at (UTC); the
//     path is cut to 500 bytes. Cuts may split a UTF-8 character.
// The lookups read two in-memory tables (redirects by source path, root
// files by lower-cased name). Each is rebuilt whole from the enabled rows and
// swapped in with one store of its pointer, at construction and after every
// save or delete below; rows written by other means take effect only then.
//
// Background writes (redirect hits, not-found rows) run on one worker with a
// queue of 1,024; a full queue drops the hit. The not-found log holds at most
// kMaxNotFoundRows rows: recording a new path into a full log first removes
// the row with the fewest hits, the oldest last_seen_at among those.
//
// Saving a redirect: source_path trimmed (empty: "源路径不能为空"), given one
// leading "/" and cleaned; target_url trimmed (empty: "目标地址不能为空") and
// stored as it is; a status other than 301 or 302 becomes 301. A target
// holding CR, LF or NUL is refused ("目标地址不能包含换行或空字符"). With an id,
// that row is updated (or created under that id when there is none): its
// created_at stays, and its hits and enabled stay unless the input sends them
// (a note is stored as sent). On create an absent `enabled` means true. A
// database failure (a second rule for the same source) comes back with its
// text and kind invalid.
//
// Saving a root file: one leading "/" dropped, then trimmed; the name must
// be 1 to 120 of [a-zA-Z0-9._-] followed by ".txt", ".html", ".htm" or
// ".xml" (lower case), else "文件名仅允许字母数字点横线，且扩展名必须为 .txt /
// .html / .htm / .xml". The content type is trimmed, else chosen by the
// extension; one holding CR, LF or NUL is refused ("内容类型不能包含换行或空字符").
// A row whose name equals the new one ignoring case is updated (name in its
// new case; an absent `enabled` keeps the stored one), whatever id the input
// carries; otherwise a row is inserted (absent `enabled` means true). An
// insert failure comes back with kind invalid, an update failure with none
// (internal), each with the database text.
//
// Refusals of the input have kind invalid and a message meant for the
// client as it is.
//
// Thread safety: every method may be called from any thread at once. The
// caches are swapped whole under a lock (reload_mu_ orders the refills); the
// database pair guards itself; the executor guards its queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/database/db.h"
#include "internal/models/models.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/executor/executor.h"
#include "internal/sitetools/maintenance.h"

namespace nabix::ai {
class Engine;
}  // namespace nabix::ai

namespace nabix::sitetools {

// Rows the not-found log keeps at most.
inline constexpr std::size_t kMaxNotFoundRows = 10000;

// Where a redirect rule sends a request.
struct Redirect {
  std::string target_url;
  int status = 301;  // 301 or 302
};

// A root file as it is served.
struct RootFile {
  std::string content_type;  // never empty
  std::string content;
};

// A redirect rule as the administration sends it; absent keys stay empty.
struct RedirectInput {
  int64_t id = 0;  // 0: a new rule
  std::string source_path, target_url, note;
  int64_t status_code = 0;
  std::optional<int64_t> hits;
  std::optional<bool> enabled;
};

// A root file as the administration sends it.
struct RootFileInput {
  std::string filename, content_type, content;
  std::optional<bool> enabled;
};

class Service {
 public:
  // Fills both caches. A blank `upload_dir` (white space only) becomes
  // "data/uploads"; another is kept as given. `db` must outlive the
  // service; call Shutdown before the database closes.
  Service(db::DB& db, std::string db_path, std::string upload_dir);
  // Shutdown with a deadline of now: queued writes are dropped.
  ~Service();

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  db::DB& db;
  const std::string db_path;
  const std::string upload_dir;
  // Set once by start-up before serving; may stay null.
  ai::Engine* ai_eng = nullptr;
  // The index rebuilds of the tools: one at a time.
  PostIndexRebuilds post_index_rebuilds;

  // Rebuild one cache from the enabled rows (read pool). A failed read
  // leaves the cache as it was.
  void ReloadRedirectCache();
  void ReloadRootFileCache();

  // The lookups described above.
  std::optional<RootFile> FindRootFile(std::string_view name) const;
  std::optional<Redirect> FindRedirect(std::string_view request_path);
  void RecordNotFound(std::string_view request_path, std::string_view referer,
                      std::string_view user_agent);

  // Redirect rules, newest id first.
  Result<std::vector<models::RedirectRule>> ListRedirects();
  Result<models::RedirectRule> SaveRedirect(RedirectInput in);
  // Deletes the rule (a missing one is no failure) and reloads the cache.
  void DeleteRedirect(int64_t id);
  // The top 100 by hits, then latest seen.
  Result<std::vector<models::NotFoundLog>> ListNotFoundLogs();
  void ClearNotFoundLogs();
  // Root files by name ascending.
  Result<std::vector<models::SiteRootFile>> ListRootFiles();
  Result<models::SiteRootFile> SaveRootFile(RootFileInput in);
  // Deletes the file (a missing one is no failure) and reloads the cache.
  void DeleteRootFile(int64_t id);

  // Stops taking background writes, runs the queued ones until `allowance`
  // has passed and drops the rest; an error says how many were dropped.
  // Later calls return at once.
  Error Shutdown(ctx::Clock::duration allowance);

 private:
  using RedirectMap = std::unordered_map<std::string, models::RedirectRule>;
  using RootFileMap = std::unordered_map<std::string, models::SiteRootFile>;

  // A table and the number of its last store. Written by the Reload calls;
  // the lookups keep a per-thread copy of the pointer and load the table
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

}  // namespace nabix::sitetools
