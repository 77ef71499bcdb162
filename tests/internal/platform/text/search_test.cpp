/*
 * Checks Index against hand-written positions, then against std::string_view::find over many
 * needle lengths, text lengths and offsets.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/platform/text/text.h"

namespace nabix::text {
namespace {

TEST(TextIndex, FindsTheFirstOccurrence) {
  struct Case {
    std::string_view s, needle;
    size_t want;
  } cases[] = {
      {"", "", 0},
      {"abc", "", 0},
      {"", "a", std::string_view::npos},
      {"ab", "abc", std::string_view::npos},
      {"<p>no picture here</p>", "<img", std::string_view::npos},
      {"<img src=a><img src=b>", "<img", 0},
      {"<im <img", "<img", 4},
      {"aaaaaaaaaaaaaaaaaaaaab", "aab", 19},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx<imgxxxx", "<img", 32},
      {"<IMG src=a>", "<img", std::string_view::npos},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Index(c.s, c.needle), c.want) << "'" << c.s << "' '" << c.needle << "'";
  }
}

// Every needle length and position across the 16-byte steps, with decoys
// that share the needle's first and last bytes but not its middle.
TEST(TextIndex, AgreesWithAPlainSearchAcrossBlockEdges) {
  // With n = 3, length 8 and offset 5, decoys "a#c" go in at 0 and 4, then the needle overwrites
  // part of the second: "a#c.aabc", found at 5.
  for (size_t n = 1; n <= 20; ++n) {
    std::string needle;
    for (size_t k = 0; k < n; ++k) needle += static_cast<char>('a' + k % 26);
    std::string decoy = needle;
    // A needle shorter than three bytes has no middle to change, so those lengths run without
    // decoys.
    if (n >= 3) decoy[n / 2] = '#';
    for (size_t len = 0; len <= 70; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        std::string s(len, '.');
        for (size_t d = 0; n >= 3 && d + n <= len; d += n + 1) s.replace(d, n, decoy);
        // The needle is written last so that no decoy can damage it. Where it does not fit, the
        // text must give npos.
        if (at + n <= len) s.replace(at, n, needle);
        ASSERT_EQ(Index(s, needle), std::string_view(s).find(needle))
            << "needle length " << n << ", text '" << s << "'";
      }
    }
  }
}

}  // namespace
}  // namespace nabix::text
