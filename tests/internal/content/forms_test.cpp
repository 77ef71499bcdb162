/*
 * Checks the content rules from the body of a post to its address: which submitted form of a body
 * is stored, how documents are decoded, written and turned into raw text and back, and how slugs,
 * parent pages, summaries and permalinks are worked out. Tests of pure functions compare tables of
 * inputs and exact outputs. Tests that need stored posts open a TestSite with its own database,
 * and two of them close a database handle at the end to see what a failing query gives.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/content/forms.h"
#include "internal/content/service.h"
#include "internal/database/mapper.h"
#include "internal/permalink/engine.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "tests/support/expect_ok.h"
#include "tests/support/test_site.h"

namespace nabix::content {
namespace {

// The document wins over the HTML and the HTML over the raw text. The winner supplies the stored
// document, the plain text and the table of contents.
TEST(SettlePostContent, BodyFormRule) {
  const std::string doc =
      R"({"type":"doc","content":[{"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"T"}]}]})";
  struct Case {
    std::string name;
    PostBody body;
    std::string content_json;  // stored document
    std::string content_html;  // stored HTML
    std::string text;
    std::string toc;  // meta's "toc"
  };
  const std::string wrapped =
      R"({"type":"doc","content":[{"type":"htmlBlock","attrs":{"html":"\u003cp\u003ex\u003c/p\u003e"}}]})";
  // HTML of nothing but blanks, the ideographic space included, counts as not sent, but blank raw
  // text counts as sent and gives one empty paragraph. A "null" document counts as not sent. The
  // table of contents is "[]" when no body was sent and "null" when a body has no headings. With
  // both a document and HTML, the HTML is shown as sent, while text and headings come from the
  // document.
  const std::vector<Case> cases = {
      {"html alone", {.content_html = "<p>x</p>"}, wrapped, "<p>x</p>", "x", "null"},
      {"html kept untrimmed",
       {.content_html = " <p>x</p>\n"},
       R"({"type":"doc","content":[{"type":"htmlBlock","attrs":{"html":" \u003cp\u003ex\u003c/p\u003e\n"}}]})",
       " <p>x</p>\n",
       "x",
       "null"},
      {"blank html is not sent", {.content_html = " \u3000\n"}, "", "", "", "[]"},
      {"nothing", {}, "", "", "", "[]"},
      {"null document and raw",
       {.content_json = "null", .content_raw = "# A"},
       R"({"type":"doc","content":[{"type":"heading","attrs":{"level":1},"content":[{"type":"text","text":"A"}]}]})",
       R"(<h1 id="a">A</h1>)",
       "A",
       R"([{"level":1,"text":"A","id":"a"}])"},
      {"blank raw is sent",
       {.content_raw = "\n\n  \n"},
       R"({"type":"doc","content":[{"type":"paragraph"}]})",
       "<p><br /></p>",
       "",
       "null"},
      {"html wins over raw",
       {.content_html = "<b>h</b>", .content_raw = "r"},
       R"({"type":"doc","content":[{"type":"htmlBlock","attrs":{"html":"\u003cb\u003eh\u003c/b\u003e"}}]})",
       "<b>h</b>",
       "h",
       "null"},
      {"document wins, html shown",
       {.content_json = doc, .content_html = "<p>shown</p>", .content_raw = "r"},
       doc,
       "<p>shown</p>",
       "T",
       R"([{"level":2,"text":"T","id":"t"}])"},
      {"document alone",
       {.content_json = doc},
       doc,
       R"(<h2 id="t">T</h2>)",
       "T",
       R"([{"level":2,"text":"T","id":"t"}])"},
  };
  for (const Case& c : cases) {
    Result<SettledContent> got = SettlePostContent(c.body);
    ASSERT_OK(got);
    EXPECT_EQ(got->content_json, c.content_json) << c.name;
    EXPECT_EQ(got->content_html, c.content_html) << c.name;
    EXPECT_EQ(got->text, c.text) << c.name;
    // Compared as JSON text, which keeps "null" and "[]" apart.
    EXPECT_EQ(json::MarshalOrdered(TOCJSON(*got)), c.toc) << c.name;
  }
}

TEST(CompilePostContent, RefusesWhatDoesNotDecode) {
  const std::vector<std::string> refused = {
      R"("a string")",
      "[]",
      R"({"type":1})",
      "{",
      "not json",
      // Past the decoder's nesting limit.
      std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']'),
  };
  for (const std::string& doc : refused) {
    Result<compiler::Compiled> got = CompilePostContent(doc);
    // Only the first 40 characters are printed, as the nested input is very long.
    ASSERT_FALSE(got.ok()) << doc.substr(0, 40);
    EXPECT_TRUE(got.error().message().starts_with("invalid ProseMirror JSON schema: "))
        << got.error().message();
    EXPECT_EQ(got.error().kind(), errors::Kind::kInvalid);
    // Settling passes the failure on: a broken document does not fall back to another form or to
    // an empty body.
    EXPECT_FALSE(SettlePostContent({.content_json = doc}).ok());
  }
  // No document and a null one are both valid.
  EXPECT_OK(CompilePostContent(""));
  EXPECT_OK(CompilePostContent("null"));
}

// A document of nested blockquotes, `depth` nodes deep around one text.
std::string Nested(int depth) {
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += R"({"type":"blockquote","content":[)";
  // The text node has no content list, so it adds a single JSON level: depth 2 nests 2 * 2 + 1 = 5
  // levels.
  doc += R"({"type":"text","text":"x"})";
  for (int i = 0; i < depth; ++i) doc += "]}";
  return doc;
}

TEST(CompilePostContent, DeepDocumentsUpToTheDecoderLimit) {
  // Each node takes two JSON levels: its object and its content list.
  const int deepest = (json::kMaxDocumentDepth - 1) / 2;
  Result<compiler::Compiled> ok = CompilePostContent(Nested(deepest));
  ASSERT_OK(ok);
  EXPECT_EQ(ok->text, "x");
  // Each node adds one pair of tags, 25 characters, and the text adds one more: 3 nodes would give
  // 76.
  EXPECT_EQ(ok->html.size(), deepest * std::string("<blockquote></blockquote>").size() + 1);
  // One node past the limit tests the exact boundary. 100,000 nodes must be refused as well, not
  // exhaust the stack.
  for (int depth : {deepest + 1, 100000}) {
    Result<compiler::Compiled> refused = CompilePostContent(Nested(depth));
    ASSERT_FALSE(refused.ok()) << depth;
    EXPECT_TRUE(refused.error().message().starts_with("invalid ProseMirror JSON schema: "));
  }
  // 4,000 nodes are 8,001 JSON levels, deeper than any record may nest.
  EXPECT_TRUE(CompilePostContent(Nested(4000)).ok());
}

// The document writer gives the text of the tree writer, for any depth.
TEST(EncodeDocument, WritesWhatTheTreeWriterWrites) {
  const std::vector<std::string> docs = {
      R"({"type":"doc"})",
      R"({"type":"doc","content":[{"type":"paragraph"}]})",
      R"({"type":"doc","attrs":{"z":1,"a":[true,null,2.5]},"content":[{"type":"paragraph","content":[{"type":"text","marks":[{"type":"bold"},{"type":"link","attrs":{"href":"/a?b=1&c=<d>"}}],"text":"x \"y\" <z>"}]},{"type":"htmlBlock","attrs":{"html":"<p>\u00a0&amp;</p>"}}]})",
      R"({"type":"","text":"only text"})",
      R"({"type":"doc","content":[{"type":"a","content":[{"type":"b"},{"type":"c","content":[{"type":"d"}]}]},{"type":"e"}]})",
  };
  for (const std::string& text : docs) {
    SCOPED_TRACE(text);
    Result<compiler::PMNode> doc = DecodeDocument(text);
    ASSERT_OK(doc);
    // Both writers start from the same decoded tree, so a difference can only come from the
    // writing.
    EXPECT_EQ(EncodeDocument(*doc), json::MarshalOrdered(compiler::EncodeNode(*doc)));
  }
  // Deeper than the tree writer may go: the text decodes to the same tree.
  std::string deep;
  for (int i = 0; i < 4000; ++i) deep += R"({"type":"blockquote","content":[)";
  deep += R"({"type":"text","text":"x"})";
  for (int i = 0; i < 4000; ++i) deep += "]}";
  Result<compiler::PMNode> doc = DecodeDocument(deep);
  ASSERT_OK(doc);
  // The input can serve as the expected output because it is already in the writer's form: no
  // spaces, and "type" before "content".
  EXPECT_EQ(EncodeDocument(*doc), deep);
}

TEST(RawForm, FromRawText) {
  // One to three "#" and a space make a heading; "#### Four" and "#Title" stay paragraphs. Lines
  // are trimmed, a carriage return included, and only one space after the marks is dropped, so "#
  // two spaces" keeps the other. Blank lines give no block, but a document never ends up without
  // one: empty input gives an empty paragraph.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"> quoted\n## Two\n#### Four",
       R"({"type":"doc","content":[{"type":"blockquote","content":[{"type":"paragraph","content":[{"type":"text","text":"quoted"}]}]},)"
       R"({"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"Two"}]},)"
       R"({"type":"paragraph","content":[{"type":"text","text":"#### Four"}]}]})"},
      {"\n\n  \n", R"({"type":"doc","content":[{"type":"paragraph"}]})"},
      {"", R"({"type":"doc","content":[{"type":"paragraph"}]})"},
      {"  ### x  \r\n#Title\n#  two spaces",
       R"({"type":"doc","content":[{"type":"heading","attrs":{"level":3},"content":[{"type":"text","text":"x"}]},)"
       R"({"type":"paragraph","content":[{"type":"text","text":"#Title"}]},)"
       R"({"type":"heading","attrs":{"level":1},"content":[{"type":"text","text":" two spaces"}]}]})"},
      {"a < b & c",
       R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"a \u003c b \u0026 c"}]}]})"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(RawToProseMirror(raw), want) << raw;
}

TEST(RawForm, ToRawText) {
  // level_attr is pasted in as JSON and must bring its own trailing comma, or be empty for a
  // heading without attributes.
  auto heading = [](std::string level_attr, std::string text) {
    return R"({"type":"heading",)" + level_attr + R"("content":[{"type":"text","text":")" + text +
           R"("}]})";
  };
  auto doc = [](std::string blocks) { return R"({"type":"doc","content":[)" + blocks + "]}"; };
  // A level is cut to a whole number, and one that is missing, not a number or below 1 becomes 2:
  // 1.9 gives 1, but 0.5 is cut to 0 and gives 2. Huge levels stop at 64 marks. Paragraphs inside
  // a quote run together, hard breaks vanish and an empty list leaves no gap. Text that does not
  // decode as a document comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {doc(heading("", "No level")), "## No level"},
      {doc(heading(R"("attrs":{"level":5},)", "Five")), "##### Five"},
      {doc(heading(R"("attrs":{"level":1.9},)", "Cut")), "# Cut"},
      {doc(heading(R"("attrs":{"level":"3"},)", "Text level")), "## Text level"},
      {doc(heading(R"("attrs":{"level":-4},)", "Negative")), "## Negative"},
      {doc(heading(R"("attrs":{"level":0.5},)", "Below one")), "## Below one"},
      {doc(heading(R"("attrs":{"level":1e300},)", "Huge")), std::string(64, '#') + " Huge"},
      {doc(R"({"type":"blockquote","content":[{"type":"paragraph","content":[{"type":"text","text":"a"}]},)"
           R"({"type":"paragraph","content":[{"type":"text","text":"b"}]}]})"),
       "> ab"},
      {doc(R"({"type":"paragraph","content":[{"type":"text","text":"x","marks":[{"type":"bold"}]},)"
           R"({"type":"hardBreak"},{"type":"text","text":"y"}]},{"type":"bulletList","content":[]},)"
           R"({"type":"paragraph","content":[{"type":"text","text":" z "}]})"),
       "xy\n\n z"},
      {doc(R"({"type":"htmlBlock","attrs":{"html":"<p>x</p>"}})"), ""},
      {"", ""},
      {"not json", "not json"},
      {R"({"type":1})", R"({"type":1})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ProseMirrorToRaw(in), want) << in;

  // The raw form's own documents survive the round trip.
  const std::string raw = "# One\n\npara\n\n> quote\n\n### Three";
  // This holds for headings, paragraphs and quotes as raw text writes them. An htmlBlock would be
  // lost, since its raw text is empty.
  EXPECT_EQ(ProseMirrorToRaw(RawToProseMirror(raw)), raw);
}

TEST(Slugs, GenerateSlug) {
  // The title is trimmed and lower-cased, also outside ASCII, and each space becomes a hyphen, so
  // two spaces give two. Then the characters reserved in URLs go: "What's new? 50% off / now #1"
  // is first "what's-new?-50%-off-/-now-#1" and ends as "what's-new-50-off-now-1". A tab is not a
  // space here and stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Hello World  ", "hello-world"},
      {"Two  Spaces", "two--spaces"},
      {"Ünïcode ÀND 漢字?/#", "ünïcode-ànd-漢字"},
      {"tab\tinside", "tab\tinside"},
      {"What's new? 50% off / now #1", "what's-new-50-off-now-1"},
      {"R&D: C'est ça", "r&d:-c'est-ça"},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(GenerateSlug(title), want) << title;
  // When nothing usable is left, a made-up slug stands in, so the result is not empty.
  EXPECT_TRUE(GenerateSlug(" /?#% ").starts_with("post-"));
  // The made-up slug ends in the current Unix time in seconds. The clock may tick during the call,
  // so the value is only held between two readings.
  const int64_t before = timefmt::NowUTC().Unix();
  const std::string blank = GenerateSlug("   ");
  const int64_t after = timefmt::NowUTC().Unix();
  ASSERT_TRUE(blank.starts_with("post-")) << blank;
  const std::optional<int64_t> seconds = text::Atoi(blank.substr(5));
  ASSERT_TRUE(seconds.has_value()) << blank;
  EXPECT_GE(*seconds, before);
  EXPECT_LE(*seconds, after);
}

// "/", "?", "#" and "%" would end or escape the URL's segment: each run of
// hyphens they stand in becomes one hyphen, none at the ends; nothing else
// changes.
TEST(Slugs, PathSafeSlugReplacesOnlyTheURLReservedCharacters) {
  // Hyphens are merged only where a reserved character stands among them: "a?-?b" becomes "a-b",
  // but "a--b" and "-a-" stay as they are. The result may be empty, as for "?#%/", so a caller has
  // to handle that.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"what's-new?-50%-off-/-now-#1", "what's-new-50-off-now-1"},
      {"a/b", "a-b"},
      {"a--b", "a--b"},
      {"-a-", "-a-"},
      {"#1", "1"},
      {"c#", "c"},
      {"/etc/", "etc"},
      {"a?-?b", "a-b"},
      {"100%", "100"},
      {"?#%/", ""},
      {"新闻&'x':y", "新闻&'x':y"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathSafeSlug(in), want) << in;
}

TEST(Slugs, EnsureUniqueSlugCountsPerLanguageAcrossPostsAndPages) {
  testsupport::TestSite site;
  db::WriteHandle& w = site.db().WriteDB();
  int n = 0;
  auto insert = [&](std::string lang, std::string type, std::string slug) {
    // The counter gives each row its own uuid.
    models::Post post{.uuid = "u" + std::to_string(++n),
                      .lang = std::move(lang),
                      .type = std::move(type),
                      .slug = std::move(slug)};
    EXPECT_OK(db::Create(w, post));
    return post.id;
  };
  const int64_t news = insert("en", "post", "news");
  insert("en", "page", "news-1");
  insert("en", "post", "news-1-1");
  insert("zh-CN", "post", "other");

  // "news" is taken by a post and "news-1" by a page. Both types share one set of slugs, so the
  // first free number is 2.
  EXPECT_EQ(EnsureUniqueSlug(w, "en", "news", 0), "news-2");
  EXPECT_EQ(EnsureUniqueSlug(w, "zh-CN", "news", 0), "news");
  EXPECT_EQ(EnsureUniqueSlug(w, "EN", "news", 0), "news") << "languages compare exactly";
  // Passing the post's own id leaves its row out of the count, so saving a post again does not
  // rename it.
  EXPECT_EQ(EnsureUniqueSlug(w, "en", "news", news), "news") << "its own slug is free";
  // The number is appended to the whole slug, not raised: "news-1-1" is taken, so "news-1-2"
  // follows.
  EXPECT_EQ(EnsureUniqueSlug(w, "en", "news-1", 0), "news-1-2") << "built from the slug passed";
  EXPECT_EQ(EnsureUniqueSlug(w, "en", "News", 0), "News");
  // A count that fails counts as free.
  ASSERT_OK(site.db().Close());
  EXPECT_EQ(EnsureUniqueSlug(w, "en", "news", 0), "news");
}

TEST(Parents, CircularParentWalksTheAncestors) {
  testsupport::TestSite site;
  int n = 0;
  auto insert = [&](std::optional<int64_t> parent) {
    models::Post post{.uuid = "u" + std::to_string(++n),
                      .type = "page",
                      .slug = "p" + std::to_string(n),
                      .parent_id = parent};
    EXPECT_OK(db::Create(site.db().WriteDB(), post));
    return post.id;
  };
  const int64_t root = insert(std::nullopt);
  const int64_t child = insert(root);
  const int64_t grandchild = insert(child);
  const int64_t orphan = insert(999);  // its parent is missing
  const int64_t a = insert(std::nullopt);
  const int64_t b = insert(a);
  // The loop needs an update, because neither row could name the other before both existed.
  ASSERT_TRUE(site.db().WriteDB().Exec("UPDATE posts SET parent_id = ? WHERE id = ?", b, a).ok());
  const int64_t outside = insert(std::nullopt);

  struct Case {
    std::string name;
    int64_t post, parent;
    bool loop;
  };
  // A loop is found by walking up from the proposed parent: from grandchild to child to root,
  // which is the post itself. Id 0 stands for a post not saved yet, or for no parent. The walk
  // from b goes to a and back to b without meeting the post, so it must notice the repeat to end,
  // and this too counts as a loop.
  const std::vector<Case> cases = {
      {"no post", 0, root, false},
      {"no parent", root, 0, false},
      {"itself", root, root, true},
      {"its grandchild", root, grandchild, true},
      {"an unrelated page", grandchild, outside, false},
      {"its own ancestor", grandchild, root, false},
      {"a chain that ends at a missing page", root, orphan, false},
      {"ancestors that loop without it", outside, b, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bool> loop = CircularParent(site.db().ReadDB(), c.post, c.parent);
    ASSERT_OK(loop);
    EXPECT_EQ(*loop, c.loop);
  }
  // A read that fails is not "no loop".
  ASSERT_OK(site.db().ReadDB().Close());
  // The failure comes back as an error, so a caller cannot mistake it for permission to set the
  // parent.
  EXPECT_FALSE(CircularParent(site.db().ReadDB(), grandchild, outside).ok());
}

TEST(Summaries, StripTagsForSummary) {
  // A tag runs from "<" to the next ">", quotes or not, so the link's tag ends inside its href and
  // leaves y" behind. Tags and stray ">" become a space, and runs of blanks shrink to one. An
  // unclosed "<" drops the rest: "a < b" gives "a". An invalid byte becomes the replacement
  // character U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>Hi</p><p>there</p>", "Hi there"},
      {"a > b", "a b"},
      {"a < b", "a"},
      {"  one\n\ttwo  <br/>three ", "one two three"},
      {"<a href=\"x>y\">link</a>", "y\" link"},
      {"caf\xC3\xA9 \xFF!", "café \xEF\xBF\xBD!"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripTagsForSummary(in), want) << in;
}

TEST(Permalinks, PopulatePermalink) {
  testsupport::TestSite site;
  // Without an engine the built-in patterns apply: pages sit at the root, posts under /posts, and
  // the language is left out.
  Service without({.db = site.db()});
  models::Post page{.id = 3, .lang = "en", .type = "page", .slug = "about"};
  models::Post post{.id = 4, .lang = "en", .type = "post", .slug = "hello"};
  page.permalink = "/stale";  // filled afresh, never kept
  without.PopulatePermalink(&page);
  without.PopulatePermalink(&post);
  // A null post is accepted and ignored.
  without.PopulatePermalink(nullptr);
  EXPECT_EQ(page.permalink, "/about");
  EXPECT_EQ(post.permalink, "/posts/hello");

  // The posts are in "en", so with another default language their addresses need the "/en" prefix.
  ASSERT_OK(site.options().Set("default_language", "zh-CN", true));
  ASSERT_OK(site.options().Set("permalink_structure", "/%year%/%postname%", true));
  post.created_at = timefmt::Date(2026, 3, 1, 0, 0, 0, 0, nullptr);
  // The engine keeps pointers to the site's options and database, and the service keeps one to the
  // engine, so each must outlive its user.
  const permalink::Engine engine{&site.options(), &site.db().ReadDB()};
  Service with({.db = site.db(), .permalink = &engine});
  with.PopulatePermalink(&page);
  with.PopulatePermalink(&post);
  // The structure shapes posts only: a page gets the language prefix and its slug, with no year.
  EXPECT_EQ(page.permalink, "/en/about");
  EXPECT_EQ(post.permalink, "/en/2026/hello");
}

}  // namespace
}  // namespace nabix::content
