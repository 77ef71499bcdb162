// One small XML writer shared by the feed (indented, two spaces a level,
// every child element on its own line) and the sitemaps (one line).
//
// Text and attribute values are escaped as Go's xml.EscapeText does:
// `"` `'` `&` `<` `>` tab, line feed and carriage return become &#34; &#39;
// &amp; &lt; &gt; &#x9; &#xA; &#xD;, and every character XML 1.0 does not
// allow (most C0 controls, U+FFFE, U+FFFF, bytes that are not UTF-8) becomes
// U+FFFD. CDATA content is not escaped but gets the same U+FFFD replacement,
// and each "]]>" inside it is split across two sections.
//
// Thread safety: a writer is used by one thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nabix::front {

using XMLAttrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Appends `s` escaped as text.
void AppendEscapedXML(std::string& out, std::string_view s);

class XMLWriter {
 public:
  explicit XMLWriter(bool indent) : indent_(indent) {}

  void Start(std::string_view name, XMLAttrs attrs = {});
  // Closes the innermost open element.
  void End();
  // <name>text</name>
  void Element(std::string_view name, std::string_view text, XMLAttrs attrs = {});
  // <name><![CDATA[content]]></name>; empty content gives an empty element.
  void CDataElement(std::string_view name, std::string_view content);

  // The document so far; every element must be closed.
  const std::string& str() const { return out_; }

 private:
  void BeforeStart();
  void OpenTag(std::string_view name, XMLAttrs attrs);

  const bool indent_;
  std::string out_;
  std::vector<std::pair<std::string, bool>> open_;  // name, has child elements
};

}  // namespace nabix::front
