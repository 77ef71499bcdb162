/*
 * Compiles a rich-text document tree into HTML, plain text and a table of contents. The walk keeps
 * its own stack of frames: a node is first offered to a registered renderer for its type, and
 * otherwise its children are compiled, joined in order and wrapped by the built-in rule for the
 * type. Headings add to state that belongs to one compile call and is shared with the subtrees
 * custom renderers compile through the callback. Copying and destroying nodes is iterative too, so
 * deep nesting does not use up the call stack. The renderer table is guarded by a reader-writer
 * lock, held only while a renderer is looked up or changed.
 */
#include "internal/compiler/tiptap.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"

namespace nabix::compiler {

Attrs MakeAttrs(json::Value object) {
  // Anything that is not an object with entries becomes null, so readers of attributes must expect
  // a null pointer.
  if (!object.is_object() || object.empty()) return nullptr;
  return std::make_shared<const json::Value>(std::move(object));
}

namespace {

// Copies everything but the children, which the caller has to handle; copying attrs shares the
// read-only object.
void CopyShallow(const PMNode& from, PMNode& to) {
  to.type = from.type;
  to.attrs = from.attrs;
  to.marks = from.marks;
  to.text = from.text;
}

}  // namespace

// Copies the tree through a work list of source and target pairs, so depth costs heap and not call
// stack.
PMNode::PMNode(const PMNode& other) {
  CopyShallow(other, *this);
  std::vector<std::pair<const PMNode*, PMNode*>> pending{{&other, this}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    // Sized once, before pointers to the elements are taken; growing this vector later would leave
    // the queued target pointers dangling.
    to->content.resize(from->content.size());
    for (size_t i = 0; i < from->content.size(); ++i) {
      CopyShallow(from->content[i], to->content[i]);
      pending.emplace_back(&from->content[i], &to->content[i]);
    }
  }
}

PMNode& PMNode::operator=(const PMNode& other) {
  // The full copy is made before the old value is touched, so a child of this node may be assigned
  // to it. The assignment here is the move form; without one this line would call itself without
  // end.
  if (this != &other) *this = PMNode(other);
  return *this;
}

PMNode::~PMNode() {
  if (content.empty()) return;
  // Children are moved out into one list before they die, so each node
  // destroyed here holds no children and nothing recurses.
  std::vector<PMNode> pending = std::move(content);
  while (!pending.empty()) {
    PMNode node = std::move(pending.back());
    pending.pop_back();
    for (PMNode& child : node.content) pending.push_back(std::move(child));
    // Only moved-from children are left here; their content is empty, so their destructors return
    // at the first check.
    node.content.clear();
  }
}

namespace {

// The pointer leads into the shared attribute object and is valid only while something holds that
// object. Null means a missing key or no attributes.
const json::Value* AttrOf(const Attrs& attrs, std::string_view key) {
  if (!attrs || !attrs->is_object()) return nullptr;
  auto it = attrs->find(key);
  if (it == attrs->end()) return nullptr;
  return &*it;
}

}  // namespace

const json::Value* PMNode::Attr(std::string_view key) const { return AttrOf(attrs, key); }

namespace {

// getStringAttr: null or missing is "", a string as it is, a number as Go's
// %v writes a float64 (50, 1.5, 1e+06), a boolean as true or false, a list
// or map as compact JSON.
std::string StringAttr(const json::Value* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return text::FormatFloatValue(value->get<double>());
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  return json::Marshal(*value);
}

// The white space of the plain-text join: the Latin-1 part of Unicode's
// (tab, LF, VT, FF, CR, space, U+0085, U+00A0).
bool IsJoinSpace(char32_t r) { return r < 0x100 && text::IsSpace(r); }

// The last character of `s` (U+FFFD for a broken sequence).
char32_t LastRune(std::string_view s) {
  // `s` must not be empty, or the subtraction wraps around; JoinText checks this first. The loop
  // then steps back over at most three continuation bytes, as a UTF-8 character has at most four:
  // for C3 A9 it starts at A9 and stops at C3.
  size_t start = s.size() - 1;
  for (size_t back = 0;
       back < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++back) {
    --start;
  }
  const text::DecodedRune r = text::DecodeRune(s.substr(start));
  // The decoded character must reach the end of `s`. For "a" followed by a stray 80, the step back
  // lands on "a", whose size 1 is not 2, so the tail counts as broken.
  if (r.size != s.size() - start) return text::kRuneError;
  return r.rune;
}

// Puts one space between two pieces unless either side already has white space there: "one" and
// "two" give "one two", while "one" and "\n" stay adjacent. Empty pieces leave no trace, so they
// cause no double spaces.
void JoinText(std::string& acc, std::string_view piece) {
  if (piece.empty()) return;
  if (!acc.empty() && !IsJoinSpace(LastRune(acc)) && !IsJoinSpace(text::DecodeRune(piece).rune)) {
    acc.push_back(' ');
  }
  acc.append(piece);
}

// Every "<" + one or more characters other than ">" + ">" becomes one
// space; the result is trimmed. Entities stay.
std::string StripHTMLTags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] == '<') {
      const size_t close = html.find('>', i + 1);
      // A "<" with no ">" after it, or directly followed by one, is kept as text: "a<br>b" gives
      // "a b", but "a<>b" stays unchanged.
      if (close != std::string_view::npos && close > i + 1) {
        out.push_back(' ');
        i = close + 1;
        continue;
      }
    }
    out.push_back(html[i]);
    ++i;
  }
  return text::TrimSpace(out);
}

// The level of a heading: numbers are held to 1..6 while still doubles, so
// no out-of-range value is converted; anything else is 1.
int HeadingLevel(const json::Value* level) {
  if (level == nullptr || !level->is_number()) return 1;
  const double v = level->get<double>();
  // The fraction is cut off, not rounded: 2.9 gives 2. Values of 6 or more give 6, and those below
  // 1 give 1.
  if (v >= 6) return 6;
  if (v < 1) return 1;
  return static_cast<int>(v);
}

// The start of an ordered list; 1 (no attribute) unless the number's
// truncation is at least 2. Values not below 2^63 count as invalid.
int64_t ListStart(const json::Value* start) {
  if (start == nullptr || !start->is_number()) return 1;
  const double v = start->get<double>();
  // Written as a negation so that a NaN is refused too. A value such as 1.5 passes and is
  // truncated to 1.
  if (!(v > 1) || v >= 9223372036854775808.0) return 1;
  return static_cast<int64_t>(v);
}

// Each mark wraps the result of those before it, so the first in the list ends up innermost: bold
// then italic gives <em><strong>x</strong></em>. Unknown mark types change nothing. `html` must
// already be escaped.
std::string ApplyMarks(std::string html, const std::vector<PMMark>& marks) {
  for (const PMMark& mark : marks) {
    if (mark.type == "bold") {
      html = "<strong>" + html + "</strong>";
    } else if (mark.type == "italic") {
      html = "<em>" + html + "</em>";
    } else if (mark.type == "underline") {
      html = "<u>" + html + "</u>";
    } else if (mark.type == "strike") {
      html = "<s>" + html + "</s>";
    } else if (mark.type == "code") {
      html = "<code>" + html + "</code>";
    } else if (mark.type == "link") {
      const std::string href = SafeURL(StringAttr(AttrOf(mark.attrs, "href")));
      // A link whose address is refused loses only its tag; the text and the other marks stay.
      if (href.empty()) continue;
      const bool blank = StringAttr(AttrOf(mark.attrs, "target")) == "_blank";
      html = "<a href=\"" + href + "\"" +
             (blank ? " target=\"_blank\" rel=\"noopener noreferrer\"" : "") + ">" + html + "</a>";
    }
  }
  return html;
}

// What one compile owns.
struct State {
  std::vector<TOCItem> toc;
  // How often each anchor base has been used. Subtrees compiled for custom renderers share it, so
  // repeated headings are numbered on across them.
  std::unordered_map<std::string, int> counter;
};

// A node's result from its children's joined results C (html) and P (text).
Rendered Finish(const PMNode& node, Rendered c, State& state) {
  const std::string& type = node.type;
  // Moves `c` out, so it must be the last use of `c` on its path; the branches below return its
  // result directly.
  auto wrap = [&](std::string_view open, std::string_view close) {
    c.html = std::string(open) + c.html + std::string(close);
    return std::move(c);
  };
  if (type == "paragraph") {
    // Also reached when the children gave no HTML, such as a lone image whose source was refused.
    if (c.html.empty()) return {"<p><br /></p>", ""};
    return wrap("<p>", "</p>");
  }
  if (type == "heading") {
    const int level = HeadingLevel(node.Attr("level"));
    std::string id = GenerateAnchorID(c.text, state.counter);
    std::string html = fmt::format("<h{0} id=\"{1}\">{2}</h{0}>", level, id, c.html);
    // The order counts: the id is moved only after the HTML has used it, and the text is copied
    // here before the return moves it away. Entries follow the order in which headings finish.
    state.toc.push_back({level, c.text, std::move(id)});
    return {std::move(html), std::move(c.text)};
  }
  if (type == "bulletList") return wrap("<ul>", "</ul>");
  if (type == "orderedList") {
    const int64_t start = ListStart(node.Attr("start"));
    // A start of 1 is the HTML default, so the attribute appears only from 2 on.
    if (start >= 2) return wrap(fmt::format("<ol start=\"{}\">", start), "</ol>");
    return wrap("<ol>", "</ol>");
  }
  if (type == "listItem") return wrap("<li>", "</li>");
  if (type == "blockquote") return wrap("<blockquote>", "</blockquote>");
  if (type == "codeBlock") {
    std::string class_part;
    // Only a text value names a language; it is trimmed and escaped, so " cpp " gives
    // class="language-cpp" and blanks alone give no class.
    if (const json::Value* lang = node.Attr("language"); lang != nullptr && lang->is_string()) {
      const std::string escaped = text::EscapeHTML(text::TrimSpace(lang->get<std::string>()));
      if (!escaped.empty()) class_part = " class=\"language-" + escaped + "\"";
    }
    return wrap("<pre><code" + class_part + ">", "</code></pre>");
  }
  // The newline counts as white space in JoinText, so no extra space appears around a break in the
  // plain text.
  if (type == "hardBreak") return {"<br />", "\n"};
  if (type == "horizontalRule") return {"<hr />", ""};
  if (type == "image") {
    const std::string src = SafeURL(StringAttr(node.Attr("src")));
    // Without an accepted source the image vanishes whole, its alternative text included.
    if (src.empty()) return {};
    const std::string alt = text::EscapeHTML(StringAttr(node.Attr("alt")));
    const std::string title = text::EscapeHTML(StringAttr(node.Attr("title")));
    std::string html = "<img src=\"" + src + "\" alt=\"" + alt + "\"";
    if (!title.empty()) html += " title=\"" + title + "\"";
    html += " loading=\"lazy\" />";
    return {std::move(html), alt};
  }
  if (type == "table") return wrap("<table class=\"pm-table\"><tbody>", "</tbody></table>");
  if (type == "tableRow") return wrap("<tr>", "</tr>");
  if (type == "tableCell") return wrap("<td>", "</td>");
  if (type == "tableHeader") return wrap("<th>", "</th>");
  if (type == "columns") return wrap("<div class=\"pm-columns\">", "</div>");
  if (type == "column") {
    // Numbers and texts both work: a width of 2 gives "flex: 2;".
    const std::string width = text::EscapeHTML(StringAttr(node.Attr("width")));
    if (width.empty()) return wrap("<div class=\"pm-column\">", "</div>");
    return wrap("<div class=\"pm-column\" style=\"flex: " + width + ";\">", "</div>");
  }
  if (type == "rawHtml" || type == "htmlBlock" || type == "customHtml") {
    std::string html = StringAttr(node.Attr("html"));
    // The children stand in only when the attribute is missing or empty. The plain text is then
    // taken from whichever HTML was chosen, before that HTML is moved into the result.
    if (html.empty()) html = std::move(c.html);
    std::string plain = StripHTMLTags(html);
    return {std::move(html), std::move(plain)};
  }
  // A type with no rule here adds no markup; its children's joined results pass through.
  return c;
}

// One node under compilation: its children's results so far.
struct Frame {
  const PMNode* node;
  size_t next_child = 0;
  // Set on the first visit, so that the renderer is not asked again each time the walk comes back
  // from a child.
  bool started = false;
  Rendered joined;
};

}  // namespace

std::string SafeURL(std::string_view raw) {
  const std::string url = text::TrimSpace(raw);
  if (url.empty()) return "";
  // These forms have no scheme and would fail the check below, so they are accepted before
  // parsing. Other relative forms, such as "page.html" or "../a", are refused.
  if (url.starts_with("/") || url.starts_with("#") || url.starts_with("./")) {
    return text::EscapeHTML(url);
  }
  Result<text::URL> parsed = text::ParseURL(url);
  if (!parsed.ok()) return "";
  const std::string& scheme = parsed->scheme;  // lower-cased by the parser
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") return "";
  return text::EscapeHTML(url);
}

// Letters and numbers of any script are kept, and each run of other characters becomes one hyphen.
// "Hello, World!" becomes "Hello-World-", then "hello-world"; the same heading again gives
// "hello-world-1", then "hello-world-2".
std::string GenerateAnchorID(std::string_view heading,
                             std::unordered_map<std::string, int>& counter) {
  const std::string trimmed = text::TrimSpace(heading);
  std::string base;
  base.reserve(trimmed.size());
  bool in_run = false;
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    const text::DecodedRune r = text::DecodeRune(rest);
    if (text::IsLetter(r.rune) || text::IsNumber(r.rune)) {
      base.append(rest.substr(0, r.size));
      in_run = false;
    } else if (!in_run) {
      base.push_back('-');
      in_run = true;
    }
    rest.remove_prefix(r.size);
  }
  // Hyphens at the ends are cut before lower-casing; a heading with no letter or number has
  // nothing left and becomes "section".
  const size_t begin = base.find_first_not_of('-');
  base = begin == std::string::npos ? std::string()
                                    : text::ToLower(std::string_view(base).substr(
                                          begin, base.find_last_not_of('-') - begin + 1));
  if (base.empty()) base = "section";
  // A base not seen before is inserted with 0, so its first use carries no suffix.
  int& n = counter[base];
  const int seen = n++;
  if (seen == 0) return base;
  return base + "-" + std::to_string(seen);
}

namespace {

// The iterative walk of one subtree; `renderer_of` gives a copy of a type's
// renderer (or an empty one).
template <typename RendererOf>
Rendered CompileTree(const PMNode& root, State& state, const RendererOf& renderer_of,
                     const ChildCompileFunc& child_compile) {
  std::vector<Frame> stack;
  stack.push_back(Frame{&root});
  Rendered result;
  // Ends the top frame and joins its output into the parent, or makes it the final result when no
  // parent is left. The pop destroys the frame, so callers must not touch it afterwards.
  auto deliver = [&](Rendered out) {
    stack.pop_back();
    if (stack.empty()) {
      result = std::move(out);
      return;
    }
    Rendered& parent = stack.back().joined;
    parent.html += out.html;
    JoinText(parent.text, out.text);
  };
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const PMNode& node = *frame.node;
    if (!frame.started) {
      frame.started = true;
      // A registered renderer comes before every built-in rule, even the one for "text". When it
      // succeeds, the walk skips the node's children; the renderer compiles those it wants through
      // `child_compile`.
      if (BlockRendererFunc renderer = renderer_of(node.type)) {
        std::string failure;
        try {
          Result<Rendered> rendered = renderer(node, child_compile);
          if (rendered.ok()) {
            deliver(std::move(rendered).value());
            continue;
          }
          failure = rendered.error().message();
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
          failure = "unknown exception";
        }
        // A failed renderer does not fail the compile: control falls through, and the node is
        // handled as if none were registered.
        log::Printf(
            "[Compiler:Warning] Custom block renderer '{}' failed: {}, falling back to "
            "default\n",
            node.type, failure);
      }
      if (node.type == "text") {
        // The text is escaped before the marks are applied, so their tags survive; the plain text
        // keeps the unescaped form.
        deliver(Rendered{ApplyMarks(text::EscapeHTML(node.text), node.marks), node.text});
        continue;
      }
    }
    if (frame.next_child < node.content.size()) {
      // The index moves on before the push, because push_back may reallocate the stack and
      // invalidate `frame`.
      const PMNode* child = &node.content[frame.next_child++];
      stack.push_back(Frame{child});  // `frame` is not used after this
      continue;
    }
    // Reached at once for a node without children, otherwise after the last child has delivered
    // its output.
    deliver(Finish(node, std::move(frame.joined), state));
  }
  return result;
}

}  // namespace

// Returns a copy, so the renderer runs with no lock held and may itself register or remove
// renderers. An empty function means there is none.
BlockRendererFunc Compiler::Find(std::string_view type) const {
  std::shared_lock lock(mu_);
  if (renderers_.empty()) return {};
  auto it = renderers_.find(type);
  if (it == renderers_.end()) return {};
  return it->second;
}

Compiled Compiler::CompileToHTML(const PMNode& root) const {
  // Created anew for each call, so concurrent compiles share only the renderer table; a registered
  // renderer may therefore run on several threads at once.
  State state;
  auto renderer_of = [this](std::string_view type) { return Find(type); };
  ChildCompileFunc child_compile;
  // Captures itself and `state` by reference, so a renderer may call it only during this compile
  // and must not keep it. Each use starts a nested walk, so custom blocks inside custom blocks do
  // use call stack.
  child_compile = [&](const PMNode& node) {
    return CompileTree(node, state, renderer_of, child_compile);
  };
  Rendered out = CompileTree(root, state, renderer_of, child_compile);
  return Compiled{text::TrimSpace(out.html), text::TrimSpace(out.text), std::move(state.toc)};
}

// Replaces an earlier renderer of the same type; a call already running goes on with its own copy.
// Registering an empty function acts like having no renderer.
void Compiler::RegisterBlockRenderer(std::string type, BlockRendererFunc renderer) {
  std::unique_lock lock(mu_);
  renderers_[std::move(type)] = std::move(renderer);
}

void Compiler::UnregisterBlockRenderer(std::string_view type) {
  std::unique_lock lock(mu_);
  // Erases through an iterator, as erase by key takes a string_view directly only from C++23 on.
  // An unknown type is ignored.
  auto it = renderers_.find(type);
  if (it != renderers_.end()) renderers_.erase(it);
}

Compiler& DefaultCompiler() {
  static Compiler* const compiler = new Compiler();  // never destroyed: threads may outlive main
  return *compiler;
}

}  // namespace nabix::compiler
