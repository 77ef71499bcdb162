/*
 * Gives backend scripts five image calls over a site's upload folder and keeps the `media` table
 * in step with the files. Apart from SyncUnindexed, which walks the images folder and only adds
 * rows, a call reads its arguments, leaves the image work to internal/media and turns the result
 * into a script object through a Value overload. The two optimising calls record in between, after
 * the file is written, so a failed write leaves the file changed and the script still gets its
 * result. Writes go through Record, which bounds the wait for the write connection, and lookups
 * through FindRow.
 */
#include "internal/plugin/host_media.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/database/db.h"
#include "internal/database/mapper.h"
#include "internal/media/files.h"
#include "internal/media/optimizer.h"
#include "internal/models/models.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/sandbox.h"
#include "internal/plugin/values.h"

namespace nabix::plugin {
namespace {

namespace fs = std::filesystem;
using js::Args;
using js::HostValue;

// Cutting this from a path leaves the path below the upload folder: "/uploads/images/a.png"
// becomes "images/a.png". SyncUnindexed puts it in front again to build a row's URL.
constexpr std::string_view kUploadsPrefix = "/uploads/";
// Two placeholders, because a row may hold the same file's path in either of two spellings.
// FindRow binds both, and a lookup with one alone could miss a row and lead to a second one.
constexpr char kSameFile[] = "file_path = ? OR file_path = ?";

// The optimiser options an argument gives: a plain object's keys, else the
// defaults.
Result<media::OptimizerOptions> OptionsOf(const Args& args, size_t i) {
  auto value = args.Host(i);
  if (!value.ok()) return value.error();
  // A value that is not a map is no error and gives the defaults; only a failed conversion of the
  // argument or a failed parse of the options ends the call.
  if (!value->AsMap()) return media::OptimizerOptions{};
  return media::ParseOptimizerOptionsFromKV(ToJSON(*value));
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// The last element of a slash-separated path: trailing slashes dropped,
// "/" for a path of slashes only, "." for an empty one.
std::string_view LastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Needed before the cut below: for "/" the slash is at index 0, and removing one character would
  // leave an empty name.
  if (path == "/") return path;
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  return path;
}

using media::files::Extension;

// `name` less its extension, but only when the extension is written in
// lower case: "photo.JPG" stays as it is.
std::string AltText(std::string_view name) {
  const std::string lower = text::ToLower(Extension(name));
  // The lower-cased extension is compared with the name as written, so "photo.jpg" loses ".jpg"
  // while "photo.JPG" does not end in ".jpg" and keeps its ending.
  if (!lower.empty() && name.ends_with(lower)) name.remove_suffix(lower.size());
  return std::string(name);
}

// The media library's type of a file registered or optimised in place.
std::string FileMIME(std::string_view name) {
  // Lower-casing first makes "A.PNG" and "a.png" agree. Whatever is not PNG, WebP or GIF falls
  // through to JPEG, so SyncUnindexed filters by extension before it asks.
  const std::string ext = text::ToLower(Extension(name));
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  return "image/jpeg";
}

// The type of an image OptimizeUrl wrote: a GIF comes out as JPEG.
std::string URLMIME(std::string_view name) {
  const std::string ext = text::ToLower(Extension(name));
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

// Builds a row from the figures after optimisation, not the original ones: a 4000 px wide image
// reduced to 1920 is stored with width 1920. The id is not set here; callers that need it read it
// from the row after db::Create.
models::Media NewRow(std::string file_name, std::string file_path, std::string mime_type,
                     std::string alt_text, const media::OptimizeResult& r) {
  return models::Media{
      .file_name = std::move(file_name),
      .file_path = std::move(file_path),
      .mime_type = std::move(mime_type),
      .file_size = r.optimized_size,
      .width = r.final_width,
      .height = r.final_height,
      .alt_text = std::move(alt_text),
      .author_id = 1,
  };
}

// Runs `record` in a transaction on the write connection, waiting at most
// the sandbox's record wait for it; a busy connection is logged and skipped.
// Answers the transaction's error.
Error Record(const HostContext& host, const std::function<Error(db::Tx& tx)>& record) {
  // The wait is bounded because the calling thread's own caller may hold the write connection; an
  // unbounded wait would then never end. Only the busy case is logged here, and other errors are
  // left to the caller to log or drop.
  Error err = host.db->WriteDB().Transaction(host.media_record_wait, record);
  if (errors::Is(err, db::ErrWriteBusy)) {
    log::Printf("[Plugin:{}] Warning: Failed to record media to DB: {}\n", host.manifest->id, err);
  }
  return err;
}

// The first row of the file under either URL form.
Result<models::Media> FindRow(db::Handle& h, std::string_view url, std::string_view other) {
  // Works on a read handle as well as on a transaction: SyncUnindexed looks up outside of one, the
  // recorders inside the transaction that then writes.
  return db::From<models::Media>(h).Where(kSameFile, std::string(url), std::string(other)).First();
}

// The row of an optimised file: its new size and dimensions on the row
// found, else a new row.
Error UpdateOrInsert(db::Tx& tx, std::string_view url, std::string_view other,
                     models::Media fresh) {
  auto row = FindRow(tx, url, other);
  // Only "not found" may lead to an insert. After any other lookup error the row may well exist,
  // and inserting would register the file twice.
  if (!row.ok() && !errors::Is(row.error(), db::ErrRecordNotFound)) return row.error();
  if (!row.ok()) return db::Create(tx, fresh);
  // Writes three columns only, so a file name, alt text or author already on the row survives a
  // new optimisation.
  auto changed = db::From<models::Media>(tx)
                     .Where("id = ?", row->id)
                     .Updates({{"file_size", db::Value(fresh.file_size)},
                               {"width", db::Value(fresh.width)},
                               {"height", db::Value(fresh.height)}});
  return changed.ok() ? Error() : changed.error();
}

// ---- Results, keyed by the records' field names ----

void PutOptimizeResult(js::Map& m, const media::OptimizeResult& r) {
  // Scripts read these keys by name, so renaming one breaks them. The map is filled in place so
  // that the file result and the URL result carry the same fields.
  m["OriginalSize"] = r.original_size;
  m["OptimizedSize"] = r.optimized_size;
  m["SavedBytes"] = r.saved_bytes;
  m["SavedPercent"] = r.saved_percent;
  m["OriginalWidth"] = r.original_width;
  m["OriginalHeight"] = r.original_height;
  m["FinalWidth"] = r.final_width;
  m["FinalHeight"] = r.final_height;
  m["Skipped"] = r.skipped;
  m["SkipReason"] = r.skip_reason;
  m["DurationMs"] = r.duration_ms;
}

HostValue Value(const media::OptimizeResult& r) {
  auto m = js::NewMap();
  PutOptimizeResult(*m, r);
  return m;
}

// The optimiser's figures lie flat beside the URL fields, not in a nested object: a script reads
// SavedBytes and SavedURL from the same level.
HostValue Value(const media::URLOptimizeResult& r) {
  auto m = js::NewMap();
  PutOptimizeResult(*m, r.result);
  (*m)["PreviewDataURL"] = r.preview_data_url;
  (*m)["SavedURL"] = r.saved_url;
  (*m)["Overwritten"] = r.overwritten;
  return m;
}

HostValue Value(const media::URLInspectResult& r) {
  auto m = js::NewMap();
  (*m)["URL"] = r.url;
  (*m)["Width"] = r.width;
  (*m)["Height"] = r.height;
  (*m)["FileSize"] = r.file_size;
  (*m)["Format"] = r.format;
  (*m)["PreviewURL"] = r.preview_url;
  return m;
}

// Candidates is a list even when nothing was found, so a script can loop over it without a check.
HostValue Value(const media::ScanSummary& s) {
  auto candidates = js::NewList();
  for (const media::ImageScanItem& item : s.candidates) {
    auto c = js::NewMap();
    (*c)["RelativePath"] = item.relative_path;
    (*c)["FullPath"] = item.full_path;
    (*c)["Width"] = item.width;
    (*c)["Height"] = item.height;
    (*c)["FileSize"] = item.file_size;
    (*c)["Format"] = item.format;
    (*c)["NeedsResize"] = item.needs_resize;
    (*c)["EstimatedOpt"] = item.estimated_opt;
    candidates->push_back(std::move(c));
  }
  auto m = js::NewMap();
  (*m)["TotalImages"] = s.total_images;
  (*m)["OversizedImages"] = s.oversized_images;
  (*m)["TotalBytes"] = s.total_bytes;
  (*m)["EstimatedSaveBytes"] = s.estimated_save_bytes;
  (*m)["Candidates"] = std::move(candidates);
  return m;
}

// Without configured networks the policy keeps its own default for allowed_networks. InspectUrl
// and OptimizeUrl both take their policy from here, so they fetch under the same rule.
media::FetchPolicy PolicyOf(const HostContext& host) {
  media::FetchPolicy policy;
  if (host.fetch_allowed_networks) policy.allowed_networks = *host.fetch_allowed_networks;
  return policy;
}

// ---- Members ----

Result<HostValue> ScanImages(const HostContext& host, const Args& args) {
  auto opts = OptionsOf(args, 0);
  if (!opts.ok()) return opts.error();
  // An explicit undefined is no limit: only a missing argument gives 100.
  int64_t limit = 100;
  if (args.size() >= 2) {
    auto given = args.Integer(1);
    if (!given.ok()) return given.error();
    // The scan takes an int, so the script's number is brought into range before the cast below:
    // -5 becomes 0 and 3000000000 becomes 2147483647 instead of wrapping.
    limit = std::clamp<int64_t>(*given, 0, INT_MAX);
  }
  auto summary = media::ScanUploadImages(host.UploadDir(), static_cast<int>(limit), *opts);
  if (!summary.ok()) return errors::Wrap("ScanImages failed: %w", summary.error());
  return Value(*summary);
}

// Optimises one uploaded file in place, then updates or adds its row unless the third argument is
// true. Argument and path errors end the call before the file is touched.
Result<HostValue> OptimizeFile(const HostContext& host, const Args& args) {
  auto path = args.String(0);
  if (!path.ok()) return path.error();
  auto opts = OptionsOf(args, 1);
  if (!opts.ok()) return opts.error();
  // A missing, undefined or null third argument means the row is recorded.
  const bool skip_record = args.size() > 2 && !args.IsUndefinedOrNull(2) && args.Boolean(2);

  const std::string_view relative = TrimPrefix(*path, kUploadsPrefix);
  // The path comes from a script, so it is resolved against the upload folder before the
  // optimiser, which rewrites the file, gets to see it.
  auto file = text::ConfinedJoinResolved(host.UploadDir(), relative);
  if (!file.ok()) return errors::Wrap("OptimizeFile failed: %w", file.error());
  auto result = media::OptimizeFile(*file, *opts);
  if (!result.ok()) return errors::Wrap("OptimizeFile failed: %w", result.error());

  // A skipped file was not rewritten, so its row needs no new size or dimensions.
  if (!result->skipped && !skip_record && host.db) {
    const std::string url = path->starts_with('/') ? *path : "/" + *path;
    // For "/uploads/images/a.png" the name is "a.png", and the lookup below tries the URL with and
    // without its first slash.
    const std::string name(LastElement(relative));
    (void)Record(host, [&](db::Tx& tx) {
      return UpdateOrInsert(tx, url, std::string_view(url).substr(1),
                            NewRow(name, url, FileMIME(name), AltText(name), *result));
    });
  }
  return Value(*result);
}

Result<HostValue> InspectUrl(const HostContext& host, const Args& args) {
  auto url = args.String(0);
  if (!url.ok()) return url.error();
  auto inspected = media::InspectURL(*url, host.UploadDir(), PolicyOf(host));
  if (!inspected.ok()) return errors::Wrap("InspectUrl failed: %w", inspected.error());
  return Value(*inspected);
}

// Records an upload that OptimizeURL replaced in place.
void RecordOverwritten(const HostContext& host, const media::URLOptimizeResult& r) {
  const std::string& saved = r.saved_url;
  std::optional<models::Media> updated;   // the row found and written back
  std::optional<models::Media> inserted;  // or the row meant for a file without one
  Error err = Record(host, [&](db::Tx& tx) -> Error {
    // The second spelling here is the path below the upload folder: for "/uploads/images/a.png"
    // the lookup also tries "images/a.png".
    auto row = FindRow(tx, saved, TrimPrefix(saved, kUploadsPrefix));
    if (row.ok()) {
      // The row as found is changed and saved whole, so the fields not set here go back with the
      // values just read in the same transaction.
      row->file_size = r.result.optimized_size;
      row->width = r.result.final_width;
      row->height = r.result.final_height;
      if (Error failed = db::Save(tx, *row)) return failed;
      updated = std::move(*row);
      return {};
    }
    if (!errors::Is(row.error(), db::ErrRecordNotFound)) return row.error();
    const std::string name(LastElement(saved));
    inserted = NewRow(name, saved, URLMIME(saved), AltText(name), r.result);
    return db::Create(tx, *inserted);
  });
  // The row is set before the transaction ends, so the transaction's error must be checked too
  // before success is logged. When the lookup itself fails neither optional is set, and no line is
  // written here.
  if (updated && !err) {
    log::Printf("[Plugin:{}] Successfully updated overwritten media in DB (ID: {}, Path: {})\n",
                host.manifest->id, updated->id, updated->file_path);
  } else if (inserted) {  // also when the insert failed
    log::Printf(
        "[Plugin:{}] Registered previously unindexed overwritten media in DB (ID: {}, Path: {})\n",
        host.manifest->id, err ? 0 : inserted->id, saved);
  }
}

// Records the new upload OptimizeURL saved, named after the URL it came from.
void RecordSaved(const HostContext& host, std::string_view url, const media::URLOptimizeResult& r) {
  const std::string& saved = r.saved_url;
  std::string name(LastElement(url));
  if (size_t query = name.find('?'); query != std::string::npos) name.resize(query);
  if (name.empty() || name == "/" || name == ".") {
    name = "optimized_image" + std::string(Extension(saved));
  }
  std::string alt = name;
  // Drops the extension in whatever case it is written, unlike AltText: "photo.JPG" gives "photo".
  alt.resize(alt.size() - Extension(alt).size());
  // Declared outside the transaction's lambda, which captures it by reference, so that the log
  // line below can read the new row's id.
  models::Media fresh = NewRow(name, saved, URLMIME(saved), std::move(alt), r.result);
  Error err = Record(host, [&](db::Tx& tx) { return db::Create(tx, fresh); });
  if (!err) {
    log::Printf("[Plugin:{}] Successfully registered saved media (ID: {}, Path: {})\n",
                host.manifest->id, fresh.id, saved);
  } else if (!errors::Is(err, db::ErrWriteBusy)) {  // Record logged that one
    log::Printf("[Plugin:{}] Warning: Failed to record media to DB: {}\n", host.manifest->id, err);
  }
}

Result<HostValue> OptimizeUrl(const HostContext& host, const Args& args) {
  auto url = args.String(0);
  if (!url.ok()) return url.error();
  auto opts = OptionsOf(args, 1);
  if (!opts.ok()) return opts.error();
  const bool save = args.Boolean(2);
  const bool overwrite = args.Boolean(3);
  auto result = media::OptimizeURL(*url, host.UploadDir(), save, overwrite, *opts, PolicyOf(host));
  if (!result.ok()) return errors::Wrap("OptimizeUrl failed: %w", result.error());
  // An empty saved_url means there is no file to record, as with a preview. The overwrite case is
  // tested first because such a file may already have a row, while RecordSaved inserts without
  // looking.
  if (host.db && !result->saved_url.empty()) {
    if (result->overwritten) {
      RecordOverwritten(host, *result);
    } else if (save) {
      RecordSaved(host, *url, *result);
    }
  }
  return Value(*result);
}

// The files below `dir`, each folder's entries in lexical order and
// folders entered where they stand; only regular files and real folders
// (a link is neither). Unreadable entries are passed over.
void Walk(const fs::path& dir, std::vector<fs::path>& files) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The error code ends the loop both when the folder cannot be opened and when a step fails;
  // entries read until then are still used. A missing images folder thus gives an empty list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // Directory iteration has no defined order; sorting by the raw file name makes the order of new
  // rows repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) {
              return a.path().filename().native() < b.path().filename().native();
            });
  for (const fs::directory_entry& e : entries) {
    // Asks about the entry itself, not a link's target. Following links could lead the recursion
    // out of the upload folder or round in a circle.
    const fs::file_status st = e.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      Walk(e.path(), files);
    } else if (fs::is_regular_file(st)) {
      files.push_back(e.path());
    }
  }
}

// Accepts five image extensions in any case, but refuses names with ".original." or ".bak."
// inside: "a.PNG" passes, "a.original.png" does not.
bool Registrable(const std::string& name) {
  const std::string ext = text::ToLower(Extension(name));
  if (ext != ".jpg" && ext != ".jpeg" && ext != ".png" && ext != ".webp" && ext != ".gif") {
    return false;
  }
  return name.find(".original.") == std::string::npos && name.find(".bak.") == std::string::npos;
}

// Adds a row for each image under images/ that has none and answers how many were added. Files are
// looked at one by one, each insert in its own transaction, so rows already added stay when a
// later one fails.
Result<HostValue> SyncUnindexed(const HostContext& host, const Args&) {
  if (!host.db) return HostValue(0);
  const fs::path upload_dir(host.UploadDir());
  std::vector<fs::path> files;
  Walk(upload_dir / "images", files);
  int64_t created = 0;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    if (!Registrable(name)) continue;
    const fs::path relative = file.lexically_relative(upload_dir);
    if (relative.empty()) continue;
    // A file at images/2024/a.png below the upload folder becomes "/uploads/images/2024/a.png";
    // generic_string keeps forward slashes as separators.
    const std::string url = std::string(kUploadsPrefix) + relative.generic_string();
    // Registered already, or unknown: either way no second row.
    auto found = FindRow(host.db->ReadDB(), url, std::string_view(url).substr(1));
    if (found.ok() || !errors::Is(found.error(), db::ErrRecordNotFound)) continue;
    struct stat st;
    // The file may have gone since the walk listed it; it is then passed over.
    if (::stat(file.c_str(), &st) != 0) continue;
    int64_t width = 0;
    int64_t height = 0;
    // An image whose header cannot be read is still registered, with width and height 0.
    if (auto info = media::InspectImageFile(file.string()); info.ok()) {
      width = info->width;
      height = info->height;
    }
    // Built by hand instead of through NewRow: there is no optimiser result, and the creation time
    // is the file's modification time, so old uploads do not appear as new.
    models::Media row{
        .file_name = name,
        .file_path = url,
        .mime_type = FileMIME(name),
        .file_size = st.st_size,
        .width = width,
        .height = height,
        .alt_text = AltText(name),
        .author_id = 1,
        .created_at = timefmt::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
    };
    Error err = Record(host, [&](db::Tx& tx) { return db::Create(tx, row); });
    if (errors::Is(err, db::ErrWriteBusy)) break;  // the rest would wait as long
    // Any failure other than a busy connection costs this one file only; the loop goes on and the
    // count leaves it out.
    if (!err) ++created;
  }
  return HostValue(created);
}

}  // namespace

// The lambdas hold the pointer, not a copy, so each call reads the context as it is at that
// moment.
js::ObjectSpec MediaMembers(const HostContext* host) {
  js::ObjectSpec m;
  m.Function("ScanImages", [host](const Args& args) { return ScanImages(*host, args); });
  m.Function("OptimizeFile", [host](const Args& args) { return OptimizeFile(*host, args); });
  m.Function("InspectUrl", [host](const Args& args) { return InspectUrl(*host, args); });
  m.Function("OptimizeUrl", [host](const Args& args) { return OptimizeUrl(*host, args); });
  m.Function("SyncUnindexed", [host](const Args& args) { return SyncUnindexed(*host, args); });
  return m;
}

}  // namespace nabix::plugin
