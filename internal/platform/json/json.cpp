/*
 * Turns nlohmann trees into compact JSON text and JSON text into trees. All writing of trees
 * passes through the recursive template Write, which serves the sorted and the ordered tree type
 * alike; the strict variants search the tree for a NaN or infinity before they write. Parsing goes
 * in steps whose order matters: Repair scans the raw text and patches or refuses it, nlohmann
 * parses the original or the patched copy, and ToFloat64 then converts the integers if the caller
 * asked for doubles. Calls share nothing but constant tables.
 */
#include "internal/platform/json/json.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "internal/platform/text/text.h"

namespace nabix::json {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Packs three bytes into a 24-bit number and emits it as four 6-bit indexes. A rest of one or two
// bytes is filled up with zero bits and padded with '=': the bytes 4D 61 give n = 0x4D6100, the
// indexes 19, 22 and 4, and so "TWE=".
void AppendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // Here `i` is the largest multiple of three not above the size, so zero, one or two bytes
  // remain; with zero neither branch runs.
  if (i + 1 == bytes.size()) {
    const uint32_t n = bytes[i] << 16;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
}

template <typename J>
void Write(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    // Kept apart from the signed case: 18446744073709551615 read as int64 would come out as -1.
    case nlohmann::detail::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::detail::value_t::number_float:
      out += FormatNumber(v.template get<double>());
      return;
    case nlohmann::detail::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::detail::value_t::array: {
      out.push_back('[');
      bool first = true;
      // Recurses once per nesting level, so the depth of the tree sets the stack used.
      for (const auto& element : v) {
        if (!first) out.push_back(',');
        first = false;
        Write(out, element);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::detail::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, it.key());
        out.push_back(':');
        Write(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case nlohmann::detail::value_t::binary:
      out.push_back('"');
      AppendBase64(out, v.get_binary());
      out.push_back('"');
      return;
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
    default:
      out += "null";
      return;
  }
}

// The first NaN or infinity in `v`, if any.
template <typename J>
const J* FindNonFinite(const J& v) {
  if (v.is_number_float()) {
    return std::isfinite(v.template get<double>()) ? nullptr : &v;
  }
  // The guard is needed for more than speed: iterating a scalar nlohmann value yields that value
  // itself, so without it a string or a number would recurse forever.
  if (v.is_array() || v.is_object()) {
    for (const auto& element : v) {
      if (const J* bad = FindNonFinite(element)) return bad;
    }
  }
  return nullptr;
}

template <typename J>
Result<std::string> MarshalStrictImpl(const J& value) {
  // Has to come before Write, which would turn the bad number into null without a word. `bad`
  // points into `value`, so nothing is copied.
  if (const J* bad = FindNonFinite(value)) {
    return errors::New("json: unsupported value: " +
                       text::FormatFloat(bad->template get<double>()));
  }
  std::string out;
  Write(out, value);
  return out;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of "\uXXXX" at the start of `s`, or -1.
int ReadEscapeU(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int v = 0;
  for (size_t i = 2; i < 6; ++i) {
    if (!IsHex(s[i])) return -1;
    const char c = s[i];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Brings `text` into a form nlohmann's strict parser accepts with the
// decoding Go applies: inside strings, each invalid UTF-8 byte and each
// unpaired surrogate escape becomes U+FFFD. Also enforces the depth limit
// and refuses a NUL outside strings, which nlohmann's lexer would take for
// the end of the input and so accept "{}\0anything".
// With `negative_zero`, the integer "-0" becomes "-0.0": nlohmann reads it
// as the integer 0, and Go's untyped decoding keeps the sign of the double.
// Returns false with `error` set on either; `repaired` is filled only when
// something had to change.
bool Repair(std::string_view text, bool negative_zero, int max_depth, std::string& repaired,
            bool& changed, std::string& error) {
  changed = false;
  // Everything before `copied` is already in `repaired` or has been replaced. Each replacement
  // first appends the untouched stretch since the last one, so positions must be passed in
  // ascending order. Text that needs no change is never copied.
  size_t copied = 0;
  auto replace = [&](size_t at, size_t length, std::string_view with) {
    repaired.append(text.substr(copied, at - copied));
    repaired.append(with);
    copied = at + length;
    changed = true;
  };
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      if (c == '[' || c == '{') {
        // Tested here, before the parser builds a tree. With a limit of 1, "[[1]]" fails at its
        // second bracket.
        if (++depth > max_depth) {
          error = "invalid JSON: exceeded max depth";
          return false;
        }
      } else if (c == ']' || c == '}') {
        // May go below zero on text such as "]["; the parser refuses that text anyway, so no check
        // is needed here.
        --depth;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '\0') {
        error = "invalid JSON: NUL byte at offset " + std::to_string(i);
        return false;
      } else if (negative_zero && c == '-' && text.substr(i + 1, 1) == "0" &&
                 (i == 0 || (text[i - 1] != 'e' && text[i - 1] != 'E')) &&
                 (i + 2 == text.size() ||
                  std::string_view(".eE0123456789").find(text[i + 2]) == std::string_view::npos)) {
        // Only a complete "-0" gets here. The next character rules out "-0.5" and "-0e1", which
        // are doubles already, and "-01", which the parser must refuse; the character before rules
        // out the exponent in "1e-0".
        replace(i, 2, "-0.0");
        i += 2;
        continue;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      const int v = ReadEscapeU(text.substr(i));
      if (v >= 0xD800 && v <= 0xDFFF) {
        // `v` is not -1, so six characters exist at `i` and `i + 6` is at most the size, which
        // substr accepts.
        const int low = ReadEscapeU(text.substr(i + 6));
        if (v <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else {
        // Stepping over the character after the backslash keeps an escaped quote from ending the
        // string. A backslash at the very end takes `i` past the size, which ends the loop.
        i += 2;  // a malformed escape is left for the parser to refuse
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
    } else {
      const text::DecodedRune d = text::DecodeRune(text.substr(i));
      // The size tells a bad byte from a real U+FFFD in the text, which takes three bytes and
      // stays as it is.
      if (d.rune == text::kRuneError && d.size == 1) replace(i, 1, "\xEF\xBF\xBD");
      i += d.size;
    }
  }
  if (changed) repaired.append(text.substr(copied));
  return true;
}

// With a work list: document trees may nest deeper than a stack allows.
void ToFloat64(nlohmann::json& root) {
  std::vector<nlohmann::json*> pending = {&root};
  // The pointers stay valid because only scalars are overwritten in place; no array or object is
  // resized during the walk.
  while (!pending.empty()) {
    nlohmann::json& v = *pending.back();
    pending.pop_back();
    if (v.is_number_integer()) {
      // is_number_integer() is true for unsigned values too, so the getter is chosen by sign type.
      // Magnitudes above 2^53 may round: 9007199254740993 becomes 9007199254740992.
      v = v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                                 : static_cast<double>(v.get<std::int64_t>());
    } else if (v.is_array() || v.is_object()) {
      for (auto& element : v) pending.push_back(&element);
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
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
        default:
          out += "\\u00";
          // The two hex digits come from the high and low half of the byte: '<' is 0x3C, so 3 and
          // c.
          out.push_back(kLowerHex[b >> 4]);
          out.push_back(kLowerHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const text::DecodedRune d = text::DecodeRune(s.substr(i));
    if (d.rune == text::kRuneError && d.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      // The two code points differ only in their last hex digit, 8 or 9.
      out.push_back(kLowerHex[d.rune & 0xF]);
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string FormatNumber(double value) {
  if (!std::isfinite(value)) return "null";
  const double abs = std::fabs(value);
  // Zero is singled out because it is below 1e-6 and would otherwise take the exponent form.
  const char fmt = abs != 0 && (abs < 1e-6 || abs >= 1e21) ? 'e' : 'f';
  std::string s = text::FormatFloat(value, fmt);
  if (fmt == 'e') {
    // "1e-07" becomes "1e-7".
    const size_t n = s.size();
    // Only negative exponents can carry the padding zero here, as positive ones start at 21.
    // "1e-10" has '1' in that place and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

std::string Marshal(const nlohmann::json& value) {
  std::string out;
  Write(out, value);
  return out;
}

std::string MarshalOrdered(const nlohmann::ordered_json& value) {
  std::string out;
  Write(out, value);
  return out;
}

Result<std::string> MarshalStrict(const nlohmann::json& value) { return MarshalStrictImpl(value); }

Result<std::string> MarshalOrderedStrict(const nlohmann::ordered_json& value) {
  return MarshalStrictImpl(value);
}

Result<nlohmann::json> Parse(std::string_view text, Numbers numbers, int max_depth) {
  // nlohmann skips a leading byte-order mark; Go refuses it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return errors::New("invalid JSON: byte-order mark");
  std::string repaired, error;
  bool changed = false;
  // Must run before the parser, which would stop at a NUL and sets no depth limit of its own.
  if (!Repair(text, numbers == Numbers::kFloat64, max_depth, repaired, changed, error)) {
    return errors::New(error);
  }
  // May view `repaired`, which therefore has to outlive the parse.
  const std::string_view input = changed ? std::string_view(repaired) : text;
  nlohmann::json value;
  // nlohmann reports failure by throwing. Catching its base exception class covers numbers out of
  // range, such as 1e400, as well as syntax errors.
  try {
    value = nlohmann::json::parse(input.begin(), input.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (const size_t tag_end = what.find("] "); what.substr(0, 1) == "[" && tag_end != what.npos) {
      what.remove_prefix(tag_end + 2);
    }
    // `what` views text owned by the exception, so it is copied before the handler ends.
    return errors::New("invalid JSON: " + std::string(what));
  }
  if (numbers == Numbers::kFloat64) ToFloat64(value);
  return value;
}

}  // namespace nabix::json
