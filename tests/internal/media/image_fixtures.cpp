/*
 * Builds small JPEG, PNG and GIF images in memory for tests and decodes JPEG and PNG back for
 * comparison. Gradient and Solid fill a Pixels buffer, the Make functions pass it to libjpeg,
 * libpng or giflib, and the encoded bytes come back in a std::string. Other helpers assemble or
 * alter bytes directly, so a header can state a size its body does not match. DecodeForTest picks
 * its codec from the first byte. A libpng error aborts the process, so callers get no error value.
 */
#include "tests/internal/media/image_fixtures.h"
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace nabix::media::testing {

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Dividing by width - 1 or height - 1 lets the last pixel reach the end value: a width of 5 gives
// reds 0, 63, 127, 191, 255. The max with 1 avoids dividing by zero for one-pixel sides. Alpha
// runs from 255 down to 55.
Pixels Gradient(int width, int height, int channels) {
  Pixels p{width, height, channels, {}};
  p.data.resize(static_cast<size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = p.At(x, y);
      px[0] = static_cast<uint8_t>(255 * x / std::max(1, width - 1));
      if (channels >= 3) {
        px[1] = static_cast<uint8_t>(255 * y / std::max(1, height - 1));
        px[2] = static_cast<uint8_t>(255 - px[0]);
      }
      if (channels == 4) px[3] = static_cast<uint8_t>(255 - 200 * x / std::max(1, width - 1));
    }
  }
  return p;
}

Pixels Solid(int width, int height, int channels, std::vector<uint8_t> value) {
  Pixels p{width, height, channels, {}};
  // value is one whole pixel and must hold `channels` samples, since the buffer grows by
  // value.size() per pixel while the writers step by channels.
  for (int i = 0; i < width * height; ++i) p.data.insert(p.data.end(), value.begin(), value.end());
  return p;
}

// libjpeg needs this order: defaults after the input colour space is set, extra markers after the
// start and before the first scanline. Its standard error manager exits the process on a fatal
// error.
std::string MakeJPEG(const Pixels& p, const JPEGOptions& o) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = p.width;
  c.image_height = p.height;
  c.input_components = p.channels;
  c.in_color_space = p.channels == 1 ? JCS_GRAYSCALE : (o.cmyk ? JCS_CMYK : JCS_RGB);
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, TRUE);
  if (o.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  if (o.orientation > 0) {
    // Exif header, little-endian TIFF, one IFD entry: orientation (SHORT).
    const unsigned char exif[] = {'E', 'x',  'i',  'f', 0,
                                  0,   'I',  'I',  42,  0,
                                  8,   0,    0,    0,   1,
                                  0,   0x12, 0x01, 3,   0,
                                  1,   0,    0,    0,   static_cast<unsigned char>(o.orientation),
                                  0,   0,    0,    0,   0,
                                  0,   0};
    jpeg_write_marker(&c, JPEG_APP0 + 1, exif, sizeof exif);
  }
  for (size_t left = o.app2_padding; left > 0;) {
    // A marker's 16-bit length counts its own two bytes, so a payload may hold at most 65533;
    // 65000 stays below that. Padding of 150000 becomes segments of 65000, 65000 and 20000.
    const size_t n = std::min<size_t>(left, 65000);
    std::vector<unsigned char> pad(n, 'P');
    jpeg_write_marker(&c, JPEG_APP0 + 2, pad.data(), static_cast<unsigned>(n));
    left -= n;
  }
  const size_t stride = static_cast<size_t>(p.width) * p.channels;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(&p.data[stride * c.next_scanline]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // jpeg_mem_dest allocated this buffer and destroying the compressor does not release it. out and
  // size are final only after jpeg_finish_compress.
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

namespace {

void AppendPNG(png_structp png, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
void NoFlush(png_structp) {}

struct PNGRead {
  const std::string* bytes;
  size_t at;
};
// Hands libpng the next n bytes. The check precedes the advance, so at never passes the end and
// the unsigned subtraction cannot wrap. png_error does not return; it jumps to the setjmp in
// DecodeForTest.
void ReadPNG(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<PNGRead*>(png_get_io_ptr(png));
  if (r->bytes->size() - r->at < n) png_error(png, "short");
  std::memcpy(out, r->bytes->data() + r->at, n);
  r->at += n;
}

void PutBE32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (i * 8)) & 0xFF));
}

// PNG's length field counts the data alone, while the CRC covers type and data, so body is built
// without the length.
void PutChunk(std::string& s, const char* type, const std::string& data) {
  PutBE32(s, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  s += body;
  PutBE32(s, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                         static_cast<uInt>(body.size()))));
}

int GIFWrite(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
  return n;
}

}  // namespace

std::string MakePNG(const Pixels& p, const PNGOptions& o) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_write_fn(png, &out, AppendPNG, NoFlush);
  int color = p.channels == 1   ? PNG_COLOR_TYPE_GRAY
              : p.channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
              : p.channels == 3 ? PNG_COLOR_TYPE_RGB
                                : PNG_COLOR_TYPE_RGBA;
  std::vector<uint8_t> rows_data;
  size_t stride = 0;
  if (o.palette) {
    // One palette entry per distinct colour, alpha through tRNS.
    std::vector<png_color> palette;
    std::vector<png_byte> alpha;
    std::vector<uint32_t> keys;
    // Palette mode reads three colour samples per pixel, so channels must be 3 or 4. It writes one
    // index byte per pixel whatever bit_depth says.
    stride = p.width;
    for (int i = 0; i < p.width * p.height; ++i) {
      const uint8_t* px = &p.data[static_cast<size_t>(i) * p.channels];
      const uint32_t key = px[0] | (px[1] << 8) | (px[2] << 16) |
                           (static_cast<uint32_t>(p.channels == 4 ? px[3] : 255) << 24);
      // at is the colour's position, or keys.size() when it is new, which is also the index the
      // pushes below give it. A 257th colour aborts because an index must fit in a byte.
      size_t at = std::find(keys.begin(), keys.end(), key) - keys.begin();
      if (at == keys.size()) {
        if (keys.size() == 256) std::abort();
        keys.push_back(key);
        palette.push_back({px[0], px[1], px[2]});
        alpha.push_back(static_cast<png_byte>(key >> 24));
      }
      rows_data.push_back(static_cast<uint8_t>(at));
    }
    png_set_IHDR(png, info, p.width, p.height, 8, PNG_COLOR_TYPE_PALETTE,
                 o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (p.channels == 4)
      png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
  } else {
    png_set_IHDR(png, info, p.width, p.height, o.bit_depth, color,
                 o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (o.bit_depth == 16) {
      stride = static_cast<size_t>(p.width) * p.channels * 2;
      for (size_t i = 0; i < p.data.size(); ++i) {
        // Low bytes that vary keep the 16 bits meaningful.
        rows_data.push_back(p.data[i]);
        // PNG stores 16-bit samples high byte first, so the original sample leads. Sample 200 at i
        // = 1 becomes 0xC8, then 0xC8 ^ 37 = 0xED.
        rows_data.push_back(static_cast<uint8_t>(p.data[i] ^ (i * 37)));
      }
    } else {
      stride = static_cast<size_t>(p.width) * p.channels;
      rows_data = p.data;
    }
  }
  std::vector<png_bytep> rows(p.height);
  // These pointers refer into rows_data, which must not be resized before png_write_image has
  // finished. That call makes the Adam7 passes itself, so rows stay in normal order.
  for (int y = 0; y < p.height; ++y) rows[y] = &rows_data[stride * y];
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string MakeGIF(int screen_w, int screen_h, int left, int top, const Pixels& first,
                    bool transparent, bool interlaced) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, GIFWrite, &err);
  EGifSetGifVersion(gif, true);
  // Palette: 0 black (transparent when asked), 1 red, 2 green, 3 blue.
  GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifPutScreenDesc(gif, screen_w, screen_h, 2, 0, map);
  auto put_frame = [&](int x, int y, int w, int h, const std::vector<GifPixelType>& idx) {
    GraphicsControlBlock gcb{};
    // Zero is a valid palette index, so a zeroed block would make black transparent; opaque frames
    // need the explicit constant.
    gcb.TransparentColor = transparent ? 0 : NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    EGifPutImageDesc(gif, x, y, w, h, interlaced, nullptr);
    auto put = [&](int row) {
      EGifPutLine(gif, const_cast<GifPixelType*>(&idx[static_cast<size_t>(row) * w]), w);
    };
    // giflib writes lines in the order given, so interlaced rows must be sent in pass order. For h
    // = 10 that is 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    if (interlaced) {
      const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int row = start[pass]; row < h; row += step[pass]) put(row);
      }
    } else {
      for (int row = 0; row < h; ++row) put(row);
    }
  };
  // The first frame's pixels as indices of the nearest palette colour.
  std::vector<GifPixelType> idx;
  for (int i = 0; i < first.width * first.height; ++i) {
    const uint8_t* px = &first.data[static_cast<size_t>(i) * first.channels];
    // Red is tested first, then green, then blue, so {200, 200, 0} becomes red and {100, 100, 100}
    // black. The source needs at least three channels.
    idx.push_back(px[0] > 128 ? 1 : px[1] > 128 ? 2 : px[2] > 128 ? 3 : 0);
  }
  put_frame(left, top, first.width, first.height, idx);
  put_frame(0, 0, screen_w, screen_h, std::vector<GifPixelType>(screen_w * screen_h, 3));
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

std::string PNGDeclaring(uint32_t width, uint32_t height) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  PutBE32(ihdr, width);
  PutBE32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  PutChunk(s, "IHDR", ihdr);
  PutChunk(s, "IDAT", std::string(640, '\x55'));
  PutChunk(s, "IEND", "");
  return s;
}

std::string GIFWithFrame(int frame_w, int frame_h) {
  std::string s = "GIF89a";
  s += std::string("\x0a\x00\x0a\x00\x00\x00\x00", 7);  // 10×10 screen, no table
  s += '\x2c';
  s += std::string("\x00\x00\x00\x00", 4);
  // GIF stores sizes low byte first: 300 is 0x2C, then 0x01. Only the low 16 bits are written.
  s += static_cast<char>(frame_w & 0xFF);
  s += static_cast<char>(frame_w >> 8);
  s += static_cast<char>(frame_h & 0xFF);
  s += static_cast<char>(frame_h >> 8);
  s += '\x80';  // a local table of two colours
  s += std::string("\x00\x00\x00\xff\xff\xff", 6);
  s += '\x02';
  s += std::string("\x02\x44\x01\x00", 4);
  s += '\x3b';
  return s;
}

std::string JPEGDeclaring(int width, int height) {
  std::string s = MakeJPEG(Solid(8, 8, 3, {10, 20, 30}));
  // Default options make a baseline file, whose frame marker is FF C0. Marker, length and
  // precision take 5 bytes, then height comes before width, high byte first: 4000 is 0x0F, 0xA0.
  const size_t sof = s.find("\xff\xc0");
  s[sof + 5] = static_cast<char>(height >> 8);
  s[sof + 6] = static_cast<char>(height & 0xFF);
  s[sof + 7] = static_cast<char>(width >> 8);
  s[sof + 8] = static_cast<char>(width & 0xFF);
  return s;
}

// The orientation is a two-byte value in a four-byte field. Big-endian puts a zero before o and
// little-endian after it, hence 19 + 1 + 6 and 18 + 1 + 7, both 26 bytes. Explicit lengths keep
// the embedded zeros.
std::string ExifSegment(int orientation, bool big_endian) {
  const char o = static_cast<char>(orientation);
  const std::string tiff = big_endian ? std::string(
                                            "MM\0\x2a\0\0\0\x08"
                                            "\0\x01"
                                            "\x01\x12\0\x03\0\0\0\x01\0",
                                            19) +
                                            o + std::string("\0\0\0\0\0\0", 6)
                                      : std::string(
                                            "II\x2a\0\x08\0\0\0"
                                            "\x01\0"
                                            "\x12\x01\x03\0\x01\0\0\0",
                                            18) +
                                            o + std::string("\0\0\0\0\0\0\0", 7);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  const size_t length = payload.size() + 2;
  return std::string("\xff\xe1", 2) + static_cast<char>(length >> 8) +
         static_cast<char>(length & 0xFF) + payload;
}

std::string SpliceSegment(const std::string& jpeg, const std::string& segment, bool after_frame) {
  if (!after_frame) return jpeg.substr(0, 2) + segment + jpeg.substr(2);
  // Walk the segments after SOI to the end of the frame header.
  for (size_t at = 2; at + 4 <= jpeg.size();) {
    const auto marker = static_cast<uint8_t>(jpeg[at + 1]);
    const size_t length =
        (static_cast<uint8_t>(jpeg[at + 2]) << 8) | static_cast<uint8_t>(jpeg[at + 3]);
    // The length counts its own two bytes but not the marker's, so a length of 16 advances 18, to
    // the end of the segment. A file without SOF0 to SOF2 comes back unchanged.
    at += 2 + length;
    if (marker >= 0xC0 && marker <= 0xC2) return jpeg.substr(0, at) + segment + jpeg.substr(at);
  }
  return jpeg;
}

Decoded DecodeForTest(const std::string& bytes) {
  Decoded d;
  // JPEG results leave rgba16 empty and the PNG fields at their defaults; libjpeg-turbo's RGBA
  // output fills alpha with 255.
  if (bytes.size() > 2 && static_cast<uint8_t>(bytes[0]) == 0xFF) {
    jpeg_decompress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&c);
    d.width = c.output_width;
    d.height = c.output_height;
    d.rgba.resize(static_cast<size_t>(d.width) * d.height * 4);
    while (c.output_scanline < c.output_height) {
      JSAMPROW row = &d.rgba[static_cast<size_t>(c.output_scanline) * d.width * 4];
      jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return d;
  }
  PNGRead reader{&bytes, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_read_fn(png, &reader, ReadPNG);
  png_read_info(png, info);
  d.width = png_get_image_width(png, info);
  d.height = png_get_image_height(png, info);
  d.png_color_type = png_get_color_type(png, info);
  d.png_bit_depth = png_get_bit_depth(png, info);
  // Brings the PNG forms to 16-bit RGBA: palettes, low-depth greys and tRNS are expanded, grey
  // becomes RGB, and images without alpha get an opaque 0xffff. png_read_update_info must come
  // after these calls for them to shape the rows.
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
  png_set_expand_16(png);
  png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  d.rgba16.resize(static_cast<size_t>(d.width) * d.height * 4);
  std::vector<png_bytep> rows(d.height);
  for (int y = 0; y < d.height; ++y) {
    rows[y] = reinterpret_cast<png_bytep>(&d.rgba16[static_cast<size_t>(y) * d.width * 4]);
  }
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  // Expanding an 8-bit sample repeats its byte, so 0xAB became 0xABAB and the high byte restores
  // it; a true 16-bit sample loses its low byte.
  for (uint16_t v : d.rgba16) d.rgba.push_back(static_cast<uint8_t>(v >> 8));
  return d;
}

}  // namespace nabix::media::testing
