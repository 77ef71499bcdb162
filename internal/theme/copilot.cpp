/*
 * Decides which mode of the copilot handles a request, and keeps one mutex per theme id. Process
 * first checks that the AI engine is usable and then hands the request on to processContent or
 * processTheme, passing their result back unchanged.
 */
#include "internal/theme/copilot.h"

#include "internal/content/service.h"

namespace nabix::theme {

CopilotService::CopilotService(AIEngine* engine, const ThemeFSService& files,
                               content::Service* content)
    : engine_(engine), files_(files), content_(content) {}

Result<ThemeCopilotRequest> DecodeCopilotRequest(const nlohmann::json& body) {
  (void)body;
  return errors::New("not built yet");
}

nlohmann::ordered_json ToJSON(const ThemeCopilotResponse& response) {
  (void)response;
  return nlohmann::ordered_json::object();
}

bool isThemeContextFile(std::string_view path) {
  (void)path;
  return false;
}

std::string SnapshotNote(std::string_view prompt) { return std::string(prompt); }

// locks_mu_ guards only the map and is released on return; the caller locks the returned mutex
// itself. Each mutex sits behind a unique_ptr, so the reference stays good when later ids make the
// map grow.
std::mutex& CopilotService::ThemeLock(std::string_view theme_id) {
  std::lock_guard lock(locks_mu_);
  auto it = theme_locks_.find(theme_id);
  if (it == theme_locks_.end()) {
    it = theme_locks_.emplace(std::string(theme_id), std::make_unique<std::mutex>()).first;
  }
  return *it->second;
}

Result<ThemeCopilotResponse> CopilotService::Process(const ctx::Context& ctx,
                                                     std::string_view theme_id,
                                                     const ThemeCopilotRequest& request) {
  // The null test must come first, as the service may be built without an engine.
  if (engine_ == nullptr || !engine_->IsEnabled()) {
    return errors::New("AI service is not configured or enabled");
  }
  // Both conditions are needed: mode "page" with page_id 0 names no stored content and goes to
  // theme mode, as does every other mode.
  if ((request.mode == "page" || request.mode == "post") && request.page_id != 0) {
    return processContent(ctx, theme_id, request);
  }
  return processTheme(ctx, theme_id, request);
}

Result<ThemeCopilotResponse> CopilotService::processTheme(const ctx::Context& ctx,
                                                          std::string_view theme_id,
                                                          const ThemeCopilotRequest& request) {
  (void)ctx, (void)theme_id, (void)request;
  return errors::New("not built yet");
}

}  // namespace nabix::theme
