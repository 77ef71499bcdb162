/*
 * Shrinks and re-encodes images, in memory or in place on disk, with the option parsing and JSON
 * output around that. OptimizeFile screens a path by extension and size, then hands the bytes to
 * OptimizeBuffer and on to detail::OptimizeBufferTo, which finds the format, asks
 * CalculateTargetDimensions for the size, scales when needed, encodes and fills in the figures.
 * Back in OptimizeFile the result either replaces the file or is dropped in favour of the
 * original. JPEG and GIF input borrows pixel buffers kept per thread and gives them back after
 * encoding, so no lock is needed.
 */
#include "internal/media/optimizer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/media/codecs.h"
#include "internal/media/detail.h"
#include "internal/media/files.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"

namespace nabix::media {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run cannot produce a negative or
// inflated duration.
int64_t ElapsedMS(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A float truncated toward zero, clamped into int64 first.
int64_t ClampedInt(double v) {
  // Casting a double outside the int64 range is undefined, hence the tests before the cast. NaN
  // passes both of them, so the caller has to rule it out first, as ToInt does.
  constexpr double kTop = 9223372036854775807.0;  // 2^63, the first value beyond
  if (v >= kTop) return std::numeric_limits<int64_t>::max();
  if (v <= -kTop) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Numbers too large for int64 saturate instead of wrapping. Text is trimmed and parsed, and what
// does not parse gives the fallback, as do null, booleans, lists and maps.
int64_t ToInt(const nlohmann::json& v, int64_t fallback) {
  // Must come before the integer test: the JSON library calls unsigned values integers too, and
  // reading one above 2^63 - 1 as int64_t would turn it negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isnan(d) ? fallback : ClampedInt(d);
  }
  if (v.is_string()) return text::Atoi(text::TrimSpace(v.get<std::string>())).value_or(fallback);
  return fallback;
}

bool ToBool(const nlohmann::json& v, bool fallback) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string()) {
    const std::string s = text::ToLower(text::TrimSpace(v.get<std::string>()));
    // Text outside these three words means false and not the fallback, so "on" switches an option
    // off.
    return s == "true" || s == "1" || s == "yes";
  }
  return fallback;
}

// The plain text form of a loose value: lists as "[a b]", maps as
// "map[k:v]" with sorted keys, null as "<nil>".
std::string TextForm(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return text::FormatFloatValue(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + TextForm(v[i]);
      return out + "]";
    }
    // Keys come out sorted because nlohmann::json keeps objects in a sorted map.
    // {"b":1,"a":[true,null]} becomes map[a:[true <nil>] b:1].
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        out += (first ? "" : " ") + key + ":" + TextForm(item);
        first = false;
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

// Rounded to one decimal by scaling to thousandths first: 1 saved of 3 gives 333.3, rounded to
// 333, then 33.3. The result is negative when the output grew, and an empty original gives 0
// instead of a division by zero.
double SavedPercent(int64_t saved, int64_t original) {
  if (original == 0) return 0;
  return std::round(static_cast<double>(saved) / static_cast<double>(original) * 1000) / 10;
}

// Premultiplied 16-bit value of channel c of pixel i.
struct Fetch8Premultiplied {
  const uint8_t* pix;
  // The factor 257 spreads 8 bits over the full 16-bit range: 255 * 257 = 65535.
  double operator()(size_t i, int c) const { return pix[i * 4 + c] * 257.0; }
};
// Multiplies colour by alpha while fetching, so that the blend works on premultiplied values and
// transparent pixels do not bleed their hidden colour into neighbours. Alpha itself is only
// widened.
struct Fetch8Straight {
  const uint8_t* pix;
  double operator()(size_t i, int c) const {
    const uint32_t a = pix[i * 4 + 3];
    if (c == 3 || a == 255) return pix[i * 4 + c] * 257.0;
    // The largest product, 65535 * 65535, still fits in 32 unsigned bits. The division drops the
    // fraction: colour 200 at alpha 128 gives 51400 * 32896 / 65535 = 25800.
    return static_cast<double>(pix[i * 4 + c] * 257u * (a * 257u) / 65535u);
  }
};
struct Fetch16Straight {
  const uint16_t* pix;
  double operator()(size_t i, int c) const {
    const uint32_t a = pix[i * 4 + 3];
    if (c == 3 || a == 65535) return pix[i * 4 + c];
    return static_cast<double>(static_cast<uint32_t>(pix[i * 4 + c]) * a / 65535u);
  }
};

// The formula blends row r1 and row r0 horizontally, then the two results
// vertically; the horizontal blend of a source row depends only on the
// destination column, so each row's blend is made once and kept while the
// next destination row needs it. The arithmetic and its order are the
// formula's own, so the result is the same to the bit.
template <typename Fetch>
void Blend(const Image& src, Image& dst, Fetch fetch) {
  // Both images must have sides above 0, or the divisions and row indexes below fail; ResizeInto
  // sees to that before calling.
  const int w = src.width, h = src.height;
  const int dw = dst.width;
  const double scale_x = static_cast<double>(w) / dw;
  const double scale_y = static_cast<double>(h) / dst.height;
  std::vector<int> c0(dw), c1(dw);
  std::vector<double> fxs(dw);
  for (int x = 0; x < dw; ++x) {
    // Maps pixel centres, not corners. From 4 columns to 2 the scale is 2, so column 0 lands at
    // 0.5 * 2 - 0.5 = 0.5 and mixes source columns 0 and 1 equally; column 1 lands at 2.5 and
    // mixes 2 and 3.
    const double sx = (x + 0.5) * scale_x - 0.5;
    // When enlarging, sx can fall below 0. floor then gives -1 and keeps the fraction between 0
    // and 1, where truncation would give a negative weight. Clamping c0 and c1 afterwards makes
    // both samples the edge pixel.
    const int x0 = static_cast<int>(std::floor(sx));
    fxs[x] = sx - x0;
    c0[x] = std::max(x0, 0);
    c1[x] = std::min(x0 + 1, w - 1);
  }
  struct Row {
    int source = -1;
    std::vector<double> v;
  };
  Row rows[2];
  rows[0].v.resize(static_cast<size_t>(dw) * 4);
  rows[1].v.resize(static_cast<size_t>(dw) * 4);
  // Returns source row r already blended horizontally, from one of the two slots if it is there.
  // Otherwise it overwrites the slot that does not hold `keep`, the other row needed for the same
  // output line, so the pointer to that row stays good.
  auto blended = [&](int r, int keep) -> const double* {
    for (Row& row : rows) {
      if (row.source == r) return row.v.data();
    }
    Row& row = rows[0].source == keep ? rows[1] : rows[0];
    row.source = r;
    const size_t base = static_cast<size_t>(r) * w;
    double* out = row.v.data();
    for (int x = 0; x < dw; ++x) {
      const double fx = fxs[x];
      const size_t i0 = base + c0[x], i1 = base + c1[x];
      for (int c = 0; c < 4; ++c) out[x * 4 + c] = fetch(i1, c) * fx + fetch(i0, c) * (1 - fx);
    }
    return out;
  };
  for (int y = 0; y < dst.height; ++y) {
    const double sy = (y + 0.5) * scale_y - 0.5;
    const int y0 = static_cast<int>(std::floor(sy));
    const double fy = sy - y0;
    const int r0 = std::max(y0, 0);
    const int r1 = std::min(y0 + 1, h - 1);
    // The two calls name each other's row as the one to keep; without that the second could
    // overwrite what `top` points to. At an edge r0 equals r1 and both pointers lead to the same
    // slot.
    const double* top = blended(r0, r1);
    const double* bottom = blended(r1, r0);
    uint8_t* out = &dst.pix[static_cast<size_t>(y) * dw * 4];
    for (int i = 0; i < dw * 4; ++i) {
      // Dividing by 257 goes back from the 16-bit to the 8-bit range, and the cast drops the
      // fraction: 25800 becomes 100. The clamp catches rounding errors in the doubles that would
      // leave the range of a byte.
      const double v = (bottom[i] * fy + top[i] * (1 - fy)) / 257;
      out[i] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
}

// A quality outside 1 to 100 is replaced by 82, not moved to the nearest limit: 0 and 150 both
// give 82. The range test also makes the narrowing to int lossless.
int JPEGQuality(const OptimizerOptions& opts) {
  return opts.quality >= 1 && opts.quality <= 100 ? static_cast<int>(opts.quality) : 82;
}

// 8-bit premultiplied pixels of any decoded image, for the JPEG encoder.
Image ToPremultiplied8(const Image& src) {
  if (!src.wide) return src;
  Image out;
  out.width = src.width;
  out.height = src.height;
  out.premultiplied = true;
  out.pix.resize(src.pix16.size());
  for (size_t i = 0; i + 3 < src.pix16.size(); i += 4) {
    const uint32_t a = src.pix16[i + 3];
    for (int c = 0; c < 3; ++c) {
      // Multiplies at 16 bits and only then takes the high byte, which loses less than reducing
      // both factors first. Colour 40000 at alpha 32768 gives 20000, stored as 78.
      out.pix[i + c] = static_cast<uint8_t>((src.pix16[i + c] * a / 65535u) >> 8);
    }
    out.pix[i + 3] = static_cast<uint8_t>(a >> 8);
  }
  return out;
}

}  // namespace

// A missing key keeps the default of OptimizerOptions, while a number that is present but
// unreadable takes the literal given here. Ranges are not checked at this point: JPEGQuality and
// CalculateTargetDimensions deal with odd values when they use them.
OptimizerOptions ParseOptimizerOptionsFromKV(const nlohmann::json& kv) {
  OptimizerOptions o;
  if (!kv.is_object()) return o;
  auto find = [&](const char* key) -> const nlohmann::json* {
    auto it = kv.find(key);
    return it == kv.end() ? nullptr : &*it;
  };
  if (auto* v = find("enabled")) o.enabled = ToBool(*v, o.enabled);
  if (auto* v = find("max_width")) o.max_width = ToInt(*v, 1200);
  if (auto* v = find("max_height")) o.max_height = ToInt(*v, 1200);
  if (auto* v = find("quality")) o.quality = ToInt(*v, 82);
  if (auto* v = find("min_size_kb")) o.min_size_kb = ToInt(*v, 50);
  if (auto* v = find("backup_policy")) o.backup_policy = TextForm(*v);
  if (auto* v = find("backup_suffix")) o.backup_suffix = TextForm(*v);
  if (auto* v = find("convert_to_webp")) o.convert_to_webp = ToBool(*v, o.convert_to_webp);
  return o;
}

// ordered_json writes keys in the order they are added, so the order of these assignments is the
// order in the output. skip_reason is left out when empty.
nlohmann::ordered_json ToJSON(const OptimizeResult& v) {
  nlohmann::ordered_json j;
  j["original_size"] = v.original_size;
  j["optimized_size"] = v.optimized_size;
  j["saved_bytes"] = v.saved_bytes;
  j["saved_percent"] = v.saved_percent;
  j["original_width"] = v.original_width;
  j["original_height"] = v.original_height;
  j["final_width"] = v.final_width;
  j["final_height"] = v.final_height;
  j["skipped"] = v.skipped;
  if (!v.skip_reason.empty()) j["skip_reason"] = v.skip_reason;
  j["duration_ms"] = v.duration_ms;
  return j;
}

nlohmann::ordered_json ToJSON(const ImageScanItem& v) {
  nlohmann::ordered_json j;
  j["relative_path"] = v.relative_path;
  j["full_path"] = v.full_path;
  j["width"] = v.width;
  j["height"] = v.height;
  j["file_size"] = v.file_size;
  j["format"] = v.format;
  j["needs_resize"] = v.needs_resize;
  j["estimated_opt"] = v.estimated_opt;
  return j;
}

nlohmann::ordered_json ToJSON(const ScanSummary& v) {
  nlohmann::ordered_json j;
  j["total_images"] = v.total_images;
  j["oversized_images"] = v.oversized_images;
  j["total_bytes"] = v.total_bytes;
  j["estimated_save_bytes"] = v.estimated_save_bytes;
  // Set up front so that a scan without candidates gives an empty list; the key would otherwise be
  // missing.
  j["candidates"] = nlohmann::ordered_json::array();
  for (const ImageScanItem& item : v.candidates) j["candidates"].push_back(ToJSON(item));
  return j;
}

nlohmann::ordered_json ToJSON(const URLInspectResult& v) {
  nlohmann::ordered_json j;
  j["url"] = v.url;
  j["width"] = v.width;
  j["height"] = v.height;
  j["file_size"] = v.file_size;
  j["format"] = v.format;
  j["preview_url"] = v.preview_url;
  return j;
}

nlohmann::ordered_json ToJSON(const URLOptimizeResult& v) {
  nlohmann::ordered_json j = ToJSON(v.result);
  j["preview_data_url"] = v.preview_data_url;
  j["saved_url"] = v.saved_url;
  j["overwritten"] = v.overwritten;
  return j;
}

// Fits the image into the limits with one ratio for both sides and never enlarges it. A limit of 0
// or less means none on that side. 3000 x 2000 within 1200 x 1200 has the ratios 0.4 and 0.6; the
// smaller wins and gives 1200 x 800.
TargetSize CalculateTargetDimensions(int width, int height, int64_t max_width, int64_t max_height) {
  TargetSize keep{width, height, false};
  if (width <= 0 || height <= 0 || (max_width <= 0 && max_height <= 0)) return keep;
  const bool fits_w = max_width <= 0 || width <= max_width;
  const bool fits_h = max_height <= 0 || height <= max_height;
  if (fits_w && fits_h) return keep;
  double ratio = std::numeric_limits<double>::infinity();
  if (max_width > 0) ratio = std::min(ratio, static_cast<double>(max_width) / width);
  if (max_height > 0) ratio = std::min(ratio, static_cast<double>(max_height) / height);
  if (ratio >= 1) return keep;
  // A very thin image could round to nothing: 10000 x 1 at ratio 0.12 has a height of 0.12, which
  // is raised to 1.
  const int w = std::max(1, static_cast<int>(std::round(width * ratio)));
  const int h = std::max(1, static_cast<int>(std::round(height * ratio)));
  return {w, h, true};
}

namespace {

// ResizeBilinear into `storage`, reused when large enough.
Image ResizeInto(const Image& src, int new_width, int new_height, std::vector<uint8_t> storage) {
  Image dst;
  dst.premultiplied = true;
  dst.width = std::max(new_width, 0);
  dst.height = std::max(new_height, 0);
  dst.pix = std::move(storage);
  // resize keeps memory the vector already has, and old pixels may still be in it. Blend writes
  // every byte of dst, so they only need clearing in the case below, where Blend does not run.
  dst.pix.resize(static_cast<size_t>(dst.width) * dst.height * 4);
  if (src.width <= 0 || src.height <= 0 || dst.width == 0 || dst.height == 0) {
    std::fill(dst.pix.begin(), dst.pix.end(), 0);
    return dst;
  }
  if (src.wide) {
    Blend(src, dst, Fetch16Straight{src.pix16.data()});
  } else if (src.premultiplied) {
    Blend(src, dst, Fetch8Premultiplied{src.pix.data()});
  } else {
    Blend(src, dst, Fetch8Straight{src.pix.data()});
  }
  return dst;
}

// Pixel storage kept per thread between calls, so that a batch of photos
// does not fault in fresh pages for each one; a buffer above kKeptBytes is
// let go. Each thread touches only its own.
constexpr size_t kKeptBytes = 64u << 20;
struct Scratch {
  std::vector<uint8_t> decoded;
  std::vector<uint8_t> scaled;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// A buffer above the limit is left with the caller's image and freed along with it. The limit
// equals 4096 x 4096 pixels of four bytes.
void Keep(std::vector<uint8_t>& slot, std::vector<uint8_t>&& v) {
  if (v.capacity() <= kKeptBytes) slot = std::move(v);
}

}  // namespace

Image ResizeBilinear(const Image& src, int new_width, int new_height) {
  return ResizeInto(src, new_width, new_height, {});
}

// The name is not looked at: the format is found from the bytes. Passing false keeps PNG input as
// PNG, while the other accepted formats come out as JPEG.
Result<OptimizedBuffer> OptimizeBuffer(std::string_view bytes, std::string_view /*file_name*/,
                                       const OptimizerOptions& opts) {
  return detail::OptimizeBufferTo(bytes, opts, false);
}

namespace detail {

Result<OptimizedBuffer> OptimizeBufferTo(std::string_view bytes, const OptimizerOptions& opts,
                                         bool png_as_jpeg) {
  const auto start = Clock::now();
  auto decode_failed = [](const Error& err) {
    return errors::Wrap("decode image failed: %w", err);
  };
  auto encode_failed = [](const Error& err) {
    return errors::Wrap("encode optimized image failed: %w", err);
  };
  OptimizedBuffer out;
  // The format decides the whole path below, so unrecognised bytes are refused before any size is
  // read or pixel decoded.
  const codecs::Format format = codecs::Sniff(bytes);
  if (format == codecs::Format::kUnknown)
    return decode_failed(errors::New("image: unknown format"));

  TargetSize target;
  int original_w = 0, original_h = 0;
  if (format == codecs::Format::kPNG) {
    // An unscaled PNG is copied losslessly in its own colour type and depth;
    // only one that must shrink is decoded into pixels.
    Result<ImageInfo> header = InspectImageBytes(bytes);
    if (!header.ok()) return decode_failed(header.error());
    // Checked on the header's size, before pixels are decoded, so that a small file claiming a
    // huge picture is turned away early.
    if (Error big = codecs::CheckSize(header->width, header->height)) return decode_failed(big);
    original_w = header->width;
    original_h = header->height;
    target = CalculateTargetDimensions(original_w, original_h, opts.max_width, opts.max_height);
    out.png = !png_as_jpeg;
    if (png_as_jpeg) {
      Result<Image> img = codecs::DecodePNG(bytes);
      if (!img.ok()) return decode_failed(img.error());
      Result<std::string> encoded =
          codecs::EncodeJPEG(target.resize ? ResizeBilinear(*img, target.width, target.height)
                                           : ToPremultiplied8(*img),
                             JPEGQuality(opts));
      if (!encoded.ok()) return encode_failed(encoded.error());
      out.bytes = std::move(*encoded);
    } else if (!target.resize) {
      Result<codecs::RecompressedPNG> copy = codecs::RecompressPNG(bytes);
      if (!copy.ok()) return decode_failed(copy.error());
      out.bytes = std::move(copy->bytes);
    } else {
      Result<Image> img = codecs::DecodePNG(bytes);
      if (!img.ok()) return decode_failed(img.error());
      Image small = ResizeBilinear(*img, target.width, target.height);
      Result<std::string> encoded = codecs::EncodePNG(small);
      if (!encoded.ok()) return encode_failed(encoded.error());
      out.bytes = std::move(*encoded);
    }
  } else {
    Scratch& scratch = ThreadScratch();
    Image decoded;
    if (format == codecs::Format::kJPEG) {
      Result<codecs::DecodedJPEG> jpeg =
          codecs::DecodeJPEG(bytes, opts.max_width, opts.max_height, std::move(scratch.decoded));
      if (!jpeg.ok()) return decode_failed(jpeg.error());
      // The full size is taken from its own fields because the decoder is given the limits and
      // returns the picture separately. Target and reported original size must rest on the full
      // size, not on that of the decoded pixels.
      original_w = jpeg->full_width;
      original_h = jpeg->full_height;
      decoded = std::move(jpeg->image);
    } else {
      Result<Image> gif = codecs::DecodeGIF(bytes);
      if (!gif.ok()) return decode_failed(gif.error());
      decoded = std::move(*gif);
      original_w = decoded.width;
      original_h = decoded.height;
    }
    const Image* img = &decoded;
    target = CalculateTargetDimensions(original_w, original_h, opts.max_width, opts.max_height);
    const int quality = JPEGQuality(opts);
    // A starting value only: both branches below replace it.
    Result<std::string> encoded = errors::New("not encoded");
    if (target.resize) {
      Image small = ResizeInto(*img, target.width, target.height, std::move(scratch.scaled));
      encoded = codecs::EncodeJPEG(small, quality);
      // The pixels may be given back only after EncodeJPEG has read them. The same holds for the
      // decoded buffer below, which is returned before the error check so that a failed encode
      // does not lose it.
      Keep(scratch.scaled, std::move(small.pix));
    } else {
      encoded = codecs::EncodeJPEG(*img, quality);
    }
    Keep(scratch.decoded, std::move(decoded.pix));
    if (!encoded.ok()) return encode_failed(encoded.error());
    out.bytes = std::move(*encoded);
  }

  // saved_bytes and saved_percent turn negative when the encoded image is larger than the input;
  // whether to keep such a result is left to the caller.
  OptimizeResult& r = out.result;
  r.original_size = static_cast<int64_t>(bytes.size());
  r.optimized_size = static_cast<int64_t>(out.bytes.size());
  r.saved_bytes = r.original_size - r.optimized_size;
  r.saved_percent = SavedPercent(r.saved_bytes, r.original_size);
  r.original_width = original_w;
  r.original_height = original_h;
  r.final_width = target.width;
  r.final_height = target.height;
  r.duration_ms = ElapsedMS(start);
  return out;
}

}  // namespace detail

// The cheap tests come first: extension and size can rule a file out before it is read. A skip is
// a normal result with a reason, and errors are kept for files that cannot be read, processed or
// replaced.
Result<OptimizeResult> OptimizeFile(const std::string& path, const OptimizerOptions& opts) {
  const auto start = Clock::now();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return errors::Wrap("stat file failed: %w", files::PathError("stat", path, errno));
  }
  const int64_t size = st.st_size;
  OptimizeResult skip;
  skip.original_size = size;
  skip.optimized_size = size;
  skip.skipped = true;
  // Early skips share one prepared result in which both sizes are the file's own, so it shows no
  // saving. Its dimensions are not filled in, since the image has not been opened yet.
  auto skipped = [&](std::string reason) {
    skip.skip_reason = std::move(reason);
    skip.duration_ms = ElapsedMS(start);
    return skip;
  };

  const std::string ext = text::ToLower(files::Extension(path));
  if (ext == ".gif" || ext == ".svg") {
    return skipped(fmt::format("Format {} does not require lossy resize", ext));
  }
  // A threshold of 0 or less turns this test off.
  if (opts.min_size_kb > 0 && files::BelowKiB(size, opts.min_size_kb)) {
    return skipped(fmt::format("File size ({} bytes) is below minimum threshold ({} KB)", size,
                               opts.min_size_kb));
  }
  Result<std::string> original = files::ReadAll(path);
  if (!original.ok()) return errors::Wrap("read file failed: %w", original.error());
  Result<OptimizedBuffer> optimized = OptimizeBuffer(*original, path, opts);
  if (!optimized.ok()) return optimized.error();
  OptimizeResult r = optimized->result;
  const bool scaled = r.final_width != r.original_width || r.final_height != r.original_height;
  const int64_t new_size = static_cast<int64_t>(optimized->bytes.size());
  // Without scaling the only gain is a smaller file, so equal or larger output is dropped and the
  // file stays untouched. A scaled image is kept even when it takes more bytes, because the
  // dimensions had to come down.
  if (new_size >= size && !scaled) {
    r.skipped = true;
    r.skip_reason = "Optimized size was not smaller than original; preserved original";
    // The figures from OptimizeBuffer describe the discarded output, so they are reset to match
    // the file that stays.
    r.original_size = size;
    r.optimized_size = size;
    r.saved_bytes = 0;
    r.saved_percent = 0;
    return r;
  }
  // The original bytes are passed along with the new ones. On failure its error is returned and no
  // figures are reported.
  if (Error err = files::ReplaceWithBackup(path, *original, optimized->bytes, opts, ext)) {
    return err;
  }
  r.original_size = size;
  r.optimized_size = new_size;
  r.saved_bytes = size - new_size;
  r.saved_percent = SavedPercent(r.saved_bytes, size);
  // Replaces the time measured by OptimizeBuffer, so that reading and replacing the file are
  // included.
  r.duration_ms = ElapsedMS(start);
  return r;
}

}  // namespace nabix::media
