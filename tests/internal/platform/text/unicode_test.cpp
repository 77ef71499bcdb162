#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/text/text.h"

namespace nabix::text {
namespace {

constexpr const char* kFFFD = "\xEF\xBF\xBD";

TEST(Text, DecodeRuneFollowsGoValidity) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe6\x97\xa5", 0x65E5, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},      // a real U+FFFD
      {"\x80", kRuneError, 1},          // lone continuation byte
      {"\xc1\xbf", kRuneError, 1},      // overlong
      {"\xe0\x9f\xbf", kRuneError, 1},  // overlong 3-byte
      {"\xed\xa0\x80", kRuneError, 1},  // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe6\x97", kRuneError, 1},  // cut short
      {"\xe6\x97x", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.size, c.size) << c.in;
  }
}

TEST(Text, AppendRuneReplacesInvalidCodePoints) {
  struct Case {
    char32_t in;
    std::string want;
  };
  const Case cases[] = {
      {'a', "a"},      {0xE9, "\xc3\xa9"}, {0x65E5, "\xe6\x97\xa5"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, kFFFD}, {0x110000, kFFFD}};
  for (const auto& c : cases) {
    std::string out;
    AppendRune(out, c.in);
    EXPECT_EQ(out, c.want) << static_cast<uint32_t>(c.in);
  }
}

TEST(Text, RuneCountAndTruncation) {
  struct Case {
    std::string in;
    size_t count;
    size_t max;
    std::string truncated;
  };
  const Case cases[] = {
      {"héllo", 5, 2, "hé"},
      {"héllo", 5, 5, "héllo"},
      {"😀😀", 2, 1, "😀"},
      {"日本語", 3, 0, ""},
      {"ab\xff", 3, 3, "ab\xff"},  // short enough: unchanged bytes
      {"a\xff"
       "bc",
       4, 2, std::string("a") + kFFFD},  // cut: invalid byte as U+FFFD
      {"\xe6\x97", 2, 1, kFFFD},
      {"", 0, 3, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.count) << c.in;
    EXPECT_EQ(TruncateRunes(c.in, c.max), c.truncated) << c.in;
  }
  EXPECT_TRUE(ValidUTF8("héllo 😀"));
  EXPECT_FALSE(ValidUTF8("h\xc3"));
}

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {" \t\n x y \r\v\f", "x y"},
      {"\u00a0x\u0085", "x"},
      {"\u3000\u2003x\u205f\u1680\u202f", "x"},
      {"\u2028x\u2029", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"\ufeffx", "\ufeffx"},
      {"x\u180e", "x\u180e"},      // no longer white space since Unicode 6.3
      {"\xa0x\xa0", "\xa0x\xa0"},  // a lone byte 0xA0 is invalid UTF-8, not U+00A0
      {" \xe6\x97 ", "\xe6\x97"},
      {"  ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

TEST(Text, FieldsSplitsAtWhiteSpaceRuns) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {" a  b\u00a0c \n", {"a", "b", "c"}}, {"one", {"one"}}, {"\u3000", {}}, {"", {}},
      {"x\u200by z", {"x\u200by", "z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fields(c.in), c.want) << c.in;
  }
}

TEST(Text, ReplaceInvalidUTF8WritesOneReplacementPerByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"héllo 😀", "héllo 😀"},
      {"a\xff\xfe"
       "b",
       std::string("a") + kFFFD + kFFFD + "b"},
      {"\xe6\x97", std::string(kFFFD) + kFFFD},              // a cut character: each byte
      {"\xed\xa0\x80", std::string(kFFFD) + kFFFD + kFFFD},  // a surrogate
      {"\xc0\xaf", std::string(kFFFD) + kFFFD},              // an overlong "/"
      {"日\xff", std::string("日") + kFFFD},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceInvalidUTF8(c.in), c.want) << c.in;
  }
}

TEST(Text, CollapseASCIISpaceJoinsEachRunIntoOneBlank) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a \n\t b", "a b"},
      {"\ta \n b ", " a b "},
      {"\r\n\v\f", " "},
      {"a\u00a0\u00a0b", "a\u00a0\u00a0b"},  // only ASCII white space collapses
      {"a\u3000 b", "a\u3000 b"},
      {"日 \n本", "日 本"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CollapseASCIISpace(c.in), c.want) << c.in;
  }
}

TEST(Text, UnicodeClasses) {
  EXPECT_TRUE(IsLetter('a'));
  EXPECT_TRUE(IsLetter(0x65E5));   // 日
  EXPECT_TRUE(IsLetter(0x02B0));   // modifier letter
  EXPECT_FALSE(IsLetter(0x0301));  // combining mark
  EXPECT_FALSE(IsLetter('1'));
  EXPECT_TRUE(IsNumber(0x0661));  // Arabic-Indic one, Nd
  EXPECT_TRUE(IsNumber(0x2165));  // Roman numeral six, Nl
  EXPECT_TRUE(IsNumber(0x00BD));  // one half, No
  EXPECT_TRUE(IsDigit(0x0661));
  EXPECT_FALSE(IsDigit(0x2165));
  EXPECT_FALSE(IsNumber('-'));
  EXPECT_TRUE(IsSpace(0x85));
  EXPECT_FALSE(IsSpace(0x200B));
}

TEST(Text, SimpleCaseMapping) {
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"HeLLo 42", "hello 42", "HELLO 42"},
      {"ÀÉÎ àéî", "àéî àéî", "ÀÉÎ ÀÉÎ"},
      {"İ", "i", "İ"},  // no special casing
      {"ΣΑΣ", "σασ", "ΣΑΣ"},
      {"straße", "straße", "STRAßE"},
      {"ẞ", "ß", "ẞ"},
      {"ǆ ǅ", "ǆ ǆ", "Ǆ Ǆ"},
      {"ﬁ", "ﬁ", "ﬁ"},
      {"ÿ", "ÿ", "Ÿ"},
      {"A\xff", std::string("a") + kFFFD, std::string("A") + kFFFD},
      {std::string("A\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(Text, EqualFoldUsesSimpleFolding) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const Case cases[] = {
      {"POST.Published", "post.published", true},
      {"K", "\u212a", true},  // Kelvin sign
      {"s", "ſ", true},
      {"Σ", "ς", true},
      {"ǅ", "ǆ", true},
      {"ß", "ss", false},  // full folding is not applied
      {"i", "İ", false},
      {"a", "ab", false},
      {"", "", true},
      {"\xff", "\xfe", true},  // both read as U+FFFD
      {"post.created", "post.updated", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace nabix::text
