/*
 * Extends a filter library with excerpts, byte sizes, word counts, reading time and JSON output,
 * and replaces its `date`. Word count and reading time share CountMixedWords, so they agree on
 * what a word is. Registration works on a copy of the library and assigns it back once each step
 * has succeeded, so a failed call leaves the caller's filters as they were.
 */
#include "internal/platform/template/system_filters.h"

#include <re2/re2.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <iterator>

#include "internal/platform/json/json.h"
#include "internal/platform/template/template.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::tmpl {

namespace {

// The text with each invalid UTF-8 byte as U+FFFD: "a\xFFb" becomes "a\uFFFDb".
std::string ValidText(std::string s) {
  if (text::ValidUTF8(s)) return s;
  std::string out;
  std::string_view v = s;
  while (!v.empty()) {
    text::DecodedRune r = text::DecodeRune(v);
    text::AppendRune(out, r.rune);
    v.remove_prefix(r.size);
  }
  return out;
}

const RE2& ImagePattern() {
  // Built on first use and not destroyed at exit, so a thread still rendering then keeps a valid
  // pattern. `.` stops at a newline, so an image split over lines stays.
  static const RE2* re = new RE2(R"(!\[.*?\]\(.*?\))");
  return *re;
}
const RE2& HeadingPattern() {
  static const RE2* re = new RE2(R"((?m)^#{1,6}\s+)");
  return *re;
}
const RE2& TagPattern() {
  static const RE2* re = new RE2(R"(<[^>]+>)");
  return *re;
}

bool IsCJK(char32_t r) {
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode script = uscript_getScript(static_cast<UChar32>(r), &err);
  if (U_FAILURE(err)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
         script == USCRIPT_HANGUL;
}

std::string CleanExcerpt(const Value& in, const Value* param) {
  // RE2 reads its text as UTF-8 by default, so bad bytes are replaced before the patterns run.
  std::string s = ValidText(in.ToText());
  RE2::GlobalReplace(&s, ImagePattern(), "");
  RE2::GlobalReplace(&s, HeadingPattern(), "");
  RE2::GlobalReplace(&s, TagPattern(), "");
  size_t at;
  // Each pass searches from the start again, so chains shrink fully: "· • · • ·" becomes "· • ·",
  // then "·".
  static constexpr std::string_view kDots = "\u00B7 \u2022 \u00B7";
  while ((at = s.find(kDots)) != std::string::npos) s.replace(at, kDots.size(), "\u00B7");
  s = text::TrimSpace(s);
  int64_t length = 140;
  // A parameter that is 0, negative or not a number keeps the 140.
  if (param) {
    int64_t n = param->ToInteger();
    if (n > 0) length = n;
  }
  // Counted in runes, not bytes; the three dots come on top of the length.
  if (text::RuneCount(s) > static_cast<uint64_t>(length)) {
    return text::TruncateRunes(s, static_cast<size_t>(length)) + "...";
  }
  return s;
}

std::string FormatBytes(const Value& in) {
  double n;
  if (in.is_number()) {
    n = in.ToFloat();
  } else {
    n = static_cast<double>(in.ToInteger());
  }
  if (!(n > 0)) n = 0;  // negatives and NaN count as 0
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  size_t unit = 0;
  // 1536 becomes "1.5 KB". The second test stops at the last unit, so 2048 TB prints as "2048.0
  // TB".
  while (n >= 1024 && unit + 1 < std::size(kUnits)) {
    n /= 1024;
    ++unit;
  }
  if (unit == 0) return Sprintf("%.0f B", std::vector<Value>{Value(n)});
  return Sprintf("%.1f %s", std::vector<Value>{Value(n), Value(kUnits[unit])});
}

Value DateFilter(const Value& in, const Value* param) {
  if (in.is_none()) return Value("");
  std::string layout = param ? param->ToText() : "";
  if (layout.empty()) layout = "2006-01-02";
  if (in.kind() == Kind::kTime) return Value(timefmt::Format(in.as_time(), layout));
  if (in.is_text()) {
    auto t = timefmt::ParseDateFilterInput(in.as_text());
    // Text that does not parse as a date comes back unchanged.
    if (!t.ok()) return in;
    return Value(timefmt::Format(*t, layout));
  }
  return Value(Sprintf("%v", std::vector<Value>{in}));
}

}  // namespace

// Counts each CJK character as a word and each unbroken run of other letters and digits as one:
// "Hello 世界 42" gives 1 + 2 + 1 = 4.
int64_t CountMixedWords(std::string_view html) {
  std::string s(html);
  // A space, not nothing, so that "<p>a</p><p>b</p>" stays two words. Entities are decoded
  // afterwards, so an escaped "&lt;b&gt;" counts as text and is not removed as a tag.
  RE2::GlobalReplace(&s, TagPattern(), " ");
  s = UnescapeHTML(s);
  int64_t count = 0;
  bool in_word = false;
  std::string_view v = s;
  while (!v.empty()) {
    text::DecodedRune r = text::DecodeRune(v);
    v.remove_prefix(r.size);
    if (IsCJK(r.rune)) {
      ++count;
      in_word = false;
    } else if (text::IsLetter(r.rune) || text::IsDigit(r.rune)) {
      if (!in_word) ++count;
      in_word = true;
    } else {
      in_word = false;
    }
  }
  return count;
}

Error AddSystemFilters(FilterLibrary& library) {
  struct Entry {
    const char* name;
    Filter filter;
  };
  Entry added[] = {
      {"clean_excerpt",
       [](const Value& in, const Value* p) {
         return in.is_none() ? Value("") : Value(CleanExcerpt(in, p));
       }},
      {"format_bytes",
       [](const Value& in, const Value*) {
         return in.is_none() ? Value("0 B") : Value(FormatBytes(in));
       }},
      {"word_count",
       [](const Value& in, const Value*) {
         return in.is_none() ? Value(int64_t{0}) : Value(CountMixedWords(in.ToText()));
       }},
      {"reading_time",
       [](const Value& in, const Value*) {
         if (in.is_none()) return Value(int64_t{1});
         // Rounds up at 300 words a minute, with a minimum of 1: 300 words give 1, 301 give 2.
         return Value(std::max<int64_t>(1, (CountMixedWords(in.ToText()) + 299) / 300));
       }},
      {"json_encode",
       [](const Value& in, const Value*) {
         if (in.is_none()) return Value::Safe("null");
         auto doc = ToJSON(in);
         // A value JSON cannot hold, such as NaN, prints null, so the output is still valid JSON.
         if (!doc.ok()) return Value::Safe("null");
         return Value::Safe(json::MarshalOrdered(*doc));
       }},
  };
  FilterLibrary extended = library;
  for (Entry& e : added) {
    if (Error err = extended.Add(e.name, std::move(e.filter))) return err;
  }
  if (Error err = extended.Replace("date", DateFilter)) return err;
  library = std::move(extended);
  return Error();
}

std::shared_ptr<const FilterLibrary> SystemFilterLibrary() {
  FilterLibrary library = FilterLibrary::Builtins();
  // The built-ins have `date` and none of the new names, so this cannot fail.
  (void)AddSystemFilters(library);
  return std::make_shared<const FilterLibrary>(std::move(library));
}

}  // namespace nabix::tmpl
