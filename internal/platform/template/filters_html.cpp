// HTML filters: escaping and marking safe, tags, HTML-aware truncation and
// line breaks.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/platform/template/builtin_filters.h"
#include "internal/platform/text/text.h"

namespace nabix::tmpl::internal {

namespace {

// Registers filters that escape, cut, strip or lay out HTML. The input's safe flag steers several
// of them: escape returns safe input untouched, the line break filters skip escaping for it, and
// the truncating ones pass the flag on. TruncateHTML splits its input into tags and runs of text,
// counts units only in the runs, then copies up to the cut while tracking open elements. TagName
// gives lower-case names, so tag comparisons there and in removetags ignore case.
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

bool IsVoidElement(std::string_view name) {
  static const char* kVoid[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                "input", "link", "meta", "param", "source", "track", "wbr"};
  for (const char* v : kVoid) {
    if (name == v) return true;
  }
  return false;
}

// Takes the letters, digits and hyphens right after '<' or '</', so "</H1 >" gives "h1" and a
// comment, whose next character is '!', gives an empty name.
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
    // An unclosed '<' makes the rest of the input one tag piece, which adds nothing to the count.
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
        // The length covers the whole reference, so "&amp;" is one unit of 5 bytes; a ';' more
        // than 32 bytes away is not taken as its end.
        size_t semi = s.find(';', i);
        if (semi != std::string_view::npos && semi - i <= 32) len = semi + 1 - i;
      }
      bool space = IsAsciiSpace(s[i]);
      if (!words) {
        units.push_back({p, i, i + len});
      } else if (!space) {
        // A word grows while its characters touch within one piece. A tag ends it, so
        // "foo<b>bar</b>" counts as two words.
        if (!units.empty() && units.back().piece == p && units.back().end == i) {
          units.back().end = i + len;
        } else {
          units.push_back({p, i, i + len});
        }
      }
      i += len;
    }
  }
  // Both callers pass a limit of at least 1, so the cast keeps its value and units[0] exists past
  // this point.
  if (units.size() <= static_cast<uint64_t>(limit)) return std::string(html);
  // In character mode the three dots count toward the limit: 8 on "<b>hello world</b>" keeps 5 and
  // gives "<b>hello...</b>".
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
    // Void, self-closed and declaration tags have no closer to wait for, so they stay out of the
    // open list.
    if (name.empty() || IsVoidElement(name) || self_closing || t.starts_with("<!")) continue;
    if (closing) {
      auto it = std::find(open.rbegin(), open.rend(), name);
      // Closing an element also drops those opened inside it: with div, b and i open, "</b>"
      // leaves div. An unmatched closer changes nothing.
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

}  // namespace

void AddHTMLFilters(FilterMap& f) {
  f["safe"] = [](const Value& in, const Value*) {
    if (in.safe()) return in;
    return in.AsSafe();
  };
  f["escape"] = [](const Value& in, const Value*) {
    if (in.safe()) return in;
    return Value::Safe(EscapeHTML(in.ToText()));
  };
  // Copies the filter, so escape must be set first.
  f["e"] = f["escape"];
  // Ignores the safe flag, so text escaped earlier is escaped again.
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
  f["truncatechars_html"] = [](const Value& in, const Value* p) {
    auto n = p ? p->IntegerParam() : std::nullopt;
    if (!n) return in;
    // The cut keeps the input's text as it is: safe only when the input was.
    std::string out = *n <= 0 ? std::string() : TruncateHTML(in.ToText(), *n, false);
    return in.safe() ? Value::Safe(std::move(out)) : Value(std::move(out));
  };
  f["truncatewords_html"] = [](const Value& in, const Value* p) {
    auto n = p ? p->IntegerParam() : std::nullopt;
    if (!n) return in;
    // The cut keeps the input's text as it is: safe only when the input was.
    std::string out = *n <= 0 ? std::string() : TruncateHTML(in.ToText(), *n, true);
    return in.safe() ? Value::Safe(std::move(out)) : Value(std::move(out));
  };
  f["striptags"] = [](const Value& in, const Value*) {
    std::string s = in.ToText(), out;
    for (size_t i = 0; i < s.size();) {
      if (s[i] == '<') {
        size_t end = s.find('>', i);
        // Without a later '>' the rest is plain text, so "a < b" survives whole.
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
  // Removes only the named tags, opening and closing, and keeps what stands between them: "b, i"
  // turns "<b>x</b>" into "x".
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
  f["linebreaks"] = [](const Value& in, const Value*) {
    std::string s = NormalizeNewlines(in.ToText());
    std::vector<std::string> paras;
    size_t start = 0;
    for (size_t i = 0; i < s.size();) {
      // Two or more newlines end a paragraph, while a single one becomes a break: "a\n\n\nb\nc"
      // gives two paragraphs, the second with one break.
      if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] == '\n') {
        paras.push_back(s.substr(start, i - start));
        while (i < s.size() && s[i] == '\n') ++i;
        start = i;
      } else {
        ++i;
      }
    }
    // Runs even when nothing is left, so empty input gives one empty paragraph.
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
    // Escaping comes before the breaks are added, or the new tags would be escaped too.
    if (!in.safe()) s = EscapeHTML(s);
    return Value::Safe(ReplaceAll(s, "\n", "<br>"));
  };
}

}  // namespace nabix::tmpl::internal
