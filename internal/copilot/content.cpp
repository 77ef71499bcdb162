// The copilot's content mode: one page or article rewritten by the model.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/content/service.h"
#include "internal/copilot/copilot.h"
#include "internal/models/models.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"

namespace nabix::copilot {

namespace {

// Path inside the theme folder, not a file system path: processContent passes it to
// files_.ReadFile together with the theme id. UserPrompt spells the same path out in its section
// heading, and the page and article prompts name it as the file to return, so a change here has to
// be made there too.
constexpr std::string_view kStylesheet = "assets/css/style.css";
// Given to CreateSnapshot in processContent as the snapshot's note. It says in Chinese that a
// backup was made automatically before the AI changed the linked styles.
constexpr std::string_view kStylesheetNote = "AI 修改关联样式前自动备份";

bool StartsWithFence(std::string_view line) { return line.substr(0, 3) == "```"; }

// A code fence around the whole text: its first line and, when it is one,
// its closing line dropped.
std::string WithoutFence(std::string text) {
  // A fence with no line break after it is returned as it came: dropping the first line would drop
  // the whole text.
  if (!StartsWithFence(text) || text.find('\n') == std::string::npos) return text;
  // The lines are views into `text`, so `text` must stay unchanged until they are joined. For
  // "```html\n<p>a</p>\n```" there are three lines; the first is skipped, `last` goes from 3 to 2,
  // and "<p>a</p>" is left.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    lines.push_back(rest.substr(0, nl));
  }
  lines.push_back(rest);
  size_t first = 1;  // the opening line begins with the fence
  size_t last = lines.size();
  if (last > first && StartsWithFence(lines[last - 1])) --last;
  std::string joined;
  for (size_t i = first; i < last; ++i) {
    if (i > first) joined.push_back('\n');
    joined.append(lines[i]);
  }
  return text::TrimSpace(joined);
}

// The patterns are fixed: compiled on first use and shared read-only.
const RE2& BodyPattern() {
  // The flags are i (any letter case) and s (the dot also matches line breaks), so a body that
  // spans many lines is captured. The lazy group stops at the first closing tag. The pattern has
  // no anchors, so a doctype or head before the body is dropped with it. The object is never
  // deleted, which keeps it usable while other statics are destroyed at exit.
  static const RE2* re = new RE2(R"((?is)<body[^>]*>(.*?)</body>)");
  return *re;
}
const RE2& ProseDivPattern() {
  // Without the m flag, ^ and $ mean the start and end of the whole text, so a prose div with
  // other content before it is left alone. The class only has to contain "prose": class="prose
  // max-w-none" matches as well.
  static const RE2* re =
      new RE2(R"re((?is)^\s*<div\s+class=["'][^"']*prose[^"']*["'][^>]*>(.*)</div>\s*$)re");
  return *re;
}
const RE2& ArticleBodyPattern() {
  static const RE2* re = new RE2(
      R"re((?is)^\s*<article\s+class=["'][^"']*article-body[^"']*["'][^>]*>(.*)</article>\s*$)re");
  return *re;
}

// `text` reduced to the pattern's one capture, trimmed, when it matches.
void KeepInside(const RE2& pattern, std::string& text) {
  // The capture goes into a string of its own because `text` is still the input being matched.
  // Without a match `text` keeps its value, which lets the callers chain several patterns.
  std::string inside;
  if (RE2::PartialMatch(text, pattern, &inside)) text = text::TrimSpace(inside);
}

std::string WithLF(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a\r\nb" becomes "a\nb", while a lone CR, also
    // one at the very end, is kept.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

std::string UserPrompt(std::string_view theme_id, const std::string& style, const models::Post& row,
                       bool article, const ThemeCopilotRequest& request) {
  std::string p = fmt::format("Current Editing Theme: {}\n\n", theme_id);
  // An empty `style` means the stylesheet could not be read or is empty. The section is then left
  // out rather than shown as an empty sheet.
  if (!style.empty()) {
    p += "--- Theme Style Tokens (assets/css/style.css) ---\n";
    p += style;
    p += "\n\n";
  }
  p += fmt::format("--- Current {} Details ---\n", article ? "Article/Post" : "Page");
  p += fmt::format("ID: {}\nType: {}\nTitle: {}\nSlug: {}\n\n", row.id, row.type, row.title,
                   row.slug);
  p += "--- Strict Container Boundary (.prose) ---\n";
  p += "The content is rendered strictly inside the theme template's container element "
       "<div class=\"prose\">.\n";
  p += "Produce only the inner content for that container.\n";
  p += "Never include <html>, <head>, <body>, <header> or <footer> elements, nor an outer "
       "container of class \"prose\".\n\n";
  // This test must agree with the one in processContent, which also trims the block. A target of
  // blanks counts as none in both; if they differed, the model could be asked for one block and
  // its answer stored as the whole content.
  if (!text::TrimSpace(request.target_block_html).empty()) {
    p += "--- Targeted Micro-Block for Modification ---\n";
    if (!request.target_block_selector.empty()) {
      p += fmt::format("Target Selector / Tag: {}\n", request.target_block_selector);
    }
    p += "The user has explicitly targeted this block inside the .prose container:\n";
    p += request.target_block_html;
    p += "\n\n";
    p += "User Instruction for this block: " + request.prompt + "\n";
    p += "Return the updated replacement HTML of this block only, in \"content_html\".\n";
  } else {
    // With a target only the block is sent; without one the model gets the full HTML. The HTML is
    // an argument of the format call, not part of the format string, so braces of template tags in
    // it stay as they are.
    p += fmt::format("Current Full Content HTML (inside .prose):\n{}\n\n", row.content_html);
    p += "User Instruction: " + request.prompt + "\n";
  }
  return p;
}

std::string Permalink(const models::Post& row, bool article) {
  // A slug "about" gives "/about". Without a slug, article 7 gives "/posts/7" and a page gives
  // "/".
  if (!row.slug.empty()) return "/" + row.slug;
  return article ? fmt::format("/posts/{}", row.id) : "/";
}

}  // namespace

std::string sanitizeProseContent(std::string_view html) {
  // The order matters: the fence goes first because the two later patterns are anchored to the
  // start of the text, and the body goes before them because a prose div inside a whole document
  // only becomes the outermost element once the document around it is gone. "```html\n<body><div
  // class="prose"><p>a</p></div></body>\n```" ends as "<p>a</p>".
  std::string text = WithoutFence(text::TrimSpace(html));
  KeepInside(BodyPattern(), text);
  KeepInside(ProseDivPattern(), text);
  KeepInside(ArticleBodyPattern(), text);
  return text;
}

std::string spliceTargetBlock(std::string_view current, std::string_view target,
                              std::string_view replacement) {
  // The exact search comes first so that a match leaves the line endings of the rest of the
  // content untouched. An empty target would match at position 0 and insert in front;
  // processContent calls this only with a non-empty one.
  if (size_t at = current.find(target); at != std::string_view::npos) {
    std::string out(current);
    out.replace(at, target.size(), replacement);
    return out;
  }
  // A block that came back with other line endings than the stored HTML is found here. On this
  // route the whole result has LF endings, not just the replaced part, while the replacement goes
  // in as given.
  std::string html = WithLF(current);
  const std::string block = WithLF(target);
  if (size_t at = html.find(block); at != std::string::npos) {
    html.replace(at, block.size(), replacement);
    return html;
  }
  return std::string(replacement);
}

Result<ThemeCopilotResponse> CopilotService::processContent(const ctx::Context& ctx,
                                                            std::string_view theme_id,
                                                            const ThemeCopilotRequest& request) {
  if (content_ == nullptr) {
    return errors::New("database connection is not available for content editing");
  }
  const auto id = static_cast<int64_t>(request.page_id);
  Result<content::PostView> loaded = content_->Get(id);
  if (!loaded.ok()) {
    return errors::Wrapf(loaded.error(), "content item not found (id: {}): %w", request.page_id);
  }
  // A reference into `loaded`, which therefore has to live to the end of the run.
  const models::Post& row = loaded->post;
  // Either sign is enough: a row stored as a post is an article even when the request says "page".
  // The flag picks the system prompt, the caller name, the heading in the user prompt and the
  // fallback permalink.
  const bool article = row.type == models::kTypePost || request.mode == "post";

  std::string style;
  // A theme without a readable stylesheet does not stop the run; the model just works without the
  // style section.
  if (Result<std::string> css = files_.ReadFile(theme_id, kStylesheet); css.ok()) {
    style = std::move(*css);
  }
  const std::string user = UserPrompt(theme_id, style, row, article, request);
  // The context reaches only the model: once it has answered, the writes
  // below run to the end even if the client has left.
  Result<nlohmann::json> reply = engine_->GenerateMultimodalJSON(
      ctx, article ? "ArticleCopilot" : "PageCopilot",
      article ? BuildPostSystemPrompt() : BuildPageSystemPrompt(), user, request.images);
  if (!reply.ok()) return errors::Wrap("AI content generation failed: %w", reply.error());

  ThemeCopilotResponse response;
  response.explanation = TextMember(*reply, "explanation");
  std::vector<ThemeFileChange> changes = ReadChanges(theme_id, *reply);
  // Checked before the row is written, so a reply with too many files leaves the content untouched
  // as well.
  if (Error err = CheckChangeCount(changes.size()); err) return err;

  // Starts as the stored HTML, so a reply with only a new title still saves that title and keeps
  // the body.
  std::string html = row.content_html;
  if (const std::string given = TextMember(*reply, "content_html");
      !text::TrimSpace(given).empty()) {
    std::string cleaned = sanitizeProseContent(given);
    const std::string target = text::TrimSpace(request.target_block_html);
    html =
        target.empty() ? std::move(cleaned) : spliceTargetBlock(row.content_html, target, cleaned);
  }
  std::string title = text::TrimSpace(TextMember(*reply, "title"));
  if (title.empty()) title = row.title;

  Result<int64_t> revision = content_->ReplaceBodyHTML(row.id, html, title);
  if (!revision.ok()) {
    // The row was found by Get above, so not found here means it went away in between, for
    // instance during the model call. It gets the same message as a failed Get.
    if (revision.error().kind() == errors::Kind::kNotFound) {
      return errors::Wrapf(revision.error(), "content item not found (id: {}): %w", row.id);
    }
    return revision.error();
  }
  // Revision 12 is reported as "rev_12". The id of the stylesheet snapshot taken below is not part
  // of the response.
  response.snapshot_id = fmt::format("rev_{}", *revision);

  if (!changes.empty()) {
    // The content is already stored at this point, so a failure from here on is noted on the
    // change it concerns and does not fail the run. The lock covers the snapshot and the writes
    // after it, so another copilot run on this theme cannot write between them.
    std::lock_guard lock(ThemeLock(theme_id));
    Result<std::string> snapshot = files_.CreateSnapshot(theme_id, kStylesheetNote);
    if (!snapshot.ok()) {
      // Without a way back, none is written.
      const std::string why =
          "failed to create snapshot before apply: " + snapshot.error().message();
      for (ThemeFileChange& c : changes) c.error = why;
      log::Printf("[Copilot] Stylesheet changes of content {} not written: {}", row.id, why);
    } else {
      for (ThemeFileChange& c : changes) {
        // A set Error means failure: an oversized text never reaches WriteFile, and the loop goes
        // on to the next change after a refusal.
        Error err = theme::ThemeFSService::CheckEditableSize(c.content);
        if (!err) err = files_.WriteFile(theme_id, c.path, c.content);
        if (!err) continue;
        c.error = err.message();
        log::Printf("[Copilot] Stylesheet change '{}' of content {} refused: {}", c.path, row.id,
                    c.error);
      }
    }
  }
  response.changes = std::move(changes);
  response.page_change = PageChange{.id = row.id,
                                    .title = title,
                                    .slug = row.slug,
                                    .permalink = Permalink(row, article),
                                    .content_html = html};
  // Set even when stylesheet changes were refused, because the content itself was saved. Callers
  // have to look at each change's error.
  response.applied = true;
  return response;
}

}  // namespace nabix::copilot
