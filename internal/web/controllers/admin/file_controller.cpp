/*
 * Keeps uploaded files on disk with one database row each, serves them for download, records the
 * attempts, bans addresses and sums the records up as statistics. Two tables in memory, the bans
 * and the download targets, are published as whole immutable copies, so a download reads them
 * without a lock. DownloadsInline runs before Download and leaves the row it found with the
 * request; without one, Download asks the database. Handlers that change a file row must call
 * Changed() afterwards, and ban changes must reach the ban table, or downloads go on with the old
 * state.
 */
#include "internal/web/controllers/admin/file_controller.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/executor/published.h"
#include "internal/platform/http/bind.h"
#include "internal/platform/http/files.h"
#include "internal/platform/http/multipart.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/platform/uuid/uuid.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/paging.h"
#include "internal/web/reply.h"

namespace nabix::admin {

namespace {

namespace fs = std::filesystem;
namespace reply = web::reply;
using OrderedJSON = nlohmann::ordered_json;

// Rows hold the public address of a file, not its disk path. DiskPath takes this prefix off and
// joins the rest to the upload folder.
constexpr std::string_view kPublicPrefix = "/uploads/";
constexpr std::string_view kMsgSlugTaken = "该自定义下载标识（Slug）已被占用，请使用其他名称";
constexpr std::string_view kMsgFileNotFound = "File not found";
// No download route reaches a slug with an inner "/": the identifier is one
// path element.
constexpr std::string_view kMsgSlugHasSlash = "该自定义下载标识（Slug）不能包含“/”";
// Counted in characters with text::RuneCount, not in bytes, so a Chinese reason may take more than
// 255 bytes.
constexpr size_t kMaxBanIPChars = 64;
constexpr size_t kMaxBanReasonChars = 255;
// Stored when a ban is created without a reason; kEmptyBanReason below is only shown, for a stored
// ban whose reason is empty.
constexpr std::string_view kDefaultBanReason = "异常高频下载或恶意刷流量";
constexpr std::string_view kEmptyBanReason = "您的 IP 已被系统安全策略列入下载黑名单";
constexpr web::PageRule kListPages{.default_size = 20, .max_size = 100};

// The category of a lower-cased extension when the upload names none.
std::string DetectCategory(std::string_view ext) {
  static const std::map<std::string_view, std::string_view> kByExt = {
      {".7z", "archive"},   {".gz", "archive"},       {".xz", "archive"},    {".bz2", "archive"},
      {".zip", "archive"},  {".tar", "archive"},      {".tgz", "archive"},   {".rar", "archive"},
      {".exe", "package"},  {".iso", "package"},      {".msi", "package"},   {".apk", "package"},
      {".ipa", "package"},  {".deb", "package"},      {".dmg", "package"},   {".pkg", "package"},
      {".rpm", "package"},  {".appimage", "package"}, {".md", "document"},   {".csv", "document"},
      {".doc", "document"}, {".xls", "document"},     {".txt", "document"},  {".pdf", "document"},
      {".ppt", "document"}, {".docx", "document"},    {".pptx", "document"}, {".xlsx", "document"},
  };
  // Only the last extension counts: "backup.tar.gz" arrives as ".gz" and is an archive. An empty
  // extension is not in the map and gives "other".
  auto it = kByExt.find(ext);
  return it == kByExt.end() ? "other" : std::string(it->second);
}

// From the last "." of the name to its end, lower-cased; "" without a dot.
std::string Extension(std::string_view name) {
  // "Setup.EXE" gives ".exe", ".profile" gives ".profile" and "name." gives ".". The dot stays in,
  // as the keys of DetectCategory expect.
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : text::ToLower(name.substr(dot));
}

// Trimmed of white space, then of "/" at both ends.
std::string CleanSlug(std::string_view raw) {
  // " /tools/cli/ " becomes "tools/cli": an inner "/" is left in place, and Upload and Update
  // refuse it afterwards. A text of slashes alone becomes "", which means no slug.
  std::string s = text::TrimSpace(raw);
  const size_t first = s.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const size_t last = s.find_last_not_of('/');
  return s.substr(first, last - first + 1);
}

// A MIME type as stored: without CR, LF and NUL, which would break the
// header it is sent in.
std::string CleanMIMEType(std::string_view type) {
  std::string out;
  for (char c : type) {
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
  return out;
}

// A positive decimal number that fits 64 bits (as the row id's column
// holds it); nullopt for anything else.
std::optional<int64_t> PositiveID(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  // Leading zeros are accepted, so "007" is 7. "9223372036854775808" still fits the unsigned type
  // but is one above the signed maximum, so the last test refuses it; a number beyond 64 bits sets
  // `ec`.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0 ||
      v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

int64_t CurrentUserID(const http::Context& ctx) {
  const middlewares::JWTClaims* user = middlewares::CurrentUser(ctx);
  // Without a signed-in user in the context, the row is put down to user 1.
  return user != nullptr ? static_cast<int64_t>(user->user_id) : 1;
}

// The disk path of a row's public file_path inside the upload folder;
// nullopt when it leaves the folder or does not resolve.
std::optional<std::string> DiskPath(const std::string& upload_dir, std::string_view file_path) {
  // "/uploads/files/a.zip" becomes "files/a.zip", which is then joined to the upload folder. A
  // path without the prefix is joined as it stands.
  if (file_path.starts_with(kPublicPrefix)) file_path.remove_prefix(kPublicPrefix.size());
  Result<std::string> joined = text::ConfinedJoinResolved(upload_dir, file_path);
  if (!joined.ok()) return std::nullopt;
  return *joined;
}

// PeriodOf passes months and days below 1, such as month 3 - 11 = -8, and relies on timefmt::Date
// to carry them into the earlier month or year.
timefmt::Time LocalMidnight(int64_t year, int month, int day) {
  return timefmt::Date(year, month, day, 0, 0, 0, 0, timefmt::LocalZone());
}

// A calendar date written with four, two and two digits and dashes, as a
// local date; nullopt for any other text.
std::optional<timefmt::Civil> StrictDate(std::string_view s) {
  // The shape is tested first, so "2023-2-5" fails on its length. Whether the digits name a real
  // day is left to the parser below.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    // The cast matters: std::isdigit is undefined for a negative char, which a byte of UTF-8 text
    // can be.
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  Result<timefmt::Time> t = timefmt::ParseInLocation("2006-01-02", s, timefmt::LocalZone());
  if (!t.ok()) return std::nullopt;
  return t->ToCivil();
}

using BanTable = std::map<std::string, models::RepoIPBan, std::less<>>;

// What a download needs of a repository row.
struct DownloadTarget {
  int64_t id = 0;
  std::string file_path, file_name, mime_type;
};

// Every repository row by id, and the ids by slug (the lowest id of a slug,
// as the database's first match; empty slugs left out).
struct DownloadTable {
  // Both maps are filled from the same rows in one pass, so an id found in by_slug is also a key
  // of by_id.
  std::unordered_map<int64_t, DownloadTarget> by_id;
  std::unordered_map<std::string, int64_t> by_slug;
};

// The row a download found in the table on the I/O thread; set only when
// the download runs there.
inline constexpr http::Key<DownloadTarget> kInlineTargetKey{"repo_download_target"};

// One instance is shared by the handlers of every route. After construction only the two published
// tables change, and a reader works on the copy it loaded even when a newer one is stored
// meanwhile.
class FileController {
 public:
  explicit FileController(FileServices services) : s_(std::move(services)) {}

  void Upload(http::Context& ctx);
  void List(http::Context& ctx);
  void Get(http::Context& ctx);
  void Update(http::Context& ctx);
  void Delete(http::Context& ctx);
  void Download(http::Context& ctx);

  void Stats(http::Context& ctx);
  void ListBans(http::Context& ctx);
  void CreateBan(http::Context& ctx);
  void DeleteBan(http::Context& ctx);

  void ReloadBanCache();
  void ReloadDownloadTable();
  // Whether the download can run on the I/O thread: its row is in the
  // table and a record can be queued without waiting. Keeps the row.
  bool DownloadsInline(http::Context& ctx);

 private:
  struct BanState {
    // `reason` stays empty when the address is not banned; Stats relies on that to leave
    // ban_reason out.
    bool banned = false;
    std::string reason;
  };
  BanState IsIPBanned(const std::string& ip);
  // After every change of a repository row.
  void Changed() {
    // Runs before the handler replies, so a client that has its answer can at once download under
    // the new slug. The table is refilled before the signal is raised, and the signal is optional.
    ReloadDownloadTable();
    if (s_.site_changed != nullptr) s_.site_changed->Raise();
  }
  std::optional<DownloadTarget> FindDownloadTarget(const std::string& identifier);
  bool SlugTaken(const std::string& slug, int64_t except_id);
  std::optional<models::RepoFile> LoadRow(http::Context& ctx);

  FileServices s_;
  // The unexpired bans by address, replaced whole.
  executor::Published<BanTable> bans_{std::make_shared<const BanTable>()};
  // The rows downloads look up without the database, replaced whole after
  // every change made here; a row written by other means is found in the
  // database by a download on a worker.
  executor::Published<DownloadTable> downloads_{std::make_shared<const DownloadTable>()};
  // Held across a refill's read and store, so that a slower refill never
  // stores an older table over a newer one.
  std::mutex reload_mu_;
};

// Upload passes 0 because its file has no id yet. Update passes the row's own id, so sending the
// current slug again is not a clash. Callers skip the test for an empty slug, which many files may
// share.
bool FileController::SlugTaken(const std::string& slug, int64_t except_id) {
  return db::From<models::RepoFile>(s_.db.ReadDB())
             .Where("slug = ? AND id <> ?", slug, except_id)
             .Count()
             .value_or(0) > 0;
}

// On nullopt the error has already been answered, so a caller must simply return and write nothing
// more.
std::optional<models::RepoFile> FileController::LoadRow(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  // Checked before the cast below, which would turn a larger value into a negative id.
  if (!id || *id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    reply::Message(ctx, 400, "Invalid file ID");
    return std::nullopt;
  }
  Result<models::RepoFile> row =
      db::FindByID<models::RepoFile>(s_.db.ReadDB(), static_cast<int64_t>(*id));
  if (!row.ok()) {
    reply::Message(ctx, 404, kMsgFileNotFound);
    return std::nullopt;
  }
  return std::move(row).value();
}

// Works in the order check, save the file, write the row, refill the table. Each later failure
// removes the file again, so no file stays on disk without a row that names it.
void FileController::Upload(http::Context& ctx) {
  Result<http::MultipartForm*> form = http::ReadMultipart(ctx);
  if (!form.ok()) {
    // Beyond the route's limit the framework answers 413 itself.
    reply::MessageWithError(ctx, 400, "Failed to read uploaded file", form.error());
    return;
  }
  const http::UploadedFile* file = (*form)->file("file");
  if (file == nullptr) {
    reply::MessageWithError(ctx, 400, "Failed to read uploaded file",
                            errors::New("http: no such file"));
    return;
  }
  // Checked before anything is written, so a refused upload leaves nothing.
  const std::string slug = CleanSlug((*form)->value("slug"));
  if (slug.find('/') != std::string::npos) {
    reply::Message(ctx, 400, kMsgSlugHasSlash);
    return;
  }
  if (!slug.empty() && SlugTaken(slug, 0)) {
    reply::Message(ctx, 400, kMsgSlugTaken);
    return;
  }

  // One reading of the clock names the folder and stamps the row, so the two agree even when the
  // month turns during the upload. Both are in UTC.
  const timefmt::Time now = timefmt::NowUTC();
  const std::string year = fmt::format("{:04d}", now.Year());
  const std::string month = fmt::format("{:02d}", now.Month());
  const fs::path folder = fs::path(s_.upload_dir) / "files" / year / month;
  std::error_code ec;
  // An existing folder is no error. With `ec` the call reports a failure there instead of
  // throwing.
  fs::create_directories(folder, ec);
  if (ec) {
    reply::MessageWithError(ctx, 500, "Failed to create directory", errors::New(ec.message()));
    return;
  }
  const std::string ext = Extension(file->filename);
  // The new UUID keeps two uploads of "report.pdf" apart. The name the client sent is kept in the
  // row's file_name, which a download offers as the attachment name.
  const std::string stored_name = uuid::New() + ext;
  const std::string dest = (folder / stored_name).string();
  if (Error err = (*form)->save(*file, dest, 0644)) {
    fs::remove(dest, ec);  // a copy across file systems may have begun
    reply::MessageWithError(ctx, 500, "Failed to save file to disk", err);
    return;
  }

  std::string category = text::TrimSpace((*form)->value("category"));
  if (category.empty()) category = DetectCategory(ext);
  const std::string mime = CleanMIMEType(file->content_type);
  // file_path must describe the same place as `dest`: the part after "/uploads/" is the path below
  // the upload folder, and DiskPath later finds the file by it.
  models::RepoFile row{
      .file_name = file->filename,
      .file_path = fmt::format("/uploads/files/{}/{}/{}", year, month, stored_name),
      .stored_name = stored_name,
      .slug = slug,
      .category = category,
      .ext = ext,
      .mime_type = mime.empty() ? "application/octet-stream" : mime,
      .file_size = static_cast<int64_t>(file->size),
      .sha256 = file->sha256,
      .description = text::TrimSpace((*form)->value("description")),
      .author_id = CurrentUserID(ctx),
      .created_at = now,
      .updated_at = now,
  };
  if (Error err = db::Create(s_.db.WriteDB(), row)) {
    // The row was not written, so nothing would ever refer to the file. `ec` keeps a failed
    // removal from throwing, and the database error is the one reported.
    fs::remove(dest, ec);
    reply::MessageWithError(ctx, 500, "Failed to record file in database", err);
    return;
  }
  Changed();
  reply::OKMessage(ctx, "File uploaded successfully", models::ToJSON(row));
}

void FileController::List(http::Context& ctx) {
  const web::Page page = web::PageOf(ctx, kListPages);
  const std::string category = text::TrimSpace(ctx.query("category"));
  const std::string q = text::TrimSpace(ctx.query("q"));

  // Builds a fresh query for the count and another for the page, so both carry the same filters
  // and the total fits the rows listed.
  auto query = [&] {
    auto query = db::From<models::RepoFile>(s_.db.ReadDB());
    if (!category.empty() && category != "all") query.Where("category = ?", category);
    if (!q.empty()) {
      // EscapeLike makes "%" and "_" in the search text count as plain characters; it belongs with
      // the ESCAPE clause below. The one pattern is bound three times, once for each column.
      const std::string pattern = "%" + db::EscapeLike(q) + "%";
      query.Where(
          "(file_name LIKE ? ESCAPE '\\' OR description LIKE ? ESCAPE '\\' OR "
          "slug LIKE ? ESCAPE '\\')",
          pattern, pattern, pattern);
    }
    return query;
  };
  const int64_t total = query().Count().value_or(0);
  Result<std::vector<models::RepoFile>> rows =
      query().Order("created_at DESC").Limit(page.size).Offset(page.Offset()).Find();
  if (!rows.ok()) {
    reply::MessageWithError(ctx, 500, "Failed to list files", rows.error());
    return;
  }
  OrderedJSON items = OrderedJSON::array();
  for (const models::RepoFile& f : *rows) items.push_back(models::ToJSON(f));
  web::ReplyPage(ctx, page, total, std::move(items));
}

void FileController::Get(http::Context& ctx) {
  std::optional<models::RepoFile> row = LoadRow(ctx);
  if (!row) return;
  reply::OK(ctx, models::ToJSON(*row));
}

// Writes only the columns that were sent, plus updated_at. The file on disk keeps its stored name,
// so a new file_name changes just what a download is called.
void FileController::Update(http::Context& ctx) {
  std::optional<models::RepoFile> row = LoadRow(ctx);
  if (!row) return;
  Result<nlohmann::json> body = ctx.bind_json();
  std::string file_name;
  std::string description;
  std::string category;
  // Optional, unlike the three above: for them an empty text and an absent key both leave the
  // column alone, while a slug of "" is stored and takes the slug away.
  std::optional<std::string> slug;
  Error err = body.ok() ? http::JsonFields(*body)
                              .get("file_name", file_name)
                              .get("description", description)
                              .get("category", category)
                              .get("slug", slug)
                              .error()
                        : body.error();
  if (err) {
    reply::MessageWithError(ctx, 400, "Invalid request payload", err);
    return;
  }
  std::vector<std::pair<std::string, db::Value>> set;
  if (!file_name.empty()) set.emplace_back("file_name", text::TrimSpace(file_name));
  if (!description.empty()) set.emplace_back("description", text::TrimSpace(description));
  if (!category.empty()) set.emplace_back("category", text::TrimSpace(category));
  if (slug) {
    const std::string cleaned = CleanSlug(*slug);
    if (cleaned.find('/') != std::string::npos) {
      reply::Message(ctx, 400, kMsgSlugHasSlash);
      return;
    }
    if (!cleaned.empty() && SlugTaken(cleaned, row->id)) {
      reply::Message(ctx, 400, kMsgSlugTaken);
      return;
    }
    set.emplace_back("slug", cleaned);
  }
  // Added whatever was sent, so the update has at least one column even for an empty object.
  set.emplace_back("updated_at", timefmt::NowUTC());
  Result<int64_t> changed =
      db::From<models::RepoFile>(s_.db.WriteDB()).Where("id = ?", row->id).Updates(std::move(set));
  if (!changed.ok()) {
    reply::MessageWithError(ctx, 500, "Failed to update file", changed.error());
    return;
  }
  Changed();
  reply::Message(ctx, 200, "File updated successfully");
}

void FileController::Delete(http::Context& ctx) {
  std::optional<models::RepoFile> row = LoadRow(ctx);
  if (!row) return;
  // A path that does not resolve inside the upload folder is skipped, and the row is deleted all
  // the same. That way a row whose file cannot be found can still be removed.
  if (std::optional<std::string> path = DiskPath(s_.upload_dir, row->file_path)) {
    std::error_code ec;
    // symlink_status does not follow a link at the end of the path, so a link or a folder found
    // there stays. A missing file is no error.
    if (fs::is_regular_file(fs::symlink_status(*path, ec))) fs::remove(*path, ec);
  }
  Result<int64_t> deleted = db::DeleteByID<models::RepoFile>(s_.db.WriteDB(), row->id);
  if (!deleted.ok()) {
    reply::MessageWithError(ctx, 500, "Failed to delete file record", deleted.error());
    return;
  }
  Changed();
  reply::Message(ctx, 200, "File deleted successfully");
}

// The slug is tried before the id: with a file whose slug is "12", the identifier "12" means that
// file and not the row with id 12. DownloadsInline must keep to the same order, or the thread
// would decide which file is served.
std::optional<DownloadTarget> FileController::FindDownloadTarget(const std::string& identifier) {
  Result<models::RepoFile> row =
      db::From<models::RepoFile>(s_.db.ReadDB()).Where("slug = ?", identifier).First();
  if (!row.ok()) {
    if (std::optional<int64_t> id = PositiveID(identifier)) {
      row = db::FindByID<models::RepoFile>(s_.db.ReadDB(), *id);
    }
  }
  if (!row.ok()) return std::nullopt;
  return DownloadTarget{.id = row->id,
                        .file_path = std::move(row->file_path),
                        .file_name = std::move(row->file_name),
                        .mime_type = std::move(row->mime_type)};
}

// Runs on the I/O thread and reads memory only. False is no refusal: it sends the download to a
// worker, which may ask the database and wait for room in the record queue.
bool FileController::DownloadsInline(http::Context& ctx) {
  const std::string identifier = text::TrimSpace(ctx.param("identifier"));
  // Holding the pointer keeps this table alive through both lookups even if a refill replaces it.
  std::shared_ptr<const DownloadTable> table = downloads_.Load();
  auto slug = table->by_slug.find(identifier);
  std::optional<int64_t> id;
  if (slug != table->by_slug.end()) {
    id = slug->second;
  } else {
    id = PositiveID(identifier);
  }
  if (!id) return false;
  auto row = table->by_id.find(*id);
  if (row == table->by_id.end() || !s_.downloads.HasRoom()) return false;
  // Kept with the request so that Download uses this very row. Its presence also tells Download
  // that it runs on the I/O thread.
  ctx.set_value(kInlineTargetKey, row->second);
  return true;
}

// Finds the file, then tests the ban, then the disk, and opens a record only when an attempt is to
// be counted. The order shows outside: an unknown identifier is 404 even for a banned address,
// while a banned one gets 403 before the disk is looked at.
void FileController::Download(http::Context& ctx) {
  const std::string ip = s_.client_address.Of(ctx).client;
  const std::string user_agent(ctx.header("User-Agent"));
  const std::string referer(ctx.header("Referer"));
  const std::string identifier = text::TrimSpace(ctx.param("identifier"));
  // Every answer, the refusals' texts included, is taken as the type it names.
  ctx.set_header("X-Content-Type-Options", "nosniff");
  // A HEAD (a link monitor, say) sends nothing and is no download attempt.
  const bool head = ctx.method() == "HEAD";
  if (identifier.empty()) {
    ctx.text(400, "Missing file identifier");
    return;
  }
  // On the I/O thread nothing may wait: the row comes from the table and a
  // full record queue is let past its bound (see DownloadsInline).
  const DownloadTarget* inline_target = ctx.value(kInlineTargetKey);
  const sitetools::DownloadLog::Wait wait = inline_target != nullptr
                                                ? sitetools::DownloadLog::Wait::kNever
                                                : sitetools::DownloadLog::Wait::kForRoom;
  std::optional<DownloadTarget> target;
  if (inline_target != nullptr) {
    target = *inline_target;
  } else {
    target = FindDownloadTarget(identifier);
  }
  if (!target) {
    ctx.text(404, std::string(kMsgFileNotFound));
    return;
  }
  // Holds the file's id, so it can only be built once the target is known. The status is a first
  // value: the ban branch or the callback after sending sets the final one.
  models::RepoFileDownload record{.file_id = target->id,
                                  .ip = ip,
                                  .user_agent = user_agent,
                                  .referer = referer,
                                  .status = sitetools::kDownloadCompleted,
                                  .created_at = timefmt::Now()};

  if (BanState ban = IsIPBanned(ip); ban.banned) {
    record.status = sitetools::kDownloadBlocked;
    // The blocked attempt is already complete, so the returned handle is not kept and no Finish
    // follows.
    if (!head) s_.downloads.Begin(std::move(record), wait);
    ctx.set_header("Content-Type", "text/plain; charset=utf-8");
    ctx.text(403, fmt::format("403 Forbidden: 您的 IP ({}) 已被禁止下载该资源。原因: {}", ip,
                              ban.reason));
    return;
  }
  std::optional<std::string> path = DiskPath(s_.upload_dir, target->file_path);
  std::error_code ec;
  // With `ec` a disk error reads as "not there" instead of throwing. Begin comes later, so a file
  // missing here leaves no record.
  if (!path || !fs::exists(*path, ec)) {
    ctx.text(404, "File on disk not found");
    return;
  }

  // Stays null for a HEAD, and the callback below then returns at once. The callback shares
  // ownership of the attempt, since it may run after this function has returned.
  std::shared_ptr<sitetools::DownloadLog::Attempt> attempt;
  if (!head) attempt = s_.downloads.Begin(std::move(record), wait);
  http::SendFileOptions options;
  options.content_type = target->mime_type;
  options.attachment_name = target->file_name;
  // The steady clock does not jump when the system time is set, so the duration cannot turn
  // negative.
  const auto start = std::chrono::steady_clock::now();
  // The end is known only once the bytes have left, on the I/O thread.
  options.sent = [log = &s_.downloads, attempt, start](const http::SendResult& res) {
    // `log` is a plain pointer captured above, so the download log must outlive the last transfer.
    if (attempt == nullptr) return;
    // A failed precondition or an unsatisfiable range sent none of the file.
    if (res.status == 412 || res.status == 416) {
      log->Drop(attempt);
      return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    // What is left after the tests below counts as completed: an answer other than 304 or 404
    // whose sending was not interrupted. 304 is tested first, so it is recorded as not modified
    // whatever else the result says.
    int64_t status = sitetools::kDownloadCompleted;
    if (res.status == 304) {
      status = sitetools::kDownloadNotModified;
    } else if (res.interrupted || res.status == 404) {
      status = sitetools::kDownloadInterrupted;
    }
    log->Finish(attempt, status, ms, status == sitetools::kDownloadCompleted);
  };
  const http::SendResult sent = http::SendFile(ctx, *path, options);
  // Gone since the check: answered here, not by the site's 404 page.
  if (sent.status == 404 && !ctx.committed()) ctx.text(404, "File on disk not found");
}

void FileController::ReloadBanCache() {
  Result<std::vector<models::RepoIPBan>> rows = db::From<models::RepoIPBan>(s_.db.ReadDB()).Find();
  if (!rows.ok()) {
    log::Printf("[Files] Reading the IP bans failed: {}", rows.error());
    return;  // the table keeps what it held
  }
  const timefmt::Time now = timefmt::Now();
  auto table = std::make_shared<BanTable>();
  for (models::RepoIPBan& ban : *rows) {
    // A ban without expires_at does not run out. Expired rows stay in the database and are just
    // left out of the table.
    if (ban.expires_at && !(*ban.expires_at > now)) continue;
    // If two rows name the same address, the one read later replaces the earlier one in the table.
    std::string ip = ban.ip;
    (*table)[ip] = std::move(ban);
  }
  bans_.Store(std::move(table));
}

void FileController::ReloadDownloadTable() {
  std::lock_guard lock(reload_mu_);
  Result<std::vector<models::RepoFile>> rows =
      db::From<models::RepoFile>(s_.db.ReadDB()).Order("id").Find();
  auto table = std::make_shared<DownloadTable>();
  if (!rows.ok()) {
    // Empty, so that every download asks the database rather than a table
    // that may be out of date.
    log::Printf("[Files] Reading the repository for downloads failed: {}", rows.error());
  } else {
    for (models::RepoFile& row : *rows) {
      // emplace does not overwrite, and the rows come in id order. If rows 3 and 7 both have the
      // slug "tool", the entry for 3 stays.
      if (!row.slug.empty()) table->by_slug.emplace(row.slug, row.id);
      table->by_id.emplace(row.id, DownloadTarget{.id = row.id,
                                                  .file_path = std::move(row.file_path),
                                                  .file_name = std::move(row.file_name),
                                                  .mime_type = std::move(row.mime_type)});
    }
  }
  // Reached after a failed read too: the empty table replaces the old one, and DownloadsInline
  // then finds no row and returns false.
  downloads_.Store(std::move(table));
}

// Called for each download, also on the I/O thread, so it reads the table in memory and not the
// database. No timer removes bans that run out; the first look-up after the end does.
FileController::BanState FileController::IsIPBanned(const std::string& ip) {
  std::shared_ptr<const BanTable> table = bans_.Load();
  auto it = table->find(ip);
  if (it == table->end()) return {};
  if (it->second.expires_at && timefmt::Now() > *it->second.expires_at) {
    // Evicted by a new table without it, unless another change came first.
    auto next = std::make_shared<BanTable>(*table);
    // The published table is const and may be in use by other threads, so the address is erased
    // from a copy. If the swap loses, nothing is retried: the answer is already known and a later
    // look-up evicts the ban.
    next->erase(ip);
    bans_.CompareAndStore(table, std::move(next));
    return {};
  }
  return {true, it->second.reason.empty() ? std::string(kEmptyBanReason) : it->second.reason};
}

// Reads the database rather than the table in memory, so bans that have run out are listed too.
void FileController::ListBans(http::Context& ctx) {
  Result<std::vector<models::RepoIPBan>> rows =
      db::From<models::RepoIPBan>(s_.db.ReadDB()).Order("created_at DESC").Find();
  if (!rows.ok()) {
    reply::MessageWithError(ctx, 500, "Failed to list banned IPs", rows.error());
    return;
  }
  OrderedJSON list = OrderedJSON::array();
  for (const models::RepoIPBan& ban : *rows) list.push_back(models::ToJSON(ban));
  reply::OK(ctx, std::move(list));
}

// Bans an address, or renews its ban when a row for it exists, so one address does not gather
// several rows through repeated requests. The table in memory is refilled before the reply.
void FileController::CreateBan(http::Context& ctx) {
  Result<nlohmann::json> body = ctx.bind_json();
  std::string ip;
  std::string reason;
  int64_t duration_days = 0;
  Error err = body.ok() ? http::JsonFields(*body)
                              .get("ip", ip)
                              .get("reason", reason)
                              .get("duration_days", duration_days)
                              .error()
                        : body.error();
  if (err) {
    reply::MessageWithError(ctx, 400, "Invalid request payload", err);
    return;
  }
  ip = text::TrimSpace(ip);
  if (ip.empty()) {
    reply::Message(ctx, 400, "封禁的目标 IP 不能为空");
    return;
  }
  // Stored as the client address is written, so another spelling matches.
  if (std::string canonical = middlewares::CleanIPCandidate(ip); !canonical.empty()) {
    ip = std::move(canonical);
  }
  // Measured after the address has been rewritten, since that is the text that is stored. A text
  // that CleanIPCandidate turns down is kept as typed.
  if (text::RuneCount(ip) > kMaxBanIPChars) {
    reply::Message(ctx, 400, "封禁的目标 IP 不能超过 64 个字符");
    return;
  }
  reason = text::TrimSpace(reason);
  if (text::RuneCount(reason) > kMaxBanReasonChars) {
    reply::Message(ctx, 400, "封禁原因不能超过 255 个字符");
    return;
  }
  if (reason.empty()) reason = kDefaultBanReason;
  const timefmt::Time now = timefmt::Now();
  std::optional<timefmt::Time> expires;
  // Zero, a negative number or an absent key leaves `expires` empty, which means a ban without an
  // end.
  if (duration_days > 0) {
    const timefmt::Civil c = now.ToCivil();
    // Days are added to the calendar day and carried over: 30 April plus 7 gives day 37, which is
    // 7 May at the same local time. The cap of 1000000 keeps the cast and the sum within an int.
    expires = timefmt::Date(c.year, c.month,
                            c.day + static_cast<int>(std::min<int64_t>(duration_days, 1000000)),
                            c.hour, c.minute, c.second, now.Nanosecond(), timefmt::LocalZone());
  }

  Result<models::RepoIPBan> existing =
      db::From<models::RepoIPBan>(s_.db.ReadDB()).Where("ip = ?", ip).First();
  // The row keeps its id, banned_by and created_at. expires_at is written even when empty, so
  // renewing a limited ban without a duration makes it endless.
  if (existing.ok()) {
    Result<int64_t> saved = db::From<models::RepoIPBan>(s_.db.WriteDB())
                                .Where("id = ?", existing->id)
                                .Updates({{"reason", db::Value(reason)},
                                          {"expires_at", db::Value(expires)},
                                          {"updated_at", db::Value(now)}});
    if (!saved.ok()) {
      reply::MessageWithError(ctx, 500, "Failed to create IP ban", saved.error());
      return;
    }
  } else {
    models::RepoIPBan ban{.ip = ip,
                          .reason = reason,
                          .banned_by = CurrentUserID(ctx),
                          .expires_at = expires,
                          .created_at = now,
                          .updated_at = now};
    // Create stamps updated_at in UTC; a ban's times are all local.
    Error create_err = s_.db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
      // Create fills in ban.id, by which the update below finds the row. Returning an error fails
      // the transaction, so the row is not left with only one of the two steps done.
      if (Error e = db::Create(tx, ban)) return e;
      ban.updated_at = now;
      return db::From<models::RepoIPBan>(tx)
          .Where("id = ?", ban.id)
          .Updates({{"updated_at", db::Value(now)}})
          .error();
    });
    if (create_err) {
      reply::MessageWithError(ctx, 500, "Failed to create IP ban", create_err);
      return;
    }
  }
  ReloadBanCache();
  reply::Message(ctx, 200, fmt::format("IP {} 已成功加入封禁黑名单", ip));
}

void FileController::DeleteBan(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id || *id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    reply::Message(ctx, 400, "Invalid ban ID");
    return;
  }
  // Loaded before the deletion because the table in memory and the reply need the address, and the
  // request carries only the id.
  Result<models::RepoIPBan> ban =
      db::FindByID<models::RepoIPBan>(s_.db.ReadDB(), static_cast<int64_t>(*id));
  if (!ban.ok()) {
    reply::Message(ctx, 404, "Ban record not found");
    return;
  }
  Result<int64_t> deleted = db::DeleteByID<models::RepoIPBan>(s_.db.WriteDB(), ban->id);
  if (!deleted.ok()) {
    reply::MessageWithError(ctx, 500, "Failed to delete IP ban", deleted.error());
    return;
  }
  // Taken out at once; a change that came first is retried over.
  for (;;) {
    // Each try starts from the table as it is now, so a ban added by another request meanwhile is
    // kept. The loop ends when the address is gone or the swap has succeeded.
    std::shared_ptr<const BanTable> table = bans_.Load();
    if (!table->contains(ban->ip)) break;
    auto next = std::make_shared<BanTable>(*table);
    next->erase(ban->ip);
    if (bans_.CompareAndStore(table, std::move(next))) break;
  }
  reply::Message(ctx, 200, fmt::format("已成功为 IP {} 解除封禁", ban->ip));
}

// ---- Statistics ----

struct Period {
  std::string name;  // as sent
  // SQL that turns created_at into a time key. Its output must match the keys in `points` letter
  // for letter, or Stats finds no sums for a point and shows zeros.
  std::string key_expr;
  timefmt::Time from;
  // Empty for a range that runs up to now; only the hourly view of a single day sets it.
  std::optional<timefmt::Time> to;
  std::vector<std::pair<std::string, std::string>> points;  // time key, label
  // The point's `time` when it differs from its key (the hourly points).
  std::string time_prefix;
};

// Lays out the time axis of the statistics before any record is read, so times without downloads
// still get a point. "hour" gives 24 points, "month" 12, and any other name the 30 days of the
// daily view.
Period PeriodOf(const std::string& name, std::string_view date, const timefmt::Time& now) {
  const timefmt::Civil today = now.ToCivil();
  Period p{.name = name};
  if (name == "hour") {
    std::string day_text(date);
    timefmt::Civil day;
    if (std::optional<timefmt::Civil> d = StrictDate(date)) {
      day = *d;
    } else {
      // An absent or malformed date falls back to today, and day_text is rebuilt to match, since
      // it goes in front of every hour in the reply.
      day = today;
      day_text = fmt::format("{:04d}-{:02d}-{:02d}", today.year, today.month, today.day);
    }
    // 'localtime' makes SQLite group by local hours, as the bounds and the points are local as
    // well.
    p.key_expr = "strftime('%H:00', created_at, 'localtime')";
    p.from = LocalMidnight(day.year, day.month, day.day);
    // The last nanosecond of the day, because Stats compares with "<=" and midnight would already
    // belong to the next day.
    p.to = timefmt::Date(day.year, day.month, day.day, 23, 59, 59, 999999999, timefmt::LocalZone());
    for (int h = 0; h < 24; ++h) {
      const std::string label = fmt::format("{:02d}:00", h);
      p.points.emplace_back(label, label);
    }
    p.time_prefix = day_text + " ";
  } else if (name == "month") {
    p.key_expr = "strftime('%Y-%m', created_at, 'localtime')";
    // In March, 3 - 11 = -8 is carried to April of the year before, so April to March makes 12
    // months.
    p.from = LocalMidnight(today.year, today.month - 11, 1);
    for (int i = 11; i >= 0; --i) {
      // Counted from the first of the month: going back from a 31st would overflow in a shorter
      // month and name the wrong one.
      const timefmt::Civil m = LocalMidnight(today.year, today.month - i, 1).ToCivil();
      p.points.emplace_back(fmt::format("{:04d}-{:02d}", m.year, m.month),
                            fmt::format("{}月", m.month));
    }
  } else {
    p.key_expr = "strftime('%Y-%m-%d', created_at, 'localtime')";
    // Today and the 29 days before it make 30 points. On 10 March of a common year, day 10 - 29 =
    // -19 is 9 February.
    p.from = LocalMidnight(today.year, today.month, today.day - 29);
    for (int i = 29; i >= 0; --i) {
      // Steps by calendar day and not by 24 hours, so a change to or from summer time neither
      // skips nor repeats a date.
      const timefmt::Civil d = LocalMidnight(today.year, today.month, today.day - i).ToCivil();
      p.points.emplace_back(fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day),
                            fmt::format("{:02d}-{:02d}", d.month, d.day));
    }
  }
  return p;
}

// Gathers the summary, the timeline and the two rankings with separate queries. A query that fails
// leaves zeros or an empty list, so the page still gets the other figures. The status numbers
// written in the SQL must agree with the sitetools constants that Download records.
void FileController::Stats(http::Context& ctx) {
  const std::string period_name = ctx.has_query("period") && !ctx.query("period").empty()
                                      ? ctx.query("period")
                                      : std::string("day");
  const int64_t file_id = ctx.query_int("file_id", 0);
  const timefmt::Time now = timefmt::Now();
  db::ReadPool& rd = s_.db.ReadDB();
  // Every figure but the ban count is limited to the file when one is given.
  const std::string only_file = file_id != 0 ? " AND file_id = ?" : "";
  auto count = [&](std::string_view cond, std::vector<db::Arg> args) -> int64_t {
    if (file_id != 0) args.emplace_back(file_id);
    return rd
        .QueryIntArgs(
            fmt::format("SELECT COUNT(*) FROM repo_file_downloads WHERE {}{}", cond, only_file),
            args)
        .value_or(0);
  };
  const timefmt::Civil today = now.ToCivil();
  OrderedJSON summary = OrderedJSON::object();
  summary["total_downloads"] = count("status = 1", {});
  summary["today_downloads"] =
      count("status = 1 AND created_at >= ?", {LocalMidnight(today.year, today.month, today.day)});
  summary["month_downloads"] =
      count("status = 1 AND created_at >= ?", {LocalMidnight(today.year, today.month, 1)});
  summary["blocked_downloads"] = count("status = 2", {});
  summary["interrupted_downloads"] = count("status = 3", {});
  summary["cached_304_downloads"] = count("status = 4", {});
  summary["banned_ips_count"] = rd.QueryInt("SELECT COUNT(*) FROM repo_ip_bans").value_or(0);
  {
    std::vector<db::Arg> args;
    if (file_id != 0) args.emplace_back(file_id);
    // CASE without ELSE gives NULL, which AVG passes over: completed downloads of 100, 300 and 0
    // ms average 200, not 133. COALESCE covers the case of no rows, and "1 = 1" gives the file
    // condition something to follow.
    Result<std::vector<db::Row>> avg = rd.QueryArgs(
        fmt::format("SELECT COALESCE(AVG(CASE WHEN status = 1 AND duration_ms > 0 THEN "
                    "duration_ms END), 0) as avg_ms FROM repo_file_downloads WHERE 1 = 1{}",
                    only_file),
        args);
    summary["avg_duration_ms"] =
        avg.ok() && !avg->empty() ? static_cast<int64_t>((*avg)[0].Real("avg_ms")) : 0;
  }

  const Period period = PeriodOf(period_name, ctx.query("date"), now);
  // Time key to downloads, blocked and interrupted, in the order the timeline reads them.
  std::map<std::string, std::array<int64_t, 3>> sums;
  {
    // The order must follow the placeholders: start, then end if there is one, then the file id.
    std::vector<db::Arg> args{period.from};
    std::string cond = "created_at >= ?";
    if (period.to) {
      cond += " AND created_at <= ?";
      args.emplace_back(*period.to);
    }
    if (file_id != 0) args.emplace_back(file_id);
    Result<std::vector<db::Row>> rows = rd.QueryArgs(
        fmt::format("SELECT {} AS time_key, SUM(CASE WHEN status = 1 THEN 1 ELSE 0 END) AS "
                    "downloads, SUM(CASE WHEN status = 2 THEN 1 ELSE 0 END) AS blocked, "
                    "SUM(CASE WHEN status = 3 THEN 1 ELSE 0 END) AS interrupted FROM "
                    "repo_file_downloads WHERE {}{} GROUP BY time_key",
                    period.key_expr, cond, only_file),
        args);
    if (rows.ok()) {
      for (const db::Row& r : *rows) {
        sums[r.Text("time_key")] = {r.Int("downloads"), r.Int("blocked"), r.Int("interrupted")};
      }
    }
  }
  OrderedJSON timeline = OrderedJSON::array();
  for (const auto& [key, label] : period.points) {
    // GROUP BY returns no row for a time without records, so a missing key stands for three zeros.
    const std::array<int64_t, 3> s = sums.contains(key) ? sums[key] : std::array<int64_t, 3>{};
    OrderedJSON point = OrderedJSON::object();
    point["time"] = period.time_prefix + key;
    point["label"] = label;
    point["downloads"] = s[0];
    point["blocked"] = s[1];
    point["interrupted"] = s[2];
    timeline.push_back(std::move(point));
  }

  OrderedJSON top_ips = OrderedJSON::array();
  {
    std::vector<db::Arg> args;
    if (file_id != 0) args.emplace_back(file_id);
    // total_requests counts the records of every status, and the columns after it split that
    // number up. The 50 busiest addresses are therefore chosen by requests, not by completed
    // downloads.
    Result<std::vector<db::Row>> rows = rd.QueryArgs(
        fmt::format(
            "SELECT ip, COUNT(*) AS total_requests, "
            "SUM(CASE WHEN status = 1 THEN 1 ELSE 0 END) AS downloads, "
            "SUM(CASE WHEN status = 3 THEN 1 ELSE 0 END) AS interrupted, "
            "SUM(CASE WHEN status = 2 THEN 1 ELSE 0 END) AS blocked, "
            "SUM(CASE WHEN status = 4 THEN 1 ELSE 0 END) AS cached_304, "
            "COUNT(DISTINCT file_id) AS file_count, "
            "CAST(COALESCE(AVG(CASE WHEN status = 1 AND duration_ms > 0 THEN duration_ms END), "
            "0) AS INTEGER) AS avg_duration_ms, "
            "datetime(MAX(created_at), 'localtime') AS last_download_at "
            "FROM repo_file_downloads WHERE 1 = 1{} GROUP BY ip "
            "ORDER BY total_requests DESC LIMIT 50",
            only_file),
        args);
    if (rows.ok()) {
      for (const db::Row& r : *rows) {
        OrderedJSON item = OrderedJSON::object();
        const std::string ip = r.Text("ip");
        item["ip"] = ip;
        // These names must equal the aliases in the query above; they serve as column names and as
        // keys of the reply.
        for (const char* k : {"total_requests", "downloads", "interrupted", "blocked", "cached_304",
                              "file_count", "avg_duration_ms"}) {
          item[k] = r.Int(k);
        }
        item["last_download_at"] = r.Text("last_download_at");
        // Taken from the table in memory, so it shows what a download from this address would meet
        // now, not whether it was blocked in the past.
        const BanState ban = IsIPBanned(ip);
        item["is_banned"] = ban.banned;
        if (!ban.reason.empty()) item["ban_reason"] = ban.reason;
        top_ips.push_back(std::move(item));
      }
    }
  }

  OrderedJSON top_files = OrderedJSON::array();
  // A ranking of files has no use when a single file was asked for, so the list stays empty then.
  if (file_id == 0) {
    // The LEFT JOIN keeps downloads whose file row is gone. Their NULL columns form one group,
    // shown with file_id 0 and an empty name.
    Result<std::vector<db::Row>> rows = rd.Query(
        "SELECT COALESCE(f.id, 0) AS file_id, COALESCE(f.file_name, '') AS file_name, "
        "COALESCE(f.category, '') AS category, COUNT(*) AS count, "
        "CAST(COALESCE(AVG(CASE WHEN d.duration_ms > 0 THEN d.duration_ms END), 0) AS INTEGER) "
        "AS avg_duration_ms FROM repo_file_downloads d LEFT JOIN repo_files f ON f.id = "
        "d.file_id WHERE d.status = 1 GROUP BY f.id, f.file_name, f.category "
        "ORDER BY count DESC LIMIT 10");
    if (rows.ok()) {
      for (const db::Row& r : *rows) {
        OrderedJSON item = OrderedJSON::object();
        item["file_id"] = r.Int("file_id");
        item["file_name"] = r.Text("file_name");
        item["category"] = r.Text("category");
        item["count"] = r.Int("count");
        item["avg_duration_ms"] = r.Int("avg_duration_ms");
        top_files.push_back(std::move(item));
      }
    }
  }

  OrderedJSON data = OrderedJSON::object();
  data["summary"] = std::move(summary);
  data["timeline"] = std::move(timeline);
  data["top_ips"] = std::move(top_ips);
  data["top_files"] = std::move(top_files);
  data["period"] = period_name;
  data["file_id"] = file_id;
  reply::OK(ctx, std::move(data));
}

}  // namespace

void RegisterFileRoutes(http::Routes& app, http::Routes& admin, const FileServices& services) {
  // Each handler below captures this pointer, so the controller lives as long as the routes do.
  auto c = std::make_shared<FileController>(services);
  // Both tables are filled before the routes exist. Otherwise the first downloads would meet an
  // empty ban table and let banned addresses through.
  c->ReloadBanCache();
  c->ReloadDownloadTable();
  admin.post("/files/upload", [c](http::Context& ctx) { c->Upload(ctx); })
      .body_limit(kMaxRepoUploadBytes);
  admin.get("/files", [c](http::Context& ctx) { c->List(ctx); });
  admin.get("/files/stats", [c](http::Context& ctx) { c->Stats(ctx); });
  admin.get("/files/bans", [c](http::Context& ctx) { c->ListBans(ctx); });
  admin.post("/files/bans", [c](http::Context& ctx) { c->CreateBan(ctx); });
  admin.del("/files/bans/{id:uint}", [c](http::Context& ctx) { c->DeleteBan(ctx); });
  admin.get("/files/{id:uint}", [c](http::Context& ctx) { c->Get(ctx); });
  admin.put("/files/{id:uint}", [c](http::Context& ctx) { c->Update(ctx); });
  admin.del("/files/{id:uint}", [c](http::Context& ctx) { c->Delete(ctx); });
  for (const char* path : {"/files/download/{identifier:string}", "/d/{identifier:string}",
                           "/api/admin/files/{identifier:string}/download"}) {
    // The condition is asked before the handler runs and, when true, has already stored the target
    // that Download then takes. The three paths share one handler and name the file by the same
    // parameter.
    app.get(path, [c](http::Context& ctx) { c->Download(ctx); })
        .inline_when([c](http::Context& ctx) { return c->DownloadsInline(ctx); });
  }
}

}  // namespace nabix::admin
