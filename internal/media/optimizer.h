// The image optimiser: shrinks uploaded images by scaling them to fit a box
// and re-encoding them (JPEG at a quality, PNG losslessly), in memory, in
// place on disk, or for an image named by URL; and surveys the upload folder
// for images worth shrinking. The plugin host calls it; nothing here writes
// the database or logs.
//
// Formats: JPEG, PNG and GIF (its first frame) are decoded; PNG stays PNG,
// everything else becomes baseline JPEG. No metadata is carried over; the
// EXIF orientation of a JPEG is applied to the pixels right after decoding,
// so the sizes reported are the upright ones.
//
// Files: optimizer.cpp (options, sizes, scaling, buffers and files),
// codecs.cpp (libjpeg-turbo, libpng, giflib), inspect.cpp (headers and the
// upload scan), url.cpp (images by URL).
//
// Decompression bombs are refused from the headers, before any pixel buffer
// exists: more than kMaxSide pixels on a side or kMaxPixels in all fails with
// "image too large (WxH)".
//
// Replacing a file writes a temporary file of a unique name in the same
// folder ("<name>.opt.XXXXXX"), flushes it to disk and renames it over the
// file, so a reader or a second run never sees half-written bytes.
//
// Errors are values with the texts given at each function. Every function
// is safe to call from any number of threads at once: nothing is shared
// between threads. Each thread that optimises keeps the pixel storage of
// its last photo (at most 64 MiB for the decoded and 64 MiB for the scaled
// image) for the next one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/errors/errors.h"
#include "internal/platform/netaddr/netaddr.h"

namespace nabix::media {

inline constexpr int kMaxSide = 32768;
inline constexpr int64_t kMaxPixels = 100'000'000;

// ---- Options ----

struct OptimizerOptions {
  bool enabled = true;        // no operation here looks at it
  int64_t max_width = 1200;   // 0 or less: no limit on width
  int64_t max_height = 1200;  // 0 or less: no limit on height
  int64_t quality = 82;       // JPEG quality; outside 1..100 the encoder uses 82
  int64_t min_size_kb = 50;   // files smaller than this many KiB are skipped
  // "backup_original" and "custom" keep a backup copy of the first original.
  std::string backup_policy = "overwrite";
  // Put before the extension of the backup copy; empty, or one that could
  // name another folder ("/", "\", NUL, a ".." element), means ".original".
  std::string backup_suffix = ".original";
  // OptimizeURL: a PNG comes out as JPEG, except one replaced in place.
  bool convert_to_webp = false;
};

// Options from a loose map (a JSON object; anything else gives the
// defaults). Integer keys take an integer, a float truncated, or a trimmed decimal text; boolean
// keys a boolean, a number (non-zero is true) or a text ("true", "1", "yes" after trim and
// lower-case; other text false); the two text keys the value's text form
// (null as "<nil>"). Any other value, or an absent key, keeps the default.
// Numbers beyond the int64 range are clamped to it before conversion.
OptimizerOptions ParseOptimizerOptionsFromKV(const nlohmann::json& kv);

// ---- Records ----

struct OptimizeResult {
  int64_t original_size = 0;
  int64_t optimized_size = 0;
  int64_t saved_bytes = 0;   // negative when the output is larger
  double saved_percent = 0;  // of original_size, one decimal
  int original_width = 0;    // decoded, upright; 0 when skipped early
  int original_height = 0;
  int final_width = 0;
  int final_height = 0;
  bool skipped = false;
  std::string skip_reason;  // JSON key left out when empty
  int64_t duration_ms = 0;
};

struct ImageScanItem {
  std::string relative_path;  // "/uploads/images/…", "/" separators
  std::string full_path;      // as the walk found it
  int width = 0;
  int height = 0;
  int64_t file_size = 0;
  std::string format;  // "jpeg" or "png"
  bool needs_resize = false;
  int64_t estimated_opt = 0;  // 60 % of file_size, truncated
};

struct ScanSummary {
  int total_images = 0;
  int oversized_images = 0;
  int64_t total_bytes = 0;
  int64_t estimated_save_bytes = 0;
  std::vector<ImageScanItem> candidates;  // JSON: [] when none
};

struct URLInspectResult {
  std::string url;  // trimmed
  int width = 0;
  int height = 0;
  int64_t file_size = 0;  // bytes read
  std::string format;     // "jpeg", "png" or "gif"
  std::string preview_url;
};

struct URLOptimizeResult {
  OptimizeResult result;         // its keys at the top level
  std::string preview_data_url;  // "data:image/<label>;base64,…"
  std::string saved_url;         // empty when nothing was saved
  bool overwritten = false;
};

// JSON forms, keys in field order; write them with json::MarshalOrdered.
nlohmann::ordered_json ToJSON(const OptimizeResult& v);
nlohmann::ordered_json ToJSON(const ImageScanItem& v);
nlohmann::ordered_json ToJSON(const ScanSummary& v);
nlohmann::ordered_json ToJSON(const URLInspectResult& v);
nlohmann::ordered_json ToJSON(const URLOptimizeResult& v);

// ---- Sizes and pixels ----

struct TargetSize {
  int width = 0;
  int height = 0;
  bool resize = false;
};

// Fits width × height into the box (a maximum of 0 or less is no limit on
// that side): the ratio is the smaller of the two, the sides are rounded
// half away from zero and at least 1. 4000×3000 in 1200×1200 gives
// 1200×900; an image that fits, or a size of 0, is kept.
TargetSize CalculateTargetDimensions(int width, int height, int64_t max_width, int64_t max_height);

// Pixels, four channels (RGBA) per pixel, row by row without padding.
struct Image {
  int min_x = 0;  // the origin of the rectangle (a GIF frame's position)
  int min_y = 0;
  int width = 0;
  int height = 0;
  bool wide = false;           // 16-bit samples in pix16, else 8-bit in pix
  bool premultiplied = false;  // colour already multiplied by alpha
  std::vector<uint8_t> pix;
  std::vector<uint16_t> pix16;
};

// A new 8-bit premultiplied RGBA image of the new size, origin (0, 0):
// each destination pixel blends the four nearest source pixels, read as
// 16-bit premultiplied values, with weights from the pixel centres, and
// divides by 257, truncating. A source without pixels, or a new width or
// height of 0, gives an image left all zero.
Image ResizeBilinear(const Image& src, int new_width, int new_height);

// ---- Operations ----

// The header of an image: size and format name ("jpeg", "png", "gif"). A
// JPEG gives its upright size, a GIF its logical screen. Only the header is
// read.
struct ImageInfo {
  int width = 0;
  int height = 0;
  std::string format;
};

// A source of bytes read in pieces. Read fills at most `size` bytes and
// gives how many it read; 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

// Reads only as far as the header needs, and accepts what a strict decoder
// would start decoding; anything else fails with the reason:
//   - JPEG: SOI, then marker by marker (stray bytes, fill bytes, "FF 00" and
//     RST markers passed over; DHT, DQT, DRI, APPn and COM segments skipped
//     by their length, however long) up to a SOF0, SOF1 or SOF2 with 8-bit
//     precision, 1, 3 or 4 distinct components and sound sampling factors.
//     Other frame types, a scan or the end first, or an unknown marker fail.
//     The size is the one displayed, as the optimiser decodes it: an EXIF
//     orientation of 5 to 8 (the first APP1 up to the first scan whose
//     orientation is not 1) swaps width and height.
//   - PNG: the signature, IHDR first with a correct CRC, both sides in
//     1..2^31-1, a valid bit depth for the colour type, compression and
//     filter 0, interlace 0 or 1. A palette image also needs a PLTE of 1 to
//     min(256, 2^depth) entries before tRNS and IDAT, every chunk up to it
//     with a correct CRC.
//   - GIF: "GIF87a"/"GIF89a", the logical screen and the whole global
//     colour table when the screen has one.
// Anything else fails with "image: unknown format".
Result<ImageInfo> InspectImage(ByteSource& source);
Result<ImageInfo> InspectImageBytes(std::string_view bytes);
// The same for the file at `path`, read in pieces; an unreadable file
// fails with the system's reason.
Result<ImageInfo> InspectImageFile(const std::string& path);

// Decodes, scales when the box asks for it and re-encodes `bytes` (see the
// file comment). Never skips, even when the output is larger. Fails with
// "decode image failed: %w" ("image: unknown format" for anything else) or
// "encode optimized image failed: %w". `file_name` is not used.
struct OptimizedBuffer {
  std::string bytes;
  OptimizeResult result;
  bool png = false;  // the bytes are PNG, else JPEG
};
Result<OptimizedBuffer> OptimizeBuffer(std::string_view bytes, std::string_view file_name,
                                       const OptimizerOptions& opts);

// Optimises the image file at `path` in place. Skips (file untouched) a
// ".gif" or ".svg" ("Format %s does not require lossy resize"), a file below
// min_size_kb KiB ("File size (%d bytes) is below minimum threshold (%d
// KB)") and an unscaled result that is not smaller ("Optimized size was not
// smaller than original; preserved original"). With backup_policy
// "backup_original" or "custom" the first original is kept beside it
// ('photo.JPG' keeps 'photo.original.jpg'); a backup that cannot be written
// leaves the file as it is and fails with "write backup file failed: %w".
// Other errors: "stat file failed: %w", "read file failed: %w", "write temp
// optimized file failed: %w", "replace original file failed: %w" and those
// of OptimizeBuffer.
Result<OptimizeResult> OptimizeFile(const std::string& path, const OptimizerOptions& opts);

// Surveys `upload_dir`/images: every ".jpg", ".jpeg", ".png" whose name holds
// neither ".original." nor ".bak." counts; one that needs a resize or is
// larger than min_size_kb KiB is a candidate. Candidates come largest
// first, at most `limit` of them when `limit` is above 0; the totals count
// all. A missing folder gives an empty summary; unreadable entries are
// skipped. Never fails in practice.
Result<ScanSummary> ScanUploadImages(const std::string& upload_dir, int limit,
                                     const OptimizerOptions& opts);

// Where images by URL may be fetched from: beside the public internet, the
// networks held here (security.fetch_allowed_networks, parsed).
struct FetchPolicy {
  netaddr::RangeSet allowed_networks;
};

// Inspects the image an http(s) URL or an upload path names. A remote image
// is fetched (10 s, at most 50 MiB read, every connection's address checked:
// loopback, private, link-local and other special ranges are refused unless
// allowed) and previewed as a data URL; a local one ("/uploads/…" or a path
// under the upload folder, confined to it) keeps the URL as its preview.
// Errors: "empty image url", "failed to fetch remote image: %w", "remote
// image responded with HTTP %d", "failed to read remote image: %w", "local
// image not found at %s: %w", "failed to inspect image format/dimensions:
// %w".
Result<URLInspectResult> InspectURL(std::string_view url, const std::string& upload_dir,
                                    const FetchPolicy& policy);

// Inspects, then optimises the image a URL names (a full URL whose path
// begins with "/uploads/" is that local upload, whatever its host). With
// `overwrite` a local upload is replaced in place (a ".gif" is skipped as
// OptimizeFile skips it) and a PNG stays PNG, convert_to_webp or not, so
// that its name and recorded type still hold; a remote one fails with the
// refusal below. With `save_as_new` alone the result is written to
// images/YYYY/MM/<uuid>.png|.jpg (UTC) and named in saved_url; a failed
// write leaves saved_url empty. The preview's label names the format of the
// bytes it holds. Errors besides InspectURL's: a failed fetch, a missing
// local file, "write backup file failed: %w", "write temp optimized file
// failed: %w", "replace original file failed: %w", and
// kOverwriteRemoteRefusal.
Result<URLOptimizeResult> OptimizeURL(std::string_view url, const std::string& upload_dir,
                                      bool save_as_new, bool overwrite,
                                      const OptimizerOptions& opts, const FetchPolicy& policy);

inline constexpr std::string_view kOverwriteRemoteRefusal =
    "原地覆盖仅支持本站存储的图片 (/uploads/...)，外部远程链接请使用【转存至媒体库】";

}  // namespace nabix::media
