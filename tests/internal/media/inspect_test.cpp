// The header reader against files ImageMagick writes, and against those
// files altered in the ways a reader must notice.
#include "internal/media/optimizer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/internal/media/image_fixtures.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

namespace nabix::media {
namespace {

// What the reader found, as the media library keeps it: 0 x 0 on failure.
struct ImageSize {
  // The zero defaults double as the failure value, so a comparison with `ImageSize{}` asserts that
  // nothing was read.
  int64_t width = 0;
  int64_t height = 0;
  // Compares both fields at once, so one EXPECT_EQ covers width and height.
  bool operator==(const ImageSize&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ImageSize. A mismatch then prints as 321x123 instead of raw bytes.
void PrintTo(const ImageSize& s, std::ostream* os) { *os << s.width << "x" << s.height; }

// Folds a Result into a size and drops the error text; `info` is dereferenced only once ok()
// holds. Tests that care why a read failed must look at the Result itself, as ExpectRefused does.
ImageSize SizeOf(const Result<ImageInfo>& info) {
  return info.ok() ? ImageSize{info->width, info->height} : ImageSize{};
}
ImageSize InspectPath(const std::string& path) { return SizeOf(InspectImageFile(path)); }
ImageSize InspectData(std::string_view bytes) { return SizeOf(InspectImageBytes(bytes)); }

using testsupport::RunCommand;

// The output is searched for the name because some other program may also be called `convert`. A
// command that gives no output value counts as not installed.
bool HaveImageMagick() {
  std::optional<std::string> v = RunCommand("convert -version 2>/dev/null");
  return v && v->find("ImageMagick") != std::string::npos;
}

// Binary mode keeps newline bytes untouched. The stream is a temporary, so it is flushed and
// closed at the end of the statement, before a caller reads the path back.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gives each test its own folder and the two ImageMagick tools: Make writes a sample, and Identify
// supplies the expected size independently of the reader under test.
class InspectImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no test here has to repeat
    // the check.
    if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  }

  // Runs `convert <args> <format><dir>/<name>` and returns the file's
  // path; `format` ("png8:") picks a form of the type the name gives.
  std::string Make(const std::string& name, const std::string& args,
                   const std::string& format = "") {
    const std::string path = dir_.File(name);
    // The format prefix goes inside the quotes, directly before the path, where ImageMagick
    // expects it. A failed convert is recorded with EXPECT, so the path is still returned and the
    // test goes on to report more.
    EXPECT_TRUE(RunCommand("convert " + args + " '" + format + path + "' >/dev/null 2>&1")) << args;
    return path;
  }
  // What identify says the first frame measures.
  static ImageSize Identify(const std::string& path) {
    // The `[0]` limits identify to the first frame; without it a file of several frames would
    // print one line for each.
    std::optional<std::string> out = RunCommand("identify -format '%w %h\\n' '" + path + "'[0]");
    // Stays 0 x 0 if identify fails or prints no numbers, which callers must rule out before using
    // the result as an expected size.
    ImageSize s;
    if (out) std::sscanf(out->c_str(), "%ld %ld", &s.width, &s.height);
    return s;
  }

  // GoogleTest builds a new fixture object for every test, so file names may repeat between tests
  // without clashing.
  testsupport::TempDir dir_;
};

TEST_F(InspectImageTest, ReadsTheSizeOfEveryKindItUnderstands) {
  struct Case {
    std::string name;
    std::string args;
    // The default lets most rows leave the format out; only the palette PNGs need to force one.
    std::string format = "";
  };
  // The rows vary what changes a header's layout: one, three and four JPEG components, baseline
  // and progressive frames, and PNG colour types, depths and interlacing. Widths and heights
  // differ in every row, so swapped fields would show.
  const std::vector<Case> cases = {
      {"baseline.jpg", "-size 321x123 xc:red"},
      {"progressive.jpg", "-size 640x480 plasma: -interlace JPEG"},
      {"grey.jpg", "-size 17x3000 xc:gray -colorspace Gray"},
      {"cmyk.jpg", "-size 99x100 xc:blue -colorspace CMYK"},
      {"subsampled.jpg", "-size 301x199 plasma: -sampling-factor 2x2"},
      {"truecolour.png", "-size 300x200 plasma:"},
      {"palette.png", "-size 40x30 plasma: -colors 16", "png8:"},
      {"palette-small.png", "-size 5x7 xc:white -colors 2 -define png:bit-depth=1", "png8:"},
      {"sixteen.png", "-size 65x66 plasma: -depth 16"},
      {"alpha.png", "-size 12x34 xc:none"},
      {"interlaced.png", "-size 250x100 plasma: -interlace PNG"},
      {"screen.gif", "-size 64x48 xc:red"},
      {"plasma.gif", "-size 333x222 plasma:"},
  };
  for (const Case& c : cases) {
    const std::string path = Make(c.name, c.args, c.format);
    const ImageSize expected = Identify(path);
    // Without this, a failed identify would give 0 x 0 and agree with a reader that had also
    // failed.
    ASSERT_GT(expected.width, 0) << c.name;
    EXPECT_EQ(InspectPath(path), expected) << c.name;
    // The same file goes through the in-memory entry point, so both ways in have to agree with
    // identify.
    EXPECT_EQ(InspectData(media::testing::ReadBytes(path)), expected) << c.name;
  }
}

TEST_F(InspectImageTest, OtherFormatsAndUnreadableFilesAreZero) {
  // These are valid images, so the zeros come from the format alone. ImageMagick must be able to
  // write all three, since a failed convert fails the test.
  const std::vector<std::string> others = {
      Make("picture.bmp", "-size 30x20 xc:red"),
      Make("picture.webp", "-size 30x20 xc:red"),
      Make("picture.tiff", "-size 30x20 xc:red"),
  };
  for (const std::string& path : others) EXPECT_EQ(InspectPath(path), ImageSize{}) << path;
  EXPECT_EQ(InspectPath(dir_.File("missing.png")), ImageSize{});
  EXPECT_EQ(InspectPath(dir_.path().string()), ImageSize{});  // a folder
  EXPECT_EQ(InspectData(""), ImageSize{});
  // At twelve bytes this is longer than the PNG, JPEG and GIF signatures, so it is refused for its
  // content and not for being short.
  EXPECT_EQ(InspectData("hello, world"), ImageSize{});
}

// A JPEG's frame header may follow megabytes of metadata: every segment is
// passed over by its length.
TEST_F(InspectImageTest, JPEGFrameHeaderAfterLongSegmentsIsFound) {
  const std::string jpeg = media::testing::ReadBytes(Make("photo.jpg", "-size 800x600 xc:green"));
  ASSERT_GT(jpeg.size(), 4u);
  // Keeps the two SOI bytes; the long segments go between them and the rest of the original file.
  std::string big = jpeg.substr(0, 2);
  for (int i = 0; i < 40; ++i) {  // 40 full APP1 segments, about 2.6 MB
    // A segment length counts its own two bytes, so 0xffff is the largest possible and leaves
    // 65533 bytes of payload.
    big += "\xff\xe1\xff\xff";
    // The fill runs from 0 to 39 and so never contains 0xff, which might be taken for a marker by
    // a reader that searches instead of skipping.
    big += std::string(0xffff - 2, static_cast<char>(i));
  }
  big += "\xff\xff\xff";  // fill bytes before the next marker
  big += "\xff\xfe";      // a comment
  // The explicit length 5 is needed because the first byte is NUL. The literal is split so that
  // "abc" is not swallowed by the hex escape before it. The length field 5 is its own two bytes
  // plus three of text.
  big += std::string(
      "\x00\x05"
      "abc",
      5);
  big += jpeg.substr(2);
  const std::string path = dir_.File("long.jpg");
  WriteAll(path, big);
  EXPECT_EQ(InspectPath(path), (ImageSize{800, 600}));
  EXPECT_EQ(InspectData(big), (ImageSize{800, 600}));
}

// The position of the first frame header (FF C0/C1/C2) in a JPEG.
size_t FrameHeader(const std::string& jpeg) {
  // Starts after the two SOI bytes. The result points at the FF byte, so the marker is at +1, the
  // length at +2, the precision at +4, the height at +5, the width at +7 and the component count
  // at +9.
  for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
    const unsigned char m = static_cast<unsigned char>(jpeg[i + 1]);
    if (jpeg[i] == '\xff' && (m == 0xc0 || m == 0xc1 || m == 0xc2)) return i;
  }
  return std::string::npos;
}

// Each case is refused, for its own reason: the media library then keeps
// 0 x 0.
struct Refusal {
  std::string what;
  std::string bytes;
  // The whole error message, compared for equality, so rewording an error in the reader means
  // changing it here too.
  std::string reason;
};

// Checks the exact message as well as the failure, so a case cannot pass by being refused for some
// other defect. ASSERT_FALSE leaves this helper at the first accepted input, and the cases after
// it are not run.
void ExpectRefused(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    Result<ImageInfo> info = InspectImageBytes(c.bytes);
    ASSERT_FALSE(info.ok()) << c.what;
    EXPECT_EQ(info.error().message(), c.reason) << c.what;
    EXPECT_EQ(InspectData(c.bytes), ImageSize{}) << c.what;
  }
}

TEST_F(InspectImageTest, AlteredJPEGsAreRefused) {
  const std::string jpeg = media::testing::ReadBytes(Make("base.jpg", "-size 50x40 xc:red"));
  const size_t sof = FrameHeader(jpeg);
  ASSERT_NE(sof, std::string::npos);
  // The untouched file must be accepted first; only then does a refusal below prove anything about
  // the altered byte.
  ASSERT_EQ(InspectData(jpeg), (ImageSize{50, 40}));
  // The patches rely on three components of three bytes each: id at +10, sampling at +11, table at
  // +12, and the second id at +13.
  ASSERT_EQ(jpeg[sof + 9], 3) << "not a three-component JPEG";

  // Overwrites one byte in a copy, so the length and all other offsets stay valid and cases do not
  // affect each other.
  auto patched = [&](size_t at, char value) {
    std::string copy = jpeg;
    copy[at] = value;
    return copy;
  };
  // Puts the segment straight after SOI, so the reader meets it before any of the file's own
  // segments.
  auto inserted = [&](const std::string& segment) {
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
  };
  const std::string unknown = "unsupported JPEG feature: unknown marker";
  const std::string eof = "unexpected EOF";
  const std::string no_sof = "invalid JPEG format: missing SOF marker";
  const std::string ratio = "luma/chroma subsampling ratio";
  // Three components need a frame length of 8 + 3 x 3 = 17, so a count of 2, which needs 14,
  // contradicts it. The sampling byte holds two 4-bit factors: 0x01 makes the horizontal one 0 and
  // 0x31 makes it 3. Cutting at +8 leaves four of the fifteen header bytes. Inserted segments
  // containing NUL carry an explicit length so that they are not cut short.
  ExpectRefused({
      {"lossless frame (SOF3)", patched(sof + 1, '\xc3'), unknown},
      {"arithmetic frame (SOF9)", patched(sof + 1, '\xc9'), unknown},
      {"12-bit precision", patched(sof + 4, 12), "unsupported JPEG feature: precision"},
      {"component count unlike the length", patched(sof + 9, 2),
       "invalid JPEG format: SOF has wrong length"},
      {"repeated component id", patched(sof + 13, jpeg[sof + 10]),
       "invalid JPEG format: repeated component identifier"},
      {"quantisation table 4", patched(sof + 12, 4), "invalid JPEG format: bad Tq value"},
      {"sampling factor 0", patched(sof + 11, '\x01'), "invalid JPEG format: " + ratio},
      {"sampling factor 3", patched(sof + 11, '\x31'), "unsupported JPEG feature: " + ratio},
      {"no SOI", patched(1, '\xd9'), "image: unknown format"},
      {"cut before the frame header", jpeg.substr(0, sof), eof},
      {"cut inside the frame header", jpeg.substr(0, sof + 8), eof},
      {"end of image first", inserted("\xff\xd9"), no_sof},
      {"scan before the frame", inserted(std::string("\xff\xda\x00\x02", 4)), no_sof},
      {"unknown marker", inserted(std::string("\xff\x02\x00\x02", 4)),
       "invalid JPEG format: unknown marker"},
      {"arithmetic conditioning (DAC)", inserted(std::string("\xff\xcc\x00\x04\x00\x00", 6)),
       unknown},
      {"short segment length", inserted(std::string("\xff\xe1\x00\x01", 4)),
       "invalid JPEG format: short segment length"},
      {"restart interval of the wrong length", inserted(std::string("\xff\xdd\x00\x03\x00", 5)),
       "invalid JPEG format: DRI has wrong length"},
  });
}

// `png` with IHDR byte `at` (counted from the chunk's data) set to `value`
// and the CRC made right again, so only the field check can refuse it.
std::string WithIHDRByte(std::string png, size_t at, char value) {
  // IHDR data starts at 16, after the 8-byte signature, the 4-byte length and the 4-byte type.
  // `at` must stay below 13, the size of that data. The string is taken by value, so calls can be
  // nested to change several bytes.
  png[16 + at] = value;
  // A PNG checksum covers the chunk type and data but not the length: 4 + 13 = 17 bytes from
  // offset 12.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  // The checksum follows the data at 16 + 13 = 29, most significant byte first.
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return png;
}

TEST_F(InspectImageTest, AlteredPNGsAndGIFsAreRefused) {
  const std::string png = media::testing::ReadBytes(Make("base.png", "-size 70x60 plasma:"));
  const std::string palette =
      media::testing::ReadBytes(Make("pal.png", "-size 70x60 plasma: -colors 16", "png8:"));
  const std::string gif = media::testing::ReadBytes(Make("base.gif", "-size 70x60 xc:red"));
  ASSERT_EQ(InspectData(png), (ImageSize{70, 60}));
  ASSERT_EQ(InspectData(palette), (ImageSize{70, 60}));
  ASSERT_EQ(InspectData(gif), (ImageSize{70, 60}));
  // Byte 12 is the interlace method, already 0 in this file, so only the recomputed checksum is
  // being tried. A wrong one would make every later IHDR case fail as a checksum error.
  ASSERT_EQ(InspectData(WithIHDRByte(png, 12, 0)), (ImageSize{70, 60}));  // the CRC helper
  const size_t plte = palette.find("PLTE");
  ASSERT_NE(plte, std::string::npos);
  // Offset 25 is IHDR byte 9, the colour type, where 3 means palette.
  ASSERT_EQ(static_cast<unsigned char>(palette[25]), 3u) << "not a palette image";
  // The length is the four bytes before the chunk type. The low two are enough, as a palette has
  // at most 256 x 3 = 768 bytes. With 48 bytes of palette, the removal below drops 4 + 4 + 48 + 4
  // = 60 bytes: length, type, data and checksum.
  const size_t plte_length = (static_cast<unsigned char>(palette[plte - 2]) << 8) |
                             static_cast<unsigned char>(palette[plte - 1]);
  // Without the palette chunk the next one (tRNS or IDAT) comes too soon.
  const std::string palette_removed =
      palette.substr(0, plte - 4) + palette.substr(plte + 4 + plte_length + 4);

  // Unlike WithIHDRByte this leaves the checksum alone, which is the point of the checksum cases.
  auto patched = [](std::string bytes, size_t at, char value) {
    bytes[at] = value;
    return bytes;
  };
  const std::string checksum = "png: invalid format: invalid checksum";
  const std::string order = "png: invalid format: chunk out of order";
  const std::string eof = "unexpected EOF";
  // Width 70 fits in the lowest byte, so clearing bytes 2 and 3 makes it 0. Height byte 4 set to
  // 0x80 sets the top bit, giving a value beyond 31 bits. With 0x7f on top, both sides remain
  // positive, so the message concerns them together. Depth 2 allows 4 palette entries, fewer than
  // this palette holds. The GIF cut at 15 keeps the 13 bytes of signature and screen descriptor
  // and two bytes of colour table.
  ExpectRefused({
      {"IHDR CRC wrong", patched(png, 29, png[29] ^ 1), checksum},
      {"width changed without its CRC", patched(png, 19, png[19] ^ 1), checksum},
      {"signature altered", patched(png, 4, 'X'), "image: unknown format"},
      {"first chunk not IHDR", patched(png, 12, 'J'), order},
      {"IHDR of 12 bytes", patched(png, 11, 12), "png: invalid format: bad IHDR length"},
      {"cut inside IHDR", png.substr(0, 20), eof},
      {"width 0", WithIHDRByte(WithIHDRByte(png, 2, 0), 3, 0),
       "png: invalid format: non-positive dimension"},
      {"height 2^31", WithIHDRByte(png, 4, '\x80'), "png: invalid format: non-positive dimension"},
      {"too many pixels to count", WithIHDRByte(WithIHDRByte(png, 0, '\x7f'), 4, '\x7f'),
       "png: unsupported feature: dimension overflow"},
      {"colour type 5", WithIHDRByte(png, 9, 5),
       "png: unsupported feature: bit depth " +
           std::to_string(static_cast<unsigned char>(png[24])) + ", color type 5"},
      {"16-bit palette", WithIHDRByte(palette, 8, 16),
       "png: unsupported feature: bit depth 16, color type 3"},
      {"compression 1", WithIHDRByte(png, 10, 1), "png: unsupported feature: compression method"},
      {"filter 1", WithIHDRByte(png, 11, 1), "png: unsupported feature: filter method"},
      {"interlace 2", WithIHDRByte(png, 12, 2), "png: invalid format: invalid interlace method"},
      {"palette image cut before its palette", palette.substr(0, plte - 4), eof},
      {"palette image without its palette", palette_removed, order},
      {"palette length not a multiple of 3", patched(palette, plte - 1, palette[plte - 1] - 1),
       "png: invalid format: bad PLTE length"},
      {"more palette entries than the depth allows", WithIHDRByte(palette, 8, 2),
       "png: invalid format: bad PLTE length"},
      {"palette CRC wrong", patched(palette, plte + 4, palette[plte + 4] ^ 1), checksum},
      {"GIF version unknown", patched(gif, 4, '8'), "image: unknown format"},
      {"GIF colour table cut short", gif.substr(0, 15), eof},
  });
}

}  // namespace
}  // namespace nabix::media
