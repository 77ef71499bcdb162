/*
 * Builds XML by appending to one string, with a stack of open elements that supplies the closing
 * names and the indentation depth. Start pushes and End pops, while Element and CDataElement write
 * a whole leaf without touching the stack. Text, attribute values and CDATA all pass through the
 * same character filter.
 */
#include "internal/web/controllers/front/xml_writer.h"

#include "internal/platform/text/text.h"

namespace nabix::front {

namespace {

// The gap between the ranges leaves out the surrogates, U+D800 to U+DFFF.
bool AllowedInXML(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Calls `emit(piece)` for each run of valid bytes and `escape(rune)` for each
// character, with invalid ones already replaced by U+FFFD.
template <typename Fn>
void ForEachRune(std::string_view s, Fn&& fn) {
  while (!s.empty()) {
    text::DecodedRune d = text::DecodeRune(s);
    // At least one byte is consumed each time, so the loop ends on broken input too.
    size_t width = d.size == 0 ? 1 : d.size;
    char32_t r = d.rune;
    // A U+FFFD one byte wide marks a failed decode; one really present in the text takes three
    // bytes and is kept.
    bool bad = !AllowedInXML(r) || (r == 0xFFFD && width == 1);
    // An empty view tells the callback to write the rune itself instead of copying source bytes.
    fn(bad ? std::string_view() : s.substr(0, width), bad ? char32_t{0xFFFD} : r);
    s.remove_prefix(width);
  }
}

void AppendCData(std::string& out, std::string_view content) {
  ForEachRune(content, [&](std::string_view bytes, char32_t r) {
    if (bytes.empty()) {
      text::AppendRune(out, r);
    } else {
      out.append(bytes);
    }
  });
}

}  // namespace

void AppendEscapedXML(std::string& out, std::string_view s) {
  ForEachRune(s, [&](std::string_view bytes, char32_t r) {
    switch (r) {
      case '"':
        out += "&#34;";
        return;
      case '\'':
        out += "&#39;";
        return;
      case '&':
        out += "&amp;";
        return;
      case '<':
        out += "&lt;";
        return;
      case '>':
        out += "&gt;";
        return;
      case '\t':
        out += "&#x9;";
        return;
      case '\n':
        out += "&#xA;";
        return;
      case '\r':
        out += "&#xD;";
        return;
      default:
        break;
    }
    if (bytes.empty()) {
      text::AppendRune(out, r);
    } else {
      out.append(bytes);
    }
  });
}

void XMLWriter::BeforeStart() {
  // Only child elements set this mark, so in indented output an element without children keeps its
  // closing tag on the same line.
  if (!open_.empty()) open_.back().second = true;
  if (indent_ && !out_.empty()) {
    out_ += '\n';
    out_.append(2 * open_.size(), ' ');
  }
}

void XMLWriter::OpenTag(std::string_view name, XMLAttrs attrs) {
  out_ += '<';
  // Names go out as given; only attribute values are escaped.
  out_.append(name);
  for (const auto& [k, v] : attrs) {
    out_ += ' ';
    out_.append(k);
    out_ += "=\"";
    AppendEscapedXML(out_, v);
    out_ += '"';
  }
  out_ += '>';
}

void XMLWriter::Start(std::string_view name, XMLAttrs attrs) {
  // Must run before the push, so that it marks the parent and indents by the parent's depth.
  BeforeStart();
  OpenTag(name, attrs);
  open_.emplace_back(std::string(name), false);
}

void XMLWriter::End() {
  if (open_.empty()) return;
  auto [name, had_children] = std::move(open_.back());
  open_.pop_back();
  if (indent_ && had_children) {
    out_ += '\n';
    out_.append(2 * open_.size(), ' ');
  }
  out_ += "</" + name + ">";
}

void XMLWriter::Element(std::string_view name, std::string_view text, XMLAttrs attrs) {
  BeforeStart();
  OpenTag(name, attrs);
  AppendEscapedXML(out_, text);
  out_ += "</";
  out_.append(name);
  out_ += '>';
}

void XMLWriter::CDataElement(std::string_view name, std::string_view content) {
  BeforeStart();
  OpenTag(name, {});
  if (!content.empty()) {
    out_ += "<![CDATA[";
    size_t pos = 0;
    // The cut falls between "]]" and ">": for "a]]>b" the first section holds "a]]" and the second
    // ">b", so neither contains the terminator.
    for (size_t hit; (hit = content.find("]]>", pos)) != std::string_view::npos; pos = hit + 2) {
      AppendCData(out_, content.substr(pos, hit + 2 - pos));
      out_ += "]]><![CDATA[";
    }
    AppendCData(out_, content.substr(pos));
    out_ += "]]>";
  }
  out_ += "</";
  out_.append(name);
  out_ += '>';
}

}  // namespace nabix::front
