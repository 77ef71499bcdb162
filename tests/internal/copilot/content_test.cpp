// The copilot's content mode: the cleaning of the model's HTML, the splice of
// a targeted block, the prompt, and the run over a real database and a copy
// of the default theme.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/content/forms.h"
#include "internal/content/service.h"
#include "internal/copilot/copilot.h"
#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/theme/fs_service.h"
#include "tests/internal/copilot/fake_engine.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_site.h"

namespace nabix::copilot {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using theme::kMaxEditableSize;
using theme::SnapshotInfo;
using theme::ThemeFSService;

// Each row wraps a body in one kind of packing, and the expected text shows which packing counts.
// The last row fixes the order of the layers: fence first, then the document's body, then the
// prose div, then the article, leaving "<p>x</p>". A wrapper that is not recognised must come back
// with its tags untouched, because cutting it would change markup the page owns.
TEST(SanitizeProseContent, WrappersAreRemoved) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"fence with a language word", "```html\n<p>Hi</p>\n<p>there</p>\n```",
       "<p>Hi</p>\n<p>there</p>"},
      {"fence without its closing line", "```\n<p>Hi</p>\n", "<p>Hi</p>"},
      {"fence after blanks", "  \n```HTML\r\n<p>Hi</p>\r\n```  \n", "<p>Hi</p>"},
      {"a one-line fence stays", "```<p>x</p>```", "```<p>x</p>```"},
      {"blanks around plain HTML", " \n\t<p>Hi</p>\n ", "<p>Hi</p>"},
      {"a full document",
       "<!DOCTYPE html>\n<html><head><title>t</title></head>\n<BODY class=\"x\">\n<h2>A</h2>\n"
       "</BODY>\n</html>",
       "<h2>A</h2>"},
      {"the first body only", "<body>a</body><body>b</body>", "a"},
      {"a body-like tag counts", "<bodyx>in</body>", "in"},
      {"a prose div", "<div class=\"prose max-w-none\">\n<p>x</p>\n</div>\n", "<p>x</p>"},
      {"a prose div in single quotes with more attributes",
       "<div class='my-prose' id=\"c\"><p>x</p></div>", "<p>x</p>"},
      {"a prose div in any case", "<DIV CLASS=\"Prose\"><p>x</p></DIV>", "<p>x</p>"},
      {"nested divs keep up to the last closing tag",
       "<div class=\"prose\"><div class=\"card\"><p>x</p></div></div>",
       "<div class=\"card\"><p>x</p></div>"},
      {"a div whose first attribute is not class stays",
       "<div id=\"c\" class=\"prose\"><p>x</p></div>",
       "<div id=\"c\" class=\"prose\"><p>x</p></div>"},
      {"a prose div followed by more stays", "<div class=\"prose\"><p>x</p></div><p>after</p>",
       "<div class=\"prose\"><p>x</p></div><p>after</p>"},
      {"a div of another class stays", "<div class=\"card\"><p>x</p></div>",
       "<div class=\"card\"><p>x</p></div>"},
      {"an article-body article", "<article class=\"post article-body\">\n<h2>T</h2>\n</article>",
       "<h2>T</h2>"},
      {"every layer at once",
       "```html\n<html><body>\n<div class=\"prose\">\n<article class=\"article-body\"><p>x</p>"
       "</article>\n</div>\n</body></html>\n```",
       "<p>x</p>"},
  };
  // EXPECT with the row's name lets the later rows run after a mismatch and tells which one
  // failed.
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeProseContent(c.in), c.want) << c.name;
  }
}

// A long reply (a megabyte) is cleaned whole.
TEST(SanitizeProseContent, LongInput) {
  // One piece is 17 bytes, so the loop stops after 61681 pieces at 1048577 bytes, just past one
  // megabyte. That is long enough to show a pattern matcher that recurses or gives up on long
  // input.
  std::string inner;
  while (inner.size() < (1 << 20)) inner += "<p>paragraph</p>\n";
  // The piece's final newline stands right before the closing div. It goes with the blanks trimmed
  // around the content, so the expected text is one byte shorter than what was put in.
  EXPECT_EQ(sanitizeProseContent("<div class=\"prose\">" + inner + "</div>"),
            inner.substr(0, inner.size() - 1));
}

// The rows pin the order of the lookups. The target is first sought as it is, which leaves the
// page's line ends alone; a miss leads to a second search with CRLF turned into LF on both sides.
// In the third row that turns "\r\n<p>z</p>" into "\n<p>z</p>", although it lies outside the
// target. With no match at all the replacement is the whole result and nothing of the current text
// remains.
TEST(SpliceTargetBlock, ReplacesTheFirstOccurrence) {
  struct Case {
    const char* name;
    std::string current, target, replacement, want;
  } cases[] = {
      {"the first of two occurrences", "<p>a</p><p>b</p><p>a</p>", "<p>a</p>", "<p>A</p>",
       "<p>A</p><p>b</p><p>a</p>"},
      {"found as it is keeps CRLF", "<p>a</p>\r\n<p>b</p>", "<p>b</p>", "<p>B</p>",
       "<p>a</p>\r\n<p>B</p>"},
      {"CRLF in the page: the result has LF", "<ul>\r\n<li>x</li>\r\n</ul>\r\n<p>z</p>",
       "<ul>\n<li>x</li>\n</ul>", "<ol></ol>", "<ol></ol>\n<p>z</p>"},
      {"CRLF in the target", "<p>k</p>\n<ul>\n<li>x</li>\n</ul>", "<ul>\r\n<li>x</li>\r\n</ul>",
       "<ol></ol>", "<p>k</p>\n<ol></ol>"},
      {"not found: the new block alone", "<p>a</p>", "<p>zzz</p>", "<p>new</p>", "<p>new</p>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spliceTargetBlock(c.current, c.target, c.replacement), c.want) << c.name;
  }
}

// Whether `text` holds the pieces one after another; the first missing one
// is named.
::testing::AssertionResult InOrder(const std::string& text,
                                   const std::vector<std::string>& pieces) {
  // The search position only moves forward, so a piece that stands before an earlier one counts as
  // missing.
  size_t at = 0;
  for (const std::string& piece : pieces) {
    const size_t found = text.find(piece, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing, or out of order: \"" << piece << "\"";
    }
    // Stepping past the piece, not just to its start, keeps two pieces from sharing characters,
    // and a piece listed twice needs two occurrences.
    at = found + piece.size();
  }
  return ::testing::AssertionSuccess();
}

// Each test gets a database, a copy of the default theme and a scripted engine of its own. A test
// adds a row, queues the engine's answer with Reply, calls Run, then reads the row, its revisions
// and the theme folder back to see what was written. The theme is copied because runs change its
// files.
class ContentCopilotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable must name the root of the source tree. A fatal failure here makes GoogleTest
    // skip the test body, so no test runs against a theme folder that was not filled.
    const char* src = std::getenv("NABIX_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    theme_ = fs::path(site_.themes_dir()) / "default";
    fs::copy(fs::path(src) / "themes/default", theme_, fs::copy_options::recursive);
  }

  // A test names just the fields it cares about. The HTML and the document are independent:
  // setting `html` alone leaves the document at "<p>old words</p>", so a test that compares both
  // must set both.
  struct RowSpec {
    std::string type = "page";
    std::string slug = "about";
    std::string lang = "zh-CN";
    std::string status = "draft";
    std::string title = "About us";
    std::string html = "<p>old words</p>";
    std::string document = content::WrapHTMLBlock("<p>old words</p>");
  };
  int64_t AddRow(const RowSpec& spec) {
    // Both identifiers are joined from slug, language and type, for example "aboutzh-CNpage". Rows
    // added in one test must therefore differ in at least one of the three, or they share a uuid
    // and a translation group.
    models::Post post{.uuid = spec.slug + spec.lang + spec.type,
                      .translation_group_id = spec.slug + spec.lang + spec.type,
                      .lang = spec.lang,
                      .type = spec.type,
                      .status = spec.status,
                      .title = spec.title,
                      .slug = spec.slug,
                      .content_json = {spec.document},
                      .content_html = spec.html};
    // ASSERT macros return without a value and so cannot be used in a function that returns an id;
    // ADD_FAILURE records the error and lets it go on. The id returned is the one db::Create
    // leaves in `post`.
    if (Error err = db::Create(site_.db().WriteDB(), post); err) {
      ADD_FAILURE() << err.message();
    }
    return post.id;
  }
  // On a failed read the failure is recorded and an empty post returned, so the caller's
  // comparisons still run without touching a missing value.
  models::Post Stored(int64_t id) {
    auto post = db::FindByID<models::Post>(site_.db().ReadDB(), id);
    EXPECT_OK(post);
    return post.ok() ? *post : models::Post{};
  }
  // Ordered by id, so that `back()` is the revision added last; the test of an editor's save
  // during the call depends on it.
  std::vector<models::PostRevision> Revisions(int64_t id) {
    auto revs = db::From<models::PostRevision>(site_.db().ReadDB())
                    .Where("post_id = ?", id)
                    .Order("id")
                    .Find();
    EXPECT_OK(revs);
    return revs.ok() ? *revs : std::vector<models::PostRevision>{};
  }
  // A theme that never had a snapshot has no such folder and counts as 0. Plain files beside the
  // snapshot folders are left out of the count.
  size_t SnapshotCount() {
    const fs::path dir = theme_ / ".snapshots";
    if (!fs::is_directory(dir)) return 0;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.is_directory() ? 1 : 0;
    return n;
  }
  // Runs on the "default" theme with a context that is never cancelled. Tests that need another
  // context call Process themselves; tests that need another service pass it as `copilot`.
  Result<ThemeCopilotResponse> Run(ThemeCopilotRequest request, CopilotService* copilot = nullptr) {
    return (copilot != nullptr ? *copilot : copilot_)
        .Process(ctx::Background(), "default", request);
  }

  // Members are built in this order, and it matters: `files_` and `content_` need the site, and
  // `copilot_` is given `engine_`, `files_` and `content_`, so it comes last and is destroyed
  // first.
  testsupport::TestSite site_;
  fs::path theme_;
  // A fixed clock lets tests compare stored times for equality. The lambda below reads it at each
  // call through `this`, so a test could move it and later saves would follow.
  timefmt::Time now_ = timefmt::Date(2026, 3, 1, 8, 0, 0, 0, nullptr);
  content::Service content_{{.db = site_.db(), .now = [this] { return now_; }}};
  ThemeFSService files_{site_.themes_dir()};
  testing::FakeCopilotEngine engine_;
  CopilotService copilot_{&engine_, files_, &content_};
};

// The prompt is checked in three parts: an exact head (theme, stylesheet, page details), then
// pieces that must follow in order, then an exact ending. Wording between the pieces is left free.
TEST_F(ContentCopilotTest, TheUserPromptSections) {
  const int64_t id = AddRow({});
  // Read from the copied theme, so the test follows changes to the default stylesheet. An empty
  // file would drop the section that `head` expects, hence the check after it.
  const std::string css = testsupport::ReadText(theme_ / "assets/css/style.css");
  ASSERT_FALSE(css.empty());
  const std::string details = "--- Current Page Details ---\nID: " + std::to_string(id) +
                              "\nType: page\nTitle: About us\nSlug: about\n\n";
  const std::string boundary = "--- Strict Container Boundary (.prose) ---\n";
  const std::string full = "Current Full Content HTML (inside .prose):\n<p>old words</p>\n\n";
  const std::string targeted = "--- Targeted Micro-Block for Modification ---\n";
  struct Case {
    const char* name;
    std::string target, selector;
    std::vector<std::string> want;  // after the details, in this order
    std::string ending;
    // Sought in the whole prompt, stylesheet included. "User Instruction: " with its colon is
    // absent from a targeted prompt even though "User Instruction for this block: " is there, so
    // the two forms are told apart.
    std::vector<std::string> absent;
  } cases[] = {
      {"no target: the full content",
       "",
       "h2",
       {boundary, full},
       full + "User Instruction: warmer\n",
       {targeted, "Target Selector"}},
      {"a blank target is none",
       " \n\t",
       "h2",
       {boundary, full},
       full + "User Instruction: warmer\n",
       {targeted, "Target Selector"}},
      {"a target with its selector",
       "<p>old words</p>",
       "p:nth-child(1)",
       {boundary, targeted, "Target Selector / Tag: p:nth-child(1)\n", "<p>old words</p>\n\n",
        "User Instruction for this block: warmer\n", "content_html"},
       "\n",
       {full, "User Instruction: "}},
      {"a target as given, without a selector",
       "  <p>old words</p>\n",
       "",
       {boundary, targeted, "\n  <p>old words</p>\n\n\n",
        "User Instruction for this block: warmer\n", "content_html"},
       "\n",
       {full, "Target Selector"}},
  };
  const std::string head =
      "Current Editing Theme: default\n\n--- Theme Style Tokens (assets/css/style.css) ---\n" +
      css + "\n\n" + details;
  for (const Case& c : cases) {
    // An empty reply leaves the row's HTML and title as they were. That is why one row can serve
    // all the cases: the next prompt again holds "<p>old words</p>" and "About us".
    engine_.Reply(json::object());
    ASSERT_OK(Run({.mode = "page",
                   .page_id = static_cast<uint64_t>(id),
                   .prompt = "warmer",
                   .target_block_html = c.target,
                   .target_block_selector = c.selector,
                   .images = {{.mime_type = "image/png", .data = "AAAA"}}}));
    // The engine keeps the calls of earlier cases too, so the last one belongs to this case.
    const testing::CopilotCall call = engine_.Calls().back();
    const std::string& prompt = call.user_prompt;
    EXPECT_EQ(call.images, 1u) << c.name;
    // Fatal, because the `substr` below throws when its start lies beyond the end of the prompt.
    ASSERT_GT(prompt.size(), head.size()) << c.name;
    EXPECT_EQ(prompt.substr(0, head.size()), head) << c.name;
    EXPECT_TRUE(InOrder(prompt.substr(head.size()), c.want)) << c.name;
    EXPECT_TRUE(prompt.ends_with(c.ending)) << c.name;
    for (const std::string& gone : c.absent) {
      EXPECT_EQ(prompt.find(gone), std::string::npos) << c.name << ": " << gone;
    }
  }
}

// The stylesheet's section is there only when the file reads and is not
// empty.
TEST_F(ContentCopilotTest, TheStyleTokensSection) {
  // The three cases act on one file in turn: filled, emptied, then removed. The removal stands
  // last, so the two writes before it find the theme's folders as they were copied.
  const int64_t id = AddRow({});
  const std::string section = "--- Theme Style Tokens (assets/css/style.css) ---\n";
  const fs::path css = theme_ / "assets/css/style.css";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool present;
  } cases[] = {
      {"a stylesheet", [&] { testsupport::WriteText(css, ":root{--theme-primary:#123}"); }, true},
      {"an empty stylesheet", [&] { testsupport::WriteText(css, ""); }, false},
      {"no stylesheet", [&] { fs::remove(css); }, false},
  };
  for (const Case& c : cases) {
    c.arrange();
    engine_.Reply(json::object());
    ASSERT_OK(Run({.mode = "page", .page_id = static_cast<uint64_t>(id), .prompt = "p"}));
    const std::string prompt = engine_.Calls().back().user_prompt;
    if (c.present) {
      // The check runs on into the next heading, so it also fixes the blank line after the
      // stylesheet. In the other branch the page details must follow the theme line directly,
      // without an empty section between.
      EXPECT_TRUE(prompt.starts_with("Current Editing Theme: default\n\n" + section +
                                     ":root{--theme-primary:#123}\n\n--- Current Page Details"))
          << c.name;
    } else {
      EXPECT_TRUE(prompt.starts_with("Current Editing Theme: default\n\n--- Current Page Details"))
          << c.name;
    }
  }
}

TEST_F(ContentCopilotTest, AFencedProseReplyRewritesThePage) {
  const int64_t id = AddRow({});
  // Taken before the run, which overwrites the document; afterwards this text is found only in the
  // revision.
  const std::string old_document = Stored(id).content_json.raw;
  engine_.Reply(
      {{"explanation", "warmer now"},
       {"title", "  Welcome  "},
       {"content_html",
        "```html\n<div class=\"prose\">\n<h2>New</h2>\n<p>fresh words</p>\n</div>\n```"}});
  Result<ThemeCopilotResponse> run =
      Run({.mode = "page", .page_id = static_cast<uint64_t>(id), .prompt = "warmer"});
  ASSERT_OK(run);

  // What is left of the reply once the fence, the prose div and the line breaks next to them are
  // gone. The line break between heading and paragraph stays.
  const std::string html = "<h2>New</h2>\n<p>fresh words</p>";
  const models::Post stored = Stored(id);
  EXPECT_EQ(stored.content_html, html);
  EXPECT_EQ(stored.content_json.raw, content::WrapHTMLBlock(html));
  EXPECT_EQ(stored.title, "Welcome");
  EXPECT_EQ(stored.updated_at, now_);
  const std::vector<models::PostRevision> revs = Revisions(id);
  // Fatal, since `revs[0]` is read below and would be out of range on an empty list.
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_EQ(revs[0].content_json.raw, old_document);
  EXPECT_EQ(revs[0].created_at, now_);

  const testing::CopilotCall call = engine_.Calls().back();
  EXPECT_EQ(call.caller, "PageCopilot");
  EXPECT_EQ(call.system_prompt, CopilotService::BuildPageSystemPrompt());
  // An ordered_json compares its keys in sequence as well as by value, so this fixes the order of
  // the fields in the reply. The slug stays "about" although the title changed, and the snapshot
  // id is "rev_" followed by the revision's id, here naming a saved body and not a theme folder.
  const nlohmann::ordered_json want = {{"explanation", "warmer now"},
                                       {"changes", nlohmann::ordered_json::array()},
                                       {"page_change",
                                        {{"id", id},
                                         {"title", "Welcome"},
                                         {"slug", "about"},
                                         {"permalink", "/about"},
                                         {"content_html", html}}},
                                       {"snapshot_id", "rev_" + std::to_string(revs[0].id)},
                                       {"applied", true}};
  EXPECT_EQ(ToJSON(*run), want);
  // A run without stylesheet changes makes no theme snapshot.
  EXPECT_EQ(SnapshotCount(), 0u);
}

// Only the first occurrence of the targeted block changes.
TEST_F(ContentCopilotTest, ATargetedBlockReplacesItsFirstOccurrence) {
  // The row's document still says "<p>old words</p>", so a right result shows that the splice
  // works on the stored HTML and not on the document.
  const int64_t id = AddRow({.html = "<p>same</p>\n<p>other</p>\n<p>same</p>"});
  engine_.Reply({{"content_html", "<div class=\"prose\"><p>changed</p></div>"}});
  // The target is sent with blanks around it that the page does not have. Unless they were trimmed
  // before the search, nothing would match and the page would shrink to "<p>changed</p>" alone.
  // The reply's prose div is also removed before the splice, or it would end up inside the page.
  ASSERT_OK(Run({.mode = "page",
                 .page_id = static_cast<uint64_t>(id),
                 .prompt = "p",
                 .target_block_html = "\n  <p>same</p> \n"}));
  EXPECT_EQ(Stored(id).content_html, "<p>changed</p>\n<p>other</p>\n<p>same</p>");
}

// A reply without usable HTML still keeps a revision and stores the
// unchanged HTML as one HTML block; the title changes only when given.
TEST_F(ContentCopilotTest, AReplyWithoutHTMLKeepsTheHTML) {
  struct Case {
    const char* name;
    std::string document;  // of the row before the run
    // A value of the wrong type, such as 5 for the HTML or 7 for the title, must count as not
    // given and must not fail the run.
    json reply;
    std::string want_title;
  } cases[] = {
      {"an empty reply", content::WrapHTMLBlock("<p>legacy</p>"), json::object(), "About us"},
      {"blank HTML",
       content::WrapHTMLBlock("<p>legacy</p>"),
       {{"content_html", " \n "}},
       "About us"},
      {"HTML that is not a text",
       content::WrapHTMLBlock("<p>legacy</p>"),
       {{"content_html", 5}, {"title", 7}},
       "About us"},
      {"a blank title", content::WrapHTMLBlock("<p>legacy</p>"), {{"title", "  "}}, "About us"},
      {"a title only", content::WrapHTMLBlock("<p>legacy</p>"), {{"title", "New"}}, "New"},
      {"a row without a document", "", json::object(), "About us"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives every case its own slug ("about-1", "about-2", ...), and with it its own
    // uuid and group.
    const int64_t id = AddRow(
        {.slug = "about-" + std::to_string(++n), .html = "<p>legacy</p>", .document = c.document});
    engine_.Reply(c.reply);
    Result<ThemeCopilotResponse> run =
        Run({.mode = "page", .page_id = static_cast<uint64_t>(id), .prompt = "p"});
    ASSERT_OK(run) << c.name;
    const models::Post stored = Stored(id);
    EXPECT_EQ(stored.content_html, "<p>legacy</p>") << c.name;
    // Holds for the last case too: its row began with no document and has the wrapped HTML after
    // the run.
    EXPECT_EQ(stored.content_json.raw, content::WrapHTMLBlock("<p>legacy</p>")) << c.name;
    EXPECT_EQ(stored.title, c.want_title) << c.name;
    EXPECT_EQ(stored.updated_at, now_) << c.name;
    const std::vector<models::PostRevision> revs = Revisions(id);
    ASSERT_EQ(revs.size(), 1u) << c.name;
    // A row without a document leaves its HTML in the revision.
    EXPECT_EQ(revs[0].content_json.raw, c.document.empty() ? "<p>legacy</p>" : c.document)
        << c.name;
    EXPECT_EQ(run->snapshot_id, "rev_" + std::to_string(revs[0].id)) << c.name;
    // The answer must carry the HTML the row now holds, not the empty or unusable text the model
    // sent.
    EXPECT_EQ(run->page_change->content_html, "<p>legacy</p>") << c.name;
    EXPECT_TRUE(run->applied) << c.name;
  }
}

// The page form is used only when both the mode and the row's type are "page"; if either says
// "post", caller, prompt and permalink are the article's. An empty slug gives "/" for a page,
// while an article falls back to its id, as in "/posts/7" for row 7.
TEST_F(ContentCopilotTest, ModeAndPermalink) {
  struct Case {
    const char* name;
    std::string type, slug, mode;
    std::string want_caller, want_details, permalink;  // "#" stands for the id
  } cases[] = {
      {"a page", "page", "about", "page", "PageCopilot", "Page", "/about"},
      {"a page without a slug", "page", "", "page", "PageCopilot", "Page", "/"},
      {"mode post on a page", "page", "", "post", "ArticleCopilot", "Article/Post", "/posts/#"},
      {"a post asked as a page", "post", "", "page", "ArticleCopilot", "Article/Post", "/posts/#"},
      {"a post with a slug", "post", "hello", "post", "ArticleCopilot", "Article/Post", "/hello"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Empty slugs are unique per language.
    const int64_t id = AddRow({.type = c.type, .slug = c.slug, .lang = "l" + std::to_string(++n)});
    engine_.Reply(json::object());
    Result<ThemeCopilotResponse> run =
        Run({.mode = c.mode, .page_id = static_cast<uint64_t>(id), .prompt = "p"});
    ASSERT_OK(run) << c.name;
    const testing::CopilotCall call = engine_.Calls().back();
    EXPECT_EQ(call.caller, c.want_caller) << c.name;
    // Follows from the expected caller, so a run that reports one kind but prompts for the other
    // fails here.
    EXPECT_EQ(call.system_prompt, c.want_caller == "PageCopilot"
                                      ? CopilotService::BuildPageSystemPrompt()
                                      : CopilotService::BuildPostSystemPrompt())
        << c.name;
    EXPECT_NE(call.user_prompt.find("--- Current " + c.want_details + " Details ---\n"),
              std::string::npos)
        << c.name;
    // The id is known only after the row is added, so the placeholder is filled in now, on a copy
    // because the case is const.
    std::string permalink = c.permalink;
    if (permalink.ends_with("#")) permalink = "/posts/" + std::to_string(id);
    EXPECT_EQ(run->page_change->permalink, permalink) << c.name;
    EXPECT_EQ(run->page_change->slug, c.slug) << c.name;
  }
}

// Failures before any write leave the row and its revisions as they were.
TEST_F(ContentCopilotTest, FailuresWriteNothing) {
  const int64_t id = AddRow({});
  // Shares the engine with `copilot_`, so the count of model calls below covers this service as
  // well.
  CopilotService without_content(&engine_, files_, nullptr);
  struct Case {
    const char* name;
    // Run just before its own case. Setting the engine's failure while the table is built would
    // arm it before the first two cases.
    std::function<void()> script;
    CopilotService* copilot;
    uint64_t page_id;
    std::string want;  // the error's beginning
    // The first two failures must come before the model is asked, hence 0; the third comes from
    // the model itself, hence 1.
    size_t calls;      // model calls made
  } cases[] = {
      {"no content service", [] {}, &without_content, static_cast<uint64_t>(id),
       "database connection is not available for content editing", 0},
      {"no such row", [] {}, &copilot_, 999999, "content item not found (id: 999999): ", 0},
      {"a failed model call", [&] { engine_.Fail("upstream 503"); }, &copilot_,
       static_cast<uint64_t>(id), "AI content generation failed: upstream 503", 1},
  };
  for (const Case& c : cases) {
    c.script();
    // The engine's list grows over the whole test, so a case is judged by the difference and not
    // by the total.
    const size_t before = engine_.Calls().size();
    Result<ThemeCopilotResponse> run =
        Run({.mode = "page", .page_id = c.page_id, .prompt = "p"}, c.copilot);
    ASSERT_FALSE(run.ok()) << c.name;
    // Only the beginning is compared, because the message for a missing row goes on with the text
    // of the underlying error.
    EXPECT_TRUE(run.error().message().starts_with(c.want))
        << c.name << ": " << run.error().message();
    EXPECT_EQ(engine_.Calls().size() - before, c.calls) << c.name;
    EXPECT_EQ(Stored(id).content_html, "<p>old words</p>") << c.name;
    EXPECT_TRUE(Revisions(id).empty()) << c.name;
  }
}

// The full-text row is rewritten with the row: the index and the public
// search (with its cache of recent answers) find the new words, not the
// old ones.
TEST_F(ContentCopilotTest, SearchFindsTheNewWords) {
  // Made through the content service instead of AddRow, since the test needs a published post that
  // both searches already find; the two asserts before the run make sure of that.
  Result<models::Post> post = content_.Create(
      {.status = "published", .title = "Guide", .body = {.content_html = "<p>oldword here</p>"}},
      {});
  ASSERT_OK(post);
  auto index_hits = [&](const std::string& word) {
    Result<db::FTSPage> page = db::SearchPostsFTS(site_.db().ReadDB(), "", word, 10, 0);
    EXPECT_OK(page);
    // A failed search gives -1, which cannot be mistaken for the 0 hits that some cases expect.
    return page.ok() ? page->total : -1;
  };
  auto public_hits = [&](const std::string& word) {
    db::PostSearch found;
    // Passes the site's own search cache, so repeated questions may be answered from it.
    EXPECT_OK(db::SearchPublishedPosts(site_.db().ReadDB(), "zh-CN", word, 10, 0, found,
                                       &site_.db().search_cache()));
    return found.total;
  };
  ASSERT_EQ(index_hits("oldword"), 1);
  // Besides checking the start, this asks the public search about "oldword" once before the run.
  // If the run left that answer in the cache, the same question below would still give 1 where 0
  // is expected.
  ASSERT_EQ(public_hits("oldword"), 1);
  engine_.Reply({{"title", "Handbook"}, {"content_html", "<p>freshword there</p>"}});
  ASSERT_OK(Run({.mode = "post", .page_id = static_cast<uint64_t>(post->id), .prompt = "p"}));
  struct Case {
    std::string word;
    int64_t index, search;
  } cases[] = {
      {"freshword", 1, 1},
      {"Handbook", 1, 1},
      {"oldword", 0, 0},
      {"Guide", 0, 1},  // the public search also matches the slug, still "guide"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index_hits(c.word), c.index) << c.word;
    EXPECT_EQ(public_hits(c.word), c.search) << c.word;
  }
}

// Each stylesheet change is written behind one snapshot; a refused one stays
// listed with its error and a log line, and nothing else is undone.
TEST_F(ContentCopilotTest, RefusedStylesheetChangesAreListed) {
  const int64_t id = AddRow({});
  const std::string old_css = testsupport::ReadText(theme_ / "assets/css/style.css");
  // One byte over the limit. The file with a byte order mark is made from it: 3 bytes of mark plus
  // all but one of these letters, which is 3 over the limit as sent and exactly at it once the
  // mark is gone.
  const std::string big(static_cast<size_t>(kMaxEditableSize) + 1, 'a');
  // Eight entries go in and six come out: the one with empty content and the one that is not an
  // object are left out of the list without an error. The others keep their order, which the loop
  // below relies on. Refused entries stand between accepted ones to show that a refusal does not
  // stop the later writes.
  engine_.Reply({{"content_html", "<p>new</p>"},
                 {"changes",
                  {{{"path", "assets/css/style.css"}, {"content", ".prose{color:red}"}},
                   {{"path", "../outside.css"}, {"action", "create"}, {"content", "x"}},
                   {{"path", "views/broken.html"}, {"content", "{% if %}"}},
                   {{"path", "assets/css/big.css"}, {"content", big}},
                   {{"path", "assets/css/bom.css"}, {"content", "\xEF\xBB\xBF" + big.substr(1)}},
                   {{"path", "assets/css/extra.css"}, {"content", ".x{}"}},
                   {{"path", "assets/css/empty.css"}, {"content", ""}},
                   "not an object"}}});
  // Starts before the run so that the lines written for refused changes are caught.
  testsupport::LogCapture log;
  Result<ThemeCopilotResponse> run =
      Run({.mode = "page", .page_id = static_cast<uint64_t>(id), .prompt = "p"});
  ASSERT_OK(run);

  struct Want {
    // Entries sent without an action are listed as "modify"; "create" appears only where the reply
    // gave it.
    std::string path, action, error_start;  // "": written
  } want[] = {
      {"assets/css/style.css", "modify", ""},
      {"../outside.css", "create", "security check failed: path traversal attempt detected"},
      {"views/broken.html", "modify", "Template syntax error: "},
      {"assets/css/big.css", "modify", "file exceeds max editable size (2MB)"},
      {"assets/css/bom.css", "modify", ""},  // at the limit once its mark is dropped
      {"assets/css/extra.css", "modify", ""},
  };
  // Fatal, because the loop indexes the run's list by the length of `want`.
  ASSERT_EQ(run->changes.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const ThemeFileChange& c = run->changes[i];
    EXPECT_EQ(c.path, want[i].path);
    EXPECT_EQ(c.action, want[i].action) << c.path;
    if (want[i].error_start.empty()) {
      EXPECT_EQ(c.error, "") << c.path;
    } else {
      EXPECT_TRUE(c.error.starts_with(want[i].error_start)) << c.path << ": " << c.error;
    }
    // One line for a refused change and none for a written one; the path in the searched text ties
    // the line to its change.
    EXPECT_EQ(log.Count("[Copilot] Stylesheet change '" + c.path + "'"), c.error.empty() ? 0 : 1)
        << c.path;
  }
  EXPECT_EQ(run->changes[0].original_content, old_css);
  EXPECT_EQ(testsupport::ReadText(theme_ / "assets/css/style.css"), ".prose{color:red}");
  EXPECT_EQ(testsupport::ReadText(theme_ / "assets/css/extra.css"), ".x{}");
  EXPECT_FALSE(fs::exists(theme_ / "views/broken.html"));
  EXPECT_FALSE(fs::exists(theme_ / "assets/css/big.css"));
  // The size equals the limit exactly, which shows that the three bytes of the mark were not
  // written.
  EXPECT_EQ(fs::file_size(theme_ / "assets/css/bom.css"), static_cast<uintmax_t>(kMaxEditableSize));
  // From the theme's folder "../outside.css" leads to the folder that holds all themes, so that is
  // where a stray file would be.
  EXPECT_FALSE(fs::exists(theme_.parent_path() / "outside.css"));
  EXPECT_FALSE(fs::exists(theme_ / "assets/css/empty.css"));
  // The error is part of the reply, only where there is one.
  const nlohmann::ordered_json form = ToJSON(*run);
  EXPECT_FALSE(form["changes"][0].contains("error"));
  EXPECT_EQ(form["changes"][1]["error"], run->changes[1].error);

  // One snapshot, with the old stylesheet and the run's note.
  Result<std::vector<SnapshotInfo>> snaps = files_.ListSnapshots("default");
  ASSERT_OK(snaps);
  // Three files were written, yet there is one snapshot: it is taken per run and not per file.
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ((*snaps)[0].note, "AI 修改关联样式前自动备份");
  // Holds the text from before the run, so the snapshot was made ahead of the first write.
  EXPECT_EQ(testsupport::ReadText(theme_ / ".snapshots" / (*snaps)[0].id / "assets/css/style.css"),
            old_css);
  // The content update stands.
  EXPECT_EQ(Stored(id).content_html, "<p>new</p>");
  EXPECT_EQ(Revisions(id).size(), 1u);
  EXPECT_TRUE(run->applied);
}

// Without a snapshot no stylesheet change is written; each is listed with
// the snapshot's failure, in one log line, and the content update stands.
TEST_F(ContentCopilotTest, AFailingSnapshotWritesNoStylesheet) {
  const int64_t id = AddRow({});
  const std::string old_css = testsupport::ReadText(theme_ / "assets/css/style.css");
  // A plain file under this name makes creating the snapshot folder fail, whatever rights the test
  // runs with.
  testsupport::WriteText(theme_ / ".snapshots", "a file where the folder goes");
  engine_.Reply({{"content_html", "<p>new</p>"},
                 {"changes",
                  {{{"path", "assets/css/style.css"}, {"content", ".prose{color:red}"}},
                   {{"path", "assets/css/extra.css"}, {"content", ".x{}"}}}}});
  testsupport::LogCapture log;
  Result<ThemeCopilotResponse> run =
      Run({.mode = "page", .page_id = static_cast<uint64_t>(id), .prompt = "p"});
  ASSERT_OK(run);
  ASSERT_EQ(run->changes.size(), 2u);
  for (const ThemeFileChange& c : run->changes) {
    EXPECT_TRUE(
        c.error.starts_with("failed to create snapshot before apply: failed to create "
                            "snapshot directory: "))
        << c.error;
  }
  // Two changes failed for one reason, so the log has a single line, unlike refused changes, which
  // are logged one by one.
  EXPECT_EQ(log.Count("[Copilot]"), 1);
  EXPECT_EQ(testsupport::ReadText(theme_ / "assets/css/style.css"), old_css);
  EXPECT_FALSE(fs::exists(theme_ / "assets/css/extra.css"));
  EXPECT_EQ(Stored(id).content_html, "<p>new</p>");
  EXPECT_EQ(Revisions(id).size(), 1u);
}

// More file changes than a run may write fail it before anything is
// written: no revision, no row, no snapshot, no file.
TEST_F(ContentCopilotTest, TheChangeCap) {
  // Tests both sides of the limit: exactly kMaxCopilotChanges is accepted, and one more is
  // refused.
  struct Case {
    size_t changes;
    bool ok;
  } cases[] = {{kMaxCopilotChanges, true}, {kMaxCopilotChanges + 1, false}};
  int n = 0;
  for (const Case& c : cases) {
    const int64_t id = AddRow({.slug = "capped-" + std::to_string(++n)});
    json list = json::array();
    for (size_t i = 0; i < c.changes; ++i) {
      // Paths look like "assets/cap1/0.css". The folder is new for each case, so its absence after
      // the refused run shows that not even one file of the list was written.
      list.push_back({{"path", "assets/cap" + std::to_string(n) + "/" + std::to_string(i) + ".css"},
                      {"content", ".x{}"}});
    }
    engine_.Reply({{"content_html", "<p>new</p>"}, {"changes", list}});
    // Counted anew for each case, because the accepted run before has left a snapshot behind.
    const size_t snapshots = SnapshotCount();
    Result<ThemeCopilotResponse> run =
        Run({.mode = "page", .page_id = static_cast<uint64_t>(id), .prompt = "p"});
    const fs::path folder = theme_ / ("assets/cap" + std::to_string(n));
    if (c.ok) {
      ASSERT_OK(run);
      EXPECT_EQ(run->changes.size(), c.changes);
      EXPECT_EQ(SnapshotCount(), snapshots + 1);
      EXPECT_TRUE(fs::exists(folder / "0.css"));
      continue;
    }
    ASSERT_FALSE(run.ok());
    // The whole message is compared, numbers included, so changing the constant means changing
    // this text.
    EXPECT_EQ(run.error().message(), "too many file changes: 101 (at most 100)");
    EXPECT_EQ(Stored(id).content_html, "<p>old words</p>");
    EXPECT_TRUE(Revisions(id).empty());
    EXPECT_EQ(SnapshotCount(), snapshots);
    EXPECT_FALSE(fs::exists(folder));
  }
}

// The request's context reaches only the model call: a client that leaves
// once the model has answered does not stop the writes.
TEST_F(ContentCopilotTest, TheWritesFinishAfterTheClientLeft) {
  const int64_t id = AddRow({});
  auto [request_ctx, cancel] = ctx::WithCancel(ctx::Background());
  // The hook keeps its own copy of the cancel function. It fires after the model's answer and
  // before the service goes on to write.
  engine_.after = [cancel = cancel](const ctx::Context&) { cancel(); };
  CopilotService copilot(&engine_, files_, &content_);
  engine_.Reply({{"content_html", "<p>new</p>"},
                 {"changes", {{{"path", "assets/css/extra.css"}, {"content", ".x{}"}}}}});
  Result<ThemeCopilotResponse> run =
      copilot.Process(request_ctx, "default",
                      {.mode = "page", .page_id = static_cast<uint64_t>(id), .prompt = "p"});
  // Proves that the context really was cancelled during the run; without it the test would pass
  // even if the hook had never fired.
  ASSERT_TRUE(request_ctx.Done());
  ASSERT_OK(run);
  EXPECT_EQ(Stored(id).content_html, "<p>new</p>");
  EXPECT_EQ(Revisions(id).size(), 1u);
  EXPECT_EQ(testsupport::ReadText(theme_ / "assets/css/extra.css"), ".x{}");
  EXPECT_EQ(run->changes[0].error, "");
}

// The revision keeps the row as it is when the run writes, so an editor's
// save that lands while the model works is not lost.
TEST_F(ContentCopilotTest, AnEditorSaveDuringTheCallIsKeptAsARevision) {
  const int64_t id = AddRow({});
  const std::string editor_document = content::WrapHTMLBlock("<p>editor's words</p>");
  // Stands in for a person who saves while the model is working. The ASSERT leaves only the
  // lambda, so the run goes on, but the failure is still recorded.
  engine_.after = [&](const ctx::Context&) {
    ASSERT_OK(content_.Update(id, {.body = {.content_json = editor_document}}, {}));
  };
  CopilotService copilot(&engine_, files_, &content_);
  engine_.Reply({{"content_html", "<p>model's words</p>"}});
  ASSERT_OK(Run({.mode = "page", .page_id = static_cast<uint64_t>(id), .prompt = "p"}, &copilot));
  const std::vector<models::PostRevision> revs = Revisions(id);
  ASSERT_FALSE(revs.empty());
  // The editor's save may add revisions of its own, so the number is left open and the last one
  // checked. Had the run kept the row as it was before the call, this would hold "<p>old
  // words</p>" and the editor's text would be found nowhere once the model's words replace it.
  EXPECT_EQ(revs.back().content_json.raw, editor_document);
  EXPECT_EQ(Stored(id).content_html, "<p>model's words</p>");
}

}  // namespace
}  // namespace nabix::copilot
