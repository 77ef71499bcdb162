// Image headers and the upload-folder scan.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>
#include <zlib.h>

#include "internal/media/files.h"
#include "internal/media/optimizer.h"
#include "internal/platform/text/text.h"

namespace nabix::media {
namespace {

const Error kUnexpectedEOF = errors::New("unexpected EOF");

// Reads exact amounts from a ByteSource.
class Reader {
 public:
  explicit Reader(ByteSource& source) : source_(source) {}

  // Fills `n` bytes, or fails with "unexpected EOF" or the source's error.
  Error Full(uint8_t* out, size_t n) {
    while (n > 0) {
      Result<size_t> got = source_.Read(reinterpret_cast<char*>(out), n);
      if (!got.ok()) return got.error();
      if (*got == 0) return kUnexpectedEOF;
      out += *got;
      n -= *got;
    }
    return {};
  }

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

class FileSource : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return errors::New(std::strerror(errno));
    }
  }

 private:
  int fd_;
};

uint32_t BE16(const uint8_t* p) { return (p[0] << 8) | p[1]; }
uint32_t BE32(const uint8_t* p) { return (BE16(p) << 16) | BE16(p + 2); }

Result<ImageInfo> InspectJPEG(Reader& r) {
  auto format_error = [](std::string_view what) {
    return errors::New(fmt::format("invalid JPEG format: {}", what));
  };
  for (;;) {
    uint8_t b[2];
    if (Error err = r.Full(b, 2)) return err;
    // Bytes between segments are tolerated; fill bytes (0xFF runs) too.
    while (b[0] != 0xFF) {
      b[0] = b[1];
      if (Error err = r.Full(&b[1], 1)) return err;
    }
    uint8_t marker = b[1];
    while (marker == 0xFF) {
      if (Error err = r.Full(&marker, 1)) return err;
    }
    if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    if (marker == 0xD9 || marker == 0xDA) return format_error("missing SOF marker");
    uint8_t len[2];
    if (Error err = r.Full(len, 2)) return err;
    const uint32_t n = BE16(len);
    if (n < 2) return format_error("short segment length");
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      if (n < 2 + 6) return format_error("SOF has wrong length");
      uint8_t sof[6];
      if (Error err = r.Full(sof, 6)) return err;
      const int components = sof[5];
      if (components != 1 && components != 3 && components != 4) {
        return errors::New("unsupported JPEG feature: number of components");
      }
      return ImageInfo{static_cast<int>(BE16(sof + 3)), static_cast<int>(BE16(sof + 1)), "jpeg"};
    }
    const bool skippable = (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE || marker == 0xC4 ||
                           marker == 0xDB || marker == 0xDD || marker == 0xCC;
    if (!skippable) {
      return marker < 0xC0 ? format_error("unknown marker")
                           : errors::New("unsupported JPEG feature: unknown marker");
    }
    if (Error err = r.Skip(n - 2)) return err;
  }
}

Result<ImageInfo> InspectPNG(Reader& r) {
  uint8_t chunk[25];  // length, type, 13 bytes of IHDR, CRC
  if (Error err = r.Full(chunk, sizeof chunk)) return err;
  if (std::memcmp(chunk + 4, "IHDR", 4) != 0)
    return errors::New("png: invalid format: chunk out of order");
  if (BE32(chunk) != 13) return errors::New("png: invalid format: bad IHDR length");
  const uint32_t crc = static_cast<uint32_t>(crc32(0, chunk + 4, 17));
  if (crc != BE32(chunk + 21)) return errors::New("png: invalid format: invalid checksum");
  const uint32_t w = BE32(chunk + 8), h = BE32(chunk + 12);
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) {
    return errors::New("png: invalid format: invalid image size");
  }
  return ImageInfo{static_cast<int>(w), static_cast<int>(h), "png"};
}

Result<ImageInfo> InspectGIF(Reader& r) {
  uint8_t screen[7];
  if (Error err = r.Full(screen, sizeof screen)) return err;
  const int w = screen[0] | (screen[1] << 8), h = screen[2] | (screen[3] << 8);
  if (screen[4] & 0x80) {
    if (Error err = r.Skip(3u << ((screen[4] & 7) + 1))) return err;
  }
  return ImageInfo{w, h, "gif"};
}

}  // namespace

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
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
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
    walk.summary.total_images++;
    walk.summary.total_bytes += st.st_size;
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    FileSource source(fd);
    Result<ImageInfo> info = InspectImage(source);
    ::close(fd);
    if (!info.ok()) continue;
    const TargetSize target = CalculateTargetDimensions(info->width, info->height,
                                                        walk.opts.max_width, walk.opts.max_height);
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
  if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Visit(walk, root, "/images");
  std::stable_sort(
      summary.candidates.begin(), summary.candidates.end(),
      [](const ImageScanItem& a, const ImageScanItem& b) { return a.file_size > b.file_size; });
  if (limit > 0 && static_cast<size_t>(limit) < summary.candidates.size()) {
    summary.candidates.resize(static_cast<size_t>(limit));
  }
  return summary;
}

}  // namespace nabix::media
