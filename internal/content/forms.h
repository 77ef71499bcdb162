// The rules of a post's body, slug and parent that every content operation
// shares: the three forms in which a save may send a body, compiling the
// document into what is stored, the raw text form both ways, slugs, the
// summary text of markup and the loop check of a parent chain. Namespace nabix::content (folder
// internal/content).
//
// Body forms of a save, settled by SettlePostContent:
//   - content_json: a document (ProseMirror JSON), kept as the exact text
//     the client sent; absent, "" or null means none was sent;
//   - content_html: sent when it holds anything but white space; alone, it
//     becomes the document WrapHTMLBlock(content_html), untrimmed;
//   - content_raw: sent when not empty; used only when neither other form
//     is, through RawToProseMirror.
// A sent document wins. The stored HTML is content_html as sent when it is
// sent, else the compiled HTML; plain text and contents always come from
// the compiled document. A document that does not decode (not JSON, nested
// deeper than json::kMaxDepth, or of the wrong shape) fails with
// "invalid ProseMirror JSON schema: %w", of kind invalid.
//
// Document JSON written here is compact, keys in the order type, attrs,
// content, marks, text, empty ones left out, "<", ">" and "&" escaped.
//
// Compiling runs custom block renderers, which may wait on plugin scripts:
// never compile while holding the write connection; compile first, write
// afterwards.
//
// Thread safety: the helpers keep no state and run on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/compiler/tiptap.h"
#include "internal/database/handle.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/json/value_fwd.h"

namespace nabix::content {

// A post's body as a save request sends it.
struct PostBody {
  std::string content_json;  // raw JSON text as sent; "" or "null" for none
  std::string content_html;
  std::string content_raw;
};

// What a save stores of a body.
struct SettledContent {
  std::string content_json;  // the document text; "" when there is none
  std::string content_html;  // the HTML the site shows
  std::string text;          // the plain text, for the search index only
  std::vector<compiler::TOCItem> toc;
  bool has_document = false;
};

// Applies the body-form rule above and compiles the document with the
// DefaultCompiler.
Result<SettledContent> SettlePostContent(const PostBody& body);

// meta's "toc": [] without a document, null for a document without
// headings, else the items as {"level","text","id"}.
json::OrderedValue TOCJSON(const SettledContent& content);

// "" and "null" give empty results. Otherwise the text is decoded (numbers
// as doubles) into a tree and compiled by the DefaultCompiler; a text that
// does not decode fails with "invalid ProseMirror JSON schema: %w".
Result<compiler::Compiled> CompilePostContent(std::string_view content_json);

// Decodes a stored document (numbers as doubles), nested at most
// json::kMaxDocumentDepth deep. Fails as json::Parse and compiler::DecodeNode
// fail.
Result<compiler::PMNode> DecodeDocument(std::string_view content_json);

// The document's JSON as written here (see above), for a tree of any depth:
// the same text as json::MarshalOrdered(compiler::EncodeNode(doc)), without
// a stack frame per level.
std::string EncodeDocument(const compiler::PMNode& doc);

// {"type":"doc","content":[{"type":"htmlBlock","attrs":{"html":<html>}}]}.
std::string WrapHTMLBlock(std::string_view html);

// One block per non-blank line, each line trimmed: "### ", "## ", "# "
// (tested in that order) open headings of levels 3, 2, 1, "> " a quotation
// of one paragraph, any other line is a paragraph; the rest of the line is
// the text, not trimmed again. No line gives one empty paragraph.
std::string RawToProseMirror(std::string_view raw);

// The root's headings ("#" x level, a space, the children's texts),
// paragraphs (the children's texts) and quotations ("> ", the texts of
// every grandchild run together), each followed by a blank line; other
// blocks and marks are dropped; the result is trimmed. A level is cut
// toward zero; missing, not a number or below 1 gives 2, and at most 64
// "#" are written. Text that does not decode comes back unchanged.
std::string ProseMirrorToRaw(std::string_view content_json);

// The title trimmed, each U+0020 replaced by "-", lower-cased (Unicode),
// then PathSafeSlug; "post-<Unix seconds>" when that is empty.
// "  Hello World  " gives "hello-world"; other punctuation and characters
// stay.
std::string GenerateSlug(std::string_view title);

// `slug` without the characters that end or escape a URL path segment:
// each run of "-" holding at least one "/", "?", "#" or "%" becomes one "-",
// or nothing at either end; every other character stays (so "a--b" keeps
// both hyphens). "what's-new?-50%-off-/-now-#1" gives
// "what's-new-50-off-now-1". Every slug a save stores passes through it.
std::string PathSafeSlug(std::string_view slug);

// `slug`, or the first of slug-1, slug-2, ... that no post or page in
// `lang` holds, leaving out the post `exclude_id` (0 for none). Pass the
// transaction that then writes the slug: it holds the write connection from
// the pick to the commit, so no other save can take the slug in between.
// A failed count counts as free: the unique index on (lang, slug) stays the
// arbiter.
std::string EnsureUniqueSlug(db::Handle& h, std::string_view lang, std::string_view slug,
                             int64_t exclude_id);

// True when making `parent_id` the parent of `post_id` closes a loop: it is
// the post itself, one of its descendants, or its ancestors already loop
// without passing through the post. 0 for either id is never a loop. The
// walk ends at a post without a parent or at a missing one; a read that
// fails otherwise is an error, not "no loop".
Result<bool> CircularParent(db::Handle& h, int64_t post_id, int64_t parent_id);

// Markup removed for one line of summary: "<" opens a tag (written as
// nothing; an unclosed one drops the rest), ">" writes a space, text in
// tags is dropped; then runs of white space become one space and the ends
// are trimmed. "<p>Hi</p><p>there</p>" gives "Hi there", "a < b" gives "a".
std::string StripTagsForSummary(std::string_view s);

}  // namespace nabix::content
