#include "internal/web/controllers/admin/tools_controller.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/platform/http/bind.h"
#include "internal/platform/http/context.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/reply.h"

namespace nabix::admin {
namespace {

using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;

constexpr std::string_view kMsgInvalidJSON = "Invalid JSON payload";
constexpr std::string_view kMsgRootFileName =
    "文件名仅允许字母数字点横线，且扩展名必须为 .txt / .html / .htm / .xml";
constexpr std::string_view kDefaultRootFileType = "text/plain; charset=utf-8";
constexpr std::string_view kRootFileCacheControl = "public, max-age=300";

constexpr std::size_t kMaxLoggedPath = 500;
constexpr std::size_t kMaxLoggedReferer = 500;
constexpr std::size_t kMaxLoggedUserAgent = 250;
constexpr std::size_t kMaxRootFileStem = 120;

// Paths the site-root-file and redirect filter leaves to routing. "/admin"
// has no slash, so "/administrator" is left alone too.
constexpr std::array<std::string_view, 5> kFilterSkips = {"/api/", "/admin", "/uploads/",
                                                          "/themes/", "/plugins/"};

// Every store of a cache table takes the next number, so a thread's copy is
// never mistaken for another table, of this controller or another.
std::atomic<uint64_t> next_generation{1};

// Set once a request's miss went to the writer.
constexpr http::Key<bool> kMissRecorded{"not_found_recorded"};

std::string CutBytes(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

bool RootFileStemChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// ^[a-zA-Z0-9._-]{1,120}\.(txt|html|htm|xml)$
bool ValidRootFileName(std::string_view name) {
  for (std::string_view ext : {".txt", ".html", ".htm", ".xml"}) {
    if (!name.ends_with(ext)) continue;
    std::string_view stem = name.substr(0, name.size() - ext.size());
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

// The row id of a "{id:uint}" route, when it fits a row id.
std::optional<int64_t> RowID(const http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id || *id > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*id);
}

template <typename T>
void ReplyList(http::Context& ctx, const Result<std::vector<T>>& rows) {
  if (!rows.ok()) return reply::OK(ctx, nullptr);
  OrderedJSON items = OrderedJSON::array();
  for (const T& row : *rows) items.push_back(models::ToJSON(row));
  reply::OK(ctx, std::move(items));
}

// One statement per step, in one transaction, so that a clear between them
// cannot leave the log above its bound. The eviction index serves the
// ORDER BY (hits, last_seen_at, then the row id).
Error RecordMiss(db::DB& db, const std::string& path, const std::string& referer,
                 const std::string& user_agent, const timefmt::Time& seen) {
  return db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    auto evicted = tx.Exec(
        "DELETE FROM not_found_logs WHERE NOT EXISTS "
        "(SELECT 1 FROM not_found_logs WHERE path = ?) AND id IN "
        "(SELECT id FROM not_found_logs ORDER BY hits ASC, last_seen_at ASC, id ASC "
        "LIMIT max((SELECT COUNT(*) FROM not_found_logs) - ?, 0))",
        path, static_cast<int64_t>(kMaxNotFoundRows) - 1);
    if (!evicted.ok()) return evicted.error();
    auto upserted = tx.Exec(
        "INSERT INTO not_found_logs (path, referer, user_agent, hits, last_seen_at, created_at) "
        "VALUES (?, ?, ?, 1, ?, ?) ON CONFLICT(path) DO UPDATE SET hits = hits + 1, "
        "referer = excluded.referer, user_agent = excluded.user_agent, "
        "last_seen_at = excluded.last_seen_at",
        path, referer, user_agent, seen, seen);
    return upserted.ok() ? Error{} : upserted.error();
  });
}

struct RedirectInput {
  uint64_t id = 0;
  std::string source_path, target_url, note;
  int64_t status_code = 0;
  std::optional<int64_t> hits;
  std::optional<bool> enabled;
};

struct RootFileInput {
  std::string filename, content_type, content;
  std::optional<bool> enabled;
};

}  // namespace

ToolsController::ToolsController(db::DB& db_pair, std::string db_file, std::string uploads)
    : db(db_pair),
      db_path(std::move(db_file)),
      upload_dir(text::TrimSpace(uploads).empty() ? std::string("data/uploads")
                                                  : std::move(uploads)),
      writes_({.log_prefix = "[Tools]", .workers = 1, .queue_capacity = 1024}) {
  ReloadRedirectCache();
  ReloadRootFileCache();
}

template <typename Map>
const Map& ToolsController::Current(const Published<Map>& published) {
  struct Held {
    uint64_t generation = 0;
    std::shared_ptr<const Map> table;
  };
  thread_local Held held;
  const uint64_t generation = published.generation.load(std::memory_order_acquire);
  if (held.generation != generation || !held.table) {
    held.table = published.Load();
    held.generation = generation;
  }
  return *held.table;
}

ToolsController::~ToolsController() { (void)writes_.Shutdown(ctx::Clock::duration::zero()); }

Error ToolsController::Shutdown(ctx::Clock::duration allowance) {
  return writes_.Shutdown(allowance);
}

std::unique_ptr<ToolsController> NewToolsController(db::DB& db, std::string db_path,
                                                    std::string upload_dir) {
  return std::make_unique<ToolsController>(db, std::move(db_path), std::move(upload_dir));
}

void ToolsController::ReloadRedirectCache() {
  std::lock_guard lock(reload_mu_);
  auto rows = db::From<models::RedirectRule>(db.ReadDB()).Where("enabled = ?", true).Find();
  if (!rows.ok()) return;
  auto next = std::make_shared<RedirectMap>();
  for (models::RedirectRule& r : *rows) {
    std::string key = r.source_path;
    next->insert_or_assign(std::move(key), std::move(r));
  }
  redirects_.Store(std::move(next));
  redirects_.generation.store(next_generation.fetch_add(1), std::memory_order_release);
}

void ToolsController::ReloadRootFileCache() {
  std::lock_guard lock(reload_mu_);
  auto rows = db::From<models::SiteRootFile>(db.ReadDB()).Where("enabled = ?", true).Find();
  if (!rows.ok()) return;
  auto next = std::make_shared<RootFileMap>();
  for (models::SiteRootFile& f : *rows) {
    std::string key = text::ToLower(f.filename);
    next->insert_or_assign(std::move(key), std::move(f));
  }
  root_files_.Store(std::move(next));
  root_files_.generation.store(next_generation.fetch_add(1), std::memory_order_release);
}

bool ToolsController::ServeSiteRootFile(http::Context& ctx, const Decorate& decorate) const {
  std::string_view path = ctx.path();
  if (!path.starts_with('/')) return false;
  std::string_view name = path.substr(1);
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  const RootFileMap& files = Current(root_files_);
  if (files.empty()) return false;
  auto it = files.find(text::ToLower(name));
  if (it == files.end()) return false;
  std::string type = text::TrimSpace(it->second.content_type);
  if (type.empty()) type = kDefaultRootFileType;
  ctx.set_status(200);
  ctx.set_content_type(type);
  ctx.set_header("Cache-Control", kRootFileCacheControl);
  // Administrators write these files, in the site's origin: a browser must
  // not guess a type that runs script.
  ctx.set_header("X-Content-Type-Options", "nosniff");
  if (decorate) decorate(ctx, type);
  ctx.write(it->second.content);
  return true;
}

bool ToolsController::MatchRedirect(http::Context& ctx) {
  const RedirectMap& rules = Current(redirects_);
  if (rules.empty()) return false;
  // "/" and "//" clean to "/", which is never redirected.
  const std::string path = text::CleanPath(ctx.path());
  if (path == "/" || path == ".") return false;
  auto it = rules.find(path);
  if (it == rules.end()) return false;
  const models::RedirectRule& rule = it->second;
  const int64_t id = rule.id;
  // A full queue drops the hit rather than hold the request.
  (void)writes_.Submit([this, id] {
    (void)db.WriteDB().Exec("UPDATE redirect_rules SET hits = hits + 1 WHERE id = ?", id);
  });
  const int status = rule.status_code == 302 ? 302 : 301;
  ctx.redirect(status, rule.target_url);
  return true;
}

void ToolsController::RecordNotFound(http::Context& ctx) {
  if (ctx.method() != "GET" || ctx.value(kMissRecorded) != nullptr) return;
  ctx.set_value(kMissRecorded, true);
  const std::string path = text::CleanPath(ctx.path());
  if (path.empty() || path == "/favicon.ico" || path.starts_with("/api/") ||
      path.starts_with("/admin")) {
    return;
  }
  (void)writes_.Submit(
      [this, path = CutBytes(path, kMaxLoggedPath),
       referer = CutBytes(ctx.header("Referer"), kMaxLoggedReferer),
       user_agent = CutBytes(ctx.header("User-Agent"), kMaxLoggedUserAgent),
       seen = timefmt::NowUTC()] { (void)RecordMiss(db, path, referer, user_agent, seen); });
}

void ToolsController::ListRedirects(http::Context& ctx) {
  ReplyList(ctx, db::From<models::RedirectRule>(db.ReadDB()).Order("id DESC").Find());
}

void ToolsController::SaveRedirect(http::Context& ctx) {
  Result<nlohmann::json> body = ctx.bind_json();
  if (!body.ok()) return reply::Message(ctx, 400, kMsgInvalidJSON);
  RedirectInput in;
  http::JsonFields f(*body);
  f.get("id", in.id)
      .get("source_path", in.source_path)
      .get("target_url", in.target_url)
      .get("status_code", in.status_code)
      .get("hits", in.hits)
      .get("enabled", in.enabled)
      .get("note", in.note);
  if (f.error()) return reply::Message(ctx, 400, kMsgInvalidJSON);
  if (in.id > static_cast<uint64_t>(INT64_MAX)) return reply::Message(ctx, 400, kMsgInvalidJSON);

  std::string source = text::TrimSpace(in.source_path);
  if (source.empty()) return reply::Message(ctx, 400, "源路径不能为空");
  if (!source.starts_with('/')) source.insert(source.begin(), '/');
  source = text::CleanPath(source);
  std::string target = text::TrimSpace(in.target_url);
  if (target.empty()) return reply::Message(ctx, 400, "目标地址不能为空");
  if (text::HasLineBreakOrNUL(target))
    return reply::Message(ctx, 400, "目标地址不能包含换行或空字符");
  const int64_t status = in.status_code == 302 ? 302 : 301;

  models::RedirectRule rule;
  // Read and written in one transaction: a hit the writer counted between
  // the two would otherwise be overwritten with the hits read.
  Error err = db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    bool stored = false;
    if (in.id != 0) {
      const auto id = static_cast<int64_t>(in.id);
      Result<models::RedirectRule> loaded = db::FindByID<models::RedirectRule>(tx, id);
      if (loaded.ok()) {
        rule = std::move(*loaded);
        stored = true;
      } else {
        rule.id = id;
      }
    }
    rule.source_path = std::move(source);
    rule.target_url = std::move(target);
    rule.status_code = status;
    rule.note = std::move(in.note);
    if (in.hits) rule.hits = *in.hits;
    if (in.enabled) rule.enabled = *in.enabled;
    return stored ? db::Save(tx, rule) : db::Create(tx, rule);
  });
  if (err) return reply::Message(ctx, 400, err.message());
  ReloadRedirectCache();
  reply::OK(ctx, models::ToJSON(rule));
}

void ToolsController::DeleteRedirect(http::Context& ctx) {
  std::optional<int64_t> id = RowID(ctx);
  if (!id) return ctx.set_status(400);
  (void)db::DeleteByID<models::RedirectRule>(db.WriteDB(), *id);
  ReloadRedirectCache();
  reply::Message(ctx, 200, "deleted");
}

void ToolsController::ListNotFoundLogs(http::Context& ctx) {
  ReplyList(ctx, db::From<models::NotFoundLog>(db.ReadDB())
                     .Order("hits DESC")
                     .Order("last_seen_at DESC")
                     .Limit(100)
                     .Find());
}

void ToolsController::ClearNotFoundLogs(http::Context& ctx) {
  (void)db.WriteDB().Exec("DELETE FROM not_found_logs");
  reply::Message(ctx, 200, "cleared");
}

void ToolsController::ListRootFiles(http::Context& ctx) {
  ReplyList(ctx, db::From<models::SiteRootFile>(db.ReadDB()).Order("filename ASC").Find());
}

void ToolsController::SaveRootFile(http::Context& ctx) {
  Result<nlohmann::json> body = ctx.bind_json();
  if (!body.ok()) return reply::Message(ctx, 400, kMsgInvalidJSON);
  RootFileInput in;
  http::JsonFields f(*body);
  f.get("filename", in.filename)
      .get("content_type", in.content_type)
      .get("content", in.content)
      .get("enabled", in.enabled);
  if (f.error()) return reply::Message(ctx, 400, kMsgInvalidJSON);

  std::string_view raw = in.filename;
  if (raw.starts_with('/')) raw.remove_prefix(1);
  std::string name = text::TrimSpace(raw);
  if (!ValidRootFileName(name)) return reply::Message(ctx, 400, kMsgRootFileName);
  std::string type = text::TrimSpace(in.content_type);
  if (text::HasLineBreakOrNUL(type))
    return reply::Message(ctx, 400, "内容类型不能包含换行或空字符");
  if (type.empty()) type = RootFileTypeFor(name);

  // Names are ASCII (the rule above), so SQLite's LOWER compares them fully.
  // The lookup and the write share one transaction, so that two saves of one
  // name in two cases cannot both insert.
  models::SiteRootFile file;
  int failure_status = 500;  // an update's; an insert's is 400
  Error err = db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    Result<models::SiteRootFile> existing =
        db::From<models::SiteRootFile>(tx).Where("LOWER(filename) = LOWER(?)", name).First();
    if (existing.ok()) {
      file = std::move(*existing);
      if (in.enabled) file.enabled = *in.enabled;
    } else {
      file.enabled = in.enabled.value_or(true);
      failure_status = 400;
    }
    file.filename = std::move(name);
    file.content_type = std::move(type);
    file.content = std::move(in.content);
    return existing.ok() ? db::Save(tx, file) : db::Create(tx, file);
  });
  if (err) return reply::Message(ctx, failure_status, err.message());
  ReloadRootFileCache();
  reply::OK(ctx, models::ToJSON(file));
}

void ToolsController::DeleteRootFile(http::Context& ctx) {
  std::optional<int64_t> id = RowID(ctx);
  if (!id) return ctx.set_status(400);
  (void)db::DeleteByID<models::SiteRootFile>(db.WriteDB(), *id);
  ReloadRootFileCache();
  reply::Message(ctx, 200, "deleted");
}

http::Middleware SiteRootFileAndRedirectFilter(ToolsController& tools,
                                               ToolsController::Decorate decorate) {
  return [&tools, decorate = std::move(decorate)](http::Context& ctx, http::Next next) {
    const std::string& method = ctx.method();
    if (method == "GET" || method == "HEAD") {
      bool skipped = false;
      for (std::string_view prefix : kFilterSkips)
        skipped = skipped || ctx.path().starts_with(prefix);
      if (!skipped && (tools.ServeSiteRootFile(ctx, decorate) || tools.MatchRedirect(ctx))) return;
    }
    next();
    if (ctx.status() == 404) tools.RecordNotFound(ctx);
  };
}

void RegisterToolsRoutes(http::Routes& admin, ToolsController& tools) {
  auto bind = [&tools](void (ToolsController::*handler)(http::Context&)) {
    return http::Handler([&tools, handler](http::Context& ctx) { (tools.*handler)(ctx); });
  };
  http::Group g = admin.group("/tools", {middlewares::RequireRole({"admin"})});
  g.get("/redirects", bind(&ToolsController::ListRedirects));
  g.post("/redirects", bind(&ToolsController::SaveRedirect));
  g.del("/redirects/{id:uint}", bind(&ToolsController::DeleteRedirect));
  g.get("/not-found-logs", bind(&ToolsController::ListNotFoundLogs));
  g.del("/not-found-logs", bind(&ToolsController::ClearNotFoundLogs));
  g.get("/root-files", bind(&ToolsController::ListRootFiles));
  g.post("/root-files", bind(&ToolsController::SaveRootFile));
  g.del("/root-files/{id:uint}", bind(&ToolsController::DeleteRootFile));
}

}  // namespace nabix::admin
