// Image headers and the upload-folder scan.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>
#include <zlib.h>

#include "internal/media/codecs.h"
#include "internal/media/files.h"
#include "internal/media/optimizer.h"
#include "internal/platform/text/text.h"

namespace nabix::media {
namespace {

// Full returns this value when a source ends early. InspectImage looks for it with errors::Is, so
// that a too short input becomes "unknown format" while real read errors are passed on.
const Error kUnexpectedEOF = errors::New("unexpected EOF");

// Reads exact amounts from a ByteSource.
class Reader {
 public:
  // Keeps a reference, so the source must outlive the reader. Bytes once read cannot be put back:
  // each parser has to start exactly where the previous read stopped.
  explicit Reader(ByteSource& source) : source_(source) {}

  // Fills `n` bytes, or fails with "unexpected EOF" or the source's error.
  Error Full(uint8_t* out, size_t n) {
    // A source may hand over fewer bytes than asked for, so the loop goes on from where the last
    // read ended. With n = 0 nothing is read and the call succeeds.
    while (n > 0) {
      Result<size_t> got = source_.Read(reinterpret_cast<char*>(out), n);
      if (!got.ok()) return got.error();
      if (*got == 0) return kUnexpectedEOF;
      out += *got;
      n -= *got;
    }
    return {};
  }

  // Skipping reads into a throwaway buffer, so a segment cut short fails with "unexpected EOF"
  // instead of passing as skipped. 10000 bytes go as 4096, 4096 and 1808.
  Error Skip(size_t n) {
    uint8_t buf[4096];
    while (n > 0) {
      const size_t take = std::min(n, sizeof buf);
      if (Error err = Full(buf, take)) return err;
      n -= take;
    }
    return {};
  }

 private:
  ByteSource& source_;
};

// Serves bytes from a view that shrinks from the front at each read; the memory behind it must
// stay alive as long as the source. Once the view is empty Read gives 0, which Full takes as the
// end.
class BytesSource : public ByteSource {
 public:
  explicit BytesSource(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    const size_t n = std::min(size, bytes_.size());
    std::memcpy(buffer, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

// Borrows the descriptor: opening and closing it stay with the caller.
class FileSource : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      // A signal can interrupt a read before any byte arrives. That is no fault of the file, so
      // the read is repeated.
      if (errno != EINTR) return errors::New(std::strerror(errno));
    }
  }

 private:
  int fd_;
};

uint32_t BE16(const uint8_t* p) { return (p[0] << 8) | p[1]; }
uint32_t BE32(const uint8_t* p) { return (BE16(p) << 16) | BE16(p + 2); }

// ---- JPEG ----

Error JPEGFormat(std::string_view what) {
  return errors::New(fmt::format("invalid JPEG format: {}", what));
}
Error JPEGUnsupported(std::string_view what) {
  return errors::New(fmt::format("unsupported JPEG feature: {}", what));
}

// The frame header after its length: 8-bit samples, 1, 3 or 4 components
// with distinct ids, sampling factors a decoder can handle.
Result<ImageInfo> ReadSOF(Reader& r, uint32_t n) {
  int components = 0;
  // The length must be exactly six fixed bytes plus three per component: 9, 15 or 18. Refusing
  // anything else before reading also keeps Full within the 18 bytes of sof.
  if (n == 6 + 3 * 1) components = 1;
  if (n == 6 + 3 * 3) components = 3;
  if (n == 6 + 3 * 4) components = 4;
  if (components == 0) return JPEGUnsupported("number of components");
  uint8_t sof[6 + 3 * 4];
  if (Error err = r.Full(sof, n)) return err;
  if (sof[0] != 8) return JPEGUnsupported("precision");
  if (sof[5] != components) return JPEGFormat("SOF has wrong length");
  for (int i = 0; i < components; ++i) {
    const uint8_t* c = sof + 6 + 3 * i;
    for (int j = 0; j < i; ++j) {
      if (sof[6 + 3 * j] == c[0]) return JPEGFormat("repeated component identifier");
    }
    if (c[2] > 3) return JPEGFormat("bad Tq value");
    // Both sampling factors share one byte: 0x21 gives h = 2 and v = 1. Values outside 1 to 4 are
    // malformed, while 3 is legal in the format and so reported as unsupported.
    const int h = c[1] >> 4, v = c[1] & 0x0F;
    if (h < 1 || h > 4 || v < 1 || v > 4) return JPEGFormat("luma/chroma subsampling ratio");
    if (h == 3 || v == 3) return JPEGUnsupported("luma/chroma subsampling ratio");
  }
  // The frame header stores the height (bytes 1 and 2) before the width (bytes 3 and 4), so the
  // offsets are crossed here.
  return ImageInfo{static_cast<int>(BE16(sof + 3)), static_cast<int>(BE16(sof + 1)), "jpeg"};
}

// Reads up to the next marker that opens a segment: stray bytes, fill
// bytes, "FF 00" and RST markers are passed over, as decoders do. EOI and
// SOS come back without their length read; any other marker with its
// payload length in `n`.
Error NextMarker(Reader& r, uint8_t& marker, uint32_t& n) {
  for (;;) {
    uint8_t b[2];
    if (Error err = r.Full(b, 2)) return err;
    // The pair slides by one byte until it starts with FF: 12 FF E0 is first read as 12 FF, then
    // becomes FF E0. Reading a fresh pair instead would lose an FF found in second place.
    while (b[0] != 0xFF) {
      b[0] = b[1];
      if (Error err = r.Full(&b[1], 1)) return err;
    }
    marker = b[1];
    if (marker == 0x00) continue;  // "FF 00" is data, not a marker
    while (marker == 0xFF) {       // fill bytes
      if (Error err = r.Full(&marker, 1)) return err;
    }
    // n keeps its old value here, so callers must test for these two markers before they use it.
    if (marker == 0xD9 || marker == 0xDA) return {};
    if (marker >= 0xD0 && marker <= 0xD7) continue;
    uint8_t len[2];
    if (Error err = r.Full(len, 2)) return err;
    const uint32_t length = BE16(len);
    // The stored length counts its own two bytes: 00 10 means 14 bytes of payload. Below 2 the
    // subtraction would wrap around to a huge count.
    if (length < 2) return JPEGFormat("short segment length");
    n = length - 2;
    return {};
  }
}

// APP1 (0xE1) is inside the first range, so a caller that wants its payload has to pick it out
// before skipping.
bool SkippableJPEGSegment(uint8_t marker) {
  return (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE || marker == 0xC4 || marker == 0xDB ||
         marker == 0xDD;
}

// The size as displayed: an EXIF orientation of 5 to 8 turns the image a
// quarter, as the decoder does, so width and height swap.
Result<ImageInfo> InspectJPEG(Reader& r) {
  int orientation = 1;
  // Of several APP1 segments, the first with an orientation other than 1.
  auto read_app1 = [&](uint32_t n) -> Error {
    // The payload is read whole because ExifOrientation takes it in one piece. The 16-bit length
    // field limits it to 65533 bytes.
    std::string payload(n, '\0');
    if (Error err = r.Full(reinterpret_cast<uint8_t*>(payload.data()), n)) return err;
    if (orientation == 1) orientation = codecs::ExifOrientation(payload);
    return {};
  };
  for (;;) {
    uint8_t marker = 0;
    uint32_t n = 0;
    if (Error err = NextMarker(r, marker, n)) return err;
    if (marker == 0xD9 || marker == 0xDA) return JPEGFormat("missing SOF marker");
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      Result<ImageInfo> info = ReadSOF(r, n);
      if (!info.ok()) return info;
      // The decoder also reads an APP1 between the frame and the first
      // scan. Those segments are read only for it: their faults are the
      // decoder's to report.
      while (orientation == 1) {
        // Any failure here only ends the search: the size from the frame header is already known
        // and is still returned, with the orientation found so far.
        if (NextMarker(r, marker, n) || marker == 0xD9 || marker == 0xDA) break;
        if (marker == 0xE1) {
          if (read_app1(n)) break;
        } else if (!SkippableJPEGSegment(marker) || r.Skip(n)) {
          break;
        }
      }
      // Orientation 6 on a 4000 x 3000 frame gives 3000 x 4000. Values 2 to 4 mirror the image or
      // turn it by a half, which leaves its size alone.
      if (orientation >= 5) std::swap(info->width, info->height);
      return info;
    }
    if (marker == 0xDD && n != 2) return JPEGFormat("DRI has wrong length");
    if (!SkippableJPEGSegment(marker)) {
      return marker < 0xC0 ? JPEGFormat("unknown marker") : JPEGUnsupported("unknown marker");
    }
    if (Error err = marker == 0xE1 ? read_app1(n) : r.Skip(n)) return err;
  }
}

// ---- PNG ----

Error PNGFormat(std::string_view what) {
  return errors::New(fmt::format("png: invalid format: {}", what));
}
Error PNGUnsupported(std::string_view what) {
  return errors::New(fmt::format("png: unsupported feature: {}", what));
}

constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;

bool ValidDepth(unsigned depth, unsigned colour_type) {
  switch (colour_type) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

// Reads a chunk's data (kept in `data` when given) and its CRC, which must
// match the type and data.
Error ReadChunkBody(Reader& r, const uint8_t* type, uint32_t length, uint8_t* data) {
  // The CRC covers the type and the data but not the length. Feeding it piece by piece gives the
  // same value as one pass, so a long chunk needs no buffer of its own size.
  uLong crc = crc32(0, type, 4);
  if (data != nullptr) {
    if (Error err = r.Full(data, length)) return err;
    crc = crc32(crc, data, length);
  } else {
    uint8_t buf[4096];
    for (uint32_t left = length; left > 0;) {
      const uint32_t take = std::min<uint32_t>(left, sizeof buf);
      if (Error err = r.Full(buf, take)) return err;
      crc = crc32(crc, buf, take);
      left -= take;
    }
  }
  uint8_t stored[4];
  if (Error err = r.Full(stored, 4)) return err;
  if (static_cast<uint32_t>(crc) != BE32(stored)) return PNGFormat("invalid checksum");
  return {};
}

// IHDR as the first chunk with sound fields; a palette image also needs its
// PLTE, which must come before tRNS and the image data.
Result<ImageInfo> InspectPNG(Reader& r) {
  uint8_t head[8];  // length and type
  if (Error err = r.Full(head, sizeof head)) return err;
  if (std::memcmp(head + 4, "IHDR", 4) != 0) return PNGFormat("chunk out of order");
  if (BE32(head) != 13) return PNGFormat("bad IHDR length");
  uint8_t ihdr[13];
  if (Error err = ReadChunkBody(r, head + 4, 13, ihdr)) return err;
  // Going through int32_t makes a value with the top bit set negative, so the test below refuses 0
  // and everything from 2^31 up in one go. Two sides below 2^31 multiply to less than 2^62, which
  // int64_t holds.
  const int64_t w = static_cast<int32_t>(BE32(ihdr)), h = static_cast<int32_t>(BE32(ihdr + 4));
  if (w <= 0 || h <= 0) return PNGFormat("non-positive dimension");
  // Up to 8 bytes a pixel must still be countable.
  if (w * h > std::numeric_limits<int64_t>::max() / 8) return PNGUnsupported("dimension overflow");
  const unsigned depth = ihdr[8], colour_type = ihdr[9];
  if (!ValidDepth(depth, colour_type)) {
    return PNGUnsupported(fmt::format("bit depth {}, color type {}", depth, colour_type));
  }
  if (ihdr[10] != 0) return PNGUnsupported("compression method");
  if (ihdr[11] != 0) return PNGUnsupported("filter method");
  if (ihdr[12] > 1) return PNGFormat("invalid interlace method");
  const ImageInfo info{static_cast<int>(w), static_cast<int>(h), "png"};
  if (colour_type != 3) return info;
  for (;;) {
    if (Error err = r.Full(head, sizeof head)) return err;
    const uint32_t length = BE32(head);
    if (length > kMaxChunkLength) return PNGFormat("bad chunk length");
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "PLTE") {
      const uint32_t entries = length / 3;
      // An entry is three bytes. At depth 2 there may be 1 << 2 = 4 entries, so 12 bytes pass and
      // 15 do not; 768 bytes need depth 8.
      if (length % 3 != 0 || entries == 0 || entries > 256 || entries > (1u << depth)) {
        return PNGFormat("bad PLTE length");
      }
      if (Error err = ReadChunkBody(r, head + 4, length, nullptr)) return err;
      return info;
    }
    if (type == "IHDR" || type == "IDAT" || type == "IEND" || type == "tRNS") {
      return PNGFormat("chunk out of order");
    }
    if (Error err = ReadChunkBody(r, head + 4, length, nullptr)) return err;
  }
}

// ---- GIF ----

// The logical screen and, when it says there is one, the whole global
// colour table.
Result<ImageInfo> InspectGIF(Reader& r) {
  uint8_t screen[7];
  if (Error err = r.Full(screen, sizeof screen)) return err;
  const int w = screen[0] | (screen[1] << 8), h = screen[2] | (screen[3] << 8);
  if (screen[4] & 0x80) {
    // The low three bits k stand for 2^(k+1) colours of three bytes: k = 7 gives 3 << 8 = 768
    // bytes. The colours are not used, but a table cut short makes the image fail.
    if (Error err = r.Skip(3u << ((screen[4] & 7) + 1))) return err;
  }
  return ImageInfo{w, h, "gif"};
}

}  // namespace

// Reads just enough to tell the formats apart: two bytes for JPEG, four more for GIF, and the last
// two for PNG. Each parser therefore starts right after its signature.
Result<ImageInfo> InspectImage(ByteSource& source) {
  Reader r(source);
  uint8_t magic[8];
  if (Error err = r.Full(magic, 2)) {
    return errors::Is(err, kUnexpectedEOF) ? errors::New("image: unknown format") : err;
  }
  if (magic[0] == 0xFF && magic[1] == 0xD8) return InspectJPEG(r);
  if (Error err = r.Full(magic + 2, 4)) {
    return errors::Is(err, kUnexpectedEOF) ? errors::New("image: unknown format") : err;
  }
  if (std::memcmp(magic, "GIF87a", 6) == 0 || std::memcmp(magic, "GIF89a", 6) == 0) {
    return InspectGIF(r);
  }
  if (std::memcmp(magic, "\x89PNG\r\n", 6) == 0) {
    if (Error err = r.Full(magic + 6, 2)) return err;
    if (std::memcmp(magic + 6, "\x1a\n", 2) == 0) return InspectPNG(r);
  }
  return errors::New("image: unknown format");
}

Result<ImageInfo> InspectImageBytes(std::string_view bytes) {
  BytesSource source(bytes);
  return InspectImage(source);
}

Result<ImageInfo> InspectImageFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::New(std::strerror(errno));
  FileSource source(fd);
  // Failures come back as values, so the single close below serves success and failure alike.
  Result<ImageInfo> info = InspectImage(source);
  ::close(fd);
  return info;
}

namespace {

struct Walk {
  const std::string& upload_dir;
  const OptimizerOptions& opts;
  ScanSummary& summary;
};

bool Counts(const std::string& name) {
  const std::string ext = text::ToLower(files::Extension(name));
  if (ext != ".jpg" && ext != ".jpeg" && ext != ".png") return false;
  return name.find(".original.") == std::string::npos && name.find(".bak.") == std::string::npos;
}

void Visit(Walk& walk, const std::string& dir, const std::string& rel) {
  std::error_code ec;
  std::vector<std::string> names;
  // With the error code a folder that cannot be listed yields no names, and a failure midway keeps
  // those found so far, so one bad folder does not stop the scan.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order depends on the file system. Sorting makes the walk repeatable, and the stable
  // sort in ScanUploadImages keeps this order among files of equal size.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string full = dir + "/" + name;
    const std::string child_rel = rel + "/" + name;
    struct stat st;
    // Links are not followed: the scan stays inside the upload folder.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Visit(walk, full, child_rel);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !Counts(name)) continue;
    // Counted before the file is opened, so the totals include images that cannot be read or need
    // no work.
    walk.summary.total_images++;
    walk.summary.total_bytes += st.st_size;
    // O_NOFOLLOW covers the time between lstat and open: an entry replaced by a link meanwhile
    // fails to open and is passed over.
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    FileSource source(fd);
    Result<ImageInfo> info = InspectImage(source);
    ::close(fd);
    if (!info.ok()) continue;
    const TargetSize target = CalculateTargetDimensions(info->width, info->height,
                                                        walk.opts.max_width, walk.opts.max_height);
    // The second comparison makes the threshold strict: with min_size_kb 50 a file of exactly
    // 51200 bytes is not large. A threshold of 0 or less turns this test off and leaves only the
    // dimensions.
    const bool large = walk.opts.min_size_kb > 0 &&
                       !files::BelowKiB(st.st_size, walk.opts.min_size_kb) &&
                       !(st.st_size == walk.opts.min_size_kb * 1024);
    if (!target.resize && !large) continue;
    ImageScanItem item;
    item.relative_path = "/uploads" + child_rel;
    item.full_path = full;
    item.width = info->width;
    item.height = info->height;
    item.file_size = st.st_size;
    item.format = info->format;
    item.needs_resize = target.resize;
    // 60 percent of the size, rounded down, without multiplying the whole size: 12345 gives 1234 *
    // 6 + 5 * 6 / 10 = 7404 + 3 = 7407.
    item.estimated_opt = st.st_size / 10 * 6 + st.st_size % 10 * 6 / 10;
    walk.summary.oversized_images++;
    walk.summary.estimated_save_bytes += item.estimated_opt;
    walk.summary.candidates.push_back(std::move(item));
  }
}

}  // namespace

Result<ScanSummary> ScanUploadImages(const std::string& upload_dir, int limit,
                                     const OptimizerOptions& opts) {
  ScanSummary summary;
  Walk walk{upload_dir, opts, summary};
  const std::string root = text::CleanPath(upload_dir + "/images");
  struct stat st;
  // stat follows links, so the images folder itself may be one, unlike the entries below it. A
  // missing folder gives an empty summary, not an error.
  if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Visit(walk, root, "/images");
  std::stable_sort(
      summary.candidates.begin(), summary.candidates.end(),
      [](const ImageScanItem& a, const ImageScanItem& b) { return a.file_size > b.file_size; });
  // Cutting after the sort keeps the largest files. The counts and byte totals still cover the
  // whole scan, and a limit of 0 or less keeps the full list.
  if (limit > 0 && static_cast<size_t>(limit) < summary.candidates.size()) {
    summary.candidates.resize(static_cast<size_t>(limit));
  }
  return summary;
}

}  // namespace nabix::media
