// The download repository over HTTP: administrators upload, list, edit and
// delete files; visitors download them by slug or number, every attempt
// recorded; statistics of the records and bans of client addresses.
// Namespace nabix::admin (folder internal/web/controllers/admin).
//
// In the "/api/admin" group (bearer and read-only guards, no role guard):
//   POST   /files/upload        multipart "file" (+ category, slug,
//                               description), at most kMaxRepoUploadBytes
//   GET    /files               ?page, page_size (1..100, default 20),
//                               category ("all" or empty: every one), q
//   GET    /files/stats         ?period (hour|month|else daily), file_id, date
//   GET    /files/bans
//   POST   /files/bans          {"ip","reason","duration_days"}
//   DELETE /files/bans/{id:uint}
//   GET    /files/{id:uint}
//   PUT    /files/{id:uint}     {"file_name","description","category","slug"}
//   DELETE /files/{id:uint}
// On the application itself, without a guard, GET of
//   /files/download/{identifier}, /d/{identifier},
//   /api/admin/files/{identifier}/download
// sends the file as an attachment (ranges, conditional requests).
//
// Layout: <upload_dir>/files/YYYY/MM/<uuid v4><.ext lower-cased> (UTC month),
// folders 0755, files 0644, row file_path "/uploads/files/YYYY/MM/<name>".
// The upload checks the slug before it writes the file, and removes the file
// again when the insert fails; the stored MIME type loses CR, LF and NUL.
// Every change raises the site's change signal (bus/events.h).
//
// Download records (sitetools::DownloadLog): status 2 for a banned address,
// else a row inserted before sending whose end, told by SendFile's
// completion notice, is status 4 (304), 3 (sending failed or the client
// left) or 1 with download_count + 1 (the file, whole or in the ranges
// asked, was sent); the duration in whole milliseconds. A 412 or 416 sent
// none of the file and its row is removed; a HEAD is never recorded.
// Every download answer carries "X-Content-Type-Options: nosniff".
// Slugs are one path element: one with an inner "/" is refused (400).
// Ban addresses are at most 64 characters, reasons at most 255 (400).
// Times of records and bans carry the server's local offset.
//
// A download whose row is in an in-memory table of the repository (filled
// at registration and after every change made here) runs on the I/O thread
// that read it, as a file of serve_dir does; any other (a row written by
// other means, an unknown identifier, a full record queue) runs on a worker
// and looks the row up in the database.
//
// Bans: the public download reads only an in-memory table of the unexpired
// bans by address, published whole (filled at registration and after every
// ban created or deleted); an expired entry leaves at its first look-up.
// Ban addresses are stored in the canonical form the client address takes.
//
// Thread safety: handlers run on request threads at once; the ban and
// download tables are the only shared state (see above).
#pragma once

#include <cstddef>
#include <string>

#include "internal/bus/events.h"
#include "internal/database/db.h"
#include "internal/platform/http/router.h"
#include "internal/sitetools/files.h"
#include "internal/web/middlewares/real_ip.h"

namespace nabix::admin {

inline constexpr std::size_t kMaxRepoUploadBytes = std::size_t{512} * 1024 * 1024;

struct FileServices {
  // The database pair; must outlive the serving of the routes.
  db::DB& db;
  // The upload folder (configuration upload_dir).
  std::string upload_dir;
  // Raised after every change; may be null.
  bus::SiteChanged* site_changed = nullptr;
  // Start-up's client address rule.
  const middlewares::ClientAddress& client_address;
  // Where download attempts are recorded; must outlive the serving.
  sitetools::DownloadLog& downloads;
};

// Registers the administration routes on `admin` (the "/api/admin" group)
// and the three download routes on `app`; loads the ban table once.
void RegisterFileRoutes(http::Routes& app, http::Routes& admin, const FileServices& services);

}  // namespace nabix::admin
