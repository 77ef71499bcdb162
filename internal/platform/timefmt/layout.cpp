// The reference-moment layouts: the chunking of a layout, Format and Parse,
// following Go's time package rule for rule.
#include <cstdio>

#include "internal/platform/timefmt/internal.h"

namespace nabix::timefmt {
namespace {

// Converts times to text and back by walking a layout written as a sample moment. NextChunk splits
// a layout at its first element into literal text, an element code and the rest; Format and
// ParseImpl loop on it, feeding the rest back until no element is left. Format breaks the time
// into calendar fields once and appends piece by piece to one string. ParseImpl eats the value
// from the front and gathers fields in locals; the checks and zone choices that need several
// fields wait until the whole layout is read. Parse and ParseInLocation differ in the zones they
// hand to ParseImpl.
enum Std {
  kNone = 0,
  kLongMonth,              // "January"
  kMonth,                  // "Jan"
  kNumMonth,               // "1"
  kZeroMonth,              // "01"
  kLongWeekDay,            // "Monday"
  kWeekDay,                // "Mon"
  kDay,                    // "2"
  kUnderDay,               // "_2"
  kZeroDay,                // "02"
  kUnderYearDay,           // "__2"
  kZeroYearDay,            // "002"
  kHour,                   // "15"
  kHour12,                 // "3"
  kZeroHour12,             // "03"
  kMinute,                 // "4"
  kZeroMinute,             // "04"
  kSecond,                 // "5"
  kZeroSecond,             // "05"
  kLongYear,               // "2006"
  kYear,                   // "06"
  kPM,                     // "PM"
  kpm,                     // "pm"
  kTZ,                     // "MST"
  kISO8601TZ,              // "Z0700"
  kISO8601SecondsTZ,       // "Z070000"
  kISO8601ShortTZ,         // "Z07"
  kISO8601ColonTZ,         // "Z07:00"
  kISO8601ColonSecondsTZ,  // "Z07:00:00"
  kNumTZ,                  // "-0700"
  kNumSecondsTz,           // "-070000"
  kNumShortTZ,             // "-07"
  kNumColonTZ,             // "-07:00"
  kNumColonSecondsTZ,      // "-07:00:00"
  kFracSecond0,            // ".0", ".00", ... fixed digits
  kFracSecond9,            // ".9", ".99", ... trailing zeros dropped
};

// The two views point into the layout given to NextChunk, so a chunk must not outlive that text.
// Prefix, element and suffix cover the layout without gaps, which lets ParseImpl recover the
// element's own text from the lengths. With kNone the prefix is the whole layout and the suffix is
// empty.
struct Chunk {
  std::string_view prefix;  // literal text before the element
  Std std = kNone;
  int digits = 0;           // fraction elements: the number of digits
  char separator = '.';     // fraction elements: '.' or ','
  std::string_view suffix;  // the layout after the element
};

// Guards the short names: the "Jan" in "Janet" is literal text because a lower-case letter
// follows. Empty input gives false, so a name at the very end of a layout still counts.
bool StartsWithLowerCase(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// A position past the end gives false, so callers need no length check of their own.
bool IsDigitAt(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Go's nextStdChunk.
Chunk NextChunk(std::string_view layout) {
  // The length test comes first because substr throws when its start lies past the end.
  auto at = [&](std::size_t i, std::string_view word) {
    return layout.size() >= i + word.size() && layout.substr(i, word.size()) == word;
  };
  // Cuts the layout around an element of `len` bytes at i: "15:04" with i 0 and len 2 leaves an
  // empty prefix and the suffix ":04".
  auto make = [&](std::size_t i, Std std, std::size_t len) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.suffix = layout.substr(i + len);
    return c;
  };
  // The first element from the left wins; characters that start none are passed over and end up in
  // the prefix. Where one element's text begins another's, the longer one has to be tested first.
  for (std::size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return make(i, kLongMonth, 7);
          if (!StartsWithLowerCase(layout.substr(i + 3))) return make(i, kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return make(i, kLongWeekDay, 6);
          if (!StartsWithLowerCase(layout.substr(i + 3))) return make(i, kWeekDay, 3);
        }
        // Only "MST" stands for a zone abbreviation. "GMT" in a layout, as in the HTTP date form,
        // stays plain text.
        if (at(i, "MST")) return make(i, kTZ, 3);
        break;
      case '0':
        // The second digit picks from kZeros: "01" gives index 0, the month, and "06" gives index
        // 5, the two-digit year. "00" drops to the "002" test below, and "07" on its own is
        // literal.
        if (layout.size() >= i + 2 && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std kZeros[] = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                           kZeroMinute, kZeroSecond, kYear};
          return make(i, kZeros[layout[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return make(i, kZeroYearDay, 3);
        break;
      case '1':
        // Tested before the lone "1", or "15" would be split into a month and a second.
        if (at(i, "15")) return make(i, kHour, 2);
        return make(i, kNumMonth, 1);
      case '2':
        // Without this test "2006" would be read as a day, a literal "0" and a two-digit year.
        if (at(i, "2006")) return make(i, kLongYear, 4);
        return make(i, kDay, 1);
      case '_':
        if (at(i, "_2")) {
          if (at(i + 1, "2006")) {  // "_2006" is a literal "_" and the year
            // The underscore belongs to the prefix, so the year starts at i + 1 and the suffix
            // after its four digits, at i + 5.
            Chunk c;
            c.prefix = layout.substr(0, i + 1);
            c.std = kLongYear;
            c.suffix = layout.substr(i + 5);
            return c;
          }
          return make(i, kUnderDay, 2);
        }
        if (at(i, "__2")) return make(i, kUnderYearDay, 3);
        break;
      case '3':
        return make(i, kHour12, 1);
      case '4':
        return make(i, kMinute, 1);
      case '5':
        return make(i, kSecond, 1);
      case 'P':
        if (at(i, "PM")) return make(i, kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return make(i, kpm, 2);
        break;
      case '-':
        // "-07" begins each of the other forms and "-0700" begins "-070000". A shorter form tested
        // too early would leave the remaining zeros and colons in the suffix as stray text.
        if (at(i, "-070000")) return make(i, kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return make(i, kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return make(i, kNumTZ, 5);
        if (at(i, "-07:00")) return make(i, kNumColonTZ, 6);
        if (at(i, "-07")) return make(i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return make(i, kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return make(i, kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return make(i, kISO8601TZ, 5);
        if (at(i, "Z07:00")) return make(i, kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return make(i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // The run must be all zeros or all nines. In "2006.01.02" the first '.' is followed by "0"
        // and then "1", so it stays literal and the scan goes on to find "01" as the month.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // Only a run of one digit that is not followed by another digit.
          if (!IsDigitAt(layout, j)) {
            // The element covers the separator as well as the run: ".000" has length 4 but digits
            // 3.
            Chunk c = make(i, ch == '0' ? kFracSecond0 : kFracSecond9, j - i);
            c.digits = static_cast<int>(j - (i + 1));
            c.separator = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // No element is left, so everything is literal. The kNone code is what tells ParseImpl to check
  // for leftover text and stop.
  Chunk c;
  c.prefix = layout;
  return c;
}

// Indexed by month minus 1. Lookup returns the same index, so ParseImpl adds 1, and a miss of -1
// becomes the impossible month 0.
constexpr const char* kLongMonthNames[] = {"January",   "February", "March",    "April",
                                           "May",       "June",     "July",     "August",
                                           "September", "October",  "November", "December"};
constexpr const char* kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Format indexes these by the numeric weekday, so the order, starting at Sunday, must agree with
// that numbering.
constexpr const char* kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
constexpr const char* kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Go's appendInt: decimal, zero-padded to `width` digits, '-' before the
// padding for negative numbers.
void AppendInt(std::string& b, int64_t x, int width) {
  // Negating in unsigned arithmetic keeps the lowest int64_t value well defined, as its positive
  // counterpart does not fit in the signed type.
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b.push_back('-');
    u = 0 - u;
  }
  // Digits come out lowest first and are then emptied from the end; a uint64_t has at most 20, so
  // the buffer suffices. The loop body runs once even for 0. The width counts digits without the
  // sign, so -5 at width 4 becomes "-0005", and longer numbers are not cut.
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int w = n; w < width; ++w) b.push_back('0');
  while (n > 0) b.push_back(buf[--n]);
}

// Works from the nine-digit form, where leading zeros count: 50,000,000 becomes "050000000", and
// three digits of it are "050". A zeros element writes ".050", a nines element ".05". Surplus
// digits are cut, not rounded, and a run longer than nine still writes nine.
void AppendNano(std::string& b, int nanosec, const Chunk& c) {
  const bool trim = c.std == kFracSecond9;
  // On a whole second a nines element writes nothing, not even its separator.
  if (trim && (c.digits == 0 || nanosec == 0)) return;
  b.push_back(c.separator);
  std::string digits;
  AppendInt(digits, nanosec, 9);
  if (c.digits < 9) digits.resize(c.digits);
  b += digits;
  // The separator stops the loop, so a zero in the seconds before it is kept. If all digits go, as
  // for 500 nanoseconds at three digits ("000"), the bare separator is removed too.
  if (trim) {
    while (!b.empty() && b.back() == '0') b.pop_back();
    if (!b.empty() && b.back() == c.separator) b.pop_back();
  }
}

bool IsISO8601(Std std) {
  return std == kISO8601TZ || std == kISO8601ColonTZ || std == kISO8601SecondsTZ ||
         std == kISO8601ShortTZ || std == kISO8601ColonSecondsTZ;
}

// The offset is in seconds, positive east of UTC: 19800 is 330 minutes, written "+05:30", and
// -12600 is "-03:30". Colons and seconds appear only in the forms that ask for them.
void AppendOffset(std::string& b, Std std, int offset) {
  if (offset == 0 && IsISO8601(std)) {
    b.push_back('Z');
    return;
  }
  int zone = offset / 60;  // minutes
  int absoffset = offset;
  if (zone < 0) {
    b.push_back('-');
    zone = -zone;
    absoffset = -absoffset;
  } else {
    b.push_back('+');
  }
  AppendInt(b, zone / 60, 2);
  const bool colon = std == kISO8601ColonTZ || std == kNumColonTZ ||
                     std == kISO8601ColonSecondsTZ || std == kNumColonSecondsTZ;
  if (colon) b.push_back(':');
  // The short forms write hours alone, so 19800 comes out as "+05".
  if (std != kNumShortTZ && std != kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
  const bool seconds = std == kISO8601SecondsTZ || std == kNumSecondsTz ||
                       std == kNumColonSecondsTZ || std == kISO8601ColonSecondsTZ;
  if (seconds) {
    if (std == kNumColonSecondsTZ || std == kISO8601ColonSecondsTZ) b.push_back(':');
    AppendInt(b, absoffset % 60, 2);
  }
}

// ---- parsing helpers (Go's getnum, getnum3, lookup, atoi, ...) ----

bool GetNum(std::string_view& s, bool fixed, int* out) {
  // Takes one or two digits off the front: "7:30" gives 7, unless `fixed` demands two. On failure
  // neither s nor *out changes, so the range checks that callers make afterwards still see the
  // earlier value.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    *out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Takes up to three digits, or exactly three when `fixed`. On failure s and *out stay as they
// were.
bool GetNum3(std::string_view& s, bool fixed, int* out) {
  int n = 0;
  std::size_t i = 0;
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  *out = n;
  s.remove_prefix(i);
  return true;
}

// The whole text must be a number, so "12a" fails. A leading sign is accepted, which is why
// callers that must not see one test for it themselves.
bool Atoi(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q = 0;
  std::string_view rest;
  if (!detail::LeadingInt(s, &q, &rest) || !rest.empty()) return false;
  const int64_t x = static_cast<int64_t>(q);
  *out = neg ? -x : x;
  return true;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Index of the name that `value` starts with, ignoring ASCII case; -1 if none.
int Lookup(const char* const* names, int count, std::string_view& value) {
  // Taking the first match is enough because no name in the tables used here begins another. The
  // value is shortened only on a match.
  for (int i = 0; i < count; ++i) {
    const std::string_view name(names[i]);
    if (value.size() < name.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < name.size() && match; ++k) {
      match = Lower(value[k]) == Lower(name[k]);
    }
    if (match) {
      value.remove_prefix(name.size());
      return i;
    }
  }
  return -1;
}

// Either mark is accepted in a value whichever one the layout uses, so ".000" also reads ",123".
bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// Go's parseNanoseconds over the first `nbytes` bytes of value (separator
// included). Sets *range_error for a negative fraction.
bool ParseNanoseconds(std::string_view value, std::size_t nbytes, int* ns,
                      std::string* range_error) {
  // Reads the first byte unchecked: callers must pass a non-empty value of at least `nbytes`
  // bytes.
  if (!CommaOrPeriod(value[0])) return false;
  // A separator and nine digits are all that count. Further digits are dropped without rounding,
  // yet the caller still removes them, since it keeps its own count.
  if (nbytes > 10) nbytes = 10;
  int64_t x = 0;
  if (!Atoi(value.substr(1, nbytes - 1), &x)) return false;
  // Atoi takes a sign, so ".-12" read for a ".000" element arrives here as -12. It counts as a
  // range error, hence the true result.
  if (x < 0) {
    *range_error = "fractional second";
    return true;
  }
  // Scales to nanoseconds: ".25" has nbytes 3, so 25 is multiplied by ten seven times, giving
  // 250,000,000.
  for (std::size_t i = 0; i < 10 - nbytes; ++i) x *= 10;
  *ns = static_cast<int>(x);
  return true;
}

// Go's skip: literal layout text must match; a blank in the layout matches
// any run of blanks in the value.
bool Skip(std::string_view& value, std::string_view prefix) {
  auto cut_space = [](std::string_view s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    return s;
  };
  // Matched text is removed as it goes. On a mismatch `value` stays where matching stopped, and
  // ParseImpl quotes it from there in the error.
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A layout blank also matches the end of the value, but not other text standing where the
      // blank should be.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = cut_space(prefix);
      value = cut_space(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Returns the length of a sign and the digits after it, as in "+03" or the tail of "GMT+3", or 0
// if there is no such offset. A remainder one byte shorter than the value means that no digit
// followed the sign.
std::size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  uint64_t x = 0;
  std::string_view rest;
  if (!detail::LeadingInt(value.substr(1), &x, &rest) || rest.size() == value.size() - 1) {
    return 0;
  }
  if (x > 12) return 0;
  return value.size() - rest.size();
}

// Go's parseTimeZone: the length of a zone abbreviation at the start of value.
bool ParseTimeZone(std::string_view value, std::size_t* length) {
  if (value.size() < 3) return false;
  // These names hold a lower-case letter, so the count of capitals below would stop at one and
  // refuse them.
  if (value.size() >= 4 && (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST")) {
    *length = 4;
    return true;
  }
  // If no offset follows, ParseSignedOffset adds 0 and just "GMT" is taken.
  if (value.substr(0, 3) == "GMT") {
    *length = value.size() == 3 ? 3 : 3 + ParseSignedOffset(value.substr(3));
    return true;
  }
  if (value[0] == '+' || value[0] == '-') {
    *length = ParseSignedOffset(value);
    return *length > 0;
  }
  std::size_t upper = 0;
  // Counting goes up to six so that a sixth capital reaches the default case and is refused,
  // instead of passing as a five-letter name.
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') {
    ++upper;
  }
  switch (upper) {
    case 5:
      if (value[4] == 'T') {
        *length = 5;
        return true;
      }
      return false;
    case 4:
      if (value[3] == 'T' || value.substr(0, 4) == "WITA") {
        *length = 4;
        return true;
      }
      return false;
    case 3:
      *length = 3;
      return true;
    default:
      return false;
  }
}

Error CannotParse(std::string_view layout, std::string_view value, std::string_view value_elem,
                  std::string_view layout_elem) {
  return errors::New("parsing time " + detail::Quote(value) + " as " + detail::Quote(layout) +
                     ": cannot parse " + detail::Quote(value_elem) + " as " +
                     detail::Quote(layout_elem));
}

// The message must bring its own ": ", as it is joined directly to the quoted value.
Error ParseMessage(std::string_view value, const std::string& message) {
  return errors::New("parsing time " + detail::Quote(value) + message);
}

// Days before each month of a common year. The thirteenth entry is needed because the day-of-year
// code reads kDaysBefore[m] with m as high as 12.
constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Go's parse(layout, value, defaultLocation, local).
Result<Time> ParseImpl(std::string_view layout, std::string_view value, const Zone* default_zone,
                       const Zone* local) {
  // Both views shrink as the loop advances; these copies keep the full texts for error messages.
  const std::string_view alayout = layout;
  const std::string_view avalue = value;
  std::string range_error;
  // The AM or PM mark may stand before the hour in the layout, so it is only noted here and
  // applied after the loop.
  bool am_set = false;
  bool pm_set = false;

  int64_t year = 0;
  // -1 means that the field was not read. A day of "00" thus stays distinct from a missing day: it
  // is rejected later, while a missing one becomes 1.
  int month = -1;
  int day = -1;
  int yday = -1;
  int hour = 0;
  int min = 0;
  int sec = 0;
  int nsec = 0;
  const Zone* z = nullptr;
  int zone_offset = -1;
  std::string zone_name;

  for (;;) {
    const Chunk chunk = NextChunk(layout);
    const std::string_view stdstr = layout.substr(
        chunk.prefix.size(), layout.size() - chunk.prefix.size() - chunk.suffix.size());
    if (!Skip(value, chunk.prefix)) return CannotParse(alayout, avalue, value, chunk.prefix);
    if (chunk.std == kNone) {
      // The layout is used up, so the value must be too.
      if (!value.empty()) {
        return ParseMessage(avalue, ": extra text: " + detail::Quote(value));
      }
      break;
    }
    // Advancing before the switch matters: the seconds case looks ahead at the next element
    // through `layout`.
    layout = chunk.suffix;
    // Marks where this element starts, so that an error quotes it from there even if the case has
    // already removed bytes.
    const std::string_view hold = value;
    bool ok = true;
    switch (chunk.std) {
      case kYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        int64_t y = 0;
        ok = Atoi(value.substr(0, 2), &y);
        value.remove_prefix(2);
        if (!ok) break;
        // "69" to "99" fall in the 1900s and the rest in the 2000s: "69" is 1969, "68" is 2068.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case kLongYear:
        // The digit test keeps out a sign, which Atoi would accept.
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        ok = Atoi(value.substr(0, 4), &year);
        value.remove_prefix(4);
        break;
      case kMonth:
        month = Lookup(kShortMonthNames, 12, value) + 1;
        ok = month > 0;
        break;
      case kLongMonth:
        month = Lookup(kLongMonthNames, 12, value) + 1;
        ok = month > 0;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, chunk.std == kZeroMonth, &month);
        if (ok && (month <= 0 || month > 12)) range_error = "month";
        break;
      // The name must be a known weekday, but it is neither kept nor compared with the date.
      case kWeekDay:
        ok = Lookup(kShortDayNames, 7, value) >= 0;
        break;
      case kLongWeekDay:
        ok = Lookup(kLongDayNames, 7, value) >= 0;
        break;
      case kDay:
      case kUnderDay:
      case kZeroDay:
        // "_2" accepts one padding blank. The upper limit of the day is tested after the loop,
        // since the month and year may come later in the layout.
        if (chunk.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, chunk.std == kZeroDay, &day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        // Up to two padding blanks may stand before a day of the year, as in "  7".
        for (int i = 0; i < 2; ++i) {
          if (chunk.std == kUnderYearDay && !value.empty() && value[0] == ' ') {
            value.remove_prefix(1);
          }
        }
        ok = GetNum3(value, chunk.std == kZeroYearDay, &yday);
        break;
      case kHour:
        ok = GetNum(value, false, &hour);
        if (hour < 0 || hour >= 24) range_error = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, chunk.std == kZeroHour12, &hour);
        // 0 to 12 pass here; the shift to a 24-hour value comes after the loop.
        if (hour < 0 || hour > 12) range_error = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, chunk.std == kZeroMinute, &min);
        if (min < 0 || min >= 60) range_error = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, chunk.std == kZeroSecond, &sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          range_error = "second";
          break;
        }
        // A fraction in the value that the layout does not ask for.
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          // If the layout has a fraction next, that element's own case must read the digits, so
          // they are left in place. Otherwise "05" also takes "09.25" and keeps the 250,000,000
          // nanoseconds.
          const Std next = NextChunk(layout).std;
          if (next == kFracSecond0 || next == kFracSecond9) break;
          std::size_t n = 2;
          while (n < value.size() && IsDigitAt(value, n)) ++n;
          ok = ParseNanoseconds(value, n, &nsec, &range_error);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        const std::string_view p = value.substr(0, 2);
        // The case of the letters must match the layout: "PM" does not accept "pm".
        value.remove_prefix(2);
        const bool upper = chunk.std == kPM;
        if (p == (upper ? "PM" : "pm")) {
          pm_set = true;
        } else if (p == (upper ? "AM" : "am")) {
          am_set = true;
        } else {
          ok = false;
        }
        break;
      }
      case kISO8601TZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ColonSecondsTZ:
        // A bare "Z" settles the zone as UTC. Other text falls through to the numeric forms, so a
        // "Z07:00" element also reads "+02:00".
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          z = UTCZone();
          break;
        }
        [[fallthrough]];
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        std::string_view sign, hh, mm, ss;
        const Std s = chunk.std;
        // Each form is cut at fixed positions after a length check, and parts it lacks are set to
        // "00", so that one conversion below serves them all.
        if (s == kISO8601ColonTZ || s == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = "00";
          value.remove_prefix(6);
        } else if (s == kNumShortTZ || s == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00", ss = "00";
          value.remove_prefix(3);
        } else if (s == kISO8601ColonSecondsTZ || s == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2),
          ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (s == kISO8601SecondsTZ || s == kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2),
          ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = "00";
          value.remove_prefix(5);
        }
        int hr = 0, mi = 0, se = 0;
        ok = GetNum(hh, true, &hr) && GetNum(mm, true, &mi) && GetNum(ss, true, &se);
        // ">" rather than ">=": offsets of 24 hours or 60 minutes are written.
        if (hr > 24) range_error = "time zone offset hour";
        if (mi > 60) range_error = "time zone offset minute";
        if (se > 60) range_error = "time zone offset second";
        // "-03:30" gives (3 * 60 + 30) * 60 = 12600, which the sign turns into -12600.
        zone_offset = (hr * 60 + mi) * 60 + se;
        if (sign[0] == '-') {
          zone_offset = -zone_offset;
        } else if (sign[0] != '+') {
          ok = false;
        }
        break;
      }
      case kTZ: {
        // Handled before ParseTimeZone, so that "UTC" is the real UTC zone and not a name to look
        // up in the local zone.
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          z = UTCZone();
          value.remove_prefix(3);
          break;
        }
        std::size_t n = 0;
        if (!ParseTimeZone(value, &n)) {
          ok = false;
          break;
        }
        // Only the name is kept for now: the offset it stands for can depend on the date, which
        // may not be complete yet.
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        // The separator and exactly the digits asked for: ".000" takes four bytes of ".1234" and
        // leaves the "4" to the next step.
        const std::size_t ndigit = 1 + static_cast<std::size_t>(chunk.digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = ParseNanoseconds(value, ndigit, &nsec, &range_error);
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        // This fraction is optional: without a separator and a digit nothing is removed and nsec
        // stays as it was. When present, its digits are all taken, even more than the layout has
        // nines.
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigitAt(value, 1)) break;
        std::size_t i = 0;
        while (i + 1 < value.size() && IsDigitAt(value, i + 1)) ++i;
        ok = ParseNanoseconds(value, 1 + i, &nsec, &range_error);
        value.remove_prefix(1 + i);
        break;
      }
      case kNone:
        break;
    }
    // Tested before `ok`, so an hour of "25" is reported as out of range and not as unreadable
    // text.
    if (!range_error.empty()) {
      return ParseMessage(avalue, ": " + range_error + " out of range");
    }
    if (!ok) return CannotParse(alayout, avalue, hold, stdstr);
  }
  // 1 PM becomes 13, 12 PM stays 12 and 12 AM becomes 0. An hour already above 12 is left alone.
  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }

  if (yday >= 0) {
    int d = 0;
    int m = 0;
    // In a leap year day 60 is 29 February and is set directly. Later days move back by one so
    // that the common-year table fits them: 61 becomes 60, which is 1 March.
    if (detail::IsLeap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    // Day 366 of a leap year has become 365 by now, so 366 fails only in a common year. 0 fails in
    // both.
    if (yday < 1 || yday > 365) return ParseMessage(avalue, ": day-of-year out of range");
    if (m == 0) {
      // No month is longer than 31 days, so the estimate is never too late, and one step forward
      // corrects it. Day 60 gives 59 / 31 + 1 = 2; 59 days precede March, fewer than 60, so m
      // becomes 3 and d is 1.
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[m] < yday) ++m;
      d = yday - kDaysBefore[m - 1];
    }
    // A month or day that was also read must agree with the day of the year.
    if (month >= 0 && month != m) {
      return ParseMessage(avalue, ": day-of-year does not match month");
    }
    month = m;
    if (day >= 0 && day != d) return ParseMessage(avalue, ": day-of-year does not match day");
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }

  // Possible only now that month and year are both known: 29 February depends on the year.
  if (day < 1 || day > detail::DaysIn(month, year)) {
    return ParseMessage(avalue, ": day out of range");
  }

  // Zone information is used in a fixed order: explicit UTC, a numeric offset, an abbreviation,
  // and last the default zone.
  if (z != nullptr) return Date(year, month, day, hour, min, sec, nsec, z);

  if (zone_offset != -1) {
    // The wall clock is first read as UTC and the offset then subtracted: 10:00 at +02:00 is 08:00
    // UTC.
    Time t = Date(year, month, day, hour, min, sec, nsec, UTCZone());
    t = FromUnix(t.Unix() - zone_offset, t.Nanosecond(), UTCZone());
    // The local zone when it has this offset (and name) at that instant.
    const ZoneOffset local_offset = local->Lookup(t.Unix());
    if (local_offset.seconds == zone_offset &&
        (zone_name.empty() || local_offset.abbreviation == zone_name)) {
      return t.In(local);
    }
    return t.In(FixedZone(zone_name, zone_offset));
  }

  if (!zone_name.empty()) {
    Time t = Date(year, month, day, hour, min, sec, nsec, UTCZone());
    int offset = 0;
    // An abbreviation the local zone uses gives a real instant: with an offset of -18000, 10:00
    // becomes 15:00 UTC.
    if (ZoneInternals::LookupName(local, zone_name, t.Unix(), &offset)) {
      return FromUnix(t.Unix() - offset, t.Nanosecond(), local);
    }
    // "GMT+3" gives 3 hours, so 10800 seconds. Atoi's result can be ignored because ParseTimeZone
    // let through only a sign and digits after "GMT".
    if (zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
      int64_t hours = 0;
      Atoi(std::string_view(zone_name).substr(3), &hours);
      offset = static_cast<int>(hours * 3600);
    }
    // Go keeps the wall clock as UTC here and only records the offset.
    return t.In(FixedZone(zone_name, offset));
  }

  return Date(year, month, day, hour, min, sec, nsec, default_zone);
}

}  // namespace

std::string Format(const Time& t, std::string_view layout) {
  // All elements are written from this one set of fields, which is already in the time's own zone.
  const Civil c = t.ToCivil();
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    const Chunk chunk = NextChunk(layout);
    b += chunk.prefix;
    if (chunk.std == kNone) break;
    layout = chunk.suffix;
    switch (chunk.std) {
      case kYear: {
        // The sign is dropped before the remainder is taken, so year -44 is written as "44".
        const int64_t y = c.year < 0 ? -c.year : c.year;
        AppendInt(b, y % 100, 2);
        break;
      }
      case kLongYear:
        // Year 33 becomes "0033"; years above 9999 take as many digits as they need.
        AppendInt(b, c.year, 4);
        break;
      case kMonth:
        b += kShortMonthNames[c.month - 1];
        break;
      case kLongMonth:
        b += kLongMonthNames[c.month - 1];
        break;
      case kNumMonth:
        AppendInt(b, c.month, 0);
        break;
      case kZeroMonth:
        AppendInt(b, c.month, 2);
        break;
      case kWeekDay:
        b += kShortDayNames[static_cast<int>(c.weekday)];
        break;
      case kLongWeekDay:
        b += kLongDayNames[static_cast<int>(c.weekday)];
        break;
      case kDay:
        AppendInt(b, c.day, 0);
        break;
      case kUnderDay:
        // The blank keeps one-digit days as wide as two-digit ones.
        if (c.day < 10) b.push_back(' ');
        AppendInt(b, c.day, 0);
        break;
      case kZeroDay:
        AppendInt(b, c.day, 2);
        break;
      case kUnderYearDay:
        if (c.yearday < 100) {
          b.push_back(' ');
          if (c.yearday < 10) b.push_back(' ');
        }
        AppendInt(b, c.yearday, 0);
        break;
      case kZeroYearDay:
        AppendInt(b, c.yearday, 3);
        break;
      case kHour:
        AppendInt(b, c.hour, 2);
        break;
      case kHour12:
      case kZeroHour12: {
        const int hr = c.hour % 12 == 0 ? 12 : c.hour % 12;  // noon and midnight are 12
        AppendInt(b, hr, chunk.std == kZeroHour12 ? 2 : 0);
        break;
      }
      case kMinute:
        AppendInt(b, c.minute, 0);
        break;
      case kZeroMinute:
        AppendInt(b, c.minute, 2);
        break;
      case kSecond:
        AppendInt(b, c.second, 0);
        break;
      case kZeroSecond:
        AppendInt(b, c.second, 2);
        break;
      case kPM:
        b += c.hour >= 12 ? "PM" : "AM";
        break;
      case kpm:
        b += c.hour >= 12 ? "pm" : "am";
        break;
      case kTZ: {
        if (!c.offset.abbreviation.empty()) {
          b += c.offset.abbreviation;
          break;
        }
        // No abbreviation: "-0700" form.
        int zone = c.offset.seconds / 60;
        if (zone < 0) {
          b.push_back('-');
          zone = -zone;
        } else {
          b.push_back('+');
        }
        AppendInt(b, zone / 60, 2);
        AppendInt(b, zone % 60, 2);
        break;
      }
      case kFracSecond0:
      case kFracSecond9:
        AppendNano(b, c.nanosecond, chunk);
        break;
      case kNone:
        break;
      // The ten offset forms, "Z..." and "-07...", end up here. A new element without a case of
      // its own would be written as an offset too.
      default:
        AppendOffset(b, chunk.std, c.offset.seconds);
        break;
    }
  }
  return b;
}

// Text without zone information is read as UTC, while offsets and abbreviations are matched
// against the local zone.
Result<Time> Parse(std::string_view layout, std::string_view value) {
  return ParseImpl(layout, value, UTCZone(), LocalZone());
}

// The one zone serves both as the default for text without zone information and as the zone in
// which offsets and abbreviations are looked up. Null stands for UTC.
Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Zone* zone) {
  if (zone == nullptr) zone = UTCZone();
  return ParseImpl(layout, value, zone, zone);
}

}  // namespace nabix::timefmt
