/*
 * Lets the admin interface edit theme files over HTTP: handlers check the request, call the file
 * service or the copilot, and turn the outcome into an envelope. Registration builds one shared
 * state that the handlers hold jointly, so a copilot built there lives as long as any of them.
 * Paths that change an existing theme finish by loading it again if it is active and then raising
 * the site's change signal, in that order. A commit goes further and takes a snapshot before its
 * first write.
 */
#include "internal/web/controllers/admin/theme_studio_controller.h"

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/ai/engine.h"
#include "internal/bus/events.h"
#include "internal/copilot/copilot.h"
#include "internal/models/ai.h"
#include "internal/platform/http/bind.h"
#include "internal/theme/engine.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/reply.h"

namespace nabix::admin {

namespace {

// How long each preview token is asked to last, counted in hours here and passed on at every token
// request.
constexpr auto kPreviewLifetime = std::chrono::hours(2);

// The writing assistant's answer while AI is switched off, so both helpers
// tell the owner the same thing.
constexpr std::string_view kAIDisabledMessage =
    "AI service is disabled or API Key is not configured. Please enable it in Admin Settings "
    "first.";

// The AI engine as the copilot sees it.
class CopilotEngine : public copilot::AIEngine {
 public:
  // Keeps only a reference, so the engine must outlive this adapter and the copilot built over it.
  explicit CopilotEngine(ai::Engine& engine) : engine_(engine) {}

  Result<nlohmann::json> GenerateJSON(const ctx::Context& ctx, std::string_view caller,
                                      std::string_view system_prompt,
                                      std::string_view user_prompt) override {
    return engine_.GenerateJSON(ctx, caller, system_prompt, user_prompt);
  }
  Result<nlohmann::json> GenerateMultimodalJSON(
      const ctx::Context& ctx, std::string_view caller, std::string_view system_prompt,
      std::string_view user_prompt, const std::vector<models::AIImage>& images) override {
    return engine_.GenerateMultimodalJSON(ctx, caller, system_prompt, user_prompt, images);
  }
  // Forwarded on each call and not stored, so the copilot sees the engine's present state when AI
  // is switched on or off.
  bool IsEnabled() const override { return engine_.IsEnabled(); }

 private:
  ai::Engine& engine_;
};

// The services and, without a given copilot, the one built over the AI
// engine, owned for as long as any handler lives.
struct StudioState : ThemeStudioServices {
  // Copies the services, the signing secret included, while the pointers and the file service
  // still refer to the caller's objects. A given copilot wins; one is built only when there is
  // none and an AI engine exists. The adapter must be made first because the copilot receives its
  // raw pointer. With neither given, `copilot` stays null and the route answers 400. The member
  // `copilot` does not hide the namespace, since a name before "::" is looked up only among
  // namespaces and types.
  explicit StudioState(const ThemeStudioServices& services) : ThemeStudioServices(services) {
    if (copilot == nullptr && ai_eng != nullptr) {
      engine = std::make_unique<CopilotEngine>(*ai_eng);
      owned_copilot = std::make_unique<copilot::CopilotService>(engine.get(), files, content);
      copilot = owned_copilot.get();
    }
  }

  // Declared before `owned_copilot`, so it is destroyed after it; the other order would leave the
  // copilot with a dangling pointer during its own destruction.
  std::unique_ptr<CopilotEngine> engine;
  std::unique_ptr<copilot::CopilotService> owned_copilot;
};

using Deps = std::shared_ptr<const StudioState>;

// A changed active theme read again, so its new files take effect.
void ActivateAgain(const ThemeStudioServices& d, const std::string& id) {
  if (d.theme_mgr == nullptr) return;
  // Any theme other than the active one is left alone. The result is dropped because the files are
  // already changed by now, and a failed activation does not turn the finished change into an
  // error answer.
  if (auto active = d.theme_mgr->GetActiveTheme(); active && active->name == id) {
    (void)d.theme_mgr->ActivateTheme(id);
  }
}

// Takes no theme id, so the signal goes out even when the changed theme is not the active one.
void RaiseSiteChanged(const ThemeStudioServices& d) {
  if (d.site_changed != nullptr) d.site_changed->Raise();
}

// After a successful change: the active theme re-read, the pages re-rendered.
void Reactivate(const ThemeStudioServices& d, const std::string& id) {
  // Activation comes first so that whoever reacts to the signal finds the theme with its new
  // files. Raised earlier, the signal could have pages rendered from the old ones.
  ActivateAgain(d, id);
  RaiseSiteChanged(d);
}

// Passes the error's own text to the client, with status 400 whatever kind of error it is.
void BadRequest(http::Context& ctx, const Error& err) {
  web::reply::Message(ctx, 400, err.message());
}

// The commit's files; false when the body is not an object holding a list
// of {path, content} objects.
bool ReadFiles(const nlohmann::json& body, std::string& summary,
               std::vector<theme::FileChange>& files) {
  // Starts as null, so a list left unset counts as readable with no files, and the caller refuses
  // that through its own check for emptiness.
  nlohmann::json list;
  if (http::JsonFields(body).get("summary", summary).get("files", list).error()) return false;
  if (list.is_null()) return true;
  if (!list.is_array()) return false;
  for (const nlohmann::json& item : list) {
    // A null item passes as a change with empty path and content. Any other non-object ends the
    // reading: for a valid item followed by the number 5, the result is false while `files`
    // already holds the first item, so the caller must not use `files` after false.
    if (!item.is_object() && !item.is_null()) return false;
    theme::FileChange change;
    if (!item.is_null() &&
        http::JsonFields(item).get("path", change.path).get("content", change.content).error()) {
      return false;
    }
    files.push_back(std::move(change));
  }
  return true;
}

// The copilot's request; false when the body is not a JSON object of the
// request's fields.
bool ReadCopilotRequest(http::Context& ctx, copilot::ThemeCopilotRequest& request) {
  auto body = ctx.bind_json();
  // The body is tested before it is dereferenced, and anything but an object, such as a list, is
  // refused before its fields are read.
  if (!body.ok() || !body->is_object()) return false;
  nlohmann::json images;
  if (http::JsonFields(*body)
          .get("mode", request.mode)
          .get("page_id", request.page_id)
          .get("prompt", request.prompt)
          .get("target_block_html", request.target_block_html)
          .get("target_block_selector", request.target_block_selector)
          .get("context_files", request.context_files)
          .get("images", images)
          .get("apply", request.apply)
          .error()) {
    return false;
  }
  // Images take a second step: they are collected as raw JSON above and parsed here. One failure
  // rejects the whole request, just as a field of the wrong type does.
  Result<std::vector<models::AIImage>> parsed = models::ParseAIImages(images);
  if (!parsed.ok()) return false;
  request.images = std::move(*parsed);
  return true;
}

void Copilot(const StudioState& d, http::Context& ctx) {
  if (d.copilot == nullptr) {
    web::reply::Message(ctx, 400, "AI Engine is not available");
    return;
  }
  const std::string id = ctx.param("id");
  copilot::ThemeCopilotRequest request;
  // An unreadable body and an empty prompt share one answer. The prompt is tested second, since it
  // has a meaning only after the body was read.
  if (!ReadCopilotRequest(ctx, request) || request.prompt.empty()) {
    web::reply::Message(ctx, 400, "Prompt is required");
    return;
  }
  Result<copilot::ThemeCopilotResponse> response =
      d.copilot->Process(ctx.cancel_context(), id, request);
  if (!response.ok()) {
    // The disabled engine is recognised by error identity and not by text, so wrapping or
    // rewording does not matter. It is a matter of settings and answers 400; other failures of the
    // run answer 500.
    if (errors::Is(response.error(), copilot::ErrAIDisabled)) {
      web::reply::Message(ctx, 400, kAIDisabledMessage);
      return;
    }
    web::reply::Message(ctx, 500, response.error().message());
    return;
  }
  if (response->applied) {
    // Empty `changes` on an applied run means no theme file was written, so loading the theme
    // again would gain nothing. The signal is still raised, because what was applied can alter the
    // pages. A run that was not applied does neither.
    if (!response->changes.empty()) ActivateAgain(d, id);
    RaiseSiteChanged(d);
  }
  web::reply::OK(ctx, copilot::ToJSON(*response));
}

// The order matters: read and check the request, take the snapshot, write, then announce. The
// snapshot must exist before the first write, since its id is what the write call uses to go back.
void Commit(const ThemeStudioServices& d, http::Context& ctx) {
  const std::string id = ctx.param("id");
  std::string summary;
  std::vector<theme::FileChange> files;
  auto body = ctx.bind_json();
  // Evaluation stops at the first true part, so the body is dereferenced only when it was read,
  // and `files` is tested only after it was filled.
  if (!body.ok() || !body->is_object() || !ReadFiles(*body, summary, files) || files.empty()) {
    web::reply::Message(ctx, 400, "Files list cannot be empty");
    return;
  }
  // An empty summary gets a text with the count: three files give "Studio Commit: 3 files
  // modified".
  if (summary.empty()) summary = fmt::format("Studio Commit: {} files modified", files.size());
  Result<std::string> snapshot = d.files.CreateSnapshot(id, summary);
  if (!snapshot.ok()) {
    web::reply::Message(ctx, 500, "Failed to create snapshot: " + snapshot.error().message());
    return;
  }
  // Receives the index of the file at fault, which picks the path for the message: with two files
  // and a value of 1, the second is named. The list is not empty here, so the starting 0 is a
  // valid index too.
  size_t failed = 0;
  if (Error err = d.files.WriteFilesBehindSnapshot(id, *snapshot, files, &failed)) {
    web::reply::Message(ctx, 400,
                        fmt::format("Validation failed for {}: {} (rolled back)",
                                    files[failed].path, err.message()));
    return;
  }
  Reactivate(d, id);
  // The snapshot id stands beside the message at the top level of the answer, unlike the snapshot
  // route, which puts it in the data.
  web::reply::Envelope(
      ctx, 200, 0, {{"message", "Theme files committed successfully"}, {"snapshot_id", *snapshot}});
}

}  // namespace

void RegisterThemeStudioRoutes(http::Routes& admin, const ThemeStudioServices& services) {
  // Made once, so the handlers share a single copilot instead of owning one each. It is const
  // because requests on several threads read it at the same time.
  const Deps deps = std::make_shared<const StudioState>(services);
  admin.get("/studio/preview-token", [deps](http::Context& ctx) {
    const middlewares::JWTClaims* claims = middlewares::CurrentUser(ctx);
    // Without claims on the request the token is made for user id 0.
    const uint64_t user_id = claims != nullptr ? claims->user_id : 0;
    Result<std::string> token =
        middlewares::GeneratePreviewToken(deps->jwt_secret, user_id, kPreviewLifetime);
    if (!token.ok()) {
      web::reply::Message(ctx, 500, "Failed to generate preview token");
      return;
    }
    web::reply::OK(ctx, {{"preview_token", *token}});
  });

  admin.post("/themes/create", [deps](http::Context& ctx) {
    std::string id, name, description, author;
    auto body = ctx.bind_json();
    // The "unreadable" text only makes `err` true and is not sent; the client gets the fixed
    // message below.
    Error err = body.ok() && body->is_object() ? http::JsonFields(*body)
                                                     .get("id", id)
                                                     .get("name", name)
                                                     .get("description", description)
                                                     .get("author", author)
                                                     .error()
                                               : errors::New("unreadable");
    if (err || id.empty()) {
      web::reply::Message(ctx, 400, "Theme ID is required");
      return;
    }
    // A new theme is neither activated nor announced here, so creating one leaves the shown site
    // as it is.
    if (Error failed = deps->files.CreateThemeFromStarter(id, name, description, author)) {
      BadRequest(ctx, failed);
      return;
    }
    web::reply::Envelope(ctx, 200, 0,
                         {{"message", "Theme created successfully"}, {"theme_id", id}});
  });

  admin.get("/themes/{id:string}/files", [deps](http::Context& ctx) {
    auto list = deps->files.ListFiles(ctx.param("id"));
    // `BadRequest` returns void, so this form answers and leaves the handler in one statement.
    if (!list.ok()) return BadRequest(ctx, list.error());
    web::reply::OK(ctx, theme::FileNodesJSON(*list));
  });

  admin.get("/themes/{id:string}/file", [deps](http::Context& ctx) {
    const std::string path = ctx.query("path");
    // Answered here, before the file service is called, so a missing parameter has its own
    // message.
    if (path.empty()) {
      web::reply::Message(ctx, 400, "path parameter is required");
      return;
    }
    auto content = deps->files.ReadFile(ctx.param("id"), path);
    if (!content.ok()) return BadRequest(ctx, content.error());
    web::reply::OK(ctx, {{"path", path}, {"content", *content}});
  });

  admin.post("/themes/{id:string}/file", [deps](http::Context& ctx) {
    const std::string id = ctx.param("id");
    std::string path, content;
    auto body = ctx.bind_json();
    Error err = body.ok() && body->is_object()
                    ? http::JsonFields(*body).get("path", path).get("content", content).error()
                    : errors::New("unreadable");
    if (err || path.empty()) {
      web::reply::Message(ctx, 400, "Invalid request body or path is empty");
      return;
    }
    // Unlike a commit, this handler requests no snapshot of its own before writing. A failure
    // returns before the theme is loaded again or the signal raised.
    if (Error failed = deps->files.WriteFile(id, path, content)) return BadRequest(ctx, failed);
    Reactivate(*deps, id);
    web::reply::Message(ctx, 200, "File saved successfully");
  });

  admin.post("/themes/{id:string}/commit", [deps](http::Context& ctx) { Commit(*deps, ctx); });

  admin.get("/themes/{id:string}/snapshots", [deps](http::Context& ctx) {
    auto list = deps->files.ListSnapshots(ctx.param("id"));
    if (!list.ok()) return BadRequest(ctx, list.error());
    web::reply::OK(ctx, theme::SnapshotsJSON(*list));
  });

  admin.post("/themes/{id:string}/snapshots", [deps](http::Context& ctx) {
    // The note is optional: an unreadable body takes a snapshot without one.
    std::string note;
    if (auto body = ctx.bind_json(); body.ok() && body->is_object()) {
      (void)http::JsonFields(*body).get("note", note).error();
    }
    // The same call a commit makes with its summary, here with the note. Nothing is activated or
    // raised afterwards, because taking a snapshot is not treated as a change to the theme.
    auto id = deps->files.CreateSnapshot(ctx.param("id"), note);
    if (!id.ok()) return BadRequest(ctx, id.error());
    web::reply::OK(ctx, {{"snapshot_id", *id}});
  });

  admin.post("/themes/{id:string}/snapshots/restore", [deps](http::Context& ctx) {
    const std::string id = ctx.param("id");
    std::string snapshot_id;
    auto body = ctx.bind_json();
    Error err = body.ok() && body->is_object()
                    ? http::JsonFields(*body).get("snapshot_id", snapshot_id).error()
                    : errors::New("unreadable");
    if (err || snapshot_id.empty()) {
      web::reply::Message(ctx, 400, "Snapshot ID is required");
      return;
    }
    // Restoring replaces theme files just as a save does, so success must be followed by
    // `Reactivate`; otherwise an active theme would keep running on what it loaded before.
    if (Error failed = deps->files.RestoreSnapshot(id, snapshot_id)) {
      return BadRequest(ctx, failed);
    }
    Reactivate(*deps, id);
    web::reply::Message(ctx, 200, "Theme restored from snapshot successfully");
  });

  // On the request workers: a run waits for the model for up to minutes.
  admin.post("/themes/{id:string}/copilot", [deps](http::Context& ctx) { Copilot(*deps, ctx); });
}

}  // namespace nabix::admin
