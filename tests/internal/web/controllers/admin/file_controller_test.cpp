// The download repository through the whole pipeline behind the bearer and
// read-only guards, over a real database and upload folder, in the zone
// Asia/Shanghai (set before anything reads the local zone).
#include "internal/web/controllers/admin/file_controller.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/http/server.h"
#include "internal/platform/timefmt/timefmt.h"
#include "tests/internal/platform/http/raw_client.h"
#include "tests/support/admin_group.h"
#include "tests/support/expect_ok.h"
#include "tests/support/reply.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

// The lambda runs during static initialisation, before main and so before the tests. The day,
// month and offset expectations below rest on this zone, which is eight hours ahead of UTC. setenv
// alone is not enough to rely on: tzset makes the C library take up the new value.
const bool kShanghai = [] {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  return true;
}();

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Reply;

// The bare boundary, as the Content-Type header announces it. Multipart puts two more dashes
// before it to open a part and two after it to close the body, so header and body must share this
// constant, and uploaded bytes must not contain that delimiter.
constexpr const char* kBoundary = "----nabix-test-boundary";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison with non-empty content fails instead of throwing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns regular files only; month folders left behind do not count. A missing or unreadable
// folder sets the error code and ends the walk instead of throwing, so an upload folder that was
// never created also counts as holding no file.
std::vector<fs::path> FilesUnder(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

// Describes one upload form. Empty slug, category and content type are left out of the body
// altogether, so this helper cannot send an empty field. The tests name members with designated
// initialisers, which must follow the declaration order, so reordering the members breaks them.
struct Upload {
  std::string filename;
  std::string bytes = "content";
  std::string slug;
  std::string category;
  std::string content_type;
};

// Writes the text fields first and the file part last. Names and values go in unescaped, so a
// quote or line break in them would change the form's structure; the tests with control bytes in
// the declared type count on that raw copying.
std::string Multipart(const Upload& u) {
  std::string body;
  auto field = [&](const std::string& name, const std::string& value) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value + "\r\n";
  };
  if (!u.slug.empty()) field("slug", u.slug);
  if (!u.category.empty()) field("category", u.category);
  body += std::string("--") + kBoundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + u.filename + "\"\r\n";
  // Without this line the part declares no type, and the stored row is expected to say
  // application/octet-stream.
  if (!u.content_type.empty()) body += "Content-Type: " + u.content_type + "\r\n";
  // The empty line ends the part's headers. The line break before the closing delimiter belongs to
  // the delimiter and not to the file, so the content "abc" is stored as three bytes.
  body += "\r\n" + u.bytes + "\r\n--" + kBoundary + "--\r\n";
  return body;
}

// GoogleTest builds a new fixture for each test, so accounts, rows, files and download records do
// not carry over between tests. Call speaks as the signed-in administrator, Send posts the upload
// form, and Get asks without a token, as a visitor does.
class FileControllerTest : public ::testing::Test {
 protected:
  // The upload folder has to be known before Build, which hands it to the routes. AddAccount
  // returns the token that is later sent as the bearer and writes the account's id, which uploads
  // must record as their author.
  void SetUp() override {
    ASSERT_TRUE(kShanghai);
    upload_dir_ = site_.config().upload_dir;
    admin_ = testsupport::AddAccount(site_, "admin", "admin", &admin_id_);
    Build();
  }

  // Replaces the app and registers the routes again over the same database, folder and download
  // log. Tests call it a second time for other server options, or to have registration read rows
  // they wrote straight into the database.
  void Build(http::ServerOptions options = {}) {
    app_ = std::make_unique<http::App>(std::move(options));
    http::Group admin = testsupport::GuardedAdminGroup(*app_, site_);
    RegisterFileRoutes(*app_, admin,
                       {.db = site_.db(),
                        .upload_dir = upload_dir_,
                        .client_address = client_address_,
                        .downloads = downloads_});
  }

  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testsupport::ReplyOf(
        app_->serve_local(testsupport::AdminRequest(method, target, body, admin_)));
  }

  // Goes around Call because the body is a form and needs its own Content-Type with the boundary.
  // It returns refusals as they are, so tests that expect an error use it in place of Add.
  Reply Send(const Upload& u) {
    http::LocalRequest req;
    req.method = "POST";
    req.target = "/api/admin/files/upload";
    req.body = Multipart(u);
    req.headers.emplace_back("Content-Type",
                             std::string("multipart/form-data; boundary=") + kBoundary);
    req.headers.emplace_back("Authorization", "Bearer " + admin_);
    return testsupport::ReplyOf(app_->serve_local(req));
  }

  // Uploads and returns the new row.
  models::RepoFile Add(const Upload& u) {
    // Meant for uploads that must succeed. EXPECT does not stop a function that returns a value,
    // so after a refusal the read of the missing id throws, which GoogleTest reports as a failure
    // of the test.
    Reply r = Send(u);
    EXPECT_EQ(r.status, 200) << r.raw;
    return db::FindByID<models::RepoFile>(site_.db().ReadDB(), r.body["data"]["id"].get<int64_t>())
        .value();
  }

  // Carries no Authorization header. The body comes back unparsed, because downloads answer with
  // file bytes or plain text and not with JSON.
  http::LocalResponse Get(const std::string& target,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::LocalRequest req;
    req.target = target;
    req.headers = std::move(headers);
    return app_->serve_local(req);
  }

  // Flush comes first so that records the log still holds reach the table before it is read.
  // Ordering by id gives them in the order they were written, which the tests rely on when they
  // index the result.
  std::vector<models::RepoFileDownload> Downloads() {
    downloads_.Flush();
    return db::From<models::RepoFileDownload>(site_.db().ReadDB()).Order("id").Find().value();
  }
  // Reads the counter kept on the file's own row, apart from the download records, so the two can
  // be checked against each other. The row must still exist: value() has nothing to return for a
  // deleted file.
  int64_t CountOf(int64_t id) {
    downloads_.Flush();
    return db::FindByID<models::RepoFile>(site_.db().ReadDB(), id).value().download_count;
  }

  // The order of these members matters. The download log is built from the site's database, so the
  // site must come first; the app comes last and is destroyed first, while the folder name, the
  // address helper and the log that its routes were given still exist.
  testsupport::TestSite site_;
  std::string upload_dir_;
  std::string admin_;
  int64_t admin_id_ = 0;
  middlewares::ClientAddress client_address_;
  sitetools::DownloadLog downloads_{site_.db()};
  std::unique_ptr<http::App> app_;
};

// ---- Upload ----

TEST_F(FileControllerTest, UploadStoresUnderTheMonthWithExtensionCategoryAndDigest) {
  struct Case {
    std::string filename;
    std::string category_field;
    std::string ext;
    std::string category;
  };
  // The extension is the lower-cased text from the last dot on, so "src.tar.gz" gives ".gz" and
  // "README" gives none. It chooses the category, with "other" for the rest, unless the form names
  // one: "  mine " is trimmed to "mine" and wins over the .txt extension.
  const std::vector<Case> cases = {
      {"Setup.EXE", "", ".exe", "package"},
      {"README", "", "", "other"},
      {"src.tar.gz", "", ".gz", "archive"},
      {"report.PDF", "", ".pdf", "document"},
      {"tool.bin", "", ".bin", "other"},
      {"notes.txt", "  mine ", ".txt", "mine"},
      {"image.AppImage", "", ".appimage", "package"},
  };
  // The folder is named after the month in UTC, not in the local zone. At 03:00 on the 1st in
  // Shanghai it is still 19:00 on the day before in UTC, and the file goes under the previous
  // month.
  const timefmt::Time now = timefmt::NowUTC();
  for (const Case& c : cases) {
    models::RepoFile row =
        Add({.filename = c.filename, .bytes = "abc", .category = c.category_field});
    EXPECT_EQ(row.file_name, c.filename);
    EXPECT_EQ(row.ext, c.ext) << c.filename;
    EXPECT_EQ(row.category, c.category) << c.filename;
    // The generated part of the name is 36 characters long, so "Setup.EXE" is stored under 40
    // characters with its extension and "README" under 36. The visitor's own file name stays in
    // file_name only.
    EXPECT_EQ(row.stored_name.size(), 36 + c.ext.size()) << row.stored_name;
    EXPECT_TRUE(row.stored_name.ends_with(c.ext)) << row.stored_name;
    EXPECT_EQ(row.file_path, fmt::format("/uploads/files/{:04d}/{:02d}/{}", now.Year(), now.Month(),
                                         row.stored_name));
    EXPECT_EQ(row.file_size, 3);
    EXPECT_EQ(row.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(row.mime_type, "application/octet-stream");
    EXPECT_EQ(row.author_id, admin_id_);
    // The stored path is a URL path whose leading "/uploads" stands for the upload folder. Cutting
    // those eight characters off "/uploads/files/2026/02/x" and putting the folder in front gives
    // the place on disk.
    const std::string disk = upload_dir_ + row.file_path.substr(std::string("/uploads").size());
    EXPECT_EQ(ReadAll(disk), "abc");
    struct stat st {};
    ASSERT_EQ(::stat(disk.c_str(), &st), 0);
    // The mask drops the file-type bits and leaves the permissions: the owner may write, while
    // group and others may read.
    EXPECT_EQ(st.st_mode & 0777, 0644);
  }
}

TEST_F(FileControllerTest, UploadSlugIsTrimmedAndUnique) {
  models::RepoFile first = Add({.filename = "Setup.EXE", .slug = " /tool/ "});
  EXPECT_EQ(first.slug, "tool");
  // Counted after the accepted upload, so the comparison below shows whether the refused ones
  // added anything to disk.
  const size_t files = FilesUnder(upload_dir_).size();
  // Spaces and slashes are stripped from both ends before the look-up, so all three spellings come
  // down to "tool" and clash with the first row.
  for (const std::string slug : {"tool", "//tool", " tool/ "}) {
    Reply r = Send({.filename = "other.zip", .slug = slug});
    EXPECT_EQ(r.status, 400) << slug;
    EXPECT_EQ(r.Message(), "该自定义下载标识（Slug）已被占用，请使用其他名称");
  }
  EXPECT_EQ(FilesUnder(upload_dir_).size(), files) << "a refused upload writes no file";
  // Empty slugs never clash.
  Add({.filename = "a.zip", .slug = " / "});
  Add({.filename = "b.zip"});
}

TEST_F(FileControllerTest, UploadWhoseInsertFailsLeavesNoFile) {
  // The trigger makes inserts into repo_files fail while reads and other tables go on working. The
  // upload therefore passes its earlier checks and fails at the insert itself, which is where the
  // file must not be left without a row.
  EXPECT_OK(site_.db().WriteDB().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON repo_files BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END"));
  Reply r = Send({.filename = "a.zip"});
  EXPECT_EQ(r.status, 500) << r.raw;
  EXPECT_EQ(r.Message(), "Failed to record file in database");
  EXPECT_NE(r.body.value("error", ""), "");
  EXPECT_TRUE(FilesUnder(upload_dir_).empty());
}

TEST_F(FileControllerTest, UploadKeepsTheDeclaredTypeWithoutControlBytes) {
  struct Case {
    std::string declared;
    std::string stored;
  };
  // Only the control byte is dropped and the text after it is kept. The first such case needs its
  // explicit length of 12, ten letters and signs plus the zero byte and the "x"; without it the
  // string would end at the zero byte and the case would test nothing.
  const std::vector<Case> cases = {
      {"application/zip", "application/zip"},
      {std::string("text/plain\0x", 12), "text/plainx"},
      {"text/plain\ry", "text/plainy"},
      {"text/plain\nz", "text/plainz"},
  };
  for (const Case& c : cases) {
    Reply r = Send({.filename = "a.zip", .content_type = c.declared});
    ASSERT_EQ(r.status, 200) << r.raw;
    auto row =
        db::FindByID<models::RepoFile>(site_.db().ReadDB(), r.body["data"]["id"].get<int64_t>());
    ASSERT_OK(row);
    EXPECT_EQ(row->mime_type, c.stored);
  }
}

// ---- List, get, update, delete ----

TEST_F(FileControllerTest, ListFiltersPagesAndSearches) {
  Add({.filename = "a.zip"});
  Add({.filename = "b.exe", .slug = "b_slug"});
  Add({.filename = "c%.txt"});
  struct Case {
    std::string query;
    int64_t total;
    int64_t page_size;
  };
  // The searches for "_" and "%" would match all three rows if these signs reached LIKE as
  // wildcards; as literals they find one row each. "_" occurs only in the slug "b_slug", so the
  // search covers slugs as well as names. Page sizes of 0, -5 and 101 fall back to 20, while 2 is
  // kept.
  const std::vector<Case> cases = {
      {"", 3, 20},
      {"?category=all", 3, 20},
      {"?category=%20archive%20", 1, 20},
      {"?q=b_", 1, 20},
      {"?q=%25", 1, 20},  // a literal percent sign
      {"?q=_", 1, 20},
      {"?page_size=0", 3, 20},
      {"?page_size=-5", 3, 20},
      {"?page_size=101", 3, 20},
      {"?page_size=2&page=-1", 3, 2},
  };
  for (const Case& c : cases) {
    Reply r = Call("GET", "/api/admin/files" + c.query);
    ASSERT_EQ(r.status, 200) << r.raw;
    // The total counts all matching rows and not those on the page: with a page size of 2 it is
    // still 3.
    EXPECT_EQ(r.body["data"]["total"], c.total) << c.query;
    EXPECT_EQ(r.body["data"]["page_size"], c.page_size) << c.query;
    EXPECT_GE(r.body["data"]["page"], 1);
  }
  // The list runs from newest to oldest, so the last upload comes first.
  Reply newest = Call("GET", "/api/admin/files");
  EXPECT_EQ(newest.body["data"]["items"][0]["file_name"], "c%.txt");
  // A page whose offset would overflow is simply beyond the rows.
  Reply far = Call("GET", "/api/admin/files?page=9223372036854775807");
  ASSERT_EQ(far.status, 200) << far.raw;
  EXPECT_TRUE(far.body["data"]["items"].empty()) << far.raw;
}

// No download route reaches a slug with an inner "/", so none is stored.
TEST_F(FileControllerTest, ASlugWithAnInnerSlashIsRefused) {
  models::RepoFile f = Add({.filename = "a.zip", .slug = "a"});
  const size_t files = FilesUnder(upload_dir_).size();
  // Trimming works on the ends only: " /x/y/ " becomes "x/y" and still has a slash inside. Upload
  // and update must both refuse it, since either could store it.
  for (const std::string slug : {"x/y", " /x/y/ ", "x//y"}) {
    Reply up = Send({.filename = "b.zip", .slug = slug});
    EXPECT_EQ(up.status, 400) << slug;
    EXPECT_EQ(up.Message(), "该自定义下载标识（Slug）不能包含“/”") << slug;
    Reply put =
        Call("PUT", "/api/admin/files/" + std::to_string(f.id), json{{"slug", slug}}.dump());
    EXPECT_EQ(put.status, 400) << slug;
    EXPECT_EQ(put.Message(), "该自定义下载标识（Slug）不能包含“/”") << slug;
  }
  EXPECT_EQ(FilesUnder(upload_dir_).size(), files) << "a refused upload writes no file";
  // The refused updates must leave the row as it was, with its first slug.
  EXPECT_EQ(db::FindByID<models::RepoFile>(site_.db().ReadDB(), f.id).value().slug, "a");
  EXPECT_EQ(db::From<models::RepoFile>(site_.db().ReadDB()).Count().value(), 1);
}

TEST_F(FileControllerTest, UpdateStoresTrimmedTextsAndGuardsTheSlug) {
  models::RepoFile a = Add({.filename = "a.zip", .slug = "a"});
  models::RepoFile b = Add({.filename = "b.zip", .slug = "b"});
  const std::string target = "/api/admin/files/" + std::to_string(b.id);
  Reply taken = Call("PUT", target, R"({"slug":" /a/ "})");
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.Message(), "该自定义下载标识（Slug）已被占用，请使用其他名称");
  // Three ways of not giving a value are told apart here: a blank text is stored as empty, while a
  // null slug and an absent category leave the column alone.
  Reply ok = Call("PUT", target, R"({"file_name":" B.zip ","description":"  ","slug":null})");
  EXPECT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.Message(), "File updated successfully");
  auto row = db::FindByID<models::RepoFile>(site_.db().ReadDB(), b.id).value();
  EXPECT_EQ(row.file_name, "B.zip");
  EXPECT_EQ(row.description, "");
  EXPECT_EQ(row.slug, "b") << "a null slug changes nothing";
  EXPECT_EQ(row.category, "archive") << "an absent text changes nothing";
  // After trimming, "/b/" is the slug the row already has, so the uniqueness check must leave out
  // the row being updated.
  EXPECT_EQ(Call("PUT", target, R"({"slug":"/b/"})").status, 200) << "its own slug is free";
  // An empty slug, unlike a null one, clears the column.
  EXPECT_EQ(Call("PUT", target, R"({"slug":""})").status, 200);
  EXPECT_EQ(db::FindByID<models::RepoFile>(site_.db().ReadDB(), b.id).value().slug, "");

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string message;
  };
  // The malformed body goes to a row that exists, so its 400 can only come from the payload and
  // not from the look-up.
  const std::vector<Case> cases = {
      {"GET", "/api/admin/files/999", "", 404, "File not found"},
      {"PUT", "/api/admin/files/999", "{}", 404, "File not found"},
      {"DELETE", "/api/admin/files/999", "", 404, "File not found"},
      {"PUT", "/api/admin/files/" + std::to_string(a.id), "[", 400, "Invalid request payload"},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.raw;
    EXPECT_EQ(r.Message(), c.message);
  }
}

TEST_F(FileControllerTest, DeleteRemovesTheFileAndKeepsTheRecords) {
  models::RepoFile a = Add({.filename = "a.zip", .slug = "a"});
  models::RepoFile b = Add({.filename = "b.zip"});
  // Leaves one download record behind, which the deletion below must not take with it.
  ASSERT_EQ(Get("/d/a").status, 200);
  const std::string disk = upload_dir_ + a.file_path.substr(std::string("/uploads").size());
  EXPECT_EQ(Call("DELETE", "/api/admin/files/" + std::to_string(a.id)).status, 200);
  EXPECT_FALSE(fs::exists(disk));
  EXPECT_EQ(Downloads().size(), 1u) << "download records outlive the file";
  // A file already gone from disk: the row goes all the same.
  fs::remove(upload_dir_ + b.file_path.substr(std::string("/uploads").size()));
  Reply r = Call("DELETE", "/api/admin/files/" + std::to_string(b.id));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Message(), "File deleted successfully");
}

// ---- Download ----

TEST_F(FileControllerTest, DownloadFindsBySlugThenNumber) {
  models::RepoFile a = Add({.filename = "a.zip", .bytes = "A", .slug = "tool"});
  models::RepoFile b = Add({.filename = "b.zip", .bytes = "B"});
  // A slug of digits hides the row of that number.
  models::RepoFile c = Add({.filename = "c.zip", .bytes = "C", .slug = "9"});
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The slug is tried first and the number after it. 99999999999999999999 does not fit in 64 bits
  // and must end as an unknown file, not wrap round to the number of some row.
  const std::vector<Case> cases = {
      {"/d/tool", 200, "A"},
      {"/d/" + std::to_string(a.id), 200, "A"},
      {"/files/download/" + std::to_string(b.id), 200, "B"},
      {"/api/admin/files/" + std::to_string(b.id) + "/download", 200, "B"},
      {"/d/9", 200, "C"},
      {"/d/0", 404, "File not found"},
      {"/d/abc", 404, "File not found"},
      {"/d/99999999999999999999", 404, "File not found"},
      {"/d/-1", 404, "File not found"},
  };
  for (const Case& c : cases) {
    http::LocalResponse res = Get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
  (void)c;
}

TEST_F(FileControllerTest, DownloadSendsAnAttachmentAndRecordsHowItEnded) {
  models::RepoFile setup =
      Add({.filename = "Setup.EXE", .bytes = "0123456789abcdef", .slug = "tool"});
  // The space in the name shows the percent-encoding in the header: "My File.zip" is announced as
  // "My%20File.zip".
  models::RepoFile spaced = Add({.filename = "My File.zip", .slug = "spaced"});

  http::LocalResponse whole = Get("/d/tool", {{"User-Agent", "ua"}, {"Referer", "https://r/"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789abcdef");
  EXPECT_NE(whole.header("Content-Disposition").find("attachment;"), std::string::npos);
  // The starred parameter is the extended form that names its character set, so names beyond plain
  // ASCII survive the header.
  EXPECT_NE(whole.header("Content-Disposition").find("filename*=UTF-8''Setup.EXE"),
            std::string::npos)
      << whole.header("Content-Disposition");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_NE(whole.header("Last-Modified"), "");
  EXPECT_EQ(whole.header("Content-Length"), "16");
  // No ETag is sent, so a client can revalidate its copy by Last-Modified only, as the conditional
  // request below does.
  EXPECT_EQ(whole.header("ETag"), "");
  EXPECT_NE(Get("/d/spaced").header("Content-Disposition").find("My%20File.zip"),
            std::string::npos);

  EXPECT_EQ(Get("/d/tool", {{"Range", "bytes=0-9"}}).status, 206);
  // Two ranges that do not touch come back as one multipart answer, and must count as one download
  // and not two.
  http::LocalResponse two = Get("/d/tool", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(two.status, 206);
  EXPECT_TRUE(two.header("Content-Type").starts_with("multipart/byteranges"))
      << two.header("Content-Type");
  EXPECT_EQ(Get("/d/tool", {{"If-Modified-Since", whole.header("Last-Modified")}}).status, 304);

  const std::vector<models::RepoFileDownload> rows = Downloads();
  // The five records are the whole file, the file with the space, the single range, the pair of
  // ranges and the 304. Status 1 marks an answer that sent bytes and 4 one that told the client
  // its copy is current.
  ASSERT_EQ(rows.size(), 5u);
  const std::vector<int64_t> statuses = {1, 1, 1, 1, 4};
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].status, statuses[i]) << i;
  EXPECT_EQ(rows[0].ip, "127.0.0.1");
  EXPECT_EQ(rows[0].user_agent, "ua");
  EXPECT_EQ(rows[0].referer, "https://r/");
  EXPECT_EQ(rows[0].created_at.Offset().seconds, 8 * 3600) << "records carry local time";
  EXPECT_EQ(CountOf(setup.id), 3) << "whole, one range and two ranges; not the 304";
  EXPECT_EQ(CountOf(spaced.id), 1);

  // Now the row exists without its file. The answer differs from that for an unknown identifier,
  // which reads "File not found".
  fs::remove(upload_dir_ + setup.file_path.substr(std::string("/uploads").size()));
  http::LocalResponse gone = Get("/d/tool");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "File on disk not found");
}

// Only an answer that sent the file, whole or in the ranges asked, is a
// completed download; a HEAD, a failed precondition and an unsatisfiable
// range leave no record. Every answer of the routes, refusals included,
// forbids sniffing the type.
TEST_F(FileControllerTest, OnlyAnswersThatSentTheFileCount) {
  models::RepoFile f = Add({.filename = "a.txt", .bytes = "0123456789", .slug = "tool"});
  // This request is itself a recorded and counted download, so the starting figures below are
  // taken after it.
  const std::string modified = Get("/d/tool").header("Last-Modified");
  ASSERT_NE(modified, "");
  const int64_t rows_before = static_cast<int64_t>(Downloads().size());
  const int64_t count_before = CountOf(f.id);
  // Recorded and counted are separate because they differ for a 304: it leaves a row with status 4
  // but does not raise the file's counter.
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::optional<int64_t> recorded;  // the row's status; nullopt: no row
    bool counted;
  };
  // The file has ten bytes, so a range from 100 on cannot be met and gives 416. The date in 2001
  // lies before the file was written, so the precondition fails with 412. A HEAD gets the status a
  // GET would get, yet sends no bytes and leaves no trace.
  const std::vector<Case> cases = {
      {"whole", "GET", "/d/tool", {}, 200, 1, true},
      {"a range", "GET", "/d/tool", {{"Range", "bytes=0-3"}}, 206, 1, true},
      {"head", "HEAD", "/d/tool", {}, 200, std::nullopt, false},
      {"head with a range", "HEAD", "/d/tool", {{"Range", "bytes=0-3"}}, 206, std::nullopt, false},
      {"not modified", "GET", "/d/tool", {{"If-Modified-Since", modified}}, 304, 4, false},
      {"failed precondition",
       "GET",
       "/d/tool",
       {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}},
       412,
       std::nullopt,
       false},
      {"unsatisfiable range",
       "GET",
       "/d/tool",
       {{"Range", "bytes=100-200"}},
       416,
       std::nullopt,
       false},
      {"unknown identifier", "GET", "/d/nothing", {}, 404, std::nullopt, false},
  };
  int64_t rows = rows_before;
  int64_t count = count_before;
  for (const Case& c : cases) {
    http::LocalRequest req;
    req.method = c.method;
    req.target = c.target;
    req.headers = c.headers;
    http::LocalResponse res = app_->serve_local(req);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << c.name;
    // Reading the records after each request, and not once at the end, ties a stray or missing row
    // to the case that caused it.
    const std::vector<models::RepoFileDownload> now = Downloads();
    if (c.recorded) {
      // ASSERT and not EXPECT, because back() on an empty list is undefined.
      ASSERT_EQ(static_cast<int64_t>(now.size()), rows + 1) << c.name;
      EXPECT_EQ(now.back().status, *c.recorded) << c.name;
      ++rows;
    } else {
      EXPECT_EQ(static_cast<int64_t>(now.size()), rows) << c.name << " is not recorded";
      // The figure found becomes the next starting point, here and for the counter below, so one
      // wrong case does not make the following ones fail with it.
      rows = static_cast<int64_t>(now.size());
    }
    if (c.counted) ++count;
    EXPECT_EQ(CountOf(f.id), count) << c.name;
    count = CountOf(f.id);
  }
}

// What stands at the path is not a file the server can send: the visitor
// gets the repository's own answer, and the attempt is not a download.
TEST_F(FileControllerTest, AFolderWhereTheFileWasIsNotFoundAndNotCounted) {
  models::RepoFile f = Add({.filename = "a.zip", .bytes = "A", .slug = "tool"});
  const std::string disk = upload_dir_ + f.file_path.substr(std::string("/uploads").size());
  fs::remove(disk);
  // A folder passes a plain existence check but has no bytes to send, so the test fails if the
  // download only asks whether something is at the path.
  fs::create_directory(disk);
  http::LocalResponse res = Get("/d/tool");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "File on disk not found");
  const std::vector<models::RepoFileDownload> rows = Downloads();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, 3);
  EXPECT_EQ(CountOf(f.id), 0);
}

// A client that leaves during the file's bytes, over a real connection.
TEST_F(FileControllerTest, ADownloadCutOffIsRecordedInterrupted) {
  // 24u << 20 is 25,165,824 bytes, meant to be far more than the socket buffers take in at once,
  // so that the server is still sending when the client goes.
  models::RepoFile big =
      Add({.filename = "big.bin", .bytes = std::string(24u << 20, 'x'), .slug = "big"});
  // Port 0 lets the system choose a free port, which app_->port() then reports.
  ASSERT_TRUE(app_->start("127.0.0.1:0").ok());
  {
    http::testing::RawClient gone(app_->port());
    ASSERT_TRUE(gone.send("GET /d/big HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head;
    // Waiting for the end of the headers makes sure the answer has begun; leaving earlier could
    // end the request before there was a download to interrupt.
    ASSERT_TRUE(gone.read_until("\r\n\r\n", &head));
    gone.reset();
  }
  // Once the server has stopped, every answer has ended and told so.
  EXPECT_FALSE(app_->shutdown(std::chrono::seconds(30)));
  const std::vector<models::RepoFileDownload> rows = Downloads();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, 3);
  EXPECT_EQ(CountOf(big.id), 0);
}

// A download of a row the controller wrote is answered on the I/O thread,
// while the only worker is held; a row written by other means is looked up
// in the database by that worker once it is free.
TEST_F(FileControllerTest, KnownRowsDownloadWithoutAWorker) {
  http::ServerOptions options;
  // With a single worker, one waiting handler is enough to hold back whatever else needs a worker.
  options.worker_threads = 1;
  Build(options);
  models::RepoFile known = Add({.filename = "a.zip", .bytes = "A", .slug = "tool"});
  // The copy keeps the first row's file path, so both rows serve the same "A". It gets id 0 so
  // that the database assigns a new one, and a slug of its own. Being written past the controller,
  // it is unknown to it until someone asks.
  models::RepoFile other = known;
  other.id = 0;
  other.slug = "other";
  ASSERT_OK(db::Create(site_.db().WriteDB(), other));

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Written on the worker thread and read by the test thread, hence atomic.
  std::atomic<bool> hold_ended{false};
  app_->get("/hold", [&](http::Context& ctx) {
    entered.set_value();
    // Bounded only so that a failing test ends.
    released.wait_for(std::chrono::seconds(60));
    // Set after the wait and before the answer, so while it is false the worker is still held.
    hold_ended = true;
    ctx.text(200, "held");
  });
  ASSERT_TRUE(app_->start("127.0.0.1:0").ok());
  http::testing::RawClient holder(app_->port(), 90'000);
  ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The handler must be running before the downloads start. Otherwise the worker might still be
  // free, and a download that used it would pass unnoticed.
  entered.get_future().wait();

  // Asks by slug and by number, since both look-ups must work without the database worker.
  for (const std::string& target : {std::string("/d/tool"), "/d/" + std::to_string(known.id)}) {
    http::testing::RawClient client(app_->port(), 90'000);
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = client.read_response();
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 200) << target;
    EXPECT_EQ(res->body, "A") << target;
    EXPECT_FALSE(hold_ended) << target << " waited for the worker";
  }
  // Sent while the worker is still held and answered only after the release, so the request has to
  // wait in line and not be refused.
  http::testing::RawClient late(app_->port(), 90'000);
  ASSERT_TRUE(late.send("GET /d/other HTTP/1.1\r\nHost: x\r\n\r\n"));
  release.set_value();
  auto res = late.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "A");
  ASSERT_TRUE(holder.read_response());
  EXPECT_FALSE(app_->shutdown(std::chrono::seconds(30)));
  // One download by slug and one by number make two for the known row; the other row was asked for
  // once.
  EXPECT_EQ(CountOf(known.id), 2);
  EXPECT_EQ(CountOf(other.id), 1);
}

TEST_F(FileControllerTest, TheUploadRouteRefusesBodiesBeyondItsLimit) {
  ASSERT_TRUE(app_->start("127.0.0.1:0").ok());
  http::testing::RawClient client(app_->port());
  // Sends the headers alone, announcing one byte more than the limit, and no body. The 413 must
  // therefore come from the announced length; a server that read the body first would leave this
  // client waiting.
  ASSERT_TRUE(client.send(
      fmt::format("POST /api/admin/files/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
                  "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n",
                  admin_, kBoundary, kMaxRepoUploadBytes + 1)));
  auto res = client.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_TRUE(FilesUnder(upload_dir_).empty());
}

// ---- Bans ----

TEST_F(FileControllerTest, ABannedAddressIsRefusedUntilTheBanIsLifted) {
  models::RepoFile f = Add({.filename = "a.zip", .bytes = "A", .slug = "tool"});
  // The address is trimmed before it is checked, so two spaces count as no address.
  Reply empty = Call("POST", "/api/admin/files/bans", R"({"ip":"  "})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.Message(), "封禁的目标 IP 不能为空");

  // Another spelling of the same address is stored as the client address reads.
  Reply created = Call("POST", "/api/admin/files/bans", R"({"ip":" ::ffff:127.0.0.1 "})");
  EXPECT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.Message(), "IP 127.0.0.1 已成功加入封禁黑名单");

  http::LocalResponse refused = Get("/d/tool");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
  // The ban was made without a reason, so the text after the colon is the default one.
  EXPECT_EQ(
      refused.body,
      "403 Forbidden: 您的 IP (127.0.0.1) 已被禁止下载该资源。原因: 异常高频下载或恶意刷流量");
  EXPECT_EQ(Get("/d/nothing").status, 404) << "the look-up comes first";
  http::LocalRequest head;
  head.method = "HEAD";
  head.target = "/d/tool";
  EXPECT_EQ(app_->serve_local(head).status, 403) << "a HEAD is refused too, and not recorded";
  std::vector<models::RepoFileDownload> rows = Downloads();
  // Of the three requests made under the ban only the refused GET is recorded, with status 2: the
  // unknown slug had no file to refer to, and the HEAD leaves no row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, 2);
  EXPECT_EQ(rows[0].file_id, f.id);

  Reply list = Call("GET", "/api/admin/files/bans");
  ASSERT_EQ(list.body["data"].size(), 1u);
  const int64_t id = list.body["data"][0]["id"].get<int64_t>();
  EXPECT_TRUE(list.body["data"][0]["expires_at"].is_null()) << "no duration: permanent";

  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  // The order of the cases matters: the second removes the ban, and the third repeats the same
  // request to show that the row is gone.
  const std::vector<Case> cases = {
      {"/api/admin/files/bans/999", 404, "Ban record not found"},
      {"/api/admin/files/bans/" + std::to_string(id), 200, "已成功为 IP 127.0.0.1 解除封禁"},
      {"/api/admin/files/bans/" + std::to_string(id), 404, "Ban record not found"},
  };
  for (const Case& c : cases) {
    Reply r = Call("DELETE", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Message(), c.message);
  }
  EXPECT_EQ(Get("/d/tool").status, 200) << "lifted at once";
}

TEST_F(FileControllerTest, ARenewedBanKeepsItsCreatorAndReportsAFailedSave) {
  Add({.filename = "a.zip", .slug = "tool"});
  ASSERT_EQ(Call("POST", "/api/admin/files/bans", R"({"ip":"127.0.0.1","reason":"first"})").status,
            200);
  auto before = db::From<models::RepoIPBan>(site_.db().ReadDB()).First().value();
  // A second ban on the same address renews the row in place. Its id, creator and creation time
  // stay, while the trimmed reason and the expiry are replaced.
  Reply renewed = Call("POST", "/api/admin/files/bans",
                       R"({"ip":"127.0.0.1","reason":" second ","duration_days":2})");
  EXPECT_EQ(renewed.status, 200);
  auto after = db::From<models::RepoIPBan>(site_.db().ReadDB()).First().value();
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.reason, "second");
  EXPECT_EQ(after.banned_by, before.banned_by);
  EXPECT_EQ(after.created_at, before.created_at);
  ASSERT_TRUE(after.expires_at.has_value());
  const timefmt::Civil now = timefmt::Now().ToCivil();
  const timefmt::Civil expiry = after.expires_at->In(timefmt::LocalZone()).ToCivil();
  // Date carries a day beyond the month's end into the next month: 31 January plus two is day 33,
  // which becomes 2 February. Comparing plain day numbers without this would fail near the end of
  // a month.
  const timefmt::Civil expected =
      timefmt::Date(now.year, now.month, now.day + 2, 0, 0, 0, 0, timefmt::LocalZone()).ToCivil();
  EXPECT_EQ(expiry.day, expected.day) << "two calendar days on";
  EXPECT_EQ(Get("/d/tool").body,
            "403 Forbidden: 您的 IP (127.0.0.1) 已被禁止下载该资源。原因: second");

  // The trigger is on UPDATE because the address already has a row, so the save below is a renewal
  // and not an insert.
  EXPECT_OK(site_.db().WriteDB().Exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON repo_ip_bans BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END"));
  Reply failed = Call("POST", "/api/admin/files/bans", R"({"ip":"127.0.0.1"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Message(), "Failed to create IP ban");
  EXPECT_NE(failed.body.value("error", ""), "");
}

// The address and the reason fit their columns; a longer one is refused
// and nothing is stored. The reason counts characters, not bytes.
TEST_F(FileControllerTest, BanAddressAndReasonAreBounded) {
  std::string reason_255;
  // The character takes three bytes in UTF-8, so 255 of them are 765 bytes. A limit measured in
  // bytes would refuse this reason.
  for (int i = 0; i < 255; ++i) reason_255 += "刷";
  struct Case {
    std::string ip;
    std::string reason;
    int status;
    std::string message;
  };
  // Both limits include their last value: 64 and 255 pass, 65 and 256 are refused. The reason
  // padded with spaces has 259 characters but 255 after trimming, so it must be trimmed before it
  // is measured.
  const std::vector<Case> cases = {
      {std::string(64, 'a'), "r", 200, "IP " + std::string(64, 'a') + " 已成功加入封禁黑名单"},
      {std::string(65, 'b'), "r", 400, "封禁的目标 IP 不能超过 64 个字符"},
      {"10.0.0.1", reason_255, 200, "IP 10.0.0.1 已成功加入封禁黑名单"},
      {"10.0.0.2", reason_255 + "刷", 400, "封禁原因不能超过 255 个字符"},
      {"10.0.0.3", std::string(8000000, 'x'), 400, "封禁原因不能超过 255 个字符"},
      {"10.0.0.4", "  " + std::string(255, 'x') + "  ", 200, "IP 10.0.0.4 已成功加入封禁黑名单"},
  };
  for (const Case& c : cases) {
    Reply r =
        Call("POST", "/api/admin/files/bans", json{{"ip", c.ip}, {"reason", c.reason}}.dump());
    // Prints only the start of the address and the length of the reason, which keeps a failure
    // readable when the reason is eight million characters long.
    EXPECT_EQ(r.status, c.status) << c.ip.substr(0, 10) << " " << c.reason.size();
    EXPECT_EQ(r.Message(), c.message);
    const int64_t stored =
        db::From<models::RepoIPBan>(site_.db().ReadDB()).Where("ip = ?", c.ip).Count().value();
    EXPECT_EQ(stored, c.status == 200 ? 1 : 0) << c.ip.substr(0, 10);
  }
}

// A new ban and a renewed one carry the server's local time in every stamp.
TEST_F(FileControllerTest, ABansTimesAreLocal) {
  ASSERT_EQ(Call("POST", "/api/admin/files/bans", R"({"ip":"10.0.0.1","duration_days":1})").status,
            200);
  // Reads the table's only ban. A failed ASSERT inside the lambda leaves just the lambda and not
  // the test; it is there to guard the access to the expiry on the next line.
  auto check = [&](const std::string& when) {
    auto ban = db::From<models::RepoIPBan>(site_.db().ReadDB()).First().value();
    EXPECT_EQ(ban.created_at.Offset().seconds, 8 * 3600) << when;
    EXPECT_EQ(ban.updated_at.Offset().seconds, 8 * 3600) << when;
    ASSERT_TRUE(ban.expires_at.has_value()) << when;
    EXPECT_EQ(ban.expires_at->Offset().seconds, 8 * 3600) << when;
  };
  check("created");
  // The same address again, so this goes through the renewal path, whose update and expiry stamps
  // are set apart from those of a new row.
  ASSERT_EQ(Call("POST", "/api/admin/files/bans", R"({"ip":"10.0.0.1","duration_days":2})").status,
            200);
  check("renewed");
}

TEST_F(FileControllerTest, AnExpiredBanDoesNotApply) {
  Add({.filename = "a.zip", .bytes = "A", .slug = "tool"});
  // Written straight to the database, because a ban that is already over is needed and the request
  // gives its duration in days from now.
  models::RepoIPBan old{.ip = "127.0.0.1",
                        .reason = "old",
                        .banned_by = 1,
                        .expires_at = timefmt::Now() - std::chrono::hours(1)};
  ASSERT_OK(db::Create(site_.db().WriteDB(), old));
  Build();  // the table is filled at registration
  EXPECT_EQ(Get("/d/tool").status, 200);
  EXPECT_EQ(Call("GET", "/api/admin/files/bans").body["data"].size(), 1u) << "the row stays";
}

// ---- Statistics ----

TEST_F(FileControllerTest, StatisticsCountByLocalHourDayAndMonth) {
  models::RepoFile a = Add({.filename = "a.zip", .slug = "a"});
  models::RepoFile b = Add({.filename = "b.zip", .slug = "b"});
  ASSERT_EQ(Get("/d/a").status, 200);
  ASSERT_EQ(Get("/d/a").status, 200);
  ASSERT_EQ(Get("/d/b").status, 200);
  // This is a full download of its own and the third of file a. With the one of b that makes four
  // downloads, and the conditional request that follows is the fifth request, a 304.
  const std::string lm = Get("/d/a").header("Last-Modified");
  ASSERT_EQ(Get("/d/a", {{"If-Modified-Since", lm}}).status, 304);
  // Deleting b after its download leaves a record whose file has no row, which the list of top
  // files has to cope with below.
  ASSERT_EQ(Call("DELETE", "/api/admin/files/" + std::to_string(b.id)).status, 200);
  // The statistics are fetched over HTTP and do not pass through the helpers that flush, so the
  // log must be written out here.
  downloads_.Flush();

  const timefmt::Civil now = timefmt::Now().ToCivil();
  const std::string today = fmt::format("{:04d}-{:02d}-{:02d}", now.year, now.month, now.day);
  struct Case {
    std::string query;
    std::string period;
    size_t points;
    std::string last_time;  // of the last point
    std::string last_label;
    std::string busy_time;  // the point that counts the downloads
  };
  const std::string hour = fmt::format("{:02d}:00", now.hour);
  // Days and months end with the current one. The hours run from 00:00 to 23:00 of one day, so
  // there the downloads sit at the current hour and not at the last point. The date 2026-2-3 lacks
  // its leading zeros and is not taken, so today is shown.
  const std::vector<Case> cases = {
      {"", "day", 30, today, fmt::format("{:02d}-{:02d}", now.month, now.day), today},
      {"?period=week", "week", 30, today, fmt::format("{:02d}-{:02d}", now.month, now.day), today},
      {"?period=month", "month", 12, fmt::format("{:04d}-{:02d}", now.year, now.month),
       fmt::format("{}月", now.month), fmt::format("{:04d}-{:02d}", now.year, now.month)},
      {"?period=hour", "hour", 24, today + " 23:00", "23:00", today + " " + hour},
      {"?period=hour&date=2026-2-3", "hour", 24, today + " 23:00", "23:00", today + " " + hour},
      {"?period=hour&date=" + today, "hour", 24, today + " 23:00", "23:00", today + " " + hour},
  };
  for (const Case& c : cases) {
    Reply r = Call("GET", "/api/admin/files/stats" + c.query);
    ASSERT_EQ(r.status, 200) << r.raw;
    const json& data = r.body["data"];
    EXPECT_EQ(data["period"], c.period) << c.query;
    ASSERT_EQ(data["timeline"].size(), c.points) << c.query;
    EXPECT_EQ(data["timeline"].back()["time"], c.last_time) << c.query;
    EXPECT_EQ(data["timeline"].back()["label"], c.last_label) << c.query;
    // Stays 0 if no point carries the expected time, so a wrong time format fails the check as
    // well as a wrong count.
    int64_t counted = 0;
    for (const json& p : data["timeline"]) {
      if (p["time"] == c.busy_time) counted = p["downloads"].get<int64_t>();
    }
    EXPECT_EQ(counted, 4) << c.query << ": the 304 is no timeline figure";
  }
  // Months are distinct and consecutive.
  Reply months = Call("GET", "/api/admin/files/stats?period=month");
  // Year and month are padded with zeros, so comparing them as text orders them by time, also
  // across a year's end: "2025-12" comes before "2026-01".
  for (size_t i = 1; i < 12; ++i) {
    EXPECT_LT(months.body["data"]["timeline"][i - 1]["time"].get<std::string>(),
              months.body["data"]["timeline"][i]["time"].get<std::string>());
  }

  Reply all = Call("GET", "/api/admin/files/stats");
  const json& summary = all.body["data"]["summary"];
  EXPECT_EQ(summary["total_downloads"], 4);
  EXPECT_EQ(summary["today_downloads"], 4);
  EXPECT_EQ(summary["month_downloads"], 4);
  EXPECT_EQ(summary["cached_304_downloads"], 1);
  EXPECT_EQ(summary["blocked_downloads"], 0);
  const json& ip = all.body["data"]["top_ips"][0];
  EXPECT_EQ(ip["ip"], "127.0.0.1");
  // Requests include the 304, unlike the downloads above, so four and one make five. The file
  // count of 2 below still includes the deleted file.
  EXPECT_EQ(ip["total_requests"], 5);
  EXPECT_EQ(ip["cached_304"], 1);
  EXPECT_EQ(ip["file_count"], 2);
  EXPECT_EQ(ip["is_banned"], false);
  EXPECT_FALSE(ip.contains("ban_reason"));
  EXPECT_EQ(ip["last_download_at"].get<std::string>().substr(0, 10), today);
  const json& files = all.body["data"]["top_files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["file_id"], a.id);
  EXPECT_EQ(files[0]["count"], 3);
  // Records of a deleted file are not dropped from the ranking; they appear under id 0 with an
  // empty name.
  EXPECT_EQ(files[1]["file_id"], 0) << "a deleted file's downloads";
  EXPECT_EQ(files[1]["file_name"], "");

  // Bans an address that downloaded nothing, to show that the number of banned addresses is not
  // narrowed by the file filter used next.
  ASSERT_EQ(Call("POST", "/api/admin/files/bans", R"({"ip":"10.0.0.9"})").status, 200);
  Reply one = Call("GET", "/api/admin/files/stats?file_id=" + std::to_string(a.id));
  EXPECT_EQ(one.body["data"]["file_id"], a.id);
  EXPECT_EQ(one.body["data"]["summary"]["total_downloads"], 3);
  EXPECT_EQ(one.body["data"]["summary"]["banned_ips_count"], 1);
  // With one file chosen there is nothing to rank, so the list of top files is empty, and the
  // address's file count drops from 2 to 1.
  EXPECT_TRUE(one.body["data"]["top_files"].empty());
  EXPECT_EQ(one.body["data"]["top_ips"][0]["file_count"], 1);
  // A file_id that is not a number is read as 0 and is not refused.
  EXPECT_EQ(Call("GET", "/api/admin/files/stats?file_id=x").body["data"]["file_id"], 0);
}

}  // namespace
}  // namespace nabix::admin
