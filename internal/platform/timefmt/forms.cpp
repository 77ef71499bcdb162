// The fixed text forms of times: database, JSON, HTTP and the template filter.
#include "internal/platform/timefmt/internal.h"

namespace nabix::timefmt {

std::string FormatDB(const Time& t) { return Format(t, kDBLayout); }

Result<Time> ParseDB(std::string_view text) {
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
