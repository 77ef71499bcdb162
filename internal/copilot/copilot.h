// The copilot: an instruction in plain words (with optional reference
// images) turned by the AI model into new theme files, or into the new
// content of one page or article. Namespace nabix::copilot (folder
// internal/copilot).
//
// Two modes, chosen by Process:
//   - theme mode: the model sees the theme's .html, .css and .js files and
//     answers whole new files; they are written behind a snapshot, and the
//     first refused write restores it ("... (rolled back)");
//   - content mode ("page"/"post" with a page id): the model rewrites the
//     post's HTML (or one targeted block of it); the previous content is kept
//     as a revision in the same transaction that writes the row and its
//     full-text row. Stylesheet changes the model adds are written behind a
//     snapshot, without roll-back; a refused one is listed with its error.
//
// The model's reply is outside input: at most kMaxCopilotChanges files a
// run, each at most theme::kMaxEditableSize bytes, every path through the file
// service's confined checks.
//
// Thread safety: one service is shared by every request thread. Runs on one
// theme are serialised from the snapshot to the last write or restore (not
// during the model call), so no run's roll-back undoes another's files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/models/ai.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/theme/fs_service.h"

namespace nabix::content {
class Service;
}  // namespace nabix::content

namespace nabix::copilot {

// What the copilot needs of the AI engine; the server adapts ai::Engine to
// it, so this package does not depend on the engine's.
class AIEngine {
 public:
  virtual ~AIEngine() = default;
  // The reply's JSON object.
  virtual Result<nlohmann::json> GenerateJSON(const ctx::Context& ctx, std::string_view caller,
                                              std::string_view system_prompt,
                                              std::string_view user_prompt) = 0;
  virtual Result<nlohmann::json> GenerateMultimodalJSON(
      const ctx::Context& ctx, std::string_view caller, std::string_view system_prompt,
      std::string_view user_prompt, const std::vector<models::AIImage>& images) = 0;
  virtual bool IsEnabled() const = 0;
};

// Process fails with this while the engine is missing or switched off:
// "AI service is not configured or enabled".
extern const Error ErrAIDisabled;

// The most files one run may write; more fail the run before its snapshot.
inline constexpr size_t kMaxCopilotChanges = 100;

// The request body. Unknown keys are ignored; `context_files` and `apply`
// are accepted and not used (changes are always applied).
struct ThemeCopilotRequest {
  std::string mode;
  uint64_t page_id = 0;
  std::string prompt;
  std::string target_block_html;
  std::string target_block_selector;
  std::vector<std::string> context_files;
  std::vector<models::AIImage> images;
  bool apply = false;
};

struct ThemeFileChange {
  std::string path;
  std::string action;            // "modify" when the model gave none
  std::string original_content;  // left out of the JSON when empty
  std::string content;
  std::string error;  // a refused write of a content run; left out when empty
};

struct PageChange {
  int64_t id = 0;
  std::string title;
  std::string slug;
  std::string permalink;
  std::string content_html;
};

struct ThemeCopilotResponse {
  std::string explanation;
  std::vector<ThemeFileChange> changes;
  std::optional<PageChange> page_change;  // content mode only
  std::string snapshot_id;                // left out when empty
  bool applied = false;
};

// Keys: explanation, changes, page_change (when set), snapshot_id (when not
// empty), applied.
nlohmann::ordered_json ToJSON(const ThemeCopilotResponse& response);

// Whether a theme file goes into the theme mode's prompt: its extension
// (after the last "/", from the last "."), lower-cased, is .html, .css or .js.
bool isThemeContextFile(std::string_view path);

// Fails with "too many file changes: <n> (at most 100)" above
// kMaxCopilotChanges.
Error CheckChangeCount(size_t count);

// The snapshot note of a theme run: "Orvane: <prompt>", cut to its first 50
// bytes (backed off to a whole UTF-8 character) and "..." when longer.
std::string SnapshotNote(std::string_view prompt);

// The model's HTML without the wrapping it tends to add: a code fence, a
// whole document's body, an outer div of class "prose" or an article of
// class "article-body".
std::string sanitizeProseContent(std::string_view html);

// `current` with the first occurrence of `target` replaced by `replacement`;
// failing that, the same after CRLF becomes LF in both; failing that,
// `replacement` alone.
std::string spliceTargetBlock(std::string_view current, std::string_view target,
                              std::string_view replacement);

class CopilotService {
 public:
  // `engine` and `content` may be null: a run then fails with its message.
  // All three must outlive the service.
  CopilotService(AIEngine* engine, const theme::ThemeFSService& files, content::Service* content);

  // Chooses the mode and runs it on `ctx`; errors are meant for the client.
  Result<ThemeCopilotResponse> Process(const ctx::Context& ctx, std::string_view theme_id,
                                       const ThemeCopilotRequest& request);

  static std::string BuildSystemPrompt();
  static std::string BuildPostSystemPrompt();
  static std::string BuildPageSystemPrompt();

 private:
  Result<ThemeCopilotResponse> processTheme(const ctx::Context& ctx, std::string_view theme_id,
                                            const ThemeCopilotRequest& request);
  Result<ThemeCopilotResponse> processContent(const ctx::Context& ctx, std::string_view theme_id,
                                              const ThemeCopilotRequest& request);

  // The items of the reply's "changes" list that are objects with non-empty
  // text "path" and "content", in order: "action" when a non-empty text,
  // else "modify"; the original content what ReadFile gives now (empty when
  // it fails). Nothing for a reply without such a list.
  std::vector<ThemeFileChange> ReadChanges(std::string_view theme_id,
                                           const nlohmann::json& reply) const;

  // The text of member `key` of a reply object; empty when it is not a text.
  static std::string TextMember(const nlohmann::json& reply, const char* key);

  // The lock that serialises the file work of runs on one theme.
  std::mutex& ThemeLock(std::string_view theme_id);
  friend struct CopilotServicePeer;  // tests look at ThemeLock

  AIEngine* engine_;
  const theme::ThemeFSService& files_;
  content::Service* content_;

  std::mutex locks_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> theme_locks_;
};

}  // namespace nabix::copilot
