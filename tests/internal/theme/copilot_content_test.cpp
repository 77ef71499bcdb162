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
#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/theme/copilot.h"
#include "internal/theme/fs_service.h"
#include "tests/internal/theme/fake_copilot_engine.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_site.h"

namespace nabix::theme {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exercises the copilot's content mode, first through its text helpers alone and then through the
// whole service. The helper tests are tables of input and expected output. The fixture joins a
// test site's database, a private copy of the theme, a content service with a fixed clock and a
// scripted engine into one CopilotService. A prompt test stores a row, queues a reply, calls Run
// and then reads the user prompt from the engine's recorded calls, so the reply has to be queued
// before the run.
TEST(SanitizeProseContent, WrappersAreRemoved) {
  struct Case {
    const char* name;
    // Wrappers come off from the outside in: fence, document, prose div, article, with the blanks
    // around each trimmed. The last case nests them in that order, so a layer that is not removed
    // would also keep the ones inside it.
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
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeProseContent(c.in), c.want) << c.name;
  }
}

// A long reply is cleaned without running out of stack or time.
TEST(SanitizeProseContent, LongInput) {
  // The repeated piece is 17 bytes, so the loop ends after 61681 rounds with 1048577 bytes, the
  // first size not below 1 << 20.
  std::string inner;
  while (inner.size() < (1 << 20)) inner += "<p>paragraph</p>\n";
  // Blanks at the ends are trimmed, so the newline before the closing div goes too and 1048576
  // bytes are expected.
  EXPECT_EQ(sanitizeProseContent("<div class=\"prose\">" + inner + "</div>"),
            inner.substr(0, inner.size() - 1));
}

// The table fixes the order of the attempts: the target is first looked for as given, and line
// ends are brought to LF only when that fails. A direct hit therefore leaves CRLF elsewhere in the
// page alone, while a hit after the change returns the whole page with LF. If the target is still
// not found, the replacement becomes the entire result.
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

// Returns the file's exact bytes, or an empty string when it cannot be opened, so a caller that
// needs content has to check for that.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the copilot reads it.
  std::ofstream(p, std::ios::binary) << text;
}

// Whether `text` holds the pieces one after another; the first missing one
// is named.
::testing::AssertionResult InOrder(const std::string& text,
                                   const std::vector<std::string>& pieces) {
  size_t at = 0;
  for (const std::string& piece : pieces) {
    const size_t found = text.find(piece, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing, or out of order: \"" << piece << "\"";
    }
    // Stepping over the whole match keeps pieces from overlapping, and a piece listed twice has to
    // occur twice.
    at = found + piece.size();
  }
  return ::testing::AssertionSuccess();
}

// Answers with the scripted engine, then runs `after` before the copilot
// sees the reply: the moment between the model's answer and the writes.
class AnswerThen : public AIEngine {
 public:
  // The inner engine is held by reference and has to outlive this object; the callback is run
  // without a check, so it must not be empty.
  AnswerThen(AIEngine& inner, std::function<void()> after)
      : inner_(inner), after_(std::move(after)) {}
  Result<json> GenerateJSON(const ctx::Context& ctx, std::string_view caller,
                            std::string_view system_prompt, std::string_view user_prompt) override {
    return GenerateMultimodalJSON(ctx, caller, system_prompt, user_prompt, {});
  }
  Result<json> GenerateMultimodalJSON(const ctx::Context& ctx, std::string_view caller,
                                      std::string_view system_prompt, std::string_view user_prompt,
                                      const std::vector<models::AIImage>& images) override {
    // The reply is complete before the callback runs, so changes made there cannot affect the
    // answer. The callback also runs when the reply is an error.
    Result<json> reply =
        inner_.GenerateMultimodalJSON(ctx, caller, system_prompt, user_prompt, images);
    after_();
    return reply;
  }
  bool IsEnabled() const override { return inner_.IsEnabled(); }

 private:
  AIEngine& inner_;
  std::function<void()> after_;
};

class ContentCopilotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("NABIX_SOURCE_DIR");
    // Checked before use, as building a path from a null pointer is undefined. A fatal failure
    // here also keeps the test body from running.
    ASSERT_NE(src, nullptr);
    theme_ = fs::path(site_.themes_dir()) / "default";
    // Tests can rewrite or delete files of this copy without touching the source tree. The copy
    // throws if one of the files already exists at the destination.
    fs::copy(fs::path(src) / "themes/default", theme_, fs::copy_options::recursive);
  }

  // The defaults describe a draft page. The prompt test spells out their type, title, slug and
  // HTML in its expected text, so a change here has to be made there too.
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
    // The uuid joins slug, language and type, such as aboutzh-CNpage, so two rows must differ in
    // one of them to get different ones. The translation group uses the same text, which puts two
    // languages of one slug in separate groups.
    models::Post post{.uuid = spec.slug + spec.lang + spec.type,
                      .translation_group_id = spec.slug + spec.lang + spec.type,
                      .lang = spec.lang,
                      .type = spec.type,
                      .status = spec.status,
                      .title = spec.title,
                      .slug = spec.slug,
                      .content_json = {spec.document},
                      .content_html = spec.html};
    // The row goes straight to the database, not through the content service. A failure is
    // recorded without stopping the test, because the fatal macros cannot be used in a function
    // that returns a value.
    if (Error err = db::Create(site_.db().WriteDB(), post); err) {
      ADD_FAILURE() << err.message();
    }
    return post.id;
  }
  models::Post Stored(int64_t id) {
    auto post = db::FindByID<models::Post>(site_.db().ReadDB(), id);
    EXPECT_OK(post);
    return post.ok() ? *post : models::Post{};
  }
  std::vector<models::PostRevision> Revisions(int64_t id) {
    auto revs = db::From<models::PostRevision>(site_.db().ReadDB())
                    .Where("post_id = ?", id)
                    .Order("id")
                    .Find();
    EXPECT_OK(revs);
    return revs.ok() ? *revs : std::vector<models::PostRevision>{};
  }
  size_t SnapshotCount() {
    const fs::path dir = theme_ / ".snapshots";
    // Without this check the iterator below would throw when there is no snapshot folder.
    if (!fs::is_directory(dir)) return 0;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.is_directory() ? 1 : 0;
    return n;
  }
  Result<ThemeCopilotResponse> Run(ThemeCopilotRequest request, CopilotService* copilot = nullptr) {
    return (copilot != nullptr ? *copilot : copilot_)
        .Process(ctx::Background(), "default", request);
  }

  // Members are built in this order and destroyed in reverse. The services take the site's
  // database and themes folder, and copilot_ takes the addresses of engine_ and content_, so it
  // has to come after them.
  testsupport::TestSite site_;
  fs::path theme_;
  timefmt::Time now_ = timefmt::Date(2026, 3, 1, 8, 0, 0, 0, nullptr);
  // The lambda reads now_ when it is called, so a test can move the clock by assigning to now_.
  content::Service content_{{.db = site_.db(), .now = [this] { return now_; }}};
  ThemeFSService files_{site_.themes_dir()};
  testing::FakeCopilotEngine engine_;
  CopilotService copilot_{&engine_, files_, &content_};
};

TEST_F(ContentCopilotTest, TheUserPromptSections) {
  const int64_t id = AddRow({});
  const std::string css = ReadText(theme_ / "assets/css/style.css");
  ASSERT_FALSE(css.empty());
  const std::string details = "--- Current Page Details ---\nID: " + std::to_string(id) +
                              "\nType: page\nTitle: About us\nSlug: about\n\n";
  const std::string boundary = "--- Strict Container Boundary (.prose) ---\n";
  const std::string full = "Current Full Content HTML (inside .prose):\n<p>old words</p>\n\n";
  const std::string targeted = "--- Targeted Micro-Block for Modification ---\n";
  struct Case {
    const char* name;
    // A blank target counts as no target, and the selector is then ignored as well: the first two
    // rows pass h2 yet expect no selector line.
    std::string target, selector;
    std::vector<std::string> want;  // after the details, in this order
    std::string ending;
    // Looked for in the whole prompt. The colon right after the word Instruction keeps the plain
    // wording from matching the one used for a block.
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
    // An empty object is enough for Run to succeed, as the test looks at what was sent.
    engine_.Reply(json::object());
    ASSERT_OK(Run({.mode = "page",
                   .page_id = static_cast<uint64_t>(id),
                   .prompt = "warmer",
                   .target_block_html = c.target,
                   .target_block_selector = c.selector,
                   .images = {{.mime_type = "image/png", .data = "AAAA"}}}));
    const testing::CopilotCall call = engine_.Calls().back();
    const std::string& prompt = call.user_prompt;
    EXPECT_EQ(call.images, 1u) << c.name;
    // Fatal, because substr throws when its start lies beyond the end of the text.
    ASSERT_GT(prompt.size(), head.size()) << c.name;
    EXPECT_EQ(prompt.substr(0, head.size()), head) << c.name;
    // The head is cut off so that text in the stylesheet cannot stand in for a missing piece.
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
  // One row and one service serve the whole table, so the test also shows that the stylesheet is
  // read again for each run.
  const int64_t id = AddRow({});
  const std::string section = "--- Theme Style Tokens (assets/css/style.css) ---\n";
  const fs::path css = theme_ / "assets/css/style.css";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool present;
  } cases[] = {
      {"a stylesheet", [&] { WriteText(css, ":root{--theme-primary:#123}"); }, true},
      {"an empty stylesheet", [&] { WriteText(css, ""); }, false},
      {"no stylesheet", [&] { fs::remove(css); }, false},
  };
  for (const Case& c : cases) {
    c.arrange();
    engine_.Reply(json::object());
    ASSERT_OK(Run({.mode = "page", .page_id = static_cast<uint64_t>(id), .prompt = "p"}));
    const std::string prompt = engine_.Calls().back().user_prompt;
    if (c.present) {
      EXPECT_TRUE(prompt.starts_with("Current Editing Theme: default\n\n" + section +
                                     ":root{--theme-primary:#123}\n\n--- Current Page Details"))
          << c.name;
    } else {
      // The details follow the theme line directly, which leaves no room for the section's
      // heading.
      EXPECT_TRUE(prompt.starts_with("Current Editing Theme: default\n\n--- Current Page Details"))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace nabix::theme
