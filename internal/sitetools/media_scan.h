// Two clean-up aids over the upload folder: the orphan scan (files that no
// post and no option mentions) with the clean-up of picked entries, and the
// broken-link scan of published posts. No HTTP here; the tools controller
// answers with these results.
//
// Referenced text: every post's content_json, content_html and meta (every
// type and status), then every option's value_json, each followed by a line
// break. A file is referenced when that text holds its public path
// ("/uploads/" and its path under the upload folder with "/" separators) or
// that path without its leading "/".
//
// Symbolic links: the orphan scan lists a link as an entry of its own and
// never descends through it; the clean-up removes a link as a link (its
// target stays) and never reaches a path through a linked folder. The
// configured upload folder itself may be a link.
//
// Thread safety: every function may run on any number of threads at once;
// none keeps state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/db.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/netaddr/netaddr.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::sitetools {

inline constexpr std::string_view kReasonUploadMissing = "本地媒体文件不存在";
inline constexpr std::string_view kReasonRepoEntryMissing = "文件仓库记录不存在";
// Outside addresses one broken-link scan requests at most, and the limit of
// each request.
inline constexpr int kMaxExternalChecks = 40;
inline constexpr timefmt::Duration kExternalCheckTimeout = std::chrono::seconds(4);

struct OrphanItem {
  int64_t id = 0;  // the media row with this file_path; 0 when none
  std::string file_name;
  std::string file_path;  // public path, "/uploads/…"
  int64_t file_size = 0;  // the entry's own size (a link's, not its target's)
  bool in_db = false;
};

struct OrphanScan {
  std::vector<OrphanItem> orphans;  // in walk order
  int64_t total_bytes = 0;
};

struct CleanResult {
  int64_t deleted_count = 0;
  int64_t freed_bytes = 0;
};

struct BrokenItem {
  int64_t post_id = 0;
  std::string post_title;
  std::string url;   // the link value, trimmed
  std::string type;  // "local" or "external"
  std::string reason;
};

struct BrokenLinkScan {
  std::vector<BrokenItem> broken;  // by post, then by link
  int64_t scanned_posts = 0;
};

struct LinkCheckOptions {
  // Whether outside http(s) addresses are requested at all.
  bool check_external = false;
  // Special-purpose networks (loopback, private, link-local, …) outside
  // addresses may still reach; others are refused before connecting.
  netaddr::RangeSet allowed_networks;
};

// The referenced text described above (read pool). Fails when the posts
// cannot be read; options that cannot be read are left out.
Result<std::string> CollectReferencedContent(db::DB& db);

// Download-repository files: a path that a repo_files row's file_path names
// (cleaned, "\" read as "/") is never an orphan, linked or not, and the
// clean-up never removes it, nor the media rows of that path.

// Walks `upload_dir` depth first, each folder's entries in byte order of
// their names, and lists every entry that is not a folder, is not
// referenced and is no repository file. Media rows are matched by file_path
// with "\" read as "/". Entries that cannot be read are skipped; a missing
// folder lists nothing. Fails as CollectReferencedContent fails, or when
// repo_files cannot be read.
Result<OrphanScan> ScanOrphanMedia(db::DB& db, const std::string& upload_dir);

// For each entry of `paths`: trimmed and cleaned as a slash path; skipped
// unless it begins with "/uploads/" and names a place strictly inside the
// upload folder, and skipped when it is a repository file's path. An entry
// that exists there and is not a folder is removed and counted with its
// size as found; then every media row whose file_path equals the cleaned
// path is deleted, whether or not a file went. Fails, removing nothing,
// when the upload folder's absolute path cannot be formed or repo_files
// cannot be read.
Result<CleanResult> CleanOrphanMedia(db::DB& db, const std::string& upload_dir,
                                     const std::vector<std::string>& paths);

// Reads every published post (by id) and each value of
//   (?i)\b(?:href|src)=["']([^"'#]+)["']
// in its content_html, trimmed. Values beginning "data:", "mailto:" or
// "tel:" are skipped. Reported:
//   - "/uploads/…": cleaned, "/uploads/" dropped, joined under the upload
//     folder without leaving it (links resolved, and one leading out of the
//     folder counts as missing); no such entry: kReasonUploadMissing.
//     Percent-escapes are not decoded.
//   - "/d/…", "/files/download/…": no repo_files row whose slug or id is
//     the rest: kReasonRepoEntryMissing.
//   - "http://…", "https://…" with `check_external`: one HEAD per distinct
//     value (redirects followed, http and https only, every connection's
//     address checked against `allowed_networks`), each limited to
//     kExternalCheckTimeout, at most kMaxExternalChecks per scan; a value
//     that gives no request counts too. The reason is the client's error
//     text (a refused address: "refused to connect to <address> (<range>)",
//     nothing sent) or "HTTP <status>" for 400 and above. After the limit a
//     value not asked before is passed over.
// Everything else is passed over. `ctx` cancels the outside requests.
BrokenLinkScan ScanBrokenLinks(const ctx::Context& ctx, db::DB& db, const std::string& upload_dir,
                               const LinkCheckOptions& options);

}  // namespace nabix::sitetools
