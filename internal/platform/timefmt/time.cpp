/*
 * Converts between instants, calendar fields and clock readings, and does arithmetic on instants.
 * An instant is whole Unix seconds plus a nanosecond part in [0, 1e9); FromUnix sets up that
 * range, and Add, Date and the other From functions build their results through it. ToCivil adds
 * the zone's offset and splits the sum into days and seconds, while Date goes the other way and
 * must find the offset from a wall clock.
 */
#include <limits>

#include "internal/platform/timefmt/internal.h"

namespace nabix::timefmt {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

namespace detail {

// Howard Hinnant's days_from_civil and civil_from_days, over 64-bit years.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Years start in March here, so the leap day comes last and month lengths need no leap case.
  // 1970-01-01 becomes mp 10 of 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080
  // - 719468 = 0.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t mp = month > 2 ? month - 3 : month + 9;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  // Shifting a negative value by 146096 makes the division round down, so doe stays in 0..146096:
  // a shifted day of -1 is in era -1 with doe 146096.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    // Each byte of a multi-byte character is escaped on its own: the UTF-8 bytes c3 a9 come out as
    // \xc3\xa9.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

bool LeadingInt(std::string_view s, uint64_t* value, std::string_view* rest) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    // Keeps x * 10 + 9 within uint64, so the exact check below never sees a wrapped value. 2^63
    // itself passes, one more than int64 holds. On failure the outputs are not written.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kLimit) return false;
  }
  *value = x;
  *rest = s.substr(i);
  return true;
}

}  // namespace detail

int64_t Time::UnixMilli() const {
  // nsec_ counts upward even before 1970, so this rounds to the earlier millisecond: one
  // nanosecond before the epoch is -1 s and 999999999 ns, giving -1000 + 999 = -1.
  return Saturate(static_cast<__int128>(sec_) * 1000 + nsec_ / 1'000'000);
}

int64_t Time::UnixNano() const {
  return Saturate(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_);
}

Time Time::In(const Zone* zone) const {
  Time t = *this;
  t.zone_ = zone != nullptr ? zone : UTCZone();
  return t;
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

ZoneOffset Time::Offset() const { return zone_->Lookup(sec_); }

Civil Time::ToCivil() const {
  Civil c;
  c.offset = zone_->Lookup(sec_);
  const int64_t local = sec_ + c.offset.seconds;
  const int64_t days = detail::FloorDiv(local, 86400);
  const int64_t second_of_day = local - days * 86400;
  detail::CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(second_of_day / 3600);
  c.minute = static_cast<int>(second_of_day / 60 % 60);
  c.second = static_cast<int>(second_of_day % 60);
  c.nanosecond = nsec_;
  // The remainder keeps the sign of its operand: day -5 gives -1, which becomes 6, Saturday.
  int64_t weekday = (days + 4) % 7;  // 1970-01-01 was a Thursday
  if (weekday < 0) weekday += 7;
  c.weekday = static_cast<timefmt::Weekday>(weekday);
  c.yearday = static_cast<int>(days - detail::DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

Time Time::Add(Duration d) const {
  const int64_t ns = d.count();
  int64_t sec = sec_ + ns / kNanosPerSecond;
  int64_t nsec = nsec_ + ns % kNanosPerSecond;
  // The remainder of ns lies strictly between -1e9 and 1e9, so one carry or borrow is enough: 0.2
  // s plus -0.5 s gives -300000000, then 700000000 with one second less.
  if (nsec >= kNanosPerSecond) {
    ++sec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --sec;
    nsec += kNanosPerSecond;
  }
  return FromUnix(sec, nsec, zone_);
}

Duration Time::Sub(const Time& other) const {
  const __int128 ns =
      (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  return Duration(Saturate(ns));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Counting from the zero time rather than 1970 decides where the multiples fall: seven-day steps
  // begin on Mondays. The remainder ends below d, so it fits int64 again.
  const __int128 since_zero = (static_cast<__int128>(sec_) - kZeroUnix) * kNanosPerSecond + nsec_;
  __int128 r = since_zero % d.count();
  if (r < 0) r += d.count();
  return Add(Duration(-static_cast<int64_t>(r)));
}

std::chrono::system_clock::time_point Time::ToSystemClock() const {
  using SysDuration = std::chrono::system_clock::duration;
  const __int128 ns = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  const auto ticks = std::chrono::duration_cast<SysDuration>(Duration(Saturate(ns)));
  return std::chrono::system_clock::time_point(ticks);
}

Time FromUnix(int64_t sec, int64_t nsec, const Zone* zone) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    // For -1500000000, n is -1 and -500000000 remains; the borrow makes that 500000000, two
    // seconds down in all.
    const int64_t n = nsec / kNanosPerSecond;
    sec += n;
    nsec -= n * kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --sec;
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.zone_ = zone != nullptr ? zone : UTCZone();
  return t;
}

Time FromUnixMilli(int64_t msec, const Zone* zone) {
  return FromUnix(msec / 1000, (msec % 1000) * 1'000'000, zone);
}

Time FromUnixNano(int64_t nsec, const Zone* zone) {
  return FromUnix(nsec / kNanosPerSecond, nsec % kNanosPerSecond, zone);
}

Time FromSystemClock(std::chrono::system_clock::time_point tp, const Zone* zone) {
  const auto ns = std::chrono::duration_cast<Duration>(tp.time_since_epoch()).count();
  return FromUnixNano(ns, zone);
}

Time Now() { return FromSystemClock(std::chrono::system_clock::now(), LocalZone()); }

Time NowUTC() { return FromSystemClock(std::chrono::system_clock::now(), UTCZone()); }

Time Date(int64_t year, int month, int day, int hour, int minute, int second, int nanosecond,
          const Zone* zone) {
  if (zone == nullptr) zone = UTCZone();
  // Months overflow into years; every smaller field is linear in seconds.
  int64_t m = static_cast<int64_t>(month) - 1;
  // Month 0 gives m = -1, so the year drops by one and m becomes 11, December.
  year += detail::FloorDiv(m, 12);
  m -= detail::FloorDiv(m, 12) * 12;
  const int64_t days = detail::DaysFromCivil(year, static_cast<int>(m) + 1, 1) + day - 1;
  int64_t unix =
      days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
  // The wall clock read as UTC first; when the offset found there does not
  // hold at the corrected instant, take the offset that does (as Go does).
  const ZoneInternals::Span span = ZoneInternals::LookupSpan(zone, unix);
  int offset = span.offset.seconds;
  if (offset != 0) {
    const int64_t utc = unix - offset;
    // Berlin moves to +7200 at 01:00 UTC on 2024-03-31. Wall clock 01:30 read as UTC finds +7200,
    // but 23:30 UTC the day before precedes that span, so +3600 is looked up and the result is
    // 00:30 UTC.
    if (utc < span.start || utc >= span.end) {
      offset = ZoneInternals::LookupSpan(zone, utc).offset.seconds;
    }
    unix -= offset;
  }
  return FromUnix(unix, nanosecond, zone);
}

}  // namespace nabix::timefmt
