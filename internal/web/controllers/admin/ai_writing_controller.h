// The post editor's writing assistant: the model's text streamed back as
// server-sent events while it is generated. Namespace nabix::admin (folder
// internal/web/controllers/admin).
//
// On the "/api/admin" group (bearer and read-only guards; no role guard):
//   POST /ai/writing/stream {action, lang, context_text, custom_prompt, images}
//
// (Being built.)
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/models/ai.h"
#include "internal/platform/http/router.h"

namespace nabix::ai {
class Engine;
}  // namespace nabix::ai

namespace nabix::admin {

struct AIWritingRequest {
  std::string action;
  std::string lang;
  std::string context_text;
  std::string custom_prompt;
  std::vector<models::AIImage> images;
};

// The system prompt and the user prompt of a request.
std::pair<std::string, std::string> BuildPrompt(const AIWritingRequest& request);

struct AIWritingServices {
  // Must outlive the serving of the route.
  ai::Engine& engine;
};

// Registers the route above on `admin`.
void RegisterAIWritingRoutes(http::Routes& admin, const AIWritingServices& services);

}  // namespace nabix::admin
