// Image dimensions read from a file's header alone, without decoding any
// pixel: PNG (the IHDR chunk), GIF (the logical screen) and JPEG (the
// markers up to the first frame header). Namespace nabix::media.
//
// Each reader accepts what a strict decoder would start decoding, and
// answers 0 x 0 for anything else:
//   - PNG: the 8-byte signature, then IHDR as the first chunk, 13 bytes
//     long with a correct CRC, both sides above 0 and below 2^31, and a
//     valid combination of bit depth and colour type, compression 0,
//     filter 0, interlace 0 or 1. A palette image (colour type 3) also
//     needs a valid PLTE chunk (a multiple of 3 bytes, 1 to 256 entries, at
//     most 2^depth) before its first IDAT; the chunks before it must have
//     correct CRCs.
//   - GIF: "GIF87a" or "GIF89a", the logical screen's width and height
//     (little-endian), and the whole global colour table when the screen
//     says there is one.
//   - JPEG: the SOI marker, then marker by marker (fill bytes, stray bytes
//     before a marker, "FF 00" and RST markers skipped; DHT, DQT, DRI,
//     APPn and COM segments skipped by their length, however long) up to a
//     baseline, extended or progressive frame header (SOF0, SOF1, SOF2)
//     with 8-bit precision and 1, 3 or 4 components. Any other frame type,
//     a scan or the end before a frame header, or an unknown marker gives
//     0 x 0.
// Other formats (BMP, WebP, ...) give 0 x 0.
//
// Pure functions, safe on any thread; InspectImage only reads the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nabix::media {

struct ImageSize {
  int64_t width = 0;
  int64_t height = 0;

  bool operator==(const ImageSize&) const = default;
};

// "<width>x<height>", for messages.
inline std::string ToString(const ImageSize& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// The dimensions of the image in the file at `path`; 0 x 0 when the file
// cannot be read or its header is not one of the above. Reads only as far
// as the header needs, skipping over long metadata segments.
ImageSize InspectImage(const std::string& path);

// The same for bytes in memory (the start of a file, or all of it).
ImageSize InspectImageData(std::string_view data);

}  // namespace nabix::media
