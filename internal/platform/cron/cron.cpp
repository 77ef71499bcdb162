#include "internal/platform/cron/cron.h"

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/text/text.h"

namespace nabix::cron {
namespace {

using timefmt::Duration;
using timefmt::Time;
using timefmt::Zone;

// Every field has a value and some month has a day (both checked at parse
// time), so a search takes at most a year's months and days for each year it
// looks at (more than one only for 29 February), then a day's hours, an
// hour's minutes and a minute's seconds: a few hundred steps. The bound
// guards that reasoning at a tenfold margin and more.
constexpr int kMaxSearchSteps = 10000;

// Set in a field's bits when one of its items is "*" or "?" with step <= 1.
constexpr uint64_t kStarBit = uint64_t{1} << 63;

struct Bounds {
  int min;
  int max;
  const char* const* names;  // lower-case, indexed from min; null when none
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSeconds{0, 59, nullptr};
constexpr Bounds kMinutes{0, 59, nullptr};
constexpr Bounds kHours{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonths{1, 12, kMonthNames};
constexpr Bounds kDow{0, 6, kDayNames};

struct SpecSchedule {
  uint64_t second, minute, hour, dom, month, dow;
  const Zone* zone;
};

struct EverySchedule {
  Duration delay;
};

uint64_t Bits(int min, int max, int step) {
  uint64_t bits = 0;
  for (int i = min; i <= max; i += step) bits |= uint64_t{1} << i;
  return bits;
}

uint64_t All(const Bounds& r) { return Bits(r.min, r.max, 1) | kStarBit; }

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A non-negative number read like strconv.Atoi, with its error texts.
Result<int64_t> ParseNumber(std::string_view expr) {
  auto num = text::Atoi(expr);
  if (!num) {
    // Atoi refuses either the syntax or, for a well-formed number, the range.
    std::string_view digits = expr;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool well_formed = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
    return errors::Errorf("failed to parse int from {}: strconv.Atoi: parsing {}: {}", expr,
                          text::Quote(expr), well_formed ? "value out of range" : "invalid syntax");
  }
  if (*num < 0) return errors::Errorf("negative number ({}) not allowed: {}", *num, expr);
  return *num;
}

Result<int64_t> ParseNumberOrName(std::string_view expr, const Bounds& r) {
  if (r.names != nullptr) {
    std::string lower = text::ToLower(expr);
    for (int i = 0; i <= r.max - r.min; ++i) {
      if (lower == r.names[i]) return int64_t{r.min + i};
    }
  }
  return ParseNumber(expr);
}

Result<uint64_t> ParseRange(std::string_view expr, const Bounds& r) {
  std::vector<std::string_view> range_and_step = Split(expr, '/');
  std::vector<std::string_view> low_and_high = Split(range_and_step[0], '-');
  const bool single = low_and_high.size() == 1;
  int64_t start = 0, end = 0, step = 1;
  uint64_t extra = 0;

  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    // Anything after "*-" is ignored, so "*-5" reads as "*".
    start = r.min;
    end = r.max;
    extra = kStarBit;
  } else {
    auto low = ParseNumberOrName(low_and_high[0], r);
    if (!low.ok()) return low.error();
    start = *low;
    if (low_and_high.size() == 1) {
      end = start;
    } else if (low_and_high.size() == 2) {
      auto high = ParseNumberOrName(low_and_high[1], r);
      if (!high.ok()) return high.error();
      end = *high;
    } else {
      return errors::Errorf("too many hyphens: {}", expr);
    }
  }

  if (range_and_step.size() == 2) {
    auto parsed = ParseNumber(range_and_step[1]);
    if (!parsed.ok()) return parsed.error();
    step = *parsed;
    if (single) end = r.max;  // "a/step" runs from a to the maximum
    if (step > 1) extra = 0;
  } else if (range_and_step.size() > 2) {
    return errors::Errorf("too many slashes: {}", expr);
  }

  if (start < r.min) {
    return errors::Errorf("beginning of range ({}) below minimum ({}): {}", start, r.min, expr);
  }
  if (end > r.max) {
    return errors::Errorf("end of range ({}) above maximum ({}): {}", end, r.max, expr);
  }
  if (start > end) {
    return errors::Errorf("beginning of range ({}) beyond end of range ({}): {}", start, end, expr);
  }
  if (step == 0) return errors::Errorf("step of range should be a positive number: {}", expr);
  // Steps beyond the range select only the start; keep the loop bounded.
  int step_int = step > 64 ? 64 : static_cast<int>(step);
  return Bits(static_cast<int>(start), static_cast<int>(end), step_int) | extra;
}

Result<uint64_t> ParseField(std::string_view field, const Bounds& r) {
  uint64_t bits = 0;
  for (std::string_view item : Split(field, ',')) {
    // An empty item would leave the field with no value at all ("," alone),
    // a schedule that never fires but costs a five-year search each time.
    if (item.empty()) return errors::Errorf("empty item in list: {}", field);
    auto range = ParseRange(item, r);
    if (!range.ok()) return range.error();
    bits |= *range;
  }
  return bits;
}

Result<EverySchedule> ParseEvery(std::string_view descriptor, std::string_view duration_text) {
  auto d = timefmt::ParseDuration(duration_text);
  if (!d.ok()) {
    return errors::Errorf("failed to parse duration {}: {}", descriptor, d.error().message());
  }
  // Refused rather than rounded: "@every 5ms" or "@every -1h" would
  // otherwise fire every second, and "@every 1.5s" at another interval than
  // the one written.
  if (*d < std::chrono::seconds(1) || *d % std::chrono::seconds(1) != Duration(0)) {
    return errors::Errorf("@every needs whole seconds, at least one second: {}", duration_text);
  }
  return EverySchedule{*d};
}

using AnySchedule = std::variant<SpecSchedule, EverySchedule>;

Result<AnySchedule> ParseDescriptor(std::string_view d, const Zone* zone) {
  const uint64_t second = uint64_t{1} << kSeconds.min, minute = uint64_t{1} << kMinutes.min,
                 hour = uint64_t{1} << kHours.min, dom = uint64_t{1} << kDom.min,
                 month = uint64_t{1} << kMonths.min, dow = uint64_t{1} << kDow.min;
  if (d == "@yearly" || d == "@annually") {
    return AnySchedule(SpecSchedule{second, minute, hour, dom, month, All(kDow), zone});
  }
  if (d == "@monthly") {
    return AnySchedule(SpecSchedule{second, minute, hour, dom, All(kMonths), All(kDow), zone});
  }
  if (d == "@weekly") {
    return AnySchedule(SpecSchedule{second, minute, hour, All(kDom), All(kMonths), dow, zone});
  }
  if (d == "@daily" || d == "@midnight") {
    return AnySchedule(
        SpecSchedule{second, minute, hour, All(kDom), All(kMonths), All(kDow), zone});
  }
  if (d == "@hourly") {
    return AnySchedule(
        SpecSchedule{second, minute, All(kHours), All(kDom), All(kMonths), All(kDow), zone});
  }
  constexpr std::string_view kEvery = "@every ";
  if (d.starts_with(kEvery)) {
    auto every = ParseEvery(d, d.substr(kEvery.size()));
    if (!every.ok()) return every.error();
    return AnySchedule(*every);
  }
  return errors::Errorf("unrecognized descriptor: {}", d);
}

bool Has(uint64_t bits, int value) { return (bits >> value) & 1; }

// Days in `month` of a leap year: the most any year gives it.
int MaxDaysIn(int month) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return kDays[month - 1];
}

// True when some month of the schedule has a day the schedule accepts. Only
// the day-of-month field can rule a month out, and only when a day must
// also match the weekday field, that is when either of them is
// unrestricted: with "*" for the weekday the day of month alone decides,
// with "*" for the day of month every month has every weekday. When both are
// restricted any matching weekday fires.
bool SomeDayExists(const SpecSchedule& s) {
  if ((s.dom & kStarBit) || !(s.dow & kStarBit)) return true;
  for (int month = kMonths.min; month <= kMonths.max; ++month) {
    if (!Has(s.month, month)) continue;
    for (int day = kDom.min; day <= MaxDaysIn(month); ++day) {
      if (Has(s.dom, day)) return true;
    }
  }
  return false;
}

// Go's %s of a []string: "[a b c]".
std::string FormatList(const std::vector<std::string>& fields) {
  return fmt::format("[{}]", fmt::join(fields, " "));
}

Result<AnySchedule> ParseAny(std::string_view spec, const Zone* default_zone) {
  if (spec.empty()) return errors::New("empty spec string");

  const Zone* zone = default_zone != nullptr ? default_zone : timefmt::LocalZone();
  std::string rest;
  if (spec.starts_with("TZ=") || spec.starts_with("CRON_TZ=")) {
    size_t eq = spec.find('=');
    size_t space = spec.find(' ');
    if (space == std::string_view::npos) {
      return errors::Errorf("missing space after time zone prefix: {}", spec);
    }
    std::string_view name = spec.substr(eq + 1, space - eq - 1);
    auto loc = timefmt::LoadLocation(name);
    if (!loc.ok()) {
      return errors::Errorf("provided bad location {}: {}", name, loc.error().message());
    }
    zone = *loc;
    rest = text::TrimSpace(spec.substr(space));
  } else {
    rest = std::string(spec);
  }

  if (rest.starts_with("@")) return ParseDescriptor(rest, zone);

  std::vector<std::string> fields = text::Fields(rest);
  if (fields.size() < 5 || fields.size() > 6) {
    return errors::Errorf("expected 5 to 6 fields, found {}: {}", fields.size(),
                          FormatList(fields));
  }
  if (fields.size() == 5) {
    std::vector<std::string> with_seconds{std::string("0")};
    with_seconds.insert(with_seconds.end(), fields.begin(), fields.end());
    fields = std::move(with_seconds);
  }

  SpecSchedule s{};
  s.zone = zone;
  const struct {
    uint64_t* bits;
    const Bounds* bounds;
  } parts[] = {{&s.second, &kSeconds}, {&s.minute, &kMinutes}, {&s.hour, &kHours},
               {&s.dom, &kDom},        {&s.month, &kMonths},   {&s.dow, &kDow}};
  for (size_t i = 0; i < 6; ++i) {
    auto bits = ParseField(fields[i], *parts[i].bounds);
    if (!bits.ok()) return bits.error();
    *parts[i].bits = *bits;
  }
  // Fields are never empty, so only the calendar can make a schedule that
  // parses never fire ("0 0 30 2 *").
  if (!SomeDayExists(s)) {
    return errors::Errorf("day of month ({}) never occurs in month ({}): {}", fields[3], fields[4],
                          rest);
  }
  return AnySchedule(s);
}

bool DayMatches(const SpecSchedule& s, const timefmt::Civil& c) {
  bool dom_match = Has(s.dom, c.day);
  bool dow_match = Has(s.dow, static_cast<int>(c.weekday));
  if ((s.dom & kStarBit) || (s.dow & kStarBit)) return dom_match && dow_match;
  return dom_match || dow_match;
}

std::optional<Time> NextSpec(const SpecSchedule& s, Time t) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;

  const Zone* orig = t.Location();
  const Zone* loc = s.zone;
  t = t.In(loc);
  t = t.Add(seconds(1) - nanoseconds(t.Nanosecond()));

  // Set once a field has been advanced: from then on the lower fields start
  // from their smallest value.
  bool added = false;
  const int64_t year_limit = t.Year() + 5;
  int steps = 0;

  for (;;) {  // each pass restarts the search after a field wrapped
    timefmt::Civil c = t.ToCivil();
    if (c.year > year_limit) return std::nullopt;
    bool wrapped = false;

    while (!Has(s.month, c.month)) {
      if (++steps > kMaxSearchSteps) return std::nullopt;
      if (!added) {
        added = true;
        t = timefmt::Date(c.year, c.month, 1, 0, 0, 0, 0, loc);
        c = t.ToCivil();
      }
      t = timefmt::Date(c.year, c.month + 1, c.day, c.hour, c.minute, c.second, c.nanosecond, loc);
      c = t.ToCivil();
      if (c.month == 1) {
        wrapped = true;
        break;
      }
    }
    if (wrapped) continue;

    while (!DayMatches(s, c)) {
      if (++steps > kMaxSearchSteps) return std::nullopt;
      if (!added) {
        added = true;
        t = timefmt::Date(c.year, c.month, c.day, 0, 0, 0, 0, loc);
        c = t.ToCivil();
      }
      t = timefmt::Date(c.year, c.month, c.day + 1, c.hour, c.minute, c.second, c.nanosecond, loc);
      c = t.ToCivil();
      // A transition at midnight moves the day's start; bring it back.
      if (c.hour != 0) {
        t = t.Add(c.hour > 12 ? hours(24 - c.hour) : hours(-c.hour));
        c = t.ToCivil();
      }
      if (c.day == 1) {
        wrapped = true;
        break;
      }
    }
    if (wrapped) continue;

    while (!Has(s.hour, c.hour)) {
      if (++steps > kMaxSearchSteps) return std::nullopt;
      if (!added) {
        added = true;
        t = timefmt::Date(c.year, c.month, c.day, c.hour, 0, 0, 0, loc);
      }
      t = t.Add(hours(1));
      c = t.ToCivil();
      if (c.hour == 0) {
        wrapped = true;
        break;
      }
    }
    if (wrapped) continue;

    while (!Has(s.minute, c.minute)) {
      if (++steps > kMaxSearchSteps) return std::nullopt;
      if (!added) {
        added = true;
        t = t.Truncate(minutes(1));
      }
      t = t.Add(minutes(1));
      c = t.ToCivil();
      if (c.minute == 0) {
        wrapped = true;
        break;
      }
    }
    if (wrapped) continue;

    while (!Has(s.second, c.second)) {
      if (++steps > kMaxSearchSteps) return std::nullopt;
      if (!added) {
        added = true;
        t = t.Truncate(seconds(1));
      }
      t = t.Add(seconds(1));
      c = t.ToCivil();
      if (c.second == 0) {
        wrapped = true;
        break;
      }
    }
    if (wrapped) continue;

    return t.In(orig);
  }
}

}  // namespace

struct Schedule::Impl {
  AnySchedule schedule;
};

std::optional<timefmt::Time> Schedule::Next(const timefmt::Time& t) const {
  if (const auto* every = std::get_if<EverySchedule>(&impl_->schedule)) {
    return t.Add(every->delay - std::chrono::nanoseconds(t.Nanosecond()));
  }
  return NextSpec(std::get<SpecSchedule>(impl_->schedule), t);
}

Result<Schedule> Parse(std::string_view spec, const timefmt::Zone* default_zone) {
  auto parsed = ParseAny(spec, default_zone);
  if (!parsed.ok()) return parsed.error();
  return Schedule(std::make_shared<const Schedule::Impl>(Schedule::Impl{std::move(*parsed)}));
}

}  // namespace nabix::cron
