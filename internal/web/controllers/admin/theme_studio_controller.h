// The theme studio endpoints: a theme's files, commits, snapshots, new themes
// from the starter, the draft-preview token and the theme copilot. Namespace
// nabix::admin (folder internal/web/controllers/admin).
//
// On the "/api/admin" group (bearer and read-only guards: a viewer reads,
// editors and administrators write). Every answer is {"code":0,…} on success;
// errors of the file service go to the client with their text:
//   GET  /studio/preview-token          data {preview_token}; 500 "Failed to
//                                       generate preview token"
//   POST /themes/create {id,name,description,author}
//                                       "Theme created successfully", theme_id;
//                                       400 "Theme ID is required" / the text
//   GET  /themes/{id}/files             data: the file tree
//   GET  /themes/{id}/file?path=        data {path, content}; 400 "path
//                                       parameter is required"
//   POST /themes/{id}/file {path,content}
//                                       "File saved successfully"; 400 "Invalid
//                                       request body or path is empty"
//   POST /themes/{id}/commit {summary,files:[{path,content}]}
//                                       "Theme files committed successfully",
//                                       snapshot_id; 400 "Files list cannot be
//                                       empty"; 500 "Failed to create snapshot:
//                                       …"; 400 "Validation failed for <path>:
//                                       <error> (rolled back)"
//   GET  /themes/{id}/snapshots         data: the snapshots, newest first
//   POST /themes/{id}/snapshots {note}  data {snapshot_id}
//   POST /themes/{id}/snapshots/restore {snapshot_id}
//                                       "Theme restored from snapshot
//                                       successfully"; 400 "Snapshot ID is
//                                       required"
//   POST /themes/{id}/copilot {prompt,mode,page_id,target_block_html,
//        target_block_selector,images,…}
//                                       data: the copilot's response; 400 "AI
//                                       Engine is not available" while there
//                                       is no copilot service (before the body
//                                       is read); 400 "Prompt is required" for
//                                       a body that is no such object or an
//                                       empty prompt; 400 "AI service is
//                                       disabled or API Key is not configured.
//                                       Please enable it in Admin Settings
//                                       first." while the engine is switched
//                                       off; 500 with the run's other errors
//
// After a successful save, commit or restore: when `id` names the active
// theme it is activated again (result ignored), then the site's change
// signal is raised (bus/events.h). A commit checks every file before it writes any, behind a
// snapshot that stays listed; a write that fails midway restores it. A
// copilot run that applied something raises the signal, after activating
// the theme again when it wrote theme files. The run's model call stops when
// the client leaves; its writes, once begun, do not.
//
// Thread safety: the handlers share one copy of the services below; the file
// service takes no locks, the manager and the signal guard themselves.
#pragma once

#include <string>

#include "internal/platform/http/router.h"
#include "internal/theme/fs_service.h"

namespace nabix::bus {
class SiteChanged;
}  // namespace nabix::bus

namespace nabix::ai {
class Engine;
}  // namespace nabix::ai
namespace nabix::content {
class Service;
}  // namespace nabix::content
namespace nabix::theme {
class Manager;
}  // namespace nabix::theme
namespace nabix::copilot {
// The theme copilot; it exists only with an AI engine.
class CopilotService;
}  // namespace nabix::copilot

namespace nabix::admin {

// What the studio routes use. Referenced and pointed-to services must
// outlive the serving of the routes.
struct ThemeStudioServices {
  // The file service over the themes folder.
  const theme::ThemeFSService& files;
  theme::Manager* theme_mgr = nullptr;       // may be null: nothing is re-activated
  bus::SiteChanged* site_changed = nullptr;  // may be null: nothing is raised
  std::string jwt_secret;                    // signs preview tokens
  // The copilot; when null and `ai_eng` is set, the routes build and own
  // one over `ai_eng`, `files` and `content`. Null without either: the
  // copilot route answers that none is there.
  copilot::CopilotService* copilot = nullptr;
  ai::Engine* ai_eng = nullptr;
  // The posts a content run rewrites; null: such a run fails.
  content::Service* content = nullptr;
};

// Registers the routes above on `admin` (the "/api/admin" group).
void RegisterThemeStudioRoutes(http::Routes& admin, const ThemeStudioServices& services);

}  // namespace nabix::admin
