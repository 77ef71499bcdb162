/*
 * Serves the media library over HTTP: it takes an upload into a dated folder and records it as a
 * row, lists and searches the rows, renames them and deletes them with their file. An upload goes
 * to disk first, then, if it is an image, through the plugin hook chain, then into the database,
 * so plugins find the file in place and the row holds the figures they report. Update and Delete
 * start from LoadRow, which sends the error reply itself and tells the caller to stop by returning
 * nothing.
 */
#include "internal/web/controllers/admin/media_controller.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/media/optimizer.h"
#include "internal/models/models.h"
#include "internal/platform/http/bind.h"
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

// Delete strips this from a row's file_path to get a path inside the upload folder. Upload writes
// the same prefix as part of a literal, so the two must change together.
constexpr std::string_view kPublicPrefix = "/uploads/";
constexpr std::string_view kMsgUpdateFailed = "Failed to update media record";
constexpr std::string_view kMsgDeleteFailed = "Failed to delete media record";
constexpr web::PageRule kListPages{.default_size = 24, .max_size = 200};
// Room for the multipart framing and the text fields around the file.
constexpr std::size_t kFormAllowance = 1024 * 1024;

bool IsImageExtension(std::string_view ext) {
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif" || ext == ".bmp" ||
         ext == ".webp";
}

// A hook's number: an integer above 0, else a floating-point number above 0
// cut to a whole number; nullopt for anything else.
std::optional<int64_t> PositiveNumber(const json::Value& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Unsigned comes first because is_number_integer() is true for unsigned values too, and reading
  // one above the int64_t maximum as signed would turn it negative. Such a value becomes the
  // maximum instead.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v == 0) return std::nullopt;
    return v > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v > 0 ? std::optional<int64_t>(v) : std::nullopt;
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // Written as !(v > 0), the comparison also catches NaN. After the cut below 800.7 gives 800,
    // while 0.5 gives 0 and so counts as no number.
    if (!(v > 0) || std::isnan(v)) return std::nullopt;
    // Converting a double beyond the int64_t range is undefined behaviour, so large values,
    // infinity included, are caught just below the end of that range (about 9.22e18).
    if (v >= 9.2e18) return kMax;
    const int64_t whole = static_cast<int64_t>(v);
    return whole > 0 ? std::optional<int64_t>(whole) : std::nullopt;
  }
  return std::nullopt;
}

// The row of the path id; nullopt, with the reply sent, when the id is
// invalid (400), there is no such row (404) or the read fails (logged, 500
// `failed` with the cause).
std::optional<models::Media> LoadRow(db::DB& database, http::Context& ctx,
                                     std::string_view failed) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  // The database key is signed: an id above the int64_t maximum would turn negative in the cast
  // below, so it is refused as invalid.
  if (!id || *id > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    reply::Message(ctx, 400, "Invalid media ID");
    return std::nullopt;
  }
  Result<models::Media> row =
      db::FindByID<models::Media>(database.ReadDB(), static_cast<int64_t>(*id));
  if (!row.ok()) {
    if (row.error().kind() == errors::Kind::kNotFound) {
      reply::Message(ctx, 404, "Media not found");
    } else {
      log::Printf("[Media] Reading media {} failed: {}", *id, row.error());
      reply::MessageWithError(ctx, 500, failed, row.error());
    }
    return std::nullopt;
  }
  return std::move(row).value();
}

// The list item: the record's JSON form with "url" (the file_path again)
// after "file_path".
OrderedJSON ListItem(const models::Media& m) {
  OrderedJSON item = OrderedJSON::object();
  const OrderedJSON form = models::ToJSON(m);
  // ordered_json keeps insertion order, so copying key by key is what puts "url" right behind
  // "file_path"; adding it after the loop would place it last.
  for (const auto& [key, value] : form.items()) {
    item[key] = value;
    if (key == "file_path") item["url"] = m.file_path;
  }
  return item;
}

// The file a row names, inside the upload folder; nullopt when the path
// leaves it. Symbolic links are resolved, so a link cannot lead out.
std::optional<std::string> ConfinedFile(const std::string& upload_dir, std::string_view rel) {
  Result<std::string> joined = text::ConfinedJoinResolved(upload_dir, rel);
  if (!joined.ok()) return std::nullopt;
  return *joined;
}

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a symbolic link does not count as a regular file.
  // A missing path or a failed query gives false as well, with no exception.
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// One instance serves the four routes from several request threads at once. The handlers keep
// their working data in local variables; a member that they change would need its own locking.
class MediaController {
 public:
  explicit MediaController(MediaServices services);

  void Upload(http::Context& ctx);
  void List(http::Context& ctx);
  void Update(http::Context& ctx);
  void Delete(http::Context& ctx);

 private:
  std::chrono::system_clock::time_point Now() const;

  MediaServices s_;
};

}  // namespace

// The result is a view into `name` and must not outlive the string behind it. A leading dot
// counts, so ".env" is all extension, and "name." gives ".".
std::string_view FileExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = name.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  return ext;
}

MediaController::MediaController(MediaServices services) : s_(std::move(services)) {}

std::chrono::system_clock::time_point MediaController::Now() const {
  return s_.now ? s_.now() : std::chrono::system_clock::now();
}

void MediaController::Upload(http::Context& ctx) {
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
  // The route's body limit lies 1 MiB above kMaxUploadBytes to leave room for the form, so a file
  // of 33,554,433 bytes can still arrive here and is refused by its own size.
  if (file->size > kMaxUploadBytes) {
    reply::MessageWithError(
        ctx, 413, "File too large",
        errors::Errorf("the file has {} bytes, more than {}", file->size, kMaxUploadBytes));
    return;
  }

  // One reading of the clock gives the folder, the URL and both times.
  const timefmt::Time now = timefmt::FromSystemClock(Now());
  const std::string year = fmt::format("{:04d}", now.Year());
  const std::string month = fmt::format("{:02d}", now.Month());
  const fs::path folder = fs::path(s_.upload_dir) / "images" / year / month;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    reply::MessageWithError(ctx, 500, "Failed to create upload directory",
                            errors::New(ec.message()));
    return;
  }

  const std::string ext = text::ToLower(FileExtension(file->filename));
  // The client's name gives just the extension, which FileExtension never returns with a slash or
  // backslash in it, so it cannot add a folder level. The UUID keeps two uploads of "a.png" apart.
  const std::string stored_name = uuid::New() + ext;
  const std::string dest = (folder / stored_name).string();
  if (Error err = (*form)->save(*file, dest, 0644)) {
    fs::remove(dest, ec);  // a copy across file systems may have begun
    reply::MessageWithError(ctx, 500, "Failed to save file to disk", err);
    return;
  }
  const std::string url = fmt::format("/uploads/images/{}/{}/{}", year, month, stored_name);

  int64_t size = static_cast<int64_t>(file->size);
  int64_t width = 0;
  int64_t height = 0;
  const bool is_image = IsImageExtension(ext);
  if (s_.plugins != nullptr && is_image) {
    json::Value payload = {{"rel_url", url}, {"ext", ext}, {"size", size}, {"is_image", true}};
    const json::Value result = s_.plugins->DispatchHookChain("media.before_save", payload);
    // Anything but an object changes nothing. With a 5000-byte file, a returned "size" of 4200.5
    // records 4200, while a "size" of 0 or a text keeps 5000.
    if (result.is_object()) {
      size = PositiveNumber(result, "size").value_or(size);
      width = PositiveNumber(result, "width").value_or(0);
      height = PositiveNumber(result, "height").value_or(0);
    }
  }
  // The header is read after the chain, so it describes the file as the plugins left it, and just
  // when they gave neither side.
  if (is_image && width == 0 && height == 0) {
    // An unreadable or refused header leaves 0 x 0.
    if (Result<media::ImageInfo> info = media::InspectImageFile(dest); info.ok()) {
      width = info->width;
      height = info->height;
    }
  }

  std::string alt_text;
  for (const auto& [field, value] : (*form)->values()) {
    if (field == "alt_text") alt_text = value;  // the last one counts
  }
  // An empty field counts as absent. The fallback is the client's file name without its extension:
  // "cat.photo.jpg" gives "cat.photo".
  if (alt_text.empty()) {
    const std::string_view name = file->filename;
    alt_text = std::string(name.substr(0, name.size() - FileExtension(name).size()));
  }
  const middlewares::JWTClaims* user = middlewares::CurrentUser(ctx);

  models::Media row{
      .file_name = file->filename,
      .file_path = url,
      .mime_type = file->content_type.empty() ? "application/octet-stream" : file->content_type,
      .file_size = size,
      .width = width,
      .height = height,
      .alt_text = alt_text,
      .author_id = user != nullptr ? static_cast<int64_t>(user->user_id) : 1,
      .created_at = now.UTC(),
      .updated_at = now.UTC(),
  };
  // A plugin of the hook chain may have recorded the file already (an
  // optimiser's CMS.Media.OptimizeFile, under either form of the URL). The
  // name is new, so any row for it came from this upload: the upload's own
  // row takes their place and stays the one row for the path.
  Error recorded = s_.db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    Result<int64_t> replaced = db::From<models::Media>(tx)
                                   .Where("file_path = ? OR file_path = ?", url, url.substr(1))
                                   .Delete();
    if (!replaced.ok()) return replaced.error();
    return db::Create(tx, row);
  });
  if (Error err = recorded) {
    fs::remove(dest, ec);
    reply::MessageWithError(ctx, 500, "Failed to record media in database", err);
    return;
  }

  OrderedJSON data = OrderedJSON::object();
  data["id"] = row.id;
  data["url"] = url;
  data["file_name"] = row.file_name;
  data["mime_type"] = row.mime_type;
  data["size"] = row.file_size;
  data["width"] = row.width;
  data["height"] = row.height;
  data["alt_text"] = row.alt_text;
  reply::Envelope(
      ctx, 200, 0,
      OrderedJSON{{"message", "File uploaded successfully"}, {"data", std::move(data)}});
}

void MediaController::List(http::Context& ctx) {
  const web::Page page = web::PageOf(ctx, kListPages);
  std::string keyword = text::TrimSpace(ctx.query("keyword"));
  if (keyword.empty()) keyword = text::TrimSpace(ctx.query("q"));

  // Builds a fresh query for each use, so the order, limit and offset of the page cannot leak into
  // the count, while both share the same filter.
  auto query = [&] {
    auto q = db::From<models::Media>(s_.db.ReadDB());
    if (!keyword.empty()) {
      // Escaping makes "%" and "_" in the keyword match themselves: "50%" becomes the pattern
      // "%50\%%", which finds "50% off.png" and not "500.png". The brackets in the clause keep the
      // three ORs together as one condition.
      const std::string pattern = "%" + db::EscapeLike(keyword) + "%";
      q.Where(
          "(file_name LIKE ? ESCAPE '\\' OR alt_text LIKE ? ESCAPE '\\' OR "
          "file_path LIKE ? ESCAPE '\\')",
          pattern, pattern, pattern);
    }
    return q;
  };
  const int64_t total = query().Count().value_or(0);
  Result<std::vector<models::Media>> rows =
      query().Order("created_at DESC").Limit(page.size).Offset(page.Offset()).Find();
  if (!rows.ok()) {
    reply::MessageWithError(ctx, 500, "Failed to list media", rows.error());
    return;
  }
  OrderedJSON items = OrderedJSON::array();
  for (const models::Media& m : *rows) items.push_back(ListItem(m));
  web::ReplyPage(ctx, page, total, std::move(items), nullptr, web::PageCount::kAnswered);
}

// Loads the row first, so an unknown id is answered 404 before the body is looked at. A rename
// changes the recorded name; the stored file and its URL stay as they are.
void MediaController::Update(http::Context& ctx) {
  std::optional<models::Media> row = LoadRow(s_.db, ctx, kMsgUpdateFailed);
  if (!row) return;
  const int64_t id = row->id;
  Result<nlohmann::json> body = ctx.bind_json();
  std::string file_name;
  std::string alt_text;
  Error err =
      body.ok()
          ? http::JsonFields(*body).get("file_name", file_name).get("alt_text", alt_text).error()
          : body.error();
  if (err) {
    reply::MessageWithError(ctx, 400, "Invalid request payload", err);
    return;
  }
  std::string name = text::TrimSpace(file_name);
  if (name.empty()) {
    reply::Message(ctx, 400, "文件名不能为空");
    return;
  }
  // "holiday" for a row named "beach.JPG" becomes "holiday.JPG". When the old name has no
  // extension either, the stored path's is taken. "v1.2 final" is left as typed, since it already
  // has the extension ".2 final".
  if (FileExtension(name).empty()) {
    std::string_view inherited = FileExtension(row->file_name);
    if (inherited.empty()) inherited = FileExtension(row->file_path);
    name += inherited;
  }
  alt_text = text::TrimSpace(alt_text);
  Result<int64_t> changed =
      db::From<models::Media>(s_.db.WriteDB())
          .Where("id = ?", id)
          .Updates({{"file_name", db::Value(name)},
                    {"alt_text", db::Value(alt_text)},
                    {"updated_at", db::Value(timefmt::FromSystemClock(Now()))}});
  if (!changed.ok()) {
    reply::MessageWithError(ctx, 500, kMsgUpdateFailed, changed.error());
    return;
  }
  reply::Envelope(ctx, 200, 0,
                  OrderedJSON{{"message", "Media updated successfully"},
                              {"data", {{"id", id}, {"file_name", name}, {"alt_text", alt_text}}}});
}

// Removes the file, then the row. A file that is missing, outside the upload folder or not
// removable does not stop the row from going, so a damaged entry can still be cleared from the
// library.
void MediaController::Delete(http::Context& ctx) {
  std::optional<models::Media> row = LoadRow(s_.db, ctx, kMsgDeleteFailed);
  if (!row) return;
  const int64_t id = row->id;
  std::string_view rel = row->file_path;
  if (rel.starts_with(kPublicPrefix)) rel.remove_prefix(kPublicPrefix.size());
  std::optional<std::string> path = ConfinedFile(s_.upload_dir, rel);
  // Rows of the older layout name their file relative to the images folder.
  if ((!path || !IsRegularFile(*path)) && !rel.starts_with("images/") &&
      !rel.starts_with("files/")) {
    // A path "2023/05/a.png" is tried as "images/2023/05/a.png". It replaces `path` when a regular
    // file is there; otherwise the first result stands and decides between the log line and a
    // silent skip.
    std::optional<std::string> older = ConfinedFile(s_.upload_dir, "images/" + std::string(rel));
    if (older && IsRegularFile(*older)) path = older;
  }
  if (!path) {
    log::Printf("[Media] Not deleting the file of media {}: {} leaves the upload folder", id,
                text::Quote(row->file_path));
  } else if (IsRegularFile(*path)) {
    std::error_code ec;
    fs::remove(*path, ec);  // a failure leaves the file; the row goes anyway
  }
  Result<int64_t> deleted = db::DeleteByID<models::Media>(s_.db.WriteDB(), id);
  if (!deleted.ok()) {
    reply::MessageWithError(ctx, 500, kMsgDeleteFailed, deleted.error());
    return;
  }
  reply::Message(ctx, 200, "Media deleted successfully");
}

// Each route's handler holds the shared pointer, so the controller lives as long as a route does.
// It has its own copy of the services, but db and plugins inside it still refer to the caller's
// objects.
void RegisterMediaRoutes(http::Routes& admin, const MediaServices& services) {
  auto c = std::make_shared<MediaController>(services);
  admin.post("/media/upload", [c](http::Context& ctx) { c->Upload(ctx); })
      .body_limit(kMaxUploadBytes + kFormAllowance);
  admin.get("/media", [c](http::Context& ctx) { c->List(ctx); });
  admin.put("/media/{id:uint}", [c](http::Context& ctx) { c->Update(ctx); });
  admin.del("/media/{id:uint}", [c](http::Context& ctx) { c->Delete(ctx); });
}

}  // namespace nabix::admin
