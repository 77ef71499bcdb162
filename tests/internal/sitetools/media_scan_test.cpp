// The orphan scan and clean-up over a temporary upload folder, and the
// broken-link scan of published posts, with a fake server on loopback for
// the outside checks.
#include "internal/sitetools/media_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "tests/support/expect_ok.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_site.h"

namespace nabix::sitetools {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeServer;
using testsupport::WriteText;

// Meant for literals in the tests: value() expects the parse to have worked, so a malformed entry
// stops the test instead of giving an empty set.
netaddr::RangeSet Networks(const std::vector<std::string>& entries) {
  return netaddr::RangeSet::Parse(entries, "network").value();
}

class MediaScanTest : public ::testing::Test {
 protected:
  const std::string& Uploads() { return site_.config().upload_dir; }
  fs::path Upload(const std::string& rel) { return fs::path(Uploads()) / rel; }
  // Paths beside the upload folder but still inside the test's site, for files that the tools must
  // not reach.
  fs::path Outside(const std::string& rel) const { return site_.dir() / rel; }

  // A file of `size` bytes under the upload folder.
  void Put(const std::string& rel, size_t size) { WriteText(Upload(rel), std::string(size, 'x')); }

  // The document and the meta data are set as raw JSON text, and an empty string leaves them
  // without any. The counter also goes into the title, so the first post of a test is "Title 1".
  int64_t AddPost(const std::string& status, const std::string& type, const std::string& html,
                  const std::string& content_json = "", const std::string& meta = "") {
    const std::string n = std::to_string(++posts_);
    models::Post p;
    p.uuid = "uuid-" + n;
    p.translation_group_id = "g-" + n;
    p.slug = "post-" + n;
    p.title = "Title " + n;
    p.status = status;
    p.type = type;
    p.content_html = html;
    p.content_json.raw = content_json;
    p.meta.raw = meta;
    EXPECT_OK(db::Create(site_.db().WriteDB(), p));
    return p.id;
  }
  int64_t Published(const std::string& html) { return AddPost("published", "post", html); }

  // Adds a row and no file. The path is stored as given, so a test can put in one with backslashes
  // or one that names nothing on disk.
  int64_t AddMedia(const std::string& file_path) {
    models::Media m{.file_name = fs::path(file_path).filename().string(), .file_path = file_path};
    EXPECT_OK(db::Create(site_.db().WriteDB(), m));
    return m.id;
  }

  // The default path names a file that no test creates, for tests that need just the slug or the
  // id. An empty slug leaves the id as the way to address the entry.
  int64_t AddRepoFile(const std::string& slug, const std::string& file_path = "/uploads/files/f") {
    models::RepoFile f{.file_name = fs::path(file_path).filename().string(),
                       .file_path = file_path,
                       .slug = slug,
                       .mime_type = "application/octet-stream"};
    EXPECT_OK(db::Create(site_.db().WriteDB(), f));
    return f.id;
  }

  // The value is JSON text, so a plain string has to bring its own quotes.
  void AddOption(const std::string& key, const std::string& value_json) {
    EXPECT_OK(site_.db().WriteDB().Exec(
        "INSERT INTO options (key, value_json, autoload) VALUES (?, ?, 1)", key, value_json));
  }

  // Matches the stored text exactly, without any normalising, so the path must be spelled as it
  // was added.
  int64_t MediaRows(const std::string& file_path) {
    return site_.db()
        .ReadDB()
        .QueryInt("SELECT COUNT(*) FROM media WHERE file_path = ?", file_path)
        .value();
  }

  // Keeps the order of the scan, which the ordering test compares as it is.
  std::vector<std::string> OrphanPaths() {
    Result<OrphanScan> scan = ScanOrphanMedia(site_.db(), Uploads());
    EXPECT_OK(scan);
    std::vector<std::string> paths;
    if (scan.ok()) {
      for (const OrphanItem& item : scan->orphans) paths.push_back(item.file_path);
    }
    return paths;
  }

  // Without networks given, the set is empty and no special address is opened, so a test with a
  // server on loopback has to list that address.
  BrokenLinkScan Scan(bool check_external, netaddr::RangeSet allowed = {}) {
    return ScanBrokenLinks(ctx::Background(), site_.db(), Uploads(),
                           {.check_external = check_external, .allowed_networks = allowed});
  }

  // The reported values of each post.
  static std::map<int64_t, std::vector<std::string>> URLsByPost(const BrokenLinkScan& scan) {
    // Grouped by post but kept in the order reported. A post with nothing to report has no entry
    // at all, so look it up with find unless an entry is certain.
    std::map<int64_t, std::vector<std::string>> urls;
    for (const BrokenItem& item : scan.broken) urls[item.post_id].push_back(item.url);
    return urls;
  }

  testsupport::TestSite site_;
  int posts_ = 0;
};

// ---- Orphan scan ----

TEST_F(MediaScanTest, OrphansAreTheFilesNoPostOrOptionMentions) {
  const std::string dir = "images/2026/01/";
  Put(dir + "doc.png", 1);
  Put(dir + "html.png", 2);
  Put(dir + "meta.png", 3);
  Put(dir + "option.png", 4);
  Put(dir + "theme.png", 5);
  // Begins with the path of doc.png, which a post mentions. It must still be listed: a mention of
  // one path does not cover a longer one.
  Put(dir + "doc.png.bak", 6);
  Put(dir + "windows.png", 7);
  Put("files/2026/01/tool.exe", 8);
  // Every type and status counts; either spelling of the path does.
  AddPost("draft", "page", "", R"({"src":"/uploads/images/2026/01/doc.png"})");
  // Written without the leading slash, the other spelling that counts as a mention.
  AddPost("published", "post", R"(<img src="uploads/images/2026/01/html.png">)");
  AddPost("draft", "post", "", "", R"({"cover":"/uploads/images/2026/01/meta.png"})");
  AddOption("site_logo", R"("/uploads/images/2026/01/option.png")");
  // A theme's template is not referenced text.
  WriteText(fs::path(site_.themes_dir()) / "default/index.html",
            R"(<img src="/uploads/images/2026/01/theme.png">)");
  const int64_t theme_row = AddMedia("/uploads/images/2026/01/theme.png");
  // A row stored with backslashes still has to be matched to the file on disk, so windows.png is
  // reported with this row's id.
  const int64_t windows_row = AddMedia("\\uploads\\images\\2026\\01\\windows.png");
  // This entry points to its default path and not to tool.exe, so a matching slug alone does not
  // keep the file off the list.
  AddRepoFile("tool");

  Result<OrphanScan> scan = ScanOrphanMedia(site_.db(), Uploads());
  ASSERT_OK(scan);
  struct Want {
    std::string file_name, file_path;
    int64_t file_size, id;
  };
  // An id of 0 means that no media row names the file. The sizes set above are all different, so a
  // size attached to the wrong file would show.
  const std::vector<Want> want = {
      {"tool.exe", "/uploads/files/2026/01/tool.exe", 8, 0},
      {"doc.png.bak", "/uploads/images/2026/01/doc.png.bak", 6, 0},
      {"theme.png", "/uploads/images/2026/01/theme.png", 5, theme_row},
      {"windows.png", "/uploads/images/2026/01/windows.png", 7, windows_row},
  };
  ASSERT_EQ(scan->orphans.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].file_path);
    const OrphanItem& got = scan->orphans[i];
    EXPECT_EQ(got.file_name, want[i].file_name);
    EXPECT_EQ(got.file_path, want[i].file_path);
    EXPECT_EQ(got.file_size, want[i].file_size);
    EXPECT_EQ(got.id, want[i].id);
    EXPECT_EQ(got.in_db, want[i].id != 0);
  }
  // 26 bytes. The four mentioned files, 1 to 4 bytes each, are not part of the sum.
  EXPECT_EQ(scan->total_bytes, 8 + 6 + 5 + 7);
}

// Each folder's entries are sorted by the bytes of their names, and a subfolder is listed in full
// at its own place. So "A.txt" comes before "a" because capitals have lower codes, and "a-b.txt"
// before "a.txt" because '-' is lower than '.'.
TEST_F(MediaScanTest, OrphansComeFolderByFolderInByteOrder) {
  for (const char* rel : {"b.txt", "a.txt", "a-b.txt", "A.txt", "a/z.txt", "a/b/c.txt", "a/a.txt"})
    Put(rel, 1);
  // A whole-path sort would put "a-b.txt" before "a/…" ('-' < '/').
  EXPECT_EQ(OrphanPaths(),
            (std::vector<std::string>{"/uploads/A.txt", "/uploads/a/a.txt", "/uploads/a/b/c.txt",
                                      "/uploads/a/z.txt", "/uploads/a-b.txt", "/uploads/a.txt",
                                      "/uploads/b.txt"}));
}

TEST_F(MediaScanTest, OrphanScanListsLinksWithoutFollowingThem) {
  WriteText(Outside("elsewhere/secret.png"), "secret");
  WriteText(Outside("target.png"), "target-bytes");
  fs::create_directories(Upload("images"));
  fs::create_symlink(Outside("target.png"), Upload("images/link.png"));
  fs::create_symlink(Outside("elsewhere"), Upload("linked"));

  Result<OrphanScan> scan = ScanOrphanMedia(site_.db(), Uploads());
  ASSERT_OK(scan);
  // Two entries, the links themselves. Had the folder link been followed, secret.png would be
  // listed as well.
  ASSERT_EQ(scan->orphans.size(), 2u);
  EXPECT_EQ(scan->orphans[0].file_path, "/uploads/images/link.png");
  // The link's own size: the length of the path it holds.
  EXPECT_EQ(scan->orphans[0].file_size,
            static_cast<int64_t>(Outside("target.png").string().size()));
  EXPECT_EQ(scan->orphans[1].file_path, "/uploads/linked");
}

TEST_F(MediaScanTest, OrphanScanOfAMissingFolderListsNothing) {
  // A folder that is not there counts as one without files and is no error.
  fs::remove_all(Uploads());
  Result<OrphanScan> scan = ScanOrphanMedia(site_.db(), Uploads());
  ASSERT_OK(scan);
  EXPECT_TRUE(scan->orphans.empty());
  EXPECT_EQ(scan->total_bytes, 0);
}

TEST_F(MediaScanTest, OrphanScanFailsWhenPostsCannotBeRead) {
  // Renaming the table makes the query fail. The scan has to report that, since without the posts
  // every file would look unused and be offered for deletion.
  ASSERT_OK(site_.db().WriteDB().Exec("ALTER TABLE posts RENAME TO posts_gone"));
  EXPECT_FALSE(ScanOrphanMedia(site_.db(), Uploads()).ok());
}

// ---- Clean-up ----

TEST_F(MediaScanTest, CleanRemovesOnlyPlainEntriesInsideTheFolder) {
  Put("images/a.png", 5);
  Put("images/b.png", 7);
  Put("images/c.png", 3);
  WriteText(Outside("config.yaml"), "db: x");
  WriteText(Outside("x"), "x");
  WriteText(Outside("target.png"), "target");
  WriteText(Outside("elsewhere/secret.png"), "secret");
  fs::create_symlink(Outside("target.png"), Upload("link.png"));
  fs::create_symlink(Outside("elsewhere"), Upload("linked"));
  const int64_t link_size = static_cast<int64_t>(Outside("target.png").string().size());
  // One row for each kind of entry: a real file, a folder, a missing file, one behind a link and
  // two outside. The end of the test checks which rows went.
  for (const char* path : {"/uploads/images/a.png", "/config.yaml", "/uploads/gone.png",
                           "/uploads/images", "/uploads/linked/secret.png", "/x"})
    AddMedia(path);

  struct Case {
    std::string entry;
    int64_t deleted_count, freed_bytes;
  };
  // Entries are trimmed and their dots resolved as text: "/uploads/images/x/../c.png" works
  // although no folder x exists. Whatever then lies outside /uploads, is the folder itself or is
  // reached through a link deletes no file. A link named directly is removed as an entry and
  // counts with its own size. The explicit length 12 in the last case keeps the zero byte inside
  // the string.
  const std::vector<Case> cases = {
      {"/uploads/images/a.png", 1, 5},
      {"  /uploads//images/./b.png ", 1, 7},
      {"/uploads/images/x/../c.png", 1, 3},
      {"/uploads/../config.yaml", 0, 0},
      {"/uploads/images/../../x", 0, 0},
      {"uploads/images/a.png", 0, 0},
      {"/uploads/", 0, 0},
      {"/uploads/gone.png", 0, 0},
      {"/uploads/images", 0, 0},
      {"/uploads/link.png", 1, link_size},
      {"/uploads/linked/secret.png", 0, 0},
      {"/uploads/linked", 1, static_cast<int64_t>(Outside("elsewhere").string().size())},
      {std::string("/uploads/a\0b", 12), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // One call for each entry, so its count and bytes can be told apart. The order matters, as
    // each call works on what the earlier ones left.
    Result<CleanResult> r = CleanOrphanMedia(site_.db(), Uploads(), {c.entry});
    ASSERT_OK(r);
    EXPECT_EQ(r->deleted_count, c.deleted_count);
    EXPECT_EQ(r->freed_bytes, c.freed_bytes);
  }

  for (const fs::path& kept : {Outside("config.yaml"), Outside("x"), Outside("target.png"),
                               Outside("elsewhere/secret.png"), Upload("images")}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  for (const char* gone : {"images/a.png", "images/b.png", "images/c.png", "link.png", "linked"}) {
    // symlink_status looks at the entry itself. A plain exists would follow a link and answer for
    // its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Upload(gone)))) << gone;
  }
  // Rows go for every entry inside the folder, file or not; the ones the
  // skipped entries name stay.
  for (const char* path : {"/uploads/images/a.png", "/uploads/gone.png", "/uploads/images",
                           "/uploads/linked/secret.png"}) {
    EXPECT_EQ(MediaRows(path), 0) << path;
  }
  // The entries naming these two led out of the upload folder, so neither the files nor their rows
  // were touched.
  EXPECT_EQ(MediaRows("/config.yaml"), 1);
  EXPECT_EQ(MediaRows("/x"), 1);
}

// The second mention of a.png finds nothing left to remove, so the result is two files and 5 + 2 =
// 7 bytes, not three files and 12.
TEST_F(MediaScanTest, CleanCountsAFileNamedTwiceOnce) {
  Put("images/a.png", 5);
  Put("images/b.png", 2);
  Result<CleanResult> r =
      CleanOrphanMedia(site_.db(), Uploads(),
                       {"/uploads/images/a.png", "/uploads/images/a.png", "/uploads/images/b.png"});
  ASSERT_OK(r);
  EXPECT_EQ(r->deleted_count, 2);
  EXPECT_EQ(r->freed_bytes, 7);
}

TEST_F(MediaScanTest, RepositoryFilesAreNeitherListedNorCleaned) {
  Put("files/2026/01/tool.exe", 8);
  Put("files/2026/01/old.exe", 4);
  Put("files/2026/01/stray.bin", 3);
  AddRepoFile("tool", "/uploads/files/2026/01/tool.exe");
  // No slug and a path with backslashes: the entry protects its file all the same.
  AddRepoFile("", "\\uploads\\files\\2026\\01\\old.exe");
  // The same file also has a media row, which has to stay when the clean-up skips the file.
  AddMedia("/uploads/files/2026/01/tool.exe");

  // Linked from nowhere, yet only the file no row names is an orphan.
  EXPECT_EQ(OrphanPaths(), std::vector<std::string>{"/uploads/files/2026/01/stray.bin"});

  // A client may send the repository's paths in any spelling.
  Result<CleanResult> r =
      CleanOrphanMedia(site_.db(), Uploads(),
                       {"/uploads/files/2026/01/tool.exe", " /uploads//files/2026/01/./tool.exe",
                        "/uploads/files/2026/x/../01/old.exe", "/uploads/files/2026/01/stray.bin"});
  ASSERT_OK(r);
  // Four entries are sent, three of which name repository files in different spellings. Only
  // stray.bin goes, with its 3 bytes.
  EXPECT_EQ(r->deleted_count, 1);
  EXPECT_EQ(r->freed_bytes, 3);
  EXPECT_TRUE(fs::exists(Upload("files/2026/01/tool.exe")));
  EXPECT_TRUE(fs::exists(Upload("files/2026/01/old.exe")));
  EXPECT_FALSE(fs::exists(Upload("files/2026/01/stray.bin")));
  EXPECT_EQ(MediaRows("/uploads/files/2026/01/tool.exe"), 1);
}

TEST_F(MediaScanTest, OrphanToolsFailWhenTheRepositoryCannotBeRead) {
  Put("files/2026/01/tool.exe", 8);
  ASSERT_OK(site_.db().WriteDB().Exec("ALTER TABLE repo_files RENAME TO repo_files_gone"));
  EXPECT_FALSE(ScanOrphanMedia(site_.db(), Uploads()).ok());
  // The clean-up cannot tell which files belong to the repository, so it fails as a whole before
  // it removes anything, as the next check shows.
  EXPECT_FALSE(CleanOrphanMedia(site_.db(), Uploads(), {"/uploads/files/2026/01/tool.exe"}).ok());
  EXPECT_TRUE(fs::exists(Upload("files/2026/01/tool.exe")));
}

// ---- Broken links ----

TEST_F(MediaScanTest, LinkPatternFindsQuotedHrefAndSrcValues) {
  struct Case {
    std::string html;
    std::vector<std::string> urls;  // reported, all missing uploads
  };
  // The opening and closing quote need not be the same kind, letter case does not matter, and
  // blanks around the value are trimmed. Unquoted values and spaces around the equals sign are not
  // recognised. "data-src" is found because the name may follow a hyphen, but "xhref" is not.
  // Bytes that are not valid UTF-8 are reported unchanged.
  const std::vector<Case> cases = {
      {R"(<a href="/uploads/m1">)", {"/uploads/m1"}},
      {R"(<IMG SRC='/uploads/m2'>)", {"/uploads/m2"}},
      {R"(<a Href="/uploads/m3'>)", {"/uploads/m3"}},
      {R"(<a href="/uploads/m4#top">)", {}},
      {R"(<a href="">)", {}},
      {R"(<a xhref="/uploads/m5">)", {}},
      {R"(<img data-src="/uploads/m6">)", {"/uploads/m6"}},
      {R"(<a href = "/uploads/m7">)", {}},
      {R"(<a href=/uploads/m8>)", {}},
      {R"(<a href=" /uploads/m9 ">)", {"/uploads/m9"}},
      {R"(<a href="/uploads/m10"><img src='/uploads/m11'>)", {"/uploads/m10", "/uploads/m11"}},
      {R"(<a href="/uploads/m12" title='x'>)", {"/uploads/m12"}},
      {"<a href=\"/uploads/\xE5\x9B\xBE-m13\">", {"/uploads/\xE5\x9B\xBE-m13"}},
      {"<a href=\"/uploads/\xFF-m14\">", {"/uploads/\xFF-m14"}},
      {"<a href=\"/uploads/a b\">", {"/uploads/a b"}},
  };
  std::vector<int64_t> ids;
  // One post for each case, so a reported value can be traced back to the markup it came from.
  for (const Case& c : cases) ids.push_back(Published(c.html));
  const auto urls = URLsByPost(Scan(false));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].html);
    auto found = urls.find(ids[i]);
    EXPECT_EQ(found == urls.end() ? std::vector<std::string>{} : found->second, cases[i].urls);
  }
}

TEST_F(MediaScanTest, LocalLinksAreCheckedInsideTheFolderAndTheRepository) {
  Put("images/here.png", 1);
  Put("My File.png", 1);
  WriteText(Outside("outside.txt"), "x");
  // A link that leads out of the upload folder is reported as missing although its target exists;
  // the one below stays inside and passes.
  fs::create_symlink(Outside("outside.txt"), Upload("escape.png"));
  fs::create_symlink(Upload("images/here.png"), Upload("inner.png"));
  AddRepoFile("tool");
  // An entry without a slug, to be addressed by its id.
  const std::string id = std::to_string(AddRepoFile(""));

  struct Case {
    std::string value, reason;  // reason empty: not reported
  };
  // Values are taken as written: "My File.png" is found, while "%20" is not decoded and so names
  // no file. Both repository addresses accept a slug or an id. Other site paths, other schemes and
  // addresses without a scheme are not judged, and outside http links are passed over while
  // external checks are off.
  const std::vector<Case> cases = {
      {"/uploads/images/here.png", ""},
      {"/uploads//images/./here.png", ""},
      {"/uploads/images", ""},
      {"/uploads/My File.png", ""},
      {"/uploads/inner.png", ""},
      {"/uploads/images/gone.png", std::string(kReasonUploadMissing)},
      {"/uploads/My%20File.png", std::string(kReasonUploadMissing)},
      {"/uploads/../outside.txt", std::string(kReasonUploadMissing)},
      {"/uploads/escape.png", std::string(kReasonUploadMissing)},
      {"/d/tool", ""},
      {"/d/" + id, ""},
      {"/files/download/" + id, ""},
      {"/files/download/tool", ""},
      {"/d/nope", std::string(kReasonRepoEntryMissing)},
      {"/files/download/999", std::string(kReasonRepoEntryMissing)},
      {"mailto:a@example.com", ""},
      {"data:image/png;base64,AAAA", ""},
      {"tel:123", ""},
      {"/about", ""},
      {"//cdn.example/x.png", ""},
      {"ftp://example.com/x", ""},
      {"http://example.invalid/x", ""},
  };
  // All values go into one post, so the comparison at the end also fixes the order in which they
  // are reported.
  std::string html;
  for (const Case& c : cases) html += "<a href=\"" + c.value + "\">x</a>\n";
  const int64_t post = Published(html);
  // A draft with a missing image. It is neither counted nor reported, as the scan covers published
  // posts.
  AddPost("draft", "post", R"(<img src="/uploads/draft-missing.png">)");

  BrokenLinkScan scan = Scan(false);
  EXPECT_EQ(scan.scanned_posts, 1);
  std::vector<std::pair<std::string, std::string>> want, got;
  for (const Case& c : cases) {
    if (!c.reason.empty()) want.emplace_back(c.value, c.reason);
  }
  for (const BrokenItem& item : scan.broken) {
    EXPECT_EQ(item.post_id, post);
    EXPECT_EQ(item.post_title, "Title 1");
    EXPECT_EQ(item.type, "local");
    got.emplace_back(item.url, item.reason);
  }
  EXPECT_EQ(got, want);
}

TEST_F(MediaScanTest, OutsideLinksAreAskedOncePerScanWithHead) {
  // Answers by path, and whatever is not listed gets a 404. That includes /moved-away, the target
  // of the redirect, so /moved ends up as broken by the status of the place it leads to.
  FakeServer server([&](const testsupport::RecordedRequest& req, FakeServer::Conn& conn) {
    if (req.target == "/ok") return (void)conn.Reply(200);
    if (req.target == "/no-head") return (void)conn.Reply(405);
    if (req.target == "/moved") return (void)conn.Reply(302, "", "Location: /moved-away\r\n");
    if (req.target == "/to-ftp") {
      return (void)conn.Reply(302, "", "Location: ftp://127.0.0.1/x\r\n");
    }
    conn.Reply(404);
  });
  const std::string missing = server.URL("/missing");
  auto a = [](const std::string& url) { return "<a href=\"" + url + "\">x</a>"; };
  const int64_t first = Published(a(missing) + a(server.URL("/ok")) + a(server.URL("/no-head")));
  const int64_t second = Published(a(missing) + a(server.URL("/moved")));
  // The upper-case scheme points to a port with no server of this test behind it, yet it is not in
  // the results below: the value is not taken for an outside link.
  const int64_t third =
      Published(a(missing) + a(server.URL("/to-ftp")) + a("HTTP://127.0.0.1:1/upper"));

  // Without the flag nothing goes out.
  EXPECT_TRUE(Scan(false).broken.empty());
  EXPECT_TRUE(server.Requests().empty());

  // The fake server listens on loopback, which is refused unless the network is listed.
  BrokenLinkScan scan = Scan(true, Networks({"127.0.0.1/32"}));
  // Two for each post. In the first, /ok passes; in the third, the address with the upper-case
  // scheme is not reported. The shared missing address is listed under all three posts although it
  // is asked once.
  ASSERT_EQ(scan.broken.size(), 6u);
  struct Want {
    int64_t post;
    std::string url, reason;
  };
  const std::vector<Want> want = {
      {first, missing, "HTTP 404"},  {first, server.URL("/no-head"), "HTTP 405"},
      {second, missing, "HTTP 404"}, {second, server.URL("/moved"), "HTTP 404"},
      {third, missing, "HTTP 404"},
  };
  // Covers the first five, whose reasons are fixed texts. The sixth is checked below by the part
  // of its reason that matters.
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].url);
    EXPECT_EQ(scan.broken[i].post_id, want[i].post);
    EXPECT_EQ(scan.broken[i].url, want[i].url);
    EXPECT_EQ(scan.broken[i].type, "external");
    EXPECT_EQ(scan.broken[i].reason, want[i].reason);
  }
  // A redirect to another scheme is not followed.
  EXPECT_EQ(scan.broken[5].url, server.URL("/to-ftp"));
  EXPECT_NE(scan.broken[5].reason.find("ftp"), std::string::npos) << scan.broken[5].reason;

  std::vector<std::string> asked;
  for (const testsupport::RecordedRequest& r : server.Requests()) {
    EXPECT_EQ(r.method, "HEAD");
    asked.push_back(r.target);
  }
  // One HEAD for the address linked three times; the redirect's target is
  // asked by the client that follows it.
  EXPECT_EQ(asked, (std::vector<std::string>{"/missing", "/ok", "/no-head", "/moved", "/moved-away",
                                             "/to-ftp"}));
}

TEST_F(MediaScanTest, OutsideLinksToSpecialAddressesAreNeverFetched) {
  FakeServer server(
      [](const testsupport::RecordedRequest&, FakeServer::Conn& conn) { conn.Reply(200); });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url, range;
  };
  // Covers loopback, private and link-local addresses. "localhost" may resolve to the IPv4 or the
  // IPv6 address, so for it just the name of the range is compared.
  const std::vector<Case> cases = {
      {server.URL("/page"), "127.0.0.1 (loopback)"},
      {"http://localhost:" + port + "/page", "(loopback)"},
      {"http://[::1]:" + port + "/page", "::1 (loopback)"},
      {"http://10.1.2.3/page", "10.1.2.3 (private)"},
      {"https://192.168.0.9/page", "192.168.0.9 (private)"},
      {"http://169.254.169.254/latest/meta-data", "169.254.169.254 (link-local)"},
  };
  std::string html;
  for (const Case& c : cases) html += "<a href=\"" + c.url + "\">x</a>";
  Published(html);

  // A listed network opens only itself.
  for (const netaddr::RangeSet& allowed : {netaddr::RangeSet(), Networks({"172.16.0.0/12"})}) {
    BrokenLinkScan scan = Scan(true, allowed);
    ASSERT_EQ(scan.broken.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].url);
      EXPECT_EQ(scan.broken[i].url, cases[i].url);
      EXPECT_EQ(scan.broken[i].type, "external");
      EXPECT_NE(scan.broken[i].reason.find("refused to connect to"), std::string::npos)
          << scan.broken[i].reason;
      EXPECT_NE(scan.broken[i].reason.find(cases[i].range), std::string::npos)
          << scan.broken[i].reason;
    }
  }
  // The server would have answered 200, so an empty log is the proof that no connection was made
  // to it.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(MediaScanTest, OutsideChecksStopAfterTheLimit) {
  FakeServer server(
      [](const testsupport::RecordedRequest&, FakeServer::Conn& conn) { conn.Reply(404); });
  // A value no request can be built from still counts.
  std::string html = R"(<a href="http://[::1">x</a>)";
  // With the malformed value in front, the post has one link more than the limit. If the limit
  // were 5, that value and /n0 to /n3 would use it up, and /n4 would never be asked.
  for (int i = 0; i < kMaxExternalChecks; ++i) {
    html += "<a href=\"" + server.URL("/n" + std::to_string(i)) + "\">x</a>";
  }
  const int64_t first = Published(html);
  // Met again after the limit, an address asked before keeps its reason;
  // one never asked is passed over.
  const std::string unasked = server.URL("/n" + std::to_string(kMaxExternalChecks - 1));
  const int64_t second =
      Published("<a href=\"" + server.URL("/n0") + "\">x</a><a href=\"" + unasked +
                "\">x</a><a href=\"" + server.URL("/later") + "\">x</a>");

  BrokenLinkScan scan = Scan(true, Networks({"127.0.0.1/32"}));
  const auto urls = URLsByPost(scan);
  // The malformed value and the addresses asked add up to the limit exactly; the last link of the
  // post is missing from the report.
  ASSERT_EQ(urls.at(first).size(), static_cast<size_t>(kMaxExternalChecks));
  EXPECT_EQ(urls.at(first).front(), "http://[::1");
  EXPECT_NE(scan.broken.front().reason.find("missing ']' in host"), std::string::npos)
      << scan.broken.front().reason;
  EXPECT_EQ(urls.at(first).back(), server.URL("/n" + std::to_string(kMaxExternalChecks - 2)));
  // /n0 is reported again from the answer already known. The other two were never asked, and a
  // link that was not checked is not called broken.
  EXPECT_EQ(urls.at(second), std::vector<std::string>{server.URL("/n0")});
  // One less than the limit, since the malformed value used up a check without sending a request,
  // and the second /n0 sent none either.
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kMaxExternalChecks - 1));
}

}  // namespace
}  // namespace nabix::sitetools
