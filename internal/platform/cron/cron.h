// Cron expressions and their next firing time.
//
// Accepted forms (the dialect of the widely used cron library of the Go
// language, with an optional seconds field):
//   - An optional zone prefix "CRON_TZ=<zone> " or "TZ=<zone> " at the very
//     start (case-sensitive). The zone is a tz database name, "UTC", "Local"
//     (the server zone) or empty (UTC); it is looked up in the tz database
//     only, never opened as a path. A prefix without a space after it is
//     refused.
//   - A descriptor: "@yearly"/"@annually", "@monthly", "@weekly",
//     "@daily"/"@midnight", "@hourly", or "@every <duration>" with a Go
//     duration ("90s", "1h30m", "1000ms") of whole seconds, at least one
//     ("0s", "-1h", "500ms" and "1.5s" are refused); a zone prefix is
//     ignored for it.
//   - Five fields (minute hour day-of-month month day-of-week; seconds 0) or
//     six (seconds first), split on white space. A field is a comma list of
//     items ("*", "?", "a", "a-b", each optionally "/step"); an empty item
//     ("1,,2", ",") is refused. Months also as jan..dec and weekdays as
//     sun..sat, any case. Weekday 7 is refused.
//   - An expression that can never fire is refused: a day of month that none
//     of its months has ("0 0 30 2 *", "0 0 31 4,6,9,11 *"), unless the
//     weekday field is restricted too (then a matching weekday fires).
//
// Day rule: when the day-of-month or the day-of-week field is unrestricted
// (one of its items is "*" or "?" with a step of at most 1), a day must match
// both; when both are restricted, a day matching either fires.
//
// Next-firing search: from the next whole second, months and days are
// stepped on the calendar and hours, minutes and seconds as elapsed time, in
// the schedule's zone. So wall-clock times that a spring-forward transition
// skips never fire, and a wall-clock time that a fall-back transition
// repeats can fire twice. No firing within five years means none at all
// (possible for 29 February across a century year). A search takes a few hundred calendar steps and
// never more than a fixed bound, whatever the expression.
//
// A Schedule is an immutable value, safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::cron {

class Schedule {
 public:
  // The first firing strictly after `t`, shown in t's zone; nullopt when there
  // is none within five years.
  std::optional<timefmt::Time> Next(const timefmt::Time& t) const;

 private:
  struct Impl;
  explicit Schedule(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend Result<Schedule> Parse(std::string_view spec, const timefmt::Zone* default_zone);

  std::shared_ptr<const Impl> impl_;
};

// Parses `spec`. An expression without a zone prefix is evaluated in
// `default_zone` (null means the server's local zone). Errors carry the
// parser's message, such as "expected 5 to 6 fields, found 4: [* * * *]",
// "end of range (61) above maximum (59): 61", "empty item in list: 1,,2",
// "day of month (30) never occurs in month (2): 0 0 30 2 *",
// "@every needs whole seconds, at least one second: 1.5s" or
// "unrecognized descriptor: @often".
Result<Schedule> Parse(std::string_view spec, const timefmt::Zone* default_zone = nullptr);

}  // namespace nabix::cron
