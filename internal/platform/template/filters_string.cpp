// Text filters: case, truncation, padding, wrapping, splitting and counting.
#include <algorithm>

#include <unicode/uchar.h>

#include "internal/platform/template/builtin_filters.h"
#include "internal/platform/text/text.h"

namespace nabix::tmpl::internal {

namespace {

// Registers filters that turn a value into text and then change, cut, pad, split or count it.
// Where a length or width matters it is counted in characters, not bytes, so texts are decoded to
// code points, worked on and encoded again. The larger jobs, title case and word wrapping, are
// done in helpers that the filters call. A missing or unusable parameter gives back the input
// unchanged. Results are ordinary unsafe texts, except that numbering lines escapes as needed and
// marks its result safe.
std::string FromCodepoints(const std::vector<char32_t>& cps, size_t from = 0,
                           size_t to = std::string::npos) {
  std::string out;
  to = std::min(to, cps.size());
  for (size_t i = from; i < to; ++i) text::AppendRune(out, cps[i]);
  return out;
}

// The first pass raises a cased letter that follows an uncased character and lowers the others, so
// "hELLO wORLD" gives "Hello World". Apostrophes and digits are uncased, so this pass also makes
// "They'Re" and "1St"; the two loops after it undo that, for ASCII letters only.
std::string Title(std::string_view s) {
  std::vector<char32_t> cps = Codepoints(s);
  bool prev_cased = false;
  for (char32_t& c : cps) {
    bool cased = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED);
    if (cased) {
      c = static_cast<char32_t>(prev_cased ? u_tolower(static_cast<UChar32>(c))
                                           : u_totitle(static_cast<UChar32>(c)));
    }
    prev_cased = cased;
  }
  // A capital after a lower-case letter and an apostrophe, or after a
  // digit, is lowered again: "they're" gives "They're", "1st" gives "1st".
  for (size_t i = 1; i + 1 < cps.size(); ++i) {
    if (cps[i] == '\'' && cps[i - 1] >= 'a' && cps[i - 1] <= 'z' && cps[i + 1] >= 'A' &&
        cps[i + 1] <= 'Z') {
      cps[i + 1] = cps[i + 1] - 'A' + 'a';
    }
  }
  for (size_t i = 0; i + 1 < cps.size(); ++i) {
    if (cps[i] >= '0' && cps[i] <= '9' && cps[i + 1] >= 'A' && cps[i + 1] <= 'Z') {
      cps[i + 1] = cps[i + 1] - 'A' + 'a';
    }
  }
  return FromCodepoints(cps);
}

// Handles one input line at a time, so line breaks already in the text are kept. Lines are broken
// only at blanks, and a word longer than the width stays whole on a line of its own.
std::string WordWrap(std::string_view s, size_t width) {
  std::string out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    bool has_nl = nl != std::string_view::npos;
    std::vector<char32_t> line = Codepoints(s.substr(start, (has_nl ? nl + 1 : s.size()) - start));
    start = has_nl ? nl + 1 : s.size();
    auto max_width = [&](const std::vector<char32_t>& l) {
      return (!l.empty() && l.back() == '\n') ? width + 1 : width;
    };
    size_t mw = std::min(max_width(line), width);
    while (line.size() > mw) {
      size_t space = 0;
      // Looks backwards for the last blank, starting one character past the width, because the
      // blank itself is not printed. With width 2, "ab cd" finds it at the third character and
      // gives "ab" and "cd". `space` is a position counted from 1, so 0 means none was found.
      for (size_t i = std::min(line.size(), mw + 1); i > 0; --i) {
        if (line[i - 1] == ' ') {
          space = i;
          break;
        }
      }
      // The first word is wider than the line, so the break moves to the first blank after it.
      // With no blank at all the rest is written as it is, and clearing the line keeps it from
      // being written again below.
      if (space == 0) {
        auto it = std::find(line.begin(), line.end(), U' ');
        if (it == line.end()) {
          out += FromCodepoints(line);
          line.clear();
          break;
        }
        space = static_cast<size_t>(it - line.begin()) + 1;
      }
      // The line break takes the place of the blank, which is left out of the output and erased
      // along with the text before it.
      out += FromCodepoints(line, 0, space - 1) + "\n";
      line.erase(line.begin(), line.begin() + static_cast<long>(space));
      mw = std::min(max_width(line), width);
    }
    if (!line.empty()) out += FromCodepoints(line);
  }
  return out;
}

}  // namespace

void AddStringFilters(FilterMap& f) {
  f["lower"] = [](const Value& in, const Value*) { return Value(text::ToLower(in.ToText())); };
  f["upper"] = [](const Value& in, const Value*) { return Value(text::ToUpper(in.ToText())); };
  f["title"] = [](const Value& in, const Value*) { return Value(Title(in.ToText())); };
  f["capfirst"] = [](const Value& in, const Value*) {
    std::string s = in.ToText();
    if (s.empty()) return Value(s);
    // The first character may take several bytes, so its decoded size sets the cut; the rest of
    // the text keeps its case.
    text::DecodedRune r = text::DecodeRune(s);
    return Value(text::ToUpper(s.substr(0, r.size)) + s.substr(r.size));
  };
  f["truncatechars"] = [](const Value& in, const Value* p) {
    auto n = p ? p->IntegerParam() : std::nullopt;
    if (!n) return in;
    std::string s = in.ToText();
    if (*n <= 0) return Value("");
    if (text::RuneCount(s) <= static_cast<uint64_t>(*n)) return Value(s);
    // The three dots count towards the limit: with 5, "abcdefgh" becomes "ab...". Limits below 3
    // leave no characters, only the dots.
    return Value(text::TruncateRunes(s, static_cast<size_t>(std::max<int64_t>(*n - 3, 0))) + "...");
  };
  f["truncatewords"] = [](const Value& in, const Value* p) {
    auto n = p ? p->IntegerParam() : std::nullopt;
    if (!n) return in;
    if (*n <= 0) return Value("");
    std::vector<std::string> words = text::Fields(in.ToText());
    // A text within the limit is rebuilt from its words as well, so the spacing between them
    // becomes one blank either way.
    if (words.size() <= static_cast<uint64_t>(*n)) return Value(Join(words, " "));
    words.resize(static_cast<size_t>(*n));
    return Value(Join(words, " ") + " ...");
  };
  f["cut"] = [](const Value& in, const Value* p) {
    if (!p) return in;
    return Value(ReplaceAll(in.ToText(), p->ToText(), ""));
  };
  f["stringformat"] = [](const Value& in, const Value* p) {
    if (!p) return in;
    Value args[] = {in};
    return Value(Sprintf(p->ToText(), args));
  };
  f["split"] = [](const Value& in, const Value* p) {
    if (!p) return in;
    std::string s = in.ToText(), sep = p->ToText();
    // A list's text is several times its size, so chained splits would grow
    // without end: past the limit of built lists the value stays as it is.
    constexpr size_t kMaxItems = internal::kMaxOutput / sizeof(Value);
    if (s.size() > internal::kMaxOutput) return in;
    List out;
    // An empty separator needs its own path: find would match it at the current position each time
    // and the loop below would never advance. Here it splits the text into characters.
    if (sep.empty()) {
      if (text::RuneCount(s) > kMaxItems) return in;
      for (auto& r : Runes(s)) out.push_back(Value(std::move(r)));
      return Value(std::move(out));
    }
    size_t i = 0;
    for (size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, i)) {
      if (out.size() >= kMaxItems) return in;
      out.push_back(Value(s.substr(i, at - i)));
      i = at + sep.size();
    }
    // The piece after the last separator is added even when empty, so "a," gives "a" and "", and a
    // text without the separator gives a list of one.
    out.push_back(Value(s.substr(i)));
    return Value(std::move(out));
  };
  f["wordcount"] = [](const Value& in, const Value*) {
    return Value(static_cast<int64_t>(text::Fields(in.ToText()).size()));
  };
  // Safe, like join: with auto-escaping on, the lines of a text that is not
  // safe are escaped.
  f["linenumbers"] = [](const Value& in, const Value*, bool autoescape) {
    const bool escape = autoescape && !in.safe();
    std::string s = in.ToText();
    std::vector<std::string> lines;
    size_t start = 0;
    // Running to i == s.size() also takes the last line, which has no line break after it. An
    // empty text is therefore one empty line.
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == '\n') {
        lines.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    // Numbers are zero-filled to the digits of the highest one: of 12 lines the first is "01. ".
    // No line number has more digits than the count, so the subtraction below can't wrap.
    size_t width = std::to_string(lines.size()).size();
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      std::string num = std::to_string(i + 1);
      out += std::string(width - num.size(), '0') + num + ". ";
      out += escape ? EscapeHTML(lines[i]) : lines[i];
    }
    return Value::Safe(std::move(out));
  };
  f["wordwrap"] = [](const Value& in, const Value* p) {
    auto n = SizeParam(p);
    if (!n || *n <= 0) return in;
    return Value(WordWrap(in.ToText(), static_cast<size_t>(*n)));
  };
  // Builds the three padding filters: a negative mode puts the blanks after the text, a positive
  // one before it, and 0 on both sides. The mode is captured by value because the filter outlives
  // this call.
  auto pad = [](int mode) {
    return [mode](const Value& in, const Value* p) {
      auto n = SizeParam(p);
      if (!n) return in;
      std::string s = in.ToText();
      size_t len = text::RuneCount(s);
      // Returning here for texts that already fill the width also keeps the unsigned subtraction
      // below from wrapping.
      if (*n <= 0 || len >= static_cast<uint64_t>(*n)) return Value(s);
      size_t fill = static_cast<size_t>(*n) - len;
      if (mode < 0) return Value(s + std::string(fill, ' '));
      if (mode > 0) return Value(std::string(fill, ' ') + s);
      // An odd blank goes right, unless the width is odd too: "ab" centred
      // in 5 is "  ab ", "abc" in 6 is " abc  ". Note: Python's str.center.
      size_t left = fill / 2 + (fill & static_cast<size_t>(*n) & 1);
      return Value(std::string(left, ' ') + s + std::string(fill - left, ' '));
    };
  };
  f["ljust"] = pad(-1);
  f["rjust"] = pad(1);
  f["center"] = pad(0);
  f["addslashes"] = [](const Value& in, const Value*) {
    std::string out;
    for (char c : in.ToText()) {
      if (c == '\\' || c == '"' || c == '\'') out += '\\';
      out += c;
    }
    return Value(std::move(out));
  };
  f["phone2numeric"] = [](const Value& in, const Value*) {
    static constexpr std::string_view kKeys = "22233344455566677778889999";
    std::string out = in.ToText();
    for (char& c : out) {
      // The cast matters: passing a negative char to std::tolower is undefined, and bytes of
      // non-ASCII characters can be negative.
      char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l >= 'a' && l <= 'z') c = kKeys[static_cast<size_t>(l - 'a')];
    }
    return Value(std::move(out));
  };
}

}  // namespace nabix::tmpl::internal
