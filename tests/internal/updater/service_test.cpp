// The release feed and the manifest's trust, revoked keys, hashed downloads
// and the database backup, against an HTTPS feed on 127.0.0.1.
#include "internal/updater/service.h"

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/internal/updater/updater_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/expect_ok.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/temp_dir.h"

namespace nabix::updater {
namespace {

namespace fs = std::filesystem;
using fixture::Feed;
using fixture::SignedManifest;
using fixture::Signer;
using nlohmann::json;

// Keys "k1" and "t2" of the test; the official host is the feed's.
struct Trust {
  // Both keys are anchored, so a manifest signed by either can verify until its key is revoked.
  // The revocation tests sign with one to revoke the other.
  Signer k1, t2;
  version::TrustAnchors Anchors(bool dev = false) const {
    return {.dev_build = dev,
            .official_host = "127.0.0.1",
            .keys = {{"k1", k1.PublicBase64()}, {"t2", t2.PublicBase64()}}};
  }
};

// The "extra" and "unknown" members stand for fields a newer feed might add. They are part of the
// signed text, so the signed rows of SignatureModes also show that such members spoil neither the
// signature check nor the parsing.
const json kOffer = {
    {"core",
     {{"version", "v1.2.0"},
      {"published_at", "2026-01-02T03:04:05Z"},
      {"platforms", {{"linux/amd64", {{"url", "https://127.0.0.1/n.tar.gz"}, {"sha256", "ab"}}}}}}},
    {"themes", {{{"id", "bars"}, {"version", "1.0.0"}, {"extra", 1}}}},
    {"plugins", json::array()},
    {"unknown", {1, 2.5}}};

// No option store is set here, so a test that needs the release URL option or persisted
// revocations must attach one itself.
class UpdaterFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.anchors = trust_.Anchors();
    // The feed's certificate is accepted only through this CA file;
    // FetchFailuresAndTheManifestCeiling clears it to show the fetch then fails.
    svc_.ca_file = feed_.ca_file();
  }
  std::string Serve(const std::string& body, const std::string& path = "/feed") {
    feed_.Set(path, body);
    return feed_.URL(path);
  }

  Trust trust_;
  Feed feed_;
  Service svc_;
};

TEST_F(UpdaterFeed, FeedAddressIsTheArgumentThenTheOptionThenTheOfficialOne) {
  testsupport::TempDir dir;
  fixture::Site site(dir.path());
  // The option is still unset at this point, so the empty argument falls through to the address
  // built from the official host.
  svc_.opt_store = &site.store();
  EXPECT_EQ(*svc_.ResolveReleaseURL(""), "https://127.0.0.1/api/releases/latest");
  ASSERT_OK(site.store().Set("updater_release_url", "  https://127.0.0.1:9/custom  ", false));
  // An argument of blanks counts as no argument, and the option's own surrounding blanks are
  // trimmed before use.
  EXPECT_EQ(*svc_.ResolveReleaseURL(" "), "https://127.0.0.1:9/custom");
  EXPECT_EQ(*svc_.ResolveReleaseURL(" https://127.0.0.1/arg "), "https://127.0.0.1/arg");

  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:8080/feed", "release URL must use HTTPS"},
      {"https://updates.example.org/feed",
       "untrusted release host \"updates.example.org\": only 127.0.0.1 is allowed"},
  };
  for (const auto& c : cases) {
    auto got = svc_.ResolveReleaseURL(c.url);
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.error().message(), c.want);
    // The fetch resolves its argument by the same rule and hands the error on unchanged, without
    // the "failed to fetch" prefix that transport errors get.
    auto fetched = svc_.FetchManifest(c.url, false);
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error().message(), c.want);
  }
  EXPECT_TRUE(feed_.server().Requests().empty());
}

TEST_F(UpdaterFeed, SignatureModes) {
  const std::string signed_text = SignedManifest(kOffer, "k1", trust_.k1);
  // The signature is kept while the signed content changes, so it no longer matches. The document
  // stays valid JSON, which lets the row that does not require a signature read it.
  json tampered = json::parse(signed_text);
  tampered["core"]["version"] = "v9.9.9";
  // It names a known key but carries no signature, which separates a missing signature from a
  // wrong one.
  json unsigned_doc = kOffer;
  unsigned_doc["key_id"] = "k1";
  // The order must match the enum below, whose values index this array. The last manifest is
  // signed with a real key under the id "k3", which the anchors do not hold, so it fails on the
  // id.
  const std::string urls[] = {Serve(signed_text, "/signed"), Serve(tampered.dump(), "/tampered"),
                              Serve(unsigned_doc.dump(), "/unsigned"),
                              Serve(SignedManifest(kOffer, "k3", trust_.k1), "/unknown")};
  enum { kSigned, kTampered, kUnsigned, kUnknown };
  // A required signature must be present and correct. A development build waives only the missing
  // one: the unsigned feed passes with dev set, the tampered one still fails. Without the
  // requirement all four feeds are accepted, but only a correct signature sets verified.
  struct Case {
    int feed;
    bool require, dev;
    const char* want_error;  // "" succeeds
    bool want_verified;
  } cases[] = {
      {kSigned, true, false, "", true},
      {kSigned, false, false, "", true},
      {kTampered, true, false, "release manifest signature verification failed", false},
      {kTampered, true, true, "release manifest signature verification failed", false},
      {kTampered, false, false, "", false},
      {kUnsigned, true, false, "release manifest signature verification failed", false},
      {kUnsigned, true, true, "", false},
      {kUnsigned, false, false, "", false},
      {kUnknown, true, false, "unknown signing key_id \"k3\"", false},
      {kUnknown, false, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "feed " << c.feed << " require " << c.require << " dev " << c.dev);
    // The anchors are rebuilt for each row because the development flag is part of them.
    svc_.anchors = trust_.Anchors(c.dev);
    auto got = svc_.FetchManifest(urls[c.feed], c.require);
    if (*c.want_error != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->verified, c.want_verified);
    const ReleaseManifest& m = got->manifest;
    ASSERT_TRUE(m.core.has_value());
    // An accepted manifest is returned as served, so the tampered version comes through and
    // verified is the caller's only sign of it.
    EXPECT_EQ(m.core->version, c.feed == kTampered ? "v9.9.9" : "v1.2.0");
    EXPECT_EQ(m.core->published_at, "2026-01-02T03:04:05Z");
    EXPECT_EQ(m.core->platforms.at("linux/amd64").url, "https://127.0.0.1/n.tar.gz");
    ASSERT_EQ(m.themes.size(), 1u);
    EXPECT_EQ(m.themes[0].id, "bars");
  }
}

TEST_F(UpdaterFeed, FetchFailuresAndTheManifestCeiling) {
  // Valid JSON of `size` bytes: {"pad":"xxx…"}.
  auto padded = [](size_t size) { return "{\"pad\":\"" + std::string(size - 10, 'x') + "\"}"; };
  // The frame {"pad":""} takes 10 bytes, so 100 asks for 90 x's. The ceiling rows are exact to the
  // byte only if this holds.
  ASSERT_EQ(padded(100).size(), 100u);
  // It speaks plain HTTP and records what reaches it, so an empty request list at the end proves
  // that the redirect was not followed.
  testsupport::FakeServer plain([](const testsupport::RecordedRequest&,
                                   testsupport::FakeServer::Conn& c) { c.Reply(200, "{}"); });
  feed_.Set("/to-http", "", 302, {{"Location", plain.URL("/feed")}});
  feed_.Set("/500", "oops", 500);

  // One byte over the ceiling is reported as invalid JSON, not as a size error. "/open" stays
  // under the ceiling at kMaxManifestBytes - 2 bytes but has lost its closing quote and brace, so
  // the parser meets one huge unfinished string, the hardest case for the length limit on messages
  // below.
  struct Case {
    std::string path;
    std::string body;
    std::string want;  // "" succeeds; a prefix of the message otherwise
  } cases[] = {
      {"/exact", padded(kMaxManifestBytes), ""},
      {"/over", padded(kMaxManifestBytes + 1), "invalid release manifest JSON: "},
      {"/open", padded(kMaxManifestBytes + 1).substr(0, kMaxManifestBytes - 2),
       "invalid release manifest JSON: "},
      {"/text", "not json", "invalid release manifest JSON: "},
      {"/array", "[1]", "invalid release manifest JSON: "},
      {"/typed", R"({"key_id":5})", "invalid release manifest JSON: "},
      {"/500", "", "release server returned HTTP 500"},
      {"/to-http", "", "failed to fetch release manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // An empty body marks a path already set up above with its own status, which must not be
    // overwritten.
    if (!c.body.empty()) feed_.Set(c.path, c.body);
    auto got = svc_.FetchManifest(feed_.URL(c.path), false);
    if (c.want.empty()) {
      EXPECT_OK(got);
    } else {
      ASSERT_FALSE(got.ok());
      // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
      // the message is the parser's or the transport's wording.
      EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << got.error().message();
      // The parser's excerpt of what it read is cut.
      EXPECT_LE(got.error().message().size(), 300u);
    }
  }
  // A production build never follows a redirect to plain HTTP.
  EXPECT_TRUE(plain.Requests().empty());

  // Without the installation's CA file the feed's certificate is not trusted.
  svc_.ca_file.clear();
  // The same path succeeded in the loop, so the missing CA file is the only difference.
  auto untrusted = svc_.FetchManifest(feed_.URL("/exact"), false);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().message().rfind("failed to fetch release manifest: ", 0), 0u);
}

// Reads the row through a separate connection, so it shows what reached the database file and not
// what the store may hold in memory. The result is the JSON and the autoload flag joined by a bar,
// as in ["t2"]|0, or an empty string when there is no row.
std::string StoredRevoked(fixture::Site& site) {
  testsupport::SQLiteFile file(site.path());
  return file.Text(
      "SELECT value_json || '|' || autoload FROM options WHERE key = 'updater_revoked_keys'");
}

TEST_F(UpdaterFeed, RevokedKeysArePersistedAfterAVerificationAndHoldForGood) {
  testsupport::TempDir dir;
  fixture::Site site(dir.path());
  svc_.opt_store = &site.store();

  // An unverified manifest's revocations are not kept.
  json bad = json::parse(SignedManifest({{"revoked_keys", {"t2"}}}, "k1", trust_.k1));
  // Changing the list after signing breaks the signature. The fetch below still succeeds because
  // it does not require one, so only the unverified state keeps the list from being stored.
  bad["revoked_keys"] = {"t2", "k9"};
  ASSERT_OK(svc_.FetchManifest(Serve(bad.dump(), "/bad"), false));
  EXPECT_EQ(StoredRevoked(site), "");

  // A manifest whose own key it revokes never verifies, and keeps nothing.
  auto self = svc_.FetchManifest(
      Serve(SignedManifest({{"revoked_keys", {" t2 "}}}, "t2", trust_.t2), "/self"), true);
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().message(), "signing key \"t2\" has been revoked");
  EXPECT_EQ(StoredRevoked(site), "");

  // A verified one stores its list trimmed, once each, with autoload off.
  auto first = svc_.FetchManifest(
      Serve(SignedManifest({{"revoked_keys", {" t2 ", "t2", ""}}}, "k1", trust_.k1), "/first"),
      true);
  ASSERT_OK(first);
  EXPECT_TRUE(first->verified);
  EXPECT_EQ(StoredRevoked(site), R"(["t2"]|0)");
  // The later fetches depend on this stored list, since the manifest they serve carries no
  // revoked_keys of its own.
  EXPECT_EQ(svc_.GetPersistedRevokedKeys(), std::vector<std::string>{"t2"});

  // Later manifests signed by t2 fail, even those that no longer list it.
  const std::string later = Serve(SignedManifest(kOffer, "t2", trust_.t2), "/later");
  auto refused = svc_.FetchManifest(later, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "signing key \"t2\" has been revoked");
  // Where no signature is required, a revoked key does not refuse the manifest; it only leaves it
  // unverified.
  auto checked = svc_.FetchManifest(later, false);
  ASSERT_OK(checked);
  EXPECT_FALSE(checked->verified);
}

TEST(UpdaterRevokedKeys, MergeKeepsEachIdOnceTrimmedInFirstSeenOrder) {
  testsupport::TempDir dir;
  fixture::Site site(dir.path());
  Service svc;
  svc.MergeAndPersistRevokedKeys({"x"});  // no store: nothing happens
  svc.opt_store = &site.store();
  // This list is written past the merge, so it still has blanks, a repeat and an empty id. Reading
  // returns it untouched; the cleaning happens only when a merge writes it back.
  ASSERT_OK(site.store().Set("updater_revoked_keys", json{" a ", "b", "a", ""}, false));
  EXPECT_EQ(svc.GetPersistedRevokedKeys(), (std::vector<std::string>{" a ", "b", "a", ""}));
  // The stored ids come first: " a " gives a, b is kept, the second a and the empty id drop out.
  // Of the new ones b is known, " c" gives c and "c " repeats it, which leaves a, b, c.
  svc.MergeAndPersistRevokedKeys({"b", " c", "c "});
  EXPECT_EQ(svc.GetPersistedRevokedKeys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(StoredRevoked(site), R"(["a","b","c"]|0)");

  // A stored value of the wrong type reads as an empty list and not as an error.
  ASSERT_OK(site.store().Set("updater_revoked_keys", "not a list", false));
  EXPECT_TRUE(svc.GetPersistedRevokedKeys().empty());
}

class UpdaterDownload : public UpdaterFeed {
 protected:
  void SetUp() override {
    // The base sets the anchors and the CA file, without which no download from the feed would
    // pass.
    UpdaterFeed::SetUp();
    svc_.temp_dir = tmp_.path().string();
  }
  // Downloads go to a directory of the test's own, so a name found here was left by this test's
  // service and by no other process.
  std::vector<std::string> Leftovers() const {
    return fixture::NamesStartingWith(tmp_.path(), "nabix-update-");
  }
  testsupport::TempDir tmp_;
};

TEST_F(UpdaterDownload, ExactlyTheCeilingDownloadsAndOneByteMoreFails) {
  // A small ceiling lets bodies of 1000 and 1001 bytes test the boundary.
  svc_.max_package_bytes = 1000;
  const std::string exact(1000, 'e');
  feed_.Set("/exact", exact);
  feed_.Set("/over", std::string(1001, 'o'));

  auto got = svc_.DownloadToTempWithSHA256(feed_.URL("/exact"), fixture::Sha256Hex(exact));
  ASSERT_OK(got);
  EXPECT_EQ(got->sha256, fixture::Sha256Hex(exact));
  EXPECT_EQ(testsupport::ReadText(got->path), exact);
  EXPECT_EQ(fs::path(got->path).parent_path(), tmp_.path());
  // After a success the file belongs to the caller. Left in place, it would also be counted by the
  // Leftovers check below.
  fs::remove(got->path);

  // The expected digest does not match this body either, so the message shows that the size limit
  // is reported before any hash comparison.
  auto over = svc_.DownloadToTempWithSHA256(feed_.URL("/over"), fixture::Sha256Hex(exact));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "downloaded package exceeds maximum allowed size");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(UpdaterDownload, HashAndAddressRulesLeaveNoTemporaryFile) {
  const std::string package = "package bytes";
  const std::string digest = fixture::Sha256Hex(package);
  feed_.Set("/pkg", package);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));

  // The expected digest is trimmed and compared without regard to case, while the result is in
  // lower case.
  auto matched = svc_.DownloadToTempWithSHA256(feed_.URL("/pkg"), "  " + upper + " ");
  ASSERT_OK(matched);
  EXPECT_EQ(matched->sha256, digest);
  fs::remove(matched->path);

  // Sixty-four capitals have the length of a real digest, and the message shows them in lower
  // case, the form in which they are compared.
  const std::string wrong(64, 'A');
  struct Case {
    std::string url, expected, want;
  } cases[] = {
      {feed_.URL("/pkg"), " ", "missing expected sha256 checksum"},
      {feed_.URL("/pkg"), wrong,
       "sha256 mismatch: expected " + std::string(64, 'a') + ", got " + digest},
      {feed_.URL("/missing"), digest, "download server returned HTTP 404"},
      {"http://127.0.0.1:1/pkg", digest, "release URL must use HTTPS"},
      {"https://example.org/pkg", digest,
       "untrusted release host \"example.org\": only 127.0.0.1 is allowed"},
  };
  for (const auto& c : cases) {
    auto got = svc_.DownloadToTempWithSHA256(c.url, c.expected);
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(Leftovers().empty()) << c.want;
  }
  // Port 1 passes the host rule, so this fails at the connection instead. Only the prefix is
  // compared because the rest is the transport's wording.
  auto refused = svc_.DownloadToTempWithSHA256("https://127.0.0.1:1/pkg", digest);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("download failed: ", 0), 0u);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(UpdaterDownload, EveryRedirectTargetPassesTheReleaseURLRule) {
  const std::string package = "package bytes";
  const std::string digest = fixture::Sha256Hex(package);
  feed_.Set("/pkg", package);
  // The same server under a name the rule refuses: only the rule stops it.
  std::string elsewhere = feed_.URL("/pkg");
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
  feed_.Set("/relative", "", 302, {{"Location", "/pkg"}});
  feed_.Set("/elsewhere", "", 302, {{"Location", elsewhere}});
  // The first redirect stays on the permitted host and the second leaves it, so checking only the
  // first target would let this one through.
  feed_.Set("/hop", "", 301, {{"Location", "/elsewhere"}});

  auto followed = svc_.DownloadToTempWithSHA256(feed_.URL("/relative"), digest);
  ASSERT_OK(followed);
  fs::remove(followed->path);

  for (const std::string path : {"/elsewhere", "/hop"}) {
    SCOPED_TRACE(path);
    auto got = svc_.DownloadToTempWithSHA256(feed_.URL(path), digest);
    ASSERT_FALSE(got.ok());
    // The rule's message is searched for anywhere in the text, since a refusal during a redirect
    // may come wrapped in the fetch's own error.
    EXPECT_NE(got.error().message().find(
                  "untrusted release host \"localhost\": only 127.0.0.1 is allowed"),
              std::string::npos)
        << got.error().message();
    EXPECT_TRUE(Leftovers().empty());
    // The manifest's fetch is held to the same rule.
    auto manifest = svc_.FetchManifest(feed_.URL(path), false);
    ASSERT_FALSE(manifest.ok());
    EXPECT_NE(manifest.error().message().find(
                  "untrusted release host \"localhost\": only 127.0.0.1 is allowed"),
              std::string::npos)
        << manifest.error().message();
  }
}

// Writes rows through a connection of its own until stopped.
class Writer {
 public:
  explicit Writer(const std::string& path) {
    // The path is captured by value because the thread goes on running after the constructor's
    // argument may be gone.
    thread_ = std::thread([this, path] {
      sqlite3* db = nullptr;
      sqlite3_open(path.c_str(), &db);
      // A backup may hold a lock for a while; the writer waits up to five seconds for it instead
      // of failing at once.
      sqlite3_busy_timeout(db, 5000);
      sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t(v TEXT)", nullptr, nullptr, nullptr);
      while (!stop_) {
        sqlite3_exec(db, "INSERT INTO t(v) VALUES (hex(randomblob(64)))", nullptr, nullptr,
                     nullptr);
        ++rows_;
      }
      sqlite3_close(db);
    });
  }
  // The flag must be set before the join, or the loop would never end. The join is needed because
  // destroying a std::thread that is still joinable terminates the program.
  ~Writer() {
    stop_ = true;
    thread_.join();
  }
  int rows() const { return rows_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> rows_{0};
  std::thread thread_;
};

// The copy is opened as an ordinary database; SQLite answers with the single row "ok" when it
// finds no damage.
std::string CheckBackup(const std::string& path) {
  testsupport::SQLiteFile file(path);
  return file.Text("PRAGMA integrity_check");
}

TEST(UpdaterBackup, ASoundPrivateCopyBesideTheDatabase) {
  testsupport::TempDir dir;
  fixture::Site site(dir.path());
  Service svc;
  EXPECT_EQ(*svc.BackupDatabase(), "");  // no database path: no backup

  svc.db_path = site.path();
  svc.db = &site.db();
  // Declared after the site, the writer is stopped before the site and its directory go away. It
  // keeps writing through both backups below.
  Writer writer(site.path());
  // Waiting for more than 50 passes makes sure that the table exists and that writing is under way
  // when the backup starts.
  ASSERT_TRUE(testsupport::Eventually([&] { return writer.rows() > 50; }));
  auto made = svc.BackupDatabase();
  ASSERT_OK(made);
  const fs::path backup(*made);
  EXPECT_EQ(backup.parent_path(), fs::path(site.path()).parent_path() / "backups");
  EXPECT_TRUE(backup.filename().string().starts_with("cms_preupdate_"));
  // The time in the name varies, so only its length is compared: 14 characters of prefix, 15 of
  // date and time and 3 of extension make 32.
  EXPECT_EQ(backup.filename().string().size(),
            std::string("cms_preupdate_20260102_030405.db").size());
  EXPECT_EQ(fixture::ModeOf(backup), 0600u);
  EXPECT_EQ(CheckBackup(*made), "ok");

  // A handle that fails the statement: SQLite's online backup instead.
  fs::remove(backup);
  // The service still holds a handle, but its write connection is closed, so the statement fails
  // and the second method has to take over.
  ASSERT_OK(site.db().WriteDB().Close());
  auto fallback = svc.BackupDatabase();
  ASSERT_OK(fallback);
  EXPECT_EQ(fixture::ModeOf(*fallback), 0600u);
  EXPECT_EQ(CheckBackup(*fallback), "ok");
  testsupport::SQLiteFile copy(*fallback);
  // An intact but empty copy would also pass the integrity check, so the writer's rows are looked
  // for as well.
  EXPECT_NE(copy.Text("SELECT count(*) FROM t"), "0");
}

TEST(UpdaterBackup, WithoutAHandleTheFileAndItsLogAreCopied) {
  testsupport::TempDir dir;
  const std::string path = dir.File("db/cms.db");
  fs::create_directories(dir.path() / "db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Rows kept in the log: no checkpoint while the connection stays open.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
               "CREATE TABLE t(v); INSERT INTO t VALUES (1), (2), (3);",
               nullptr, nullptr, nullptr);
  // Without a log beside the database the test would not show that the log is copied too.
  ASSERT_TRUE(fs::exists(path + "-wal"));
  Service svc;
  svc.db_path = path;
  auto made = svc.BackupDatabase();
  // Closing waits until the backup is made: the last connection to close normally moves the log
  // into the database and deletes it, which would leave no log to copy.
  sqlite3_close(db);
  ASSERT_OK(made);
  EXPECT_EQ(fixture::ModeOf(*made), 0600u);
  EXPECT_EQ(fixture::ModeOf(*made + "-wal"), 0600u);
  // Opening the copy makes SQLite read the copied log beside it, which is where the three rows
  // are.
  testsupport::SQLiteFile copy(*made);
  EXPECT_EQ(copy.Text("SELECT count(*) FROM t"), "3");
}

TEST(UpdaterFiles, DigestAndCopy) {
  testsupport::TempDir dir;
  testsupport::WriteText(dir.path() / "abc", "abc");
  EXPECT_EQ(*FileSHA256(dir.File("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(FileSHA256(dir.File("missing")).ok());

  // Neither "a" nor "b" exists yet, so the copy has to create the parent directories.
  const fs::path target = dir.path() / "a" / "b" / "copy";
  ASSERT_OK(CopyFile(dir.File("abc"), target.string(), 0755));
  EXPECT_EQ(testsupport::ReadText(target), "abc");
  EXPECT_EQ(fixture::ModeOf(target), 0755u);
  // Only the owner's bits are compared, as those of group and others may depend on the process's
  // umask.
  EXPECT_EQ(fixture::ModeOf(target.parent_path()) & 0700u, 0700u);
  // The old content is longer than the new, so a copy that did not truncate the target would leave
  // its tail behind. The existing file must also take the new mode, going from 0755 to 0600.
  testsupport::WriteText(target, "a much longer text than before");
  ASSERT_OK(CopyFile(dir.File("abc"), target.string(), 0600));
  EXPECT_EQ(testsupport::ReadText(target), "abc");
  EXPECT_EQ(fixture::ModeOf(target), 0600u);
}

}  // namespace
}  // namespace nabix::updater
