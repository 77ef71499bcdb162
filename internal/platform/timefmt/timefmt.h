// Points in time, time zones and their text forms.
//
// The stored formats and peers of this system follow the conventions of Go's
// standard library, so everything here matches Go's `time` package byte for
// byte: the reference-moment layouts of `Format`/`Parse` ("2006-01-02"), the
// zero time, the duration text ("1m30s") and the zone rules of `TZ`.
//
// `Time` is a plain value (cheap to copy, safe to share between threads): an
// instant with nanosecond precision and the zone it is shown in. Zones are
// created once and never destroyed, so a `const Zone*` stays valid for the
// whole process and may be used from any thread.
//
// Limitation: offsets of named zones come from the system's tz database files,
// which list transitions up to 2037; later instants keep the last listed
// offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace nabix::timefmt {

using Duration = std::chrono::nanoseconds;

// The offset east of UTC and the zone abbreviation in effect at one instant.
// The abbreviation is "" for an unnamed fixed zone.
struct ZoneOffset {
  int seconds = 0;
  std::string abbreviation;
};

// A time zone (Go's *time.Location): a zone of the tz database, whose offset
// and abbreviation change over time, or a fixed offset.
class Zone {
 public:
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

  // Go's Location.String(): "UTC", "Local" (or the TZ name the local zone was
  // loaded from), "Europe/Berlin", or the name given to FixedZone.
  const std::string& name() const { return name_; }

  // The offset and abbreviation in effect at the given Unix time.
  ZoneOffset Lookup(int64_t unix_seconds) const;

 private:
  friend struct ZoneInternals;
  Zone() = default;

  std::string name_;
  int fixed_seconds_ = 0;           // fixed zones only
  std::string fixed_abbreviation_;  // fixed zones only
  const void* tz_ = nullptr;        // the tz database zone; null for fixed zones
};

// UTC (name "UTC", abbreviation "UTC", offset 0).
const Zone* UTCZone();

// The server's local zone, chosen once, the way Go does: TZ set and not empty
// names the zone (a leading ':' is ignored; "UTC" or an unknown name gives
// UTC); TZ set but empty gives UTC; TZ unset reads /etc/localtime, and gives
// UTC when that is missing or unreadable.
const Zone* LocalZone();

// Go's time.LoadLocation: "" and "UTC" give UTCZone(), "Local" gives
// LocalZone(), any other name a zone of the tz database. Fails with
// "unknown time zone <name>", or "time: invalid location name" for names that
// hold ".." or begin with "/" or "\".
Result<const Zone*> LoadLocation(std::string_view name);

// Go's time.FixedZone: a zone that always has the given name (also used as
// its abbreviation) and offset east of UTC. Equal arguments give the same
// zone. Zones live forever: do not create them from unbounded input.
const Zone* FixedZone(std::string_view name, int offset_seconds);

enum class Weekday { kSunday = 0, kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday };

// The calendar fields of a time in its zone.
struct Civil {
  int64_t year = 1;
  int month = 1;       // 1..12
  int day = 1;         // 1..31
  int hour = 0;        // 0..23
  int minute = 0;      // 0..59
  int second = 0;      // 0..59
  int nanosecond = 0;  // 0..999999999
  Weekday weekday = Weekday::kMonday;
  int yearday = 1;    // 1..366
  ZoneOffset offset;  // of the zone at this instant
};

// An instant with nanosecond precision plus the zone it is shown in. The
// default value is Go's zero time, January 1, year 1, 00:00:00 UTC; any
// instant between years -292277022657 and 292277026596 can be held.
//
// Comparison (==, <, ...) compares instants only, like Go's Equal/Before:
// the same instant shown in two zones compares equal.
class Time {
 public:
  Time() = default;

  // Unix time: seconds (and nanoseconds, any value, normalised) since
  // 1970-01-01 UTC.
  int64_t Unix() const { return sec_; }
  // Milliseconds and nanoseconds since 1970-01-01 UTC. Outside what int64
  // holds (years 1678..2262 for nanoseconds) the value saturates.
  int64_t UnixMilli() const;
  int64_t UnixNano() const;
  // The nanosecond within the second, 0..999999999.
  int Nanosecond() const { return nsec_; }

  const Zone* Location() const { return zone_; }
  // The same instant shown in another zone (null means UTC).
  Time In(const Zone* zone) const;
  Time UTC() const { return In(UTCZone()); }
  Time Local() const { return In(LocalZone()); }

  // True for Go's zero time (whatever the zone).
  bool IsZero() const;

  // Calendar fields in the time's zone.
  Civil ToCivil() const;
  int64_t Year() const { return ToCivil().year; }
  int Month() const { return ToCivil().month; }
  int Day() const { return ToCivil().day; }
  int Hour() const { return ToCivil().hour; }
  int Minute() const { return ToCivil().minute; }
  int Second() const { return ToCivil().second; }
  timefmt::Weekday Weekday() const { return ToCivil().weekday; }
  int YearDay() const { return ToCivil().yearday; }
  // The zone's offset and abbreviation at this instant.
  ZoneOffset Offset() const;

  // Arithmetic. Sub saturates at the largest and smallest Duration, as Go's.
  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;
  // Rounds down to a multiple of d since the zero time (Go's Truncate);
  // d <= 0 returns the time unchanged.
  Time Truncate(Duration d) const;

  // The instant as a system clock reading (saturating outside its range).
  std::chrono::system_clock::time_point ToSystemClock() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  friend Time operator+(const Time& t, Duration d) { return t.Add(d); }
  friend Time operator-(const Time& t, Duration d) { return t.Add(-d); }
  friend Duration operator-(const Time& a, const Time& b) { return a.Sub(b); }

 private:
  friend Time FromUnix(int64_t sec, int64_t nsec, const Zone* zone);

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01 00:00:00 UTC
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  const Zone* zone_ = UTCZone();
};

// The current time in the local zone, and in UTC.
Time Now();
Time NowUTC();

// The time of a Unix reading, shown in `zone` (null means UTC). `nsec` may lie
// outside [0, 1e9) and is normalised into the seconds.
Time FromUnix(int64_t sec, int64_t nsec = 0, const Zone* zone = nullptr);
Time FromUnixMilli(int64_t msec, const Zone* zone = nullptr);
Time FromUnixNano(int64_t nsec, const Zone* zone = nullptr);
Time FromSystemClock(std::chrono::system_clock::time_point tp, const Zone* zone = nullptr);

// Go's time.Date: the time of the given wall clock in `zone` (null means UTC).
// Out-of-range fields are normalised (month 13 is January of the next year,
// minute -1 the last minute of the previous hour, ...). A wall clock that a
// zone transition skips or repeats gives a time correct in one of the two
// offsets, chosen as Go chooses.
Time Date(int64_t year, int month, int day, int hour, int minute, int second, int nanosecond,
          const Zone* zone);

// Layouts in the reference-moment notation (Mon Jan 2 15:04:05 MST 2006).
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
inline constexpr std::string_view kRFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kDateOnly = "2006-01-02";
inline constexpr std::string_view kTimeOnly = "15:04:05";
// Snapshot identifiers of theme files.
inline constexpr std::string_view kSnapshotID = "20060102_150405";
// The stored text of record times.
inline constexpr std::string_view kDBLayout = "2006-01-02 15:04:05.999999999-07:00";

// Go's time.Format: `layout` shows how the reference moment would be written;
// each element of it that occurs is replaced by that element of `t` (in t's
// zone), everything else is copied. So "Y-m-d" is printed as it stands.
std::string Format(const Time& t, std::string_view layout);

// Go's time.Parse: reads `value` as laid out by `layout`. Without zone
// information the result is UTC; a numeric offset that the local zone has at
// that instant gives the local zone, any other offset an unnamed fixed zone;
// "Z" gives UTC. Fields are range-checked (month, day of the month, hour < 24,
// minute and second < 60, ...). Fails with Go's message, such as
// `parsing time "x" as "2006-01-02": cannot parse "x" as "2006"`.
Result<Time> Parse(std::string_view layout, std::string_view value);

// Go's time.ParseInLocation: as Parse, but a value without zone information is
// read as a wall clock in `zone`, and a numeric offset matching `zone` gives
// `zone`.
Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Zone* zone);

// The stored text of a record time: kDBLayout in t's zone, so UTC is written
// "+00:00" and trailing fraction zeros (and a bare point) are dropped:
// "2024-03-05 08:09:10.5+00:00".
std::string FormatDB(const Time& t);

// Reads a stored time: kDBLayout and, as SQLite and older rows write them,
// "T" in place of the blank, a trailing "Z", no offset (taken as UTC), no
// seconds ("2006-01-02 15:04") or date only ("2006-01-02").
Result<Time> ParseDB(std::string_view text);

// RFC 3339 with whole seconds ("2024-03-05T08:09:10Z"), in t's zone. Any zero
// offset is written "Z".
std::string FormatRFC3339(const Time& t);

// The JSON form of a time: RFC 3339 with up to nine fraction digits, trailing
// zeros dropped, "Z" for any zero offset: "2024-03-05T08:09:10.123Z".
std::string FormatRFC3339Nano(const Time& t);

// The reading of a text by the template `date` filter: RFC 3339 (optional
// fraction; "Z" or an offset, kept), else "2006-01-02 15:04:05" (optional
// fraction) as UTC. Anything else fails.
Result<Time> ParseDateFilterInput(std::string_view text);

// HTTP-date (IMF-fixdate) in GMT: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(const Time& t);

// Go's http.ParseTime: IMF-fixdate, RFC 850 ("Monday, 02-Jan-06 15:04:05
// GMT") or asctime ("Mon Jan  2 15:04:05 2006"), in that order.
Result<Time> ParseHTTPDate(std::string_view text);

// Go's Duration.String(): "0s", "850ns", "850µs", "1.234567ms", "1.5s",
// "1m30s", "2h0m0s", "-1.5s".
std::string FormatDuration(Duration d);
// The same text appended to `out`.
void AppendDuration(std::string& out, Duration d);

// A text made from a whole second alone (a log line's time, the time in an
// answer), kept and made again only when asked for another second, earlier
// or later; texts written on every request then cost one comparison. Not
// thread-safe: each thread keeps its own (thread_local).
class SecondText {
 public:
  // `make` gives the text of a Unix second and must depend on nothing else.
  explicit SecondText(std::string (*make)(int64_t unix_seconds)) : make_(make) {}
  SecondText(const SecondText&) = delete;
  SecondText& operator=(const SecondText&) = delete;

  const std::string& At(int64_t unix_seconds) {
    if (!made_ || unix_seconds != second_) {
      text_ = make_(unix_seconds);
      second_ = unix_seconds;
      made_ = true;
    }
    return text_;
  }

 private:
  std::string (*const make_)(int64_t);
  bool made_ = false;
  int64_t second_ = 0;
  std::string text_;
};

// Go's time.ParseDuration: a possibly signed sequence of decimal numbers with
// optional fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"),
// such as "300ms", "-1.5h" or "2h45m". "0" alone is allowed. Fails with Go's
// messages (`time: invalid duration "x"`, `time: missing unit in duration
// "1"`, `time: unknown unit "d" in duration "1d"`).
Result<Duration> ParseDuration(std::string_view text);

}  // namespace nabix::timefmt
