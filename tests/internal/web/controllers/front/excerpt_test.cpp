/*
 * Runs ExtractPlainTextExcerpt over post HTML and compares the plain text it gives. The first test
 * walks a table of small inputs and names the row on a mismatch; the second builds long inputs, so
 * that tags and references fall at many offsets. The limit counts runes, not bytes, and zero means
 * no limit; "..." is added when text was cut off.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/web/controllers/front/seo.h"

namespace nabix::front {
namespace {

TEST(PlainTextExcerpt, TagsEntitiesSpacesAndTheLimit) {
  struct Case {
    const char* name;
    std::string html;
    // A limit in runes: "你好abcdef" with 4 keeps two wide and two narrow runes, eight bytes before
    // the dots.
    int n;
    std::string want;
  };
  const Case cases[] = {
      {"blank", " \n\t ", 155, ""},
      {"only tags", "<p> </p><br/>", 155, ""},
      {"tags become spaces", "<p>Hello</p><p>world</p>", 155, "Hello world"},
      {"runs of space collapse", "<h1>\n  Title\t</h1>\n\n<p>a  b</p>", 155, "Title a b"},
      {"entities after tags", "<p>a &amp; b &lt;c&gt;</p>", 155, "a & b <c>"},
      {"no-break space is a space",
       "a&nbsp;&nbsp;b\xe3\x80\x80"
       "c",
       155, "a b c"},
      {"exactly the limit", "abcdef", 6, "abcdef"},
      {"cut inside a word", "abcdefgh", 6, "abcdef..."},
      {"cut after a word drops the space", "abcdef ghi", 7, "abcdef..."},
      {"cut at a space between words", "abc   def", 3, "abc..."},
      {"cut counts runes", "<p>你好，世界</p>", 2, "你好..."},
      {"cut inside letters after wider runes", "你好abcdef", 4, "你好ab..."},
      {"cut on a wide rune after letters", "ab你好cd", 3, "ab你..."},
      {"a control byte is a letter", "a\x01b c", 155, "a\x01b c"},
      {"no limit", "<p>a</p> <p>b</p>", 0, "a b"},
      {"a tag may hold a <", "a<<b>c", 155, "a c"},
      {"<> is no tag", "a<>b", 155, "a<>b"},
      {"an open tag without > stays", "a <b c", 155, "a <b c"},
      {"a lone < at the end stays", "a<", 155, "a<"},
      {"a tag across lines", "a<p\nclass=x>b", 155, "a b"},
      {"a reference split by nothing but a tag", "&am<i>p;", 155, "&am p;"},
      {"invalid bytes are kept", "a\xff b", 155, "a\xff b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractPlainTextExcerpt(c.html, c.n), c.want) << c.name;
  }
}

TEST(PlainTextExcerpt, ALongPostGivesTheFirstRunes) {
  std::string html;
  for (int i = 0; html.size() < 70'000; ++i) {
    html += "<p>word" + std::to_string(i) + " <b>bold</b>&amp;\n</p>";
  }
  std::string got = ExtractPlainTextExcerpt(html, 30);
  // Thirty runes reach to the end of the third "word", just before its digit 2; the rest of the
  // 70,000 bytes shows only as the dots.
  EXPECT_EQ(got, "word0 bold & word1 bold & word...");

  // Text longer than one piece between tags, with references near the cuts.
  std::string words;
  for (int i = 0; i < 400; ++i) words += "x&amp;y ";
  std::string want;
  for (int i = 0; i < 400; ++i) want += (i ? " " : "") + std::string("x&y");
  EXPECT_EQ(ExtractPlainTextExcerpt("<p>" + words + "</p>", 0), want);
  // The 1000th rune is a space, which the cut drops.
  EXPECT_EQ(ExtractPlainTextExcerpt("<p>" + words + "</p>", 1000), want.substr(0, 999) + "...");
  // A word and its space make four runes, so rune 1000 is the space after the 250th word and rune
  // 1001 is the x of the next.
  EXPECT_EQ(ExtractPlainTextExcerpt("<p>" + words + "</p>", 1001), want.substr(0, 1001) + "...");
}

}  // namespace
}  // namespace nabix::front
