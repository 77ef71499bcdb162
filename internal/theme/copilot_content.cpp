// The copilot's content mode: one page or article rewritten by the model.
#include "internal/content/service.h"
#include "internal/theme/copilot.h"

namespace nabix::theme {

std::string sanitizeProseContent(std::string_view html) { return std::string(html); }

std::string spliceTargetBlock(std::string_view current, std::string_view target,
                              std::string_view replacement) {
  (void)current, (void)target;
  return std::string(replacement);
}

// Process calls this only for mode "page" or "post" with a page_id other than 0, and only after
// finding the engine present and enabled, so those conditions already hold on entry.
Result<ThemeCopilotResponse> CopilotService::processContent(const ctx::Context& ctx,
                                                            std::string_view theme_id,
                                                            const ThemeCopilotRequest& request) {
  (void)ctx, (void)theme_id, (void)request;
  return errors::New("not built yet");
}

}  // namespace nabix::theme
