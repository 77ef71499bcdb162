// The document compiler (package `compiler`): rich-text documents, JSON trees
// of nodes and marks in ProseMirror's form, compiled in one pass to the HTML
// the public site shows, the plain text of summaries and the search index,
// and the table of contents of the headings.
//
//   compiler::Compiled out = compiler::DefaultCompiler().CompileToHTML(root);
//   // out.html, out.text (both trimmed), out.toc (empty without headings)
//
// Compiling never fails. Texts are escaped with text::EscapeHTML; link and
// image URLs must be relative ("/", "#", "./") or use http, https, mailto or
// tel, else the link is dropped (its text stays) and so is the image. Raw
// HTML nodes ("rawHtml", "htmlBlock", "customHtml") and a custom renderer's
// HTML are written unescaped: authors and plugin code are trusted.
//
// Depth: compiling, decoding, encoding, copying and destroying a tree use
// explicit work lists, not one stack frame per level, so a tree of any depth
// fits a worker thread's stack. (json::Parse refuses deep JSON before a tree is built.)
//
// Plain text joins the children's texts with one space when the text so far
// ends, and the next piece begins, with a character that is not white space
// (tab, LF, VT, FF, CR, space, U+0085, U+00A0): "foo" + bold "bar" gives
// "foo bar", "voilà" + "Next" gives "voilà Next".
//
// Thread-safety: CompileToHTML may run on any number of threads at once;
// each call owns its table of contents and anchor counter. The renderer
// table is guarded by a reader-writer lock held only to look a type up and
// copy its renderer, which is called after the lock is released; a renderer
// may therefore compile children, and plugins may load or unload meanwhile.
// Never compile while holding the write connection: a plugin renderer may
// wait for a script whose host calls wait for that connection.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/json/value_fwd.h"

namespace nabix::compiler {

// Attributes of a node or mark: a JSON object, or null for none. Shared and
// immutable, so copying a node never copies its attributes; replace the
// pointer to change them (MakeAttrs).
using Attrs = std::shared_ptr<const json::Value>;

// Attributes holding `object` (which should be a JSON object); null when it
// is empty or not an object.
Attrs MakeAttrs(json::Value object);

struct PMMark {
  std::string type;
  Attrs attrs;
};

// One node of a document. The root of a stored document has type "doc".
// Copying and destroying a node walk its subtree without recursion.
struct PMNode {
  std::string type;
  Attrs attrs;
  std::vector<PMNode> content;
  std::vector<PMMark> marks;
  std::string text;

  PMNode() = default;
  PMNode(const PMNode& other);
  PMNode(PMNode&&) noexcept = default;
  PMNode& operator=(const PMNode& other);
  PMNode& operator=(PMNode&&) noexcept = default;
  ~PMNode();

  // The attribute `key`; null when there are no attributes or no such key.
  const json::Value* Attr(std::string_view key) const;
};

// Decodes a parsed document into a node tree, as a typed decoder would:
// every node must be an object (null counts as an empty node) whose "type"
// and "text" are strings, "attrs" an object, "content" and "marks" arrays
// of nodes and of mark objects ({"type": string, "attrs": object}); each may
// also be null or missing, and other keys are ignored. Keys match exactly,
// else ignoring case. Failure: "cannot unmarshal <what> into <field>".
Result<PMNode> DecodeNode(const json::Value& value);

// The JSON form of a node: keys type, attrs, content, marks, text in that
// order, the empty ones (type excepted) left out. For json::MarshalOrdered,
// which takes documents within json::kMaxDepth.
json::OrderedValue EncodeNode(const PMNode& node);

// One heading of the table of contents.
struct TOCItem {
  int level = 1;     // 1..6
  std::string text;  // the heading's plain text, untrimmed
  std::string id;    // the anchor id written into the heading
};

// The contents as meta stores them: [{"level","text","id"}, ...], or null
// when there are no headings.
json::OrderedValue TOCToJSON(const std::vector<TOCItem>& toc);

// The results of compiling a document.
struct Compiled {
  std::string html;
  std::string text;
  std::vector<TOCItem> toc;
};

// HTML and plain text of one node.
struct Rendered {
  std::string html;
  std::string text;
};

// Compiles one node with the compile it was called from (same table of
// contents and anchor counter, custom renderers included).
using ChildCompileFunc = std::function<Rendered(const PMNode& node)>;

// A custom renderer of one block type: its HTML and text are used as they
// are; an error (or an exception) makes the compiler log
// "[Compiler:Warning] Custom block renderer '<type>' failed: <error>,
// falling back to default" and use the built-in rules for the node.
using BlockRendererFunc =
    std::function<Result<Rendered>(const PMNode& node, const ChildCompileFunc& child_compile)>;

class Compiler {
 public:
  Compiler() = default;
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // Compiles `root` with a fresh table of contents and anchor counter. The
  // renderer registered for a node's type is tried first, for every type
  // ("text" and "paragraph" included).
  Compiled CompileToHTML(const PMNode& root) const;

  // Adds the renderer of `type`, replacing one registered before.
  void RegisterBlockRenderer(std::string type, BlockRendererFunc renderer);
  // Removes the renderer of `type`; nothing happens when there is none.
  void UnregisterBlockRenderer(std::string_view type);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // A copy of the renderer of `type`; empty when none is registered.
  BlockRendererFunc Find(std::string_view type) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, BlockRendererFunc, Hash, std::equal_to<>>
      renderers_;  // guarded by mu_
};

// The one compiler of the process, created empty on first use. The plugin
// runtime fills and empties its renderer table; everything else compiles
// with it.
Compiler& DefaultCompiler();

// The URL filter of links and images: trimmed; "" (refused) when empty, or
// when it neither begins with "/", "#" or "./" nor parses with a scheme of
// http, https, mailto or tel (any case); else escaped, case kept.
std::string SafeURL(std::string_view raw);

// The anchor id of a heading text, counted in `counter` per base id:
// "Intro" gives "intro", then "intro-1"; "Über uns" gives "über-uns"; a
// text without letters or digits gives "section".
std::string GenerateAnchorID(std::string_view text, std::unordered_map<std::string, int>& counter);

}  // namespace nabix::compiler
