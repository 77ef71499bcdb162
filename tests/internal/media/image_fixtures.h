// Small images made in the test with the codec libraries themselves, and
// hand-made headers for hostile inputs. Nothing binary is kept on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nabix::media::testing {

// The whole file, or "" when it cannot be read.
std::string ReadBytes(const std::filesystem::path& path);

// Pixels for the writers: `channels` samples per pixel, row by row.
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 3;  // 1 grey, 3 RGB, 4 RGBA or CMYK
  std::vector<uint8_t> data;
  uint8_t* At(int x, int y) { return &data[(static_cast<size_t>(y) * width + x) * channels]; }
};

// A smooth colour gradient, channels 3 or 4 (alpha falls off to the right).
Pixels Gradient(int width, int height, int channels);
Pixels Solid(int width, int height, int channels, std::vector<uint8_t> value);

struct JPEGOptions {
  int quality = 90;
  bool progressive = false;
  bool cmyk = false;        // channels 4, Adobe-inverted inks
  int orientation = 0;      // EXIF orientation; 0 writes no EXIF
  size_t app2_padding = 0;  // bytes of APP2 segments before the frame
};
std::string MakeJPEG(const Pixels& p, const JPEGOptions& o = {});

struct PNGOptions {
  int bit_depth = 8;  // 8 or 16 (the samples are scaled up by 257)
  bool interlaced = false;
  bool palette = false;  // 8-bit RGB(A) pixels given; written as indices
};
std::string MakePNG(const Pixels& p, const PNGOptions& o = {});

// A GIF of a `screen_w`×`screen_h` screen whose first frame is `first` at
// (left, top); a second full-screen frame of another colour follows.
// Index 0 of the palette is transparent when `transparent` is set.
std::string MakeGIF(int screen_w, int screen_h, int left, int top, const Pixels& first,
                    bool transparent, bool interlaced = false);

// Headers that declare huge images with a few bytes of body.
std::string PNGDeclaring(uint32_t width, uint32_t height);
std::string GIFWithFrame(int frame_w, int frame_h);
std::string JPEGDeclaring(int width, int height);  // a real small JPEG, SOF patched

// An APP1 segment (marker and length included) holding an Exif block whose
// one IFD entry is `orientation`, in a little- or big-endian TIFF.
std::string ExifSegment(int orientation, bool big_endian = false);
// `jpeg` with `segment` put right after SOI, or after the frame header
// (SOF0..SOF2) when `after_frame`.
std::string SpliceSegment(const std::string& jpeg, const std::string& segment,
                          bool after_frame = false);

// Decoded back for checks: 8-bit RGBA of a PNG or JPEG, plus what the PNG's
// header said.
struct Decoded {
  int width = 0;
  int height = 0;
  int png_color_type = -1;
  int png_bit_depth = 0;
  std::vector<uint8_t> rgba;     // 8-bit, straight alpha
  std::vector<uint16_t> rgba16;  // PNG only: 16-bit straight
};
Decoded DecodeForTest(const std::string& bytes);

}  // namespace nabix::media::testing
