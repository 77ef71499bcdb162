// CMS.Media over a test site's upload folder and database: the permission,
// the scan's limit, optimising files in place with their rows, the upload
// folder's bounds, images by URL (preview, saved copy, in-place overwrite),
// registering unindexed files, and recording skipped while another thread
// holds the write connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/database/mapper.h"
#include "internal/media/optimizer.h"
#include "internal/models/models.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/plugin/manifest.h"
#include "internal/plugin/sandbox.h"
#include "tests/internal/media/image_fixtures.h"
#include "tests/internal/plugin/fixture.h"
#include "tests/support/expect_ok.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_site.h"

namespace nabix::plugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using js::HostValue;
using media::testing::Gradient;
using media::testing::MakeGIF;
using media::testing::MakeJPEG;
using media::testing::MakePNG;
using testing::PluginsRoot;
using testing::Thrown;
using testsupport::FakeServer;

// One admin action runs the code it is given with CMS.Media as M and
// answers {value: <what it returned>} or {thrown: <what was thrown>}.
constexpr char kRunner[] = R"JS(
  CMS.RegisterAdminAction("run", function (p) {
    try { return { value: new Function("M", p.code)(CMS.Media) }; } catch (e) { return { thrown: e }; }
  });
)JS";

// Compared with the whole thrown message rather than a prefix, so any change to the wording a
// script sees fails the permission test.
const std::string kDenied = "Permission denied: 'media' permission required in plugin.json";
// The tag holds the id that Load puts in the manifest, "p". If one changes without the other, the
// busy test counts no lines.
const std::string kBusy = "[Plugin:p] Warning: Failed to record media to DB: write connection busy";

// Options that shrink the small test photos (400×300) to 200×150.
constexpr char kShrink[] = "{max_width: 200, max_height: 200, min_size_kb: 0}";

// Encoded once and shared, so a test can compare a file on disk with these exact bytes later. With
// kShrink the wider side decides the scale: 200/400 = 0.5, which gives the 200×150 expected
// throughout.
const std::string& SmallJPEG() {
  static const std::string bytes = MakeJPEG(Gradient(400, 300, 3));
  return bytes;
}

// A photo larger than the optimiser's default box and its minimum size.
const std::string& BigJPEG() {
  // The 3:2 shape makes the default result easy to follow: 3000×2000 scaled by 0.4 is 1200×800.
  // Quality 95 keeps the file large enough to pass the default minimum size.
  static const std::string bytes = MakeJPEG(Gradient(3000, 2000, 3), {.quality = 95});
  return bytes;
}

// A script number can reach the host as an integer or as a double, so both are accepted, and a
// double loses its fraction. Any other value fails the test but lets it run on with -1.
int64_t Int(const HostValue& v) {
  if (v.AsInt()) return *v.AsInt();
  if (v.AsDouble()) return static_cast<int64_t>(*v.AsDouble());
  ADD_FAILURE() << "not a number";
  return -1;
}

// The failure is recorded without stopping the test. The "" returned then could satisfy a
// comparison with "", but the test has failed by that point.
std::string Text(const HostValue& v) {
  if (v.AsString()) return *v.AsString();
  ADD_FAILURE() << "not a text";
  return "";
}

// A copy of the object's properties (the values share their maps).
js::Map Object(const HostValue& v) {
  // AsMap gives a pointer to a shared pointer, and either may be null. Returning a copy by value
  // is what allows `const js::Map& r = Object(Run(...))`: the reference extends the copy's life to
  // the end of the scope, although the HostValue it came from is already gone.
  if (v.AsMap() && *v.AsMap()) return **v.AsMap();
  ADD_FAILURE() << "not an object";
  return {};
}

// Every file below `dir`, relative, with "/" separators.
std::vector<std::string> FilesBelow(const fs::path& dir) {
  // The iterator visits entries in no fixed order, so the list is sorted before tests compare it
  // as a whole. A missing `dir` makes the iterator throw.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(e.path().lexically_relative(dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Googletest builds a new fixture for each test, so the upload folder, the database and the plugin
// root are not shared between tests. Inside one test they are shared by each sandbox it loads and
// by every case of a table, which is why many checks count rows relative to an earlier count.
class HostMediaTest : public ::testing::Test {
 protected:
  // `permissions` is pasted into the manifest as it stands, so it must be the text of a JSON
  // array. Each call writes plugin "p" again under the same root. Failure gives null after
  // recording the cause, so callers must assert the result before using it. With `with_db` false
  // the sandbox gets no database but still gets the upload folder, and Rows can still look at the
  // site's own database.
  std::shared_ptr<Sandbox> Load(const std::string& permissions, SandboxOptions options = {},
                                bool with_db = true) {
    const std::string manifest =
        R"({"id":"p","name":"P","version":"1","permissions":)" + permissions + "}";
    auto m = LoadManifest(root_.Write("p", manifest, kRunner));
    EXPECT_OK(m);
    if (!m.ok()) return nullptr;
    options.init_limit = std::chrono::seconds(30);  // the first run is not under test here
    auto sandbox = NewSandbox(*m, with_db ? &site_.db() : nullptr, nullptr, nullptr, uploads(),
                              std::move(options));
    EXPECT_OK(sandbox);
    return sandbox.ok() ? *sandbox : nullptr;
  }

  // What `code` answered; a throw fails the test (see Throws).
  HostValue Run(Sandbox& sb, const std::string& code) {
    // Two kinds of failure are told apart here: the action call itself going wrong, and the script
    // throwing, which kRunner turns into a normal answer with a "thrown" key. Either one fails the
    // test.
    auto got = sb.CallAdminAction("run", Code(code));
    EXPECT_OK(got);
    if (!got.ok()) return {};
    EXPECT_EQ(Thrown(got), "") << code;
    const js::MapPtr* m = got->AsMap();
    // Without this guard, at("value") would throw out of the test when the answer has no such key.
    // An empty value is returned instead.
    if (!m || !*m || !(*m)->contains("value")) return {};
    return (*m)->at("value");
  }
  // What `code` threw, "" when it answered.
  std::string Throws(Sandbox& sb, const std::string& code) {
    // Since a call that succeeds gives "", the same helper serves to show that a granted call did
    // not throw.
    return Thrown(sb.CallAdminAction("run", Code(code)));
  }
  // Builds the {code: ...} argument that kRunner reads as p.code. The text becomes the body of a
  // function, so a script must say `return` for its result to come back.
  static HostValue Code(const std::string& code) {
    auto m = js::NewMap();
    (*m)["code"] = code;
    return m;
  }

  std::string uploads() { return site_.config().upload_dir; }
  // `relative` must not begin with a slash: joining an absolute path with operator/ drops the left
  // side, and the file would land outside the upload folder.
  fs::path Put(const std::string& relative, const std::string& bytes) {
    const fs::path path = fs::path(uploads()) / relative;
    testing::WriteFile(path, bytes);
    return path;
  }
  // Ordering by id gives the rows in the order they were inserted, which the sync test relies on
  // to check the order of the walk.
  std::vector<models::Media> Rows() {
    auto rows = db::From<models::Media>(site_.db().ReadDB()).Order("id").Find();
    EXPECT_OK(rows);
    return rows.ok() ? *rows : std::vector<models::Media>{};
  }
  // The values differ from what recording a test photo would write: size as given, 1×1, "old" and
  // author 7. A test can therefore tell a column that was updated from one that was kept. The
  // returned row carries the id that Create filled in.
  models::Media Insert(const std::string& file_path, int64_t size) {
    models::Media row{.file_name = "old",
                      .file_path = file_path,
                      .mime_type = "image/jpeg",
                      .file_size = size,
                      .width = 1,
                      .height = 1,
                      .alt_text = "old",
                      .author_id = 7};
    EXPECT_OK(db::Create(site_.db().WriteDB(), row));
    return row;
  }

  // Load passes a plain pointer to this site's database. The sandboxes are locals of the test
  // bodies, so they are released before this member is destroyed.
  testsupport::TestSite site_;
  PluginsRoot root_;
};

TEST_F(HostMediaTest, EveryMemberNeedsTheMediaPermission) {
  const char* calls[] = {
      "return M.ScanImages()",
      "return M.OptimizeFile('/uploads/images/a.jpg')",
      "return M.InspectUrl('/uploads/images/a.jpg')",
      "return M.OptimizeUrl('/uploads/images/a.jpg')",
      "return M.SyncUnindexed()",
  };
  // A name must match exactly, so "Media" with a capital grants nothing, while "*" grants this
  // permission along with the rest.
  struct Case {
    const char* permissions;
    bool granted;
  } cases[] = {
      {"[]", false},
      {R"(["http","Media","db"])", false},
      {R"(["media"])", true},
      {R"(["*"])", true},
  };
  // The file has to exist, or the granted calls would throw for a missing image and look like
  // refusals.
  Put("images/a.jpg", SmallJPEG());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.permissions);
    auto sb = Load(c.permissions);
    ASSERT_TRUE(sb);
    // The members are listed even for a plugin without the permission, because the check happens
    // when a member is called and not when the object is built. The order of the names is pinned
    // too.
    EXPECT_EQ(Text(Run(*sb, "return Object.keys(M).join()")),
              "ScanImages,OptimizeFile,InspectUrl,OptimizeUrl,SyncUnindexed");
    for (const char* call : calls) {
      EXPECT_EQ(Throws(*sb, call), c.granted ? "" : kDenied) << call;
    }
  }
}

TEST_F(HostMediaTest, ScanImagesKeepsAHundredCandidatesUnlessTheLimitIsGiven) {
  // Headers of 2000×2000 photos: the scan reads no more than that.
  for (int i = 0; i < 101; ++i) {
    // One file more than the default limit of 100, so a capped list and a full one differ. The
    // names run from 1000.jpg to 1100.jpg, all beginning with 1, which the RelativePath check
    // below uses.
    Put("images/2024/05/" + std::to_string(1000 + i) + ".jpg",
        media::testing::JPEGDeclaring(2000, 2000));
  }
  auto sb = Load(R"(["media"])");
  ASSERT_TRUE(sb);
  // Leaving the argument out means 100, but passing undefined, null, zero or a negative number
  // lifts the limit. Other values are turned into whole numbers: '3' gives 3 and 1.9 gives 1.
  struct Case {
    const char* call;
    int candidates;
  } cases[] = {
      {"M.ScanImages()", 100},
      {"M.ScanImages({})", 100},
      {"M.ScanImages({}, undefined)", 101},
      {"M.ScanImages({}, null)", 101},
      {"M.ScanImages({}, 0)", 101},
      {"M.ScanImages({}, -3)", 101},
      {"M.ScanImages({}, 2)", 2},
      {"M.ScanImages({}, '3')", 3},
      {"M.ScanImages(null, 1.9)", 1},
      {"M.ScanImages({}, 2, 'extra')", 2},
      // Options count only as a plain object.
      {"M.ScanImages({max_width: 4000, max_height: 4000, min_size_kb: 0}, 0)", 0},
      {"M.ScanImages([{max_width: 4000, max_height: 4000, min_size_kb: 0}], 0)", 101},
      {"M.ScanImages(4000, 0)", 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    HostValue got = Run(*sb, std::string("return ") + c.call);
    const js::Map& summary = Object(got);
    ASSERT_TRUE(summary.contains("Candidates"));
    EXPECT_EQ(Int(summary.at("TotalImages")), 101);
    // The limit shortens only the Candidates list; the totals still cover every image. With a
    // limit of 2, OversizedImages stays 101. It drops to 0 only in the case whose 4000×4000 box
    // holds the 2000×2000 photos.
    EXPECT_EQ(Int(summary.at("OversizedImages")), c.candidates == 0 ? 0 : 101);
    ASSERT_TRUE(summary.at("Candidates").AsList());
    EXPECT_EQ((*summary.at("Candidates").AsList())->size(), static_cast<size_t>(c.candidates));
  }
  const js::Map& summary = Object(Run(*sb, "return M.ScanImages({}, 1)"));
  const js::Map& first = Object((*summary.at("Candidates").AsList())->at(0));
  // Only the start of the path is checked, so the test does not depend on which of the equal
  // photos comes first.
  EXPECT_EQ(Text(first.at("RelativePath")).rfind("/uploads/images/2024/05/1", 0), 0u);
  EXPECT_EQ(Int(first.at("Width")), 2000);
  EXPECT_EQ(Int(first.at("Height")), 2000);
  EXPECT_EQ(Text(first.at("Format")), "jpeg");
  EXPECT_TRUE(*first.at("NeedsResize").AsBool());
  for (const char* key : {"FullPath", "FileSize", "EstimatedOpt"}) {
    EXPECT_TRUE(first.contains(key)) << key;
  }
  for (const char* key : {"TotalBytes", "EstimatedSaveBytes"}) {
    EXPECT_GT(Int(summary.at(key)), 0) << key;
  }
}

TEST_F(HostMediaTest, OptimizeFileShrinksABigPhotoAndUpdatesItsRow) {
  ASSERT_GT(BigJPEG().size(), 50u * 1024) << "the photo must pass the minimum size";
  const fs::path file = Put("images/2024/05/big.jpg", BigJPEG());
  // Stored with size 1 and 1×1, so the real values found later can only come from the update.
  const models::Media row = Insert("/uploads/images/2024/05/big.jpg", 1);
  auto sb = Load(R"(["media"])");
  ASSERT_TRUE(sb);
  const js::Map& r = Object(Run(*sb, "return M.OptimizeFile('/uploads/images/2024/05/big.jpg')"));
  EXPECT_FALSE(*r.at("Skipped").AsBool());
  EXPECT_EQ(Text(r.at("SkipReason")), "");
  EXPECT_EQ(Int(r.at("OriginalWidth")), 3000);
  EXPECT_EQ(Int(r.at("OriginalHeight")), 2000);
  EXPECT_EQ(Int(r.at("FinalWidth")), 1200);
  EXPECT_EQ(Int(r.at("FinalHeight")), 800);
  EXPECT_EQ(Int(r.at("OriginalSize")), static_cast<int64_t>(BigJPEG().size()));
  for (const char* key : {"SavedBytes", "SavedPercent", "DurationMs"}) {
    EXPECT_TRUE(r.contains(key)) << key;
  }

  // The file is decoded again from disk, so the reported dimensions are checked against what was
  // written and not just against the reply.
  const media::testing::Decoded on_disk =
      media::testing::DecodeForTest(media::testing::ReadBytes(file));
  EXPECT_EQ(on_disk.width, 1200);
  EXPECT_EQ(on_disk.height, 800);
  EXPECT_EQ(Int(r.at("OptimizedSize")), static_cast<int64_t>(fs::file_size(file)));

  const std::vector<models::Media> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // The same id and a single row show that the existing row was updated and not replaced or joined
  // by a second one.
  EXPECT_EQ(rows[0].id, row.id);
  EXPECT_EQ(rows[0].file_size, static_cast<int64_t>(fs::file_size(file)));
  EXPECT_EQ(rows[0].width, 1200);
  EXPECT_EQ(rows[0].height, 800);
  // Only the size, the dimensions and the update time change.
  EXPECT_EQ(rows[0].file_name, "old");
  EXPECT_EQ(rows[0].alt_text, "old");
  EXPECT_EQ(rows[0].author_id, 7);
}

TEST_F(HostMediaTest, OptimizeFileRecordsUnderThePathItWasGiven) {
  // A new row takes the path from the call with a leading slash added if it lacks one, so
  // "images/2024/05/c.jpg" is stored as "/images/2024/05/c.jpg", without "/uploads". A row found
  // without the leading slash keeps its own path, name and alt text. The alt text is the name
  // without its extension, but a capital extension stays: "a.jpg" gives "a" and "D.JPG" gives
  // "D.JPG".
  struct Case {
    const char* name;
    std::string file;         // below the upload folder
    std::string call_path;    // as the script passes it
    std::string stored_path;  // a row there beforehand, if any
    std::string want_path;    // the row's file_path afterwards
    std::string want_name;
    std::string want_mime;
    std::string want_alt;
  } cases[] = {
      {"served path, new row", "images/2024/05/a.jpg", "/uploads/images/2024/05/a.jpg", "",
       "/uploads/images/2024/05/a.jpg", "a.jpg", "image/jpeg", "a"},
      {"row without the leading slash", "images/2024/05/b.jpg", "/uploads/images/2024/05/b.jpg",
       "uploads/images/2024/05/b.jpg", "uploads/images/2024/05/b.jpg", "old", "image/jpeg", "old"},
      {"folder path", "images/2024/05/c.jpg", "images/2024/05/c.jpg", "", "/images/2024/05/c.jpg",
       "c.jpg", "image/jpeg", "c"},
      {"capital extension", "images/2024/05/D.JPG", "/uploads/images/2024/05/D.JPG", "",
       "/uploads/images/2024/05/D.JPG", "D.JPG", "image/jpeg", "D.JPG"},
      {"png", "images/2024/05/e.png", "/uploads/images/2024/05/e.png", "",
       "/uploads/images/2024/05/e.png", "e.png", "image/png", "e"},
  };
  auto sb = Load(R"(["media"])");
  ASSERT_TRUE(sb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool png = c.file.ends_with(".png");
    Put(c.file, png ? MakePNG(Gradient(400, 300, 3)) : SmallJPEG());
    if (!c.stored_path.empty()) Insert(c.stored_path, 1);
    // Rows from earlier cases remain, so each case compares with the count just before its call.
    // Inserting the stored row comes first, so it is part of that count.
    const size_t before = Rows().size();
    const js::Map& r =
        Object(Run(*sb, "return M.OptimizeFile('" + c.call_path + "', " + kShrink + ")"));
    ASSERT_EQ(Int(r.at("FinalWidth")), 200);
    std::vector<models::Media> rows = Rows();
    ASSERT_EQ(rows.size(), before + (c.stored_path.empty() ? 1 : 0));
    // The row is looked up by path and not by position, because an updated row and a new one have
    // different places in the list.
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const models::Media& m) { return m.file_path == c.want_path; });
    ASSERT_NE(it, rows.end());
    EXPECT_EQ(it->file_name, c.want_name);
    EXPECT_EQ(it->mime_type, c.want_mime);
    EXPECT_EQ(it->alt_text, c.want_alt);
    EXPECT_EQ(it->file_size, Int(r.at("OptimizedSize")));
    EXPECT_EQ(it->width, 200);
    EXPECT_EQ(it->height, 150);
    if (c.stored_path.empty()) {
      // New rows belong to author 1. The case with a stored row is left out because that row keeps
      // the author given by Insert, 7.
      EXPECT_EQ(it->author_id, 1);
    }
  }
}

TEST_F(HostMediaTest, OptimizeFileSkipsTheRowWhenAskedOrWhenNothingChanged) {
  // The argument is judged by JavaScript truthiness, not by its meaning: 0 and '' still record the
  // row, while the text 'no' and an empty object skip it.
  struct Case {
    const char* skip_argument;  // what follows the options
    bool recorded;
  } cases[] = {
      {"", true},     {", undefined", true}, {", null", true}, {", false", true}, {", 0", true},
      {", ''", true}, {", true", false},     {", 1", false},   {", 'no'", false}, {", {}", false},
  };
  auto sb = Load(R"(["*"])");
  ASSERT_TRUE(sb);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip_argument);
    // Each case uses a new file name. With a repeated name the row from an earlier case would be
    // updated, and the count would not grow even when recording worked.
    const std::string rel = "images/2024/05/s" + std::to_string(n++) + ".jpg";
    const fs::path file = Put(rel, SmallJPEG());
    const size_t before = Rows().size();
    const js::Map& r = Object(Run(
        *sb, "return M.OptimizeFile('/uploads/" + rel + "', " + kShrink + c.skip_argument + ")"));
    EXPECT_FALSE(*r.at("Skipped").AsBool());
    // The photo is shrunk in every case; the argument affects only the row.
    EXPECT_EQ(media::testing::DecodeForTest(media::testing::ReadBytes(file)).width, 200);
    EXPECT_EQ(Rows().size(), before + (c.recorded ? 1 : 0));
  }

  // A file the optimiser leaves alone gets no row.
  Put("images/2024/05/anim.gif", MakeGIF(40, 30, 0, 0, Gradient(40, 30, 3), false));
  const size_t before = Rows().size();
  const js::Map& gif =
      Object(Run(*sb, "return M.OptimizeFile('/uploads/images/2024/05/anim.gif')"));
  EXPECT_TRUE(*gif.at("Skipped").AsBool());
  EXPECT_EQ(Text(gif.at("SkipReason")), "Format .gif does not require lossy resize");
  EXPECT_EQ(Rows().size(), before);

  // Without a database the file is optimised all the same.
  auto no_db = Load(R"(["media"])", {}, false);
  ASSERT_TRUE(no_db);
  Put("images/2024/05/n.jpg", SmallJPEG());
  EXPECT_EQ(Int(Object(Run(*no_db, std::string("return M.OptimizeFile('images/2024/05/n.jpg', ") +
                                       kShrink + ")"))
                    .at("FinalWidth")),
            200);
  // `before` was taken ahead of the GIF call, so an unchanged count covers both the skipped GIF
  // and the sandbox without a database.
  EXPECT_EQ(Rows().size(), before);
}

TEST_F(HostMediaTest, OptimizeFileRefusesPathsThatLeaveTheUploadFolder) {
  // A photo beside the upload folder, reachable by climbing or by links.
  const fs::path outside = site_.dir() / "outside" / "secret.jpg";
  // The large photo is used because the default options would shrink it if a call reached it. Its
  // unchanged bytes at the end therefore prove that it was not touched.
  testing::WriteFile(outside, BigJPEG());
  fs::create_directories(fs::path(uploads()) / "images");
  // Two kinds of link are tried: this one is a link to the file itself, and the next is a link to
  // its folder. Neither path contains "..", so a check of the text alone would let them through.
  fs::create_symlink(outside, fs::path(uploads()) / "images" / "link.jpg");
  fs::create_directory_symlink(outside.parent_path(), fs::path(uploads()) / "images" / "out");
  auto sb = Load(R"(["media"])");
  ASSERT_TRUE(sb);
  const char* paths[] = {
      "/uploads/../outside/secret.jpg",
      "../outside/secret.jpg",
      "/uploads/images/../../outside/secret.jpg",
      "images/../../../outside/secret.jpg",
      "/uploads/images/link.jpg",
      "images/out/secret.jpg",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const std::string thrown =
        Throws(*sb, std::string("return M.OptimizeFile('") + path + "', {}, false)");
    // Only the prefix is compared, since the reason after it may differ between climbing paths and
    // links.
    EXPECT_EQ(thrown.rfind("OptimizeFile failed: ", 0), 0u) << thrown;
  }
  EXPECT_EQ(media::testing::ReadBytes(outside), BigJPEG());
  EXPECT_TRUE(Rows().empty());

  // A missing file fails with the optimiser's reason.
  const std::string missing = Throws(*sb, "return M.OptimizeFile()");
  EXPECT_EQ(missing.rfind("OptimizeFile failed: stat file failed: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("undefined"), std::string::npos) << missing;
}

TEST_F(HostMediaTest, InspectUrlReportsALocalUpload) {
  Put("images/2024/05/a.png", MakePNG(Gradient(64, 48, 4)));
  auto sb = Load(R"(["media"])");
  ASSERT_TRUE(sb);
  const js::Map& r = Object(Run(*sb, "return M.InspectUrl('/uploads/images/2024/05/a.png')"));
  EXPECT_EQ(Text(r.at("URL")), "/uploads/images/2024/05/a.png");
  EXPECT_EQ(Int(r.at("Width")), 64);
  EXPECT_EQ(Int(r.at("Height")), 48);
  EXPECT_EQ(Text(r.at("Format")), "png");
  // The same picture is encoded a second time to get the expected size, which relies on MakePNG
  // giving equal bytes for equal input.
  EXPECT_EQ(Int(r.at("FileSize")), static_cast<int64_t>(MakePNG(Gradient(64, 48, 4)).size()));
  EXPECT_EQ(Text(r.at("PreviewURL")), "/uploads/images/2024/05/a.png");
  const std::string thrown = Throws(*sb, "return M.InspectUrl('/uploads/images/none.png')");
  EXPECT_EQ(thrown.rfind("InspectUrl failed: local image not found at ", 0), 0u) << thrown;
  // A URL of nothing but spaces counts as empty and is refused before any file is looked for.
  EXPECT_EQ(Throws(*sb, "return M.InspectUrl('  ')"), "InspectUrl failed: empty image url");
}

TEST_F(HostMediaTest, OptimizeUrlWithoutFlagsOnlyPreviews) {
  Put("images/2024/05/p.jpg", SmallJPEG());
  // Taken before the calls, so that the comparison at the end reveals a file that was added,
  // removed or renamed.
  const std::vector<std::string> files = FilesBelow(uploads());
  auto sb = Load(R"(["media"])");
  ASSERT_TRUE(sb);
  // Flags that are left out and flags that are falsy must act alike: the result comes back as a
  // data URL and nothing is stored.
  for (const char* flags : {"", ", undefined, false, 0", ", null, null, null"}) {
    SCOPED_TRACE(flags);
    const js::Map& r = Object(Run(*sb, "return M.OptimizeUrl('/uploads/images/2024/05/p.jpg', " +
                                           std::string(kShrink) + flags + ")"));
    EXPECT_EQ(Text(r.at("PreviewDataURL")).rfind("data:image/jpeg;base64,", 0), 0u);
    EXPECT_EQ(Text(r.at("SavedURL")), "");
    EXPECT_FALSE(*r.at("Overwritten").AsBool());
    EXPECT_EQ(Int(r.at("FinalWidth")), 200);
    EXPECT_TRUE(r.contains("SkipReason"));
  }
  EXPECT_EQ(FilesBelow(uploads()), files);
  // The list of files would not show a rewrite under the same name, so the bytes of the source are
  // compared as well.
  EXPECT_EQ(media::testing::ReadBytes(fs::path(uploads()) / "images/2024/05/p.jpg"), SmallJPEG());
  EXPECT_TRUE(Rows().empty());
}

TEST_F(HostMediaTest, OptimizeUrlSavesACopyNamedAfterTheURL) {
  const std::string photo = SmallJPEG();
  FakeServer server(
      [&](const testsupport::RecordedRequest&, FakeServer::Conn& c) { c.Reply(200, photo); });
  SandboxOptions loopback;
  // The fake server listens on the loopback address, which the default options refuse to fetch
  // from, as the strict sandbox below shows. Only this single address is opened.
  loopback.fetch_allowed_networks = *netaddr::RangeSet::Parse({"127.0.0.1/32"}, "network");
  auto sb = Load(R"(["media"])", std::move(loopback));
  ASSERT_TRUE(sb);
  Put("images/2024/05/P.JPG", photo);
  // The name is the last part of the URL's path, without the query: "/img/a.jpg?w=1" gives
  // "a.jpg", and a path with no name gives "optimized_image.jpg". Here the alt text loses a
  // capital extension too, so "P.JPG" gives "P", unlike the rows written by OptimizeFile.
  struct Case {
    std::string url;
    std::string want_name;
    std::string want_alt;
  } cases[] = {
      {server.URL("/img/a.jpg?w=1"), "a.jpg", "a"},
      {server.URL("/img/photo.JPEG"), "photo.JPEG", "photo"},
      {server.URL("/?x=1"), "optimized_image.jpg", "optimized_image"},
      {"/uploads/images/2024/05/P.JPG", "P.JPG", "P"},
  };
  testsupport::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Earlier cases log the same message, so the capture is emptied for Only to find just this
    // case's line.
    log.Clear();
    const js::Map& r =
        Object(Run(*sb, "return M.OptimizeUrl('" + c.url + "', " + kShrink + ", true)"));
    const std::string saved = Text(r.at("SavedURL"));
    // This must stop the test on failure, because the next check cuts a fixed number of characters
    // from the start of the path.
    ASSERT_EQ(saved.rfind("/uploads/images/", 0), 0u) << saved;
    EXPECT_FALSE(*r.at("Overwritten").AsBool());
    // "/uploads/" has 9 characters, so "/uploads/images/x.jpg" becomes "images/x.jpg", which is
    // relative to the upload folder.
    EXPECT_TRUE(fs::exists(fs::path(uploads()) / saved.substr(9)));
    auto rows = db::From<models::Media>(site_.db().ReadDB()).Where("file_path = ?", saved).Find();
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 1u);
    const models::Media& row = rows->front();
    EXPECT_EQ(row.file_name, c.want_name);
    EXPECT_EQ(row.alt_text, c.want_alt);
    EXPECT_EQ(row.mime_type, "image/jpeg");
    EXPECT_EQ(row.file_size, Int(r.at("OptimizedSize")));
    EXPECT_EQ(row.width, 200);
    EXPECT_EQ(row.height, 150);
    EXPECT_EQ(row.author_id, 1);
    EXPECT_EQ(log.Only("Successfully registered saved media"),
              "[Plugin:p] Successfully registered saved media (ID: " + std::to_string(row.id) +
                  ", Path: " + saved + ")\n");
  }

  // Only the allowed networks are fetched from.
  auto strict = Load(R"(["media"])");
  ASSERT_TRUE(strict);
  const std::string refused =
      Throws(*strict, "return M.OptimizeUrl('" + server.URL("/img/a.jpg") + "', {}, true)");
  EXPECT_EQ(refused.rfind("OptimizeUrl failed: failed to fetch remote image: ", 0), 0u) << refused;
  // A remote image is never overwritten in place.
  EXPECT_EQ(
      Throws(*sb, "return M.OptimizeUrl('" + server.URL("/img/a.jpg") + "', {}, false, true)"),
      "OptimizeUrl failed: " + std::string(media::kOverwriteRemoteRefusal));
}

TEST_F(HostMediaTest, OptimizeUrlOverwritingAnUploadUpdatesOrRegistersItsRow) {
  auto sb = Load(R"(["media"])");
  ASSERT_TRUE(sb);
  Put("images/2024/05/q.jpg", SmallJPEG());
  Put("images/2024/05/R.JPG", SmallJPEG());
  Put("images/2024/05/g.png", MakePNG(Gradient(400, 300, 3)));
  // Stored relative to the upload folder, while the call uses "/uploads/images/2024/05/q.jpg". The
  // two must be matched for the row to be updated.
  const models::Media stored = Insert("images/2024/05/q.jpg", 1);
  testsupport::LogCapture log;

  // The row stored without "/uploads/" is the one updated, whole.
  const js::Map& q =
      Object(Run(*sb, std::string("return M.OptimizeUrl('/uploads/images/2024/05/q.jpg', ") +
                          kShrink + ", false, true)"));
  EXPECT_TRUE(*q.at("Overwritten").AsBool());
  EXPECT_EQ(Text(q.at("SavedURL")), "/uploads/images/2024/05/q.jpg");
  EXPECT_EQ(media::testing::DecodeForTest(
                media::testing::ReadBytes(fs::path(uploads()) / "images/2024/05/q.jpg"))
                .width,
            200);
  std::vector<models::Media> rows = Rows();
  // One row, still with the stored id, means the differently written path was recognised.
  // Otherwise a second row would exist for the same file.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, stored.id);
  EXPECT_EQ(rows[0].file_size, Int(q.at("OptimizedSize")));
  EXPECT_EQ(rows[0].width, 200);
  EXPECT_EQ(rows[0].height, 150);
  EXPECT_EQ(rows[0].file_name, "old");
  // The logged path is the one held in the row, not the URL passed by the script.
  EXPECT_EQ(log.Only("Successfully updated overwritten media"),
            "[Plugin:p] Successfully updated overwritten media in DB (ID: " +
                std::to_string(stored.id) + ", Path: images/2024/05/q.jpg)\n");

  // Unregistered uploads get a row of their own.
  struct Case {
    std::string url;
    std::string want_name;
    std::string want_alt;
    std::string want_mime;
  } cases[] = {
      {"/uploads/images/2024/05/R.JPG", "R.JPG", "R.JPG", "image/jpeg"},
      {"/uploads/images/2024/05/g.png", "g.png", "g", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    log.Clear();
    // Both flags are set here, save and overwrite. Overwriting wins: the result reports
    // Overwritten and the folder listing at the end finds no extra copy.
    const js::Map& r =
        Object(Run(*sb, "return M.OptimizeUrl('" + c.url + "', " + kShrink + ", true, true)"));
    EXPECT_TRUE(*r.at("Overwritten").AsBool());
    auto found = db::From<models::Media>(site_.db().ReadDB()).Where("file_path = ?", c.url).Find();
    ASSERT_OK(found);
    ASSERT_EQ(found->size(), 1u);
    const models::Media& row = found->front();
    EXPECT_EQ(row.file_name, c.want_name);
    // For an overwritten upload the alt text keeps a capital extension, so "R.JPG" stays whole
    // while "g.png" gives "g". A saved copy of such a file drops it.
    EXPECT_EQ(row.alt_text, c.want_alt);
    EXPECT_EQ(row.mime_type, c.want_mime);
    EXPECT_EQ(row.file_size, Int(r.at("OptimizedSize")));
    EXPECT_EQ(row.width, 200);
    EXPECT_EQ(row.author_id, 1);
    EXPECT_EQ(log.Only("Registered previously unindexed"),
              "[Plugin:p] Registered previously unindexed overwritten media in DB (ID: " +
                  std::to_string(row.id) + ", Path: " + c.url + ")\n");
  }
  // The row of q.jpg that was updated plus one new row each for R.JPG and g.png.
  EXPECT_EQ(Rows().size(), 3u);
  // No saved copy was written beside them.
  EXPECT_EQ(FilesBelow(fs::path(uploads()) / "images"),
            (std::vector<std::string>{"2024/05/R.JPG", "2024/05/g.png", "2024/05/q.jpg"}));
}

TEST_F(HostMediaTest, SyncUnindexedRegistersTheImagesTheLibraryLacksOnce) {
  const std::string photo = MakeJPEG(Gradient(64, 48, 3));
  Put("images/2024/05/IMG.JPG", photo);
  // The size recorded for this file is 3000×2000, taken from what its header declares.
  Put("images/2024/05/big.jpg", media::testing::JPEGDeclaring(3000, 2000));
  // The length is given because the text contains zero bytes, and a plain C string would end at
  // the first. It is 4 + 4 + 4 + 4 bytes of header and 16 of filler, 32 in all. The image cannot
  // be measured, so its row gets 0×0.
  const std::string webp("RIFF\x1a\0\0\0WEBPVP8 not decoded here", 32);
  Put("images/x.webp", webp);
  // Files named with ".original." or ".bak." before the extension are passed over, so of the five
  // files written only three are counted.
  Put("images/2024/05/a.original.jpg", photo);
  Put("images/2024/05/a.bak.png", MakePNG(Gradient(8, 8, 3)));
  const timefmt::Time when = timefmt::FromUnix(1614855600);
  for (const char* rel : {"images/2024/05/IMG.JPG", "images/2024/05/big.jpg", "images/x.webp"}) {
    // The first entry is the access time and the second the modification time. Both get the same
    // moment as `when`, so the rows' creation time can be checked exactly.
    const timespec times[2] = {{1614855600, 0}, {1614855600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (fs::path(uploads()) / rel).c_str(), times, 0), 0);
  }
  auto sb = Load(R"(["media"])");
  ASSERT_TRUE(sb);
  EXPECT_EQ(Int(Run(*sb, "return M.SyncUnindexed()")), 3);

  struct Want {
    std::string name, path, mime, alt;
    int64_t size, width, height;
  } want[] = {
      // In lexical order of the walk.
      {"IMG.JPG", "/uploads/images/2024/05/IMG.JPG", "image/jpeg", "IMG.JPG",
       static_cast<int64_t>(photo.size()), 64, 48},
      {"big.jpg", "/uploads/images/2024/05/big.jpg", "image/jpeg", "big",
       static_cast<int64_t>(media::testing::JPEGDeclaring(3000, 2000).size()), 3000, 2000},
      {"x.webp", "/uploads/images/x.webp", "image/webp", "x", static_cast<int64_t>(webp.size()), 0,
       0},
  };
  const std::vector<models::Media> rows = Rows();
  // Stops the test on a wrong count, since the loop below indexes `want` by the row's position.
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(rows[i].file_name, want[i].name);
    EXPECT_EQ(rows[i].file_path, want[i].path);
    EXPECT_EQ(rows[i].mime_type, want[i].mime);
    EXPECT_EQ(rows[i].alt_text, want[i].alt);
    EXPECT_EQ(rows[i].file_size, want[i].size);
    EXPECT_EQ(rows[i].width, want[i].width);
    EXPECT_EQ(rows[i].height, want[i].height);
    EXPECT_EQ(rows[i].author_id, 1);
    // The creation time comes from the file's modification time, while the update time is that of
    // the registration and so lies later.
    EXPECT_EQ(rows[i].created_at.Unix(), when.Unix());
    EXPECT_GT(rows[i].updated_at.Unix(), when.Unix());
  }
  // A second run finds a row for each file and adds none, so the call can be repeated without
  // making duplicates.
  EXPECT_EQ(Int(Run(*sb, "return M.SyncUnindexed()")), 0);
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_F(HostMediaTest, SyncUnindexedPassesOverRegisteredFilesLinksAndOtherFiles) {
  Put("images/2024/06/g.gif", MakeGIF(30, 20, 0, 0, Gradient(30, 20, 3), false));
  Put("images/2024/06/s.PNG", MakePNG(Gradient(12, 10, 4)));
  Put("images/2024/06/t.jpeg", MakeJPEG(Gradient(16, 8, 3)));
  Put("images/2024/06/u.jpg", MakeJPEG(Gradient(16, 8, 3)));
  Put("images/2024/06/notes.txt", "not an image");
  // The extension alone decides that a file is registered. This one cannot be read as an image,
  // yet it gets a row with 0×0, while notes.txt is ignored.
  Put("images/2024/06/broken.png", "not a png");
  const fs::path outside = site_.dir() / "outside.jpg";
  testing::WriteFile(outside, MakeJPEG(Gradient(16, 8, 3)));
  // The link has an image extension and points to a real photo, so it is passed over for being a
  // link and not for its content.
  fs::create_symlink(outside, fs::path(uploads()) / "images/2024/06/link.jpg");
  // One row is stored with the leading slash and the next without it; both forms must count as
  // registered.
  Insert("/uploads/images/2024/06/t.jpeg", 5);
  Insert("uploads/images/2024/06/u.jpg", 5);
  auto sb = Load(R"(["*"])");
  ASSERT_TRUE(sb);
  EXPECT_EQ(Int(Run(*sb, "return M.SyncUnindexed()")), 3);
  std::map<std::string, models::Media> by_path;
  for (const models::Media& m : Rows()) by_path[m.file_path] = m;
  // Two rows inserted by hand and three registered by the call. A second row for t.jpeg or u.jpg
  // under another form of its path would raise the count.
  ASSERT_EQ(by_path.size(), 5u);
  struct Want {
    std::string path, mime, alt;
    int64_t width, height;
  } want[] = {
      {"/uploads/images/2024/06/broken.png", "image/png", "broken", 0, 0},
      {"/uploads/images/2024/06/g.gif", "image/gif", "g", 30, 20},
      {"/uploads/images/2024/06/s.PNG", "image/png", "s.PNG", 12, 10},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.path);
    ASSERT_TRUE(by_path.contains(w.path));
    EXPECT_EQ(by_path[w.path].mime_type, w.mime);
    EXPECT_EQ(by_path[w.path].alt_text, w.alt);
    EXPECT_EQ(by_path[w.path].width, w.width);
    EXPECT_EQ(by_path[w.path].height, w.height);
  }

  // Without a database, or without the images folder, nothing is registered.
  auto no_db = Load(R"(["media"])", {}, false);
  ASSERT_TRUE(no_db);
  // An unregistered photo is added first, so the 0 below is due to the missing database and not to
  // a lack of work.
  Put("images/2024/06/v.jpg", MakeJPEG(Gradient(16, 8, 3)));
  EXPECT_EQ(Int(Run(*no_db, "return M.SyncUnindexed()")), 0);
  // A missing folder gives 0 instead of an error, and the rows of files that are now gone stay in
  // place.
  fs::remove_all(fs::path(uploads()) / "images");
  EXPECT_EQ(Int(Run(*sb, "return M.SyncUnindexed()")), 0);
  EXPECT_EQ(Rows().size(), 5u);
}

TEST_F(HostMediaTest, RecordingIsSkippedWhileAnotherThreadHoldsTheWriteConnection) {
  SandboxOptions short_wait;
  // Every recording attempt below waits for the held connection until this limit runs out, so a
  // short one keeps the test quick.
  short_wait.media_record_wait = 20ms;
  auto sb = Load(R"(["media"])", std::move(short_wait));
  ASSERT_TRUE(sb);
  const fs::path a = Put("images/2024/05/a.jpg", SmallJPEG());
  Put("images/2024/05/b.jpg", SmallJPEG());
  Put("images/2024/05/c.jpg", SmallJPEG());
  testsupport::LogCapture log;
  {
    // This thread holds the connection until the calls are done.
    auto held = site_.db().WriteDB().Acquire();
    ASSERT_OK(held);
    const js::Map& r =
        Object(Run(*sb, std::string("return M.OptimizeFile('/uploads/images/2024/05/a.jpg', ") +
                            kShrink + ")"));
    // The call still answers with the shrunk size: failing to record is logged as a warning and is
    // not thrown to the script.
    EXPECT_EQ(Int(r.at("FinalWidth")), 200);
    const js::Map& saved =
        Object(Run(*sb, std::string("return M.OptimizeUrl('/uploads/images/2024/05/b.jpg', ") +
                            kShrink + ", true)"));
    EXPECT_NE(Text(saved.at("SavedURL")), "");
    const js::Map& overwritten =
        Object(Run(*sb, std::string("return M.OptimizeUrl('/uploads/images/2024/05/c.jpg', ") +
                            kShrink + ", false, true)"));
    EXPECT_TRUE(*overwritten.at("Overwritten").AsBool());
    // Several files are unregistered at this point, but the walk gives up at the first busy wait,
    // so it logs one warning and not one for each file.
    EXPECT_EQ(Int(Run(*sb, "return M.SyncUnindexed()")), 0);
    // OptimizeFile, the saved copy, the overwrite and the sync give one warning each, 4 in total.
    EXPECT_EQ(log.Count(kBusy), 4);  // one for each member, the walk stops at the first
  }
  // The rewritten file stays rewritten, and nothing was recorded.
  EXPECT_EQ(media::testing::DecodeForTest(media::testing::ReadBytes(a)).width, 200);
  // Checked only after the block has ended, so this would also catch a write that had been waiting
  // for the connection to be released.
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(log.Count("Successfully"), 0);
  EXPECT_EQ(log.Count("Registered previously unindexed"), 0);
  // Once free, the files are registered.
  EXPECT_EQ(Int(Run(*sb, "return M.SyncUnindexed()")), 4);
}

}  // namespace
}  // namespace nabix::plugin
