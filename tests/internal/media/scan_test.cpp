/*
 * Checks how an image's size is read from its leading bytes and how a walk of the upload folder
 * turns those sizes into a list of files worth shrinking. Image bytes are built in memory, and
 * faults are made by cutting, padding or flipping them. The scan tests write such bytes into a
 * temporary tree, then compare totals, order and paths. Sizes are also held against what the
 * optimiser reports for the same bytes, so inspection and optimising must agree on orientation.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/media/optimizer.h"
#include "internal/platform/json/json.h"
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

TEST(InspectImage, ReadsOnlyTheHeader) {
  // A JPEG segment's length field has 16 bits, so 300000 bytes of padding take at least five
  // segments. The reader has to step over them all to reach the frame header.
  const std::string jpeg = MakeJPEG(Solid(33, 21, 3, {1, 2, 3}), {.app2_padding = 300000});
  struct Case {
    const char* name;
    std::string bytes;
    int w, h;
    const char* format;
  };
  const Case cases[] = {
      {"jpeg after large segments", jpeg, 33, 21, "jpeg"},
      {"progressive", MakeJPEG(Solid(9, 7, 1, {0}), {.progressive = true}), 9, 7, "jpeg"},
      {"png", MakePNG(Solid(5, 4, 4, {0, 0, 0, 0})), 5, 4, "png"},
      {"gif screen, not frame", testing::MakeGIF(20, 10, 3, 2, Solid(6, 4, 3, {255, 0, 0}), false),
       20, 10, "gif"},
      {"png bomb header", testing::PNGDeclaring(100000, 100000), 100000, 100000, "png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 100000 by 100000 PNG would be ten thousand million pixels, so a plain answer for it
    // shows that no pixels are decoded and that no size limit applies at this stage.
    Result<ImageInfo> info = InspectImageBytes(c.bytes);
    ASSERT_OK(info);
    EXPECT_EQ(info->width, c.w);
    EXPECT_EQ(info->height, c.h);
    EXPECT_EQ(info->format, c.format);
  }
  // Cut inside the padding: the frame is never reached.
  EXPECT_EQ(InspectImageBytes(std::string_view(jpeg).substr(0, 200000)).error().message(),
            "unexpected EOF");
  // A lossless frame (SOF3) is not one of the accepted kinds.
  std::string sof3 = MakeJPEG(Solid(8, 8, 1, {0}));
  // find gives the place of the 0xFF byte, so one further is the marker code, which changes from
  // SOF0 to SOF3.
  sof3[sof3.find("\xff\xc0") + 1] = '\xc3';
  EXPECT_EQ(InspectImageBytes(sof3).error().message(), "unsupported JPEG feature: unknown marker");
  EXPECT_EQ(InspectImageBytes("BM....").error().message(), "image: unknown format");
  std::string bad_crc = MakePNG(Solid(5, 4, 3, {0, 0, 0}));
  // Byte 20 is the top byte of the height: 8 bytes of signature, 4 of length, 4 of type and 4 of
  // width come first. The chunk's checksum then no longer matches, and that is reported instead of
  // a wrong height.
  bad_crc[20] ^= 1;
  EXPECT_EQ(InspectImageBytes(bad_crc).error().message(), "png: invalid format: invalid checksum");
}

TEST(InspectImage, AJPEGTurnedByItsExifGivesTheSizeTheOptimiserDecodes) {
  // Stored 40 wide and 30 high; orientations 5 to 8 turn it a quarter.
  const testing::Pixels p = Gradient(40, 30, 3);
  const std::string plain = MakeJPEG(p);
  // The segment length 8 counts its own two bytes and the six of "http:/". The explicit 4 is
  // needed because the zero byte would otherwise end the literal early.
  const std::string xmp = std::string("\xff\xe1\x00\x08", 4) + "http:/";
  struct Case {
    std::string name;
    std::string bytes;
    int w, h;
  };
  std::vector<Case> cases;
  for (int o = 1; o <= 8; ++o) {
    // Orientations 5 to 8 swap the sides, so 40 by 30 is expected as 30 by 40; 1 to 4 keep them.
    cases.push_back({"orientation " + std::to_string(o), MakeJPEG(p, {.orientation = o}),
                     o >= 5 ? 30 : 40, o >= 5 ? 40 : 30});
  }
  cases.push_back({"no Exif", plain, 40, 30});
  cases.push_back(
      {"big-endian 6", testing::SpliceSegment(plain, testing::ExifSegment(6, true)), 30, 40});
  cases.push_back({"after the frame header",
                   testing::SpliceSegment(plain, testing::ExifSegment(8), true), 30, 40});
  cases.push_back(
      {"another APP1 first", testing::SpliceSegment(plain, xmp + testing::ExifSegment(7)), 30, 40});
  // An orientation of 1 does not end the search, so the later 6 counts. In the reverse order
  // below, the later 1 does not undo the 6 either.
  cases.push_back({"orientation 1 first, 6 next",
                   testing::SpliceSegment(plain, testing::ExifSegment(1) + testing::ExifSegment(6)),
                   30, 40});
  cases.push_back({"6 first, 1 next",
                   testing::SpliceSegment(plain, testing::ExifSegment(6) + testing::ExifSegment(1)),
                   30, 40});
  // 9 lies outside the range 1 to 8 and is treated as no orientation at all.
  cases.push_back({"out of range", testing::SpliceSegment(plain, testing::ExifSegment(9)), 40, 30});
  OptimizerOptions unbounded;
  unbounded.max_width = unbounded.max_height = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ImageInfo> info = InspectImageBytes(c.bytes);
    ASSERT_OK(info);
    EXPECT_EQ(info->width, c.w);
    EXPECT_EQ(info->height, c.h);
    Result<OptimizedBuffer> decoded = OptimizeBuffer(c.bytes, "", unbounded);
    ASSERT_OK(decoded);
    EXPECT_EQ(decoded->result.original_width, info->width);
    EXPECT_EQ(decoded->result.original_height, info->height);
  }
  // What follows the frame header is read for the orientation only: a file
  // cut there keeps its size.
  const std::string turned = MakeJPEG(p, {.orientation = 6});
  const size_t sos = turned.find("\xff\xda");
  // Without this stop, npos + 1 would wrap to 0 and the cut below would test an empty input.
  ASSERT_NE(sos, std::string::npos);
  // The cut keeps the marker's 0xFF but drops its code byte, so the input ends in the middle of a
  // marker. The plain file below is cut just before the marker.
  Result<ImageInfo> cut = InspectImageBytes(std::string_view(turned).substr(0, sos + 1));
  ASSERT_OK(cut);
  EXPECT_EQ(cut->width, 30);
  Result<ImageInfo> cut_plain =
      InspectImageBytes(std::string_view(plain).substr(0, plain.find("\xff\xda")));
  ASSERT_OK(cut_plain);
  EXPECT_EQ(cut_plain->width, 40);
}

// Parent folders come first because ofstream does not create them. The temporary stream closes at
// the end of its statement, so the bytes are written before the caller goes on.
void Put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ScanUploadImages, CountsCandidatesLargestFirst) {
  testsupport::TempDir up;
  const fs::path m = up.path() / "images" / "2026" / "03";
  const std::string wide = MakeJPEG(Gradient(1500, 100, 3), {.quality = 50});  // needs a resize
  std::string heavy = MakePNG(Solid(80, 60, 3, {1, 2, 3}));                    // over 50 KiB
  // Zeros after the image data raise the weight to 60000 bytes, above 50 * 1024 = 51200, and leave
  // the header readable.
  heavy.resize(60000, '\0');
  const std::string light = MakeJPEG(Solid(100, 100, 3, {1, 2, 3}));
  std::string exact = light;
  exact.resize(50 * 1024, '\0');  // exactly 50 KiB: not a candidate
  Put(m / "wide.jpg", wide);
  Put(m / "heavy.PNG", heavy);
  Put(m / "light.jpeg", light);
  Put(up.path() / "images" / "2025" / "exact.jpg", exact);
  Put(m / "broken.jpg", std::string(70000, 'x'));  // counted, not readable as an image
  Put(m / "photo.original.jpg", wide);             // backups are not counted at all
  Put(m / "x.bak.png", heavy);
  Put(m / "notes.txt", "hi");
  Put(up.path() / "other" / "big.jpg", wide);  // outside images/
  // Were the link followed, the total below would be 6 images.
  fs::create_symlink(m / "wide.jpg", m / "link.jpg");

  Result<ScanSummary> s = ScanUploadImages(up.path().string(), 0, {});
  ASSERT_OK(s);
  EXPECT_EQ(s->total_images, 5);
  EXPECT_EQ(s->total_bytes,
            static_cast<int64_t>(wide.size() + heavy.size() + light.size() + exact.size() + 70000));
  // heavy.PNG counts by weight and wide.jpg by its width. broken.jpg is over the weight limit too
  // but has no readable size, so it is left out.
  EXPECT_EQ(s->oversized_images, 2);
  ASSERT_EQ(s->candidates.size(), 2u);
  const auto& first = s->candidates[0];
  const auto& second = s->candidates[1];
  // The list runs from the largest file down, so the order checked next holds only while this is
  // true of the fixtures.
  ASSERT_GT(heavy.size(), wide.size());
  EXPECT_EQ(first.relative_path, "/uploads/images/2026/03/heavy.PNG");
  EXPECT_EQ(first.full_path, (m / "heavy.PNG").string());
  EXPECT_EQ(first.format, "png");
  EXPECT_FALSE(first.needs_resize);
  EXPECT_EQ(first.estimated_opt, 36000);
  EXPECT_EQ(second.relative_path, "/uploads/images/2026/03/wide.jpg");
  EXPECT_TRUE(second.needs_resize);
  EXPECT_EQ(second.width, 1500);
  // Six tenths of each candidate's size, multiplied before dividing to stay in whole bytes: 60000
  // * 6 / 10 = 36000.
  EXPECT_EQ(s->estimated_save_bytes, 36000 + static_cast<int64_t>(wide.size()) * 6 / 10);

  // The limit shortens only the list; the counts still cover the whole tree. The limit 0 used
  // above returned both candidates.
  Result<ScanSummary> one = ScanUploadImages(up.path().string(), 1, {});
  EXPECT_EQ(one->candidates.size(), 1u);
  EXPECT_EQ(one->candidates[0].relative_path, first.relative_path);
  EXPECT_EQ(one->oversized_images, 2);
  EXPECT_EQ(one->total_images, 5);

  OptimizerOptions no_min;
  // A minimum of 0 switches the weight test off instead of making all files too heavy, so
  // heavy.PNG drops out and wide.jpg stays.
  no_min.min_size_kb = 0;
  EXPECT_EQ(ScanUploadImages(up.path().string(), 0, no_min)->oversized_images, 1);

  // The path as walked, from the folder as given.
  Result<ScanSummary> slash = ScanUploadImages(up.path().string() + "/", 1, {});
  EXPECT_EQ(slash->candidates[0].full_path, first.full_path);
}

TEST(ScanUploadImages, ATurnedPhotoIsMeasuredUpright) {
  // Stored 80 wide and 120 high, shown 120 wide: too wide for a box 100
  // wide and 1000 high, as the optimiser then finds.
  testsupport::TempDir up;
  const fs::path photo = up.path() / "images" / "2026" / "03" / "turned.jpg";
  Put(photo, MakeJPEG(Gradient(80, 120, 3), {.orientation = 6}));
  OptimizerOptions box;
  box.max_width = 100;
  box.max_height = 1000;
  box.min_size_kb = 0;
  Result<ScanSummary> s = ScanUploadImages(up.path().string(), 0, box);
  ASSERT_OK(s);
  // Measured as stored, 80 by 120 would fit the box and, with the weight test off, the list would
  // be empty.
  ASSERT_EQ(s->candidates.size(), 1u);
  EXPECT_EQ(s->candidates[0].width, 120);
  EXPECT_EQ(s->candidates[0].height, 80);
  EXPECT_TRUE(s->candidates[0].needs_resize);
  Result<OptimizeResult> r = OptimizeFile(photo.string(), box);
  ASSERT_OK(r);
  EXPECT_EQ(r->original_width, 120);
  EXPECT_EQ(r->original_height, 80);
  EXPECT_EQ(r->final_width, 100);
}

TEST(ScanUploadImages, AMissingFolderGivesAnEmptyList) {
  testsupport::TempDir up;
  Result<ScanSummary> s = ScanUploadImages((up.path() / "nothing").string(), 5, {});
  ASSERT_OK(s);
  // The exact text fixes the key order and shows that an empty list is written as [], not null.
  EXPECT_EQ(
      json::MarshalOrdered(ToJSON(*s)),
      R"({"total_images":0,"oversized_images":0,"total_bytes":0,"estimated_save_bytes":0,"candidates":[]})");
}

}  // namespace
}  // namespace nabix::media
