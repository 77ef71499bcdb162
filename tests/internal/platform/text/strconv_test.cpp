/*
 * Checks number parsing, float formatting, quoting and unpadded base64 against tables of fixed
 * results.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "internal/platform/text/text.h"

namespace nabix::text {
namespace {

TEST(Text, AtoiFollowsGo) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  // Values out of range give nullopt and are not clamped. The lowest int64_t has a magnitude one
  // above the highest, so parsing a positive int64_t first and then negating it would lose
  // "-9223372036854775808".
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // Arabic-Indic digit one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Atoi(c.in), c.want) << c.in;
  }
}

TEST(Text, ParseBoolAcceptsExactlyGoSet) {
  // Comparing the optional itself with true or false also fails when nothing was parsed.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f), false) << f;
  }
  for (const char* bad : {"", "yes", "no", "TRue", " true", "true ", "2", "on"}) {
    EXPECT_EQ(ParseBool(bad), std::nullopt) << bad;
  }
}

TEST(Text, FormatFloatMatchesStrconv) {
  struct Case {
    double in;
    char fmt;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The 'g' rows switch to an exponent below 1e-4 and from 1e6 on: 999999 stays plain and 1e6
  // becomes "1e+06". Digits are the fewest that read back as the same double, so 'f' prints
  // 12345678901234567890 as 17 digits padded with zeros.
  const Case cases[] = {
      // 'g', which is also the %v form
      {1e6, 'g', "1e+06"},
      {999999, 'g', "999999"},
      {123456, 'g', "123456"},
      {1234567, 'g', "1.234567e+06"},
      {0.0001, 'g', "0.0001"},
      {0.00001, 'g', "1e-05"},
      {0.000123, 'g', "0.000123"},
      {1.5, 'g', "1.5"},
      {50, 'g', "50"},
      {0, 'g', "0"},
      {-0.0, 'g', "-0"},
      {-2.5e-5, 'g', "-2.5e-05"},
      {1e21, 'g', "1e+21"},
      {1e100, 'g', "1e+100"},
      {5e-324, 'g', "5e-324"},
      {0.1 + 0.2, 'g', "0.30000000000000004"},
      {1.7976931348623157e308, 'g', "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), 'g', "NaN"},
      {inf, 'g', "+Inf"},
      {-inf, 'f', "-Inf"},
      // 'f'
      {1e21, 'f', "1000000000000000000000"},
      {1.5e-7, 'f', "0.00000015"},
      {12345678901234567890.0, 'f', "12345678901234567000"},
      {0, 'f', "0"},
      {-1.25, 'f', "-1.25"},
      // 'e'
      {1500000, 'e', "1.5e+06"},
      {0, 'e', "0e+00"},
      {1, 'e', "1e+00"},
      {1e-100, 'e', "1e-100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.in, c.fmt), c.want) << c.want;
  }
  EXPECT_EQ(FormatFloatValue(1e6), "1e+06");
  EXPECT_EQ(FormatFloatValue(3), "3");
}

TEST(Text, QuoteMatchesStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A byte that is not valid UTF-8 is written as \xff, but a properly encoded U+FFFD stays as it
  // is, so the decoder's replacement character alone cannot mark bad input. The control character
  // row needs its explicit length because it contains a NUL.
  const Case cases[] = {
      {"abc", R"("abc")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {std::string("\a\b\f\n\r\t\v\0\x1b\x7f", 10), R"("\a\b\f\n\r\t\v\x00\x1b\x7f")"},
      {"é😀 ok", "\"é😀 ok\""},
      {"\u00a0", R"("\u00a0")"},  // white space other than " " is escaped
      {"\u200b", R"("\u200b")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\u2028", R"("\u2028")"},
      {"\xff", R"("\xff")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(Text, Base64URLEncodeIsUnpaddedAndURLSafe) {
  // The bytes fb ff split into the six-bit values 62, 63 and 60, which give "-", "_" and "8"; the
  // standard alphabet would give "+/8=" with padding.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"\xfb\xff", "-_8"},
      {R"({"alg":"RS256","typ":"JWT"})", "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64URLEncode(in), want) << in;
}

}  // namespace
}  // namespace nabix::text
