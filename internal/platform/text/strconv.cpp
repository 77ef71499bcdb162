// Number, boolean and quoted-text conversions.
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/platform/text/text.h"

namespace nabix::text {

// Reads integers and booleans from text, and writes floats, quoted text and base64, keeping no
// state between calls. The readers return nullopt for input they refuse. A float is written in two
// steps: its shortest digits and decimal point position are extracted first, then laid out in
// exponent or plain form. Quoting goes rune by rune, while base64 works on raw bytes.
std::optional<int64_t> Atoi(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches a lone sign as well as empty input; a second sign, as in "+-5", fails the digit check
  // below.
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the lowest int64 fits.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Division truncates toward zero, so this is the exact bound for value * 10 - digit to stay in
    // range. At -922337203685477580 a digit 8 passes and lands on kMin; a 9 is refused before the
    // multiplication could overflow.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The lowest int64 has no positive counterpart, so negating it would overflow.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

namespace {

// The shortest decimal digits of a finite double: |v| = 0.digits × 10^dp.
// Zero has no digits and dp 0.
struct Decimal {
  bool negative = false;
  std::string digits;
  int dp = 0;
};

// Expects a finite value, since the parsing relies on an exponent being present. 1500000 prints as
// "1.5e+06", which becomes digits "15" and dp 7.
Decimal Shortest(double v) {
  char buf[64];
  // Scientific form gives the shortest round-trip mantissa; the fixed form
  // would print every digit of large values exactly, which Go does not.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  Decimal d;
  if (!text.empty() && text[0] == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars does not accept a leading '+' and would leave exp at 0.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // Zero prints as the single digit "0". The sign is kept, so negative zero comes out as "-0".
  if (d.digits == "0") {
    d.digits.clear();
  } else {
    d.dp = exp + 1;
  }
  return d;
}

void AppendE(std::string& out, const Decimal& d) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits.empty() ? '0' : d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  // Decimal puts the point before the first digit, scientific form after it, hence one less.
  int exp = d.digits.empty() ? 0 : d.dp - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out.append(std::to_string(exp));
}

// Digits "15" give "1500000" with dp 7 (five zeros padded), "1.5" with dp 1 and "0.015" with dp
// -1.
void AppendF(std::string& out, const Decimal& d) {
  if (d.negative) out.push_back('-');
  const int nd = static_cast<int>(d.digits.size());
  if (d.dp > 0) {
    const int m = std::min(nd, d.dp);
    out.append(d.digits, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(d.dp - m), '0');
  } else {
    out.push_back('0');
  }
  const int frac = std::max(nd - d.dp, 0);
  if (frac > 0) {
    out.push_back('.');
    for (int i = 1; i <= frac; ++i) {
      // Negative while still in the zeros between the point and the first digit.
      const int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d.digits[static_cast<size_t>(j)] : '0');
    }
  }
}

bool IsPrint(char32_t r) {
  // Other space separators, such as U+00A0, fall outside the mask and count as non-printable.
  if (r == ' ') return true;
  constexpr uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kPrintable) != 0;
}

constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace

std::string FormatFloat(double v, char fmt) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const Decimal d = Shortest(v);
  std::string out;
  if (fmt == 'e') {
    AppendE(out, d);
  } else if (fmt == 'f') {
    AppendF(out, d);
  } else {
    // Zero has dp 0 and so exp -1, which selects the plain form.
    const int exp = d.dp - 1;
    if (exp < -4 || exp >= 6) {
      AppendE(out, d);
    } else {
      AppendF(out, d);
    }
  }
  return out;
}

std::string FormatFloatValue(double v) { return FormatFloat(v, 'g'); }

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Writes a fixed number of digits, highest first, keeping leading zeros.
  auto hex = [&out](uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      out.push_back(kLowerHex[(value >> shift) & 0xF]);
    }
  };
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    const char32_t r = d.rune;
    // Size 1 marks an invalid byte; a genuine U+FFFD in the text takes three bytes and is printed
    // as it is.
    if (r == kRuneError && d.size == 1) {
      out += "\\x";
      hex(static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += d.size;
    // Must come before the IsPrint test, which would let both characters through unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          hex(r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          hex(r, 4);
        } else {
          out += "\\U";
          hex(r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string Base64URLEncode(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length, rounded up: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Going through uint8_t keeps bytes from 0x80 from sign-extending over their neighbours.
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 |
                       uint32_t(uint8_t(in[i + 2]));
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  // Leftover bits are filled with zeros: "M" (0x4D) splits into 19 and 16, giving "TQ".
  if (rest == 1) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

}  // namespace nabix::text
