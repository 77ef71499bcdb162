// HTML character references, decoded for the engine's filters and the
// system's own.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "internal/platform/template/builtin_filters.h"
#include "internal/platform/template/template.h"
#include "internal/platform/text/text.h"

namespace nabix::tmpl {

namespace {

// Turns HTML character references into the text they stand for. UnescapeHTML copies its input and
// hands each '&' to DecodeEntity, which appends the decoded text to the caller's output and
// returns how many bytes it used, or 0 with the output untouched. Numeric references go through
// ReplaceNumeric, named ones through a binary search of kEntities. DecodeReference offers the same
// single step to other callers, who must pass text that starts at the '&'.
struct Entity {
  std::string_view name;
  std::string_view text;
};

// Must be sorted by name in byte order, since FindEntity searches it with lower_bound.
constexpr Entity kEntities[] = {
#include "internal/platform/template/html_entities.inc"
};

constexpr size_t kLongestWithoutSemicolon = 6;

const Entity* FindEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || it->name != name) return nullptr;
  return it;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Code points that numeric references map elsewhere (Windows-1252 C1 range).
char32_t ReplaceNumeric(uint32_t x) {
  static constexpr char32_t kC1[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  if (x >= 0x80 && x <= 0x9F) return kC1[x - 0x80];
  if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) return 0xFFFD;
  return x;
}

// Decodes the reference starting at s[0] == '&'; returns the bytes consumed
// (0 when it is not a reference).
size_t DecodeEntity(std::string_view s, std::string& out) {
  size_t i = 1;
  if (i < s.size() && s[i] == '#') {
    ++i;
    bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    size_t start = i;
    uint32_t x = 0;
    bool big = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        break;
      }
      // Once the value passes 0x10FFFF it stops growing, so 4294967361 cannot wrap round to 65.
      // The remaining digits are still consumed, and the whole reference becomes one U+FFFD.
      if (!big) {
        uint64_t next = static_cast<uint64_t>(x) * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        if (next > 0x10FFFF) big = true;
        x = static_cast<uint32_t>(std::min<uint64_t>(next, 0x110000));
      }
    }
    // Without a digit, as in "&#;" or "&#x", nothing is decoded and the text stays literal.
    if (i == start) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    text::AppendRune(out, ReplaceNumeric(big ? 0x110000 : x));
    return i;
  }
  while (i < s.size() && IsAlnum(s[i])) ++i;
  if (i < s.size() && s[i] == ';') ++i;
  // The name keeps its ';' when there is one, so forms with and without it are separate lookups.
  std::string_view name = s.substr(1, i - 1);
  if (name.empty()) return 0;
  if (const Entity* e = FindEntity(name)) {
    out += e->text;
    return i;
  }
  // Legacy references may omit the ';' and be followed by other letters.
  size_t max_len = std::min(name.size() - 1, kLongestWithoutSemicolon);
  // Tries the longest prefix first. For "&notit;" the name is "notit;", so j runs down from 5; if
  // the table lists "not", the match returns 4 and "it;" remains as text.
  for (size_t j = max_len; j > 1; --j) {
    if (const Entity* e = FindEntity(name.substr(0, j))) {
      out += e->text;
      return 1 + j;
    }
  }
  return 0;
}

}  // namespace

size_t DecodeReference(std::string_view s, std::string& out) { return DecodeEntity(s, out); }

std::string UnescapeHTML(std::string_view s) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, amp));
  for (size_t i = amp; i < s.size();) {
    if (s[i] == '&') {
      // Decoded text is not scanned again: "&#38;lt;" yields "&lt;", not "<".
      size_t n = DecodeEntity(s.substr(i), out);
      if (n) {
        i += n;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace nabix::tmpl
