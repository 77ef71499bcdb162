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
  sof3[sof3.find("\xff\xc0") + 1] = '\xc3';
  EXPECT_EQ(InspectImageBytes(sof3).error().message(), "unsupported JPEG feature: unknown marker");
  EXPECT_EQ(InspectImageBytes("BM....").error().message(), "image: unknown format");
  std::string bad_crc = MakePNG(Solid(5, 4, 3, {0, 0, 0}));
  bad_crc[20] ^= 1;
  EXPECT_EQ(InspectImageBytes(bad_crc).error().message(), "png: invalid format: invalid checksum");
}

void Put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ScanUploadImages, CountsCandidatesLargestFirst) {
  testsupport::TempDir up;
  const fs::path m = up.path() / "images" / "2026" / "03";
  const std::string wide = MakeJPEG(Gradient(1500, 100, 3), {.quality = 50});  // needs a resize
  std::string heavy = MakePNG(Solid(80, 60, 3, {1, 2, 3}));                    // over 50 KiB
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
  fs::create_symlink(m / "wide.jpg", m / "link.jpg");

  Result<ScanSummary> s = ScanUploadImages(up.path().string(), 0, {});
  ASSERT_OK(s);
  EXPECT_EQ(s->total_images, 5);
  EXPECT_EQ(s->total_bytes,
            static_cast<int64_t>(wide.size() + heavy.size() + light.size() + exact.size() + 70000));
  EXPECT_EQ(s->oversized_images, 2);
  ASSERT_EQ(s->candidates.size(), 2u);
  const auto& first = s->candidates[0];
  const auto& second = s->candidates[1];
  ASSERT_GT(heavy.size(), wide.size());
  EXPECT_EQ(first.relative_path, "/uploads/images/2026/03/heavy.PNG");
  EXPECT_EQ(first.full_path, (m / "heavy.PNG").string());
  EXPECT_EQ(first.format, "png");
  EXPECT_FALSE(first.needs_resize);
  EXPECT_EQ(first.estimated_opt, 36000);
  EXPECT_EQ(second.relative_path, "/uploads/images/2026/03/wide.jpg");
  EXPECT_TRUE(second.needs_resize);
  EXPECT_EQ(second.width, 1500);
  EXPECT_EQ(s->estimated_save_bytes, 36000 + static_cast<int64_t>(wide.size()) * 6 / 10);

  Result<ScanSummary> one = ScanUploadImages(up.path().string(), 1, {});
  EXPECT_EQ(one->candidates.size(), 1u);
  EXPECT_EQ(one->candidates[0].relative_path, first.relative_path);
  EXPECT_EQ(one->oversized_images, 2);
  EXPECT_EQ(one->total_images, 5);

  OptimizerOptions no_min;
  no_min.min_size_kb = 0;
  EXPECT_EQ(ScanUploadImages(up.path().string(), 0, no_min)->oversized_images, 1);

  // The path as walked, from the folder as given.
  Result<ScanSummary> slash = ScanUploadImages(up.path().string() + "/", 1, {});
  EXPECT_EQ(slash->candidates[0].full_path, first.full_path);
}

TEST(ScanUploadImages, AMissingFolderGivesAnEmptyList) {
  testsupport::TempDir up;
  Result<ScanSummary> s = ScanUploadImages((up.path() / "nothing").string(), 5, {});
  ASSERT_OK(s);
  EXPECT_EQ(
      json::MarshalOrdered(ToJSON(*s)),
      R"({"total_images":0,"oversized_images":0,"total_bytes":0,"estimated_save_bytes":0,"candidates":[]})");
}

}  // namespace
}  // namespace nabix::media
