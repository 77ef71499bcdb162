// HTML5 fragments (namespace nabix::html, over gumbo): a fragment parsed as
// the content of a body element, and its nodes rendered back to HTML.
//
//   Result<html::Fragment> f = html::ParseFragment("<p>Hi <b>there</b></p>");
//   f->nodes[1].text = "Hallo ";   // change texts and attribute values
//   std::string out = html::Render(*f);  // "<p>Hallo <b>there</b></p>"
//
// A fragment is a flat list of nodes in document order, each naming its
// parent and the end of its subtree, so that walking, copying and destroying
// it needs no stack per level: fragments of any depth fit a worker thread's
// stack.
//
// Rendering follows the HTML5 serialisation rules and may normalise the
// markup (quotes around every attribute value, escaped text, end tags for
// every non-void element, implied elements written out):
//   - text is escaped: & < > and U+00A0 as &amp; &lt; &gt; &nbsp;, except the
//     text of the raw-text elements script, style, xmp, iframe, noembed,
//     noframes and plaintext, written as it is; textarea and title text is
//     escaped like any other;
//   - attribute values are always quoted, with & " and U+00A0 escaped;
//   - void elements (br, img, input, ...) have no end tag;
//   - comments come back as <!--text-->; CDATA sections of SVG and MathML
//     are text and are escaped as such;
//   - a pre, textarea or listing element whose text begins with a line feed
//     gets one more, since parsing drops the first.
// So text and attribute values set by the caller cannot add markup, except
// in raw-text elements (Node::raw).
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"

namespace nabix::html {

enum class NodeType {
  kElement,  // template elements included (their content are the children)
  kText,     // character data, white space and CDATA sections alike
  kComment,
};

struct Attribute {
  std::string name;   // as written in the source ("Data-X", "xlink:href")
  std::string value;  // character references decoded
};

inline constexpr size_t kNoParent = static_cast<size_t>(-1);

struct Node {
  NodeType type = NodeType::kText;
  // Elements: the name rendered. A known HTML element's lower-case name
  // ("DIV" gives "div"), an SVG element's name in its camel case
  // ("foreignObject", "linearGradient"), any other element as written
  // ("My-Widget").
  std::string tag;
  // Elements: in the SVG or MathML namespace, where no element is void or
  // raw text.
  bool foreign = false;
  std::vector<Attribute> attributes;  // elements, in source order
  std::string text;                   // text (decoded) and comments
  // Text: the child of a raw-text element, rendered unescaped.
  bool raw = false;
  // Index of the parent in Fragment::nodes; kNoParent for a top-level node.
  size_t parent = kNoParent;
  // Index one past the last node of this node's subtree: the nodes of the
  // subtree of node i are i .. end-1.
  size_t end = 0;
};

// A parsed fragment. Callers may change `text` and attribute values; the
// rest describes the tree's shape and is kept as parsed.
struct Fragment {
  std::vector<Node> nodes;  // document order: a parent before its children
};

// Parses `source` as the content of a body element (gumbo's fragment mode),
// as a browser's innerHTML would: implied elements are added, stray end tags
// dropped, invalid UTF-8 bytes become U+FFFD. Fails only when gumbo gives no
// tree or `source` is 4 GiB or longer: "cannot parse HTML fragment".
Result<Fragment> ParseFragment(std::string_view source);

// Every top-level node of `fragment` rendered in order, per the rules above.
std::string Render(const Fragment& fragment);

}  // namespace nabix::html
