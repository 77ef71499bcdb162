/*
 * Answers redirect and root-file lookups from tables in memory, and keeps the rows behind them in
 * the database. A save or delete writes first and then reloads: the enabled rows are read into a
 * new table, the table is stored, and only then does its generation number change, which tells
 * Current on each thread to fetch it. Redirect hits and not-found paths become tasks on writes_,
 * so lookups run no SQL on the request's thread. The saves normalise names and paths to the same
 * form the lookups compute, since the tables are searched by exact key.
 */
#include "internal/sitetools/sitetools.h"

#include <array>
#include <utility>

#include "internal/database/mapper.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::sitetools {
namespace {

// The extensions named here must stay in step with the list in ValidRootFileName, because this
// text is all the client learns about a refused name.
constexpr std::string_view kMsgRootFileName =
    "文件名仅允许字母数字点横线，且扩展名必须为 .txt / .html / .htm / .xml";
// Used twice: when a save picks a type for a ".txt" file, and when a lookup meets a row whose
// stored type is blank.
constexpr std::string_view kDefaultRootFileType = "text/plain; charset=utf-8";

// The cut path is also the row's key, so two long paths that agree in their first 500 bytes share
// one row and one hit count.
constexpr std::size_t kMaxLoggedPath = 500;
constexpr std::size_t kMaxLoggedReferer = 500;
constexpr std::size_t kMaxLoggedUserAgent = 250;
constexpr std::size_t kMaxRootFileStem = 120;

// Every store of a cache table takes the next number, so a thread's copy is
// never mistaken for another table, of this service or another.
std::atomic<uint64_t> next_generation{1};

Error Refused(std::string_view message) {
  return errors::New(errors::Kind::kInvalid, std::string(message));
}

// substr clamps the length, so a shorter string comes back whole. The result owns its bytes, which
// queued tasks need because they can run after the request's views are gone.
std::string CutBytes(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

// Plain ASCII ranges rather than isalnum, so the locale plays no part and bytes of multi-byte
// characters are refused. SaveRootFile's LOWER comparison relies on this.
bool RootFileStemChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// ^[a-zA-Z0-9._-]{1,120}\.(txt|html|htm|xml)$
bool ValidRootFileName(std::string_view name) {
  for (std::string_view ext : {".txt", ".html", ".htm", ".xml"}) {
    if (!name.ends_with(ext)) continue;
    std::string_view stem = name.substr(0, name.size() - ext.size());
    // The stem may itself hold dots: "a.b.txt" passes with the stem "a.b", while ".txt" leaves an
    // empty stem and fails. The limit counts the stem alone, so the longest accepted name is 125
    // bytes, with ".html".
    if (stem.empty() || stem.size() > kMaxRootFileStem) continue;
    bool ok = true;
    for (char c : stem) ok = ok && RootFileStemChar(c);
    if (ok) return true;
  }
  return false;
}

std::string RootFileTypeFor(std::string_view name) {
  const std::string lower = text::ToLower(name);
  if (lower.ends_with(".html") || lower.ends_with(".htm")) return "text/html; charset=utf-8";
  if (lower.ends_with(".xml")) return "application/xml; charset=utf-8";
  return std::string(kDefaultRootFileType);
}

// One statement per step, in one transaction, so that a clear between them
// cannot leave the log above its bound. The eviction index serves the
// ORDER BY (hits, last_seen_at, then the row id).
Error RecordMiss(db::DB& db, const std::string& path, const std::string& referer,
                 const std::string& user_agent, const timefmt::Time& seen) {
  return db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    // Makes room for one new row. With 10,000 rows and an unknown path the limit is 10,000 - 9,999
    // = 1, so one row goes; with 9,999 rows it is 0 and none goes. A path already logged fails the
    // NOT EXISTS test, so nothing is removed for it. The max(..., 0) matters because SQLite reads
    // a negative LIMIT as no limit, which would empty a log that is not yet full.
    auto evicted = tx.Exec(
        "DELETE FROM not_found_logs WHERE NOT EXISTS "
        "(SELECT 1 FROM not_found_logs WHERE path = ?) AND id IN "
        "(SELECT id FROM not_found_logs ORDER BY hits ASC, last_seen_at ASC, id ASC "
        "LIMIT max((SELECT COUNT(*) FROM not_found_logs) - ?, 0))",
        path, static_cast<int64_t>(kMaxNotFoundRows) - 1);
    if (!evicted.ok()) return evicted.error();
    // Runs after the eviction, since a new row with a single hit could otherwise be the one
    // evicted. A known path keeps its created_at; the conflict branch needs a unique index on
    // path.
    auto upserted = tx.Exec(
        "INSERT INTO not_found_logs (path, referer, user_agent, hits, last_seen_at, created_at) "
        "VALUES (?, ?, ?, 1, ?, ?) ON CONFLICT(path) DO UPDATE SET hits = hits + 1, "
        "referer = excluded.referer, user_agent = excluded.user_agent, "
        "last_seen_at = excluded.last_seen_at",
        path, referer, user_agent, seen, seen);
    return upserted.ok() ? Error{} : upserted.error();
  });
}

}  // namespace

Service::Service(db::DB& db_pair, std::string db_file, std::string uploads)
    : db(db_pair),
      db_path(std::move(db_file)),
      upload_dir(text::TrimSpace(uploads).empty() ? std::string("data/uploads")
                                                  : std::move(uploads)),
      writes_(
          {.log_prefix = "[Tools]", .workers = 1, .queue_capacity = 1024, .thread_name = "tools"}) {
  // The reloads wait for the constructor's body, when all members exist. If a read fails here, the
  // table stays the empty one it began with and lookups find nothing until a later reload
  // succeeds.
  ReloadRedirectCache();
  ReloadRootFileCache();
}

// Each thread holds one copy per Map type, shared by all Service objects, which is why generation
// numbers must be unique across them. The returned reference is good only until this thread next
// calls Current for the same type, as that call may release the last owner of the old table.
template <typename Map>
const Map& Service::Current(const Published<Map>& published) {
  struct Held {
    uint64_t generation = 0;
    std::shared_ptr<const Map> table;
  };
  thread_local Held held;
  // The number is read before the table. If a refill lands between the two, a newer table is kept
  // under an older number and the next call just loads again; the other order could pin an old
  // table under the new number.
  const uint64_t generation = published.generation.load(std::memory_order_acquire);
  // The null test covers a thread's first call when no reload has succeeded yet: both numbers are
  // then 0 and would look up to date.
  if (held.generation != generation || !held.table) {
    held.table = published.Load();
    held.generation = generation;
  }
  return *held.table;
}

// Queued tasks capture this, so the worker has to stop before any member is destroyed. A
// destructor has no way to return the error, hence the cast.
Service::~Service() { (void)writes_.Shutdown(ctx::Clock::duration::zero()); }

Error Service::Shutdown(ctx::Clock::duration allowance) { return writes_.Shutdown(allowance); }

void Service::ReloadRedirectCache() {
  std::lock_guard lock(reload_mu_);
  auto rows = db::From<models::RedirectRule>(db.ReadDB()).Where("enabled = ?", true).Find();
  if (!rows.ok()) return;
  auto next = std::make_shared<RedirectMap>();
  for (models::RedirectRule& r : *rows) {
    // The key is copied out before the rule is moved into the table, because the move may leave
    // source_path empty.
    std::string key = r.source_path;
    next->insert_or_assign(std::move(key), std::move(r));
  }
  // Table first, number second: a thread that sees the new number with its acquire load is then
  // certain to load this table or a later one. Reversed, it could fetch the old table and keep it
  // as current.
  redirects_.Store(std::move(next));
  redirects_.generation.store(next_generation.fetch_add(1), std::memory_order_release);
}

void Service::ReloadRootFileCache() {
  std::lock_guard lock(reload_mu_);
  auto rows = db::From<models::SiteRootFile>(db.ReadDB()).Where("enabled = ?", true).Find();
  if (!rows.ok()) return;
  auto next = std::make_shared<RootFileMap>();
  for (models::SiteRootFile& f : *rows) {
    // Lower-cased here and again in FindRootFile, so "Robots.txt" and "robots.txt" are one key.
    // Should two rows differ only in case, the one read later wins.
    std::string key = text::ToLower(f.filename);
    next->insert_or_assign(std::move(key), std::move(f));
  }
  root_files_.Store(std::move(next));
  root_files_.generation.store(next_generation.fetch_add(1), std::memory_order_release);
}

std::optional<RootFile> Service::FindRootFile(std::string_view name) const {
  const RootFileMap& files = Current(root_files_);
  // Spares the lower-casing and its allocation when no file is enabled.
  if (files.empty()) return std::nullopt;
  auto it = files.find(text::ToLower(name));
  if (it == files.end()) return std::nullopt;
  std::string type = text::TrimSpace(it->second.content_type);
  if (type.empty()) type = kDefaultRootFileType;
  // Content is copied, so the caller's result stays valid after the table is replaced.
  return RootFile{.content_type = std::move(type), .content = it->second.content};
}

std::optional<Redirect> Service::FindRedirect(std::string_view request_path) {
  const RedirectMap& rules = Current(redirects_);
  if (rules.empty()) return std::nullopt;
  // "/" and "//" clean to "/", which is never redirected.
  const std::string path = text::CleanPath(request_path);
  if (path == "/" || path == ".") return std::nullopt;
  auto it = rules.find(path);
  if (it == rules.end()) return std::nullopt;
  const models::RedirectRule& rule = it->second;
  // The task gets the id by value, as the rule may be gone from memory by the time it runs. Its
  // UPDATE adds to the stored count and matches no row if the rule was deleted meanwhile.
  const int64_t id = rule.id;
  // A full queue drops the hit rather than hold the request.
  (void)writes_.Submit([this, id] {
    (void)db.WriteDB().Exec("UPDATE redirect_rules SET hits = hits + 1 WHERE id = ?", id);
  });
  return Redirect{.target_url = rule.target_url, .status = rule.status_code == 302 ? 302 : 301};
}

void Service::RecordNotFound(std::string_view request_path, std::string_view referer,
                             std::string_view user_agent) {
  const std::string path = text::CleanPath(request_path);
  // The prefixes differ in reach: "/admin" also leaves out "/administrator", while "/api/" leaves
  // out "/api/x" but not "/api" itself. The tests see the whole cleaned path; cutting comes after.
  if (path.empty() || path == "/favicon.ico" || path.starts_with("/api/") ||
      path.starts_with("/admin")) {
    return;
  }
  (void)writes_.Submit(
      [this, path = CutBytes(path, kMaxLoggedPath), referer = CutBytes(referer, kMaxLoggedReferer),
       user_agent = CutBytes(user_agent, kMaxLoggedUserAgent),
       seen = timefmt::NowUTC()] { (void)RecordMiss(db, path, referer, user_agent, seen); });
}

Result<std::vector<models::RedirectRule>> Service::ListRedirects() {
  return db::From<models::RedirectRule>(db.ReadDB()).Order("id DESC").Find();
}

Result<models::RedirectRule> Service::SaveRedirect(RedirectInput in) {
  // The order counts: " old/ " is trimmed to "old/", becomes "/old/" and is cleaned to "/old", the
  // form FindRedirect looks up. A source stored in another form would never match.
  std::string source = text::TrimSpace(in.source_path);
  if (source.empty()) return Refused("源路径不能为空");
  if (!source.starts_with('/')) source.insert(source.begin(), '/');
  source = text::CleanPath(source);
  std::string target = text::TrimSpace(in.target_url);
  if (target.empty()) return Refused("目标地址不能为空");
  if (text::HasLineBreakOrNUL(target)) return Refused("目标地址不能包含换行或空字符");
  // An input that sends no status carries 0 and so becomes 301.
  const int64_t status = in.status_code == 302 ? 302 : 301;

  models::RedirectRule rule;
  // Read and written in one transaction: a hit the writer counted between
  // the two would otherwise be overwritten with the hits read.
  Error err = db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    // Tells an update from an insert at the end of the transaction; it stays false for id 0 and
    // for an id that has no row.
    bool stored = false;
    if (in.id != 0) {
      Result<models::RedirectRule> loaded = db::FindByID<models::RedirectRule>(tx, in.id);
      if (loaded.ok()) {
        rule = std::move(*loaded);
        stored = true;
      } else if (loaded.error().kind() == errors::Kind::kNotFound) {
        rule.id = in.id;
      } else {
        return loaded.error();
      }
    }
    // The strings are moved out of the captured input, so this body is good for a single run.
    rule.source_path = std::move(source);
    rule.target_url = std::move(target);
    rule.status_code = status;
    rule.note = std::move(in.note);
    if (in.hits) rule.hits = *in.hits;
    if (in.enabled) rule.enabled = *in.enabled;
    return stored ? db::Save(tx, rule) : db::Create(tx, rule);
  });
  if (err) return errors::WithKind(errors::Kind::kInvalid, err);
  // Comes after the transaction, because the reload reads through the read pool and must find the
  // committed row.
  ReloadRedirectCache();
  return rule;
}

void Service::DeleteRedirect(int64_t id) {
  (void)db::DeleteByID<models::RedirectRule>(db.WriteDB(), id);
  ReloadRedirectCache();
}

Result<std::vector<models::NotFoundLog>> Service::ListNotFoundLogs() {
  return db::From<models::NotFoundLog>(db.ReadDB())
      .Order("hits DESC")
      .Order("last_seen_at DESC")
      .Limit(100)
      .Find();
}

// Misses still waiting in the queue are not touched, so their paths can reappear with fresh counts
// right after a clear.
void Service::ClearNotFoundLogs() { (void)db.WriteDB().Exec("DELETE FROM not_found_logs"); }

Result<std::vector<models::SiteRootFile>> Service::ListRootFiles() {
  return db::From<models::SiteRootFile>(db.ReadDB()).Order("filename ASC").Find();
}

Result<models::SiteRootFile> Service::SaveRootFile(RootFileInput in) {
  std::string_view raw = in.filename;
  // Only a slash in the very first position is dropped, before trimming. "/robots.txt" is
  // accepted, but " /robots.txt" and "//robots.txt" still hold a slash when checked and are
  // refused.
  if (raw.starts_with('/')) raw.remove_prefix(1);
  std::string name = text::TrimSpace(raw);
  if (!ValidRootFileName(name)) return Refused(kMsgRootFileName);
  std::string type = text::TrimSpace(in.content_type);
  if (text::HasLineBreakOrNUL(type)) return Refused("内容类型不能包含换行或空字符");
  if (type.empty()) type = RootFileTypeFor(name);

  // Names are ASCII (the rule above), so SQLite's LOWER compares them fully.
  // The lookup and the write share one transaction, so that two saves of one
  // name in two cases cannot both insert.
  models::SiteRootFile file;
  // Also read after the transaction to choose the error's kind. A failed lookup leaves it false
  // and so reports as internal.
  bool inserting = false;
  Error err = db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    Result<models::SiteRootFile> existing =
        db::From<models::SiteRootFile>(tx).Where("LOWER(filename) = LOWER(?)", name).First();
    if (existing.ok()) {
      file = std::move(*existing);
      if (in.enabled) file.enabled = *in.enabled;
    } else if (existing.error().kind() == errors::Kind::kNotFound) {
      file.enabled = in.enabled.value_or(true);
      inserting = true;
    } else {
      return existing.error();
    }
    file.filename = std::move(name);
    file.content_type = std::move(type);
    file.content = std::move(in.content);
    return inserting ? db::Create(tx, file) : db::Save(tx, file);
  });
  if (err) {
    return inserting ? errors::WithKind(errors::Kind::kInvalid, err)
                     : errors::WithKind(errors::Kind::kInternal, err);
  }
  ReloadRootFileCache();
  return file;
}

void Service::DeleteRootFile(int64_t id) {
  (void)db::DeleteByID<models::SiteRootFile>(db.WriteDB(), id);
  ReloadRootFileCache();
}

}  // namespace nabix::sitetools
