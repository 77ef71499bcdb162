/*
 * Runs OptimizeFile on files in temporary folders and checks its returned record, the bytes then
 * at the path and the names left in the folder. Images are built in memory, written with Write and
 * read back after the call. Names lists the whole tree, so a stray temporary file or an unwanted
 * backup shows up as an extra entry. A skip or a failure has to leave the bytes as they were,
 * while a success replaces them and, under a backup policy, leaves one copy of the first original.
 * No test depends on another's files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/media/optimizer.h"
#include "tests/internal/media/image_fixtures.h"
#include "tests/support/expect_ok.h"
#include "tests/support/temp_dir.h"

namespace nabix::media {
namespace {

namespace fs = std::filesystem;
using testing::Gradient;
using testing::MakeJPEG;
using testing::MakePNG;
using testing::Solid;

// Replaces whatever the path held. The temporary stream closes at the end of the statement, so
// OptimizeFile sees the complete file.
void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Folders are listed as well as files, relative to `dir`, so the expected lists do not depend on
// where the temporary folder lies.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(e.path(), dir).string());
  }
  // Directory iteration has no fixed order; sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// A JPEG far above the 50 KiB threshold that shrinks when scaled.
std::string BigJPEG() { return MakeJPEG(Gradient(1600, 1200, 3), {.quality = 98}); }

TEST(OptimizeFile, SkipsLeaveTheBytesAsTheyAre) {
  testsupport::TempDir dir;
  const std::string small = MakeJPEG(Gradient(300, 200, 3), {.quality = 40});
  // The small.jpg case counts on falling below the default threshold, so a change in the fixture's
  // output is caught here first.
  ASSERT_LT(small.size(), 50u * 1024);
  struct Case {
    const char* name;
    std::string bytes;
    OptimizerOptions opts;
    std::string reason;
  };
  OptimizerOptions no_min;
  // Lets tight.jpg past the size check, so the same bytes that small.jpg is skipped for reach the
  // encoder.
  no_min.min_size_kb = 0;
  // The upper-case name anim.GIF shows that the extension is compared and reported in lower case.
  // The GIF and SVG rows are turned away by extension, before their size matters, though both are
  // far below the threshold.
  const Case cases[] = {
      {"anim.GIF",
       testing::MakeGIF(10, 10, 0, 0, Solid(10, 10, 3, {255, 0, 0}), false),
       {},
       "Format .gif does not require lossy resize"},
      {"logo.svg", "<svg/>", {}, "Format .svg does not require lossy resize"},
      {"small.jpg",
       small,
       {},
       "File size (" + std::to_string(small.size()) + " bytes) is below minimum threshold (50 KB)"},
      // Already compressed harder than quality 82 would, and not scaled.
      {"tight.jpg", small, no_min,
       "Optimized size was not smaller than original; preserved original"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    Write(path, c.bytes);
    Result<OptimizeResult> r = OptimizeFile(path, c.opts);
    // A skip is a success with a reason, not an error, so callers must look at `skipped` as well
    // as ok().
    ASSERT_OK(r);
    EXPECT_TRUE(r->skipped);
    EXPECT_EQ(r->skip_reason, c.reason);
    EXPECT_EQ(r->original_size, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(r->optimized_size, r->original_size);
    EXPECT_EQ(r->saved_bytes, 0);
    EXPECT_EQ(testing::ReadBytes(path), c.bytes);
  }
  // "Not smaller" keeps the pixel sizes; the early skips leave them 0.
  Result<OptimizeResult> tight = OptimizeFile(dir.File("tight.jpg"), no_min);
  // The earlier run preserved tight.jpg, so running it again takes the same path and yields the
  // same record.
  EXPECT_EQ(tight->original_width, 300);
  EXPECT_EQ(tight->final_width, 300);
  Result<OptimizeResult> early = OptimizeFile(dir.File("small.jpg"), {});
  EXPECT_EQ(early->original_width, 0);
  // One entry for each case: no skip, not even the one after encoding, may leave a temporary file
  // or a backup.
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"anim.GIF", "logo.svg", "small.jpg", "tight.jpg"}));
}

TEST(OptimizeFile, AFileOfExactlyTheThresholdIsOptimised) {
  testsupport::TempDir dir;
  std::string bytes = MakeJPEG(Gradient(1400, 1000, 3), {.quality = 60});
  OptimizerOptions opts;
  // Integer division rounds down to whole KiB. A file of 100500 bytes would give 98, and the
  // resize below then makes it exactly 98 x 1024 = 100352 bytes.
  opts.min_size_kb = static_cast<int64_t>(bytes.size() / 1024);
  bytes.resize(static_cast<size_t>(opts.min_size_kb) * 1024);  // the tail is ignored junk
  const std::string path = dir.File("edge.jpg");
  Write(path, bytes);
  Result<OptimizeResult> r = OptimizeFile(path, opts);
  ASSERT_OK(r);
  // Only a size strictly below the threshold is skipped; equality goes on to the optimizer.
  EXPECT_FALSE(r->skipped) << r->skip_reason;
  EXPECT_EQ(r->final_width, 1200);
}

TEST(OptimizeFile, ReplacesInPlaceAndKeepsTheFirstOriginal) {
  testsupport::TempDir dir;
  // The upper-case extension is deliberate: the file keeps its name, while the backup is expected
  // as photo.original.jpg, in lower case.
  const std::string path = dir.File("photo.JPG");
  const std::string first = BigJPEG();
  Write(path, first);
  OptimizerOptions opts;
  opts.backup_policy = "backup_original";
  Result<OptimizeResult> r = OptimizeFile(path, opts);
  ASSERT_OK(r);
  EXPECT_FALSE(r->skipped);
  EXPECT_EQ(r->original_size, static_cast<int64_t>(first.size()));
  // 1600 x 1200 in the default 1200 x 1200 box scales by 0.75, giving 1200 x 900.
  EXPECT_EQ(r->final_width, 1200);
  EXPECT_EQ(r->final_height, 900);
  const std::string optimised = testing::ReadBytes(path);
  // The reported size is held against the file on disk, not only against the other fields of the
  // record.
  EXPECT_EQ(r->optimized_size, static_cast<int64_t>(optimised.size()));
  EXPECT_EQ(r->saved_bytes, r->original_size - r->optimized_size);
  EXPECT_EQ(testing::ReadBytes(dir.File("photo.original.jpg")), first);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which have to be 0644 on the
  // replaced file.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Again, on a file shrunk since: the backup still holds the first bytes.
  opts.max_width = 600;
  ASSERT_OK(OptimizeFile(path, opts));
  EXPECT_EQ(testing::ReadBytes(dir.File("photo.original.jpg")), first);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"photo.JPG", "photo.original.jpg"}));
}

// Several runs race for the same path and the same backup name. A run that starts late may read an
// already optimised file, yet the backup must still hold the very first bytes.
TEST(OptimizeFile, RunsAtOnceOnOneFileNeverMixTheirBytes) {
  testsupport::TempDir dir;
  const std::string path = dir.File("same.jpg");
  const std::string first = BigJPEG();
  Write(path, first);
  OptimizerOptions opts;
  opts.backup_policy = "backup_original";
  std::vector<std::thread> runs;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    // The threads share `path` and `opts` by reference but only read them, and both outlive the
    // joins below. Failures are counted in an atomic and asserted on the main thread.
    runs.emplace_back([&] {
      if (!OptimizeFile(path, opts).ok()) failed++;
    });
  }
  for (auto& t : runs) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(testing::ReadBytes(dir.File("same.original.jpg")), first);
  const testing::Decoded d = testing::DecodeForTest(testing::ReadBytes(path));
  // A complete decode at the expected width shows that one run's whole output won.
  EXPECT_EQ(d.width, 1200);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"same.jpg", "same.original.jpg"}));
}

// Each suffix contains a separator, a NUL or dots, or is empty, and each has to fall back to the
// name a.original.png.
TEST(OptimizeFile, ABackupSuffixNeverNamesAnotherFolder) {
  for (const std::string& suffix :
       std::vector<std::string>{"/../../evil", "\\..\\x", std::string("a\0b", 3), "..", ""}) {
    SCOPED_TRACE(suffix);
    testsupport::TempDir dir;
    // The image lies two folders down so that a suffix climbing upwards would still land inside
    // the temporary folder, where Names would find it.
    fs::create_directories(dir.path() / "up" / "images");
    const std::string path = (dir.path() / "up" / "images" / "a.png").string();
    // At 1300 wide it exceeds the default box, so the run scales it and gets as far as writing a
    // backup.
    Write(path, MakePNG(Gradient(1300, 100, 3)));
    OptimizerOptions opts;
    opts.backup_policy = "custom";
    opts.backup_suffix = suffix;
    opts.min_size_kb = 0;
    Result<OptimizeResult> r = OptimizeFile(path, opts);
    ASSERT_OK(r);
    EXPECT_FALSE(r->skipped);
    EXPECT_EQ(Names(dir.path()),
              (std::vector<std::string>{"up", "up/images", "up/images/a.original.png",
                                        "up/images/a.png"}));
  }
}

TEST(OptimizeFile, FailuresLeaveTheFileAsItWas) {
  testsupport::TempDir dir;
  const std::string big = BigJPEG();
  {
    SCOPED_TRACE("not an image");
    const std::string path = dir.File("fake.jpg");
    // 60 KiB is above the default threshold of 50, so the junk reaches the decoder instead of
    // being skipped for its size.
    const std::string junk(60 * 1024, 'x');
    Write(path, junk);
    Result<OptimizeResult> r = OptimizeFile(path, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "decode image failed: image: unknown format");
    EXPECT_EQ(testing::ReadBytes(path), junk);
  }
  {
    SCOPED_TRACE("missing");
    Result<OptimizeResult> r = OptimizeFile(dir.File("none.jpg"), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "stat file failed: stat " + dir.File("none.jpg") + ": no such file or directory");
  }
  {
    SCOPED_TRACE("backup cannot be written");
    const std::string path = dir.File("b.jpg");
    Write(path, big);
    OptimizerOptions opts;
    opts.backup_policy = "backup_original";
    opts.backup_suffix = std::string(300, 's');  // a name longer than the file system takes
    Result<OptimizeResult> r = OptimizeFile(path, opts);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(r.error().message().rfind("write backup file failed: ", 0), 0u)
        << r.error().message();
    // The unchanged original shows that a failed backup stops the run before the replacement.
    EXPECT_EQ(testing::ReadBytes(path), big);
  }
  {
    SCOPED_TRACE("folder that may not change");
    // A separate folder, so that the flag set on it cannot disturb the files of the other blocks.
    testsupport::TempDir locked;
    const std::string path = locked.File("c.jpg");
    Write(path, big);
    // The immutable flag on a folder blocks new entries even for root, which plain permission bits
    // would not do. Setting it needs privileges and file system support, hence the skip.
    if (std::system(("chattr +i " + locked.path().string() + " 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "chattr +i is not available here";
    }
    Result<OptimizeResult> r = OptimizeFile(path, {});
    // Cleared before the first assertion: ASSERT_FALSE can leave the test, and a folder still
    // marked immutable could not be deleted.
    std::system(("chattr -i " + locked.path().string()).c_str());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("write temp optimized file failed: ", 0), 0u)
        << r.error().message();
    EXPECT_EQ(testing::ReadBytes(path), big);
    EXPECT_EQ(Names(locked.path()), std::vector<std::string>{"c.jpg"});
  }
  // Neither the failed backup nor the missing file has left an entry behind.
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"b.jpg", "fake.jpg"}));
}

}  // namespace
}  // namespace nabix::media
