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
struct Translator {
  Engine* engine = nullptr;

  // `document` may be null. The caller's document is never changed.
  Result<TranslationResult> TranslatePostContent(const ctx::Context& ctx,
                                                 std::string_view source_lang,
                                                 std::string_view target_lang,
                                                 std::string_view title, std::string_view excerpt,
                                                 const compiler::PMNode* document) const;
};

}  // namespace nabix::ai
