/*
 * Runs the copilot's theme mode and holds the helpers that both modes share. Process refuses when
 * the engine is missing or off, then hands the request to the content mode or to processTheme.
 * There the theme's files and the instruction become one user prompt, the model's JSON reply is
 * read into changes, and these are counted, covered by a snapshot and written as one batch. The
 * order is what protects the theme: nothing is written before the count is checked and the
 * snapshot exists. The shared state is the map of per-theme locks, and a lock is taken only after
 * the model has answered.
 */
#include "internal/copilot/copilot.h"

#include <cctype>

#include <fmt/format.h>

#include "internal/content/service.h"
#include "internal/platform/log/log.h"

namespace nabix::copilot {

namespace {

// Counts the "Orvane: " prefix, 8 bytes, but not the dots added after a cut: at least 42 bytes of
// prompt fit, and a cut note has at most 53 bytes.
constexpr size_t kMaxNoteBytes = 50;

}  // namespace

CopilotService::CopilotService(AIEngine* engine, const theme::ThemeFSService& files,
                               content::Service* content)
    : engine_(engine), files_(files), content_(content) {}

nlohmann::ordered_json ToJSON(const ThemeCopilotResponse& response) {
  // Made an array explicitly, so a run without changes gives [] and not null.
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (const ThemeFileChange& c : response.changes) {
    nlohmann::ordered_json item;
    item["path"] = c.path;
    item["action"] = c.action;
    // Empty when the file could not be read before the run, as for a file the model adds.
    if (!c.original_content.empty()) item["original_content"] = c.original_content;
    item["content"] = c.content;
    if (!c.error.empty()) item["error"] = c.error;
    changes.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["explanation"] = response.explanation;
  out["changes"] = std::move(changes);
  if (response.page_change) {
    const PageChange& p = *response.page_change;
    // A list made only of pairs that start with a string becomes a JSON object, and the ordered
    // type keeps the keys in the order written here.
    out["page_change"] = {{"id", p.id},
                          {"title", p.title},
                          {"slug", p.slug},
                          {"permalink", p.permalink},
                          {"content_html", p.content_html}};
  }
  if (!response.snapshot_id.empty()) out["snapshot_id"] = response.snapshot_id;
  out["applied"] = response.applied;
  return out;
}

bool isThemeContextFile(std::string_view path) {
  // The folder part is cut off first so that a dot in a folder name does not count: "v1.2/readme"
  // has no extension, while "js/app.min.JS" gives ".js".
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  // The cast to unsigned char is required: tolower is undefined for the negative values a plain
  // char can hold for non-ASCII bytes.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".html" || ext == ".css" || ext == ".js";
}

// A const at namespace scope is private to its source file by default; the extern declaration in
// the header is what makes this one visible to others.
const Error ErrAIDisabled = errors::New("AI service is not configured or enabled");

Error CheckChangeCount(size_t count) {
  // An empty Error means success: 100 changes pass and 101 fail. Both modes call this before their
  // first write.
  if (count <= kMaxCopilotChanges) return {};
  return errors::Errorf("too many file changes: {} (at most {})", count, kMaxCopilotChanges);
}

std::string SnapshotNote(std::string_view prompt) {
  std::string note = fmt::format("Orvane: {}", prompt);
  // Past this line the note is longer than the limit, so note[cut] below is a valid read of the
  // first byte to be dropped.
  if (note.size() <= kMaxNoteBytes) return note;
  // Back off to the start of a character, so the note stays valid UTF-8.
  size_t cut = kMaxNoteBytes;
  while (cut > 0 && (static_cast<unsigned char>(note[cut]) & 0xC0) == 0x80) --cut;
  // If a three-byte character starts at byte 48, byte 50 is its last one: `cut` moves from 50 to
  // 49 to 48, and the character is dropped whole.
  note.resize(cut);
  return note + "...";
}

std::string CopilotService::TextMember(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return {};
  auto it = reply.find(key);
  // get would throw on a number or null, so a reply such as {"title": null} reads as an empty
  // text, and callers treat it like a missing member.
  if (it == reply.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::vector<ThemeFileChange> CopilotService::ReadChanges(std::string_view theme_id,
                                                         const nlohmann::json& reply) const {
  std::vector<ThemeFileChange> changes;
  auto list = reply.is_object() ? reply.find("changes") : reply.end();
  if (!reply.is_object() || list == reply.end() || !list->is_array()) return changes;
  for (const nlohmann::json& item : *list) {
    if (!item.is_object()) continue;
    ThemeFileChange change{.path = TextMember(item, "path"),
                           .action = TextMember(item, "action"),
                           .content = TextMember(item, "content")};
    // Unusable items are skipped, not reported, and do not count towards the limit. An empty
    // content is among them, so a reply cannot empty a file this way.
    if (change.path.empty() || change.content.empty()) continue;
    // The action is only carried to the response; neither mode chooses what to do by it.
    if (change.action.empty()) change.action = "modify";
    // Read here because the old text is gone once the change is written. Two items with the same
    // path both carry the same original text.
    if (Result<std::string> old = files_.ReadFile(theme_id, change.path); old.ok()) {
      change.original_content = std::move(*old);
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

std::mutex& CopilotService::ThemeLock(std::string_view theme_id) {
  // Guards only the lookup in the map and is released on return, so work on one theme does not
  // hold up a run on another. The returned reference stays valid because each mutex has its own
  // heap object and entries are never removed.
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
  // Checked once for both modes, which then use engine_ without testing it again.
  if (engine_ == nullptr || !engine_->IsEnabled()) return ErrAIDisabled;
  // Both conditions are needed: mode "page" with id 0 runs the theme mode.
  if ((request.mode == "page" || request.mode == "post") && request.page_id != 0) {
    return processContent(ctx, theme_id, request);
  }
  return processTheme(ctx, theme_id, request);
}

Result<ThemeCopilotResponse> CopilotService::processTheme(const ctx::Context& ctx,
                                                          std::string_view theme_id,
                                                          const ThemeCopilotRequest& request) {
  Result<std::vector<std::string>> listed = files_.ListTextFiles(theme_id);
  if (!listed.ok()) return errors::Wrap("failed to scan theme files: %w", listed.error());
  std::string user = fmt::format("Current Editing Theme: {}\n\n", theme_id);
  for (const std::string& path : *listed) {
    if (!isThemeContextFile(path)) continue;
    Result<std::string> text = files_.ReadFile(theme_id, path);
    // A file that cannot be read is left out of the prompt, and the run goes on with the others.
    if (!text.ok()) continue;
    user += "--- File: " + path + " ---\n" + *text + "\n\n";
  }
  user += "User Instruction: " + request.prompt + "\n";

  // The request's context ends the model call only: once the model has
  // answered, the run writes (or rolls back) even if the client has left.
  Result<nlohmann::json> reply = engine_->GenerateMultimodalJSON(
      ctx, "ThemeCopilot", BuildSystemPrompt(), user, request.images);
  if (!reply.ok()) return errors::Wrap("AI generation failed: %w", reply.error());

  ThemeCopilotResponse response;
  response.explanation = TextMember(*reply, "explanation");
  response.changes = ReadChanges(theme_id, *reply);
  // An answer without usable changes is still a success: the client gets the explanation,
  // `applied` stays false and no snapshot is made.
  if (response.changes.empty()) return response;
  if (Error err = CheckChangeCount(response.changes.size())) return err;

  std::vector<theme::FileChange> files;
  files.reserve(response.changes.size());
  for (const ThemeFileChange& change : response.changes) {
    // Copied, not moved, because the response still has to show the contents to the client.
    files.push_back({.path = change.path, .content = change.content});
  }
  // Held until the function returns, so it covers the snapshot, the writes and a restore. Taking
  // it before the model call would make every other run on this theme wait for the model.
  std::lock_guard lock(ThemeLock(theme_id));
  Result<std::string> snapshot = files_.CreateSnapshot(theme_id, SnapshotNote(request.prompt));
  if (!snapshot.ok()) {
    return errors::Wrap("failed to create snapshot before apply: %w", snapshot.error());
  }
  size_t failed = 0;
  // `failed` receives the index of the refused file in `files`, which the log line and the error
  // use to name it. It is read only on failure.
  if (Error err = files_.WriteFilesBehindSnapshot(theme_id, *snapshot, files, &failed,
                                                  /*editable_only=*/true)) {
    log::Printf("[Copilot] Theme '{}' rolled back to {}: '{}' refused: {}", theme_id, *snapshot,
                files[failed].path, err.message());
    return errors::Wrapf(err, "file validation failed for '{}': %w (rolled back)",
                         files[failed].path);
  }
  // Set only after every file was written, so a response with this id always belongs to an applied
  // run.
  response.snapshot_id = std::move(*snapshot);
  response.applied = true;
  return response;
}

}  // namespace nabix::copilot
