// The global filter table and the built-in filters.
//
// Filters never fail: a missing or ill-typed parameter gives the input back.
// A filter that hands back its input unchanged keeps the input's safe flag;
// every filter that builds new text returns unsafe text, except the few
// that produce HTML on purpose (safe, escape, linebreaks, urlize, ...).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "internal/platform/template/ast.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::tmpl {

namespace {

// ---- helpers ----

std::vector<std::string> Runes(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    text::DecodedRune r = text::DecodeRune(s);
    std::string ch;
    text::AppendRune(ch, r.rune);
    out.push_back(std::move(ch));
    s.remove_prefix(r.size);
  }
  return out;
}

std::vector<char32_t> Codepoints(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    text::DecodedRune r = text::DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(r.size);
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string FromCodepoints(const std::vector<char32_t>& cps, size_t from = 0,
                           size_t to = std::string::npos) {
  std::string out;
  to = std::min(to, cps.size());
  for (size_t i = from; i < to; ++i) text::AppendRune(out, cps[i]);
  return out;
}

// A width or count parameter within what a render may produce.
std::optional<int64_t> SizeParam(const Value* p) {
  if (!p) return std::nullopt;
  auto n = p->IntegerParam();
  if (!n || *n > static_cast<int64_t>(internal::kMaxOutput)) return std::nullopt;
  return n;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::string out;
  size_t i = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, i)) {
    out.append(s, i, at - i);
    out += to;
    i = at + from.size();
  }
  out.append(s, i);
  return out;
}

std::string NormalizeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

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

int64_t LengthOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kText:
      return static_cast<int64_t>(text::RuneCount(v.as_text()));
    case Kind::kList:
      return static_cast<int64_t>(v.as_list().size());
    case Kind::kMap:
      return static_cast<int64_t>(v.as_map().size());
    default:
      return 0;
  }
}

// Python slice bounds over `n` items: "a:b", "a:b:c", with negatives.
std::optional<std::vector<size_t>> SliceIndexes(std::string_view spec, size_t n) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= spec.size(); ++i) {
    if (i == spec.size() || spec[i] == ':') {
      parts.emplace_back(text::TrimSpace(spec.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  if (parts.size() == 1) return std::nullopt;  // a bare index is not a slice
  auto num = [](const std::string& s) -> std::optional<std::optional<int64_t>> {
    if (s.empty()) return std::optional<int64_t>();
    auto v = text::Atoi(s);
    if (!v) return std::nullopt;
    return std::optional<int64_t>(*v);
  };
  auto a = num(parts[0]), b = num(parts[1]);
  auto c = parts.size() == 3 ? num(parts[2])
                             : std::optional<std::optional<int64_t>>(std::optional<int64_t>());
  if (!a || !b || !c) return std::nullopt;
  int64_t step = c->value_or(1);
  if (step == 0) return std::nullopt;
  int64_t len = static_cast<int64_t>(n);
  auto clamp = [&](std::optional<int64_t> v, int64_t dflt) {
    if (!v) return dflt;
    int64_t x = *v;
    if (x < 0) x += len;
    if (step > 0) return std::clamp<int64_t>(x, 0, len);
    return std::clamp<int64_t>(x, -1, len - 1);
  };
  int64_t from = clamp(*a, step > 0 ? 0 : len - 1);
  int64_t to = clamp(*b, step > 0 ? len : -1);
  std::vector<size_t> out;
  for (int64_t i = from; step > 0 ? i < to : i > to; i += step)
    out.push_back(static_cast<size_t>(i));
  return out;
}

// ---- decimal rounding for floatformat ----

struct Decimal {
  bool negative = false;
  std::string whole = "0";  // digits, no leading zeros (except "0")
  std::string frac;         // digits
};

std::optional<Decimal> ParseDecimal(const Value& v) {
  std::string s;
  switch (v.kind()) {
    case Kind::kInt:
      s = std::to_string(v.as_int());
      break;
    case Kind::kFloat:
      if (!std::isfinite(v.as_float())) return std::nullopt;
      s = text::FormatFloat(v.as_float(), 'f');
      break;
    case Kind::kText: {
      s = text::TrimSpace(v.as_text());
      bool plain = !s.empty();
      size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
      bool digits = false, dot = false;
      for (; i < s.size() && plain; ++i) {
        if (s[i] >= '0' && s[i] <= '9') {
          digits = true;
        } else if (s[i] == '.' && !dot) {
          dot = true;
        } else {
          plain = false;
        }
      }
      if (!plain || !digits) {
        double f = v.ToFloat();
        if (f == 0 && !text::Atoi(s)) {
          // Unreadable text (not even as a float with an exponent).
          char* end = nullptr;
          std::string tmp = s;
          std::strtod(tmp.c_str(), &end);
          if (tmp.empty() || *end != '\0') return std::nullopt;
        }
        if (!std::isfinite(f)) return std::nullopt;
        s = text::FormatFloat(f, 'f');
      }
      break;
    }
    case Kind::kBool:
      s = v.as_bool() ? "1" : "0";
      break;
    default:
      return std::nullopt;
  }
  Decimal d;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    d.negative = s[0] == '-';
    i = 1;
  }
  size_t dot = s.find('.', i);
  std::string whole = s.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
  d.frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  size_t nz = whole.find_first_not_of('0');
  d.whole = nz == std::string::npos ? "0" : whole.substr(nz);
  return d;
}

// Rounds half away from zero to `places` fraction digits.
Decimal RoundDecimal(Decimal d, size_t places) {
  bool up = d.frac.size() > places && d.frac[places] >= '5';
  d.frac.resize(places, '0');
  if (up) {
    std::string digits = d.whole + d.frac;
    int i = static_cast<int>(digits.size()) - 1;
    for (; i >= 0; --i) {
      if (digits[i] == '9') {
        digits[i] = '0';
      } else {
        ++digits[i];
        break;
      }
    }
    if (i < 0) digits.insert(digits.begin(), '1');
    d.whole = digits.substr(0, digits.size() - places);
    d.frac = digits.substr(digits.size() - places);
  }
  return d;
}

std::string DecimalText(const Decimal& d) {
  bool zero = d.whole.find_first_not_of('0') == std::string::npos &&
              d.frac.find_first_not_of('0') == std::string::npos;
  std::string out = (d.negative && !zero) ? "-" : "";
  out += d.whole;
  if (!d.frac.empty()) out += "." + d.frac;
  return out;
}

// ---- case ----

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
  // As Django: "they're" stays "They're", "1st" stays "1st".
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

// ---- HTML helpers ----

bool IsVoidElement(std::string_view name) {
  static const char* kVoid[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                "input", "link", "meta", "param", "source", "track", "wbr"};
  for (const char* v : kVoid) {
    if (name == v) return true;
  }
  return false;
}

std::string TagName(std::string_view tag) {  // tag: "<...>"
  size_t i = 1;
  if (i < tag.size() && tag[i] == '/') ++i;
  std::string name;
  while (i < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[i])) || tag[i] == '-')) {
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(tag[i])));
    ++i;
  }
  return name;
}

// Truncates HTML after `limit` characters (words when `words`), keeping tags
// balanced. An entity counts as one character. The ellipsis follows the last
// character or word kept, inside the elements open there, which are then
// closed.
std::string TruncateHTML(std::string_view html, int64_t limit, bool words) {
  struct Piece {
    bool tag;
    std::string_view s;
  };
  std::vector<Piece> pieces;
  for (size_t i = 0; i < html.size();) {
    size_t end = html[i] == '<' ? html.find('>', i) : html.find('<', i);
    if (html[i] == '<') {
      end = end == std::string_view::npos ? html.size() : end + 1;
      pieces.push_back({true, html.substr(i, end - i)});
    } else {
      if (end == std::string_view::npos) end = html.size();
      pieces.push_back({false, html.substr(i, end - i)});
    }
    i = end;
  }
  // Units of text: [piece, begin, end) per character or per word.
  struct Unit {
    size_t piece, begin, end;
  };
  std::vector<Unit> units;
  for (size_t p = 0; p < pieces.size(); ++p) {
    if (pieces[p].tag) continue;
    std::string_view s = pieces[p].s;
    for (size_t i = 0; i < s.size();) {
      size_t len = text::DecodeRune(s.substr(i)).size;
      if (s[i] == '&') {
        size_t semi = s.find(';', i);
        if (semi != std::string_view::npos && semi - i <= 32) len = semi + 1 - i;
      }
      bool space = IsAsciiSpace(s[i]);
      if (!words) {
        units.push_back({p, i, i + len});
      } else if (!space) {
        if (!units.empty() && units.back().piece == p && units.back().end == i) {
          units.back().end = i + len;
        } else {
          units.push_back({p, i, i + len});
        }
      }
      i += len;
    }
  }
  if (units.size() <= static_cast<uint64_t>(limit)) return std::string(html);
  size_t keep = static_cast<size_t>(words ? limit : std::max<int64_t>(limit - 3, 0));
  // The cut: after the last kept unit, or before the first unit.
  size_t cut_piece = keep ? units[keep - 1].piece : units[0].piece;
  size_t cut_at = keep ? units[keep - 1].end : units[0].begin;
  std::string out;
  std::vector<std::string> open;
  for (size_t p = 0; p < cut_piece; ++p) {
    out += pieces[p].s;
    if (!pieces[p].tag) continue;
    std::string_view t = pieces[p].s;
    std::string name = TagName(t);
    bool closing = t.size() > 1 && t[1] == '/';
    bool self_closing = t.size() > 1 && t[t.size() - 2] == '/';
    if (name.empty() || IsVoidElement(name) || self_closing || t.starts_with("<!")) continue;
    if (closing) {
      auto it = std::find(open.rbegin(), open.rend(), name);
      if (it != open.rend()) open.erase(std::next(it).base(), open.end());
    } else {
      open.push_back(name);
    }
  }
  out += pieces[cut_piece].s.substr(0, cut_at);
  out += words ? " ..." : "...";
  for (auto it = open.rbegin(); it != open.rend(); ++it) out += "</" + *it + ">";
  return out;
}

// ---- urlize ----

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
    if (word.find_first_of(".@:") == std::string::npos) {
      out += esc(word);
      continue;
    }
    std::string lead, trail, middle = word;
    while (!middle.empty() && (middle[0] == '(' || middle[0] == '[' || middle[0] == '<')) {
      lead += middle[0];
      middle.erase(0, 1);
    }
    for (;;) {
      if (middle.empty()) break;
      char c = middle.back();
      if (std::string_view(".,:;!").find(c) != std::string_view::npos ||
          ((c == ')' || c == ']' || c == '>') &&
           std::count(middle.begin(), middle.end(), c == ')' ? '(' : (c == ']' ? '[' : '<')) <
               std::count(middle.begin(), middle.end(), c))) {
        trail.insert(trail.begin(), c);
        middle.pop_back();
      } else {
        break;
      }
    }
    std::string url;
    bool nofollow = true;
    if (IStartsWith(middle, "http://") || IStartsWith(middle, "https://")) {
      url = QuoteURL(middle);
    } else if (IStartsWith(middle, "www.")) {
      url = "http://" + QuoteURL(middle);
    } else if (middle.find('@') == std::string::npos && middle.find(':') == std::string::npos) {
      for (const char* tld : kTLDs) {
        std::string_view t = tld;
        if (middle.size() > t.size() &&
            IEquals(std::string_view(middle).substr(middle.size() - t.size()), t)) {
          url = "http://" + QuoteURL(middle);
          break;
        }
      }
    } else if (LooksLikeEmail(middle)) {
      url = "mailto:" + QuoteURL(middle);
      nofollow = false;
    }
    if (url.empty()) {
      out += esc(word);
      continue;
    }
    out += esc(lead);
    out += "<a href=\"" + EscapeHTML(url) + "\"" + (nofollow ? " rel=\"nofollow\"" : "") + ">" +
           esc(trunc(middle)) + "</a>";
    out += esc(trail);
  }
  return out;
}

// ---- wordwrap ----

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
      for (size_t i = std::min(line.size(), mw + 1); i > 0; --i) {
        if (line[i - 1] == ' ') {
          space = i;
          break;
        }
      }
      if (space == 0) {
        auto it = std::find(line.begin(), line.end(), U' ');
        if (it == line.end()) {
          out += FromCodepoints(line);
          line.clear();
          break;
        }
        space = static_cast<size_t>(it - line.begin()) + 1;
      }
      out += FromCodepoints(line, 0, space - 1) + "\n";
      line.erase(line.begin(), line.begin() + static_cast<long>(space));
      mw = std::min(max_width(line), width);
    }
    if (!line.empty()) out += FromCodepoints(line);
  }
  return out;
}

// ---- dates ----

Value FormatTimeFilter(const Value& in, const Value* param, std::string_view fallback) {
  std::string layout = param ? param->ToText() : std::string(fallback);
  if (layout.empty()) layout = fallback;
  if (in.kind() == Kind::kTime) return Value(timefmt::Format(in.as_time(), layout));
  if (in.is_text()) {
    auto t = timefmt::ParseDateFilterInput(in.as_text());
    if (t.ok()) return Value(timefmt::Format(*t, layout));
  }
  return in;
}

// ---- the table ----

struct Table {
  std::mutex mu;  // guards registration; reads happen after freezing
  std::atomic<bool> frozen{false};
  std::map<std::string, Filter, std::less<>> filters;
};

void AddBuiltins(std::map<std::string, Filter, std::less<>>& f);

Table& GlobalTable() {
  static Table* table = [] {
    auto* t = new Table;
    AddBuiltins(t->filters);
    return t;
  }();
  return *table;
}

void AddBuiltins(std::map<std::string, Filter, std::less<>>& f) {
  f["safe"] = [](const Value& in, const Value*) {
    if (in.safe()) return in;
    return Value::Safe(in.ToText());
  };
  f["escape"] = [](const Value& in, const Value*) {
    if (in.safe()) return in;
    return Value::Safe(EscapeHTML(in.ToText()));
  };
  f["e"] = f["escape"];
  f["force_escape"] = [](const Value& in, const Value*) {
    return Value::Safe(EscapeHTML(in.ToText()));
  };
  f["escapejs"] = [](const Value& in, const Value*) {
    std::string out;
    for (char32_t c : Codepoints(in.ToText())) {
      if (c < 0x20 || c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' ||
          c == '=' || c == '-' || c == ';' || c == '`' || c == 0x2028 || c == 0x2029) {
        out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
      } else {
        text::AppendRune(out, c);
      }
    }
    return Value(std::move(out));
  };
  f["default"] = [](const Value& in, const Value* p) {
    if (!in.Truthy() && p) return *p;
    return in;
  };
  f["default_if_none"] = [](const Value& in, const Value* p) {
    if (in.is_none() && p) return *p;
    return in;
  };
  f["length"] = [](const Value& in, const Value*) { return Value(LengthOf(in)); };
  f["length_is"] = [](const Value& in, const Value* p) {
    if (!p || !p->IntegerParam()) return in;
    return Value(LengthOf(in) == *p->IntegerParam());
  };
  f["first"] = [](const Value& in, const Value*) {
    if (in.kind() == Kind::kList) return in.as_list().empty() ? Value("") : in.as_list().front();
    if (in.is_text()) {
      auto r = Runes(in.as_text());
      return r.empty() ? Value("") : Value(r.front());
    }
    return Value("");
  };
  f["last"] = [](const Value& in, const Value*) {
    if (in.kind() == Kind::kList) return in.as_list().empty() ? Value("") : in.as_list().back();
    if (in.is_text()) {
      auto r = Runes(in.as_text());
      return r.empty() ? Value("") : Value(r.back());
    }
    return Value("");
  };
  f["join"] = [](const Value& in, const Value* p) {
    if (!p) return in;
    std::vector<std::string> parts;
    if (in.kind() == Kind::kList) {
      for (const Value& v : in.as_list()) parts.push_back(v.ToText());
    } else if (in.is_text()) {
      parts = Runes(in.as_text());
    } else {
      return in;
    }
    std::string sep = p->ToText();
    size_t total = 0;
    for (const auto& s : parts) total += s.size() + sep.size();
    if (total > internal::kMaxOutput) return in;
    return Value(Join(parts, sep));
  };
  f["slice"] = [](const Value& in, const Value* p) {
    if (!p) return in;
    std::string spec = p->ToText();
    if (in.kind() == Kind::kList) {
      auto idx = SliceIndexes(spec, in.as_list().size());
      if (!idx) return in;
      List out;
      for (size_t i : *idx) out.push_back(in.as_list()[i]);
      return Value(std::move(out));
    }
    if (in.is_text()) {
      auto runes = Runes(in.as_text());
      auto idx = SliceIndexes(spec, runes.size());
      if (!idx) return in;
      std::string out;
      for (size_t i : *idx) out += runes[i];
      return Value(std::move(out));
    }
    return in;
  };
  f["lower"] = [](const Value& in, const Value*) { return Value(text::ToLower(in.ToText())); };
  f["upper"] = [](const Value& in, const Value*) { return Value(text::ToUpper(in.ToText())); };
  f["title"] = [](const Value& in, const Value*) { return Value(Title(in.ToText())); };
  f["capfirst"] = [](const Value& in, const Value*) {
    std::string s = in.ToText();
    if (s.empty()) return Value(s);
    text::DecodedRune r = text::DecodeRune(s);
    return Value(text::ToUpper(s.substr(0, r.size)) + s.substr(r.size));
  };
  f["truncatechars"] = [](const Value& in, const Value* p) {
    auto n = p ? p->IntegerParam() : std::nullopt;
    if (!n) return in;
    std::string s = in.ToText();
    if (*n <= 0) return Value("");
    if (text::RuneCount(s) <= static_cast<uint64_t>(*n)) return Value(s);
    return Value(text::TruncateRunes(s, static_cast<size_t>(std::max<int64_t>(*n - 3, 0))) + "...");
  };
  f["truncatewords"] = [](const Value& in, const Value* p) {
    auto n = p ? p->IntegerParam() : std::nullopt;
    if (!n) return in;
    if (*n <= 0) return Value("");
    std::vector<std::string> words = text::Fields(in.ToText());
    if (words.size() <= static_cast<uint64_t>(*n)) return Value(Join(words, " "));
    words.resize(static_cast<size_t>(*n));
    return Value(Join(words, " ") + " ...");
  };
  f["truncatechars_html"] = [](const Value& in, const Value* p) {
    auto n = p ? p->IntegerParam() : std::nullopt;
    if (!n) return in;
    if (*n <= 0) return Value::Safe("");
    return Value::Safe(TruncateHTML(in.ToText(), *n, false));
  };
  f["truncatewords_html"] = [](const Value& in, const Value* p) {
    auto n = p ? p->IntegerParam() : std::nullopt;
    if (!n) return in;
    if (*n <= 0) return Value::Safe("");
    return Value::Safe(TruncateHTML(in.ToText(), *n, true));
  };
  f["striptags"] = [](const Value& in, const Value*) {
    std::string s = in.ToText(), out;
    for (size_t i = 0; i < s.size();) {
      if (s[i] == '<') {
        size_t end = s.find('>', i);
        if (end == std::string::npos) {
          out.append(s, i);
          break;
        }
        i = end + 1;
      } else {
        out += s[i++];
      }
    }
    return Value(std::move(out));
  };
  f["removetags"] = [](const Value& in, const Value* p) {
    if (!p) return in;
    std::vector<std::string> names;
    for (auto& part : text::Fields(ReplaceAll(p->ToText(), ",", " "))) {
      names.push_back(text::ToLower(part));
    }
    std::string s = in.ToText(), out;
    for (size_t i = 0; i < s.size();) {
      if (s[i] == '<') {
        size_t end = s.find('>', i);
        if (end != std::string::npos) {
          std::string name = TagName(std::string_view(s).substr(i, end + 1 - i));
          if (std::find(names.begin(), names.end(), name) != names.end()) {
            i = end + 1;
            continue;
          }
        }
      }
      out += s[i++];
    }
    return Value(std::move(out));
  };
  f["cut"] = [](const Value& in, const Value* p) {
    if (!p) return in;
    return Value(ReplaceAll(in.ToText(), p->ToText(), ""));
  };
  f["add"] = [](const Value& in, const Value* p) {
    if (!p) return in;
    // Numbers, and texts that read as numbers, add up (as Django's
    // int(value) + int(arg)); anything else concatenates.
    auto int_like = [](const Value& v) -> std::optional<int64_t> {
      if (v.kind() == Kind::kInt) return v.as_int();
      if (v.is_text()) return text::Atoi(text::TrimSpace(v.as_text()));
      return std::nullopt;
    };
    auto numeric = [&](const Value& v) {
      if (v.is_number()) return true;
      if (!v.is_text()) return false;
      std::string t = text::TrimSpace(v.as_text());
      char* end = nullptr;
      std::strtod(t.c_str(), &end);
      return !t.empty() && *end == '\0';
    };
    auto a = int_like(in), b = int_like(*p);
    if (a && b) {
      return Value(static_cast<int64_t>(static_cast<uint64_t>(*a) + static_cast<uint64_t>(*b)));
    }
    if (numeric(in) && numeric(*p)) return Value(in.ToFloat() + p->ToFloat());
    if (in.kind() == Kind::kList && p->kind() == Kind::kList) {
      if (in.as_list().size() + p->as_list().size() > internal::kMaxOutput / sizeof(Value)) {
        return in;
      }
      List out = in.as_list();
      out.insert(out.end(), p->as_list().begin(), p->as_list().end());
      return Value(std::move(out));
    }
    if (in.is_text() || p->is_text() || in.is_number() || p->is_number()) {
      std::string l = in.ToText(), r = p->ToText();
      if (l.size() + r.size() > internal::kMaxOutput) return in;
      return Value(l + r);
    }
    return Value("");
  };
  f["urlencode"] = [](const Value& in, const Value* p) {
    return Value(PercentEncode(in.ToText(), p ? p->ToText() : "/"));
  };
  f["iriencode"] = [](const Value& in, const Value*) {
    std::string s = in.ToText(), out;
    static const char* hex = "0123456789ABCDEF";
    static constexpr std::string_view kSafe = "/#%[]=:;$&()+,!?*@'~";
    for (unsigned char c : s) {
      if (c >= 0x80 || std::isalnum(c) || c == '_' || c == '.' || c == '-' ||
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
  f["yesno"] = [](const Value& in, const Value* p) {
    std::string spec = p ? p->ToText() : "yes,no,maybe";
    std::vector<std::string> bits;
    size_t start = 0;
    for (size_t i = 0; i <= spec.size(); ++i) {
      if (i == spec.size() || spec[i] == ',') {
        bits.push_back(spec.substr(start, i - start));
        start = i + 1;
      }
    }
    if (bits.size() < 2) return in;
    if (in.is_none()) return Value(bits.size() > 2 ? bits[2] : bits[1]);
    return Value(in.Truthy() ? bits[0] : bits[1]);
  };
  f["pluralize"] = [](const Value& in, const Value* p) {
    std::string spec = p ? p->ToText() : "s";
    std::string singular, plural = spec;
    size_t comma = spec.find(',');
    if (comma != std::string::npos) {
      if (spec.find(',', comma + 1) != std::string::npos) return Value("");
      singular = spec.substr(0, comma);
      plural = spec.substr(comma + 1);
    }
    switch (in.kind()) {
      case Kind::kInt:
      case Kind::kFloat:
      case Kind::kBool:
        return Value(in.ToFloat() == 1 ? singular : plural);
      case Kind::kText: {
        std::string t = text::TrimSpace(in.as_text());
        char* end = nullptr;
        double d = std::strtod(t.c_str(), &end);
        if (t.empty() || *end != '\0') return Value("");
        return Value(d == 1 ? singular : plural);
      }
      case Kind::kList:
      case Kind::kMap:
        return Value(LengthOf(in) == 1 ? singular : plural);
      default:
        return Value("");
    }
  };
  f["floatformat"] = [](const Value& in, const Value* p) {
    int64_t places = -1;
    if (p) {
      auto n = p->IntegerParam();
      if (!n) return in;
      places = *n;
    }
    auto d = ParseDecimal(in);
    if (!d) return Value("");
    if (places < -1000 || places > 1000) return in;
    if (places < 0 && d->frac.find_first_not_of('0') == std::string::npos) {
      d->frac.clear();
      return Value(DecimalText(*d));
    }
    Decimal r = RoundDecimal(*d, static_cast<size_t>(places < 0 ? -places : places));
    return Value(DecimalText(r));
  };
  f["divisibleby"] = [](const Value& in, const Value* p) {
    auto n = p ? p->IntegerParam() : std::nullopt;
    if (!n || *n == 0) return in;
    if (*n == -1) return Value(true);
    return Value(in.ToInteger() % *n == 0);
  };
  f["stringformat"] = [](const Value& in, const Value* p) {
    if (!p) return in;
    Value args[] = {in};
    return Value(Sprintf(p->ToText(), args));
  };
  f["integer"] = [](const Value& in, const Value*) { return Value(in.ToInteger()); };
  f["float"] = [](const Value& in, const Value*) { return Value(in.ToFloat()); };
  f["split"] = [](const Value& in, const Value* p) {
    if (!p) return in;
    std::string s = in.ToText(), sep = p->ToText();
    List out;
    if (sep.empty()) {
      for (auto& r : Runes(s)) out.push_back(Value(r));
      return Value(std::move(out));
    }
    size_t i = 0;
    for (size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, i)) {
      out.push_back(Value(s.substr(i, at - i)));
      i = at + sep.size();
    }
    out.push_back(Value(s.substr(i)));
    return Value(std::move(out));
  };
  f["make_list"] = [](const Value& in, const Value*) {
    if (in.kind() == Kind::kList) return in;
    List out;
    for (auto& r : Runes(in.ToText())) out.push_back(Value(r));
    return Value(std::move(out));
  };
  f["wordcount"] = [](const Value& in, const Value*) {
    return Value(static_cast<int64_t>(text::Fields(in.ToText()).size()));
  };
  f["linebreaks"] = [](const Value& in, const Value*) {
    std::string s = NormalizeNewlines(in.ToText());
    std::vector<std::string> paras;
    size_t start = 0;
    for (size_t i = 0; i < s.size();) {
      if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] == '\n') {
        paras.push_back(s.substr(start, i - start));
        while (i < s.size() && s[i] == '\n') ++i;
        start = i;
      } else {
        ++i;
      }
    }
    paras.push_back(s.substr(start));
    std::string out;
    for (size_t i = 0; i < paras.size(); ++i) {
      if (i) out += "\n\n";
      std::string body = in.safe() ? paras[i] : EscapeHTML(paras[i]);
      out += "<p>" + ReplaceAll(body, "\n", "<br>") + "</p>";
    }
    return Value::Safe(std::move(out));
  };
  f["linebreaksbr"] = [](const Value& in, const Value*) {
    std::string s = NormalizeNewlines(in.ToText());
    if (!in.safe()) s = EscapeHTML(s);
    return Value::Safe(ReplaceAll(s, "\n", "<br>"));
  };
  f["linenumbers"] = [](const Value& in, const Value*) {
    std::string s = in.ToText();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == '\n') {
        lines.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    size_t width = std::to_string(lines.size()).size();
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      std::string num = std::to_string(i + 1);
      out += std::string(width - num.size(), '0') + num + ". " + lines[i];
    }
    return Value(std::move(out));
  };
  f["urlize"] = [](const Value& in, const Value*) { return Value::Safe(Urlize(in, std::nullopt)); };
  f["urlizetrunc"] = [](const Value& in, const Value* p) {
    auto n = p ? p->IntegerParam() : std::nullopt;
    if (!n) return in;
    return Value::Safe(Urlize(in, n));
  };
  f["wordwrap"] = [](const Value& in, const Value* p) {
    auto n = SizeParam(p);
    if (!n || *n <= 0) return in;
    return Value(WordWrap(in.ToText(), static_cast<size_t>(*n)));
  };
  auto pad = [](int mode) {
    return [mode](const Value& in, const Value* p) {
      auto n = SizeParam(p);
      if (!n) return in;
      std::string s = in.ToText();
      size_t len = text::RuneCount(s);
      if (*n <= 0 || len >= static_cast<uint64_t>(*n)) return Value(s);
      size_t fill = static_cast<size_t>(*n) - len;
      if (mode < 0) return Value(s + std::string(fill, ' '));
      if (mode > 0) return Value(std::string(fill, ' ') + s);
      // As Python's str.center: the extra blank goes right, unless both the
      // fill and the width are odd.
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
  f["get_digit"] = [](const Value& in, const Value* p) {
    auto n = p ? p->IntegerParam() : std::nullopt;
    std::optional<int64_t> v;
    if (in.kind() == Kind::kInt) v = in.as_int();
    if (in.is_text()) v = text::Atoi(in.as_text());
    if (!n || !v || *n < 1) return in;
    std::string digits = std::to_string(*v < 0 ? 0 - static_cast<uint64_t>(*v) : *v);
    if (static_cast<uint64_t>(*n) > digits.size()) return Value(int64_t{0});
    return Value(static_cast<int64_t>(digits[digits.size() - static_cast<size_t>(*n)] - '0'));
  };
  f["phone2numeric"] = [](const Value& in, const Value*) {
    static constexpr std::string_view kKeys = "22233344455566677778889999";
    std::string out = in.ToText();
    for (char& c : out) {
      char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (l >= 'a' && l <= 'z') c = kKeys[static_cast<size_t>(l - 'a')];
    }
    return Value(std::move(out));
  };
  f["random"] = [](const Value& in, const Value*) {
    thread_local std::mt19937_64 rng(std::random_device{}());
    if (in.kind() == Kind::kList) {
      if (in.as_list().empty()) return Value("");
      return in.as_list()[std::uniform_int_distribution<size_t>(0, in.as_list().size() - 1)(rng)];
    }
    if (in.is_text()) {
      auto r = Runes(in.as_text());
      if (r.empty()) return Value("");
      return Value(r[std::uniform_int_distribution<size_t>(0, r.size() - 1)(rng)]);
    }
    return in;
  };
  f["date"] = [](const Value& in, const Value* p) { return FormatTimeFilter(in, p, "2006-01-02"); };
  f["time"] = [](const Value& in, const Value* p) { return FormatTimeFilter(in, p, "15:04"); };
}

}  // namespace

Error RegisterFilter(std::string name, Filter filter) {
  Table& t = GlobalTable();
  std::lock_guard lock(t.mu);
  if (t.frozen.load()) return errors::Errorf("filter '{}': the filter table is frozen", name);
  if (t.filters.count(name)) return errors::Errorf("filter '{}' already exists", name);
  t.filters.emplace(std::move(name), std::move(filter));
  return Error();
}

Error ReplaceFilter(std::string_view name, Filter filter) {
  Table& t = GlobalTable();
  std::lock_guard lock(t.mu);
  if (t.frozen.load()) return errors::Errorf("filter '{}': the filter table is frozen", name);
  auto it = t.filters.find(name);
  if (it == t.filters.end()) return errors::Errorf("filter '{}' does not exist", name);
  it->second = std::move(filter);
  return Error();
}

void FreezeFilters() {
  Table& t = GlobalTable();
  if (t.frozen.load(std::memory_order_acquire)) return;
  std::lock_guard lock(t.mu);
  t.frozen.store(true, std::memory_order_release);
}

bool FilterExists(std::string_view name) {
  Table& t = GlobalTable();
  std::lock_guard lock(t.mu);
  return t.filters.count(name) > 0;
}

namespace internal {

const Filter* FindFilter(std::string_view name) {
  FreezeFilters();
  Table& t = GlobalTable();
  auto it = t.filters.find(name);
  return it == t.filters.end() ? nullptr : &it->second;
}

}  // namespace internal

}  // namespace nabix::tmpl
