// URL filters: percent-encoding and turning addresses in text into links.
#include <algorithm>
#include <cctype>

#include "internal/platform/template/builtin_filters.h"
#include "internal/platform/text/text.h"

namespace nabix::tmpl::internal {

namespace {

// Registers filters that make text fit for URLs or find addresses in it and wrap them in links.
// Two of them percent-encode a whole text and differ in which characters they leave alone. The
// link filters share Urlize, which walks the text word by word, strips brackets and punctuation
// from a word, decides from the rest whether it is an address, and writes either a link or the
// word as it was. Urlize does its own escaping according to whether the input is safe, which is
// why its callers mark the result safe.
std::string PercentEncode(std::string_view s, std::string_view safe) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '.' || c == '-' || c == '~' ||
                (c < 0x80 && safe.find(static_cast<char>(c)) != std::string_view::npos);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

bool LooksLikeEmail(std::string_view s) {
  size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view domain = s.substr(at + 1);
  size_t dot = domain.find('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < domain.size() &&
         s.find(':') == std::string_view::npos;
}

// Encodes only what can't stand in a link: non-ASCII bytes, control characters, blanks, quotes,
// backticks and angle brackets. '%' stays, so parts that are already encoded are not encoded
// twice.
std::string QuoteURL(std::string_view url) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : url) {
    if (c >= 0x80 || c <= 0x20 || c == '"' || c == '<' || c == '>' || c == '\'' || c == '`') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Urlize(const Value& in, std::optional<int64_t> limit) {
  bool escape = !in.safe();
  std::string s = in.ToText();
  auto esc = [&](std::string_view t) { return escape ? EscapeHTML(t) : std::string(t); };
  auto trunc = [&](const std::string& t) {
    // Only the visible text is shortened, never the link target. The limit counts characters and
    // includes the three dots.
    if (!limit) return t;
    size_t n = text::RuneCount(t);
    if (n <= static_cast<size_t>(std::max<int64_t>(*limit, 0))) return t;
    size_t keep = static_cast<size_t>(std::max<int64_t>(*limit - 3, 0));
    return text::TruncateRunes(t, keep) + "...";
  };
  static const char* kTLDs[] = {".com", ".edu", ".gov", ".int", ".mil", ".net", ".org"};
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && IsAsciiSpace(s[j])) ++j;
    out += s.substr(i, j - i);
    if (j >= s.size()) break;
    size_t k = j;
    while (k < s.size() && !IsAsciiSpace(s[k])) ++k;
    std::string word = s.substr(j, k - j);
    i = k;
    // Each form accepted below contains one of these characters, so other words can skip the
    // costlier steps.
    if (word.find_first_of(".@:") == std::string::npos) {
      out += esc(word);
      continue;
    }
    std::string lead, trail, middle = word;
    while (!middle.empty() && (middle[0] == '(' || middle[0] == '[' || middle[0] == '<')) {
      lead += middle[0];
      middle.erase(0, 1);
    }
    // Punctuation is trimmed from the decoded text, so the ";" of a
    // reference such as "&gt;" stays with it; a character is taken off only
    // when the written text ends with it too.
    std::string plain = UnescapeHTML(middle);
    for (;;) {
      if (plain.empty() || middle.empty() || plain.back() != middle.back()) break;
      char c = plain.back();
      // A closing bracket is taken off only while it outnumbers its opening ones. In "(x.org)" the
      // "(" has already moved to `lead`, so ")" goes too; in a word ending in "x_(y)" the counts
      // match and it stays.
      if (std::string_view(".,:;!").find(c) != std::string_view::npos ||
          ((c == ')' || c == ']' || c == '>') &&
           std::count(plain.begin(), plain.end(), c == ')' ? '(' : (c == ']' ? '[' : '<')) <
               std::count(plain.begin(), plain.end(), c))) {
        // Characters come off from the back, so each goes in front of the earlier ones to keep
        // their order.
        trail.insert(trail.begin(), c);
        middle.pop_back();
        plain.pop_back();
      } else {
        break;
      }
    }
    // The link target is built from the decoded text, so an escaped input is
    // not escaped twice.
    std::string url;
    bool nofollow = true;
    if (IStartsWith(plain, "http://") || IStartsWith(plain, "https://")) {
      url = QuoteURL(plain);
    } else if (IStartsWith(plain, "www.")) {
      url = "http://" + QuoteURL(plain);
    } else if (plain.find('@') == std::string::npos && plain.find(':') == std::string::npos) {
      for (const char* tld : kTLDs) {
        std::string_view t = tld;
        // The word must be longer than the ending, so ".com" alone is no link.
        if (plain.size() > t.size() &&
            IEquals(std::string_view(plain).substr(plain.size() - t.size()), t)) {
          url = "http://" + QuoteURL(plain);
          break;
        }
      }
    } else if (LooksLikeEmail(plain)) {
      url = "mailto:" + QuoteURL(plain);
      nofollow = false;
    }
    // Not an address: the untouched word is written, with the brackets and punctuation that were
    // split off.
    if (url.empty()) {
      out += esc(word);
      continue;
    }
    out += esc(lead);
    // The target was decoded above, so it is escaped here even for safe input. The visible text
    // still has its written form and is escaped only if the input is unsafe, after shortening, so
    // that no reference added by the escaping is cut in two.
    out += "<a href=\"" + EscapeHTML(url) + "\"" + (nofollow ? " rel=\"nofollow\"" : "") + ">" +
           esc(trunc(middle)) + "</a>";
    out += esc(trail);
  }
  return out;
}

}  // namespace

void AddURLFilters(FilterMap& f) {
  f["urlencode"] = [](const Value& in, const Value* p) {
    // Slashes stay by default; a parameter replaces that set, so an empty one encodes slashes too.
    return Value(PercentEncode(in.ToText(), p ? p->ToText() : "/"));
  };
  f["iriencode"] = [](const Value& in, const Value*) {
    std::string s = in.ToText(), out;
    static const char* hex = "0123456789ABCDEF";
    // '%' is in the set, so existing escapes are kept: "a%20b c" gives "a%20b%20c".
    static constexpr std::string_view kSafe = "/#%[]=:;$&()+,!?*@'~";
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '_' || c == '.' || c == '-' ||
          kSafe.find(static_cast<char>(c)) != std::string_view::npos) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return Value(std::move(out));
  };
  f["urlize"] = [](const Value& in, const Value*) { return Value::Safe(Urlize(in, std::nullopt)); };
  f["urlizetrunc"] = [](const Value& in, const Value* p) {
    auto n = p ? p->IntegerParam() : std::nullopt;
    if (!n) return in;
    return Value::Safe(Urlize(in, n));
  };
}

}  // namespace nabix::tmpl::internal
