/*
 * Pins down time formatting, parsing, zone lookup and duration text against fixed expected strings
 * and instants, with Go's layouts and messages as the model. Most tests walk a table: a row is
 * formatted or parsed, and its own text is streamed into the failure so that the bad row can be
 * found. Times compare by instant alone, so offset and location get their own checks, and zones
 * compare by pointer, which relies on equal zones being one shared object. One test changes the
 * process's TZ variable and puts it back afterwards.
 */
#include "internal/platform/timefmt/timefmt.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/timefmt/internal.h"

namespace nabix::timefmt {
namespace {

// Counts the runs of SecondLabel. That function is passed by address and can capture nothing, so
// the count has to live outside the test that reads it.
int label_calls = 0;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A failed load is recorded as a test failure but does not stop the test: UTC stands in, so
// callers can use the pointer without a null check. The error is read only when the expectation
// fails, because gtest evaluates the streamed message only then.
const Zone* Load(const char* name) {
  Result<const Zone*> zone = LoadLocation(name);
  EXPECT_TRUE(zone.ok()) << name << ": " << zone.error().message();
  return zone.value_or(UTCZone());
}

// Mon Jan 2 15:04:05.123456789 MST 2006, the reference moment itself.
Time Reference() { return Date(2006, 1, 2, 15, 4, 5, 123456789, FixedZone("MST", -7 * 3600)); }

// The time formatted is the moment the layouts are spelled with, so most rows come back unchanged.
// The rows that differ show a rule: "Z07:00" turns into "-07:00" because the offset is not zero,
// and ".000000" gives ".123456", not ".123457", so digits are cut and not rounded.
TEST(FormatTest, ReferenceMomentInLayouts) {
  struct Case {
    const char* layout;
    const char* want;
  } cases[] = {
      {"2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05-07:00"},
      {"2006-01-02T15:04:05.999999999Z07:00", "2006-01-02T15:04:05.123456789-07:00"},
      {"Mon, 02 Jan 2006 15:04:05 MST", "Mon, 02 Jan 2006 15:04:05 MST"},
      {"Mon, 02 Jan 2006 15:04:05 -0700", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"Mon Jan _2 15:04:05 2006", "Mon Jan  2 15:04:05 2006"},
      {"Mon Jan _2 15:04:05 MST 2006", "Mon Jan  2 15:04:05 MST 2006"},
      {"02 Jan 06 15:04 MST", "02 Jan 06 15:04 MST"},
      {"Monday, 02-Jan-06 15:04:05 MST", "Monday, 02-Jan-06 15:04:05 MST"},
      {"3:04PM", "3:04PM"},
      {"03:04:05 pm", "03:04:05 pm"},
      {"Jan _2 15:04:05.000", "Jan  2 15:04:05.123"},
      {"Jan _2 15:04:05.000000", "Jan  2 15:04:05.123456"},
      {"15:04:05,000", "15:04:05,123"},
      {"05.00", "05.12"},
      {"05.0000000000000", "05.123456789"},  // more than nine digits: nine
      {"2006-01-02 15:04:05.999999999-07:00", "2006-01-02 15:04:05.123456789-07:00"},
      {"January Monday", "January Monday"},
      {"1/2/06 3:4:5", "1/2/06 3:4:5"},
      {"002 __2", "002   2"},
      {"Z07:00 Z0700 Z07 -07 -07:00:00 -070000", "-07:00 -0700 -07 -07 -07:00:00 -070000"},
      // Literal text: "Jan"/"Mon" before a lower-case letter, letters that are
      // no element, "_2006", and a fraction followed by a digit.
      {"Month Jane", "Month Jane"},
      {"Y-m-d H:i:s", "Y-m-d H:i:s"},
      {"_2006", "_2006"},
      {"05.0001", "05.0001"},
      {"", ""},
  };
  const Time t = Reference();
  for (const Case& c : cases) EXPECT_EQ(Format(t, c.layout), c.want) << c.layout;
}

// These rows use values at which an element changes its shape: midnight and noon on the 12-hour
// clock, the last day of a leap year, fractions with trailing zeros, and years that do not fit
// four digits.
TEST(FormatTest, ValueDependentElements) {
  const Zone* ist = FixedZone("", 5 * 3600 + 30 * 60);
  const Zone* odd = FixedZone("", -(3600 + 30 * 60 + 15));
  // Day numbers are counted from 1 January: 5 February is 31 + 5 = 36, and 31 December 2024 is
  // 366. A two-digit year is the remainder by 100 without its sign, so 12345 gives "45" and -1
  // gives "01".
  struct Case {
    Time t;
    const char* layout;
    const char* want;
  } cases[] = {
      {Date(2024, 7, 9, 0, 5, 0, 0, nullptr), "3:04 PM 03 pm", "12:05 AM 12 am"},
      {Date(2024, 7, 9, 12, 0, 0, 0, nullptr), "3:04 PM", "12:00 PM"},
      {Date(2024, 7, 9, 23, 0, 0, 0, nullptr), "3 PM", "11 PM"},
      {Date(2024, 12, 31, 1, 2, 3, 0, nullptr), "Monday 002 __2 _2 2", "Tuesday 366 366 31 31"},
      {Date(2024, 2, 5, 1, 2, 3, 0, nullptr), "Mon 002 __2 _2", "Mon 036  36  5"},
      // The ".999" form drops trailing zeros and a bare point; ".000" keeps them.
      {Date(2024, 1, 1, 0, 0, 5, 100000000, nullptr), "05.999 05.000", "05.1 05.100"},
      {Date(2024, 1, 1, 0, 0, 5, 0, nullptr), "05.999|05.000", "05|05.000"},
      {Date(2024, 1, 1, 0, 0, 5, 1, nullptr), "05.999|05.999999999", "05|05.000000001"},
      // A zone without a name prints its offset for "MST".
      {Date(2024, 1, 1, 0, 0, 0, 0, ist), "MST Z07:00 -0700", "+0530 +05:30 +0530"},
      {Date(2024, 1, 1, 0, 0, 0, 0, odd), "-07:00:00 -0700 MST", "-01:30:15 -0130 -0130"},
      // Z forms write "Z" for a zero offset, numeric forms "+00:00".
      {Date(2024, 1, 1, 0, 0, 0, 0, nullptr), "Z07:00 -07:00 MST", "Z +00:00 UTC"},
      // Years outside four digits.
      {Date(12345, 1, 1, 0, 0, 0, 0, nullptr), "2006 06", "12345 45"},
      {Date(-1, 1, 1, 0, 0, 0, 0, nullptr), "2006 06", "-0001 01"},
      {Date(5, 1, 1, 0, 0, 0, 0, nullptr), "2006-01-02", "0005-01-01"},
  };
  for (const Case& c : cases) EXPECT_EQ(Format(c.t, c.layout), c.want) << c.layout;
}

// Both instants are midnight UTC, so the hour shown is the zone's offset: Berlin reads 01:00 in
// winter and 02:00 in summer.
TEST(FormatTest, NamedZonesFollowDaylightSaving) {
  const Zone* london = Load("Europe/London");
  const Zone* berlin = Load("Europe/Berlin");
  const Time winter = FromUnix(1704067200);  // 2024-01-01 00:00:00 UTC
  const Time summer = FromUnix(1719792000);  // 2024-07-01 00:00:00 UTC
  // Go writes "Z" for every zero offset, also for London in winter.
  EXPECT_EQ(FormatRFC3339(winter.In(london)), "2024-01-01T00:00:00Z");
  // A zero offset does not turn London into UTC: the zone keeps its own abbreviation even where
  // the RFC 3339 form prints "Z".
  EXPECT_EQ(Format(winter.In(london), "MST"), "GMT");
  EXPECT_EQ(FormatRFC3339(summer.In(london)), "2024-07-01T01:00:00+01:00");
  EXPECT_EQ(Format(summer.In(london), "MST"), "BST");
  EXPECT_EQ(Format(winter.In(berlin), kRFC1123), "Mon, 01 Jan 2024 01:00:00 CET");
  EXPECT_EQ(Format(summer.In(berlin), kRFC1123Z), "Mon, 01 Jul 2024 02:00:00 +0200");
  EXPECT_EQ(berlin->name(), "Europe/Berlin");
}

// A default-constructed time is 1 January of year 1, not the Unix epoch, which is why its Unix
// reading is a large negative number and FromUnix(0) is not zero.
TEST(TimeTest, ZeroTimeIsYearOneUTC) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Location(), UTCZone());
  // IsZero asks about the instant, so moving the zero time to another zone leaves it zero, while
  // adding a single nanosecond does not.
  EXPECT_TRUE(zero.In(Load("Asia/Tokyo")).IsZero());
  EXPECT_FALSE(FromUnix(0).IsZero());
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());
}

TEST(TimeTest, CivilFieldsAndUnixReadings) {
  // Tokyo is nine hours ahead, so 08:09:10 UTC reads as 17:09:10 on the same day. The day of the
  // year is 31 + 29 + 5 = 65, counted from 1.
  const Time t = FromUnix(1709626150, 123456789, Load("Asia/Tokyo"));  // 2024-03-05 08:09:10 UTC
  const Civil c = t.ToCivil();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 5);
  EXPECT_EQ(c.hour, 17);
  EXPECT_EQ(c.minute, 9);
  EXPECT_EQ(c.second, 10);
  EXPECT_EQ(c.nanosecond, 123456789);
  EXPECT_EQ(c.weekday, Weekday::kTuesday);
  EXPECT_EQ(c.yearday, 65);
  EXPECT_EQ(c.offset.seconds, 9 * 3600);
  EXPECT_EQ(c.offset.abbreviation, "JST");
  EXPECT_EQ(t.UnixMilli(), 1709626150123);
  EXPECT_EQ(t.UnixNano(), 1709626150123456789);
  // Nanoseconds stay within 0 to 999999999 even before 1970, so seconds round down: -1 ms is
  // second -1 plus 999000000 ns, and 10 s less 1 ns is second 9 plus 999999999 ns.
  EXPECT_EQ(FromUnixMilli(-1).Unix(), -1);
  EXPECT_EQ(FromUnixMilli(-1).Nanosecond(), 999000000);
  EXPECT_EQ(FromUnix(10, -1).Unix(), 9);
  EXPECT_EQ(FromUnix(10, -1).Nanosecond(), 999999999);
  EXPECT_EQ(FromUnixNano(-1).Unix(), -1);
  EXPECT_EQ(Format(FromUnix(-1), kDateTime), "1969-12-31 23:59:59");
  // Beyond what int64 nanoseconds hold, readings saturate.
  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<int64_t>::min());
}

TEST(TimeTest, ArithmeticAndComparison) {
  const Time a = FromUnix(100, 500000000);
  // 100.5 s plus 1.5 s is exactly 102 s, so the nanoseconds must carry into the seconds and leave
  // zero behind.
  const Time b = a + milliseconds(1500);
  EXPECT_EQ(b.Unix(), 102);
  EXPECT_EQ(b.Nanosecond(), 0);
  EXPECT_EQ(b - a, milliseconds(1500));
  // 100.5 s less 101 s is -0.5 s, held as second -1 plus 500000000 ns.
  EXPECT_EQ((a - seconds(101)).Unix(), -1);
  EXPECT_EQ((a - seconds(101)).Nanosecond(), 500000000);
  EXPECT_LT(a, b);
  // Equality is the instant, whatever the zone.
  EXPECT_EQ(a, a.In(Load("America/New_York")));
  // The gap is about 2.3e18 seconds, which fits int64 as seconds but not as nanoseconds, so the
  // result stops at the smallest duration instead of wrapping round.
  EXPECT_EQ(Time().Sub(FromUnix(std::numeric_limits<int64_t>::max() / 4)), nanoseconds::min());
  // Truncate goes to the earlier multiple of the step, also before 1970: 90 s becomes 60, but -90
  // s becomes -120 and not -60. A step of zero leaves the time as it was.
  EXPECT_EQ(FromUnix(90, 5).Truncate(minutes(1)).Unix(), 60);
  EXPECT_EQ(FromUnix(-90).Truncate(minutes(1)).Unix(), -120);
  EXPECT_EQ(FromUnix(90, 5).Truncate(nanoseconds(0)), FromUnix(90, 5));
  // The 42 ns survive only where the system clock ticks in nanoseconds; a coarser clock type would
  // lose them.
  EXPECT_EQ(FromSystemClock(FromUnix(1700000000, 42).ToSystemClock()), FromUnix(1700000000, 42));
}

// Fields outside their range carry into the next larger one: month 13 is January of the next year,
// day 0 of March is the last day of February, and minute -1 is 23:59 of the day before.
TEST(TimeTest, DateNormalisesAndResolvesTransitions) {
  EXPECT_EQ(FormatRFC3339(Date(2024, 13, 1, 0, 0, 0, 0, nullptr)), "2025-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Date(2024, 3, 0, 0, 0, 0, 0, nullptr)), "2024-02-29T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Date(2024, 1, 1, 0, -1, 0, 0, nullptr)), "2023-12-31T23:59:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Date(2024, 1, 1, 0, 0, 0, 1500000000, nullptr)),
            "2024-01-01T00:00:01.5Z");
  const Zone* berlin = Load("Europe/Berlin");
  EXPECT_EQ(Format(Date(2024, 7, 1, 12, 0, 0, 0, berlin), "15:04 MST"), "12:00 CEST");
  // 02:30 does not exist on 2024-03-31 in Berlin, and happens twice on 2024-10-27.
  EXPECT_EQ(Format(Date(2024, 3, 31, 2, 30, 0, 0, berlin), "15:04 MST"), "03:30 CEST");
  // Clocks go back at 01:00 UTC that day, so 02:30 is first CEST (00:30 UTC) and then CET (01:30
  // UTC). The later one is chosen.
  EXPECT_EQ(Format(Date(2024, 10, 27, 2, 30, 0, 0, berlin), "15:04 MST"), "02:30 CET");
}

// Reading is looser than writing. A fraction after the seconds is accepted even if the layout has
// none, and "feb" matches "Jan" in lower case. An offset moves the instant: 15:04:05 at +07:00 is
// 25200 s earlier than the same clock reading in UTC.
TEST(ParseTest, ReadsLayouts) {
  struct Case {
    const char* layout;
    const char* value;
    int64_t unix;
    int nsec;
    // Formatting the result again shows what the instant alone cannot: which offset the time
    // carries and whether its zone has a name.
    const char* shown;  // Format(result, "2006-01-02 15:04:05.999999999 -07:00 MST")
  } cases[] = {
      {"2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05Z", 1136214245, 0,
       "2006-01-02 15:04:05 +00:00 UTC"},
      {"2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05.5+07:00", 1136189045, 500000000,
       "2006-01-02 15:04:05.5 +07:00 +0700"},
      {"2006-01-02 15:04:05", "2024-03-05 08:09:10.25", 1709626150, 250000000,
       "2024-03-05 08:09:10.25 +00:00 UTC"},
      {"2006-01-02 15:04:05.000", "2024-03-05 08:09:10.250", 1709626150, 250000000,
       "2024-03-05 08:09:10.25 +00:00 UTC"},
      {"2006-01-02", "2024-02-29", 1709164800, 0, "2024-02-29 00:00:00 +00:00 UTC"},
      {"Jan _2 2006 3:04PM", "feb  5 2024 3:04PM", 1707145440, 0, "2024-02-05 15:04:00 +00:00 UTC"},
      {"3:04PM 2006-01-02", "12:30AM 2024-01-01", 1704069000, 0, "2024-01-01 00:30:00 +00:00 UTC"},
      {"2006 002", "2024 060", 1709164800, 0, "2024-02-29 00:00:00 +00:00 UTC"},
      {"02 Jan 06 15:04 -0700", "05 Mar 24 08:09 -0130", 1709631540, 0,
       "2024-03-05 08:09:00 -01:30 -0130"},
      // Blanks in the layout match any run of blanks.
      {"Mon Jan _2 15:04:05 2006", "Sun Nov  6 08:49:37 1994", 784111777, 0,
       "1994-11-06 08:49:37 +00:00 UTC"},
  };
  for (const Case& c : cases) {
    Result<Time> t = Parse(c.layout, c.value);
    // The time may be read only after success, so a refused row ends the whole test here and later
    // rows do not run.
    ASSERT_TRUE(t.ok()) << c.value << ": " << t.error().message();
    EXPECT_EQ(t->Unix(), c.unix) << c.value;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.value;
    EXPECT_EQ(Format(*t, "2006-01-02 15:04:05.999999999 -07:00 MST"), c.shown) << c.value;
  }
}

// The messages come in two shapes. Text that does not fit the layout is reported with the layout,
// the unread rest of the value and the element that failed: in "2024-1-05" the year is consumed,
// so "1-05" is what fails "01". A field that was read but is out of range names only the value and
// the field.
TEST(ParseTest, RefusesWithGoMessages) {
  struct Case {
    const char* layout;
    const char* value;
    // Matched byte for byte. Quotes in the value are escaped, and control or non-UTF-8 bytes
    // appear as \x escapes, so the message itself stays printable.
    const char* message;
  } cases[] = {
      {"2006-01-02", "x", R"(parsing time "x" as "2006-01-02": cannot parse "x" as "2006")"},
      {"2006-01-02", "2024-1-05",
       R"(parsing time "2024-1-05" as "2006-01-02": cannot parse "1-05" as "01")"},
      {"2006-01-02 15:04:05", "2024-02-30 10:00:00",
       R"(parsing time "2024-02-30 10:00:00": day out of range)"},
      {"2006-01-02", "2023-02-29", R"(parsing time "2023-02-29": day out of range)"},
      {"2006-01-02", "2024-13-01", R"(parsing time "2024-13-01": month out of range)"},
      {"2006-01-02", "2024-00-01", R"(parsing time "2024-00-01": month out of range)"},
      {"2006-01-02 15:04:05", "2024-01-01 24:00:00",
       R"(parsing time "2024-01-01 24:00:00": hour out of range)"},
      {"2006-01-02 15:04:05", "2024-01-01 23:60:00",
       R"(parsing time "2024-01-01 23:60:00": minute out of range)"},
      {"2006-01-02 15:04:05", "2024-01-01 23:59:60",
       R"(parsing time "2024-01-01 23:59:60": second out of range)"},
      {"2006-01-02 15:04:05", "2024-01-01 10:00:00 extra",
       R"(parsing time "2024-01-01 10:00:00 extra": extra text: " extra")"},
      {"2006-01-02T15:04:05Z07:00", "2024-01-01T10:00:00+25:00",
       R"(parsing time "2024-01-01T10:00:00+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05Z07:00", "2024-01-01T10:00:00",
       R"(parsing time "2024-01-01T10:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006", "\"\x01\xff",
       R"(parsing time "\"\x01\xff" as "2006": cannot parse "\"\x01\xff" as "2006")"},
  };
  for (const Case& c : cases) {
    Result<Time> t = Parse(c.layout, c.value);
    ASSERT_FALSE(t.ok()) << c.value;
    EXPECT_EQ(t.error().message(), c.message);
  }
}

// An offset in the text fixes the instant; the zone passed in is attached only if it has that same
// offset at that instant. Otherwise the result gets a different zone that carries the offset.
TEST(ParseTest, OffsetsTakeTheZoneThatHasThem) {
  const Zone* berlin = Load("Europe/Berlin");
  Result<Time> cet = ParseInLocation(kRFC3339, "2024-01-10T10:00:00+01:00", berlin);
  ASSERT_TRUE(cet.ok());
  EXPECT_EQ(cet->Location(), berlin);
  EXPECT_EQ(Format(*cet, "15:04 MST"), "10:00 CET");
  // Berlin is not at +02:00 in January: an unnamed zone keeps the offset.
  Result<Time> other = ParseInLocation(kRFC3339, "2024-01-10T10:00:00+02:00", berlin);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->Location(), berlin);
  EXPECT_EQ(Format(*other, "15:04 MST"), "10:00 +0200");
  // Without zone information the wall clock is read in the given zone.
  Result<Time> wall = ParseInLocation(kDateTime, "2024-07-10 10:00:00", berlin);
  ASSERT_TRUE(wall.ok());
  EXPECT_EQ(FormatRFC3339(*wall), "2024-07-10T10:00:00+02:00");
  // An abbreviation the zone uses gives its offset.
  Result<Time> named = ParseInLocation(kRFC1123, "Wed, 10 Jul 2024 10:00:00 CEST", berlin);
  ASSERT_TRUE(named.ok());
  // CEST is two hours ahead of UTC, so 10:00 becomes 08:00. UTC() is applied first because the
  // text form depends on the zone.
  EXPECT_EQ(FormatRFC3339(named->UTC()), "2024-07-10T08:00:00Z");
}

// The stored form has a blank between date and time, drops trailing zeros of the fraction and
// writes UTC as "+00:00", not "Z". Reading takes more than that: a "T", a "Z", no offset, no
// seconds, or a date alone.
TEST(DBFormTest, WritesAndReadsStoredTimes) {
  EXPECT_EQ(FormatDB(Date(2024, 3, 5, 8, 9, 10, 500000000, nullptr)),
            "2024-03-05 08:09:10.5+00:00");
  EXPECT_EQ(FormatDB(Date(2024, 3, 5, 8, 9, 10, 0, nullptr)), "2024-03-05 08:09:10+00:00");
  EXPECT_EQ(FormatDB(Date(2024, 3, 5, 8, 9, 10, 123456789, FixedZone("", -5 * 3600))),
            "2024-03-05 08:09:10.123456789-05:00");

  struct Case {
    const char* text;
    const char* utc;  // RFC 3339 nano of the instant in UTC
    // Seconds east of UTC, checked apart from the instant because converting to UTC for the
    // comparison above hides the offset.
    int offset;
  } cases[] = {
      {"2024-03-05 08:09:10.5+00:00", "2024-03-05T08:09:10.5Z", 0},
      {"2024-03-05 08:09:10.123456789-05:00", "2024-03-05T13:09:10.123456789Z", -5 * 3600},
      {"2024-03-05T08:09:10+05:30", "2024-03-05T02:39:10Z", 19800},
      {"2024-03-05 08:09:10", "2024-03-05T08:09:10Z", 0},
      {"2024-03-05T08:09:10.25Z", "2024-03-05T08:09:10.25Z", 0},
      {"2024-03-05 08:09:10Z", "2024-03-05T08:09:10Z", 0},
      {"2024-03-05 08:09", "2024-03-05T08:09:00Z", 0},
      {"2024-03-05", "2024-03-05T00:00:00Z", 0},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseDB(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(t->UTC()), c.utc) << c.text;
    EXPECT_EQ(t->Offset().seconds, c.offset) << c.text;
  }
  // Text without an offset, and "+00:00", are UTC itself.
  EXPECT_EQ(ParseDB("2024-03-05 08:09:10")->Location(), UTCZone());
  EXPECT_EQ(ParseDB("2024-03-05 08:09:10+00:00")->Location(), UTCZone());

  // The last text fails only because of the blank before its offset; the same text without the
  // blank is accepted above.
  for (const char* bad : {"", "yesterday", "2024-02-30 00:00:00", "2024-03-05 25:00:00",
                          "2024-03-05 08:09:10 +00:00"}) {
    EXPECT_FALSE(ParseDB(bad).ok()) << bad;
  }
}

// The stored form this system writes is read without trying the layouts in
// turn; around that form's edges the answer is the layouts' answer.
TEST(DBFormTest, StoredFormReadsAsTheLayoutsReadIt) {
  // Each text sits on an edge where a direct reader could stray from the layouts: 2100 is no leap
  // year but 2000 is, second 60 is refused, and there are ten fraction digits, a bare point, a
  // cut-off offset, a trailing letter and one-digit fields.
  const char* texts[] = {
      "2024-02-29 23:59:59+00:00",
      "2023-02-29 10:00:00+00:00",
      "2100-02-29 10:00:00",
      "2000-02-29 10:00:00",
      "2024-04-31 10:00:00+00:00",
      "2024-12-31 23:59:60+00:00",
      "2024-03-05 08:09:10.1+00:00",
      "2024-03-05 08:09:10.123456789+00:00",
      "2024-03-05 08:09:10.1234567891",
      "2024-03-05 08:09:10.+00:00",
      "2024-03-05 08:09:10-00:00",
      "2024-03-05 08:09:10+00:00x",
      "2024-03-05 08:09:10+00:0",
      "0000-01-01 00:00:00+00:00",
      "9999-12-31 23:59:59.999999999",
      "2024-3-05 08:09:10",
      "2024-03-05 8:09:10",
      "2024-13-05 08:09:10",
  };
  for (const char* text : texts) {
    // The expected answer comes from the general parser and not from a constant: first the layout
    // with an offset, then the one without. ParseDB must agree with it on refusals as well as on
    // results.
    Result<Time> want = ParseInLocation("2006-01-02 15:04:05.999999999-07:00", text, UTCZone());
    if (!want.ok()) want = ParseInLocation("2006-01-02 15:04:05.999999999", text, UTCZone());
    Result<Time> got = ParseDB(text);
    ASSERT_EQ(got.ok(), want.ok()) << text;
    if (!got.ok()) continue;
    EXPECT_EQ(*got, *want) << text;
    EXPECT_EQ(got->Location(), want->Location()) << text;
    EXPECT_EQ(got->Offset().seconds, want->Offset().seconds) << text;
  }
}

// Zone names are not stored. The New York summer time comes back with the offset -04:00 but
// without its name, so only the instant and the offset are compared. The zero time covers a year
// that needs leading zeros.
TEST(DBFormTest, RoundTripKeepsInstantAndOffset) {
  const Time times[] = {
      Date(2024, 3, 5, 8, 9, 10, 1, nullptr),
      Date(1999, 12, 31, 23, 59, 59, 999999999, FixedZone("", 9 * 3600)),
      Date(2024, 7, 1, 12, 0, 0, 120000000, Load("America/New_York")),
      Time(),
  };
  for (const Time& t : times) {
    Result<Time> back = ParseDB(FormatDB(t));
    ASSERT_TRUE(back.ok()) << FormatDB(t);
    EXPECT_EQ(*back, t) << FormatDB(t);
    EXPECT_EQ(back->Offset().seconds, t.Offset().seconds) << FormatDB(t);
  }
}

TEST(JSONFormTest, RFC3339Nano) {
  EXPECT_EQ(FormatRFC3339Nano(Date(2024, 3, 5, 8, 9, 10, 123000000, nullptr)),
            "2024-03-05T08:09:10.123Z");
  EXPECT_EQ(FormatRFC3339Nano(Date(2024, 3, 5, 8, 9, 10, 0, nullptr)), "2024-03-05T08:09:10Z");
  EXPECT_EQ(FormatRFC3339Nano(Date(2024, 3, 5, 8, 9, 10, 1, nullptr)),
            "2024-03-05T08:09:10.000000001Z");
  // London has offset zero in January, so the zone prints as "Z", and 500 ns becomes ".0000005"
  // once the trailing zeros are gone.
  EXPECT_EQ(FormatRFC3339Nano(Date(2024, 1, 5, 8, 9, 10, 500, Load("Europe/London"))),
            "2024-01-05T08:09:10.0000005Z");
  EXPECT_EQ(FormatRFC3339Nano(Date(2024, 1, 5, 8, 9, 10, 0, FixedZone("", -9000))),
            "2024-01-05T08:09:10-02:30");
  // Without the nano form the fraction is dropped, not rounded: 999999999 ns do not push the
  // second from 10 to 11.
  EXPECT_EQ(FormatRFC3339(Date(2024, 3, 5, 8, 9, 10, 999999999, nullptr)), "2024-03-05T08:09:10Z");
}

// The form with "T" must carry an offset, and the form with a blank must not: it is read as UTC. A
// date alone, or either form with the other's ending, is refused.
TEST(DateFilterInputTest, AcceptsTheTwoForms) {
  struct Case {
    const char* text;
    const char* shown;  // Format(result, kRFC3339Nano)
  } cases[] = {
      {"2024-03-05T08:09:10Z", "2024-03-05T08:09:10Z"},
      {"2024-03-05T08:09:10.75+02:00", "2024-03-05T08:09:10.75+02:00"},
      {"2024-03-05T08:09:10-07:00", "2024-03-05T08:09:10-07:00"},
      {"2024-03-05 08:09:10", "2024-03-05T08:09:10Z"},
      {"2024-03-05 08:09:10.5", "2024-03-05T08:09:10.5Z"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseDateFilterInput(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    EXPECT_EQ(Format(*t, kRFC3339Nano), c.shown);
  }
  for (const char* bad :
       {"", "hello", "2024-03-05", "2024-03-05T08:09:10", "05/03/2024", "2024-02-30T08:09:10Z",
        "2024-03-05 24:00:00", "2024-03-05T08:61:10Z", "2024-03-05 08:09:10 UTC"}) {
    EXPECT_FALSE(ParseDateFilterInput(bad).ok()) << bad;
  }
}

TEST(HTTPDateTest, FormatsInGMTAndReadsThreeForms) {
  const Zone* tokyo = Load("Asia/Tokyo");
  EXPECT_EQ(FormatHTTPDate(FromUnix(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The time is converted to GMT before printing, so the Tokyo zone makes no difference, and the
  // fraction is cut off.
  EXPECT_EQ(FormatHTTPDate(FromUnix(784111777, 999999999, tokyo)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // One instant in the three date forms HTTP knows: RFC 1123, RFC 850 with its two-digit year,
  // here read as 1994, and C's asctime form.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    Result<Time> t = ParseHTTPDate(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error().message();
    EXPECT_EQ(t->Unix(), 784111777) << text;
  }
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "1994-11-06T08:49:37Z"}) {
    EXPECT_FALSE(ParseHTTPDate(bad).ok()) << bad;
  }
}

// Below one second a single unit with a fraction is used, such as "2.2ms". From one second up,
// hours, minutes and seconds are written, and smaller units stay once a larger one is present:
// "2h0m0s". The smallest int64 has a row because its magnitude is one more than int64 can hold as
// a positive number.
TEST(DurationTest, FormatsAsGo) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {1100, "1.1µs"},
      {850000, "850µs"},
      {2200000, "2.2ms"},
      {1234567, "1.234567ms"},
      {1500000000, "1.5s"},
      {3300000000, "3.3s"},
      {10000000000, "10s"},
      {90000000000, "1m30s"},
      {245001000000, "4m5.001s"},
      {18367001000000, "5h6m7.001s"},
      {480000000001, "8m0.000000001s"},
      {7200000000000, "2h0m0s"},
      {-1500000000, "-1.5s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
    // The append form must add to the text already in the string, not replace it.
    std::string line = "took ";
    AppendDuration(line, nanoseconds(c.ns));
    EXPECT_EQ(line, std::string("took ") + c.want) << c.ns;
  }
}

std::string SecondLabel(int64_t unix_seconds) {
  ++label_calls;
  return FormatRFC3339(FromUnix(unix_seconds));
}

// Made once per second asked for; a clock that steps back or repeats an
// earlier second gets that second's text, never the last one kept.
TEST(SecondTextTest, MadeAgainForAnyOtherSecond) {
  SecondText text(&SecondLabel);
  // Reset here because the counter outlives a single run of the test, for instance when gtest
  // repeats it.
  label_calls = 0;
  EXPECT_EQ(text.At(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(text.At(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(label_calls, 1);
  EXPECT_EQ(text.At(1), "1970-01-01T00:00:01Z");
  EXPECT_EQ(text.At(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(text.At(-1), "1969-12-31T23:59:59Z");
  // One call served the first two readings; seconds 1, 0 and -1 then took one each, making 1 + 3 =
  // 4. Going back to 0 costs a new call because only the latest text is kept.
  EXPECT_EQ(label_calls, 4);
}

// The parts are added up in whatever order they stand, and a leading sign covers the whole:
// "10.5s4m" is 10.5 + 240 = 250.5 s, and "-2m3.4s" is -(120 + 3.4) s. The two rows of 12
// microseconds look alike but use different characters, the micro sign and the Greek mu.
TEST(DurationTest, ParsesAsGo) {
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5000000000},
      {"+5s", 5000000000},
      {"-5s", -5000000000},
      {"5.6s", 5600000000},
      {"5.s", 5000000000},
      {".5s", 500000000},
      {"1.004s", 1004000000},
      {"100.00100s", 100001000000},
      {"10ns", 10},
      {"11us", 11000},
      {"12µs", 12000},
      {"12μs", 12000},
      {"13ms", 13000000},
      {"15m", 900000000000},
      {"16h", 57600000000000},
      {"90s", 90000000000},
      {"1h30m", 5400000000000},
      {"10.5s4m", 250500000000},
      {"-2m3.4s", -123400000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"0.3333333333333333333h", 1200000000000},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }

  // Only zero may go without a unit, so "3" and "1h30" fail. The value 9223372036854775808 ns is
  // accepted with a minus sign, as the smallest int64, but refused here without one.
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
  };
  for (const Bad& b : bad) {
    Result<nanoseconds> d = ParseDuration(b.text);
    ASSERT_FALSE(d.ok()) << b.text;
    EXPECT_EQ(d.error().message(), b.message);
  }
}

TEST(ZoneTest, LoadLocationNames) {
  EXPECT_EQ(Load(""), UTCZone());
  EXPECT_EQ(Load("UTC"), UTCZone());
  EXPECT_EQ(Load("Local"), LocalZone());
  EXPECT_EQ(Load("Asia/Tokyo"), Load("Asia/Tokyo"));  // one zone per name
  Result<const Zone*> unknown = LoadLocation("Mars/Olympus");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown time zone Mars/Olympus");
  // Names that could lead out of the zone directory are refused for their form, with another
  // message than an unknown name gets. "Europe/../UTC" fails too, although the path would resolve
  // to a valid name.
  for (const char* escape : {"../../etc/passwd", "/etc/localtime", "\\x", "Europe/../UTC"}) {
    Result<const Zone*> z = LoadLocation(escape);
    ASSERT_FALSE(z.ok()) << escape;
    EXPECT_EQ(z.error().message(), "time: invalid location name");
  }
  // Asking twice for the same name and offset gives the same pointer, so fixed zones can be
  // compared by address like named ones.
  EXPECT_EQ(FixedZone("X", 60), FixedZone("X", 60));
  EXPECT_EQ(FixedZone("X", 60)->Lookup(0).abbreviation, "X");
}

// The value of TZ is passed as an argument, so these cases leave the environment alone. Values
// that name no usable zone fall back to UTC instead of failing.
TEST(ZoneTest, LocalZoneFollowsTZ) {
  const Time winter = FromUnix(1704067200);
  EXPECT_EQ(ResolveLocalZone(""), UTCZone());
  EXPECT_EQ(ResolveLocalZone(":"), UTCZone());
  EXPECT_EQ(ResolveLocalZone("UTC"), UTCZone());
  EXPECT_EQ(ResolveLocalZone("No/Such_Zone"), UTCZone());
  EXPECT_EQ(ResolveLocalZone("/tmp/not-a-zone"), UTCZone());
  // The same zone spelled as a name, with the leading colon POSIX allows, and as the path of its
  // zone file. Offset and abbreviation are compared, not pointers, so the spellings need not share
  // one object.
  for (const char* tz : {"Europe/Berlin", ":Europe/Berlin", "/usr/share/zoneinfo/Europe/Berlin"}) {
    const Zone* z = ResolveLocalZone(tz);
    EXPECT_EQ(z->Lookup(winter.Unix()).seconds, 3600) << tz;
    EXPECT_EQ(z->Lookup(winter.Unix()).abbreviation, "CET") << tz;
  }
  EXPECT_EQ(ResolveLocalZone("Europe/Berlin")->name(), "Europe/Berlin");
  // Unset: /etc/localtime, or UTC where it is missing.
  const Zone* unset = ResolveLocalZone(nullptr);
  EXPECT_TRUE(unset == UTCZone() || unset->name() == "Local");
}

TEST(ZoneTest, TheSystemZoneGivesTheOffsetsTheCLibraryReads) {
  const Zone* unset = ResolveLocalZone(nullptr);
  // The skip leaves the test before TZ is touched, so there is nothing to restore on this path.
  if (unset == UTCZone()) GTEST_SKIP() << "no readable /etc/localtime";
  // The C library reads /etc/localtime too when TZ is unset.
  const char* saved = std::getenv("TZ");
  // The text is copied because the pointer from getenv may no longer be valid once the environment
  // changes. After that, the pointer serves only to tell whether TZ was set.
  const std::string saved_tz = saved ? saved : "";
  ::unsetenv("TZ");
  ::tzset();
  // A winter, a summer and the epoch instant, so that daylight saving and older rules of the
  // system zone are compared too.
  for (const int64_t unix : {int64_t{1704067200}, int64_t{1719792000}, int64_t{0}}) {
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm local{};
    ASSERT_NE(::localtime_r(&t, &local), nullptr);
    const ZoneOffset got = unset->Lookup(unix);
    EXPECT_EQ(got.seconds, local.tm_gmtoff) << unix;
    EXPECT_EQ(got.abbreviation, local.tm_zone) << unix;
  }
  // TZ is put back only if it was set before; otherwise it stays unset. The tzset call after it
  // makes the C library take up the restored value.
  if (saved) ::setenv("TZ", saved_tz.c_str(), 1);
  ::tzset();
}

}  // namespace
}  // namespace nabix::timefmt
