// The post translator: a post's title, excerpt and rich-text document in
// another language through the AI engine, keeping the document's structure,
// white space, code and markup, with a proposed slug. It writes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/compiler/tiptap.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"

namespace nabix::ai {

class Engine;

struct TranslationResult {
  std::string translated_title;  // never empty
  std::string translated_slug;   // may be empty
  std::string translated_excerpt;
  // The translated copy of the document; none when none was given.
  std::optional<compiler::PMNode> translated_content_node;
};

// Built around the engine for each request; a null engine translates
// nothing ("AI engine is not configured or disabled").
//
// The texts of the document go to the model as segments "n_0", "n_1", ...
// in document order, each without its surrounding white space, which the
// translation gets back. Code blocks are not sent, and neither is the
// content of pre, code, script and style elements (nor of the other
// elements whose text is markup-free, such as xmp) inside HTML blocks; the
// alt texts of images in them are. HTML blocks are parsed and rendered back
// (html::Render), so translated text is escaped there. A batch carries at
// most 150 segments; the first also carries the title and excerpt, and only
// its reply gives the title, slug and excerpt. A segment the model leaves
// out or answers with null keeps its text. Without a translated title the
// title is "[<TARGET>] <title>" (target code trimmed, "en" when empty).
//
// Runs on the calling thread; batches are sent one after another, each on
// `ctx`, so a cancelled context ends the translation with an error.
struct Translator {
  Engine* engine = nullptr;

  // `document` may be null. The caller's document is never changed.
  // Errors: "AI engine is not configured or disabled", "AI translation
  // request failed (batch <i>/<n>): <engine error>".
  Result<TranslationResult> TranslatePostContent(const ctx::Context& ctx,
                                                 std::string_view source_lang,
                                                 std::string_view target_lang,
                                                 std::string_view title, std::string_view excerpt,
                                                 const compiler::PMNode* document) const;
};

// A slug proposed by the model made URL-safe: lower-cased and trimmed, " "
// and "_" become "-", everything but a-z, 0-9 and "-" is dropped, then "-"
// is trimmed and runs of "-" become one. "Héllo_World!! 2" gives
// "hllo-world-2"; a Chinese-only text gives "".
std::string SanitizeSlug(std::string_view slug);

// How the system prompt names a language code: "de" gives "German (de)",
// "EN-us" gives "English (EN-us)", "zh-CN" gives "Simplified Chinese (zh)",
// an unknown code ("pt") itself.
std::string DescribeLangForPrompt(std::string_view code);

}  // namespace nabix::ai
