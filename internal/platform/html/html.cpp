/*
 * Turns HTML source into a flat list of nodes and writes such a list back as markup. ParseFragment
 * lets gumbo build its tree in tracked memory, then copies it out in document order, so the
 * returned Fragment holds nothing of gumbo's. Each node records its parent's index and the index
 * just past its subtree, and Render relies on that order and those ends to place end tags. Both
 * walks keep their own stacks on the heap, so nesting depth does not use up the thread's stack.
 */
#include "internal/platform/html/html.h"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <unordered_set>

namespace nabix::html {
namespace {

// gumbo_destroy_output frees a tree with one stack frame per level, which a
// deeply nested fragment overflows. Every block gumbo takes is tracked here
// instead and all that are left are freed at once.
class TrackedMemory {
 public:
  TrackedMemory() = default;
  TrackedMemory(const TrackedMemory&) = delete;
  TrackedMemory& operator=(const TrackedMemory&) = delete;
  ~TrackedMemory() {
    for (void* block : live_) std::free(block);
  }

  static void* Allocate(void* self, size_t size) noexcept {
    // malloc(0) may return null, which would read as a failed allocation, so one byte is asked for
    // instead.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) return nullptr;
    try {
      static_cast<TrackedMemory*>(self)->live_.insert(block);
    } catch (...) {
      // A block that cannot be recorded would never be freed by the destructor. It is given back
      // and reported as null, because an exception must not pass through gumbo's C code.
      std::free(block);
      return nullptr;
    }
    return block;
  }
  static void Deallocate(void* self, void* block) noexcept {
    if (block != nullptr && static_cast<TrackedMemory*>(self)->live_.erase(block) > 0) {
      std::free(block);
    }
  }

 private:
  std::unordered_set<void*> live_;
};

std::string_view PieceView(const GumboStringPiece& piece) {
  return piece.data == nullptr ? std::string_view() : std::string_view(piece.data, piece.length);
}

std::string ElementName(const GumboElement& element) {
  // A copy, because the next call narrows the piece in place from the whole tag to its name:
  // <linearGradient id="a"> becomes linearGradient. It stays empty for an element the parser
  // implied, which has no source text.
  GumboStringPiece written = element.original_tag;
  gumbo_tag_from_original_text(&written);
  const char* known =
      element.tag == GUMBO_TAG_UNKNOWN ? nullptr : gumbo_normalized_tagname(element.tag);
  if (element.tag_namespace == GUMBO_NAMESPACE_SVG) {
    GumboStringPiece name = written;
    if (name.length == 0 && known != nullptr) name = GumboStringPiece{known, std::strlen(known)};
    // SVG has mixed-case names that the normalized tag name would lose. Null means the name has no
    // special spelling, and the ordinary rules below apply.
    if (const char* svg = gumbo_normalize_svg_tagname(&name)) return svg;
  }
  if (known != nullptr) return known;
  return std::string(PieceView(written));
}

bool IsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool IsVoid(const Node& element) {
  // Only HTML elements are void: a foreign element that shares a name such as link still gets its
  // end tag.
  return !element.foreign &&
         IsOneOf(element.tag,
                 {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img",
                  "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// The elements whose text the tokenizer reads without markup or references.
// (noscript is not one: gumbo parses as with scripting off.)
bool HoldsRawText(const Node& element) {
  return !element.foreign && IsOneOf(element.tag, {"script", "style", "xmp", "iframe", "noembed",
                                                   "noframes", "plaintext"});
}

// Text and attribute values need different escapes: a<"b" becomes a&lt;"b" as text and
// a<&quot;b&quot; as an attribute value. The ampersand is escaped in both, or the output would be
// read back as other characters.
void AppendEscaped(std::string& out, std::string_view s, bool attribute) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
      out += "&nbsp;";
      ++i;
    } else if (attribute && c == '"') {
      out += "&quot;";
    } else if (!attribute && c == '<') {
      out += "&lt;";
    } else if (!attribute && c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

void AppendStartTag(std::string& out, const Node& element) {
  out += '<';
  out += element.tag;
  for (const Attribute& attribute : element.attributes) {
    out += ' ';
    out += attribute.name;
    out += "=\"";
    AppendEscaped(out, attribute.value, /*attribute=*/true);
    out += '"';
  }
  out += '>';
}

}  // namespace

Result<Fragment> ParseFragment(std::string_view source) {
  if (source.size() >= std::numeric_limits<unsigned int>::max()) {
    return errors::New("cannot parse HTML fragment");
  }
  // Must outlive every read of `output`, whose nodes and strings all lie in these blocks.
  TrackedMemory memory;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &TrackedMemory::Allocate;
  options.deallocator = &TrackedMemory::Deallocate;
  options.userdata = &memory;
  options.max_errors = 0;  // the errors are not read
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // Never destroyed through gumbo: `memory` frees the tree (see above).
  const GumboOutput* output = gumbo_parse_with_options(&options, source.data(), source.size());
  // The type is checked before the element member of the node's union is read below.
  if (output == nullptr || output->root == nullptr || output->root->type != GUMBO_NODE_ELEMENT) {
    return errors::New("cannot parse HTML fragment");
  }

  Fragment fragment;
  struct Pending {
    const GumboNode* node;
    size_t parent;
  };
  std::vector<Pending> pending;
  auto push_children = [&pending](const GumboVector& children, size_t parent) {
    // Pushed last to first, so the first child is popped first and its whole subtree is handled
    // before its next sibling.
    for (unsigned int i = children.length; i-- > 0;) {
      pending.push_back({static_cast<const GumboNode*>(children.data[i]), parent});
    }
  };
  push_children(output->root->v.element.children, kNoParent);
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    const size_t index = fragment.nodes.size();
    Node node;
    node.parent = next.parent;
    switch (next.node->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& element = next.node->v.element;
        node.type = NodeType::kElement;
        node.tag = ElementName(element);
        node.foreign = element.tag_namespace != GUMBO_NAMESPACE_HTML;
        node.attributes.reserve(element.attributes.length);
        for (unsigned int i = 0; i < element.attributes.length; ++i) {
          const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
          // The source spelling keeps capitals, as in viewBox; gumbo's own name serves when there
          // is none.
          std::string_view name = PieceView(attribute->original_name);
          if (name.empty()) name = attribute->name;
          node.attributes.push_back({std::string(name), attribute->value});
        }
        push_children(element.children, index);
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        node.type = NodeType::kText;
        node.text = next.node->v.text.text;
        // The parent was appended before its children were popped, so its index is already valid.
        node.raw = next.parent != kNoParent && HoldsRawText(fragment.nodes[next.parent]);
        break;
      case GUMBO_NODE_COMMENT:
        node.type = NodeType::kComment;
        node.text = next.node->v.text.text;
        break;
      default:  // documents do not occur inside a fragment
        continue;
    }
    fragment.nodes.push_back(std::move(node));
  }
  // Children come after their parents, so a backward pass sees every
  // subtree's end before its parent's.
  for (size_t i = fragment.nodes.size(); i-- > 0;) {
    Node& node = fragment.nodes[i];
    node.end = std::max(node.end, i + 1);
    if (node.parent != kNoParent) {
      Node& parent = fragment.nodes[node.parent];
      parent.end = std::max(parent.end, node.end);
    }
  }
  return fragment;
}

std::string Render(const Fragment& fragment) {
  const std::vector<Node>& nodes = fragment.nodes;
  std::string out;
  std::vector<size_t> open;  // elements whose end tag is still due
  // Closes, innermost first, each open element whose subtree ends at or before node i. In
  // <p>a<b>c</b></p>d, reaching d at index 4 closes b and then p.
  auto close_before = [&](size_t i) {
    while (!open.empty() && nodes[open.back()].end <= i) {
      out += "</";
      out += nodes[open.back()].tag;
      out += '>';
      open.pop_back();
    }
  };
  for (size_t i = 0; i < nodes.size();) {
    close_before(i);
    const Node& node = nodes[i];
    const size_t end = std::max(node.end, i + 1);
    switch (node.type) {
      case NodeType::kElement: {
        AppendStartTag(out, node);
        if (IsVoid(node)) {
          // Jumps past any descendants, since a void element has neither content nor an end tag.
          i = end;
          continue;
        }
        // An HTML parser drops one newline directly after these start tags. Text that itself
        // begins with a newline needs an extra one here to come back unchanged.
        if (!node.foreign && IsOneOf(node.tag, {"pre", "textarea", "listing"}) && i + 1 < end &&
            nodes[i + 1].type == NodeType::kText && nodes[i + 1].text.starts_with('\n')) {
          out += '\n';
        }
        open.push_back(i);
        break;
      }
      case NodeType::kText:
        if (node.raw) {
          // Written unescaped because references are not decoded inside such elements: a < in a
          // script would come back as the four characters &lt;.
          out += node.text;
        } else {
          AppendEscaped(out, node.text, /*attribute=*/false);
        }
        break;
      case NodeType::kComment:
        out += "<!--";
        out += node.text;
        out += "-->";
        break;
    }
    ++i;
  }
  // No later node triggers the closing of elements that reach the end of the list, so it is done
  // here.
  close_before(nodes.size());
  return out;
}

}  // namespace nabix::html
