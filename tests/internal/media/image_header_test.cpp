// The header readers against files ImageMagick writes, and against those
// files altered in the ways a reader must notice.
#include "internal/media/image_header.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

namespace nabix::media {

// GoogleTest finds this by argument-dependent lookup, so it stays outside the unnamed namespace,
// where that lookup would not see it.
void PrintTo(const ImageSize& s, std::ostream* os) { *os << ToString(s); }

namespace {

using testsupport::RunCommand;

// Looks for the name in the output, because a different program may also be called convert.
bool HaveImageMagick() {
  std::optional<std::string> v = RunCommand("convert -version 2>/dev/null");
  return v && v->find("ImageMagick") != std::string::npos;
}

// A file that cannot be opened gives an empty string, so tests check the result before using fixed
// offsets.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// next read.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class ImageHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
  }

  // Runs `convert <args> <format><dir>/<name>` and returns the file's
  // path; `format` ("png8:") picks a form of the type the name gives.
  std::string Make(const std::string& name, const std::string& args,
                   const std::string& format = "") {
    const std::string path = dir_.File(name);
    // A failed convert marks the test but does not stop it; the path comes back either way. args
    // is left unquoted so the shell splits it into options.
    EXPECT_TRUE(RunCommand("convert " + args + " '" + format + path + "' >/dev/null 2>&1")) << args;
    return path;
  }
  // What identify says the first frame measures.
  static ImageSize Identify(const std::string& path) {
    // The [0] limits the answer to the first frame. With no output the size keeps its default,
    // which callers must rule out.
    std::optional<std::string> out = RunCommand("identify -format '%w %h\\n' '" + path + "'[0]");
    ImageSize s;
    if (out) std::sscanf(out->c_str(), "%ld %ld", &s.width, &s.height);
    return s;
  }

  testsupport::TempDir dir_;
};

// The expected size comes from identify rather than from args, and the path and in-memory readers
// must both agree with it.
TEST_F(ImageHeaderTest, ReadsTheSizeOfEveryKindItUnderstands) {
  struct Case {
    std::string name;
    std::string args;
    std::string format = "";
  };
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
    // ImageSize{} is also what the readers return on failure, so without this check two failures
    // would compare equal.
    ASSERT_GT(expected.width, 0) << c.name;
    EXPECT_EQ(InspectImage(path), expected) << c.name;
    EXPECT_EQ(InspectImageData(ReadAll(path)), expected) << c.name;
  }
}

TEST_F(ImageHeaderTest, OtherFormatsAndUnreadableFilesAreZero) {
  const std::vector<std::string> others = {
      Make("picture.bmp", "-size 30x20 xc:red"),
      Make("picture.webp", "-size 30x20 xc:red"),
      Make("picture.tiff", "-size 30x20 xc:red"),
  };
  for (const std::string& path : others) EXPECT_EQ(InspectImage(path), ImageSize{}) << path;
  EXPECT_EQ(InspectImage(dir_.File("missing.png")), ImageSize{});
  EXPECT_EQ(InspectImage(dir_.path().string()), ImageSize{});  // a folder
  EXPECT_EQ(InspectImageData(""), ImageSize{});
  EXPECT_EQ(InspectImageData("hello, world"), ImageSize{});
}

// A JPEG's frame header may follow megabytes of metadata: every segment is
// passed over by its length.
TEST_F(ImageHeaderTest, JPEGFrameHeaderAfterLongSegmentsIsFound) {
  const std::string jpeg = ReadAll(Make("photo.jpg", "-size 800x600 xc:green"));
  ASSERT_GT(jpeg.size(), 4u);
  std::string big = jpeg.substr(0, 2);
  for (int i = 0; i < 40; ++i) {  // 40 full APP1 segments, about 2.6 MB
    // The length 0xffff counts its own two bytes, leaving 65533 of payload. Each segment takes
    // 65537 bytes with its marker, so the frame header lies beyond 2,621,480 bytes.
    big += "\xff\xe1\xff\xff";
    big += std::string(0xffff - 2, static_cast<char>(i));
  }
  big += "\xff\xff\xff";  // fill bytes before the next marker
  big += "\xff\xfe";      // a comment
  // Length 5 is two bytes of length and three of text. The literal is split because a, b and c are
  // hex digits that would extend \x05, and the explicit count keeps the leading zero byte.
  big += std::string(
      "\x00\x05"
      "abc",
      5);
  big += jpeg.substr(2);
  const std::string path = dir_.File("long.jpg");
  WriteAll(path, big);
  EXPECT_EQ(InspectImage(path), (ImageSize{800, 600}));
  EXPECT_EQ(InspectImageData(big), (ImageSize{800, 600}));
}

// The position of the first frame header (FF C0/C1/C2) in a JPEG.
size_t FrameHeader(const std::string& jpeg) {
  // Starts after SOI and searches for the byte pair without following segment lengths, so it suits
  // files whose earlier segments do not contain that pair.
  for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
    const unsigned char m = static_cast<unsigned char>(jpeg[i + 1]);
    if (jpeg[i] == '\xff' && (m == 0xc0 || m == 0xc1 || m == 0xc2)) return i;
  }
  return std::string::npos;
}

TEST_F(ImageHeaderTest, AlteredJPEGsAreRefused) {
  const std::string jpeg = ReadAll(Make("base.jpg", "-size 50x40 xc:red"));
  const size_t sof = FrameHeader(jpeg);
  ASSERT_NE(sof, std::string::npos);
  ASSERT_EQ(InspectImageData(jpeg), (ImageSize{50, 40}));

  struct Case {
    std::string what;
    std::string bytes;
  };
  auto patched = [&](size_t at, char value) {
    std::string copy = jpeg;
    copy[at] = value;
    return copy;
  };
  // Each row makes one alteration to a file just shown to be readable. From sof, the marker code
  // is at 1, precision at 4 and component count at 9; a three-component frame has length 8 + 3 × 3
  // = 17, which a count of 2 contradicts. Inserted segments go right after the two SOI bytes.
  const std::vector<Case> cases = {
      {"lossless frame (SOF3)", patched(sof + 1, '\xc3')},
      {"arithmetic frame (SOF9)", patched(sof + 1, '\xc9')},
      {"12-bit precision", patched(sof + 4, 12)},
      {"component count unlike the length", patched(sof + 9, 2)},
      {"no SOI", patched(1, '\xd9')},
      {"cut before the frame header", jpeg.substr(0, sof)},
      {"cut inside the frame header", jpeg.substr(0, sof + 8)},
      {"end of image first", jpeg.substr(0, 2) + "\xff\xd9" + jpeg.substr(2)},
      {"scan before the frame",
       jpeg.substr(0, 2) + std::string("\xff\xda\x00\x02", 4) + jpeg.substr(2)},
      {"unknown marker", jpeg.substr(0, 2) + std::string("\xff\x02\x00\x02", 4) + jpeg.substr(2)},
      {"short segment length",
       jpeg.substr(0, 2) + std::string("\xff\xe1\x00\x01", 4) + jpeg.substr(2)},
      {"restart interval of the wrong length",
       jpeg.substr(0, 2) + std::string("\xff\xdd\x00\x03\x00", 5) + jpeg.substr(2)},
  };
  for (const Case& c : cases) EXPECT_EQ(InspectImageData(c.bytes), ImageSize{}) << c.what;
}

TEST_F(ImageHeaderTest, AlteredPNGsAndGIFsAreRefused) {
  const std::string png = ReadAll(Make("base.png", "-size 70x60 plasma:"));
  const std::string palette = ReadAll(Make("pal.png", "-size 70x60 plasma: -colors 16", "png8:"));
  const std::string gif = ReadAll(Make("base.gif", "-size 70x60 xc:red"));
  ASSERT_EQ(InspectImageData(png), (ImageSize{70, 60}));
  ASSERT_EQ(InspectImageData(palette), (ImageSize{70, 60}));
  ASSERT_EQ(InspectImageData(gif), (ImageSize{70, 60}));
  const size_t plte = palette.find("PLTE");
  ASSERT_NE(plte, std::string::npos);
  // Byte 25 is IHDR's colour type, after 8 bytes of signature, 4 of length, 4 of type, 8 of size
  // and 1 of depth.
  ASSERT_EQ(static_cast<unsigned char>(palette[25]), 3u) << "not a palette image";

  auto patched = [](std::string bytes, size_t at, char value) {
    bytes[at] = value;
    return bytes;
  };
  struct Case {
    std::string what;
    std::string bytes;
  };
  // In the PNG the IHDR type starts at 12, the width's low byte is at 19 and the CRC starts at 29.
  // XOR with 1 changes whatever byte it meets, here turning width 70 into 71. plte - 4 is where
  // the palette chunk's length field starts, so the cut drops the whole chunk. The GIF cut keeps
  // the 13 header bytes and two of the table.
  const std::vector<Case> cases = {
      {"IHDR CRC wrong", patched(png, 29, png[29] ^ 1)},
      {"width changed without its CRC", patched(png, 19, png[19] ^ 1)},
      {"signature altered", patched(png, 4, 'X')},
      {"first chunk not IHDR", patched(png, 12, 'J')},
      {"cut inside IHDR", png.substr(0, 20)},
      {"palette image without its palette", palette.substr(0, plte - 4)},
      {"palette CRC wrong", patched(palette, plte + 4, palette[plte + 4] ^ 1)},
      {"GIF version unknown", patched(gif, 4, '8')},
      {"GIF colour table cut short", gif.substr(0, 15)},
  };
  for (const Case& c : cases) EXPECT_EQ(InspectImageData(c.bytes), ImageSize{}) << c.what;
}

}  // namespace
}  // namespace nabix::media
