// Go's Duration.String and time.ParseDuration.
#include <array>

#include "internal/platform/timefmt/internal.h"

namespace nabix::timefmt {
namespace {

// Writes the fraction of v / 10^prec before position w of buf, without
// trailing zeros (and without the point when the fraction is 0); v becomes
// the integer part.
void FmtFrac(std::array<char, 32>& buf, int& w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    // Digits come out lowest first, so zeros are skipped until the first other digit. With v =
    // 1500 and prec = 3, two zeros are dropped, then "5" and "." are written and v is left at 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
}

// Writes backwards from w, like FmtFrac, and leaves w on the first character. Zero needs its own
// case because the loop would write nothing.
void FmtInt(std::array<char, 32>& buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

Error InvalidDuration(std::string_view orig) {
  return errors::New("time: invalid duration " + detail::Quote(orig));
}

// Go's leadingFraction: digits after the point; stops gaining precision
// instead of failing on overflow.
uint64_t LeadingFraction(std::string_view& s, double* scale) {
  uint64_t x = 0;
  *scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    // Further digits are still consumed, so that `s` ends up at the unit; x and scale stay as they
    // were.
    if (overflow) continue;
    // Tested before the multiplication, which could otherwise wrap. Scale grows only with digits
    // that are used: "25" gives x = 25 and scale = 100.
    if (x > ((uint64_t{1} << 63) - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > (uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    x = y;
    *scale *= 10;
  }
  s.remove_prefix(i);
  return x;
}

// Compares the whole name, so "m" and "ms" can't be confused. `unit` is left untouched when
// nothing matches.
bool UnitOf(std::string_view u, uint64_t* unit) {
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  for (const Unit& candidate : kUnits) {
    if (candidate.name == u) {
      *unit = candidate.nanos;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

void AppendDuration(std::string& out, Duration d) {
  // Filled from the end, so each unit letter goes in before its number. The longest result,
  // "-2562047h47m16.854775808s", has 25 characters.
  std::array<char, 32> buf;
  int w = static_cast<int>(buf.size());
  const int64_t count = d.count();
  uint64_t u = static_cast<uint64_t>(count);
  const bool neg = count < 0;
  // Negating the unsigned value also works for the smallest int64_t, whose magnitude has no
  // positive int64_t.
  if (neg) u = 0 - u;

  if (u < 1'000'000'000) {
    // Below one second: the largest of ns, µs and ms that fits.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out += "0s";
      return;
    }
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" is two bytes
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u. For 90 minutes that is 5400: 5400 % 60 writes "0s", 90 % 60
    // writes "30m" and the remaining 1 writes "1h", giving "1h30m0s".
    FmtFrac(buf, w, u, 9);
    FmtInt(buf, w, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {  // hours are the largest unit: days differ in length
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf.data() + w, buf.size() - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  // One more than the largest positive count, because the smallest negative duration has this
  // magnitude; the positive case is tightened at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  const std::string_view orig = text;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  while (!s.empty()) {
    uint64_t v = 0;
    uint64_t f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    const std::size_t before = s.size();
    if (!detail::LeadingInt(s, &v, &s)) return InvalidDuration(orig);
    const bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      f = LeadingFraction(s, &scale);
      post = at != s.size();
    }
    // Digits are needed on at least one side of the point: "1.s" and ".5s" pass, ".s" fails.
    if (!pre && !post) return InvalidDuration(orig);
    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) ++i;
    if (i == 0) return errors::New("time: missing unit in duration " + detail::Quote(orig));
    // The unit runs up to the next digit or point, which is how "1h30m" splits into two rounds of
    // the loop.
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitOf(u, &unit)) {
      return errors::New("time: unknown unit " + detail::Quote(u) + " in duration " +
                         detail::Quote(orig));
    }
    // Dividing the limit tests the product without overflowing it.
    if (v > kLimit / unit) return InvalidDuration(orig);
    v *= unit;
    // For "1.5h", v is 3.6e12, f is 5 and scale is 10, so 5 * 3.6e11 is added and v becomes 5.4e12
    // nanoseconds.
    if (f > 0) {
      // double keeps nanosecond accuracy for fractions of the largest unit
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return InvalidDuration(orig);
    }
    d += v;
    if (d > kLimit) return InvalidDuration(orig);
  }
  // Negated while unsigned, so a magnitude of exactly 2^63 becomes the smallest duration.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(d));
}

}  // namespace nabix::timefmt
