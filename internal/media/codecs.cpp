/*
 * Decodes JPEG, PNG and GIF bytes into an Image, encodes an Image as JPEG or PNG, and rewrites a
 * PNG with its pixels unchanged. The public functions own the buffers and the library state, while
 * small helpers hold the setjmp points and report failure as false. Each decoder learns the
 * dimensions first, checks them with CheckSize, and allocates pixels after that. The JPEG path
 * also reads the EXIF orientation and chooses a reduced decoding scale in between. Failures are
 * noted as an Error first, so that library state can be released before returning.
 */
#include "internal/media/codecs.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

// The C libraries report errors by longjmp. Each function that calls
// setjmp owns no C++ object with a destructor; buffers live in the caller's
// frame and are reached through plain pointers, so a jump skips nothing.

namespace nabix::media::codecs {
namespace {

constexpr int kMaxProgressiveScans = 1000;
constexpr size_t kPNGChunkMax = 8u << 20;  // a single ancillary chunk

// Resizes without throwing: false when memory ran out.
template <typename V>
bool TryResize(V& v, size_t n) {
  // Turns a failed allocation into false, so that the callers' manual clean-up of library state
  // still runs; an exception would skip it.
  try {
    v.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// ---- JPEG ----

struct JPEGError {
  // Must stay the first member: JPEGErrorExit gets the address of this part from cinfo->err and
  // casts it back to the whole JPEGError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool too_many_scans;
};

// libjpeg requires that error_exit does not return. The text is formatted into the struct before
// the jump, so the caller can still read it afterwards.
void JPEGErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JPEGError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

// Drops warnings, which the default handler would print to stderr. Damage that libjpeg can recover
// from therefore still gives an image and no error.
void JPEGQuiet(j_common_ptr, int) {}

struct JPEGProgress {
  jpeg_progress_mgr mgr;
  JPEGError* err;
};

void JPEGMonitor(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxProgressiveScans) {
    auto* progress = reinterpret_cast<JPEGProgress*>(cinfo->progress);
    progress->err->too_many_scans = true;
    longjmp(progress->err->jump, 1);
  }
}

// Must stay at one address until the decoder is destroyed, since cinfo points into err and
// progress. `created` tells DecodeJPEG whether there is a decoder to destroy.
struct JPEGDecode {
  jpeg_decompress_struct cinfo;
  JPEGError err;
  JPEGProgress progress;
  bool created;
};

// Phase one: the header, with APP1 (EXIF) kept for the orientation.
bool JPEGReadHeader(JPEGDecode* d, const unsigned char* data, size_t size) {
  d->cinfo.err = jpeg_std_error(&d->err.mgr);
  d->err.mgr.error_exit = JPEGErrorExit;
  d->err.mgr.emit_message = JPEGQuiet;
  d->err.message[0] = 0;
  d->err.too_many_scans = false;
  // Each phase sets the jump target again, because a jmp_buf is dead once the function that filled
  // it has returned. It precedes jpeg_create_decompress, which can itself report an error.
  if (setjmp(d->err.jump)) return false;
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  // jpeg_create_decompress clears cinfo but keeps err, so the progress hook has to be attached
  // after it.
  d->progress.mgr.progress_monitor = JPEGMonitor;
  d->progress.err = &d->err;
  d->cinfo.progress = &d->progress.mgr;
  jpeg_mem_src(&d->cinfo, data, static_cast<unsigned long>(size));
  // Markers are discarded by default, so saving must be requested before the header is read.
  jpeg_save_markers(&d->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&d->cinfo, TRUE);
  return true;
}

// Phase two: the output form, decoded at `eighths`/8 of the full size.
bool JPEGPlan(JPEGDecode* d, unsigned eighths) {
  if (setjmp(d->err.jump)) return false;
  // libjpeg converts YCCK to CMYK but neither of them to RGB, so these files come out as CMYK and
  // DecodeJPEG converts them later. Both output forms take four bytes per pixel, so buffer size
  // and stride are computed the same way.
  const bool cmyk = d->cinfo.jpeg_color_space == JCS_CMYK || d->cinfo.jpeg_color_space == JCS_YCCK;
  d->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  d->cinfo.dct_method = JDCT_ISLOW;
  d->cinfo.scale_num = eighths;
  d->cinfo.scale_denom = 8;
  // Fills in output_width and output_height without starting to decode, so the caller can size the
  // buffer before phase three.
  jpeg_calc_output_dimensions(&d->cinfo);
  return true;
}

// Phase three: every row into `out` (4 bytes per pixel, the output size).
bool JPEGReadPixels(JPEGDecode* d, unsigned char* out) {
  if (setjmp(d->err.jump)) return false;
  jpeg_start_decompress(&d->cinfo);
  const size_t stride = static_cast<size_t>(d->cinfo.output_width) * 4;
  while (d->cinfo.output_scanline < d->cinfo.output_height) {
    JSAMPROW row = out + stride * d->cinfo.output_scanline;
    jpeg_read_scanlines(&d->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&d->cinfo);
  return true;
}

// Turns the pixels upright for an EXIF orientation of 2..8.
Image Orient(Image src, int orientation) {
  if (orientation <= 1 || orientation > 8) return src;
  const int w = src.width, h = src.height;
  const bool swap = orientation >= 5;
  Image dst;
  dst.width = swap ? h : w;
  dst.height = swap ? w : h;
  dst.pix.resize(src.pix.size());
  const auto* s = reinterpret_cast<const uint32_t*>(src.pix.data());
  auto* d = reinterpret_cast<uint32_t*>(dst.pix.data());
  for (int dy = 0; dy < dst.height; ++dy) {
    for (int dx = 0; dx < dst.width; ++dx) {
      // Visits the target pixels and looks up the source of each. For orientation 6 with a 4×2
      // source, the target is 2×4 and its pixel (0, 0) comes from sx = 0, sy = 1, the bottom left
      // corner: a clockwise quarter turn.
      int sx = dx, sy = dy;
      switch (orientation) {
        case 2:
          sx = w - 1 - dx;
          break;
        case 3:
          sx = w - 1 - dx;
          sy = h - 1 - dy;
          break;
        case 4:
          sy = h - 1 - dy;
          break;
        case 5:
          sx = dy;
          sy = dx;
          break;
        case 6:
          sx = dy;
          sy = h - 1 - dx;
          break;
        case 7:
          sx = w - 1 - dy;
          sy = h - 1 - dx;
          break;
        case 8:
          sx = w - 1 - dy;
          sy = dx;
          break;
      }
      d[static_cast<size_t>(dy) * dst.width + dx] = s[static_cast<size_t>(sy) * w + sx];
    }
  }
  return dst;
}

// CMYK as libjpeg gives it to RGBA, in place. Adobe files store the inks
// inverted; the colour is (1 - c)(1 - k) per channel.
void CMYKToRGBA(std::vector<uint8_t>& pix, bool adobe_inverted) {
  for (size_t i = 0; i + 3 < pix.size(); i += 4) {
    uint32_t c = pix[i], m = pix[i + 1], y = pix[i + 2], k = pix[i + 3];
    if (adobe_inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // The factor 0x101 spreads 0..255 over 0..0xffff, and the largest product, 0xffff * 0xffff,
    // still fits in 32 bits. With c = 128 and k = 0: 0xffff - 32896 = 32639, w is 0xffff, and
    // 32639 >> 8 stores 127.
    const uint32_t w = 0xffff - k * 0x101;
    pix[i] = static_cast<uint8_t>(((0xffff - c * 0x101) * w / 0xffff) >> 8);
    pix[i + 1] = static_cast<uint8_t>(((0xffff - m * 0x101) * w / 0xffff) >> 8);
    pix[i + 2] = static_cast<uint8_t>(((0xffff - y * 0x101) * w / 0xffff) >> 8);
    pix[i + 3] = 255;
  }
}

// `out` and `out_size` must start as null and 0 so that jpeg_mem_dest allocates the buffer. After
// a successful JPEGWrite the caller owns it and releases it with free.
struct JPEGEncode {
  jpeg_compress_struct cinfo;
  JPEGError err;
  unsigned char* out;
  unsigned long out_size;
  bool created;
};

bool JPEGWrite(JPEGEncode* e, const unsigned char* pix, int width, int height, int quality) {
  e->cinfo.err = jpeg_std_error(&e->err.mgr);
  e->err.mgr.error_exit = JPEGErrorExit;
  e->err.mgr.emit_message = JPEGQuiet;
  e->err.message[0] = 0;
  if (setjmp(e->err.jump)) return false;
  jpeg_create_compress(&e->cinfo);
  e->created = true;
  jpeg_mem_dest(&e->cinfo, &e->out, &e->out_size);
  e->cinfo.image_width = static_cast<JDIMENSION>(width);
  e->cinfo.image_height = static_cast<JDIMENSION>(height);
  e->cinfo.input_components = 4;
  e->cinfo.in_color_space = JCS_EXT_RGBX;
  // Needs in_color_space to be set already. It also resets the quantization tables and sampling
  // factors, so the quality and sampling lines must follow it.
  jpeg_set_defaults(&e->cinfo);
  jpeg_set_quality(&e->cinfo, quality, TRUE);
  // 4:2:0: luma sampled 2×2, chroma once (the library's default, stated).
  e->cinfo.comp_info[0].h_samp_factor = 2;
  e->cinfo.comp_info[0].v_samp_factor = 2;
  jpeg_start_compress(&e->cinfo, TRUE);
  const size_t stride = static_cast<size_t>(width) * 4;
  while (e->cinfo.next_scanline < e->cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(pix + stride * e->cinfo.next_scanline);
    jpeg_write_scanlines(&e->cinfo, &row, 1);
  }
  jpeg_finish_compress(&e->cinfo);
  return true;
}

// ---- PNG ----

struct PNGMemoryReader {
  const unsigned char* data;
  size_t size;
  // Bytes already handed out; stays at or below size, so size - at cannot wrap.
  size_t at;
};

void PNGRead(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<PNGMemoryReader*>(png_get_io_ptr(png));
  if (r->size - r->at < n) png_error(png, "unexpected EOF");
  std::memcpy(out, r->data + r->at, n);
  r->at += n;
}

struct PNGMemoryWriter {
  unsigned char* data;
  size_t size;
  size_t cap;
};

void PNGWrite(png_structp png, png_bytep in, size_t n) {
  auto* w = static_cast<PNGMemoryWriter*>(png_get_io_ptr(png));
  // Capacity starts at 65536 and doubles until the request fits: with cap 65536, size 60000 and n
  // 10000, just 5536 bytes are free, so cap becomes 131072. If realloc fails, the old block stays
  // in data for the caller to free.
  if (w->cap - w->size < n) {
    size_t cap = w->cap ? w->cap : 65536;
    while (cap - w->size < n) cap *= 2;
    auto* grown = static_cast<unsigned char*>(std::realloc(w->data, cap));
    if (!grown) png_error(png, "out of memory");
    w->data = grown;
    w->cap = cap;
  }
  std::memcpy(w->data + w->size, in, n);
  w->size += n;
}

// Needed although it does nothing: given a null flush function, libpng falls back to one that
// treats the io pointer as a FILE.
void PNGFlush(png_structp) {}

struct PNGErrorText {
  char text[256];
};

void PNGErrorFn(png_structp png, png_const_charp msg) {
  auto* e = static_cast<PNGErrorText*>(png_get_error_ptr(png));
  std::snprintf(e->text, sizeof e->text, "png: %s", msg);
  png_longjmp(png, 1);
}

void PNGWarningFn(png_structp, png_const_charp) {}

// `reader` and `raw` must be set before PNGReadHeader, which fills in the rest. libpng keeps the
// addresses of err and reader, so the struct must not move while png exists.
struct PNGDecode {
  png_structp png;
  png_infop info;
  PNGErrorText err;
  PNGMemoryReader reader;
  png_uint_32 width, height;
  int bit_depth, color_type, interlace;
  size_t rowbytes;
  bool raw;  // rows as stored (lossless copy), else RGBA
};

// The limits stop what the header check before it does not see: huge or
// countless ancillary chunks.
void PNGLimits(png_structp png) {
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_set_chunk_cache_max(png, 1000);
  png_set_chunk_malloc_max(png, kPNGChunkMax);
}

bool PNGReadHeader(PNGDecode* d) {
  d->err.text[0] = 0;
  d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d->err, PNGErrorFn, PNGWarningFn);
  if (!d->png) return false;
  d->info = png_create_info_struct(d->png);
  if (!d->info) return false;
  if (setjmp(png_jmpbuf(d->png))) return false;
  // The limits must be in force before png_read_info, which already parses the chunks ahead of the
  // pixel data.
  PNGLimits(d->png);
  png_set_read_fn(d->png, &d->reader, PNGRead);
  png_read_info(d->png, d->info);
  png_get_IHDR(d->png, d->info, &d->width, &d->height, &d->bit_depth, &d->color_type, &d->interlace,
               nullptr, nullptr);
  if (!d->raw) {
    // Brings the PNG colour types to RGBA: expand unpacks palettes, low-depth grey and tRNS, grey
    // becomes RGB, and add_alpha supplies opaque alpha where there is none.
    png_set_expand(d->png);
    png_set_gray_to_rgb(d->png);
    png_set_add_alpha(d->png, 0xffff, PNG_FILLER_AFTER);
    if (d->bit_depth == 16) png_set_swap(d->png);  // native uint16
  }
  // Must precede png_read_update_info, so that png_read_image merges the passes of an interlaced
  // file into whole rows.
  png_set_interlace_handling(d->png);
  png_read_update_info(d->png, d->info);
  // The row size after the conversions above. In raw mode it is the packed size as stored: 100
  // pixels at 1 bit take 13 bytes.
  d->rowbytes = png_get_rowbytes(d->png, d->info);
  return true;
}

bool PNGReadRows(PNGDecode* d, png_bytep* rows) {
  if (setjmp(png_jmpbuf(d->png))) return false;
  png_read_image(d->png, rows);
  // Reads on to the end chunk, so a file cut off after its last row still counts as failed.
  png_read_end(d->png, nullptr);
  return true;
}

// The pointers are borrowed. In RecompressPNG they lead into the decoder's info struct, which must
// therefore outlive the PNGWriteAll call.
struct PNGEncodeHeader {
  png_uint_32 width, height;
  int bit_depth, color_type;
  png_colorp palette;
  int num_palette;
  png_bytep trans;
  int num_trans;
  png_color_16p trans_color;
};

struct PNGEncode {
  png_structp png;
  png_infop info;
  PNGErrorText err;
  PNGMemoryWriter writer;
};

// `rows` must hold one pointer per image row, packed as bit_depth and color_type say. Whatever the
// result, the caller destroys the structs and frees writer.data.
bool PNGWriteAll(PNGEncode* e, const PNGEncodeHeader* h, png_bytep* rows) {
  e->err.text[0] = 0;
  e->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &e->err, PNGErrorFn, PNGWarningFn);
  if (!e->png) return false;
  e->info = png_create_info_struct(e->png);
  if (!e->info) return false;
  if (setjmp(png_jmpbuf(e->png))) return false;
  png_set_write_fn(e->png, &e->writer, PNGWrite, PNGFlush);
  png_set_IHDR(e->png, e->info, h->width, h->height, h->bit_depth, h->color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (h->palette) png_set_PLTE(e->png, e->info, h->palette, h->num_palette);
  if (h->trans || h->trans_color) {
    png_set_tRNS(e->png, e->info, h->trans, h->num_trans, h->trans_color);
  }
  png_write_info(e->png, e->info);
  png_write_image(e->png, rows);
  png_write_end(e->png, e->info);
  return true;
}

Error PNGFailure(const PNGErrorText& err) {
  return errors::New(err.text[0] ? err.text : "png: out of memory");
}

// Row pointers into a buffer of `height` rows of `stride` bytes.
std::vector<png_bytep> RowPointers(unsigned char* base, size_t stride, size_t height) {
  std::vector<png_bytep> rows(height);
  for (size_t y = 0; y < height; ++y) rows[y] = base + y * stride;
  return rows;
}

// ---- GIF ----

struct GIFMemoryReader {
  const unsigned char* data;
  size_t size;
  size_t at;
};

int GIFRead(GifFileType* gif, GifByteType* out, int n) {
  auto* r = static_cast<GIFMemoryReader*>(gif->UserData);
  const size_t want = n < 0 ? 0 : static_cast<size_t>(n);
  // Near the end this hands over fewer bytes than asked for, which giflib takes as a read error.
  const size_t take = std::min(want, r->size - r->at);
  std::memcpy(out, r->data + r->at, take);
  r->at += take;
  return static_cast<int>(take);
}

Error GIFFailure(int code) {
  const char* text = GifErrorString(code);
  return errors::New(fmt::format("gif: {}", text ? text : "decode error"));
}

}  // namespace

// Walks the first TIFF directory in an APP1 payload and returns the orientation, 1..8. Missing,
// cut-off or out-of-range data gives 1, which Orient leaves as it is.
int ExifOrientation(std::string_view app1) {
  const auto* p = reinterpret_cast<const unsigned char*>(app1.data());
  size_t n = app1.size();
  // The 6-byte identifier and the 8-byte TIFF header make 14, so the reads up to u32(4) stay
  // inside the data.
  if (n < 14 || std::memcmp(p, "Exif\0\0", 6) != 0) return 1;
  p += 6;
  n -= 6;
  bool le;
  if (p[0] == 'I' && p[1] == 'I') {
    le = true;
  } else if (p[0] == 'M' && p[1] == 'M') {
    le = false;
  } else {
    return 1;
  }
  auto u16 = [&](size_t at) -> uint32_t {
    return le ? p[at] | (p[at + 1] << 8) : (p[at] << 8) | p[at + 1];
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return le ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
  };
  const uint32_t ifd = u32(4);
  // Testing ifd > n first keeps n - ifd from wrapping; the entry count needs two bytes.
  if (ifd > n || n - ifd < 2) return 1;
  const uint32_t count = u16(ifd);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = ifd + 2 + static_cast<size_t>(i) * 12;
    if (at + 12 > n) return 1;
    if (u16(at) == 0x0112) {
      const uint32_t type = u16(at + 2);
      // A SHORT (type 3) fills the first two bytes of the value field. In big-endian order 00 06
      // 00 00 must be read as u16 to give 6; as u32 it would be 393216.
      const uint32_t v = type == 3 ? u16(at + 8) : (type == 4 ? u32(at + 8) : 0);
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
  }
  return 1;
}

Format Sniff(std::string_view b) {
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF &&
      static_cast<unsigned char>(b[1]) == 0xD8) {
    return Format::kJPEG;
  }
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return Format::kPNG;
  }
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) {
    return Format::kGIF;
  }
  return Format::kUnknown;
}

Error CheckSize(int64_t width, int64_t height) {
  // The side tests run first, so the product is taken just for sides within kMaxSide. Zero and
  // negative sizes pass; DecodeGIF tests for an empty frame itself.
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
    return errors::New(fmt::format("image too large ({}x{})", width, height));
  }
  return {};
}

// The fewest eighths of the full size whose decoded image still covers
// the target, so that scaling starts from fewer pixels.
unsigned DCTEighths(int width, int height, const TargetSize& target) {
  if (!target.resize) return 8;
  // Sizes are rounded up. For 4000×3000 and a target of 1000×750, n = 1 gives 500×375, too small,
  // and n = 2 gives 1000×750, so 2 is returned.
  for (unsigned n = 1; n < 8; ++n) {
    const int64_t w = (static_cast<int64_t>(width) * n + 7) / 8;
    const int64_t h = (static_cast<int64_t>(height) * n + 7) / 8;
    if (w >= target.width && h >= target.height) return n;
  }
  return 8;
}

// Runs the three phases in order, skipping the rest after a failure. `storage` is a buffer to
// reuse: its contents are overwritten, and enough capacity saves an allocation. full_width and
// full_height are the upright size before any reduction, while the image itself may be smaller.
Result<DecodedJPEG> DecodeJPEG(std::string_view bytes, int64_t max_width, int64_t max_height,
                               std::vector<uint8_t> storage) {
  JPEGDecode d{};
  DecodedJPEG out;
  Image& img = out.image;
  img.pix = std::move(storage);
  Error failure;
  int orientation = 1;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (!JPEGReadHeader(&d, data, bytes.size())) {
    failure = errors::New(std::string("jpeg: ") + d.err.message);
  } else if (Error big = CheckSize(d.cinfo.image_width, d.cinfo.image_height)) {
    failure = big;
  } else {
    // Saved markers live only until the decoder finishes.
    for (jpeg_saved_marker_ptr m = d.cinfo.marker_list; m; m = m->next) {
      if (m->marker == JPEG_APP0 + 1) {
        orientation = ExifOrientation(
            std::string_view(reinterpret_cast<const char*>(m->data), m->data_length));
        // A file may hold several APP1 segments, such as XMP beside EXIF; those without an
        // orientation give 1 and the search goes on.
        if (orientation != 1) break;
      }
    }
    const bool turned = orientation >= 5;
    const int full_w = static_cast<int>(d.cinfo.image_width);
    const int full_h = static_cast<int>(d.cinfo.image_height);
    out.full_width = turned ? full_h : full_w;
    out.full_height = turned ? full_w : full_h;
    TargetSize target =
        CalculateTargetDimensions(out.full_width, out.full_height, max_width, max_height);
    // The target was computed for the upright image, but the decoder works on the stored one. For
    // a stored 4000×3000 photo needing a quarter turn, an upright target of 750×1000 becomes
    // 1000×750 here.
    if (turned) std::swap(target.width, target.height);
    if (!JPEGPlan(&d, DCTEighths(full_w, full_h, target))) {
      failure = errors::New(std::string("jpeg: ") + d.err.message);
    } else if (!TryResize(img.pix,
                          static_cast<size_t>(d.cinfo.output_width) * d.cinfo.output_height * 4)) {
      failure = errors::New("jpeg: out of memory");
    } else if (!JPEGReadPixels(&d, img.pix.data())) {
      failure = d.err.too_many_scans
                    ? errors::New(fmt::format("jpeg: more than {} scans", kMaxProgressiveScans))
                    : errors::New(std::string("jpeg: ") + d.err.message);
    }
  }
  // Copied out while cinfo is still alive, because the colour conversion runs after the decoder is
  // destroyed.
  bool cmyk = false, adobe_inverted = false;
  if (!failure) {
    cmyk = d.cinfo.out_color_space == JCS_CMYK;
    adobe_inverted = d.cinfo.saw_Adobe_marker;
    img.width = static_cast<int>(d.cinfo.output_width);
    img.height = static_cast<int>(d.cinfo.output_height);
  }
  if (d.created) jpeg_destroy_decompress(&d.cinfo);
  if (failure) return failure;
  img.premultiplied = true;  // opaque
  if (cmyk) CMYKToRGBA(img.pix, adobe_inverted);
  img = Orient(std::move(img), orientation);
  return out;
}

Result<Image> DecodePNG(std::string_view bytes) {
  PNGDecode d{};
  d.reader = {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  d.raw = false;
  Image img;
  Error failure;
  if (!PNGReadHeader(&d)) {
    failure = PNGFailure(d.err);
  } else if (Error big = CheckSize(d.width, d.height)) {
    failure = big;
  } else {
    img.width = static_cast<int>(d.width);
    img.height = static_cast<int>(d.height);
    // bit_depth is the file's own depth; depths below 8 have been expanded to 8 bits by now, and
    // 16 keeps two bytes per sample.
    img.wide = d.bit_depth == 16;
    const size_t samples = static_cast<size_t>(img.width) * img.height * 4;
    unsigned char* base = nullptr;
    bool ok;
    if (img.wide) {
      ok = TryResize(img.pix16, samples);
      base = reinterpret_cast<unsigned char*>(img.pix16.data());
    } else {
      ok = TryResize(img.pix, samples);
      base = img.pix.data();
    }
    // libpng writes rowbytes into each row of this buffer, so decoding goes on only when that is
    // exactly 4 bytes per pixel, or 8 when wide.
    if (!ok || d.rowbytes != static_cast<size_t>(img.width) * (img.wide ? 8 : 4)) {
      failure = errors::New("png: out of memory");
    } else {
      std::vector<png_bytep> rows = RowPointers(base, d.rowbytes, d.height);
      if (!PNGReadRows(&d, rows.data())) failure = PNGFailure(d.err);
    }
  }
  if (d.png) png_destroy_read_struct(&d.png, d.info ? &d.info : nullptr, nullptr);
  if (failure) return failure;
  return img;
}

// Reads the rows as stored and writes them again without interlacing, so pixel values, depth and
// colour type stay the same. Palette and transparency are carried over; other chunks, such as
// text, are not.
Result<RecompressedPNG> RecompressPNG(std::string_view bytes) {
  PNGDecode d{};
  d.reader = {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  d.raw = true;
  std::vector<unsigned char> pixels;
  std::vector<png_bytep> rows;
  Error failure;
  if (!PNGReadHeader(&d)) {
    failure = PNGFailure(d.err);
  } else if (Error big = CheckSize(d.width, d.height)) {
    failure = big;
  } else if (!TryResize(pixels, d.rowbytes * d.height)) {
    failure = errors::New("png: out of memory");
  } else {
    rows = RowPointers(pixels.data(), d.rowbytes, d.height);
    if (!PNGReadRows(&d, rows.data())) failure = PNGFailure(d.err);
  }
  RecompressedPNG out;
  if (!failure) {
    PNGEncodeHeader h{};
    h.width = d.width;
    h.height = d.height;
    h.bit_depth = d.bit_depth;
    h.color_type = d.color_type;
    if (png_get_valid(d.png, d.info, PNG_INFO_PLTE)) {
      png_get_PLTE(d.png, d.info, &h.palette, &h.num_palette);
    }
    if (png_get_valid(d.png, d.info, PNG_INFO_tRNS)) {
      png_get_tRNS(d.png, d.info, &h.trans, &h.num_trans, &h.trans_color);
      // Keeps the one form that suits the colour type: a list of alpha values for palette entries,
      // or a single transparent colour for grey and RGB.
      if (d.color_type == PNG_COLOR_TYPE_PALETTE)
        h.trans_color = nullptr;
      else
        h.trans = nullptr;
    }
    PNGEncode e{};
    if (!PNGWriteAll(&e, &h, rows.data())) {
      failure = PNGFailure(e.err);
    } else {
      out.bytes.assign(reinterpret_cast<const char*>(e.writer.data), e.writer.size);
      out.width = static_cast<int>(d.width);
      out.height = static_cast<int>(d.height);
    }
    if (e.png) png_destroy_write_struct(&e.png, e.info ? &e.info : nullptr);
    std::free(e.writer.data);
  }
  if (d.png) png_destroy_read_struct(&d.png, d.info ? &d.info : nullptr, nullptr);
  if (failure) return failure;
  return out;
}

// Returns the first image in the file, at the frame's own size and with its offset in min_x and
// min_y; later frames are not read.
Result<Image> DecodeGIF(std::string_view bytes) {
  GIFMemoryReader reader{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  int code = 0;
  GifFileType* gif = DGifOpen(&reader, GIFRead, &code);
  if (!gif) return GIFFailure(code);
  // Closes the file on each return below. giflib reports errors through return values, not jumps,
  // so destructors run normally here.
  struct Closer {
    GifFileType* gif;
    ~Closer() {
      int ignored = 0;
      DGifCloseFile(gif, &ignored);
    }
  } closer{gif};

  // -1 matches no colour index, so nothing is transparent until a graphics control block names
  // one. A later block before the image replaces the value.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return GIFFailure(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return errors::New("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &ext_code, &ext) == GIF_ERROR) return GIFFailure(gif->Error);
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be consumed, or the next record type would be read from the
      // middle of the extension.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return GIFFailure(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return GIFFailure(gif->Error);
    const GifImageDesc& desc = gif->Image;
    if (Error big = CheckSize(desc.Width, desc.Height)) return big;
    if (desc.Width <= 0 || desc.Height <= 0) return errors::New("gif: empty frame");
    // The frame's own colour table takes precedence over the global one. `map` points into gif and
    // is valid until closer runs.
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map) return errors::New("gif: no color table");
    const int w = desc.Width, h = desc.Height;
    std::vector<GifPixelType> indices;
    if (!TryResize(indices, static_cast<size_t>(w) * h)) return errors::New("gif: out of memory");
    auto read_row = [&](int y) {
      return DGifGetLine(gif, indices.data() + static_cast<size_t>(y) * w, w) != GIF_ERROR;
    };
    // Interlaced rows arrive in four passes. With h = 10 the order is 0, 8, then 4, then 2, 6,
    // then 1, 3, 5, 7, 9; read_row puts each in its final place.
    if (desc.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < h; y += kStep[pass]) {
          if (!read_row(y)) return GIFFailure(gif->Error);
        }
      }
    } else {
      for (int y = 0; y < h; ++y) {
        if (!read_row(y)) return GIFFailure(gif->Error);
      }
    }
    Image img;
    img.premultiplied = true;  // alpha is 0 (all zero) or 255
    img.min_x = desc.Left;
    img.min_y = desc.Top;
    img.width = w;
    img.height = h;
    // Growing the empty vector fills it with zeros, which the loop relies on for the pixels it
    // skips.
    if (!TryResize(img.pix, indices.size() * 4)) return errors::New("gif: out of memory");
    for (size_t i = 0; i < indices.size(); ++i) {
      const int index = indices[i];
      uint8_t* p = &img.pix[i * 4];
      if (index == transparent || index >= map->ColorCount) continue;  // stays 0,0,0,0
      p[0] = map->Colors[index].Red;
      p[1] = map->Colors[index].Green;
      p[2] = map->Colors[index].Blue;
      p[3] = 255;
    }
    return img;
  }
}

Result<std::string> EncodeJPEG(const Image& image, int quality) {
  // A wide image keeps its samples in pix16, while this encoder reads pix.
  if (image.width <= 0 || image.height <= 0 || image.wide) {
    return errors::New("jpeg: nothing to encode");
  }
  // The encoder takes colour as stored; straight colour with alpha below
  // 255 is premultiplied first so that both forms come out alike.
  const std::vector<uint8_t>* pix = &image.pix;
  std::vector<uint8_t> premultiplied;
  if (!image.premultiplied) {
    // Nothing is copied until a pixel with alpha below 255 turns up; an opaque image is encoded
    // straight from image.pix.
    for (size_t i = 3; i < image.pix.size(); i += 4) {
      if (image.pix[i] != 255) {
        premultiplied = image.pix;
        for (size_t j = 0; j + 3 < premultiplied.size(); j += 4) {
          const uint32_t a = premultiplied[j + 3] * 0x101u;
          for (int c = 0; c < 3; ++c) {
            // For colour 200 and alpha 128: 51400 * 32896 / 0xffff = 25800, and >> 8 stores 100.
            // Where alpha is 0 the colour becomes black.
            premultiplied[j + c] =
                static_cast<uint8_t>((premultiplied[j + c] * 0x101u * a / 0xffff) >> 8);
          }
        }
        pix = &premultiplied;
        break;
      }
    }
  }
  JPEGEncode e{};
  const bool ok = JPEGWrite(&e, pix->data(), image.width, image.height, quality);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(e.out), e.out_size);
  const std::string message = e.err.message;
  if (e.created) jpeg_destroy_compress(&e.cinfo);
  std::free(e.out);
  if (!ok) return errors::New("jpeg: " + message);
  return out;
}

Result<std::string> EncodePNG(const Image& image) {
  if (image.width <= 0 || image.height <= 0 || image.wide) {
    return errors::New("png: nothing to encode");
  }
  // An opaque image is written as RGB, three bytes per pixel instead of four, with nothing lost.
  bool opaque = true;
  for (size_t i = 3; i < image.pix.size(); i += 4) {
    if (image.pix[i] != 255) {
      opaque = false;
      break;
    }
  }
  const size_t n = static_cast<size_t>(image.width) * image.height;
  const int channels = opaque ? 3 : 4;
  std::vector<unsigned char> pixels(n * channels);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = &image.pix[i * 4];
    unsigned char* d = &pixels[i * channels];
    const uint32_t a = s[3] * 0x101u;
    for (int c = 0; c < 3; ++c) {
      if (opaque || !image.premultiplied || a == 0xffff) {
        d[c] = s[c];
      } else if (a == 0) {
        // Colour cannot be recovered where alpha is 0, and the division below would be by zero.
        d[c] = 0;
      } else {
        // Undoes premultiplication, since PNG stores straight colour. For colour 100 and alpha
        // 128: 25700 * 0xffff / 32896 = 51199, and >> 8 gives 199. Colour must not exceed alpha,
        // or the result no longer fits in a byte.
        d[c] = static_cast<uint8_t>((s[c] * 0x101u * 0xffff / a) >> 8);
      }
    }
    if (!opaque) d[3] = s[3];
  }
  std::vector<png_bytep> rows =
      RowPointers(pixels.data(), static_cast<size_t>(image.width) * channels, image.height);
  PNGEncodeHeader h{};
  h.width = static_cast<png_uint_32>(image.width);
  h.height = static_cast<png_uint_32>(image.height);
  h.bit_depth = 8;
  h.color_type = opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
  PNGEncode e{};
  const bool ok = PNGWriteAll(&e, &h, rows.data());
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(e.writer.data), e.writer.size);
  Error failure = ok ? Error() : PNGFailure(e.err);
  if (e.png) png_destroy_write_struct(&e.png, e.info ? &e.info : nullptr);
  std::free(e.writer.data);
  if (failure) return failure;
  return out;
}

}  // namespace nabix::media::codecs
