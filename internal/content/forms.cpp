/*
 * Turns the body forms a save can send into one document, compiles it, and holds the slug, parent
 * and summary rules beside it. SettlePostContent picks the document, building one from HTML or raw
 * text when needed, and hands it to CompilePostContent, which decodes it through DecodeDocument
 * and runs the compiler. Raw text becomes a node tree line by line, and ProseMirrorToRaw writes a
 * tree back as raw text. EnsureUniqueSlug and CircularParent read the posts table through the
 * caller's handle; the other functions do not touch the database.
 */
#include "internal/content/forms.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::content {
namespace {

// Keeps a hostile level from asking for a huge prefix.
constexpr int kMaxRawHeadingLevel = 64;
constexpr int kRawDefaultHeadingLevel = 2;

// Matches the exact text "null"; with white space around it, the text goes to the decoder like any
// other document.
bool NoDocument(std::string_view content_json) {
  return content_json.empty() || content_json == "null";
}

compiler::PMNode Node(std::string type) {
  compiler::PMNode node;
  node.type = std::move(type);
  return node;
}

compiler::PMNode TextNode(std::string text) {
  compiler::PMNode node = Node("text");
  node.text = std::move(text);
  return node;
}

// The `text` of each child, run together.
void AppendChildTexts(std::string& out, const compiler::PMNode& node) {
  for (const compiler::PMNode& child : node.content) out += child.text;
}

// The range is tested on the double, before the cast, because casting a double that does not fit
// an int is undefined. 2.9 gives 2, 0.5 gives the default 2, and 1e300 gives 64.
int RawHeadingLevel(const compiler::PMNode& heading) {
  const nlohmann::json* level = heading.Attr("level");
  if (level == nullptr || !level->is_number()) return kRawDefaultHeadingLevel;
  const double v = level->get<double>();
  if (v < 1) return kRawDefaultHeadingLevel;
  if (v >= kMaxRawHeadingLevel) return kMaxRawHeadingLevel;
  return static_cast<int>(v);
}

// Marks, text and the closing brace of a node whose content is written.
void CloseNode(std::string& out, const compiler::PMNode& node) {
  // Each part can start with a comma because the node's "type" has been written before it.
  if (!node.marks.empty()) {
    out += ",\"marks\":[";
    for (size_t i = 0; i < node.marks.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"type\":";
      json::AppendQuoted(out, node.marks[i].type);
      if (node.marks[i].attrs && !node.marks[i].attrs->empty()) {
        out += ",\"attrs\":";
        out += json::Marshal(*node.marks[i].attrs);
      }
      out += '}';
    }
    out += ']';
  }
  if (!node.text.empty()) {
    out += ",\"text\":";
    json::AppendQuoted(out, node.text);
  }
  out += '}';
}

}  // namespace

Result<compiler::PMNode> DecodeDocument(std::string_view content_json) {
  // The decoder and the compiler walk without recursion, so a document may
  // nest as deep as the document limit allows.
  Result<nlohmann::json> parsed =
      json::Parse(content_json, json::Numbers::kFloat64, json::kMaxDocumentDepth);
  if (!parsed.ok()) return parsed.error();
  return compiler::DecodeNode(*parsed);
}

std::string EncodeDocument(const compiler::PMNode& doc) {
  std::string out;
  // Nodes whose content is being written, with the next child to write.
  std::vector<std::pair<const compiler::PMNode*, size_t>> open;
  // Writes a node up to its content. A node without children is closed at once; any other goes on
  // `open`, and the loop below writes its children and closes it.
  const auto begin = [&](const compiler::PMNode& node) {
    out += "{\"type\":";
    json::AppendQuoted(out, node.type);
    if (node.attrs && !node.attrs->empty()) {
      out += ",\"attrs\":";
      out += json::Marshal(*node.attrs);
    }
    if (node.content.empty()) return CloseNode(out, node);
    out += ",\"content\":[";
    open.emplace_back(&node, 0);
  };
  begin(doc);
  while (!open.empty()) {
    // `next` refers to the counter inside the stack entry, so raising it is remembered when the
    // loop returns to this node after a child's subtree.
    auto& [node, next] = open.back();
    if (next < node->content.size()) {
      if (next > 0) out += ',';
      begin(node->content[next++]);  // may grow `open`: no reference is used after it
      continue;
    }
    // Copied out first: `node` is a reference into the entry that pop_back destroys, while the
    // tree node it points to lives on.
    const compiler::PMNode* done = node;
    open.pop_back();
    out += ']';
    CloseNode(out, *done);
  }
  return out;
}

Result<compiler::Compiled> CompilePostContent(std::string_view content_json) {
  if (NoDocument(content_json)) return compiler::Compiled{};
  Result<compiler::PMNode> root = DecodeDocument(content_json);
  if (!root.ok()) {
    return errors::WithKind(errors::Kind::kInvalid,
                            errors::Wrap("invalid ProseMirror JSON schema: %w", root.error()));
  }
  return compiler::DefaultCompiler().CompileToHTML(*root);
}

Result<SettledContent> SettlePostContent(const PostBody& body) {
  // HTML of white space alone counts as not sent, so such a save can still fall through to the raw
  // text.
  const bool html_sent = !text::TrimSpace(body.content_html).empty();
  const bool raw_sent = !body.content_raw.empty();
  SettledContent out;
  if (!NoDocument(body.content_json)) {
    out.content_json = body.content_json;
  } else if (html_sent) {
    out.content_json = WrapHTMLBlock(body.content_html);
  } else if (raw_sent) {
    out.content_json = RawToProseMirror(body.content_raw);
  }
  // With no form sent the document is still "", which compiles to an empty result, so a save
  // without a body succeeds.
  Result<compiler::Compiled> compiled = CompilePostContent(out.content_json);
  if (!compiled.ok()) return compiled.error();
  out.has_document = !out.content_json.empty();
  // The sent HTML is stored as it came, even beside a document; the text and contents below still
  // come from the compiled document, so the two can differ.
  out.content_html = html_sent ? body.content_html : std::move(compiled->html);
  out.text = std::move(compiled->text);
  out.toc = std::move(compiled->toc);
  return out;
}

json::OrderedValue TOCJSON(const SettledContent& content) {
  if (!content.has_document) return json::OrderedValue::array();
  return compiler::TOCToJSON(content.toc);
}

std::string WrapHTMLBlock(std::string_view html) {
  compiler::PMNode block = Node("htmlBlock");
  block.attrs = compiler::MakeAttrs({{"html", std::string(html)}});
  compiler::PMNode doc = Node("doc");
  doc.content.push_back(std::move(block));
  return json::MarshalOrdered(compiler::EncodeNode(doc));
}

std::string RawToProseMirror(std::string_view raw) {
  compiler::PMNode doc = Node("doc");
  size_t start = 0;
  // `<=` lets the last line through when no newline ends it, and the walk stops because `start`
  // then becomes size + 1. For "a\nb" it takes the values 0, 2 and 4. A closing newline yields one
  // more empty line, which is skipped.
  while (start <= raw.size()) {
    size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    const std::string line = text::TrimSpace(raw.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;

    int level = 0;
    // The space belongs to the marker. "#### x" matches none of the three and becomes a paragraph,
    // and so does a bare "##", whose trailing space the trim has removed.
    if (line.starts_with("### ")) {
      level = 3;
    } else if (line.starts_with("## ")) {
      level = 2;
    } else if (line.starts_with("# ")) {
      level = 1;
    }
    if (level > 0) {
      compiler::PMNode heading = Node("heading");
      heading.attrs = compiler::MakeAttrs({{"level", level}});
      // Skips the "#" signs and the space: "## Intro" has level 2, so the text starts at index 3.
      heading.content.push_back(TextNode(line.substr(static_cast<size_t>(level) + 1)));
      doc.content.push_back(std::move(heading));
    } else if (line.starts_with("> ")) {
      compiler::PMNode paragraph = Node("paragraph");
      paragraph.content.push_back(TextNode(line.substr(2)));
      compiler::PMNode quote = Node("blockquote");
      quote.content.push_back(std::move(paragraph));
      doc.content.push_back(std::move(quote));
    } else {
      compiler::PMNode paragraph = Node("paragraph");
      paragraph.content.push_back(TextNode(line));
      doc.content.push_back(std::move(paragraph));
    }
  }
  if (doc.content.empty()) doc.content.push_back(Node("paragraph"));
  return json::MarshalOrdered(compiler::EncodeNode(doc));
}

std::string ProseMirrorToRaw(std::string_view content_json) {
  if (content_json.empty()) return "";
  Result<compiler::PMNode> root = DecodeDocument(content_json);
  if (!root.ok()) return std::string(content_json);
  std::string out;
  for (const compiler::PMNode& block : root->content) {
    if (block.type == "heading") {
      out.append(static_cast<size_t>(RawHeadingLevel(block)), '#');
      out.push_back(' ');
      AppendChildTexts(out, block);
    } else if (block.type == "paragraph") {
      AppendChildTexts(out, block);
    } else if (block.type == "blockquote") {
      out += "> ";
      for (const compiler::PMNode& inner : block.content) AppendChildTexts(out, inner);
    } else {
      // Goes round the blank line below, so a dropped block leaves no gap in the text.
      continue;
    }
    out += "\n\n";
  }
  return text::TrimSpace(out);
}

std::string GenerateSlug(std::string_view title) {
  // Trimmed before spaces turn into hyphens; otherwise " Hi" would give "-hi", and PathSafeSlug
  // keeps a plain leading hyphen.
  std::string slug = text::TrimSpace(title);
  std::replace(slug.begin(), slug.end(), ' ', '-');
  slug = PathSafeSlug(text::ToLower(slug));
  if (slug.empty()) return "post-" + std::to_string(timefmt::NowUTC().Unix());
  return slug;
}

std::string PathSafeSlug(std::string_view slug) {
  auto reserved = [](char c) { return c == '/' || c == '?' || c == '#' || c == '%'; };
  std::string out;
  out.reserve(slug.size());
  size_t i = 0;
  while (i < slug.size()) {
    // Working byte by byte is sound for UTF-8: every byte of a multi-byte character is 0x80 or
    // above and cannot equal one of these ASCII characters.
    if (slug[i] != '-' && !reserved(slug[i])) {
      out.push_back(slug[i++]);
      continue;
    }
    // A run of hyphens and reserved characters.
    const size_t begin = i;
    bool replaced = false;
    while (i < slug.size() && (slug[i] == '-' || reserved(slug[i])))
      replaced |= reserved(slug[i++]);
    // Hyphens alone are copied unchanged, even at the ends. A run with a reserved character
    // shrinks to one hyphen between other characters and vanishes at an end: "50%-off" gives
    // "50-off", "/a?" gives "a".
    if (!replaced) {
      out.append(slug.substr(begin, i - begin));
    } else if (begin != 0 && i != slug.size()) {
      out.push_back('-');
    }
  }
  return out;
}

std::string EnsureUniqueSlug(db::Handle& h, std::string_view lang, std::string_view slug,
                             int64_t exclude_id) {
  const std::string base(slug);
  std::string candidate = base;
  for (int64_t n = 1;; ++n) {
    Result<int64_t> count =
        exclude_id != 0
            ? h.QueryInt("SELECT count(*) FROM posts WHERE lang = ? AND slug = ? AND id <> ?",
                         std::string(lang), candidate, exclude_id)
            : h.QueryInt("SELECT count(*) FROM posts WHERE lang = ? AND slug = ?",
                         std::string(lang), candidate);
    if (!count.ok() || *count == 0) return candidate;
    // Numbers the base, not the previous candidate: "news", "news-1", "news-2", never "news-1-2".
    candidate = base + "-" + std::to_string(n);
  }
}

Result<bool> CircularParent(db::Handle& h, int64_t post_id, int64_t parent_id) {
  if (post_id == 0 || parent_id == 0) return false;
  if (post_id == parent_id) return true;
  // Climbs from the new parent towards the root. With 5 under 3 and 3 under 1, putting 1 under 5
  // visits 5, 3, then 1, the post itself: a loop. The set also ends the climb when stored
  // ancestors already form a loop that misses the post, which would otherwise never finish.
  std::set<int64_t> seen{post_id};
  int64_t current = parent_id;
  while (current != 0) {
    if (current == post_id || seen.count(current) > 0) return true;
    seen.insert(current);
    Result<db::Row> row = h.QueryRow("SELECT id, parent_id FROM posts WHERE id = ?", current);
    if (!row.ok() && row.error().kind() == errors::Kind::kNotFound) return false;
    if (!row.ok()) return row.error();
    if (row->Get("parent_id").is_null()) return false;
    current = row->Int("parent_id");
  }
  return false;
}

std::string StripTagsForSummary(std::string_view s) {
  std::string kept;
  kept.reserve(s.size());
  bool in_tag = false;
  while (!s.empty()) {
    const text::DecodedRune r = text::DecodeRune(s);
    if (r.rune == '<') {
      in_tag = true;
    } else if (r.rune == '>') {
      // Written for a ">" outside a tag too, so "a > b" gives "a b". The space keeps words of
      // neighbouring elements apart; Fields later merges the extra ones.
      kept.push_back(' ');
      in_tag = false;
    } else if (!in_tag) {
      text::AppendRune(kept, r.rune);
    }
    s.remove_prefix(r.size);
  }
  std::string out;
  for (const std::string& field : text::Fields(kept)) {
    if (!out.empty()) out.push_back(' ');
    out += field;
  }
  return out;
}

}  // namespace nabix::content
