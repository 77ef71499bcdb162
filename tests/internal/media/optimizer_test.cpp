/*
 * Checks the optimizer from its settings up to whole images held in memory. The first tests cover
 * option parsing, the target size and bilinear scaling, the last against a second implementation
 * written out in Reference. The middle group feeds generated JPEG, PNG and GIF bytes to
 * OptimizeBuffer and decodes the output again to compare sizes, formats and pixels. Oversized,
 * over-long, cut and damaged inputs then have to come back as decode errors. The end fixes the
 * exact JSON text of the result records.
 */
#include "internal/media/optimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/platform/json/json.h"
#include "tests/internal/media/image_fixtures.h"
#include "tests/support/expect_ok.h"

namespace nabix::media {
namespace {

using testing::Decoded;
using testing::DecodeForTest;
using testing::Gradient;
using testing::MakeGIF;
using testing::MakeJPEG;
using testing::MakePNG;
using testing::Solid;

// The settings come from stored JSON whose values may have the wrong type. A value that can be
// read as its field's kind is converted; a number field that cannot be read keeps its default.
TEST(OptimizerOptions, LooseValuesReadAsTheirKind) {
  // One expected value for every field of OptimizerOptions, so a row also shows that the settings
  // it does not mention stay at their defaults.
  struct Case {
    const char* kv;
    int64_t max_width, max_height, quality, min_size_kb;
    bool enabled, webp;
    const char* policy;
    const char* suffix;
  };
  // Numbers lose their fraction towards zero (95.7 gives 95, -3.9 gives -3), and strings are
  // trimmed and must be numeric throughout, so " -7 " is read but "12kb" leaves 50. A number too
  // large is clamped, whereas a string too large falls back to the default. For text fields, null
  // becomes "<nil>" and map keys are sorted. Negative sizes and odd qualities pass through here
  // unchanged.
  const Case cases[] = {
      {"null", 1200, 1200, 82, 50, true, false, "overwrite", ".original"},
      {"[1,2]", 1200, 1200, 82, 50, true, false, "overwrite", ".original"},
      {R"({"max_width":"800","quality":95.7,"enabled":"YES","convert_to_webp":1})", 800, 1200, 95,
       50, true, true, "overwrite", ".original"},
      {R"({"quality":true,"max_height":" -7 ","min_size_kb":"12kb"})", 1200, -7, 82, 50, true,
       false, "overwrite", ".original"},
      {R"({"backup_suffix":null,"backup_policy":12.5,"enabled":"no","convert_to_webp":"true "})",
       1200, 1200, 82, 50, false, true, "12.5", "<nil>"},
      {R"({"enabled":0,"convert_to_webp":[true],"backup_policy":true,"backup_suffix":[1,"a"]})",
       1200, 1200, 82, 50, false, false, "true", "[1 a]"},
      {R"({"enabled":null,"backup_policy":{"b":1,"a":2}})", 1200, 1200, 82, 50, true, false,
       "map[a:2 b:1]", ".original"},
      // Beyond the 64-bit range: clamped, never undefined.
      {R"({"max_width":1e300,"max_height":-1e300,"quality":18446744073709551615,"min_size_kb":"99999999999999999999"})",
       INT64_MAX, INT64_MIN, INT64_MAX, 50, true, false, "overwrite", ".original"},
      {R"({"max_width":-3.9,"min_size_kb":0})", -3, 1200, 82, 0, true, false, "overwrite",
       ".original"},
  };
  for (const Case& c : cases) {
    // Adds the JSON text to any failure below, as the assertions themselves do not say which row
    // they belong to.
    SCOPED_TRACE(c.kv);
    const OptimizerOptions o = ParseOptimizerOptionsFromKV(nlohmann::json::parse(c.kv));
    EXPECT_EQ(o.max_width, c.max_width);
    EXPECT_EQ(o.max_height, c.max_height);
    EXPECT_EQ(o.quality, c.quality);
    EXPECT_EQ(o.min_size_kb, c.min_size_kb);
    EXPECT_EQ(o.enabled, c.enabled);
    EXPECT_EQ(o.convert_to_webp, c.webp);
    EXPECT_EQ(o.backup_policy, c.policy);
    EXPECT_EQ(o.backup_suffix, c.suffix);
  }
}

// The image is shrunk to fit the box with its proportions kept, and is never enlarged. A limit of
// 0 leaves that side unbounded.
TEST(CalculateTargetDimensions, FitsTheBox) {
  struct Case {
    int w, h;
    int64_t max_w, max_h;
    int want_w, want_h;
    // False means the size comes back as given, even for a zero or negative side.
    bool resize;
  };
  // 4000 x 3000 scales by 0.3 to 1200 x 900. For 1201 x 800 the height is 800 x 1200 / 1201 =
  // 799.3, cut to 799. A 100000 x 1 strip would get a height of 0.012, which is raised to 1 so
  // that the image does not vanish. The INT64_MAX row makes sure a huge limit is not narrowed or
  // overflowed on the way.
  const Case cases[] = {
      {4000, 3000, 1200, 1200, 1200, 900, true}, {1000, 5000, 1200, 1200, 240, 1200, true},
      {1201, 800, 1200, 1200, 1200, 799, true},  {1200, 800, 1200, 1200, 1200, 800, false},
      {3000, 2000, 1200, 1200, 1200, 800, true}, {5000, 10, 1000, 0, 1000, 2, true},
      {10, 5000, 0, 1000, 2, 1000, true},        {100000, 1, 1200, 1200, 1200, 1, true},
      {5000, 5000, 0, 0, 5000, 5000, false},     {0, 100, 10, 10, 0, 100, false},
      {-5, 100, 10, 10, -5, 100, false},         {3, 3, 2, 2, 2, 2, true},
      {2000, 2000, INT64_MAX, 10, 10, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " in " << c.max_w << "x" << c.max_h);
    const TargetSize t = CalculateTargetDimensions(c.w, c.h, c.max_w, c.max_h);
    EXPECT_EQ(t.width, c.want_w);
    EXPECT_EQ(t.height, c.want_h);
    EXPECT_EQ(t.resize, c.resize);
  }
}

// The formula written out once more, on 16-bit premultiplied values.
Image Reference(const Image& src, int nw, int nh,
                std::function<double(int x, int y, int c)> premul16) {
  // Takes its samples through a callback, so the same formula serves 8-bit, 16-bit and opaque
  // sources, each with its own way of premultiplying.
  Image out;
  out.width = nw;
  out.height = nh;
  out.pix.assign(static_cast<size_t>(nw) * nh * 4, 0);
  // Source pixels per output pixel: above 1 when shrinking, below 1 when enlarging.
  const double sx_scale = static_cast<double>(src.width) / nw;
  const double sy_scale = static_cast<double>(src.height) / nh;
  for (int y = 0; y < nh; ++y) {
    // Maps pixel centres, not corners. Going from 4 rows to 2, row 0 lands at 0.5 x 2 - 0.5 = 0.5,
    // halfway between source rows 0 and 1.
    const double sy = (y + 0.5) * sy_scale - 0.5;
    // Enlarging can give a negative position: from 5 to 8, column 0 maps to -0.1875. floor makes
    // that -1, where a plain cast would give 0 and a negative weight.
    const int y0 = static_cast<int>(std::floor(sy));
    const double fy = sy - y0;
    for (int x = 0; x < nw; ++x) {
      const double sx = (x + 0.5) * sx_scale - 0.5;
      const int x0 = static_cast<int>(std::floor(sx));
      const double fx = sx - x0;
      // The neighbours are clamped to the image but the weights are not recomputed, so at an edge
      // both samples are the same pixel and the weights still add up to 1.
      const int c0 = std::max(x0, 0), c1 = std::min(x0 + 1, src.width - 1);
      const int r0 = std::max(y0, 0), r1 = std::min(y0 + 1, src.height - 1);
      for (int c = 0; c < 4; ++c) {
        // Blends along x in both rows, then between the rows. Dividing by 257 takes a 16-bit value
        // back to 8 bits, as 65535 / 257 = 255.
        const double v = ((premul16(c1, r1, c) * fx + premul16(c0, r1, c) * (1 - fx)) * fy +
                          (premul16(c1, r0, c) * fx + premul16(c0, r0, c) * (1 - fx)) * (1 - fy)) /
                         257;
        // The cast drops the fraction, so 127.9 becomes 127. The tests compare bytes for equality,
        // so rounding here could make them differ.
        out.pix[(static_cast<size_t>(y) * nw + x) * 4 + c] = static_cast<uint8_t>(v);
      }
    }
  }
  return out;
}

TEST(ResizeBilinear, FollowsTheFormulaOnStraightAlpha) {
  // 5×3, straight alpha, with a GIF-like origin that must not shift reads.
  Image src;
  src.min_x = 7;
  src.min_y = 2;
  src.width = 5;
  src.height = 3;
  // Alpha rises from 0 to 252, so fully transparent, partly transparent and nearly opaque pixels
  // all take part; every product stays below 256.
  for (int i = 0; i < 15; ++i) {
    src.pix.insert(src.pix.end(), {static_cast<uint8_t>(i * 17), static_cast<uint8_t>(250 - i * 9),
                                   static_cast<uint8_t>(i * i), static_cast<uint8_t>(i * 18)});
  }
  // Widens each byte by 257 and multiplies by alpha in integers, dropping the remainder. Colour 17
  // with alpha 18 gives 4369 x 4626 / 65535 = 308. The largest product, 65535 squared, still fits
  // in 32 unsigned bits.
  auto premul = [&](int x, int y, int c) -> double {
    const uint8_t* p = &src.pix[(static_cast<size_t>(y) * 5 + x) * 4];
    const uint32_t a = p[3] * 257u;
    return c == 3 ? a : static_cast<double>(p[c] * 257u * a / 65535u);
  };
  // Covers shrinking, a single row, enlarging in both directions and a single pixel, so the
  // clamping at every edge is used.
  for (auto [nw, nh] : {std::pair{2, 2}, {3, 1}, {8, 5}, {1, 1}}) {
    SCOPED_TRACE(::testing::Message() << nw << "x" << nh);
    const Image got = ResizeBilinear(src, nw, nh);
    EXPECT_EQ(got.pix, Reference(src, nw, nh, premul).pix);
    EXPECT_EQ(got.min_x, 0);
    // The output stays premultiplied and says so; a writer that needs straight alpha must divide
    // it out again.
    EXPECT_TRUE(got.premultiplied);
  }
  // 16-bit samples: premultiplied as c × a / 65535.
  Image wide;
  wide.width = 3;
  wide.height = 2;
  // Selects the 16-bit samples in pix16, so `pix` stays empty in this image.
  wide.wide = true;
  for (int i = 0; i < 6; ++i) {
    wide.pix16.insert(wide.pix16.end(),
                      {static_cast<uint16_t>(i * 10007), 65535, static_cast<uint16_t>(300 * i),
                       static_cast<uint16_t>(65535 - i * 9000)});
  }
  auto premul16 = [&](int x, int y, int c) -> double {
    const uint16_t* p = &wide.pix16[(static_cast<size_t>(y) * 3 + x) * 4];
    // The uint32_t makes the multiplication unsigned; two 16-bit operands would be promoted to
    // int, which 65535 x 65535 does not fit.
    return c == 3 ? p[3] : static_cast<double>(uint32_t{p[c]} * p[3] / 65535u);
  };
  EXPECT_EQ(ResizeBilinear(wide, 2, 1).pix, Reference(wide, 2, 1, premul16).pix);
}

// With alpha at 255 premultiplying changes nothing, so scaling has to agree with the formula
// applied to the plain bytes. The sizes do not divide evenly, which gives many different weights.
TEST(ResizeBilinear, OpaqueEightBitMatchesFloatOnEightBitValues) {
  const testing::Pixels g = Gradient(37, 23, 3);
  Image src;
  src.width = 37;
  src.height = 23;
  // The gradient has three channels, so each step takes one pixel and adds the opaque alpha that
  // Image expects.
  for (size_t i = 0; i < g.data.size(); i += 3) {
    src.pix.insert(src.pix.end(), {g.data[i], g.data[i + 1], g.data[i + 2], 255});
  }
  // Multiplies by 257 only to cancel the division inside Reference.
  auto on8 = [&](int x, int y, int c) -> double {
    // The values without the ×257 / ÷257 round trip.
    return src.pix[(static_cast<size_t>(y) * 37 + x) * 4 + c] * 257.0;
  };
  EXPECT_EQ(ResizeBilinear(src, 11, 7).pix, Reference(src, 11, 7, on8).pix);
}

TEST(ResizeBilinear, EmptyInputsGiveZeros) {
  Image src;
  const Image a = ResizeBilinear(src, 2, 2);
  // An empty source still yields an image of the size asked for: 2 x 2 pixels of 4 bytes, all
  // zero.
  EXPECT_EQ(a.pix, std::vector<uint8_t>(16, 0));
  src.width = 1;
  src.height = 1;
  src.pix = {1, 2, 3, 4};
  // A target without width gives no pixels at all, even though the source has one.
  EXPECT_TRUE(ResizeBilinear(src, 0, 5).pix.empty());
}

// Changes only the box and leaves all other settings at their defaults; 0 x 0 turns scaling off.
OptimizerOptions Box(int64_t w, int64_t h) {
  OptimizerOptions o;
  o.max_width = w;
  o.max_height = h;
  return o;
}

// Searches for the marker of a baseline frame and the absence of a progressive one. Compressed
// JPEG data writes a zero after each 0xff, so scan data cannot imitate either marker. The missing
// "Exif" shows that the metadata was not carried over.
bool IsBaseline(const std::string& jpeg) {
  return jpeg.find("\xff\xc0") != std::string::npos && jpeg.find("\xff\xc2") == std::string::npos &&
         jpeg.find("Exif") == std::string::npos;
}

TEST(OptimizeBuffer, JPEGIsScaledAndWrittenBaselineAtTheQuality) {
  const std::string in =
      MakeJPEG(Gradient(400, 300, 3), {.quality = 95, .progressive = true, .orientation = 1});
  Result<OptimizedBuffer> out = OptimizeBuffer(in, "x.jpg", Box(120, 120));
  ASSERT_OK(out);
  EXPECT_FALSE(out->png);
  EXPECT_TRUE(IsBaseline(out->bytes));
  const OptimizeResult& r = out->result;
  EXPECT_EQ(r.original_width, 400);
  EXPECT_EQ(r.original_height, 300);
  EXPECT_EQ(r.final_width, 120);
  EXPECT_EQ(r.final_height, 90);
  EXPECT_EQ(r.original_size, static_cast<int64_t>(in.size()));
  EXPECT_EQ(r.optimized_size, static_cast<int64_t>(out->bytes.size()));
  EXPECT_EQ(r.saved_bytes, r.original_size - r.optimized_size);
  // The percentage is rounded to one decimal: 125 saved of 1000 gives 125000 / 1000 = 125, then
  // 12.5.
  EXPECT_DOUBLE_EQ(r.saved_percent, std::round(r.saved_bytes * 1000.0 / r.original_size) / 10);
  EXPECT_FALSE(r.skipped);
  const Decoded d = DecodeForTest(out->bytes);
  EXPECT_EQ(d.width, 120);
  EXPECT_EQ(d.height, 90);

  // Quality outside 1..100 is 82; the bytes show which quality was used.
  auto at = [&](int64_t q) {
    OptimizerOptions o = Box(120, 120);
    o.quality = q;
    return OptimizeBuffer(in, "", o)->bytes;
  };
  EXPECT_EQ(at(0), at(82));
  EXPECT_EQ(at(101), at(82));
  EXPECT_EQ(at(-5), at(82));
  // Shows that the quality does reach the encoder; without this the three equalities above would
  // hold even if it were ignored.
  EXPECT_NE(at(95), at(82));
  EXPECT_GT(at(95).size(), at(82).size());
}

TEST(OptimizeBuffer, OddJPEGsDecode) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<uint8_t> want;  // the colour of the middle pixel
  };
  const Case cases[] = {
      {"grey", MakeJPEG(Solid(40, 30, 1, {128})), {128, 128, 128}},
      // Adobe CMYK stores inverted inks: this is pure red (c=0, m=y=1, k=0).
      {"cmyk", MakeJPEG(Solid(40, 30, 4, {255, 0, 0, 255}), {.cmyk = true}), {255, 0, 0}},
      {"progressive", MakeJPEG(Solid(40, 30, 3, {0, 0, 255}), {.progressive = true}), {0, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<OptimizedBuffer> out = OptimizeBuffer(c.bytes, "", OptimizerOptions{});
    ASSERT_OK(out);
    const Decoded d = DecodeForTest(out->bytes);
    ASSERT_EQ(d.width, 40);
    // Row 15, column 20 of a 40-pixel row, four bytes to a pixel: (15 x 40 + 20) x 4 = 2480.
    const uint8_t* px = &d.rgba[(15 * 40 + 20) * 4];
    // JPEG is lossy and converts colours, so each channel may be off by up to 6.
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(px[ch], c.want[ch], 6) << "channel " << ch;
  }
}

TEST(OptimizeBuffer, ExifOrientationIsAppliedBeforeScaling) {
  // 40×30, top-left quarter red, the rest blue; the eight orientations put
  // the red corner where a viewer shows it.
  testing::Pixels p = Solid(40, 30, 3, {0, 0, 255});
  // Paints the quarter by setting red and clearing blue; green is already 0 from the fill.
  for (int y = 0; y < 15; ++y)
    for (int x = 0; x < 20; ++x) {
      uint8_t* px = p.At(x, y);
      px[0] = 255;
      px[2] = 0;
    }
  struct Case {
    int orientation;
    int w, h;
    int red_x, red_y;  // a point inside the red corner after turning
  };
  // Orientations 5 to 8 swap the sides. Orientation 6 turns the image a quarter clockwise, so the
  // red corner moves to the top right of a 30 x 40 image, where (24, 5) lies inside it.
  const Case cases[] = {
      {1, 40, 30, 5, 5}, {2, 40, 30, 34, 5}, {3, 40, 30, 34, 24}, {4, 40, 30, 5, 24},
      {5, 30, 40, 5, 5}, {6, 30, 40, 24, 5}, {7, 30, 40, 24, 34}, {8, 30, 40, 5, 34},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const std::string in = MakeJPEG(p, {.quality = 95, .orientation = c.orientation});
    // No box, so turning is the only change to the geometry and the sample points stay exact.
    Result<OptimizedBuffer> out = OptimizeBuffer(in, "", Box(0, 0));
    ASSERT_OK(out);
    // The reported original size is the upright one, not the one stored in the JPEG header.
    EXPECT_EQ(out->result.original_width, c.w);
    EXPECT_EQ(out->result.original_height, c.h);
    const Decoded d = DecodeForTest(out->bytes);
    ASSERT_EQ(d.width, c.w);
    // High red together with low blue identifies the red quarter; the wide margins allow for JPEG
    // loss.
    EXPECT_GT(d.rgba[(c.red_y * d.width + c.red_x) * 4], 200);
    EXPECT_LT(d.rgba[(c.red_y * d.width + c.red_x) * 4 + 2], 60);
  }
  // Scaling sees the upright size: 4000×3000 on its side fits as 900×1200.
  const std::string side = MakeJPEG(Solid(400, 300, 3, {9, 9, 9}), {.orientation = 6});
  Result<OptimizedBuffer> out = OptimizeBuffer(side, "", Box(120, 120));
  ASSERT_OK(out);
  EXPECT_EQ(out->result.original_width, 300);
  EXPECT_EQ(out->result.final_width, 90);
  EXPECT_EQ(out->result.final_height, 120);
}

TEST(OptimizeBuffer, ScaledPNGStaysPNGWithAlpha) {
  const std::string in = MakePNG(Gradient(300, 200, 4));
  Result<OptimizedBuffer> out = OptimizeBuffer(in, "", Box(120, 120));
  ASSERT_OK(out);
  EXPECT_TRUE(out->png);
  const Decoded d = DecodeForTest(out->bytes);
  EXPECT_EQ(d.width, 120);
  EXPECT_EQ(d.height, 80);
  EXPECT_EQ(d.png_color_type, 6);  // RGBA
  // Straight alpha again: a half-transparent gradient keeps its colour.
  const uint8_t* px = &d.rgba[(40 * 120 + 60) * 4];
  // If premultiplied values were written as they are, red would come out near 128 x 155 / 255 =
  // 78.
  EXPECT_NEAR(px[0], 128, 3);
  EXPECT_NEAR(px[3], 155, 3);
  // Every pixel opaque: RGB.
  Result<OptimizedBuffer> opaque =
      OptimizeBuffer(MakePNG(Gradient(300, 200, 3)), "", Box(120, 120));
  ASSERT_OK(opaque);
  // Colour type 2 is RGB, so an alpha channel that carries nothing is dropped.
  EXPECT_EQ(DecodeForTest(opaque->bytes).png_color_type, 2);
}

TEST(OptimizeBuffer, UnscaledPNGIsCopiedWithoutLoss) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // All are smaller than the default box, so none is scaled; they differ in colour type, depth and
  // interlacing, which an unscaled copy must carry over.
  const Case cases[] = {
      {"16-bit RGBA", MakePNG(Gradient(30, 20, 4), {.bit_depth = 16})},
      {"16-bit grey", MakePNG(Solid(30, 20, 1, {77}), {.bit_depth = 16})},
      {"grey",
       MakePNG(Gradient(30, 20, 3).channels == 3 ? Solid(30, 20, 1, {5}) : Solid(1, 1, 1, {0}))},
      {"palette with alpha", MakePNG(Solid(30, 20, 4, {10, 200, 30, 128}), {.palette = true})},
      {"interlaced", MakePNG(Gradient(30, 20, 3), {.interlaced = true})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<OptimizedBuffer> out = OptimizeBuffer(c.bytes, "", OptimizerOptions{});
    ASSERT_OK(out);
    EXPECT_TRUE(out->png);
    const Decoded before = DecodeForTest(c.bytes), after = DecodeForTest(out->bytes);
    EXPECT_EQ(after.png_color_type, before.png_color_type);
    EXPECT_EQ(after.png_bit_depth, before.png_bit_depth);
    // Compares the samples at 16 bits, because an 8-bit comparison would miss a loss in the lower
    // half.
    EXPECT_EQ(after.rgba16, before.rgba16);
    EXPECT_EQ(out->result.final_width, 30);
  }
}

TEST(OptimizeBuffer, GIFBecomesAJPEGOfItsFirstFrame) {
  // A 6×4 red frame at (3, 2) on a 20×10 screen, then a blue full frame.
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced);
    const std::string in = MakeGIF(20, 10, 3, 2, Solid(6, 4, 3, {255, 0, 0}), false, interlaced);
    Result<OptimizedBuffer> out = OptimizeBuffer(in, "a.gif", OptimizerOptions{});
    ASSERT_OK(out);
    EXPECT_FALSE(out->png);
    EXPECT_EQ(out->result.original_width, 6);  // the frame, not the screen
    EXPECT_EQ(out->result.original_height, 4);
    const Decoded d = DecodeForTest(out->bytes);
    ASSERT_EQ(d.width, 6);
    // Pixel (3, 2) of the 6 x 4 frame. Blue here would mean that the second frame had been used or
    // drawn over the first.
    EXPECT_GT(d.rgba[(2 * 6 + 3) * 4], 200);
    EXPECT_LT(d.rgba[(2 * 6 + 3) * 4 + 2], 60);
  }
  // The transparent index comes out black.
  const std::string clear = MakeGIF(8, 8, 0, 0, Solid(8, 8, 3, {0, 0, 0}), true);
  Result<OptimizedBuffer> out = OptimizeBuffer(clear, "", OptimizerOptions{});
  ASSERT_OK(out);
  EXPECT_LT(DecodeForTest(out->bytes).rgba[0], 8);
}

// The size has to be checked on the header alone, before memory for the pixels is claimed.
TEST(OptimizeBuffer, BombsAreRefusedFromTheirHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  const Case cases[] = {
      {"png 100000x100000", testing::PNGDeclaring(100000, 100000), "(100000x100000)"},
      {"png 20000x20000 (too many pixels)", testing::PNGDeclaring(20000, 20000), "(20000x20000)"},
      {"gif frame 40000x40000", testing::GIFWithFrame(40000, 40000), "(40000x40000)"},
      {"jpeg 60000x60000", testing::JPEGDeclaring(60000, 60000), "(60000x60000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Proves that the inputs hold no real pixel data, so the refusal can only rest on the declared
    // size.
    EXPECT_LT(c.bytes.size(), 1000u);
    Result<OptimizedBuffer> out = OptimizeBuffer(c.bytes, "", OptimizerOptions{});
    ASSERT_FALSE(out.ok());
    // The message repeats the declared dimensions, so a match also shows that they were read
    // correctly.
    EXPECT_EQ(out.error().message(), std::string("decode image failed: image too large ") + c.want);
  }
}

// A progressive JPEG whose last scan is repeated: each copy costs a pass
// over every coefficient, so the count of scans is bounded.
std::string JPEGWithScans(int copies) {
  const std::string base = MakeJPEG(Gradient(64, 64, 3), {.progressive = true});
  // Searching from the back finds the last scan header; together with the end marker below it
  // bounds the piece to repeat.
  const size_t last_sos = base.rfind("\xff\xda");
  const size_t eoi = base.rfind("\xff\xd9");
  // Leaves the end marker off so that further scans can follow; it is put back on return. With 0
  // copies the result is the original file.
  std::string out = base.substr(0, eoi);
  const std::string scan = base.substr(last_sos, eoi - last_sos);
  for (int i = 0; i < copies; ++i) out += scan;
  return out + "\xff\xd9";
}

TEST(OptimizeBuffer, ProgressiveScansAreBounded) {
  // The scans of the base file plus 100 stay well under the limit, so ordinary progressive files
  // are not affected. The 1100 copies below exceed it whatever the base contributes.
  EXPECT_OK(OptimizeBuffer(JPEGWithScans(100), "", OptimizerOptions{}));
  Result<OptimizedBuffer> out = OptimizeBuffer(JPEGWithScans(1100), "", OptimizerOptions{});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "decode image failed: jpeg: more than 1000 scans");
}

TEST(OptimizeBuffer, BrokenInputsFailToDecode) {
  const std::string png = MakePNG(Gradient(30, 20, 3));
  struct Case {
    const char* name;
    std::string bytes;
    const char* prefix;
  };
  // Without a known signature the format check refuses the input; with one, the matching decoder
  // does, and the prefix names it. The rest of the message is not compared.
  const Case cases[] = {
      {"text", "hello, not an image", "decode image failed: image: unknown format"},
      {"empty", "", "decode image failed: image: unknown format"},
      {"truncated png", png.substr(0, png.size() / 2), "decode image failed: png: "},
      {"jpeg header only", std::string("\xff\xd8\xff\xd9", 4), "decode image failed: jpeg: "},
      {"gif header only", "GIF89a", "decode image failed: gif: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<OptimizedBuffer> out = OptimizeBuffer(c.bytes, "", OptimizerOptions{});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message().rfind(c.prefix, 0), 0u) << out.error().message();
  }
}

// Cut and damaged files walk every error path of the three decoders (the
// jumps out of libjpeg and libpng among them); none may crash or leak.
TEST(OptimizeBuffer, CutAndDamagedFilesFailCleanly) {
  // Chosen to reach different code in each decoder: progressive and turned, CMYK, 16-bit
  // interlaced, palette with alpha, and an interlaced GIF with a transparent index.
  const std::string sources[] = {
      MakeJPEG(Gradient(40, 30, 3), {.progressive = true, .orientation = 6}),
      MakeJPEG(Solid(16, 16, 4, {0, 0, 0, 0}), {.cmyk = true}),
      MakePNG(Gradient(40, 30, 4), {.bit_depth = 16, .interlaced = true}),
      MakePNG(Solid(40, 30, 4, {1, 2, 3, 4}), {.palette = true}),
      MakeGIF(20, 10, 3, 2, Solid(6, 4, 3, {255, 0, 0}), true, true),
  };
  OptimizerOptions scaled;
  // A tiny box sends whatever still decodes through the scaling step as well.
  scaled.max_width = 10;
  for (const std::string& src : sources) {
    // The step grows with the file, so there are at most 97 positions for each source: 1000 bytes
    // give a step of 11 and 91 positions.
    for (size_t cut = 0; cut < src.size(); cut += 1 + src.size() / 97) {
      for (const OptimizerOptions& o : {OptimizerOptions{}, scaled}) {
        Result<OptimizedBuffer> r = OptimizeBuffer(src.substr(0, cut), "", o);
        // Some cut or altered files may still decode, so success is accepted and only the form of
        // an error is checked.
        if (!r.ok()) {
          EXPECT_EQ(r.error().message().rfind("decode image failed: ", 0), 0u);
        }
        std::string flipped = src;
        // XOR with a non-zero value always changes the byte, so no round repeats the intact file.
        flipped[cut] = static_cast<char>(flipped[cut] ^ 0x5A);
        Result<OptimizedBuffer> f = OptimizeBuffer(flipped, "", o);
        if (!f.ok()) {
          EXPECT_EQ(f.error().message().rfind("decode image failed: ", 0), 0u);
        }
      }
    }
  }
}

// The JSON is compared as text, which fixes the order and spelling of the keys as well as the
// values.
TEST(OptimizerRecords, JSONKeysInFieldOrder) {
  OptimizeResult r;
  r.original_size = 1000;
  r.optimized_size = 875;
  r.saved_bytes = 125;
  r.saved_percent = 12.5;
  r.original_width = 4;
  r.original_height = 3;
  r.final_width = 4;
  r.final_height = 3;
  r.duration_ms = 7;
  // There is no skip_reason key here, because the run was not skipped and no reason is set.
  EXPECT_EQ(json::MarshalOrdered(ToJSON(r)),
            R"({"original_size":1000,"optimized_size":875,"saved_bytes":125,"saved_percent":12.5,)"
            R"("original_width":4,"original_height":3,"final_width":4,"final_height":3,)"
            R"("skipped":false,"duration_ms":7})");
  r.skipped = true;
  r.skip_reason = "why";
  // A whole number has to print as 0, without a decimal point.
  r.saved_percent = 0;
  // The fields are filled by position, the last three being the preview, the saved address and the
  // overwritten flag. The empty address is still written out, unlike an empty skip_reason.
  URLOptimizeResult u{r, "data:image/png;base64,AA==", "", true};
  EXPECT_EQ(
      json::MarshalOrdered(ToJSON(u)),
      R"({"original_size":1000,"optimized_size":875,"saved_bytes":125,"saved_percent":0,)"
      R"("original_width":4,"original_height":3,"final_width":4,"final_height":3,)"
      R"("skipped":true,"skip_reason":"why","duration_ms":7,)"
      R"("preview_data_url":"data:image/png;base64,AA==","saved_url":"","overwritten":true})");
  // An empty summary must give `[]` for its candidates and not null, so a reader can loop over it
  // without a check.
  EXPECT_EQ(
      json::MarshalOrdered(ToJSON(ScanSummary{})),
      R"({"total_images":0,"oversized_images":0,"total_bytes":0,"estimated_save_bytes":0,"candidates":[]})");
  EXPECT_EQ(json::MarshalOrdered(ToJSON(URLInspectResult{"u", 1, 2, 3, "gif", "p"})),
            R"({"url":"u","width":1,"height":2,"file_size":3,"format":"gif","preview_url":"p"})");
}

}  // namespace
}  // namespace nabix::media
