// Number filters: arithmetic, rounding, digits and plural endings.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/platform/template/builtin_filters.h"
#include "internal/platform/text/text.h"

namespace nabix::tmpl::internal {

namespace {

// Registers the filters that compute with numbers, and does the exact work on strings of decimal
// digits rather than in floating point. Rounding runs in three steps: ParseDecimal splits a value
// into sign, whole digits and fraction digits, RoundDecimal shortens or pads the fraction, and
// DecimalText prints the result. Adding goes through PythonInt and AddIntegers, whose digit
// strings can grow past 64 bits, and falls back to joining texts or lists, or to a float sum. The
// filters keep no state between calls; a value or parameter they can't use gives back the input,
// an empty text or false.
struct Decimal {
  bool negative = false;
  std::string whole = "0";  // digits, no leading zeros (except "0")
  std::string frac;         // digits
};

// Brings each kind to text of the form sign, digits, point, digits, and then cuts that text at the
// point: "-007.50" becomes negative, "7" and "50". Values that are not finite, and kinds other
// than integer, float, text and boolean, give none.
std::optional<Decimal> ParseDecimal(const Value& v) {
  std::string s;
  switch (v.kind()) {
    case Kind::kInt:
      s = std::to_string(v.as_int());
      break;
    case Kind::kFloat:
      if (!std::isfinite(v.as_float())) return std::nullopt;
      s = text::FormatFloat(v.as_float(), 'f');
      break;
    case Kind::kText: {
      s = text::TrimSpace(v.as_text());
      bool plain = !s.empty();
      // For an empty text s[0] reads the terminating null character, which std::string allows, so
      // there is no sign and `plain` is already false.
      size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
      bool digits = false, dot = false;
      for (; i < s.size() && plain; ++i) {
        if (s[i] >= '0' && s[i] <= '9') {
          digits = true;
        } else if (s[i] == '.' && !dot) {
          dot = true;
        } else {
          plain = false;
        }
      }
      // Plain digits are kept as written, so a long text loses no precision. Only other forms,
      // such as "1e3", take the way through a float, and a lone "-" or "." lands here too because
      // it has no digit.
      if (!plain || !digits) {
        double f = v.ToFloat();
        // A 0 may be a real zero or the sign of unreadable text. "0e5" is refused by Atoi, but
        // strtod reads it to its end, so it goes on as zero.
        if (f == 0 && !text::Atoi(s)) {
          // Unreadable text (not even as a float with an exponent).
          char* end = nullptr;
          std::string tmp = s;
          std::strtod(tmp.c_str(), &end);
          if (tmp.empty() || *end != '\0') return std::nullopt;
        }
        if (!std::isfinite(f)) return std::nullopt;
        s = text::FormatFloat(f, 'f');
      }
      break;
    }
    case Kind::kBool:
      s = v.as_bool() ? "1" : "0";
      break;
    default:
      return std::nullopt;
  }
  Decimal d;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    d.negative = s[0] == '-';
    i = 1;
  }
  size_t dot = s.find('.', i);
  std::string whole = s.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
  d.frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  // The whole part may be empty, as in ".5", or all zeros; both become "0", so `whole` has at
  // least one digit.
  size_t nz = whole.find_first_not_of('0');
  d.whole = nz == std::string::npos ? "0" : whole.substr(nz);
  return d;
}

// Rounds half away from zero to `places` fraction digits.
Decimal RoundDecimal(Decimal d, size_t places) {
  // The first dropped digit alone decides, since later digits can't move a value across the half.
  // It must be read before the resize below cuts it off. With one place, 1.25 has '5' at index 1,
  // so "12" is raised to "13" and the result is 1.3.
  bool up = d.frac.size() > places && d.frac[places] >= '5';
  // A fraction that is too short is filled with zeros: 1.5 at three places becomes 1.500.
  d.frac.resize(places, '0');
  if (up) {
    std::string digits = d.whole + d.frac;
    int i = static_cast<int>(digits.size()) - 1;
    for (; i >= 0; --i) {
      if (digits[i] == '9') {
        digits[i] = '0';
      } else {
        ++digits[i];
        break;
      }
    }
    // The carry ran through all the digits, so the number grows by one: 9.99 at one place gives
    // "99", then "00", then "100", which is cut into "10" and "0".
    if (i < 0) digits.insert(digits.begin(), '1');
    d.whole = digits.substr(0, digits.size() - places);
    d.frac = digits.substr(digits.size() - places);
  }
  return d;
}

std::string DecimalText(const Decimal& d) {
  // A zero loses its sign, so -0.04 rounded to one place prints as "0.0" and not "-0.0".
  bool zero = d.whole.find_first_not_of('0') == std::string::npos &&
              d.frac.find_first_not_of('0') == std::string::npos;
  std::string out = (d.negative && !zero) ? "-" : "";
  out += d.whole;
  if (!d.frac.empty()) out += "." + d.frac;
  return out;
}

// A whole number of any size: its sign and its decimal digits, without
// leading zeros ("0" for zero, never negative).
struct Integer {
  bool negative = false;
  std::string digits = "0";
};

// Upholds the rule of Integer, which CompareMagnitude relies on: "007" is stored as "7", and "000"
// gives a plain zero even when `negative` is set.
Integer MakeInteger(bool negative, std::string_view digits) {
  size_t nz = digits.find_first_not_of('0');
  if (nz == std::string_view::npos) return Integer{};
  return Integer{negative, std::string(digits.substr(nz))};
}

// The value as Python's int() reads it: integers as they are, booleans as 1
// and 0, finite floats truncated toward zero, and texts of an optional sign
// and decimal digits, single underscores allowed between digits, with white
// space around ("  -1_000 " is -1000; "0x10", "1.5", "inf" and "1__0" are
// not integers). Anything else is none.
std::optional<Integer> PythonInt(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
      // The comparison is used as the offset, 0 or 1, and so skips the minus sign. Taking the
      // digits from the text avoids negating the value, which would overflow for the smallest
      // 64-bit integer.
      return MakeInteger(v.as_int() < 0, std::to_string(v.as_int()).substr(v.as_int() < 0));
    case Kind::kBool:
      return MakeInteger(false, v.as_bool() ? "1" : "0");
    case Kind::kFloat: {
      double f = v.as_float();
      if (!std::isfinite(f)) return std::nullopt;
      // A whole double prints exactly with no fraction digits.
      std::string whole = fmt::format("{:.0f}", std::fabs(std::trunc(f)));
      // -0.5 truncates to zero while f < 0 still holds; MakeInteger drops the sign in that case.
      return MakeInteger(f < 0, whole);
    }
    case Kind::kText: {
      std::string s = text::TrimSpace(v.as_text());
      std::string_view t = s;
      bool negative = false;
      if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
      }
      std::string digits;
      for (size_t i = 0; i < t.size(); ++i) {
        // An underscore passes only if it is neither first nor last and no other one follows it,
        // which leaves just those between two digits. The index counts from after the sign, so
        // "-_1" is refused as well.
        if (t[i] >= '0' && t[i] <= '9') {
          digits += t[i];
        } else if (t[i] != '_' || i == 0 || i + 1 == t.size() || t[i + 1] == '_') {
          return std::nullopt;
        }
      }
      // Blank text or a lone sign gets here without a digit.
      if (digits.empty()) return std::nullopt;
      return MakeInteger(negative, digits);
    }
    default:
      return std::nullopt;
  }
}

// -1, 0 or 1 as the magnitude of `a` is below, equal to or above `b`'s.
int CompareMagnitude(const std::string& a, const std::string& b) {
  // Without leading zeros the longer number is the larger one, and at equal length the order of
  // the texts is the order of the numbers.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Integer AddIntegers(const Integer& a, const Integer& b) {
  std::string out;
  // Equal signs: the digits are added from the right, and the loop runs on while a carry is left.
  // 99 + 1 writes '0', '0', '1', which is reversed to "100".
  if (a.negative == b.negative) {
    int carry = 0;
    for (size_t i = 0; i < std::max(a.digits.size(), b.digits.size()) || carry; ++i) {
      int d = carry;
      if (i < a.digits.size()) d += a.digits[a.digits.size() - 1 - i] - '0';
      if (i < b.digits.size()) d += b.digits[b.digits.size() - 1 - i] - '0';
      out += static_cast<char>('0' + d % 10);
      carry = d / 10;
    }
    std::reverse(out.begin(), out.end());
    return MakeInteger(a.negative, out);
  }
  const int c = CompareMagnitude(a.digits, b.digits);
  if (c == 0) return Integer{};
  // Opposite signs: the smaller magnitude is taken from the larger, so no borrow is left at the
  // end, and the result has the sign of the larger. 100 - 1 writes '9', '9', '0', reversed to
  // "099", and MakeInteger strips the zero.
  const Integer& big = c > 0 ? a : b;
  const Integer& small = c > 0 ? b : a;
  int borrow = 0;
  for (size_t i = 0; i < big.digits.size(); ++i) {
    int d = big.digits[big.digits.size() - 1 - i] - '0' - borrow;
    if (i < small.digits.size()) d -= small.digits[small.digits.size() - 1 - i] - '0';
    borrow = d < 0;
    out += static_cast<char>('0' + (d + 10) % 10);
  }
  std::reverse(out.begin(), out.end());
  return MakeInteger(big.negative, out);
}

}  // namespace

void AddNumberFilters(FilterMap& f) {
  // Python's `int(value) + int(arg)`, else `value + arg`, else "": 3|add:"2"
  // is 5, "4"|add:"0x10" is "40x10" (two texts join), [1]|add:[2] is [1, 2],
  // 3|add:"x" is "".
  f["add"] = [](const Value& in, const Value* p) {
    if (!p) return in;
    std::optional<Integer> a = PythonInt(in), b = PythonInt(*p);
    if (a && b) {
      Integer sum = AddIntegers(*a, *b);
      std::string digits = sum.negative ? "-" + sum.digits : sum.digits;
      if (std::optional<int64_t> n = text::Atoi(digits)) return Value(*n);
      return Value(std::move(digits));  // past 64 bits: its digits
    }
    if (in.is_text() && p->is_text()) {
      if (in.as_text().size() + p->as_text().size() > internal::kMaxOutput) return in;
      std::string joined = in.as_text() + p->as_text();
      // Joining a safe text with an unsafe one must give an unsafe one, or the unsafe half would
      // go unescaped.
      return in.safe() && p->safe() ? Value::Safe(std::move(joined)) : Value(std::move(joined));
    }
    if (in.kind() == Kind::kList && p->kind() == Kind::kList) {
      // The output limit is in bytes, so it is divided by the size of an item to bound the length
      // of the joined list.
      if (in.as_list().size() + p->as_list().size() > internal::kMaxOutput / sizeof(Value)) {
        return in;
      }
      List out = in.as_list();
      out.insert(out.end(), p->as_list().begin(), p->as_list().end());
      return Value(std::move(out));
    }
    // Numbers int() refuses (NaN, the infinities) add as floats.
    auto number = [](const Value& v) { return v.is_number() || v.kind() == Kind::kBool; };
    if (number(in) && number(*p)) return Value(in.ToFloat() + p->ToFloat());
    return Value("");
  };
  f["pluralize"] = [](const Value& in, const Value* p) {
    // A parameter without a comma is the plural ending, and the singular is empty; "y,ies" gives
    // "y" for one and "ies" otherwise. More than one comma gives an empty text.
    std::string spec = p ? p->ToText() : "s";
    std::string singular, plural = spec;
    size_t comma = spec.find(',');
    if (comma != std::string::npos) {
      if (spec.find(',', comma + 1) != std::string::npos) return Value("");
      singular = spec.substr(0, comma);
      plural = spec.substr(comma + 1);
    }
    switch (in.kind()) {
      case Kind::kInt:
      case Kind::kFloat:
      case Kind::kBool:
        return Value(in.ToFloat() == 1 ? singular : plural);
      case Kind::kText: {
        std::string t = text::TrimSpace(in.as_text());
        char* end = nullptr;
        // The text must be a number to its end, and its value is what counts, so "1.0" takes the
        // singular too.
        double d = std::strtod(t.c_str(), &end);
        if (t.empty() || *end != '\0') return Value("");
        return Value(d == 1 ? singular : plural);
      }
      case Kind::kList:
      case Kind::kMap:
        return Value(LengthOf(in) == 1 ? singular : plural);
      default:
        return Value("");
    }
  };
  f["floatformat"] = [](const Value& in, const Value* p) {
    int64_t places = -1;
    if (p) {
      auto n = p->IntegerParam();
      if (!n) return in;
      places = *n;
    }
    auto d = ParseDecimal(in);
    if (!d) return Value("");
    // The bound keeps a template from asking for a huge run of padding zeros; beyond it the input
    // comes back unchanged.
    if (places < -1000 || places > 1000) return in;
    // A negative count, also the default -1, means "at most so many places": a fraction of zeros
    // only is dropped whole, otherwise the count is used as if positive. So 34.0 gives "34" and
    // 34.26 gives "34.3".
    if (places < 0 && d->frac.find_first_not_of('0') == std::string::npos) {
      d->frac.clear();
      return Value(DecimalText(*d));
    }
    Decimal r = RoundDecimal(*d, static_cast<size_t>(places < 0 ? -places : places));
    return Value(DecimalText(r));
  };
  f["divisibleby"] = [](const Value& in, const Value* p) {
    auto n = p ? p->IntegerParam() : std::nullopt;
    if (!n || *n == 0) return in;
    // A text that is not a number is divisible by nothing.
    std::optional<int64_t> v;
    if (in.is_number() || in.kind() == Kind::kBool) v = in.ToInteger();
    if (in.is_text()) v = in.IntegerParam();
    if (!v) return Value(false);
    // Answered without dividing, because the smallest 64-bit integer % -1 overflows, which is
    // undefined in C++.
    if (*n == -1) return Value(true);
    return Value(*v % *n == 0);
  };
  f["integer"] = [](const Value& in, const Value*) { return Value(in.ToInteger()); };
  f["float"] = [](const Value& in, const Value*) { return Value(in.ToFloat()); };
  f["get_digit"] = [](const Value& in, const Value* p) {
    auto n = p ? p->IntegerParam() : std::nullopt;
    std::optional<int64_t> v;
    if (in.kind() == Kind::kInt) v = in.as_int();
    if (in.is_text()) v = text::Atoi(in.as_text());
    if (!n || !v || *n < 1) return in;
    // The magnitude is formed in unsigned arithmetic, since the smallest 64-bit integer has no
    // positive counterpart. Digits are then counted from the right starting at 1: digit 2 of 1234
    // is 3, and a position past the first digit gives 0.
    std::string digits = std::to_string(*v < 0 ? 0 - static_cast<uint64_t>(*v) : *v);
    if (static_cast<uint64_t>(*n) > digits.size()) return Value(int64_t{0});
    return Value(static_cast<int64_t>(digits[digits.size() - static_cast<size_t>(*n)] - '0'));
  };
}

}  // namespace nabix::tmpl::internal
