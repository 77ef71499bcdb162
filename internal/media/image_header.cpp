/*
 * Finds the pixel size of a PNG, GIF or JPEG from its header bytes without decoding pixels. Both
 * entry points wrap their input in a Source and pass it to Inspect, which picks a reader by the
 * first bytes. The readers share the Source's position and carry on where the signature ended, so
 * bytes must be consumed strictly in order. Input that fails a check gives a default ImageSize
 * instead of an error. The checks reach past the size fields to chunk CRCs, the presence of a
 * palette and the JPEG component layout.
 */
#include "internal/media/image_header.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace nabix::media {

namespace {

// Where header bytes come from: a file read on demand (so a long metadata
// segment is skipped by seeking, not read) or a buffer.
class Source {
 public:
  virtual ~Source() = default;
  // Exactly `n` bytes into `out`; false when fewer remain.
  virtual bool Read(unsigned char* out, std::size_t n) = 0;
  // Moves past `n` bytes; false when that leaves the data.
  virtual bool Skip(std::size_t n) = 0;
};

class FileSource : public Source {
 public:
  explicit FileSource(std::FILE* f) : f_(f) {}
  bool Read(unsigned char* out, std::size_t n) override {
    return n == 0 || std::fread(out, 1, n, f_) == n;
  }
  bool Skip(std::size_t n) override {
    if (n == 0) return true;
    // Seeking past the end succeeds; the next read then fails.
    return std::fseek(f_, static_cast<long>(n), SEEK_CUR) == 0;
  }

 private:
  std::FILE* f_;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  bool Read(unsigned char* out, std::size_t n) override {
    // `pos_` never passes the size, so this subtraction cannot wrap, whereas `pos_ + n` could for
    // a huge `n`.
    if (data_.size() - pos_ < n) return false;
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool Skip(std::size_t n) override {
    if (data_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// ---- PNG ----

constexpr unsigned char kPNGSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr uint32_t kMaxChunkLength = 0x7fffffff;

// Built on the first call and then only read; the language makes the initialisation of a local
// static safe across threads. Each entry is the result of eight single-bit steps for one byte
// value.
const std::array<uint32_t, 256>& CRCTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// The running CRC-32 of a chunk (type and data), as PNG defines it.
class ChunkCRC {
 public:
  void Add(const unsigned char* p, std::size_t n) {
    const auto& table = CRCTable();
    // The low byte of the running value, mixed with the next data byte, picks the entry, so one
    // lookup replaces eight bit steps.
    for (std::size_t i = 0; i < n; ++i) crc_ = table[(crc_ ^ p[i]) & 0xff] ^ (crc_ >> 8);
  }
  uint32_t Value() const { return crc_ ^ 0xffffffffu; }

 private:
  uint32_t crc_ = 0xffffffffu;
};

bool ValidDepthForColourType(unsigned depth, unsigned colour_type) {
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

// Reads the data and CRC of a chunk whose head (`head`: length and type)
// was read, into `data`, and checks the CRC.
bool ReadChunkBody(Source& src, const unsigned char* head, uint32_t length, unsigned char* data) {
  ChunkCRC crc;
  // The CRC covers the type but not the length, so the first four bytes of `head` are left out.
  crc.Add(head + 4, 4);
  unsigned char stored[4];
  if (data != nullptr) {
    if (!src.Read(data, length)) return false;
    crc.Add(data, length);
  } else {
    // With no `data` the body is still read, in pieces of up to 4096 bytes, because the CRC needs
    // every byte; a large chunk thus costs no allocation.
    unsigned char buf[4096];
    for (uint32_t left = length; left > 0;) {
      const std::size_t n = left < sizeof buf ? left : sizeof buf;
      if (!src.Read(buf, n)) return false;
      crc.Add(buf, n);
      left -= static_cast<uint32_t>(n);
    }
  }
  return src.Read(stored, 4) && BigEndian32(stored) == crc.Value();
}

ImageSize ReadPNG(Source& src) {
  unsigned char head[8];
  if (!src.Read(head, 8)) return {};
  if (BigEndian32(head) != 13 || std::memcmp(head + 4, "IHDR", 4) != 0) return {};
  unsigned char ihdr[13];
  if (!ReadChunkBody(src, head, 13, ihdr)) return {};
  // The cast turns values from 0x80000000 up into negative ones, which the test below refuses
  // together with zero.
  const int64_t width = static_cast<int32_t>(BigEndian32(ihdr));
  const int64_t height = static_cast<int32_t>(BigEndian32(ihdr + 4));
  if (width <= 0 || height <= 0) return {};
  // Up to 8 bytes a pixel must still be countable.
  if (width * height > std::numeric_limits<int64_t>::max() / 8) return {};
  const unsigned depth = ihdr[8];
  const unsigned colour_type = ihdr[9];
  if (!ValidDepthForColourType(depth, colour_type)) return {};
  // Compression and filter method must be 0; interlacing may be 0 or 1.
  if (ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] > 1) return {};
  if (colour_type != 3) return {width, height};

  // A palette image is only usable with its palette, which comes before the
  // first image data.
  for (;;) {
    if (!src.Read(head, 8)) return {};
    const uint32_t length = BigEndian32(head);
    if (length > kMaxChunkLength) return {};
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "PLTE") {
      const uint32_t entries = length / 3;
      // Entries are three bytes each and must be addressable at this depth: at depth 2 a length of
      // 12 gives 4 entries and passes, while 15 gives 5 and fails.
      if (length % 3 != 0 || entries == 0 || entries > 256 || entries > (1u << depth)) return {};
      if (!ReadChunkBody(src, head, length, nullptr)) return {};
      return {width, height};
    }
    // Reaching image data, the end, a second IHDR or a tRNS here means the palette did not come in
    // its required place.
    if (type == "IHDR" || type == "IDAT" || type == "IEND" || type == "tRNS") return {};
    if (!ReadChunkBody(src, head, length, nullptr)) return {};
  }
}

// ---- GIF ----

ImageSize ReadGIF(Source& src) {
  unsigned char screen[7];  // after the 6-byte version
  if (!src.Read(screen, 7)) return {};
  // GIF stores numbers low byte first: 0x40 0x01 is 320.
  const int64_t width = screen[0] | (screen[1] << 8);
  const int64_t height = screen[2] | (screen[3] << 8);
  const unsigned flags = screen[4];
  if (flags & 0x80) {
    // The low three flag bits give 2 to 256 colours, so at most 768 bytes are read and `table`
    // always suffices. The colours are not used; the read only proves that the table is complete.
    const std::size_t colours = std::size_t{1} << (1 + (flags & 0x07));
    unsigned char table[3 * 256];
    if (!src.Read(table, 3 * colours)) return {};
  }
  return {width, height};
}

// ---- JPEG ----

constexpr unsigned char kSOF0 = 0xc0, kSOF1 = 0xc1, kSOF2 = 0xc2;
constexpr unsigned char kDHT = 0xc4, kRST0 = 0xd0, kRST7 = 0xd7, kEOI = 0xd9, kSOS = 0xda;
constexpr unsigned char kDQT = 0xdb, kDRI = 0xdd, kAPP0 = 0xe0, kAPP15 = 0xef, kCOM = 0xfe;

// `n` is the segment length less its own two bytes: six fixed bytes plus three per component, so
// only 9, 15 and 18 are accepted. This also bounds the read into `sof`.
ImageSize ReadSOF(Source& src, std::size_t n) {
  int components = 0;
  if (n == 6 + 3 * 1) components = 1;
  if (n == 6 + 3 * 3) components = 3;
  if (n == 6 + 3 * 4) components = 4;
  if (components == 0) return {};
  unsigned char sof[6 + 3 * 4];
  if (!src.Read(sof, n)) return {};
  if (sof[0] != 8 || sof[5] != components) return {};
  for (int i = 0; i < components; ++i) {
    const unsigned char* c = sof + 6 + 3 * i;
    for (int j = 0; j < i; ++j) {
      if (sof[6 + 3 * j] == c[0]) return {};  // component ids are distinct
    }
    // One byte holds both sampling factors, so 0x22 means 2 by 2; only 1, 2 and 4 pass. The third
    // byte names one of four quantisation tables.
    const int h = c[1] >> 4, v = c[1] & 0x0f;
    if (h < 1 || h > 4 || v < 1 || v > 4 || h == 3 || v == 3 || c[2] > 3) return {};
  }
  // The frame header stores height before width, hence the swapped offsets.
  return {(sof[3] << 8) | sof[4], (sof[1] << 8) | sof[2]};
}

ImageSize ReadJPEG(Source& src) {
  unsigned char b[2];
  for (;;) {
    if (!src.Read(b, 2)) return {};
    // Stray bytes before a marker are passed over.
    while (b[0] != 0xff) {
      // Slides the two-byte window by one, so a marker that starts at the second byte is not
      // missed.
      b[0] = b[1];
      if (!src.Read(b + 1, 1)) return {};
    }
    unsigned char marker = b[1];
    if (marker == 0) continue;  // "FF 00" is data, not a marker
    while (marker == 0xff) {    // fill bytes
      if (!src.Read(&marker, 1)) return {};
    }
    if (marker == kEOI || marker == kSOS) return {};  // no frame header before
    // Restart markers stand alone; reading a length after one would swallow the next marker.
    if (marker >= kRST0 && marker <= kRST7) continue;
    if (!src.Read(b, 2)) return {};
    const int length = (b[0] << 8) | b[1];
    // The length counts its own two bytes, so a smaller value would make the subtraction below
    // negative.
    if (length < 2) return {};
    const std::size_t n = static_cast<std::size_t>(length - 2);
    if (marker == kSOF0 || marker == kSOF1 || marker == kSOF2) return ReadSOF(src, n);
    if (marker == kDRI && n != 2) return {};
    const bool skipped = marker == kDHT || marker == kDQT || marker == kDRI || marker == kCOM ||
                         (marker >= kAPP0 && marker <= kAPP15);
    if (!skipped) return {};  // another frame type, or a marker not understood
    if (!src.Skip(n)) return {};
  }
}

ImageSize Inspect(Source& src) {
  unsigned char magic[6];
  if (!src.Read(magic, 2)) return {};
  if (magic[0] == 0xff && magic[1] == 0xd8) return ReadJPEG(src);
  if (magic[0] == kPNGSignature[0] && magic[1] == kPNGSignature[1]) {
    // Only two bytes were taken so far, since a JPEG's first marker follows directly; the longer
    // signatures are completed in their own branches.
    if (!src.Read(magic + 2, 6 - 2)) return {};
    unsigned char rest[2];
    if (std::memcmp(magic, kPNGSignature, 6) != 0 || !src.Read(rest, 2) ||
        std::memcmp(rest, kPNGSignature + 6, 2) != 0) {
      return {};
    }
    return ReadPNG(src);
  }
  if (magic[0] == 'G' && magic[1] == 'I') {
    if (!src.Read(magic + 2, 4)) return {};
    const std::string_view version(reinterpret_cast<const char*>(magic), 6);
    if (version != "GIF87a" && version != "GIF89a") return {};
    return ReadGIF(src);
  }
  return {};
}

// unique_ptr calls this only for a non-null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

ImageSize InspectImage(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return {};
  FileSource src(f.get());
  return Inspect(src);
}

ImageSize InspectImageData(std::string_view data) {
  MemorySource src(data);
  return Inspect(src);
}

}  // namespace nabix::media
