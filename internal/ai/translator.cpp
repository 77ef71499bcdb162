#include "internal/ai/translator.h"

#include "internal/ai/engine.h"

namespace nabix::ai {

Result<TranslationResult> Translator::TranslatePostContent(const ctx::Context&, std::string_view,
                                                           std::string_view, std::string_view,
                                                           std::string_view,
                                                           const compiler::PMNode*) const {
  return errors::New("AI engine is not configured or disabled");
}

}  // namespace nabix::ai
