// HTML escaping and the Go-fmt subset used by `stringformat` (and by the
// theme's translation function).
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "internal/platform/template/template.h"
#include "internal/platform/text/text.h"

namespace nabix::tmpl {

// Copies the stretch before each special character in one go, then writes the entity, so "a<b"
// appends "a", "&lt;" and "b". Bytes of multibyte UTF-8 characters are not in the table and pass
// through unchanged. `s` must not view into `out`, whose buffer may move as it grows.
void AppendEscapedHTML(std::string& out, std::string_view s) {
  static constexpr auto kEscaped = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("&<>\"'")) t[c] = true;
    return t;
  }();
  // Runs of plain bytes go in whole: most of a text needs no escaping.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    if (!kEscaped[static_cast<unsigned char>(s[i])]) continue;
    out.append(s.data() + start, i - start);
    switch (s[i]) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      // Only the single quote gets here. A character added to the table needs its own case, or it
      // would come out as &#39;.
      default:
        out.append("&#39;");
        break;
    }
    start = i + 1;
  }
  // The tail after the last escaped character, or the whole input when nothing was escaped.
  out.append(s.data() + start, s.size() - start);
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  AppendEscapedHTML(out, s);
  return out;
}

namespace {

// One parsed verb with its flags. Width and precision use -1 for "not given", because 0 has a
// meaning of its own: precision 0 prints no digits for the integer 0. The verb is a full code
// point, so a non-ASCII verb can be echoed back in an error.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char32_t verb = 'v';
};

// Supplies the type part of messages such as "%!d(string=hi)" and of the EXTRA list in Sprintf.
std::string GoTypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float64";
    case Kind::kText:
      return "string";
    case Kind::kTime:
      return "time.Time";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kRecord:
      return fmt::format("*{}", v.as_record()->TypeName());
    case Kind::kFunction:
      return "func";
    case Kind::kNone:
      return "<nil>";
  }
  return "<nil>";
}

std::string RuneText(char32_t r) {
  std::string s;
  text::AppendRune(s, r);
  return s;
}

// Widths count code points, not bytes, so a two-byte letter fills one column.
size_t Runes(std::string_view s) { return text::RuneCount(s); }

// Pads `body` to the width; `numeric` zero padding goes after the sign.
std::string Pad(std::string body, const Spec& sp, bool numeric) {
  if (sp.width < 0) return body;
  size_t n = Runes(body);
  if (n >= static_cast<size_t>(sp.width)) return body;
  size_t fill = static_cast<size_t>(sp.width) - n;
  // Left alignment wins over zero fill, since zeros after a number would change its value.
  if (sp.minus) return body + std::string(fill, ' ');
  // "-42" at width 6 has a fill of 3 and splits at 1, which gives "-00042". A body that is not
  // numeric splits at 0, so "ab" at width 4 becomes "00ab".
  if (sp.zero) {
    size_t at = 0;
    if (numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) at = 1;
    if (numeric && body.size() > at + 1 && body[at] == '0' &&
        (body[at + 1] == 'x' || body[at + 1] == 'X')) {
      at += 2;
    }
    return body.substr(0, at) + std::string(fill, '0') + body.substr(at);
  }
  return std::string(fill, ' ') + body;
}

std::string BadVerb(const Spec& sp, const Value& v);
std::string FormatOne(const Spec& sp, const Value& v);

std::string FormatInt(const Spec& sp, int64_t i) {
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64, whose
  // positive counterpart does not fit in int64_t.
  uint64_t mag = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  std::string digits;
  std::string prefix;
  switch (sp.verb) {
    case 'd':
    case 'v':
      digits = std::to_string(mag);
      break;
    case 'x':
    case 'X': {
      static const char* lower = "0123456789abcdef";
      static const char* upper = "0123456789ABCDEF";
      const char* set = sp.verb == 'x' ? lower : upper;
      // The loop body runs at least once, so 0 still yields the digit "0". Digits come out lowest
      // first and are put in front: 255 gives "f", then "ff".
      do {
        digits.insert(digits.begin(), set[mag % 16]);
        mag /= 16;
      } while (mag);
      if (sp.sharp) prefix = sp.verb == 'x' ? "0x" : "0X";
      break;
    }
    case 'o':
      do {
        digits.insert(digits.begin(), static_cast<char>('0' + mag % 8));
        mag /= 8;
      } while (mag);
      if (sp.sharp) prefix.push_back('0');
      break;
    case 'b':
      do {
        digits.insert(digits.begin(), static_cast<char>('0' + mag % 2));
        mag /= 2;
      } while (mag);
      break;
    case 'c':
      return Pad(RuneText(static_cast<char32_t>(i)), sp, false);
    case 'q': {
      // text::Quote escapes for double quotes, so the outer pair is cut off and the two quote
      // characters swap roles: a double quote loses its backslash and a single quote gains one. 65
      // prints as 'A'.
      std::string q = text::Quote(RuneText(static_cast<char32_t>(i)));
      std::string inner = q.substr(1, q.size() - 2);
      if (inner == "\\\"") inner = "\"";
      if (inner == "'") inner = "\\'";
      return Pad("'" + inner + "'", sp, false);
    }
    default:
      return BadVerb(sp, Value(i));
  }
  // Precision is a minimum digit count: 42 with precision 5 becomes "00042". Zero with precision 0
  // prints no digits at all, just padding and any sign.
  if (sp.prec >= 0) {
    if (sp.prec == 0 && i == 0) digits.clear();
    if (digits.size() < static_cast<size_t>(sp.prec)) {
      digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
    }
  }
  std::string sign = i < 0 ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  Spec padspec = sp;
  // An explicit precision already fixes the zeros, so the width is then filled with spaces: 42 at
  // width 8 and precision 5 gives three spaces and "00042".
  if (sp.prec >= 0) padspec.zero = false;
  return Pad(sign + prefix + digits, padspec, true);
}

std::string FormatFloat(const Spec& sp, double f) {
  // A verb beyond ASCII is bad; cutting it to a char could make it 'e'.
  char verb = sp.verb < 0x80 ? static_cast<char>(sp.verb) : '?';
  if (verb == 'v') verb = 'g';
  if (verb != 'e' && verb != 'E' && verb != 'f' && verb != 'F' && verb != 'g' && verb != 'G' &&
      verb != 'x' && verb != 'X') {
    return BadVerb(sp, Value(f));
  }
  std::string body;
  if (std::isnan(f) || std::isinf(f)) {
    if (std::isnan(f)) {
      body = "NaN";
    } else if (f < 0) {
      body = "-Inf";
    } else {
      // Positive infinity carries a plus even without the flag; the space flag alone replaces it
      // with a blank.
      body = sp.space && !sp.plus ? " Inf" : "+Inf";
    }
    Spec padspec = sp;
    // Zeros in front of "NaN" or "+Inf" would make no sense, so these are padded with spaces.
    padspec.zero = false;
    return Pad(body, padspec, false);
  }
  // Without a precision C's %g would stop at six significant digits, so this case goes to
  // text::FormatFloat instead of snprintf.
  if ((verb == 'g' || verb == 'G') && sp.prec < 0) {
    body = text::FormatFloat(f, 'g');
    if (verb == 'G') {
      for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Negative zero passes f >= 0, so the sign bit is tested too; otherwise it would get a second
    // sign.
    if (f >= 0 && !std::signbit(f)) body = (sp.plus ? "+" : (sp.space ? " " : "")) + body;
    return Pad(body, sp, true);
  }
  // Our own format string, built from parsed flags: never theme text.
  std::string cfmt = "%";
  // Width, minus and zero stay out of the C format. Pad applies them afterwards, as it does for
  // the other kinds.
  if (sp.plus) cfmt += '+';
  if (sp.space) cfmt += ' ';
  if (sp.sharp) cfmt += '#';
  if (sp.prec >= 0) cfmt += fmt::format(".{}", sp.prec);
  cfmt += (verb == 'x' ? 'a' : (verb == 'X' ? 'A' : verb));
  // The first call only measures. The buffer then gets one extra byte for the terminating NUL,
  // which the last resize drops again.
  int n = std::snprintf(nullptr, 0, cfmt.c_str(), f);
  if (n < 0) return "";
  body.resize(static_cast<size_t>(n) + 1);
  std::snprintf(body.data(), body.size(), cfmt.c_str(), f);
  body.resize(static_cast<size_t>(n));
  if (verb == 'x' || verb == 'X') {
    // Go writes at least two exponent digits: 0x1.8p+00.
    size_t p = body.find_last_of("pP");
    // For 1.5 C may write "0x1.8p+0": three characters from the 'p' on, so a zero goes in after
    // the sign.
    if (p != std::string::npos && body.size() - p == 3) body.insert(body.begin() + p + 2, '0');
  }
  return Pad(body, sp, true);
}

// Precision counts runes for %s and %v but input bytes for %x and %X; %q ignores it.
std::string FormatText(const Spec& sp, const std::string& s) {
  switch (sp.verb) {
    case 'v':
    case 's': {
      std::string body = sp.prec >= 0 ? text::TruncateRunes(s, static_cast<size_t>(sp.prec)) : s;
      return Pad(body, sp, false);
    }
    case 'q':
      return Pad(text::Quote(s), sp, false);
    case 'x':
    case 'X': {
      const char* set = sp.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      std::string body;
      size_t limit = sp.prec >= 0 ? std::min(s.size(), static_cast<size_t>(sp.prec)) : s.size();
      for (size_t i = 0; i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (sp.space && i) body += ' ';
        // With '#' alone the prefix appears once, with '#' and space before each byte: "hi" gives
        // "0x6869" or "0x68 0x69".
        if (sp.sharp && (sp.space || i == 0)) body += sp.verb == 'x' ? "0x" : "0X";
        body += set[c >> 4];
        body += set[c & 15];
      }
      return Pad(body, sp, false);
    }
    default:
      return BadVerb(sp, Value(s));
  }
}

// Dispatches on the kind of the value and recurses into lists and maps. A verb that does not suit
// a kind ends in BadVerb, so a mixed list can hold good items next to an error text for a single
// item.
std::string FormatOne(const Spec& sp, const Value& v) {
  switch (v.kind()) {
    case Kind::kNone:
      if (sp.verb == 'v') return Pad("<nil>", sp, false);
      return BadVerb(sp, v);
    case Kind::kBool:
      if (sp.verb == 'v' || sp.verb == 't') return Pad(v.as_bool() ? "true" : "false", sp, false);
      return BadVerb(sp, v);
    case Kind::kInt:
      return FormatInt(sp, v.as_int());
    case Kind::kFloat:
      return FormatFloat(sp, v.as_float());
    case Kind::kText:
      return FormatText(sp, v.as_text());
    case Kind::kTime:
      if (sp.verb == 'v' || sp.verb == 's') return FormatText(sp, v.ToText());
      return BadVerb(sp, v);
    case Kind::kList: {
      std::string out = "[";
      Spec inner = sp;
      // The width belongs to the bracketed whole, not to the items: the list 1, 2 under %8d gives
      // three spaces and "[1 2]". The verb, the flags and the precision still reach the items.
      inner.width = -1;
      bool first = true;
      for (const Value& item : v.as_list()) {
        if (!first) out += ' ';
        first = false;
        out += FormatOne(inner, item);
      }
      return Pad(out + "]", sp, false);
    }
    case Kind::kMap: {
      std::string out = "map[";
      Spec inner = sp;
      inner.width = -1;
      bool first = true;
      for (const auto& [k, item] : v.as_map()) {
        if (!first) out += ' ';
        first = false;
        // Keys are formatted with the same verb as the values, so %d on a map reports its text
        // keys as bad.
        out += FormatText(inner, k) + ":" + FormatOne(inner, item);
      }
      return Pad(out + "]", sp, false);
    }
    case Kind::kRecord:
    case Kind::kFunction:
      if (sp.verb == 'v' || sp.verb == 's') return Pad(v.ToText(), sp, false);
      return BadVerb(sp, v);
  }
  return "";
}

std::string PlainV(const Value& v) {
  Spec sp;
  sp.verb = 'v';
  return FormatOne(sp, v);
}

// Prints the value through PlainV because 'v' is accepted for every kind; using the failing verb
// again would recurse without end.
std::string BadVerb(const Spec& sp, const Value& v) {
  std::string out = "%!" + RuneText(sp.verb) + "(";
  if (v.is_none()) return out + "<nil>)";
  return out + GoTypeName(v) + "=" + PlainV(v) + ")";
}

// Widths and precisions come from theme files and post content; beyond this
// a verb is refused ("%!(NOVERB)", Go's answer to an absurd number), so one
// verb writes at most this many characters of padding.
constexpr int kMaxWidth = 10000;

// Reads the digits at `i` into `n`. False, with `i` past the digits, when the
// number exceeds kMaxWidth; `n` never grows past it, so nothing overflows.
bool ReadWidth(std::string_view format, size_t& i, int& n) {
  n = 0;
  bool fits = true;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    if (!fits) continue;
    n = n * 10 + (format[i] - '0');
    if (n > kMaxWidth) fits = false;
  }
  return fits;
}

}  // namespace

// Walks the format from one '%' to the next, copying the text between and spending one argument
// per verb. Mistakes never throw; they show up in the output as "%!" markers. There is no '*'
// width: the star is read as an unknown verb.
std::string Sprintf(std::string_view format, std::span<const Value> args) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  const size_t end = format.size();
  while (i < end) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    // Flags may come in any order and repeat. Minus cancels zero whichever comes first, and a
    // leading 0 is taken here as a flag, so the width starts at a digit from 1 to 9.
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    bool bad = false;
    if (i < end && format[i] >= '0' && format[i] <= '9') {
      bad = !ReadWidth(format, i, sp.width);
    }
    if (!bad && i < end && format[i] == '.') {
      ++i;
      // A dot without digits leaves the precision at 0, not at -1.
      bad = !ReadWidth(format, i, sp.prec);
    }
    if (bad || i >= end) {
      // Ends the scan, so the rest of the format is dropped; arguments not yet used are still
      // listed as EXTRA below.
      out += "%!(NOVERB)";
      break;
    }
    text::DecodedRune r = text::DecodeRune(format.substr(i));
    i += r.size;
    sp.verb = r.rune;
    // A literal percent sign uses up no argument, even when flags or a width came before it.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!" + RuneText(sp.verb) + "(MISSING)";
      continue;
    }
    out += FormatOne(sp, args[argi++]);
  }
  // Arguments left over are reported, not ignored: "%d" with 1 and "a" gives "1%!(EXTRA
  // string=a)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (args[k].is_none()) {
        out += "<nil>";
      } else {
        out += GoTypeName(args[k]) + "=" + PlainV(args[k]);
      }
    }
    out += ")";
  }
  return out;
}

}  // namespace nabix::tmpl
