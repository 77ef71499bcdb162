// The copilot's three system prompts, kept together so their wording can be
// read and tuned side by side.
#include "internal/theme/copilot.h"

namespace nabix::theme {

// ---- Theme mode ----

std::string CopilotService::BuildSystemPrompt() { return "theme prompt (not written yet)"; }

// ---- Article mode ----

std::string CopilotService::BuildPostSystemPrompt() { return "post prompt (not written yet)"; }

// ---- Page mode ----

std::string CopilotService::BuildPageSystemPrompt() { return "page prompt (not written yet)"; }

}  // namespace nabix::theme
