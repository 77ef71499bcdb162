// The media routes through the whole pipeline (serve_local) behind the
// bearer and read-only guards, over a real database and upload folder, with
// images that ImageMagick writes.
#include "internal/web/controllers/admin/media_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/media/optimizer.h"
#include "internal/models/models.h"
#include "internal/platform/http/server.h"
#include "internal/web/middlewares/auth.h"
#include "tests/support/admin_group.h"
#include "tests/support/command.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/reply.h"
#include "tests/support/test_site.h"

namespace nabix::admin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Reply;
using testsupport::RunCommand;

// Uploads, lists, renames and deletes media by sending complete requests, then checks the JSON
// reply, the media row and the files on disk against one another. Multipart builds the form body
// by hand with this boundary, Call adds the token and sends it, and thin wrappers cover each
// route. The fixture joins one site, an app and a fixed clock, and Build swaps the app when a test
// needs a plugin hook. Tests that need real pictures have ImageMagick make them and are skipped
// where it is missing.
constexpr const char* kBoundary = "----nabix-test-boundary";
// 2025-03-31 22:30:00 UTC: already April 1 east of UTC.
constexpr int64_t kUploadUnix = 1743460200;

// The output is searched as well, because another program may go by the name convert.
bool HaveImageMagick() {
  std::optional<std::string> v = RunCommand("convert -version 2>/dev/null");
  return v && v->find("ImageMagick") != std::string::npos;
}

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An empty content_type leaves that header out altogether, which lets a test send a file without
// any type.
struct Part {
  std::string name;
  std::string filename;  // empty: a text field
  std::string content_type;
  std::string bytes;
};

// Each part is a boundary line, its headers, an empty line, the bytes and a line end; the last
// boundary carries two more dashes. Names go in unescaped, so a Windows path keeps its single
// backslashes on the wire and a quote in a name would break the header.
std::string Multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += std::string("--") + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    body += "\r\n" + p.bytes + "\r\n";
  }
  body += std::string("--") + kBoundary + "--\r\n";
  return body;
}

// Records each payload, runs what the test gave as a plugin's work, and
// answers what the test set.
class FakeHooks : public plugin::Hooks {
 public:
  // The payload is recorded before the work runs, so a test sees what the controller sent. A null
  // answer means the payload goes back unchanged, as from a chain in which no plugin altered
  // anything.
  json DispatchHookChain(std::string_view hook, json payload) override {
    hooks.emplace_back(hook);
    payloads.push_back(payload);
    if (work) work(payload);
    if (answer.is_null()) return payload;
    return answer;
  }
  std::vector<std::string> hooks;
  std::vector<json> payloads;
  std::function<void(const json& payload)> work;
  json answer;
};

class MediaControllerTest : public ::testing::Test {
 protected:
  // The accounts are made once and stay valid when a test calls Build again, because they live in
  // the site and not in the app.
  void SetUp() override {
    upload_dir_ = site_.config().upload_dir;
    admin_ = AddUser("admin", "admin");
    viewer_ = AddUser("viewer", "viewer");
    Build(nullptr);
  }

  // The hooks are borrowed, not owned: they must live as long as requests are sent to this app.
  // Tests that create hooks inside a loop therefore build again in each round before uploading.
  void Build(plugin::Hooks* hooks) {
    app_ = std::make_unique<http::App>();
    db::DB& database = site_.db();
    http::Group admin = testsupport::GuardedAdminGroup(*app_, site_);
    // The clock is fixed at kUploadUnix, so the month folder and created_at can be compared with
    // exact values.
    RegisterMediaRoutes(
        admin, {.db = database, .upload_dir = upload_dir_, .plugins = hooks, .now = [] {
                  return std::chrono::system_clock::time_point(std::chrono::seconds(kUploadUnix));
                }});
  }

  // Returns the account's bearer token and stores its id under the name, where tests look it up to
  // check author_id.
  std::string AddUser(const std::string& name, const std::string& role) {
    return testsupport::AddAccount(site_, name, role, &ids_[name]);
  }

  // With chunked set, the body goes out without a declared length, so a size limit can act only
  // while the body is read. An empty content type sends no such header.
  Reply Call(const std::string& method, const std::string& target, const std::string& body,
             const std::string& content_type, const std::string& token, bool chunked = false) {
    http::LocalRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    req.chunked = chunked;
    if (!content_type.empty()) req.headers.emplace_back("Content-Type", content_type);
    req.headers.emplace_back("Authorization", "Bearer " + token);
    http::LocalResponse res = app_->serve_local(req);
    return testsupport::ReplyOf(res);
  }
  // An empty token means the administrator.
  Reply Upload(const std::vector<Part>& parts, const std::string& token = "") {
    return Call("POST", "/api/admin/media/upload", Multipart(parts),
                std::string("multipart/form-data; boundary=") + kBoundary,
                token.empty() ? admin_ : token);
  }
  Reply UploadFile(const std::string& filename, const std::string& bytes,
                   const std::string& type = "application/octet-stream") {
    return Upload({{"file", filename, type, bytes}});
  }
  Reply Get(const std::string& target) { return Call("GET", target, "", "", admin_); }
  Reply Put(int64_t id, const std::string& body) {
    return Call("PUT", "/api/admin/media/" + std::to_string(id), body, "application/json", admin_);
  }
  Reply Delete(int64_t id) {
    return Call("DELETE", "/api/admin/media/" + std::to_string(id), "", "", admin_);
  }

  // A file written by `convert <args> <name>`.
  std::string Image(const std::string& name, const std::string& args) {
    const std::string path = site_.File(name);
    EXPECT_TRUE(RunCommand("convert " + args + " '" + path + "' >/dev/null 2>&1")) << args;
    return ReadAll(path);
  }

  // A failed count becomes -1, which matches no expected number.
  int64_t Rows() { return db::From<models::Media>(site_.db().ReadDB()).Count().value_or(-1); }
  // Every regular file below the upload folder.
  std::vector<std::string> StoredFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(upload_dir_)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), upload_dir_).string());
    }
    return out;
  }
  // The file behind a public URL.
  std::string FileOf(const std::string& url) {
    return (fs::path(upload_dir_) / url.substr(std::string("/uploads/").size())).string();
  }

  // Inserts the row alone and no file, so a test can pair any path with any state of the disk.
  // Callers use the id that the insert leaves in the returned object.
  models::Media AddRow(const std::string& file_name, const std::string& file_path,
                       const std::string& alt = "") {
    models::Media m{.file_name = file_name, .file_path = file_path, .alt_text = alt};
    EXPECT_OK(db::Create(site_.db().WriteDB(), m));
    return m;
  }

  testsupport::TestSite site_;
  std::string upload_dir_;
  std::unique_ptr<http::App> app_;
  std::string admin_;
  std::string viewer_;
  std::map<std::string, int64_t> ids_;
};

// Both kinds of slash end the search, so a dot in a folder name is not taken for an extension. A
// name that is nothing but a leading dot and text counts as all extension, where std::filesystem
// would report none.
TEST(FileExtension, FromTheLastDotWhenNoSeparatorFollows) {
  EXPECT_EQ(FileExtension("photo.JPG"), ".JPG");
  EXPECT_EQ(FileExtension("archive.tar.gz"), ".gz");
  EXPECT_EQ(FileExtension("README"), "");
  EXPECT_EQ(FileExtension("a.b/c"), "");
  EXPECT_EQ(FileExtension("a.b\\c"), "");
  EXPECT_EQ(FileExtension(".htaccess"), ".htaccess");
  EXPECT_EQ(FileExtension("trailing."), ".");
}

TEST_F(MediaControllerTest, UploadStoresTheFileInTheUTCMonthAndMeasuresImages) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  struct Case {
    std::string filename;
    std::string bytes;
    std::string ext;  // of the stored name
    int64_t width, height;
    std::string alt_text;
  };
  // The extension decides whether a file is measured: PNG bytes named picture.png.txt give 0 by 0,
  // and so does a WebP picture. The stored extension is in lower case, and the default alt text is
  // the name without folders and without its last extension, so archive.tar.gz becomes
  // "archive.tar".
  const std::vector<Case> cases = {
      {"Holiday Photo.JPG", Image("a.jpg", "-size 640x427 plasma:"), ".jpg", 640, 427,
       "Holiday Photo"},
      {"C:\\Users\\ann\\shot.png", Image("b.png", "-size 300x200 plasma:"), ".png", 300, 200,
       "shot"},
      {"anim.gif", Image("c.gif", "-size 64x48 xc:red"), ".gif", 64, 48, "anim"},
      {"modern.webp", Image("d.webp", "-size 64x48 xc:red"), ".webp", 0, 0, "modern"},
      {"README", "just text", "", 0, 0, "README"},
      {"archive.tar.gz", "not really gzip", ".gz", 0, 0, "archive.tar"},
      {"picture.png.txt", Image("e.png", "-size 10x10 xc:red"), ".txt", 0, 0, "picture.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    // The declared type is invented on purpose: it must come back as sent for every file, even the
    // text ones.
    Reply r = UploadFile(c.filename, c.bytes, "image/whatever");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["message"], "File uploaded successfully");
    const json& d = r.body["data"];
    const std::string url = d["url"];
    const std::string prefix = "/uploads/images/2025/03/";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    const std::string stored = url.substr(prefix.size());
    // The stored name is a UUID of 36 characters plus the extension, so "README" is stored under
    // exactly 36. Nothing of the client's name but the extension survives in it.
    EXPECT_EQ(stored.size(), 36 + c.ext.size());
    EXPECT_TRUE(stored.ends_with(c.ext));
    // Groups of 8 and 4 characters with a dash after each take up positions 0 to 13, so the
    // version digit stands at 14.
    EXPECT_EQ(stored[14], '4') << "a version-4 UUID";
    EXPECT_EQ(d["width"], c.width);
    EXPECT_EQ(d["height"], c.height);
    EXPECT_EQ(d["size"], c.bytes.size());
    EXPECT_EQ(d["alt_text"], c.alt_text);
    EXPECT_EQ(d["mime_type"], "image/whatever");

    const std::string path = FileOf(url);
    EXPECT_EQ(ReadAll(path), c.bytes);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mode is checked in full: owner may write, everyone may read, nobody may execute.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // ImageMagick measures the stored file as a second opinion on the reported size. Files that
    // report 0 are passed over.
    if (c.width > 0) {
      EXPECT_EQ(RunCommand("identify -format '%w %h' '" + path + "'[0]"),
                std::to_string(c.width) + " " + std::to_string(c.height));
    }

    auto row = db::FindByID<models::Media>(site_.db().ReadDB(), d["id"].get<int64_t>());
    ASSERT_OK(row);
    EXPECT_EQ(row->file_path, url);
    EXPECT_EQ(row->file_name, d["file_name"]);
    EXPECT_EQ(row->author_id, ids_["admin"]);
    // Comes from the fixed clock given in Build, not from the time of the test run.
    EXPECT_EQ(row->created_at.Unix(), kUploadUnix);
  }
  EXPECT_EQ(Rows(), static_cast<int64_t>(cases.size()));
  // As many files as uploads means that no temporary file was left beside them.
  EXPECT_EQ(StoredFiles().size(), cases.size());
}

TEST_F(MediaControllerTest, AnUploadedPhotoTurnedByItsExifIsMeasuredUpright) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  // Stored 80 wide and 120 high; an Exif orientation of 6 (turn right)
  // put after SOI shows it 120 wide.
  const std::string stored = Image("turned.jpg", "-size 80x120 xc:red");
  // The length is passed because the text holds zero bytes, at which a plain C string would end.
  // The pieces are separate literals because a hex escape takes in every hex digit after it: \x22
  // followed directly by the E of Exif would be read as one number.
  const std::string exif = std::string(
      "\xff\xe1\x00\x22"
      "Exif\0\0"
      "II\x2a\0\x08\0\0\0"
      "\x01\0"
      "\x12\x01\x03\0\x01\0\0\0\x06\0\0\0"
      "\0\0\0\0",
      36);
  // The first two bytes are the SOI marker. The segment goes straight after it, and the rest of
  // the picture follows unchanged.
  const std::string turned = stored.substr(0, 2) + exif + stored.substr(2);
  Reply r = UploadFile("turned.jpg", turned, "image/jpeg");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // Width and height are swapped against the stored pixels, in the reply and in the row alike, so
  // a page can lay the picture out as browsers show it.
  EXPECT_EQ(r.body["data"]["width"], 120);
  EXPECT_EQ(r.body["data"]["height"], 80);
  auto row = db::FindByID<models::Media>(site_.db().ReadDB(), r.body["data"]["id"].get<int64_t>());
  ASSERT_OK(row);
  EXPECT_EQ(row->width, 120);
  EXPECT_EQ(row->height, 80);
}

// The type the leading bytes announce, and the one a name's extension
// stands for; "" for anything else.
std::string SniffedType(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  return "";
}
// Compares in lower case only, which is enough because uploads are stored with a lower-case
// extension.
std::string TypeOfExtension(std::string_view name) {
  const std::string_view ext = FileExtension(name);
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  return "";
}

TEST_F(MediaControllerTest, AnImageOptimisedInPlaceKeepsItsNameTypeAndBytesInAgreement) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  // 1500 wide: every case is scaled down, so every file is replaced.
  struct Case {
    const char* name;
    std::string filename;
    std::string bytes;
    std::string type;
    bool convert_to_webp;
  };
  // The two cases with convert_to_webp matter most: the file is replaced under its old name, so it
  // must keep its old format although conversion was asked for. The plain PNG shows the same
  // without the option.
  const std::vector<Case> cases = {
      {"a PNG with convert_to_webp", "shot.png", Image("a.png", "-size 1500x100 gradient:red-blue"),
       "image/png", true},
      {"a PNG", "plain.png", Image("b.png", "-size 1500x100 gradient:red-blue"), "image/png",
       false},
      {"a JPEG with convert_to_webp", "photo.jpg", Image("c.jpg", "-size 1500x100 plasma:"),
       "image/jpeg", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply up = UploadFile(c.filename, c.bytes, c.type);
    ASSERT_EQ(up.status, 200) << up.body.dump();
    const std::string url = up.body["data"]["url"];
    media::OptimizerOptions opts;
    opts.convert_to_webp = c.convert_to_webp;
    Result<media::URLOptimizeResult> r =
        media::OptimizeURL(url, upload_dir_, false, true, opts, {});
    ASSERT_OK(r);
    // If nothing were overwritten, the comparisons below would only look at the upload again.
    ASSERT_TRUE(r->overwritten);
    EXPECT_EQ(r->saved_url, url);
    // The source is 1500 wide and the result 1200, so the picture really was scaled.
    EXPECT_EQ(r->result.final_width, 1200);

    const std::string bytes = ReadAll(FileOf(url));
    // Shows that the file on disk changed, so the type read from it belongs to the new bytes.
    EXPECT_NE(bytes, c.bytes);
    auto row =
        db::FindByID<models::Media>(site_.db().ReadDB(), up.body["data"]["id"].get<int64_t>());
    ASSERT_OK(row);
    EXPECT_EQ(row->file_path, url);
    EXPECT_EQ(row->mime_type, c.type);
    // Three sources must name one type: the bytes, the extension in the URL and the row. Were one
    // to differ, the file could be served under a type its content does not have.
    EXPECT_EQ(SniffedType(bytes), row->mime_type);
    EXPECT_EQ(TypeOfExtension(url), row->mime_type);
    // A search that may match only at position 0 works as a prefix test. The preview has to
    // announce the same type as the row.
    EXPECT_EQ(r->preview_data_url.rfind("data:" + row->mime_type + ";base64,", 0), 0u);
  }
}

TEST_F(MediaControllerTest, UploadFormDetails) {
  // The last alt_text counts; a part without a type is octet-stream; the
  // client's folder names are cut off.
  Reply r = Upload({{"alt_text", "", "", "first"},
                    {"file", "folder/doc.pdf", "", "%PDF-1.4"},
                    {"alt_text", "", "", "second"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["data"]["alt_text"], "second");
  EXPECT_EQ(r.body["data"]["mime_type"], "application/octet-stream");
  EXPECT_EQ(r.body["data"]["file_name"], "doc.pdf");
  EXPECT_TRUE(r.body["data"]["url"].get<std::string>().ends_with(".pdf"));

  // A file sent under another field name counts as no file at all, however complete the part is.
  r = Upload({{"other", "x.png", "image/png", "x"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, json({{"code", 400},
                          {"message", "Failed to read uploaded file"},
                          {"error", "http: no such file"}}));
  // A body that is not a form gets the same message. Its error text is only required to be
  // present, not to read a certain way.
  r = Call("POST", "/api/admin/media/upload", "{}", "application/json", admin_);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["message"], "Failed to read uploaded file");
  EXPECT_FALSE(r.body["error"].get<std::string>().empty());

  // A viewer reads the library but cannot upload.
  r = Upload({{"file", "v.txt", "", "v"}}, viewer_);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Call("GET", "/api/admin/media", "", "", viewer_).status, 200);
  // One row, from the first upload: neither of the two bad forms nor the viewer's attempt was
  // recorded.
  EXPECT_EQ(Rows(), 1);
}

TEST_F(MediaControllerTest, HookResultsReplaceSizeAndDimensions) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  const std::string png = Image("h.png", "-size 30x20 xc:red");
  const int64_t bytes = static_cast<int64_t>(png.size());
  struct Case {
    std::string what;
    json answer;  // null: the payload comes back unchanged
    int64_t size, width, height;
  };
  // A usable width or height from the hook switches off the reading of the picture's header, so a
  // width of 640 alone leaves the height at 0 and not 20. A size counts only above zero and does
  // not affect the dimensions: 1234.9 is cut to 1234 while 30 by 20 still comes from the header.
  // Values of the wrong kind are treated as absent.
  const std::vector<Case> cases = {
      {"no change: the header is read", nullptr, bytes, 30, 20},
      {"both reported, a float cut", {{"width", 800.7}, {"height", 600}}, bytes, 800, 600},
      {"one reported: no header read", {{"width", 640}}, bytes, 640, 0},
      {"size 0 keeps the byte count", {{"size", 0}, {"width", 1}, {"height", 2}}, bytes, 1, 2},
      {"size as a float", {{"size", 1234.9}}, 1234, 30, 20},
      {"negative and text values ignored",
       {{"size", -5}, {"width", "800"}, {"height", -1.5}},
       bytes,
       30,
       20},
      {"not a map", json::array(), bytes, 30, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHooks hooks;
    hooks.answer = c.answer;
    Build(&hooks);
    Reply r = UploadFile("pic.PNG", png, "image/png");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["data"]["size"], c.size);
    EXPECT_EQ(r.body["data"]["width"], c.width);
    EXPECT_EQ(r.body["data"]["height"], c.height);
    // Exactly one call per upload, checked before the first payload is read.
    ASSERT_EQ(hooks.hooks, std::vector<std::string>{"media.before_save"});
    const json& p = hooks.payloads[0];
    EXPECT_EQ(p["rel_url"], r.body["data"]["url"]);
    // The file was sent as pic.PNG, so the hook sees the extension in lower case, as it is stored.
    EXPECT_EQ(p["ext"], ".png");
    // The hook is told the real byte count, whatever size it then answers with.
    EXPECT_EQ(p["size"], bytes);
    EXPECT_EQ(p["is_image"], true);
  }
  // Only image extensions reach the hook.
  FakeHooks hooks;
  Build(&hooks);
  ASSERT_EQ(UploadFile("notes.txt", "hello").status, 200);
  EXPECT_TRUE(hooks.hooks.empty());
}

TEST_F(MediaControllerTest, TheUploadsRowIsTheOneRowOfItsPath) {
  // Plain text under a .png name: no header could be read from it, so the dimensions below can
  // come only from the hook. This also keeps the test free of ImageMagick.
  const std::string png = "the hook reports the measures";
  // A neighbour in the same folder, there to show that clearing up one path does not touch
  // another.
  const models::Media other = AddRow("other.png", "/uploads/images/2025/03/other.png");
  // The hook records the file as plugins do (CMS.Media.OptimizeFile with
  // the URL, SyncUnindexed-style without its leading "/"), once or twice.
  struct Case {
    const char* what;
    std::vector<bool> leading_slash;  // one row per entry
  } cases[] = {
      {"no row from the hook", {}},
      {"a row under the URL", {true}},
      {"a row under the URL without its slash", {false}},
      {"rows under both forms", {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHooks hooks;
    // Runs during the upload's own request, before the controller has recorded the file, so the
    // controller meets rows that already exist. They carry other names, sizes and an author, which
    // makes any field left over from them visible below.
    hooks.work = [&](const json& payload) {
      const std::string url = payload["rel_url"];
      for (bool slash : c.leading_slash) {
        models::Media m{.file_name = "plugin.png",
                        .file_path = slash ? url : url.substr(1),
                        .file_size = 1,
                        .author_id = 1};
        EXPECT_OK(db::Create(site_.db().WriteDB(), m));
      }
    };
    hooks.answer = {{"size", 77}, {"width", 3}, {"height", 2}};
    Build(&hooks);
    Reply r = Upload({{"file", "mine.png", "image/png", png}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const std::string url = r.body["data"]["url"];
    // Looks for the path with and without its leading slash, so a duplicate in either form would
    // be counted.
    auto rows = db::From<models::Media>(site_.db().ReadDB())
                    .Where("file_path = ? OR file_path = ?", url, url.substr(1))
                    .Find();
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 1u);
    const models::Media& row = rows->front();
    // The id in the reply must belong to the surviving row, or a later update or delete would miss
    // it.
    EXPECT_EQ(row.id, r.body["data"]["id"]);
    EXPECT_EQ(row.file_path, url);
    EXPECT_EQ(row.file_name, "mine.png");
    EXPECT_EQ(row.mime_type, "image/png");
    EXPECT_EQ(row.alt_text, "mine");
    EXPECT_EQ(row.author_id, ids_["admin"]);
    EXPECT_EQ(row.file_size, 77);
    EXPECT_EQ(row.width, 3);
    EXPECT_EQ(row.height, 2);
  }
  EXPECT_OK(db::FindByID<models::Media>(site_.db().ReadDB(), other.id));
  // The neighbour plus one row for each of the four cases, although the hook inserted four rows of
  // its own.
  EXPECT_EQ(Rows(), 1 + 4);
}

TEST_F(MediaControllerTest, AnUploadBeyond32MiBLeavesNothingBehind) {
  const std::string big(40u * 1024 * 1024, 'x');
  const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  const std::string body = Multipart({{"file", "big.bin", "", big}});
  // Refused from its declared length, and again while it is read.
  EXPECT_EQ(Call("POST", "/api/admin/media/upload", body, type, admin_).status, 413);
  EXPECT_EQ(Call("POST", "/api/admin/media/upload", body, type, admin_, true).status, 413);
  // Within the form's allowance, the file alone is still too large.
  Reply r = UploadFile("edge.bin", std::string(kMaxUploadBytes + 1, 'y'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body["message"], "File too large");
  // Checked after all three refusals, before the accepted upload adds a row and a file.
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(StoredFiles().empty());
  // Exactly 32 MiB passes.
  EXPECT_EQ(UploadFile("exact.bin", std::string(kMaxUploadBytes, 'z')).status, 200);
}

TEST_F(MediaControllerTest, AFailedInsertRemovesTheStoredFile) {
  // The trigger makes the insert fail with a known text. By then the file is already on disk, so
  // the controller has to take it away again, or it would lie there with no row pointing to it.
  ASSERT_OK(site_.db().WriteDB().Exec(
      "CREATE TRIGGER refuse_media BEFORE INSERT ON media BEGIN SELECT RAISE(ABORT, 'disk "
      "full'); END"));
  Reply r = UploadFile("a.txt", "content");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["message"], "Failed to record media in database");
  // The database's own text is passed on in "error", beside the general message.
  EXPECT_NE(r.body["error"].get<std::string>().find("disk full"), std::string::npos);
  EXPECT_TRUE(StoredFiles().empty());
}

TEST_F(MediaControllerTest, AMonthFolderThatCannotBeMadeStoresNothing) {
  // A plain file stands where the folder 2025 is needed, so images/2025/03 cannot be made. Unlike
  // removed permissions, this also holds for tests run as root.
  fs::create_directories(upload_dir_ + "/images");
  std::ofstream(upload_dir_ + "/images/2025") << "a file where the year folder goes";
  Reply r = UploadFile("a.txt", "content");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["message"], "Failed to create upload directory");
  EXPECT_FALSE(r.body["error"].get<std::string>().empty());
  // Only the blocking file is there, still in its place.
  EXPECT_EQ(StoredFiles(), std::vector<std::string>{"images/2025"});
  EXPECT_EQ(Rows(), 0);
}

TEST_F(MediaControllerTest, ListPagesAndSearches) {
  // On an empty table the number of pages is 0, yet the page is still 1 and the items are an empty
  // list rather than null.
  Reply r = Get("/api/admin/media");
  EXPECT_EQ(r.body, json({{"code", 0},
                          {"data",
                           {{"total", 0},
                            {"total_pages", 0},
                            {"page", 1},
                            {"page_size", 24},
                            {"items", json::array()}}}}));
  // Each row is one second newer than the one before, which gives the newest-first order a single
  // right answer.
  for (int i = 0; i < 25; ++i) {
    models::Media m{.file_name = "f" + std::to_string(i) + ".jpg",
                    .file_path = "/uploads/images/2025/03/" + std::to_string(i) + ".jpg",
                    .created_at = timefmt::FromUnix(kUploadUnix + i)};
    ASSERT_OK(db::Create(site_.db().WriteDB(), m));
  }
  // These two names differ only at the percent sign: a search for "50%" that treated it as a
  // wildcard would find both.
  AddRow("50% off.png", "/uploads/images/x.png", "sale");
  AddRow("500 off.png", "/uploads/images/y.png", "");

  struct Case {
    std::string query;
    int64_t total, total_pages, page, page_size, items;
  };
  // With 27 rows and 24 to a page, page 2 holds 3. A page size of 200 is accepted, but 500 falls
  // back to 24 instead of being cut to 200. A page beyond the end is repeated in the reply with no
  // items, even the largest 64-bit number, where multiplying by the page size would overflow. A
  // blank keyword gives way to q, and "2025/03/1" matches the paths of 1 and 10 to 19, so 11.
  const std::vector<Case> cases = {
      {"", 27, 2, 1, 24, 24},
      {"?page=2", 27, 2, 2, 24, 3},
      {"?page=-3", 27, 2, 1, 24, 24},
      {"?page=x&page_size=y", 27, 2, 1, 24, 24},
      {"?page_size=500", 27, 2, 1, 24, 24},
      {"?page_size=0", 27, 2, 1, 24, 24},
      {"?page_size=200", 27, 1, 1, 200, 27},
      {"?page_size=10&page=3", 27, 3, 3, 10, 7},
      {"?page=99999999999999999", 27, 2, 99999999999999999, 24, 0},
      {"?page=9223372036854775807", 27, 2, INT64_MAX, 24, 0},
      {"?keyword=50%25", 1, 1, 1, 24, 1},
      {"?keyword=%25", 1, 1, 1, 24, 1},
      {"?q=sale", 1, 1, 1, 24, 1},
      {"?keyword=%20&q=off", 2, 1, 1, 24, 2},
      {"?keyword=2025/03/1", 11, 1, 1, 24, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    r = Get("/api/admin/media" + c.query);
    ASSERT_EQ(r.status, 200);
    const json& d = r.body["data"];
    EXPECT_EQ(d["total"], c.total);
    EXPECT_EQ(d["total_pages"], c.total_pages);
    EXPECT_EQ(d["page"], c.page);
    EXPECT_EQ(d["page_size"], c.page_size);
    EXPECT_EQ(d["items"].size(), static_cast<size_t>(c.items));
  }
  // Newest first; "url" repeats file_path right after it.
  r = Get("/api/admin/media?keyword=f2");
  // Parsed again from the raw text, since the ordinary json in the reply has lost the order of the
  // keys.
  const auto first = nlohmann::ordered_json::parse(r.raw)["data"]["items"][0];
  // The keyword matches f2 and f20 to f24, and f24 has the latest time.
  EXPECT_EQ(first["file_name"], "f24.jpg");
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "file_name", "file_path", "url", "mime_type",
                                            "file_size", "width", "height", "alt_text", "author_id",
                                            "created_at", "updated_at"}));
  EXPECT_EQ(first["url"], first["file_path"]);
}

TEST_F(MediaControllerTest, UpdateRenamesKeepingTheExtension) {
  struct Case {
    std::string stored_name, stored_path, body;
    std::string name, alt;
  };
  // A new name without an extension takes the one of the old name, in its old case: "holiday"
  // becomes "holiday.JPG". Failing that, it takes the one of the stored path, so "new" becomes
  // "new.webp", and with neither it stays bare. An extension the client gives is kept as it is.
  // Spaces around both values are trimmed.
  const std::vector<Case> cases = {
      {"IMG_1.JPG", "/uploads/images/a.jpg", R"({"file_name":"holiday","alt_text":" sea "})",
       "holiday.JPG", "sea"},
      {"IMG_1.JPG", "/uploads/images/a.jpg", R"({"file_name":"holiday.png"})", "holiday.png", ""},
      {"noext", "/uploads/images/b.webp", R"({"file_name":" new "})", "new.webp", ""},
      {"noext", "/uploads/images/noext", R"({"file_name":"plain","alt_text":null})", "plain", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Starts with an alt text, so the cases that leave it out or send null show that an update
    // clears it.
    models::Media m = AddRow(c.stored_name, c.stored_path, "old alt");
    Reply r = Put(m.id, c.body);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body, json({{"code", 0},
                            {"message", "Media updated successfully"},
                            {"data", {{"id", m.id}, {"file_name", c.name}, {"alt_text", c.alt}}}}));
    auto row = db::FindByID<models::Media>(site_.db().ReadDB(), m.id);
    ASSERT_OK(row);
    EXPECT_EQ(row->file_name, c.name);
    EXPECT_EQ(row->alt_text, c.alt);
    // Renaming changes the shown name alone; the file and its URL stay as they were.
    EXPECT_EQ(row->file_path, c.stored_path);
  }

  models::Media m = AddRow("keep.jpg", "/uploads/images/k.jpg", "alt");
  struct Refusal {
    int64_t id;
    std::string body;
    int status;
    std::string message;
  };
  // file_name is required even if only the alt text is to change, and one made of spaces counts as
  // empty. An unknown id answers 404 although its body is not JSON either.
  const std::vector<Refusal> refusals = {
      {m.id, R"({"file_name":"  "})", 400, "文件名不能为空"},
      {m.id, R"({"alt_text":"x"})", 400, "文件名不能为空"},
      {m.id, R"([1])", 400, "Invalid request payload"},
      {m.id, R"({"file_name":5})", 400, "Invalid request payload"},
      {m.id + 1000, "not json", 404, "Media not found"},  // the row before the body
  };
  for (const Refusal& f : refusals) {
    SCOPED_TRACE(f.body);
    Reply r = Put(f.id, f.body);
    EXPECT_EQ(r.status, f.status);
    EXPECT_EQ(r.body["message"], f.message);
    // Only a body that cannot be read adds an "error" text; the other refusals carry their message
    // alone.
    EXPECT_EQ(r.body.contains("error"), f.message == "Invalid request payload");
  }
  // None of the refused requests changed the row.
  EXPECT_EQ(db::FindByID<models::Media>(site_.db().ReadDB(), m.id)->file_name, "keep.jpg");
  EXPECT_EQ(Call("PUT", "/api/admin/media/1", "{}", "application/json", viewer_).status, 403);
}

TEST_F(MediaControllerTest, DeleteRemovesOnlyFilesInsideTheUploadFolder) {
  // Created before the first request, so that every warning is counted at the end.
  testsupport::LogCapture logs;
  const fs::path up = upload_dir_;
  const fs::path config = site_.dir() / "config.yaml";
  const fs::path outside = site_.dir() / "outside.jpg";
  std::ofstream(config) << "secret: 1\n";
  std::ofstream(outside) << "x";
  fs::create_directories(up / "images/2023/05");
  fs::create_directories(up / "2023/06");
  fs::create_directories(up / "images/2023/06");
  for (const char* f :
       {"images/2023/05/a.jpg", "images/2023/05/b.jpg", "2023/06/c.jpg", "images/2023/06/c.jpg"}) {
    std::ofstream(up / f) << "x";
  }
  // The link itself lies inside the folder but leads to a file outside it.
  fs::create_symlink(outside, up / "images/link.jpg");

  struct Case {
    std::string file_path;
    std::vector<fs::path> removed;
    std::vector<fs::path> kept;
  };
  // The cases share one tree and run in order. A path without "images" is tried as written first:
  // c.jpg exists in both places and only the direct one goes, while b.jpg exists only under images
  // and is found there. Folders, the upload folder itself and targets outside it stay where they
  // are.
  const std::vector<Case> cases = {
      {"/uploads/images/2023/05/a.jpg", {up / "images/2023/05/a.jpg"}, {}},
      {"/uploads/2023/05/b.jpg", {up / "images/2023/05/b.jpg"}, {}},  // older layout
      {"/uploads/2023/06/c.jpg", {up / "2023/06/c.jpg"}, {up / "images/2023/06/c.jpg"}},
      {"/uploads/../../config.yaml", {}, {config}},
      {"/uploads/../../../outside.jpg", {}, {outside}},
      {"/uploads/images/link.jpg", {}, {outside, up / "images/link.jpg"}},
      {"/uploads/images", {}, {up / "images"}},
      {"/uploads/", {}, {up}},
      {"/uploads/images/gone.jpg", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_path);
    models::Media m = AddRow("x.jpg", c.file_path);
    Reply r = Delete(m.id);
    // The reply is the same whether a file was removed, left alone or already gone, and the row is
    // deleted in each case.
    EXPECT_EQ(r.body, json({{"code", 0}, {"message", "Media deleted successfully"}}));
    EXPECT_FALSE(db::FindByID<models::Media>(site_.db().ReadDB(), m.id).ok());
    // symlink_status looks at the link itself and not at its target, so a link that had been
    // removed would be noticed even though outside.jpg remains.
    for (const fs::path& p : c.removed) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const fs::path& p : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  }
  // Three of the nine cases, which fits the two paths with ".." and the link leading outside.
  EXPECT_EQ(logs.Count("leaves the upload folder"), 3);

  EXPECT_EQ(Delete(999).body, json({{"code", 404}, {"message", "Media not found"}}));
  // The viewer is refused by role, whether or not a row with this id exists.
  EXPECT_EQ(Call("DELETE", "/api/admin/media/1", "", "", viewer_).status, 403);
}

}  // namespace
}  // namespace nabix::admin
