#include "internal/platform/cron/cron.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/timefmt/timefmt.h"

namespace nabix::cron {
namespace {

using timefmt::Time;

Time At(std::string_view rfc3339) {
  auto t = timefmt::Parse(timefmt::kRFC3339, rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339 << ": " << t.error().message();
  return t.value_or(Time());
}

const timefmt::Zone* Zone(std::string_view name) {
  auto z = timefmt::LoadLocation(name);
  EXPECT_TRUE(z.ok()) << name;
  return z.value_or(timefmt::UTCZone());
}

// The next `n` firings after `from`, as RFC 3339 texts in `shown_in`.
std::vector<std::string> Firings(std::string_view spec, std::string_view from, int n,
                                 const timefmt::Zone* zone = timefmt::UTCZone()) {
  auto schedule = Parse(spec, zone);
  EXPECT_TRUE(schedule.ok()) << spec << ": " << schedule.error().message();
  std::vector<std::string> out;
  if (!schedule.ok()) return out;
  Time t = At(from).In(zone);
  for (int i = 0; i < n; ++i) {
    auto next = schedule->Next(t);
    if (!next) {
      out.push_back("never");
      break;
    }
    out.push_back(timefmt::FormatRFC3339(*next));
    t = *next;
  }
  return out;
}

using V = std::vector<std::string>;

TEST(CronNext, FiringTable) {
  struct Case {
    const char* spec;
    const char* from;
    V want;
  };
  const Case cases[] = {
      {"*/15 * * * *",
       "2024-01-01T10:07:30Z",
       {"2024-01-01T10:15:00Z", "2024-01-01T10:30:00Z", "2024-01-01T10:45:00Z",
        "2024-01-01T11:00:00Z"}},
      {"*/10 * * * * *", "2024-01-01T10:00:00Z", {"2024-01-01T10:00:10Z", "2024-01-01T10:00:20Z"}},
      // Six fields: seconds first; weekdays Monday to Friday. 2024-03-01 is a Friday.
      {"0 30 9 * * 1-5", "2024-03-01T10:00:00Z", {"2024-03-04T09:30:00Z", "2024-03-05T09:30:00Z"}},
      {"0 3 * * *", "2024-01-01T03:00:00Z", {"2024-01-02T03:00:00Z"}},
      // Both day fields restricted: the 1st of the month or a Monday.
      {"0 0 1 * 1",
       "2024-01-01T00:00:00Z",
       {"2024-01-08T00:00:00Z", "2024-01-15T00:00:00Z", "2024-01-22T00:00:00Z",
        "2024-01-29T00:00:00Z", "2024-02-01T00:00:00Z", "2024-02-05T00:00:00Z"}},
      // "*/2" counts as restricted: odd days or Mondays.
      {"0 0 */2 * 1",
       "2024-01-01T00:00:00Z",
       {"2024-01-03T00:00:00Z", "2024-01-05T00:00:00Z", "2024-01-07T00:00:00Z",
        "2024-01-08T00:00:00Z", "2024-01-09T00:00:00Z"}},
      // "*/1" and "*,5" are unrestricted: Mondays only.
      {"0 0 */1 * 1", "2024-01-01T00:00:00Z", {"2024-01-08T00:00:00Z", "2024-01-15T00:00:00Z"}},
      {"0 0 *,5 * mon", "2024-01-01T00:00:00Z", {"2024-01-08T00:00:00Z"}},
      // Names in any case, ranges of names, and "?".
      {"0 12 ? JAN-feb SUN",
       "2024-02-20T00:00:00Z",
       {"2024-02-25T12:00:00Z", "2025-01-05T12:00:00Z"}},
      // "a/step" runs to the maximum; "+" and zeros.
      {"50/5 1,2 * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T01:50:00Z", "2024-01-01T01:55:00Z", "2024-01-01T02:50:00Z"}},
      {"+05 007 * * *", "2024-01-01T00:00:00Z", {"2024-01-01T07:05:00Z"}},
      // "*-5" reads as "*".
      {"0 *-5 1 1 *", "2024-01-01T00:00:00Z", {"2024-01-01T01:00:00Z"}},
      {"@hourly", "2024-01-01T10:59:59Z", {"2024-01-01T11:00:00Z", "2024-01-01T12:00:00Z"}},
      {"@daily", "2024-01-01T10:00:00Z", {"2024-01-02T00:00:00Z"}},
      {"@midnight", "2024-01-01T10:00:00Z", {"2024-01-02T00:00:00Z"}},
      {"@weekly", "2024-01-01T10:00:00Z", {"2024-01-07T00:00:00Z"}},
      {"@monthly", "2024-01-01T10:00:00Z", {"2024-02-01T00:00:00Z"}},
      {"@yearly", "2024-01-01T10:00:00Z", {"2025-01-01T00:00:00Z"}},
      {"@annually", "2024-01-01T10:00:00Z", {"2025-01-01T00:00:00Z"}},
      // Leap days only; none in the five years after 2097, as 2100 is no leap year.
      {"0 0 29 2 *", "2024-03-01T00:00:00Z", {"2028-02-29T00:00:00Z"}},
      {"0 0 29 2 *", "2097-03-01T00:00:00Z", {"never"}},
      // A day of month that only some of the months have.
      {"0 0 31 4-6 *", "2024-01-01T00:00:00Z", {"2024-05-31T00:00:00Z"}},
      {"0 0 30,31 2,3 *", "2024-03-30T12:00:00Z", {"2024-03-31T00:00:00Z", "2025-03-30T00:00:00Z"}},
      // With the weekday restricted too, either fires: Mondays of February.
      {"0 0 30 2 mon", "2024-01-01T00:00:00Z", {"2024-02-05T00:00:00Z"}},
      {"CRON_TZ=UTC 0 3 * * *", "2024-01-01T00:00:00Z", {"2024-01-01T03:00:00Z"}},
      {"TZ= 0 3 * * *", "2024-01-01T00:00:00Z", {"2024-01-01T03:00:00Z"}},
      {"CRON_TZ=UTC   @hourly", "2024-01-01T00:30:00Z", {"2024-01-01T01:00:00Z"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Firings(c.spec, c.from, static_cast<int>(c.want.size())), c.want) << c.spec;
  }
}

TEST(CronNext, ZonePrefixSetsTheZoneOfTheExpression) {
  // Midnight in Tokyo is 15:00 UTC the day before.
  EXPECT_EQ(Firings("CRON_TZ=Asia/Tokyo 0 0 * * *", "2024-01-01T00:00:00Z", 2),
            (V{"2024-01-01T15:00:00Z", "2024-01-02T15:00:00Z"}));
  // The prefix wins over the default zone; the result is shown in t's zone.
  auto s = Parse("TZ=Asia/Tokyo 0 9 * * *", Zone("America/New_York"));
  ASSERT_TRUE(s.ok());
  auto next = s->Next(At("2024-01-01T00:00:00Z").In(Zone("Europe/Berlin")));
  ASSERT_TRUE(next);
  EXPECT_EQ(timefmt::FormatRFC3339(*next), "2024-01-02T01:00:00+01:00");
  // Without a prefix the default zone applies.
  EXPECT_EQ(Firings("0 9 * * *", "2023-12-31T20:00:00Z", 1, Zone("Asia/Tokyo")),
            (V{"2024-01-01T09:00:00+09:00"}));
}

TEST(CronNext, EveryRepeatsFromTheWholeSecond) {
  struct Case {
    const char* spec;
    const char* from;
    V want;
  };
  const Case cases[] = {
      {"@every 90s", "2024-01-01T10:00:00.5Z", {"2024-01-01T10:01:30Z", "2024-01-01T10:03:00Z"}},
      {"@every 1h30m", "2024-01-01T10:00:00Z", {"2024-01-01T11:30:00Z"}},
      {"@every 1s", "2024-01-01T10:00:00.999Z", {"2024-01-01T10:00:01Z", "2024-01-01T10:00:02Z"}},
      // Whole seconds in any unit; a zone prefix is ignored.
      {"@every 2000ms", "2024-01-01T10:00:00Z", {"2024-01-01T10:00:02Z"}},
      {"@every 1.5m", "2024-01-01T10:00:00Z", {"2024-01-01T10:01:30Z"}},
      {"CRON_TZ=Asia/Tokyo @every 1m", "2024-01-01T10:00:00Z", {"2024-01-01T10:01:00Z"}},
  };
  for (const Case& c : cases) {
    auto schedule = Parse(c.spec, timefmt::UTCZone());
    ASSERT_TRUE(schedule.ok()) << c.spec << ": " << schedule.error().message();
    // The fraction of `from` is part of the test, so parse it with fractions.
    auto from = timefmt::Parse(timefmt::kRFC3339Nano, c.from);
    ASSERT_TRUE(from.ok());
    Time t = *from;
    V got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      t = *schedule->Next(t);
      got.push_back(timefmt::FormatRFC3339Nano(t));
    }
    EXPECT_EQ(got, c.want) << c.spec;
  }
}

TEST(CronNext, DaylightSavingTransitions) {
  const timefmt::Zone* ny = Zone("America/New_York");
  // 2024-03-10: 02:00 EST jumps to 03:00 EDT, so 02:30 does not exist that day.
  EXPECT_EQ(Firings("30 2 * * *", "2024-03-09T12:00:00-05:00", 2, ny),
            (V{"2024-03-11T02:30:00-04:00", "2024-03-12T02:30:00-04:00"}));
  // 2024-11-03: 02:00 EDT falls back to 01:00 EST, so 01:30 happens twice.
  EXPECT_EQ(
      Firings("30 1 * * *", "2024-11-03T00:00:00-04:00", 3, ny),
      (V{"2024-11-03T01:30:00-04:00", "2024-11-03T01:30:00-05:00", "2024-11-04T01:30:00-05:00"}));
  // A search that starts just before midnight of a transition day.
  EXPECT_EQ(Firings("0 10 10 * *", "2024-03-09T23:59:59-05:00", 1, ny),
            (V{"2024-03-10T10:00:00-04:00"}));
}

TEST(CronParse, Refusals) {
  struct Case {
    const char* spec;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty spec string"},
      {"61 * * * *", "end of range (61) above maximum (59): 61"},
      {"0 0 * * 7", "end of range (7) above maximum (6): 7"},
      {"0 0 0 * * * *", "expected 5 to 6 fields, found 7: [0 0 0 * * * *]"},
      {"* * * *", "expected 5 to 6 fields, found 4: [* * * *]"},
      {"   ", "expected 5 to 6 fields, found 0: []"},
      {"CRON_TZ=UTC ", "expected 5 to 6 fields, found 0: []"},
      {"0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"1/2/3 * * * *", "too many slashes: 1/2/3"},
      {"-1 * * * *", "failed to parse int from : strconv.Atoi: parsing \"\": invalid syntax"},
      {"x * * * *", "failed to parse int from x: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"99999999999999999999 * * * *",
       "failed to parse int from 99999999999999999999: strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
      {"*/ * * * *", "failed to parse int from : strconv.Atoi: parsing \"\": invalid syntax"},
      {"1/-2 * * * *", "negative number (-2) not allowed: -2"},
      // Empty items would leave a field with no value.
      {", * * 2 * 2", "empty item in list: ,"},
      {"1,,2 * * * *", "empty item in list: 1,,2"},
      {"0 1, * * *", "empty item in list: 1,"},
      {"0 0 ,1 * *", "empty item in list: ,1"},
      // Days of month that none of the months has, the weekday unrestricted.
      {"0 0 30 2 *", "day of month (30) never occurs in month (2): 0 0 30 2 *"},
      {"0 0 31 4,6,9,11 *",
       "day of month (31) never occurs in month (4,6,9,11): 0 0 31 4,6,9,11 *"},
      {"0 0 0 30-31 feb ?", "day of month (30-31) never occurs in month (feb): 0 0 0 30-31 feb ?"},
      {"CRON_TZ=UTC 0 0 30 2 */1", "day of month (30) never occurs in month (2): 0 0 30 2 */1"},
      // Names only where they belong, and only three letters.
      {"jan * * * *",
       "failed to parse int from jan: strconv.Atoi: parsing \"jan\": invalid syntax"},
      {"0 0 * january *",
       "failed to parse int from january: strconv.Atoi: parsing \"january\": invalid syntax"},
      {"@often", "unrecognized descriptor: @often"},
      {"@Daily", "unrecognized descriptor: @Daily"},
      {"@daily ", "unrecognized descriptor: @daily "},
      {"@every", "unrecognized descriptor: @every"},
      {"@every 5", "failed to parse duration @every 5: time: missing unit in duration \"5\""},
      {"@every 1d",
       "failed to parse duration @every 1d: time: unknown unit \"d\" in duration \"1d\""},
      // Intervals that are not whole seconds, at least one, are not rounded.
      {"@every 0", "@every needs whole seconds, at least one second: 0"},
      {"@every 0s", "@every needs whole seconds, at least one second: 0s"},
      {"@every -1h", "@every needs whole seconds, at least one second: -1h"},
      {"@every -0.5s", "@every needs whole seconds, at least one second: -0.5s"},
      {"@every 500ms", "@every needs whole seconds, at least one second: 500ms"},
      {"@every 999999999ns", "@every needs whole seconds, at least one second: 999999999ns"},
      {"@every 1.5s", "@every needs whole seconds, at least one second: 1.5s"},
      {"@every 1500ms", "@every needs whole seconds, at least one second: 1500ms"},
      {"@every 1m0.1s", "@every needs whole seconds, at least one second: 1m0.1s"},
      {"CRON_TZ=UTC @every 2.7s", "@every needs whole seconds, at least one second: 2.7s"},
      {"TZ=Nowhere/City 0 0 * * *",
       "provided bad location Nowhere/City: unknown time zone Nowhere/City"},
      {"CRON_TZ=../../etc/passwd 0 0 * * *",
       "provided bad location ../../etc/passwd: time: invalid location name"},
      // A prefix must be followed by a space.
      {"CRON_TZ=UTC", "missing space after time zone prefix: CRON_TZ=UTC"},
      {"TZ=Asia/Tokyo\t0\t0\t*\t*\t*",
       "missing space after time zone prefix: TZ=Asia/Tokyo\t0\t0\t*\t*\t*"},
      // Only a blank ends the zone name.
      {"TZ=Asia/Tokyo\t0 0 * * *",
       "provided bad location Asia/Tokyo\t0: unknown time zone Asia/Tokyo\t0"},
  };
  for (const Case& c : cases) {
    auto s = Parse(c.spec, timefmt::UTCZone());
    EXPECT_FALSE(s.ok()) << c.spec;
    if (!s.ok()) {
      EXPECT_EQ(s.error().message(), c.error) << c.spec;
    }
  }
}

TEST(CronParse, PrefixIsExactAndCaseSensitive) {
  // Not a prefix: a leading blank, or another spelling, leaves "TZ=" in a field.
  EXPECT_FALSE(Parse(" TZ=UTC 0 0 * * *").ok());
  EXPECT_FALSE(Parse("tz=UTC 0 0 * * *").ok());
  EXPECT_TRUE(Parse("TZ=Local 0 0 * * *").ok());
}

}  // namespace
}  // namespace nabix::cron
