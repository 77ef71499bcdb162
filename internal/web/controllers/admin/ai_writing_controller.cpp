#include "internal/web/controllers/admin/ai_writing_controller.h"

#include "internal/ai/engine.h"

namespace nabix::admin {

std::pair<std::string, std::string> BuildPrompt(const AIWritingRequest& request) {
  (void)request;
  return {};
}

void RegisterAIWritingRoutes(http::Routes& admin, const AIWritingServices& services) {
  (void)admin, (void)services;
}

}  // namespace nabix::admin
