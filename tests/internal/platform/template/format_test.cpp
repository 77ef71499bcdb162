// The Go-fmt subset behind `stringformat`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/template/template.h"

namespace nabix::tmpl {
namespace {

// Compares the exact text that Sprintf and EscapeHTML return. The Sprintf tests walk tables of a
// format, its arguments and the wanted string. Misuse is part of the contract: an unfit verb, a
// missing argument or a left-over one comes back as a %! marker inside the text, so the tables
// list those results next to the ordinary ones. A failing row prints its format and the loop goes
// on.
TEST(Sprintf, MatchesGo) {
  struct Case {
    std::string format;
    std::vector<Value> args;
    std::string want;
  };
  // Precision on %s counts characters, not bytes: %.2s of "héllo" keeps "hé", which is three bytes
  // in UTF-8. Maps print in key order whatever order they were written in. The smallest int64 is
  // spelled as a subtraction because 9223372036854775808 does not fit the type.
  const Case cases[] = {
      {"%05d", {42}, "00042"},
      {"%-5d|", {42}, "42   |"},
      {"%+d %+d", {5, -5}, "+5 -5"},
      {"% d", {5}, " 5"},
      {"%x %X %#x %o %b", {255, 255, 255, 8, 5}, "ff FF 0xff 10 101"},
      {"%x", {-255}, "-ff"},
      {"%.3d", {7}, "007"},
      {"%c%c", {72, 105}, "Hi"},
      {"%q", {65}, "'A'"},
      {"%s and %v", {"text", "more"}, "text and more"},
      {"%.2s|%5s|%-5s|", {"héllo", "ab", "ab"}, "hé|   ab|ab   |"},
      {"%05s", {"ab"}, "000ab"},
      {"%q", {"a\"b\n"}, "\"a\\\"b\\n\""},
      {"%x %X", {"hi", "hi"}, "6869 6869"},
      {"%f %.2f %8.3f|%-8.1f|",
       {3.14159, 3.14159, 3.14159, 2.0},
       "3.141590 3.14    3.142|2.0     |"},
      {"%v %v %v %v", {2.5, 1e6, 1e-5, 100000.0}, "2.5 1e+06 1e-05 100000"},
      {"%e %g %.3g", {1234.5678, 1234.5678, 1234.5678}, "1.234568e+03 1234.5678 1.23e+03"},
      {"%f %v",
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()},
       "+Inf -Inf"},
      {"%x", {1.5}, "0x1.8p+00"},
      {"%v %t %v", {true, false, Value()}, "true false <nil>"},
      {"%v|%d", {List{1, "a"}, List{1, 2}}, "[1 a]|[1 2]"},
      {"%v", {Map{{"b", 2}, {"a", 1}}}, "map[a:1 b:2]"},
      {"100%%", {}, "100%"},
      // Misuse, written as Go writes it.
      {"%d", {"abc"}, "%!d(string=abc)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%d", {1.5}, "%!d(float64=1.5)"},
      {"%f", {5}, "%!f(int=5)"},
      {"%s", {true}, "%!s(bool=true)"},
      {"%d", {Value()}, "%!d(<nil>)"},
      {"%z", {1}, "%!z(int=1)"},
      {"%s %s", {"a"}, "a %!s(MISSING)"},
      {"%d", {}, "%!d(MISSING)"},
      {"x", {5, "y"}, "x%!(EXTRA int=5, string=y)"},
      {"%", {}, "%!(NOVERB)"},
      {"%-", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%9999999d", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%d items", {int64_t{-9223372036854775807 - 1}}, "-9223372036854775808 items"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
  }
}

// Widths and precisions come from theme files and post content: up to 10,000
// they apply, beyond it the verb is refused, and no length of digits
// overflows the reading.
TEST(Sprintf, WidthsAndPrecisionsAreCapped) {
  // Forty nines are far beyond the int64 maximum, which has 19 digits.
  const std::string many_digits(40, '9');
  struct Case {
    std::string format;
    std::vector<Value> args;
    std::string want;
  };
  // Precision counts digits without the sign, so %.10000d of -1 is 10001 characters long. A
  // refused verb takes no argument, which is why the unused value then shows up as EXTRA.
  const Case cases[] = {
      {"%10000d", {1}, std::string(9999, ' ') + "1"},
      {"%-10000s|", {"a"}, "a" + std::string(9999, ' ') + "|"},
      {"%.10000d", {-1}, "-" + std::string(9999, '0') + "1"},
      {"%.10000s", {"abc"}, "abc"},
      {"%10001d", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%.10001f", {1.5}, "%!(NOVERB)%!(EXTRA float64=1.5)"},
      {"a%" + many_digits + "d b", {1}, "a%!(NOVERB)%!(EXTRA int=1)"},
      {"%." + many_digits + "f", {1.5}, "%!(NOVERB)%!(EXTRA float64=1.5)"},
      {"%5." + many_digits + "s", {"x"}, "%!(NOVERB)%!(EXTRA string=x)"},
      {"%" + many_digits + "." + many_digits + "x", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%00000000000000000000000000000000000000005d", {1}, "00001"},  // zeros are flags
      {"%.d|%.0d|%.s|", {0, 0, "x"}, "|||"},
      // A verb beyond ASCII is bad, even where its low byte reads as 'e'.
      {"%\u0165", {1.5}, "%!\u0165(float64=1.5)"},
  };
  for (const Case& c : cases) {
    // The longest format here has 83 characters, so the failure text is cut at 60.
    EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format.substr(0, 60);
  }
}

TEST(EscapeHTML, EscapesTheFiveCharacters) {
  // The entities written for the other characters must not be escaped again: < gives &lt;, not
  // &amp;lt;.
  EXPECT_EQ(EscapeHTML("<a href=\"x\">Tom & 'Jerry'</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace nabix::tmpl
