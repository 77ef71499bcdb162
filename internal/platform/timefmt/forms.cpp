// The fixed text forms of times: database, JSON, HTTP and the template filter.
#include <optional>

#include "internal/platform/timefmt/internal.h"

namespace nabix::timefmt {

std::string FormatDB(const Time& t) { return Format(t, kDBLayout); }

namespace {

// The form this system writes, in UTC ("2024-03-05 08:09:10.5+00:00", or
// without fraction or offset), read directly: a page reads dozens of stored
// times, and trying the layouts in turn weighs more than the rest of a row.
// Anything else (other offsets, out-of-range fields) is left to the layouts.
std::optional<Time> ParseCanonicalUTC(std::string_view s) {
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (!digits(0, 4, year) || !digits(5, 2, month) || !digits(8, 2, day) || !digits(11, 2, hour) ||
      !digits(14, 2, minute) || !digits(17, 2, second)) {
    return std::nullopt;
  }
  size_t at = 19;
  int nanos = 0;
  if (at < s.size() && s[at] == '.') {
    size_t n = 0;
    while (at + 1 + n < s.size() && s[at + 1 + n] >= '0' && s[at + 1 + n] <= '9') ++n;
    if (n == 0 || n > 9 || !digits(at + 1, n, nanos)) return std::nullopt;
    for (size_t i = n; i < 9; ++i) nanos *= 10;
    at += 1 + n;
  }
  if (at != s.size() && s.substr(at) != "+00:00") return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return Date(year, month, day, hour, minute, second, nanos, UTCZone());
}

}  // namespace

Result<Time> ParseDB(std::string_view text) {
  if (std::optional<Time> t = ParseCanonicalUTC(text)) return *t;
  // The forms SQLite and the Go drivers write; a trailing "Z" means UTC,
  // which is also what a text without offset is read as.
  static constexpr std::string_view kLayouts[] = {
      "2006-01-02 15:04:05.999999999-07:00",
      "2006-01-02T15:04:05.999999999-07:00",
      "2006-01-02 15:04:05.999999999",
      "2006-01-02T15:04:05.999999999",
      "2006-01-02 15:04:05",
      "2006-01-02T15:04:05",
      "2006-01-02 15:04",
      "2006-01-02T15:04",
      "2006-01-02",
  };
  std::string_view s = text;
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  Error last;
  for (std::string_view layout : kLayouts) {
    Result<Time> t = ParseInLocation(layout, s, UTCZone());
    if (t.ok()) return t;
    last = t.error();
  }
  return errors::Wrap("invalid stored time " + detail::Quote(text) + ": %w", last);
}

std::string FormatRFC3339(const Time& t) { return Format(t, kRFC3339); }

std::string FormatRFC3339Nano(const Time& t) { return Format(t, kRFC3339Nano); }

Result<Time> ParseDateFilterInput(std::string_view text) {
  Result<Time> t = Parse(kRFC3339, text);
  if (t.ok()) return t;
  return Parse(kDateTime, text);
}

std::string FormatHTTPDate(const Time& t) {
  return Format(t.UTC(), "Mon, 02 Jan 2006 15:04:05 GMT");
}

Result<Time> ParseHTTPDate(std::string_view text) {
  static constexpr std::string_view kLayouts[] = {
      "Mon, 02 Jan 2006 15:04:05 GMT",   // IMF-fixdate
      "Monday, 02-Jan-06 15:04:05 MST",  // RFC 850
      "Mon Jan _2 15:04:05 2006",        // asctime
  };
  Result<Time> t = Parse(kLayouts[0], text);
  for (std::size_t i = 1; i < std::size(kLayouts) && !t.ok(); ++i) t = Parse(kLayouts[i], text);
  return t;
}

}  // namespace nabix::timefmt
