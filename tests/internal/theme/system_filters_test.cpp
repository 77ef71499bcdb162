// The system's six filters, in the library start-up builds, and the
// libraries themselves.
#include "internal/theme/system_filters.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unicode/uscript.h>

#include <random>

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/template/template.h"
#include "internal/platform/text/text.h"
#include "tests/internal/platform/template/testdata.h"

namespace nabix::theme {
namespace {

// The engine's names and its shared test fixtures (tmpl::testing).
using namespace nabix::tmpl;

// Named apart from ::testing::Test::Run, which a test body would find first.
std::string Rendered(std::string_view src, const Map& data,
                     std::shared_ptr<const FilterLibrary> filters = nullptr) {
  // A null library means the fixture's built-ins, not an absence of filters; only a direct call to
  // Compile passes a null library through to the engine.
  return testing::Run(src, data, std::move(filters));
}

// Built on the first call and shared by every later one, so the tables below run against one and
// the same library instance.
const std::shared_ptr<const FilterLibrary>& System() {
  static const std::shared_ptr<const FilterLibrary> library = SystemFilterLibrary();
  return library;
}

void RunTable(const std::vector<testing::Case>& cases, const Map& data) {
  // The unqualified name means the template engine's fixtures here: the using directive makes them
  // visible in nabix, which is searched before the global namespace that holds GoogleTest's
  // testing.
  testing::RunTable(cases, data, System());
}

// Every word is five bytes with its trailing blank, so Words(2) is "word word " and Words(700) is
// 3500 bytes. Zero or a negative n gives an empty string.
std::string Words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "word ";
  return s;
}

TEST(SystemFilters, CleanExcerpt) {
  std::string s140(140, 'a');
  // The literal of "bad" is split because a hex escape takes all hex digits that follow: \xFEcd
  // would be read as a single escape. s140 and s141 stand on either side of the default limit of
  // 140 characters.
  Map data{
      {"html", "<p>Hello <b>world</b></p>"},
      {"s140", s140},
      {"s141", s140 + "b"},
      {"md", "![alt](x.png)# Title\n## Sub\n###not a heading\ntext"},
      {"dots", "  a \u00B7 \u2022 \u00B7 b  "},
      {"entity", "Tom &amp; Jerry"},
      {"utf", "h\u00E9llo w\u00F6rld"},
      {"bad",
       "ab\xFF\xFE"
       "cd"},
      {"num", 12345},
      {"card", "<h2>Intro</h2><p>editor<br>feed</p>\n\n<p>one  two\t three</p>"},
      {"long", "<p>" + std::string(138, 'a') + "</p>\n<p>bc</p>"},
  };
  RunTable(
      {
          {"{{ html|clean_excerpt:5 }}", "Hello..."},
          {"{{ s140|clean_excerpt }}", s140},
          {"{{ s141|clean_excerpt }}", s140 + "..."},
          {"{{ s141|clean_excerpt:0 }}|{{ s141|clean_excerpt:-3 }}|{{ s141|clean_excerpt:\"x\" }}",
           s140 + "...|" + s140 + "...|" + s140 + "..."},
          {"{{ md|clean_excerpt }}", "Title Sub ###not a heading text"},
          {"{{ dots|clean_excerpt }}", "a \u00B7 b"},
          // Entities stay as they are (and are escaped again on output).
          {"{{ entity|clean_excerpt }}", "Tom &amp;amp; Jerry"},
          {"{{ utf|clean_excerpt:3 }}", "h\u00E9l..."},
          {"{{ bad|clean_excerpt:3 }}", "ab\uFFFD..."},
          {"{{ num|clean_excerpt:2 }}|[{{ missing|clean_excerpt }}]", "12...|[]"},
          // A removed tag leaves a blank; runs of white space are one blank,
          // also for the length.
          {"{{ card|clean_excerpt }}", "Intro editor feed one two three"},
          {"{{ long|clean_excerpt }}", std::string(138, 'a') + " b..."},
      },
      data);
}

// Each pattern on its own, without the others' characters.
TEST(SystemFilters, CleanExcerptRemovesEachPatternAlone) {
  // None of the three values holds the characters of another's pattern. A filter that skipped one
  // removal because a different pattern's characters were absent would leave markup in one of the
  // results.
  Map data{{"image", "see ![alt](x.png) here"}, {"heading", "## Sub\ntext"}, {"tag", "a<br>b"}};
  RunTable({{"{{ image|clean_excerpt }}|{{ heading|clean_excerpt }}|{{ tag|clean_excerpt }}",
             "see here|Sub text|a b"}},
           data);
}

TEST(SystemFilters, LongTextsAreRememberedPerTextAndParameter) {
  // Long texts' results are kept between calls: the same text with another
  // length, and another text of the same size, must not get a kept answer.
  const std::string a = "<p>" + std::string(3000, 'a') + "</p>";
  // Both texts are 3007 bytes long and share their first 1500 letters. Neither the size nor the
  // beginning tells them apart; only a limit such as 1502 reaches the part where they differ.
  const std::string b = "<p>" + std::string(1500, 'a') + std::string(1500, 'b') + "</p>";
  // The check on kept answers means something only while the sizes are equal, so a later change to
  // the texts has to keep this.
  ASSERT_EQ(a.size(), b.size());
  // The "x" follows a blank and is therefore word 702. At 300 words a minute, rounded up, both 700
  // and 702 words give 3 minutes.
  Map data{{"a", a}, {"b", b}, {"words", Words(700)}, {"more", Words(701) + "x"}};
  // The second round asks for everything again, so answers kept from the first round are compared
  // with the same expectations as fresh ones.
  for (int round = 0; round < 2; ++round) {
    RunTable(
        {
            {"{{ a|clean_excerpt:3 }}", "aaa..."},
            {"{{ a|clean_excerpt:4 }}", "aaaa..."},
            {"{{ b|clean_excerpt:1502 }}", std::string(1500, 'a') + "bb..."},
            {"{{ a|clean_excerpt:1502 }}", std::string(1502, 'a') + "..."},
            {"{{ words|word_count }}", "700"},
            {"{{ more|word_count }}", "702"},
            {"{{ more|reading_time }}", "3"},  // the same text again
            {"{{ words|reading_time }}", "3"},
        },
        data);
  }
}

// A text is found again by its storage: two texts of one owner, and a new
// text made where a freed one was, each get their own count.
TEST(SystemFilters, ATextFoundByItsStorageIsThatText) {
  struct Two {
    std::string a, b;
  };
  // Both strings live in one allocation with one reference count, and their sizes differ: 3500 and
  // 4000 bytes.
  auto two = std::make_shared<const Two>(Two{Words(700), Words(800)});
  // The aliasing constructor of shared_ptr shares the ownership of two but points at one member. A
  // lookup by owner alone would take b for a and answer 700 for both.
  Map both{{"a", Value::SharedText(std::shared_ptr<const std::string>(two, &two->a))},
           {"b", Value::SharedText(std::shared_ptr<const std::string>(two, &two->b))}};
  for (int round = 0; round < 2; ++round) {
    RunTable({{"{{ a|word_count }} {{ b|word_count }} {{ a|clean_excerpt:4 }}",
               "700 800 word..."}},
             both);
  }
  // The map and its string are freed at the end of each round, so the allocator may hand the same
  // address to the next text. An answer kept for the old text at that address would be one word
  // short.
  for (int words = 600; words < 606; ++words) {
    Map data{{"t", Value::SharedText(std::make_shared<const std::string>(Words(words)))}};
    RunTable({{"{{ t|word_count }}", std::to_string(words)}}, data);
  }
}

TEST(SystemFilters, WordCountAndReadingTime) {
  // Letters and digits form words and anything else ends them, so 3.14 and don't are two words
  // each. Han, kana and Hangul characters count one by one: "mixed" is two words and two
  // characters, which makes 4, and "kana" is 5 + 2 = 7.
  Map data{
      {"mixed", "Hello, world! \u4F60\u597D"},
      {"pi", "3.14"},
      {"dont", "don't"},
      {"tags", "<p>Hello</p><p>world</p>two<b>parts</b>"},
      {"nbsp", "a&nbsp;b&#160;c"},
      {"kana", "\u3053\u3093\u306B\u3061\u306F \u30AB\u30BF"},
      {"hangul", "\uD55C\uAD6D\uC5B4"},
      {"bad",
       "ab\xFF"
       "cd"},
      {"w300", Words(300)},
      {"w301", Words(301)},
      {"empty", ""},
  };
  // The reading time is the word count divided by 300 and rounded up, but at least 1: 300 words
  // give 1, 301 give 2, and an empty or missing text still gives 1.
  RunTable(
      {
          {"{{ mixed|word_count }} {{ pi|word_count }} {{ dont|word_count }}", "4 2 2"},
          {"{{ tags|word_count }} {{ nbsp|word_count }}", "4 3"},
          {"{{ kana|word_count }} {{ hangul|word_count }} {{ bad|word_count }}", "7 3 2"},
          {"{{ missing|word_count }} {{ empty|word_count }}", "0 0"},
          {"{{ empty|reading_time }} {{ w300|reading_time }} {{ w301|reading_time }} "
           "{{ missing|reading_time }}",
           "1 1 2 1"},
      },
      data);
}

// The word count as first written: tags blanked by a pattern, references
// decoded, then every code point classified. The one-pass count must agree.
int64_t ReferenceWordCount(std::string_view html) {
  // At least one character must stand between the brackets, so "<>" is plain text, and a "<" with
  // no ">" after it is no tag either.
  static const RE2 kTag(R"(<[^>]+>)");
  std::string s(html);
  RE2::GlobalReplace(&s, kTag, " ");
  // References are decoded after the tags are gone. The other way round, &lt;b&gt; would turn into
  // a tag and vanish, while here its "b" counts as a word.
  s = UnescapeHTML(s);
  // A code point whose script cannot be looked up is treated as not CJK and goes on to the letter
  // and digit test.
  auto cjk = [](char32_t r) {
    UErrorCode err = U_ZERO_ERROR;
    UScriptCode script = uscript_getScript(static_cast<UChar32>(r), &err);
    return !U_FAILURE(err) && (script == USCRIPT_HAN || script == USCRIPT_HIRAGANA ||
                               script == USCRIPT_KATAKANA || script == USCRIPT_HANGUL);
  };
  int64_t count = 0;
  bool in_word = false;
  // v points into s, so s must not change while the loop runs.
  std::string_view v = s;
  while (!v.empty()) {
    text::DecodedRune r = text::DecodeRune(v);
    v.remove_prefix(r.size);
    // This test comes first because these characters are letters too. Each counts alone and also
    // ends a running word, so "a中b" gives 3.
    if (cjk(r.rune)) {
      ++count;
      in_word = false;
    } else if (text::IsLetter(r.rune) || text::IsDigit(r.rune)) {
      // A word is counted at its first character; the rest of it only keeps in_word set.
      if (!in_word) ++count;
      in_word = true;
    } else {
      in_word = false;
    }
  }
  return count;
}

TEST(SystemFilters, WordCountAgreesWithTheReferenceOnACorpus) {
  // Beyond ordinary text, the entries put tags inside words, references and UTF-8 sequences. A tag
  // leaves a blank, so "wo<b>rd</b>s" is three words and "&am<b>p;" never becomes a reference. The
  // last entry puts malformed byte sequences inside the brackets, where the one-pass count has to
  // agree with RE2 on what is a tag.
  std::vector<std::string> corpus = {
      "",
      "plain words here",
      "wo<b>rd</b>s inside tags",
      "a<>b <> c",
      "x < y > z",
      "unclosed <tag and more",
      "&amp;&lt;b&gt;bold&lt;/b&gt;",
      "&ampx &notit; &#65;&#x42 &#0; &#xD800; &#x110000; &#128;",
      "&am<b>p; &lt<i>x</i> &#x4<b>1",
      "中文字符和English混合，日本語のテキスト、한국어 텍스트",
      "caf\u00e9 na\u00efve \u00c5ngstr\u00f6m \u0663\u0664 digits",
      "bad \xff\xfe utf8 \xe4\xb8 cut \xe4<b>\xb8\xad</b>",
      "\xe4\xb8&#xAD; \xc2&amp;",
      "<p>emoji \U0001F600 and \u200b zero width</p>",
      "&nbsp;&nbsp;&NotEqualTilde; &ThickSpace; &fjlig;",
      "a<b \xed\xa0\x80>c<d \xc0\xaf>e<f \xf4\x90\x80\x80>g<h \xe0\x80\xaf>i<j "
      "\xf0\x9f\x98\x80>k<l \xe4\xb8>m<n \xf5\x80\x80\x80>o<p \xf0\x80\x80\x80>q<r "
      "\xc1\xbf>s<t \x80>u",
  };
  // Random mixtures of the pieces above.
  std::mt19937 rng(7);
  // The pieces are fragments of tags, references and characters, down to single bytes of a UTF-8
  // sequence, so that joining them makes both complete and broken forms.
  std::vector<std::string> pieces = {"<",    ">",    "&", "amp;", "#",  "x4", "1;", "a", "中",
                                     "\xe4", "\xb8", " ", "<b>",  "lt", "é",  "9",  ";", "&#"};
  // The seed is fixed and the engine's sequence is set by the C++ standard, so every run tests the
  // same texts, each of 0 to 23 pieces.
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    int n = static_cast<int>(rng() % 24);
    for (int j = 0; j < n; ++j) s += pieces[rng() % pieces.size()];
    corpus.push_back(s);
  }
  std::string big;
  // Goes round entries 0 to 14 of the corpus until the text has at least 70000 bytes.
  for (size_t i = 1; big.size() < 70000; ++i) big += corpus[i % 15];
  corpus.push_back(big);
  for (const auto& text : corpus) {
    EXPECT_EQ(CountMixedWords(text), ReferenceWordCount(text)) << text;
    EXPECT_EQ(CountMixedWords(text), ReferenceWordCount(text)) << "again: " << text;
  }
  // The memo never answers for a different text of the same length.
  std::string other = big;
  // One byte just past the middle changes, to "<" if it was "a" and to "a" otherwise, so the new
  // text always differs from big while its size stays the same.
  other[other.size() / 2 + 1] = other[other.size() / 2 + 1] == 'a' ? '<' : 'a';
  EXPECT_EQ(CountMixedWords(other), ReferenceWordCount(other));
}

TEST(SystemFilters, Date) {
  // The offset is in seconds east of UTC: 7200, printed as +02:00.
  const timefmt::Zone* plus2 = timefmt::FixedZone("", 2 * 3600);
  Map data{
      {"t", timefmt::Date(2024, 3, 5, 8, 9, 10, 0, plus2)},
      {"rfc", "2024-03-05T10:20:30.5+02:00"},
      {"plain", "2024-03-05 10:20:30"},
      {"bad", "5 March 2024"},
      {"badrange", "2024-13-05 10:20:30"},
      {"num", 42},
      {"flt", 1.5},
      {"flag", true},
  };
  // Layouts are written as the reference time 2006-01-02 15:04:05. "Y-m-d" holds none of its
  // elements and comes back as it is; an empty layout means the default one. A text without a zone
  // is read as UTC, and a text that is no date, or has month 13, is returned unchanged.
  RunTable(
      {
          {"{{ t|date }} {{ t|date:\"2006\" }} {{ t|date:\"\" }}", "2024-03-05 2024 2024-03-05"},
          {"{{ t|date:\"2006-01-02 15:04 -07:00\" }}", "2024-03-05 08:09 +02:00"},
          {"{{ rfc|date:\"15:04:05.000 Z07:00\" }}", "10:20:30.500 +02:00"},
          {"{{ plain|date:\"Jan 2, 2006 15:04 MST\" }}", "Mar 5, 2024 10:20 UTC"},
          {"{{ bad|date }}|{{ badrange|date }}", "5 March 2024|2024-13-05 10:20:30"},
          {"{{ num|date }} {{ flt|date }} {{ flag|date }} [{{ missing|date }}]", "42 1.5 true []"},
          {"{{ t|date:\"Y-m-d\" }}", "Y-m-d"},
      },
      data);
}

TEST(SystemFilters, FormatBytes) {
  // The value of "huge" is 1024 to the fifth power, one step past the largest unit, so it stays in
  // TB as 1024.0.
  Map data{
      {"kb", 1536},   {"mb", 1048576}, {"neg", -5}, {"text", "2048"}, {"huge", 1125899906842624.0},
      {"flt", 512.4}, {"junk", "x"}};
  // Each step divides by 1024: 1536 becomes 1.5 KB, while 1023 is still in bytes. Bytes have no
  // decimals, so 512.4 gives 512 B. Negative, missing and non-numeric values all give 0 B.
  RunTable(
      {
          {"{{ 512|format_bytes }} {{ kb|format_bytes }} {{ mb|format_bytes }}",
           "512 B 1.5 KB 1.0 MB"},
          {"{{ neg|format_bytes }} {{ missing|format_bytes }} {{ junk|format_bytes }}",
           "0 B 0 B 0 B"},
          {"{{ text|format_bytes }} {{ huge|format_bytes }} {{ flt|format_bytes }}",
           "2.0 KB 1024.0 TB 512 B"},
          {"{{ 1023|format_bytes }} {{ 1024|format_bytes }}", "1023 B 1.0 KB"},
      },
      data);
}

TEST(SystemFilters, JSONEncode) {
  Map data = testing::TestData();
  data["script"] = "</script><b>&\u2028";
  data["times"] = List{timefmt::Date(2024, 3, 5, 8, 9, 10, 500000000, timefmt::UTCZone())};
  // The last number is above 2^53, where a double no longer holds every integer, so a path through
  // double would change its final digit. The whole double 3.0 is written without a fraction.
  data["nums"] = List{3.0, 1e21, 1e-7, int64_t{12345678901234567}};
  RunTable(
      {
          {"{{ missing|json_encode }} {{ name|json_encode }}", "null \"World\""},
          {"{{ script|json_encode }}", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\\u2028\""},
          {"{{ post|json_encode }}", "{\"id\":1,\"title\":\"Hello \\u0026 Bye\"}"},
          {"{{ map|json_encode }} {{ words|json_encode }}",
           "{\"a\":1,\"b\":2} [\"a\",\"b\",\"c\"]"},
          {"{{ times|json_encode }}", "[\"2024-03-05T08:09:10.5Z\"]"},
          {"{{ nums|json_encode }}", "[3,1e+21,1e-7,12345678901234567]"},
          {"{{ fn|json_encode }} {{ flag|json_encode }}", "null true"},
      },
      data);
}

TEST(FilterLibraries, EachTemplateSeesOnlyItsOwnLibrary) {
  Map data{{"list", List{1, 2}}, {"text", "<p>a b</p>"}};
  FilterLibrary shout = FilterLibrary::Builtins();
  // Replace takes a name that is already there and Add one that is not; both return an error that
  // is false on success.
  ASSERT_FALSE(shout.Replace("upper", [](const Value& in, const Value*) {
    return Value(text::ToUpper(in.ToText()) + "!");
  }));
  ASSERT_FALSE(shout.Add(
      "twice", [](const Value& in, const Value*) { return Value(in.ToText() + in.ToText()); }));
  // The finished library is moved into a shared const object, so it can no longer change once
  // templates are compiled against it.
  auto shouting = std::make_shared<const FilterLibrary>(std::move(shout));

  // Compiled side by side in one process, none sees another's filters.
  EXPECT_EQ(Rendered("{{ \"a\"|upper }}{{ \"b\"|twice }}", data, shouting), "A!bb");
  EXPECT_EQ(Rendered("{{ \"a\"|upper }}", data, System()), "A");
  EXPECT_EQ(Rendered("{{ \"a\"|upper }}", data), "A");
  EXPECT_EQ(Rendered("{{ \"b\"|twice }}", data, System()),
            "ERR: [Error (where: parser) | Line 1 Col 8 near 'twice'] Filter 'twice' does not "
            "exist");
  EXPECT_EQ(Rendered("{{ text|word_count }}", data),
            "ERR: [Error (where: parser) | Line 1 Col 9 near 'word_count'] Filter 'word_count' "
            "does not exist");
  EXPECT_EQ(Rendered("{{ text|word_count }}", data, System()), "2");
  // The system's date writes what it cannot read as a date in its %v form.
  EXPECT_EQ(Rendered("{{ list|date }}", data), "[1, 2]");
  EXPECT_EQ(Rendered("{{ list|date }}", data, System()), "[1 2]");
  EXPECT_EQ(Rendered("{{ \"x\"|upper }}", data, nullptr), "X");  // the test helper's built-ins

  // Called directly, Compile takes the null library as it is, so even a built-in name is unknown.
  auto none = Compile("{{ \"a\"|upper }}", nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("Filter 'upper' does not exist"), std::string::npos);
}

TEST(FilterLibraries, AddSystemFiltersIsAllOrNothing) {
  FilterLibrary library = FilterLibrary::Builtins();
  // A name that the system's set also needs is taken beforehand, so adding the set must fail.
  ASSERT_FALSE(library.Add("reading_time", [](const Value&, const Value*) { return Value(7); }));
  EXPECT_EQ(AddSystemFilters(library).message(), "filter 'reading_time' already exists");
  EXPECT_FALSE(library.Has("clean_excerpt"));
  // The filter that was there first is still in place and still answers 7.
  EXPECT_EQ((*library.Find("reading_time"))(Value("x"), nullptr, true).ToInteger(), 7);

  FilterLibrary empty;
  // The date filter replaces a built-in one, so a library without the built-ins is refused too,
  // and nothing of the set stays behind in it.
  EXPECT_EQ(AddSystemFilters(empty).message(), "filter 'date' does not exist");
  EXPECT_FALSE(empty.Has("json_encode"));

  FilterLibrary fresh = FilterLibrary::Builtins();
  ASSERT_FALSE(AddSystemFilters(fresh));
  for (const char* name : {"clean_excerpt", "date", "format_bytes", "word_count", "reading_time",
                           "json_encode", "upper"}) {
    EXPECT_TRUE(fresh.Has(name)) << name;
  }
  // Adding the set a second time fails on a name that the first call brought in.
  EXPECT_EQ(AddSystemFilters(fresh).message(), "filter 'clean_excerpt' already exists");
}

}  // namespace
}  // namespace nabix::theme
