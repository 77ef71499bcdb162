// The media library of the administration API: upload a file into the
// upload folder and record it as a Media row, list and search the library,
// rename an entry or change its alternative text, and delete an entry with
// its file. Namespace nabix::admin (folder internal/web/controllers/admin).
//
//   POST   /media/upload    multipart "file" (+ "alt_text"), at most 32 MiB
//   GET    /media           ?page, page_size (1..200, default 24), keyword|q
//   PUT    /media/{id:uint} {"file_name","alt_text"}
//   DELETE /media/{id:uint}
//
// Layout of the upload folder (read and written by the image optimiser and
// the plugins too): <upload_dir>/images/YYYY/MM/<uuid v4><.ext lower-cased>,
// year and month of the upload time in UTC, folders 0755, files 0644; the
// row's file_path is the public URL "/uploads/images/YYYY/MM/<name>".
// The upload's row is the one row of its path: rows that plugins of the
// "media.before_save" chain recorded for it (under that URL or the URL
// without its leading "/") are replaced in the same transaction.
//
// Limits and confinement:
//   - an upload larger than kMaxUploadBytes answers 413 and leaves nothing
//     behind; a failed move or insert removes the file it wrote;
//   - delete joins a row's file_path to the upload folder with
//     text::ConfinedJoinResolved and removes only a regular file inside it:
//     plugin-written rows may carry any path;
//   - uploads keep their type: "/uploads" is served with "nosniff" and a
//     sandbox policy for active types (the route table's), so an uploaded
//     SVG or HTML file cannot run script in the administration's origin.
//
// Failures answer {"code": <status>, "message": ..., "error": <cause>} where
// a cause exists. Update and delete answer 404 "Media not found" for a
// missing row only; a read that fails for another reason is logged and
// answered 500 with the operation's failure message ("Failed to update media
// record", "Failed to delete media record"). Media writes publish no bus
// event.
//
// Thread safety: the handlers run on request threads at once; they hold
// only what they were registered with and no state of their own.
// The hook chain runs with no lock and no connection held.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/database/db.h"
#include "internal/platform/http/router.h"
#include "internal/plugin/hooks.h"

namespace nabix::admin {

inline constexpr std::size_t kMaxUploadBytes = 32 * 1024 * 1024;

struct MediaServices {
  // The database pair; must outlive the serving of the routes.
  db::DB& db;
  // The upload folder (configuration upload_dir).
  std::string upload_dir;
  // The plugin hooks; may be null (then no hook runs). Must outlive the
  // serving of the routes.
  plugin::Hooks* plugins = nullptr;
  // The clock of uploads and updates; empty means the system clock. For
  // tests.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The extension of a file name: from the last "." to the end, when no "/"
// or "\" follows that dot; "" otherwise ("archive.tar.gz" gives ".gz",
// "README" and "a.b/c" give "").
std::string_view FileExtension(std::string_view name);

// Registers the four routes on `admin` (the "/api/admin" group, behind the
// bearer and read-only guards); the upload route gets a body limit that
// admits a file of kMaxUploadBytes with its form around it.
void RegisterMediaRoutes(http::Routes& admin, const MediaServices& services);

}  // namespace nabix::admin
