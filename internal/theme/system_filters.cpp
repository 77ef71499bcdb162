#include "internal/theme/system_filters.h"

#include <re2/re2.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "internal/platform/json/json.h"
#include "internal/platform/template/template.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::theme {

using tmpl::Filter;
using tmpl::FilterLibrary;
using tmpl::Kind;
using tmpl::Value;

namespace {

const RE2& ImagePattern() {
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

// clean_excerpt's length: the parameter when positive, else 140.
int64_t ExcerptLength(const Value* param) {
  if (param) {
    int64_t n = param->ToInteger();
    if (n > 0) return n;
  }
  return 140;
}

std::string CleanExcerpt(std::string text, const Value* param) {
  std::string s = text::ReplaceInvalidUTF8(std::move(text));
  // Each pattern needs a character of its own to match: a plain excerpt
  // skips the scans (and RE2's shared cache lock) of those it lacks.
  if (s.find("![") != std::string::npos) RE2::GlobalReplace(&s, ImagePattern(), "");
  if (s.find('#') != std::string::npos) RE2::GlobalReplace(&s, HeadingPattern(), "");
  // A removed tag leaves a blank, so the words on either side of "<br>" or
  // "</p><p>" stay apart; each run of white space then becomes one blank.
  if (s.find('<') != std::string::npos) RE2::GlobalReplace(&s, TagPattern(), " ");
  s = text::CollapseASCIISpace(s);
  size_t at;
  static constexpr std::string_view kDots = "\u00B7 \u2022 \u00B7";
  while ((at = s.find(kDots)) != std::string::npos) s.replace(at, kDots.size(), "\u00B7");
  s = text::TrimSpace(s);
  const int64_t length = ExcerptLength(param);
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
  while (n >= 1024 && unit + 1 < std::size(kUnits)) {
    n /= 1024;
    ++unit;
  }
  if (unit == 0) return tmpl::Sprintf("%.0f B", std::vector<Value>{Value(n)});
  return tmpl::Sprintf("%.1f %s", std::vector<Value>{Value(n), Value(kUnits[unit])});
}

Value DateFilter(const Value& in, const Value* param) {
  if (in.is_none()) return Value("");
  std::string layout = param ? param->ToText() : "";
  if (layout.empty()) layout = "2006-01-02";
  if (in.kind() == Kind::kTime) return Value(timefmt::Format(in.as_time(), layout));
  if (in.is_text()) {
    auto t = timefmt::ParseDateFilterInput(in.as_text());
    if (!t.ok()) return in;
    return Value(timefmt::Format(*t, layout));
  }
  return Value(tmpl::Sprintf("%v", std::vector<Value>{in}));
}

}  // namespace

namespace {

// One pass: tags ("<" up to the next ">", at least one byte between) count
// as blanks, references are decoded where they stand, ASCII is classified
// without ICU. The same count as blanking the tags, then decoding, then
// classifying every code point.
// True when `s` is text the tag pattern's "[^>]" reads: each byte below
// 0x80, or a lead byte C2-DF, E0-EF or F0-F4 with one, two or three
// continuation bytes (the pattern checks the byte forms only, so "\xe0\x80
// \x80" passes and "\xc0\xaf" does not). A tag holding anything else is no
// tag.
bool PatternText(std::string_view s) {
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

int64_t CountWordsOnce(std::string_view html) {
  int64_t count = 0;
  bool in_word = false;
  auto rune = [&](char32_t r) {
    if (r < 0x80) {
      bool word = (r | 0x20) - 'a' < 26 || r - '0' < 10;
      if (word && !in_word) ++count;
      in_word = word;
    } else if (IsCJK(r)) {
      ++count;
      in_word = false;
    } else if (text::IsLetter(r) || text::IsDigit(r)) {
      if (!in_word) ++count;
      in_word = true;
    } else {
      in_word = false;
    }
  };
  std::string decoded;
  const size_t n = html.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(html[i]);
    if (c == '<') {
      size_t close = html.find('>', i + 1);
      if (close != std::string_view::npos && close > i + 1 &&
          PatternText(html.substr(i + 1, close - i - 1))) {
        in_word = false;
        i = close + 1;
        continue;
      }
    } else if (c == '&') {
      // A reference ends at the next "<" either way: the blank a tag
      // becomes stops it as "<" does.
      size_t stop = html.find('<', i + 1);
      std::string_view rest = html.substr(i, stop == std::string_view::npos ? n - i : stop - i);
      decoded.clear();
      if (size_t used = tmpl::DecodeReference(rest, decoded)) {
        std::string_view v = decoded;
        while (!v.empty()) {
          text::DecodedRune r = text::DecodeRune(v);
          v.remove_prefix(r.size);
          rune(r.rune);
        }
        i += used;
        continue;
      }
    }
    if (c < 0x80) {
      rune(c);
      ++i;
      continue;
    }
    text::DecodedRune r = text::DecodeRune(html.substr(i, std::min<size_t>(4, n - i)));
    rune(r.rune);
    i += r.size;
  }
  return count;
}

// The results of a filter for the last few long texts, per thread: a list
// view renders the same twenty bodies again and again, and word_count and
// reading_time read one body twice. A kept text is found by a sampled key,
// its size and the filter's parameter, then compared whole; or, given the
// storage that holds it (a value's text), as that very storage, uncompared:
// a text kept between requests comes back in the same storage. Texts too
// short to be worth it are not kept, and the kept texts of one memo stay
// under kMaxBytes together.
template <typename R>
class ResultMemo {
 public:
  static constexpr size_t kEntries = 32;
  static constexpr size_t kMinBytes = 2048;
  static constexpr size_t kMaxBytes = 512 << 10;

  // `storage`, when not null, holds `text`.
  template <typename Compute>
  R Get(std::string_view text, int64_t param, Compute compute,
        const std::shared_ptr<const std::string>& storage = nullptr) {
    if (text.size() < kMinBytes || text.size() > kMaxBytes) return compute();
    if (storage != nullptr) {
      // The entry's weak reference keeps the owner's control block, so no
      // other owner can take its place: same owner and address, same text.
      for (const Entry& e : entries_) {
        if (e.source == storage.get() && e.param == param && !e.owner.owner_before(storage) &&
            !storage.owner_before(e.owner)) {
          return e.result;
        }
      }
    }
    const uint64_t key = Key(text);
    for (const Entry& e : entries_) {
      if (e.key == key && e.param == param && e.text == text) return e.result;
    }
    R result = compute();
    while (bytes_ + text.size() > kMaxBytes || !entries_[next_].text.empty()) {
      Entry& old = entries_[next_];
      if (old.text.empty()) {
        next_ = (next_ + 1) % kEntries;
        continue;
      }
      bytes_ -= old.text.size();
      old = Entry{};
    }
    entries_[next_] = Entry{key, param, std::string(text), result, storage.get(), storage};
    bytes_ += text.size();
    next_ = (next_ + 1) % kEntries;
    return result;
  }

 private:
  struct Entry {
    uint64_t key = 0;
    int64_t param = 0;
    std::string text;  // empty: a free slot
    R result{};
    const std::string* source = nullptr;  // the storage the text came in, if known
    std::weak_ptr<const std::string> owner;
  };

  static uint64_t Key(std::string_view s) {
    uint64_t h = 1469598103934665603ull ^ s.size();
    const size_t step = std::max<size_t>(1, s.size() / 64);
    for (size_t i = 0; i < s.size(); i += step) {
      h = (h ^ static_cast<unsigned char>(s[i])) * 1099511628211ull;
    }
    return h;
  }

  Entry entries_[kEntries];
  size_t next_ = 0;
  size_t bytes_ = 0;
};

}  // namespace

namespace {

int64_t CountMixedWordsIn(std::string_view html,
                          const std::shared_ptr<const std::string>& storage) {
  thread_local ResultMemo<int64_t> memo;
  return memo.Get(
      html, 0, [html] { return CountWordsOnce(html); }, storage);
}

}  // namespace

int64_t CountMixedWords(std::string_view html) { return CountMixedWordsIn(html, nullptr); }

namespace {

// A view often counts one body twice (words, then reading time): the second
// count of the very same text storage skips even the memo's comparison.
int64_t CountWordsOf(const Value& in) {
  if (!in.is_text()) return CountMixedWords(std::string_view(in.ToText()));
  struct Last {
    std::weak_ptr<const std::string> text;
    int64_t words = 0;
  };
  thread_local Last last;
  std::shared_ptr<const std::string> text = in.text_storage();
  if (text != nullptr && last.text.lock() == text) return last.words;
  const int64_t words = CountMixedWordsIn(std::string_view(in.as_text()), text);
  last = {text, words};
  return words;
}

}  // namespace

Error AddSystemFilters(FilterLibrary& library) {
  struct Entry {
    const char* name;
    Filter filter;
  };
  Entry added[] = {
      {"clean_excerpt",
       [](const Value& in, const Value* p) {
         if (in.is_none()) return Value("");
         if (!in.is_text()) return Value(CleanExcerpt(in.ToText(), p));
         thread_local ResultMemo<std::string> memo;
         const std::string& text = in.as_text();
         return Value(memo.Get(
             text, ExcerptLength(p), [&] { return CleanExcerpt(text, p); }, in.text_storage()));
       }},
      {"format_bytes",
       [](const Value& in, const Value*) {
         return in.is_none() ? Value("0 B") : Value(FormatBytes(in));
       }},
      {"word_count",
       [](const Value& in, const Value*) {
         return in.is_none() ? Value(int64_t{0}) : Value(CountWordsOf(in));
       }},
      {"reading_time",
       [](const Value& in, const Value*) {
         if (in.is_none()) return Value(int64_t{1});
         return Value(std::max<int64_t>(1, (CountWordsOf(in) + 299) / 300));
       }},
      {"json_encode",
       [](const Value& in, const Value*) {
         if (in.is_none()) return Value::Safe("null");
         auto doc = tmpl::ToJSON(in);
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

}  // namespace nabix::theme
