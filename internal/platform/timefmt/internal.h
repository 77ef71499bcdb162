// Helpers shared by the files of this package; not part of its interface.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "internal/platform/timefmt/timefmt.h"

namespace nabix::timefmt {

// Friend of Zone: builds zones and reads them with their validity range.
struct ZoneInternals {
  // The offset at `unix` plus the range [start, end) of Unix seconds over
  // which it holds (the whole line for fixed zones).
  struct Span {
    ZoneOffset offset;
    int64_t start = std::numeric_limits<int64_t>::min();
    int64_t end = std::numeric_limits<int64_t>::max();
  };
  static const Zone* NewFixed(std::string name, int offset);
  static const Zone* NewNamed(std::string name, const void* tz);  // tz: a date::time_zone

  static Span LookupSpan(const Zone* zone, int64_t unix);

  // Go's Location.lookupName: the offset that a zone abbreviated `name` has
  // near `unix` (taken as a wall clock read as UTC), if the zone uses it.
  static bool LookupName(const Zone* zone, std::string_view name, int64_t unix, int* offset);
};

// The local zone for a value of TZ (null: unset), by the rules of LocalZone.
// Each call builds a new zone; LocalZone calls it once.
const Zone* ResolveLocalZone(const char* tz_env);

namespace detail {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day);
bool IsLeap(int64_t year);
int DaysIn(int month, int64_t year);

inline int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Go's time-package quote: double quotes, `"` and `\` escaped, bytes below
// 0x20 and from 0x80 up written as \xHH.
std::string Quote(std::string_view s);

// Go's leadingInt: the leading decimal digits of s as an unsigned number;
// false on overflow past 1<<63.
bool LeadingInt(std::string_view s, uint64_t* value, std::string_view* rest);

}  // namespace detail
}  // namespace nabix::timefmt
