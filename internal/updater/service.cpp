/*
 * Fetches, decodes and verifies the release manifest, downloads packages with a digest check, and
 * backs up the database. A fetch resolves the feed URL, streams the body into memory, parses it
 * once and decodes typed fields from that same parsed value, then verifies the signature against
 * the stored revoked keys joined with the manifest's own. New revocations are stored only after
 * that verification succeeds, so later fetches start from the longer list. Downloads go to a
 * temporary file that is handed to the caller only when size and SHA-256 both match. The helpers
 * in the unnamed namespace report failure through Error or Result values, which the Service
 * methods pass on, some with a prefix.
 */
#include "internal/updater/service.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/database/db.h"
#include "internal/options/store.h"
#include "internal/platform/context/context.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/updater/files.h"

namespace nabix::updater {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Read from the option store only when the caller gives no feed URL; a blank value falls through
// to the official address.
constexpr std::string_view kReleaseURLOption = "updater_release_url";
// Holds a JSON list of key id texts, written by MergeAndPersistRevokedKeys and read back by
// GetPersistedRevokedKeys; the two must agree on this shape.
constexpr std::string_view kRevokedKeysOption = "updater_revoked_keys";
constexpr auto kManifestTimeout = std::chrono::seconds(15);
constexpr auto kDownloadTimeout = std::chrono::seconds(300);
// The parser quotes what it last read, which may be the whole manifest.
constexpr size_t kMaxManifestErrorRunes = 200;

// Every call passes the release URL rule first, and so does every redirect
// it follows; in a production build it stays on https throughout, and
// trusts the installation's CA file beside the system's.
httpclient::Options FeedClientOptions(const Service& s, timefmt::Duration timeout) {
  return httpclient::Options{.timeout = timeout,
                             .check_redirect = [anchors = s.anchors](std::string_view target) {
                               // The lambda owns a copy of the anchors, so the check stays valid
                               // even if the client outlives the Service it was built from.
                               return version::ValidateReleaseURL(target, anchors);
                             },
                             .https_only = !s.anchors.dev_build,
                             .ca_file = s.ca_file};
}

// Both transfers use this twice: in on_response to decide whether the body is wanted, and after
// the stream ends to turn another status into an error.
bool Is2xx(int status) { return status >= 200 && status <= 299; }

// ---- Manifest decoding: the fields of the parsed value: unknown keys
// ignored, null leaves the zero value, a value of another type fails.

std::string KindName(const Json& v) {
  // The wording completes Mismatch's "must be ..., not ..." sentence, so each phrase carries its
  // own article.
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a text";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "null";
}

// "field themes must be a list, not an object".
Error Mismatch(const Json& v, std::string_view field, std::string_view type) {
  return errors::Errorf("field {} must be {}, not {}", field, type, KindName(v));
}

// The member `key` of `obj`, or null when absent or null.
const Json* Member(const Json& obj, const char* key) {
  // The pointer refers into `obj`, so it is valid only while that value lives unchanged. Folding
  // null into absent here is what gives the decoders their shared rule that a null member keeps
  // the default.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Leaves `out` untouched when the member is absent or null. `owner` only shapes the error text:
// owner "core" with key "version" is reported as "core.version", and an empty owner gives plain
// "version".
Error DecodeText(const Json& obj, const char* key, std::string& out, std::string_view owner) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string())
    return Mismatch(*v, owner.empty() ? std::string(key) : fmt::format("{}.{}", owner, key),
                    "a text");
  out = v->get<std::string>();
  return {};
}

// Appends to `out` and does not clear it first. On a bad item the texts before it have already
// been added, so the caller must drop the whole result on error, as DecodeManifest does.
Error DecodeTextList(const Json& obj, const char* key, std::vector<std::string>& out,
                     std::string_view owner) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  const std::string field = owner.empty() ? std::string(key) : fmt::format("{}.{}", owner, key);
  if (!v->is_array()) return Mismatch(*v, field, "a list of texts");
  for (const Json& item : *v) {
    if (item.is_null()) {
      // A null item becomes an empty text, not a gap: ["a", null, "b"] decodes to three entries.
      // MergeAndPersistRevokedKeys later drops the empty ones.
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return Mismatch(item, field, "a text");
    }
  }
  return {};
}

// Decodes one entry of a package list. A null entry gives a package with all fields at their
// defaults, so callers must be ready for an empty id or url.
Result<PackageRelease> DecodePackage(const Json& v, std::string_view field) {
  PackageRelease p;
  if (v.is_null()) return p;
  if (!v.is_object()) return Mismatch(v, field, "an object");
  // Pairs each JSON key with the member it fills, so a new text field needs only one more row
  // here. The pointers aim at the local `p`, which outlives the loop.
  const std::pair<const char*, std::string*> texts[] = {{"id", &p.id},
                                                        {"name", &p.name},
                                                        {"version", &p.version},
                                                        {"description", &p.description},
                                                        {"changelog", &p.changelog},
                                                        {"url", &p.url},
                                                        {"sha256", &p.sha256}};
  for (const auto& [key, out] : texts) {
    // The list name serves as owner, without an index: a numeric url in the third theme reads
    // "field themes.url must be a text, not a number".
    if (Error e = DecodeText(v, key, *out, field); e) return e;
  }
  return p;
}

// One malformed entry fails the whole list, and with it the manifest; entries are never skipped,
// so the order and number of packages match the JSON.
Error DecodePackageList(const Json& obj, const char* key, std::vector<PackageRelease>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  const std::string field = key;
  if (!v->is_array()) return Mismatch(*v, field, "a list");
  for (const Json& item : *v) {
    auto p = DecodePackage(item, field);
    if (!p.ok()) return p.error();
    out.push_back(std::move(*p));
  }
  return {};
}

// Called only with a non-null value, since DecodeManifest goes through Member first; a null passed
// directly would be a mismatch here, unlike in DecodePackage.
Result<CoreRelease> DecodeCore(const Json& v) {
  CoreRelease core;
  if (!v.is_object()) return Mismatch(v, "core", "an object");
  for (auto [key, out] :
       {std::pair{"version", &core.version}, std::pair{"published_at", &core.published_at},
        std::pair{"changelog", &core.changelog}}) {
    if (Error e = DecodeText(v, key, *out, "core"); e) return e;
  }
  // Platforms is an object keyed by platform name, not a list. The key is carried into the error
  // text, so a bad digest under "x" is reported as "core.platforms.x.sha256".
  if (const Json* platforms = Member(v, "platforms")) {
    if (!platforms->is_object()) {
      return Mismatch(*platforms, "core.platforms", "an object");
    }
    for (const auto& [key, artifact] : platforms->items()) {
      PlatformArtifact a;
      if (!artifact.is_null()) {
        if (!artifact.is_object()) {
          return Mismatch(artifact, "core.platforms." + key, "an object");
        }
        if (Error e = DecodeText(artifact, "url", a.url, "core.platforms." + key); e) return e;
        if (Error e = DecodeText(artifact, "sha256", a.sha256, "core.platforms." + key); e) {
          return e;
        }
      }
      // A null artifact still gets an entry, with empty url and sha256, so finding a platform in
      // the map does not by itself mean there is something to download.
      core.platforms[key] = std::move(a);
    }
  }
  return core;
}

// Stops at the first field of the wrong type and returns no partial manifest. Only types are
// checked here: empty ids, versions and digests pass and are left to later steps.
Result<ReleaseManifest> DecodeManifest(const Json& doc) {
  ReleaseManifest m;
  // A document that is just `null` decodes to an empty manifest. It carries no signature, so
  // FetchManifest returns it only where an unsigned manifest is acceptable.
  if (doc.is_null()) return m;
  if (!doc.is_object()) {
    return errors::Errorf("the manifest must be an object, not {}", KindName(doc));
  }
  if (Error e = DecodeText(doc, "key_id", m.key_id, ""); e) return e;
  if (Error e = DecodeTextList(doc, "revoked_keys", m.revoked_keys, ""); e) {
    return e;
  }
  if (Error e = DecodeText(doc, "signature", m.signature, ""); e) return e;
  if (const Json* core = Member(doc, "core")) {
    auto decoded = DecodeCore(*core);
    if (!decoded.ok()) return decoded.error();
    m.core = std::move(*decoded);
  }
  if (Error e = DecodePackageList(doc, "themes", m.themes); e) return e;
  if (Error e = DecodePackageList(doc, "plugins", m.plugins); e) return e;
  return m;
}

// ---- Files

// Creates the missing folders of `dir` with `mode` (less the umask).
Error MakeFolders(const fs::path& dir, mode_t mode) {
  // An empty path is what parent_path() gives for a bare file name; it means the current folder,
  // so there is nothing to create.
  if (dir.empty()) return {};
  fs::path partial;
  for (const fs::path& piece : dir) {
    partial /= piece;
    // Walks from the root down, so "/a/b" tries "/", "/a" and "/a/b". EEXIST is accepted for each
    // one, which also makes it harmless when another process creates the same folder at the same
    // moment.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return detail::PathError("mkdir", partial.string(), errno);
    }
  }
  std::error_code ec;
  // EEXIST is also reported when the name belongs to a plain file, so the final path is checked to
  // really be a folder.
  if (!fs::is_directory(dir, ec)) {
    return detail::PathError("mkdir", dir.string(), ENOTDIR);
  }
  return {};
}

// An empty file of `mode`, so that SQLite writes into a file no one else may
// read (it would create one readable by all).
Error CreateEmpty(const std::string& path, mode_t mode) {
  detail::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return detail::PathError("open", path, errno);
  // The mode given to open applies only to a newly created file and is reduced by the umask;
  // fchmod sets the exact bits in both cases.
  if (::fchmod(fd.get(), mode) != 0) return detail::PathError("chmod", path, errno);
  return fd.Close(path);
}

// SQLite's online backup of the file at `source`, read through a fresh
// connection of its own, into `target`: a consistent snapshot even while
// other connections write.
Error OnlineBackup(const std::string& source, const std::string& target) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  // SQLite usually hands out a handle even when opening fails, and it must still be closed.
  // Closing a null handle does nothing, so this one function serves every exit.
  auto close_both = [&] {
    sqlite3_close(src);
    sqlite3_close(dst);
  };
  if (sqlite3_open_v2(source.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // The message text belongs to the connection, so it is formatted into the error before
    // close_both releases it.
    Error err = errors::Errorf("open {}: {}", source, sqlite3_errmsg(src));
    close_both();
    return err;
  }
  if (sqlite3_open_v2(target.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    Error err = errors::Errorf("open {}: {}", target, sqlite3_errmsg(dst));
    close_both();
    return err;
  }
  // Lets SQLite wait up to 5000 ms for a lock held by another connection before it gives up with a
  // busy error.
  sqlite3_busy_timeout(src, 5000);
  sqlite3_busy_timeout(dst, 5000);
  sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
  if (backup == nullptr) {
    // SQLite records a failed backup_init on the destination connection, hence the message from
    // `dst` and not `src`.
    Error err = errors::Errorf("backup {}: {}", source, sqlite3_errmsg(dst));
    close_both();
    return err;
  }
  // A negative page count copies all remaining pages in one call, so success is SQLITE_DONE;
  // SQLITE_OK would mean pages are still left.
  const int step = sqlite3_backup_step(backup, -1);
  // Must come before close_both: sqlite3_close refuses a connection that still has an unfinished
  // backup.
  sqlite3_backup_finish(backup);
  Error err;
  if (step != SQLITE_DONE) err = errors::Errorf("backup {}: {}", source, sqlite3_errstr(step));
  close_both();
  return err;
}

}  // namespace

std::string Service::OfficialReleaseURL() const {
  return "https://" + anchors.official_host + "/api/releases/latest";
}

// The first non-blank source wins: the argument, then the stored option, then the official
// address. Whichever is chosen must pass the release URL rule, so a stored option gets no
// exemption. A rejected URL is an error and does not fall back to the next source.
Result<std::string> Service::ResolveReleaseURL(std::string_view feed_url) const {
  std::string url = text::TrimSpace(feed_url);
  if (url.empty() && opt_store != nullptr) {
    url = text::TrimSpace(opt_store->GetString(kReleaseURLOption));
  }
  if (url.empty()) url = OfficialReleaseURL();
  if (Error err = version::ValidateReleaseURL(url, anchors); err) return err;
  return url;
}

// With `require_signature` a failed verification is returned as an error. Without it the manifest
// comes back with `verified` false, so callers must look at that flag before relying on its
// contents.
Result<FetchedManifest> Service::FetchManifest(std::string_view feed_url, bool require_signature) {
  auto url = ResolveReleaseURL(feed_url);
  if (!url.ok()) return url.error();

  auto request = httpclient::NewRequest("GET", *url);
  if (!request.ok()) return errors::Wrap("failed to fetch release manifest: %w", request.error());
  const httpclient::Client client(FeedClientOptions(*this, kManifestTimeout));
  std::string body;
  bool answered = false;
  const httpclient::StreamHandlers handlers{
      .on_response =
          [&](const httpclient::Response& r) {
            // Separates the two error texts below: a failure before any response is a failed
            // fetch, one after it a failed read.
            answered = true;
            return Is2xx(r.status);
          },
      // A longer body is cut at the ceiling, and then fails to parse.
      .on_data =
          [&](std::string_view chunk) {
            // The subtraction cannot wrap, because the append below never takes the body past the
            // ceiling. With a ceiling of 10 and 8 bytes held, a chunk of 5 adds 2 and the false
            // return then asks for the stream to stop.
            const size_t room = static_cast<size_t>(kMaxManifestBytes) - body.size();
            body.append(chunk.substr(0, std::min(room, chunk.size())));
            return body.size() < static_cast<size_t>(kMaxManifestBytes);
          }};
  auto response = client.Stream(ctx::Background(), *request, handlers);
  if (!response.ok()) {
    if (!answered) return errors::Wrap("failed to fetch release manifest: %w", response.error());
    return errors::Wrap("failed to read release manifest: %w", response.error());
  }
  if (!Is2xx(response->status)) {
    return errors::Errorf("release server returned HTTP {}", response->status);
  }

  // One parse: the fields acted on are those of the value whose canonical
  // bytes are verified. Numbers as doubles, the form the signer reads.
  auto doc = json::Parse(body, json::Numbers::kFloat64);
  if (!doc.ok()) {
    return errors::New("invalid release manifest JSON: " +
                       text::TruncateRunes(doc.error().message(), kMaxManifestErrorRunes));
  }
  auto manifest = DecodeManifest(*doc);
  if (!manifest.ok()) return errors::Wrap("invalid release manifest JSON: %w", manifest.error());

  FetchedManifest fetched{.manifest = std::move(*manifest), .verified = false};
  const ReleaseManifest& m = fetched.manifest;
  const bool present = !text::TrimSpace(m.signature).empty();
  // A development build accepts a missing signature even when one is required. A signature that is
  // present is still checked there, and a bad one still fails a call with `require_signature`.
  const bool must_verify = require_signature && !anchors.dev_build;
  if (!present && !must_verify) return fetched;

  // The manifest's own revocations count for its own verification.
  std::vector<std::string> revoked = GetPersistedRevokedKeys();
  // A manifest signed with a key that it lists as revoked itself must fail, so its own list is
  // added before the check, though nothing is stored yet.
  revoked.insert(revoked.end(), m.revoked_keys.begin(), m.revoked_keys.end());
  Error err;
  if (auto canonical = version::CanonicalManifestBytes(*doc, m.key_id); !canonical.ok()) {
    err = canonical.error();
  } else {
    err = version::VerifyManifestSignature(m.key_id, *canonical, m.signature, revoked, anchors);
  }
  if (err) {
    if (require_signature) return err;
    return fetched;
  }
  // Reached only after the signature held. Storing earlier would let an unverified manifest revoke
  // keys for good.
  MergeAndPersistRevokedKeys(m.revoked_keys);
  fetched.verified = true;
  return fetched;
}

// A missing store, a blank option or a value that is not a JSON list yields no ids, and items that
// are not texts are passed over; none of these is reported.
std::vector<std::string> Service::GetPersistedRevokedKeys() const {
  std::vector<std::string> ids;
  if (opt_store == nullptr) return ids;
  const std::string stored = text::TrimSpace(opt_store->GetString(kRevokedKeysOption));
  if (stored.empty()) return ids;
  auto doc = json::Parse(stored);
  if (!doc.ok() || !doc->is_array()) return ids;
  for (const Json& item : *doc) {
    if (item.is_string()) ids.push_back(item.get<std::string>());
  }
  return ids;
}

// Writes the union of stored and new ids and never removes one. Stored ids come first and keep
// their order: ["a","b"] merged with [" b ","","c"] is saved as ["a","b","c"].
void Service::MergeAndPersistRevokedKeys(const std::vector<std::string>& ids) {
  if (opt_store == nullptr || ids.empty()) return;
  std::vector<std::string> all = GetPersistedRevokedKeys();
  all.insert(all.end(), ids.begin(), ids.end());
  Json merged = Json::array();
  std::set<std::string> seen;
  for (const std::string& id : all) {
    std::string trimmed = text::TrimSpace(id);
    // The insert reports whether the id is new, so blank ids and repeats are dropped in a single
    // test, after trimming.
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    merged.push_back(std::move(trimmed));
  }
  // A revocation that could not be saved still held for this manifest.
  (void)opt_store->Set(kRevokedKeysOption, merged, false);
}

// Returns the path of the copy, or an empty text with no error when no database path is set, so
// callers must treat an empty path as "no backup made". For "/srv/cms.db" the copy goes into
// "/srv/backups", which is created when missing.
Result<std::string> Service::BackupDatabase() {
  if (text::TrimSpace(db_path).empty()) return std::string();
  const fs::path folder = fs::path(db_path).parent_path() / "backups";
  if (Error err = MakeFolders(folder, 0755); err) return err;
  const std::string target =
      (folder / ("cms_preupdate_" + timefmt::Format(timefmt::Now(), timefmt::kSnapshotID) + ".db"))
          .string();
  // VACUUM INTO accepts a target that already exists only when it is empty, which lets the private
  // file be created first and filled afterwards.
  if (Error err = CreateEmpty(target, 0600); err) return err;

  if (db != nullptr) {
    // A consistent copy through the server's own write connection; else
    // through a fresh one. A raw copy of a live database with its log is
    // not consistent, so it is made only when no handle is open.
    if (db->WriteDB().Exec("VACUUM INTO ?", target).ok()) {
      ::chmod(target.c_str(), 0600);
      return target;
    }
    // The failed VACUUM may have left part of its output behind; truncating gives the online
    // backup an empty file to start from.
    if (Error err = CreateEmpty(target, 0600); err) return err;
    if (Error err = OnlineBackup(db_path, target); err) return err;
    ::chmod(target.c_str(), 0600);
    return target;
  }
  if (Error err = CopyFile(db_path, target, 0600); err) return err;
  // Committed pages may still be in the write-ahead log and not in the main file. SQLite finds a
  // log by the database's name plus "-wal", so the copy must be named after `target` for its
  // contents to be picked up on opening.
  const std::string wal = db_path + "-wal";
  std::error_code ec;
  if (fs::exists(wal, ec)) {
    if (Error err = CopyFile(wal, target + "-wal", 0600); err) return err;
  }
  return target;
}

// On success the caller owns the temporary file at `path` and has to remove it. On failure nothing
// is handed over.
Result<Download> Service::DownloadToTempWithSHA256(std::string_view url,
                                                   std::string_view expected_sha256) {
  if (Error err = version::ValidateReleaseURL(url, anchors); err) return err;
  auto request = httpclient::NewRequest("GET", text::TrimSpace(url));
  if (!request.ok()) return errors::Wrap("download failed: %w", request.error());

  std::string dir = temp_dir;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  // mkostemp replaces the six X's in place, so `path` must be a writable buffer and holds the real
  // file name afterwards.
  std::string path = (fs::path(dir) / "nabix-update-XXXXXX").string();
  detail::Fd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    return detail::PathError("open", (fs::path(dir) / "nabix-update-*").string(), errno);
  }
  // Exits after the temporary file exists go through here, so that a failed download does not
  // leave it on disk.
  auto fail = [&](Error err) -> Result<Download> {
    (void)fd.Close(path);
    detail::RemoveIfPresent(path);
    return err;
  };

  // Streamed to disk and hashed in one pass, one byte past the ceiling at
  // most, so that a longer body is told from one of exactly the ceiling.
  const int64_t limit = max_package_bytes + 1;
  int64_t received = 0;
  detail::Sha256 hash;
  Error copy_error;
  bool answered = false;
  // The signed digest guards the bytes; the rule guards where they come from.
  const httpclient::Client client(FeedClientOptions(*this, kDownloadTimeout));
  const httpclient::StreamHandlers handlers{
      .on_response =
          [&](const httpclient::Response& r) {
            answered = true;
            return Is2xx(r.status);
          },
      .on_data =
          [&](std::string_view chunk) {
            // With a maximum of 100, `limit` is 101. At 96 bytes received, a chunk of 10 is cut to
            // 5, the count reaches 101 and the transfer is told to stop; the size check below then
            // fails. A body of exactly 100 never reaches `limit` and passes.
            const auto take = static_cast<size_t>(
                std::min<int64_t>(limit - received, static_cast<int64_t>(chunk.size())));
            chunk = chunk.substr(0, take);
            if (Error err = detail::WriteAll(fd.get(), chunk, path); err) {
              // The handler can only answer true or false, so the write error is kept outside it
              // and returned once the stream has ended.
              copy_error = err;
              return false;
            }
            // Hashes the cut chunk, the same bytes just written, so the digest describes the file
            // on disk.
            hash.Update(chunk);
            received += static_cast<int64_t>(take);
            return received < limit;
          }};
  auto response = client.Stream(ctx::Background(), *request, handlers);
  if (!response.ok()) {
    if (!answered) return fail(errors::Wrap("download failed: %w", response.error()));
    return fail(response.error());
  }
  if (!Is2xx(response->status)) {
    return fail(errors::Errorf("download server returned HTTP {}", response->status));
  }
  if (copy_error) return fail(copy_error);
  // Closed before the digest is accepted, because a write failure can surface only at close.
  if (Error err = fd.Close(path); err) return fail(err);
  if (received > max_package_bytes) {
    return fail(errors::New("downloaded package exceeds maximum allowed size"));
  }
  // Digests are compared as text, so the expected one is trimmed and lowered first; a manifest may
  // give it in upper case.
  const std::string expected = text::ToLower(text::TrimSpace(expected_sha256));
  if (expected.empty()) return fail(errors::New("missing expected sha256 checksum"));
  std::string digest = hash.Hex();
  if (digest != expected) {
    return fail(errors::Errorf("sha256 mismatch: expected {}, got {}", expected, digest));
  }
  return Download{.path = std::move(path), .sha256 = std::move(digest)};
}

// Reads in blocks of 64 KiB, so memory use does not grow with the file. An empty file is not an
// error and gives the digest of no bytes.
Result<std::string> FileSHA256(const std::string& path) {
  detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return detail::PathError("open", path, errno);
  detail::Sha256 hash;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return detail::PathError("read", path, errno);
    }
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return hash.Hex();
}

// Copies contents and sets `mode`; the source's own permissions, owner and times are not carried
// over. Missing parent folders of the target are created. An error midway leaves a partial target
// behind, which the caller has to deal with.
Error CopyFile(const std::string& source, const std::string& target, unsigned mode) {
  if (Error err = MakeFolders(fs::path(target).parent_path(), 0755); err) return err;
  // The source is opened before the target, so a missing or unreadable source fails without
  // truncating an existing target.
  detail::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return detail::PathError("open", source, errno);
  detail::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return detail::PathError("open", target, errno);
  // An existing target keeps its mode through O_TRUNC: set it.
  if (::fchmod(out.get(), mode) != 0) return detail::PathError("chmod", target, errno);
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return detail::PathError("read", source, errno);
    }
    if (n == 0) break;
    if (Error err = detail::WriteAll(out.get(), std::string_view(buf.data(), n), target); err) {
      return err;
    }
  }
  // The result of closing is returned, not ignored, since some file systems report a failed write
  // only then.
  return out.Close(target);
}

}  // namespace nabix::updater
