// The image codecs of the optimiser, kept behind plain types so that no
// codec header leaves this package. Every decoder checks the size the
// header declares (CheckSize) before it allocates pixels. Pure functions,
// safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/media/optimizer.h"
#include "internal/platform/errors/errors.h"

namespace nabix::media::codecs {

enum class Format { kUnknown, kJPEG, kPNG, kGIF };

// The format the leading bytes announce.
Format Sniff(std::string_view bytes);

// "image too large (WxH)" beyond kMaxSide on a side or kMaxPixels in all.
Error CheckSize(int64_t width, int64_t height);

// The EXIF orientation (1..8) in the payload of a JPEG APP1 segment; 1 when
// the payload is no Exif block or holds no readable orientation. Of several
// APP1 segments, the first whose orientation is not 1 counts.
int ExifOrientation(std::string_view app1);

// 8-bit RGBA, opaque, EXIF orientation applied. When the upright full size
// must shrink to fit `max_width` × `max_height`, the image is decoded at
// the smallest DCT scale (eighths) that still covers the target size.
struct DecodedJPEG {
  Image image;
  int full_width = 0;  // upright, before any DCT scaling
  int full_height = 0;
};
// `storage` is reused for the pixels when it is large enough (its bytes
// are overwritten).
Result<DecodedJPEG> DecodeJPEG(std::string_view bytes, int64_t max_width, int64_t max_height,
                               std::vector<uint8_t> storage = {});
// 8- or 16-bit RGBA with straight alpha; palettes and transparency expanded.
Result<Image> DecodePNG(std::string_view bytes);
// The first frame's rectangle, 8-bit RGBA; the transparent index is 0,0,0,0.
Result<Image> DecodeGIF(std::string_view bytes);

// The PNG decoded and written again without loss: the same colour type,
// depth, palette and transparency, not interlaced, no other chunks.
struct RecompressedPNG {
  std::string bytes;
  int width = 0;
  int height = 0;
};
Result<RecompressedPNG> RecompressPNG(std::string_view bytes);

// Baseline JPEG, 4:2:0, at `quality` (1..100). Colour is taken as it is
// stored: premultiplied pixels put transparent parts on black.
Result<std::string> EncodeJPEG(const Image& image, int quality);
// PNG of an 8-bit image at the encoder's defaults: RGB when every pixel is
// opaque, else RGBA with alpha made straight again.
Result<std::string> EncodePNG(const Image& image);

}  // namespace nabix::media::codecs
