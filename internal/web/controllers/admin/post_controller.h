// The post controller of the administration API (posts and pages) and the
// helpers its operations share: the three forms of a post's body, compiling
// the document into what is stored, the raw text form both ways, slugs, the
// summary text of markup and the permalink of replies. Namespace
// nabix::controllers (folder internal/web/controllers/admin).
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
// "invalid ProseMirror JSON schema: %w", of kind invalid (a 400).
//
// Document JSON written here is compact, keys in the order type, attrs,
// content, marks, text, empty ones left out, "<", ">" and "&" escaped.
//
// Compiling runs custom block renderers, which may wait on plugin scripts:
// never compile while holding the write connection; compile first, write
// afterwards.
//
// Thread safety: the helpers keep no state and run on the calling thread.
// One PostController is built by the route table and shared by every request
// thread; it holds only its collaborators, each of which guards itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/compiler/tiptap.h"
#include "internal/database/db.h"
#include "internal/models/models.h"
#include "internal/options/store.h"
#include "internal/permalink/engine.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/router.h"
#include "internal/platform/json/value_fwd.h"
#include "internal/plugin/hooks.h"

namespace nabix::bus {
class EventBus;
}  // namespace nabix::bus
namespace nabix::ai {
class Engine;
}  // namespace nabix::ai
namespace nabix::theme {
class Manager;
}  // namespace nabix::theme

namespace nabix::controllers {

// The collaborators of the post operations. Everything but the database is
// optional: an absent member means no hook, no bus event, fallback
// permalinks, no AI translation, no template evaluation. All must outlive
// the serving of the routes.
struct PostController {
  db::DB& db;  // reads on ReadDB; writes and the slug check on WriteDB
  options::Store* opt_store = nullptr;
  // The one engine start-up builds over the options store and the read
  // pool; may be null.
  permalink::Engine* permalink_engine = nullptr;
  plugin::Hooks* plugin_mgr = nullptr;
  bus::EventBus* event_bus = nullptr;
  ai::Engine* ai_eng = nullptr;
  theme::Manager* theme_mgr = nullptr;

  // Sets post->permalink: BuildPageURL for a page, BuildPostURL otherwise,
  // each with the post's own language; without an engine "/" + slug for a
  // page and "/posts/" + slug otherwise. Nothing for no post.
  void PopulatePermalink(models::Post* post) const;

  // Lists and reads, on the read pool.
  void List(http::Context& ctx);
  void ListSummary(http::Context& ctx);
  void Get(http::Context& ctx);
  // Save and delete: body checked and compiled, the save hook run, then one
  // transaction (row, links, revision, index row); hooks and events after
  // the commit. An update without a body writes only the row and links.
  void Create(http::Context& ctx);
  void Update(http::Context& ctx);
  void Delete(http::Context& ctx);
  // Revisions (newest first, 60-character summaries), a snapshot, a
  // rollback (no hook, no event) and the preview.
  void Revisions(http::Context& ctx);
  void CreateRevision(http::Context& ctx);
  void Rollback(http::Context& ctx);
  void PreviewHTML(http::Context& ctx);

  // "POST_PUBLISHED" for a published post, then the bus events `event` and,
  // when published, "post.published". Call after the commit only.
  void AfterSave(http::Context& ctx, models::Post& post, const std::string& event) const;
  // True when making `parent_id` the parent of `post_id` closes a loop, or
  // the ancestors already loop; reads on the read pool.
  bool CircularParent(int64_t post_id, int64_t parent_id) const;
};

// The post routes on `admin` (the "/api/admin" group):
//   GET /posts, GET /posts/summary, POST /posts, POST /posts/preview-html
//   (only without a theme manager: the theme routes evaluate it otherwise),
//   GET|PUT|DELETE /posts/{id:uint}, GET|POST /posts/{id:uint}/revisions,
//   POST /posts/{id:uint}/revisions/{rev_id:uint}/rollback.
void RegisterPostRoutes(http::Routes& admin, std::shared_ptr<PostController> controller);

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
// write handle, so that rows written a moment earlier count. A failed count
// counts as free: the unique index on (lang, slug) stays the arbiter, and a
// save that races another fails there.
std::string EnsureUniqueSlug(db::Handle& h, std::string_view lang, std::string_view slug,
                             int64_t exclude_id);

// Markup removed for one line of summary: "<" opens a tag (written as
// nothing; an unclosed one drops the rest), ">" writes a space, text in
// tags is dropped; then runs of white space become one space and the ends
// are trimmed. "<p>Hi</p><p>there</p>" gives "Hi there", "a < b" gives "a".
std::string StripTagsForSummary(std::string_view s);

// The exact text of the member `key` of the JSON object `body` (the last
// one when the key is given twice, keys compared after decoding their
// escapes); nullopt when `body` is not an object or has no such member.
// For storing content_json byte for byte as sent: call it only on a body
// that parsed.
std::optional<std::string_view> RawJSONMember(std::string_view body, std::string_view key);

}  // namespace nabix::controllers
