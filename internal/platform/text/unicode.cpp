// Runes, Unicode classes, trimming and case.
#include <unicode/uchar.h>

#include "internal/platform/text/text.h"

namespace nabix::text {

namespace {

bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

// Decodes the first rune strictly. Size 0 means empty input; a malformed sequence gives kRuneError
// with size 1, so loops that add the size to an index still move on by one byte. For example, E2
// 82 AC starts as 0x2, becomes 0x82 after the second byte and 0x20AC after the third.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  const DecodedRune bad{kRuneError, 1};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t r;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; they and stray
  // continuation bytes end in the last branch.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return bad;
  }
  // Must come before p[1] is read: a sequence cut off by the end of the view counts as one bad
  // byte.
  if (s.size() < need) return bad;
  if (p[1] < lo || p[1] > hi) return bad;
  r = (r << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    if (!IsContinuation(p[i])) return bad;
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, need};
}

namespace {

// The last rune of `s` (Go's utf8.DecodeLastRuneInString).
DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
    return {static_cast<unsigned char>(s[end - 1]), 1};
  }
  // A rune has at most four bytes, so the backward search stops there even in a long run of
  // continuation bytes.
  const size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune d = DecodeRune(s.substr(start));
  // The rune must end exactly at the end of the view. For "a\x80" the search steps back to "a",
  // whose size 1 leaves the last byte uncovered, so that byte alone is reported as bad.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

}  // namespace

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are replaced before the length
  // is chosen.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s.substr(i)).size;
    }
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // Both tests are needed: a properly encoded kRuneError decodes to the same rune but with its
    // full size, and is valid.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ReplaceInvalidUTF8(std::string s) {
  if (ValidUTF8(s)) return s;
  std::string out;
  out.reserve(s.size() + 8);
  for (std::string_view v = s; !v.empty();) {
    DecodedRune d = DecodeRune(v);
    AppendRune(out, d.rune);
    v.remove_prefix(d.size);
  }
  return out;
}

std::string TruncateRunes(std::string_view s, size_t max_runes) {
  // Text within the limit is returned byte for byte, malformed bytes included. Past this test the
  // loop can't run off the end, and the kept runes are encoded anew, so bad bytes become
  // kRuneError.
  if (RuneCount(s) <= max_runes) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  for (size_t n = 0; n < max_runes; ++n) {
    DecodedRune d = DecodeRune(s.substr(i));
    AppendRune(out, d.rune);
    i += d.size;
  }
  return out;
}

// Takes a decoded rune, not a byte: 0x85 and 0xA0 are code points here. A lone 0x85 byte decodes
// to kRuneError and is no space.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsLetter(char32_t r) {
  // Setting bit 0x20 folds upper case onto lower, so one range serves both. The neighbours stay
  // out: '@' becomes '`' and '[' becomes '{'.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return u_isalpha(static_cast<UChar32>(r));
}

// Wider than IsDigit: beyond ASCII it also takes letter numbers and other numbers, such as U+00BD,
// one half.
bool IsNumber(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  const int8_t type = u_charType(static_cast<UChar32>(r));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER;
}

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s.substr(start));
    if (!IsSpace(d.rune)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Starting the view at `start` keeps the backward search out of the part already trimmed.
    DecodedRune last = DecodeLastRune(s.substr(start, end - start));
    if (!IsSpace(last.rune)) break;
    end -= last.size;
  }
  return std::string(s.substr(start, end - start));
}

bool HasLineBreakOrNUL(std::string_view s) {
  // The length 3 is needed: built from the literal alone, the view would end before the NUL and
  // not look for it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0, field_start = 0;
  bool in_field = false;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (IsSpace(d.rune)) {
      if (in_field) out.emplace_back(s.substr(field_start, i - field_start));
      in_field = false;
    } else if (!in_field) {
      in_field = true;
      field_start = i;
    }
    i += d.size;
  }
  // A field that runs to the end of the text has no space after it to close it.
  if (in_field) out.emplace_back(s.substr(field_start));
  return out;
}

// Turns each run of ASCII blanks into one space, at the ends too: " a\t\nb " gives " a b ". The
// space is held in `blank` and written only once the run is over.
std::string CollapseASCIISpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  if (blank) out += ' ';
  return out;
}

namespace {

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    AppendRune(out, map(d.rune));
    i += d.size;
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  return MapRunes(s, [](char32_t r) {
    return r == kRuneError ? r : static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
  });
}

std::string ToUpper(std::string_view s) {
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
  }
  return MapRunes(s, [](char32_t r) {
    // The mapping is one rune to one rune, so U+00DF, whose full upper case is two letters, stays
    // as it is.
    return r == kRuneError ? r : static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
  });
}

// Compares rune by rune with separate indexes, because equal runes may differ in byte length: the
// Kelvin sign U+212A takes three bytes and folds to "k". Malformed bytes all decode to kRuneError
// and so equal each other.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune ra = DecodeRune(a.substr(i));
    DecodedRune rb = DecodeRune(b.substr(j));
    i += ra.size;
    j += rb.size;
    if (ra.rune == rb.rune) continue;
    if (u_foldCase(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Both must be used up, or a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

}  // namespace nabix::text
