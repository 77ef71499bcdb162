/*
 * Finds a content type either from a path's extension or from signatures in the first 512 bytes of
 * the data, and tells which types are worth compressing. The extension lookup ignores ASCII case
 * and searches a sorted copy of its table, built once on first use. The sniffer walks constant
 * tables in a fixed order where the first match wins, and ends with a text-or-binary guess, so it
 * always has an answer. The type names returned are views of string literals and stay valid for
 * the whole run.
 */
#include "internal/platform/http/mime.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace nabix::http {

namespace {

struct ExtType {
  std::string_view ext;
  std::string_view type;
};

// Entries may stand in any order, since the lookup sorts a copy. The written size must grow with
// the list, and an extension above 16 characters would never be found.
constexpr std::array<ExtType, 31> kExtTypes = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xhtml", "application/xhtml+xml"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
}};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Used for both the sort and the search, which must agree on the order. A prefix sorts first
// (".htm" before ".html"), and bytes compare as unsigned, so those from 0x80 up come after ASCII
// whether char is signed or not.
bool LowerLess(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The vertical tab (0x0B) is not in this set; LooksText counts it as binary.
bool IsWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Go's sniff table, in its order.
struct Exact {
  std::string_view sig;
  std::string_view type;
};

// Matches when each data byte ANDed with its mask byte equals the pattern byte. A 0x00 mask byte
// accepts anything, and the pattern must hold 0x00 there or the entry can never match. The mask
// must be at least as long as the pattern, whose length drives the loop.
struct Masked {
  std::string_view mask;
  std::string_view pat;
  bool skip_ws;
  std::string_view type;
};

using namespace std::string_view_literals;

// Letters must be upper case, because MatchHTML folds only the data. The size must equal the
// number of entries: a left-over empty signature would match data that starts with ">".
constexpr std::array<std::string_view, 17> kHTMLSigs = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

const Masked kMaskedBefore[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
};

const Exact kExactDocs[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
};

// The bytes masked with 0x00 only raise the length needed: a byte order mark on its own, with
// fewer than 4 bytes in all, does not match.
const Masked kMaskedText[] = {
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
};

// The sv suffix keeps the NUL bytes. Built from a plain literal, the first signature would end at
// its first NUL, be empty and match any data.
const Exact kExactImages[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
};

// Bytes 4 to 7 hold the RIFF size and are masked out. It stands alone because it is tested between
// the two image tables.
const Masked kWebP = {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                      "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"};

const Exact kExactImages2[] = {
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
};

// The AVI and WAVE entries share "RIFF" and differ only in bytes 8 to 11. "AIFF" and "AVI " are
// separate literals because a hex escape takes in every hex digit after it: "\x00A" would be the
// single byte 0x0A.
const Masked kMaskedMedia[] = {
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     false, "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     false, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
     "audio/wave"},
};

const Exact kExactLate[] = {
    {"\x1A\x45\xDF\xA3"sv, "video/webm"},
};

// Embedded OpenType: 34 bytes of anything, then "LP".
bool MatchEOT(std::string_view d) { return d.size() >= 36 && d.substr(34, 2) == "LP"; }

// Holds archives, gzip and WebAssembly as well as fonts. Gzip data is named "application/x-gzip"
// here but "application/gzip" by extension, so CompressibleType lists both.
const Exact kExactFonts[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "application/wasm"},
};

// Returns d.size() when there is nothing but white space, which is still a valid start for substr
// and gives an empty view.
std::size_t FirstNonWS(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && IsWS(static_cast<unsigned char>(d[i]))) ++i;
  return i;
}

bool MatchHTML(std::string_view data, std::string_view sig) {
  std::string_view d = data.substr(FirstNonWS(data));
  // One byte more than the signature is needed, for the end check below.
  if (d.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(sig[i]);
    unsigned char db = static_cast<unsigned char>(d[i]);
    // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48). Done only where the signature has a
    // letter, so "<", "!" and "1" must match exactly.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  char end = d[sig.size()];
  // The tag name has to end here: "<a href" matches "<A", while "<abbr>" does not, as "b" follows.
  return end == ' ' || end == '>';
}

bool MatchMasked(std::string_view data, const Masked& m) {
  std::string_view d = m.skip_ws ? data.substr(FirstNonWS(data)) : data;
  if (d.size() < m.pat.size()) return false;
  for (std::size_t i = 0; i < m.pat.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pat[i]))
      return false;
  }
  return true;
}

bool MatchExact(std::string_view data, std::string_view sig) {
  return data.size() >= sig.size() && data.substr(0, sig.size()) == sig;
}

bool MatchMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // The box length is big-endian. Each byte goes through unsigned char first, or one from 0x80 up
  // could be sign-extended and spoil the higher bits.
  uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  // The whole box must lie within the data, which DetectContentType has cut to 512 bytes.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Steps through the four-byte brands. With box = 24 it looks at offsets 8, 16 and 20, and a
  // brand such as "mp42" matches by its first three letters. A box of 8 or less has no brand and
  // fails.
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (st + 3 <= d.size() && d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Refuses control bytes except tab, line feed, form feed, carriage return and escape (0x1B). Bytes
// from 0x80 up pass, so text in any encoding built on ASCII counts. Empty or blank data is text
// too.
bool LooksText(std::string_view data) {
  for (std::size_t i = FirstNonWS(data); i < data.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return false;
  }
  return true;
}

}  // namespace

std::string_view TypeByExtension(std::string_view ext) {
  // The table sorted by lower-case extension once; the first entry of an
  // extension listed twice wins, as in the table's order.
  static const std::vector<ExtType> sorted = [] {
    std::vector<ExtType> v(std::begin(kExtTypes), std::end(kExtTypes));
    std::stable_sort(v.begin(), v.end(),
                     [](const ExtType& a, const ExtType& b) { return LowerLess(a.ext, b.ext); });
    return v;
  }();
  // `ext` includes its dot: ".css" is found, "css" is not.
  if (ext.empty() || ext.size() > 16) return {};
  auto it =
      std::lower_bound(sorted.begin(), sorted.end(), ext,
                       [](const ExtType& e, std::string_view x) { return LowerLess(e.ext, x); });
  // lower_bound gives the first entry not less than `ext`, which need not be equal: ".hta" lands
  // on ".htm" and must be turned down here.
  if (it != sorted.end() && EqualNoCase(it->ext, ext)) return it->type;
  return {};
}

// The folder part is cut off first, so "/v1.2/readme" has no extension. "x.tar.gz" gives ".gz" and
// ".profile" gives itself. The result points into `path` and lives only as long as its text.
std::string_view PathExtension(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

std::string_view DetectContentType(std::string_view data) {
  // Bounds the work of every check below, whatever the size of the data.
  data = data.substr(0, 512);
  for (std::string_view sig : kHTMLSigs) {
    if (MatchHTML(data, sig)) return "text/html; charset=utf-8";
  }
  for (const Masked& m : kMaskedBefore) {
    if (MatchMasked(data, m)) return m.type;
  }
  for (const Exact& e : kExactDocs) {
    if (MatchExact(data, e.sig)) return e.type;
  }
  for (const Masked& m : kMaskedText) {
    if (MatchMasked(data, m)) return m.type;
  }
  for (const Exact& e : kExactImages) {
    if (MatchExact(data, e.sig)) return e.type;
  }
  if (MatchMasked(data, kWebP)) return kWebP.type;
  for (const Exact& e : kExactImages2) {
    if (MatchExact(data, e.sig)) return e.type;
  }
  for (const Masked& m : kMaskedMedia) {
    if (MatchMasked(data, m)) return m.type;
  }
  if (MatchMP4(data)) return "video/mp4";
  for (const Exact& e : kExactLate) {
    if (MatchExact(data, e.sig)) return e.type;
  }
  if (MatchEOT(data)) return "application/vnd.ms-fontobject";
  for (const Exact& e : kExactFonts) {
    if (MatchExact(data, e.sig)) return e.type;
  }
  // Has to come after the signatures: data such as "GIF89a" or "%PDF-1.7" has no control bytes and
  // would pass as text.
  if (LooksText(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

bool CompressibleType(std::string_view content_type) {
  // Drops parameters and the spaces before them: "Text/HTML ; charset=utf-8" is compared as
  // "text/html".
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  std::string lower;
  for (char c : t) lower.push_back(Lower(c));
  if (lower.rfind("text/", 0) == 0) return true;
  // Must come before the general "image/" rule, which would refuse these three.
  if (lower == "image/svg+xml" || lower == "image/bmp" || lower == "image/x-icon") return true;
  if (lower.rfind("image/", 0) == 0 || lower.rfind("audio/", 0) == 0 ||
      lower.rfind("video/", 0) == 0)
    return false;
  // Formats that are mostly compressed already, and application/octet-stream, whose content is
  // unknown. They are compared whole, so "font/woff2" needs its own entry beside "font/woff".
  static constexpr std::string_view kPacked[] = {"application/zip",
                                                 "application/gzip",
                                                 "application/x-gzip",
                                                 "application/x-rar-compressed",
                                                 "application/x-7z-compressed",
                                                 "application/x-bzip2",
                                                 "application/x-xz",
                                                 "application/zstd",
                                                 "font/woff",
                                                 "font/woff2",
                                                 "application/ogg",
                                                 "application/pdf",
                                                 "application/octet-stream"};
  for (std::string_view p : kPacked) {
    if (lower == p) return false;
  }
  // Whatever is not listed counts as compressible: application/json, font/ttf, and an empty type
  // as well.
  return true;
}

}  // namespace nabix::http
