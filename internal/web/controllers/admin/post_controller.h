// The post routes of the administration API (posts and pages): each handler
// decodes its request, calls the content service (internal/content) and
// answers through reply.h. Namespace nabix::admin (folder
// internal/web/controllers/admin).
//
// On the "/api/admin" group (bearer and read-only guards):
//   GET /posts, GET /posts/summary      paged lists ({"total","page",
//                                       "page_size","items"})
//   POST /posts, GET|PUT|DELETE /posts/{id:uint}
//   GET|POST /posts/{id:uint}/revisions revision list, snapshot
//   POST /posts/{id:uint}/revisions/{rev_id:uint}/rollback
//   POST /posts/{id:uint}/translate     a draft in {"target_lang"}: machine-
//                                       translated when the AI engine is
//                                       enabled, else a marked copy
//                                       (content::Service::CreateTranslation)
//   POST /posts/preview-html            only when the theme routes do not
//                                       answer it: the HTML as sent
//
// Failures answer {"code":<status>,"message":…} with "error" holding the
// cause where the operation names one. A lookup answers "Post not found"
// (or "Revision not found") only when the record is missing; a lookup that
// fails otherwise answers 500 with the operation's failure message and
// logs one line.
//
// Thread safety: handlers run on request threads at once; the controller
// holds only what it was built with.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ai/translator.h"
#include "internal/content/service.h"
#include "internal/platform/context/context.h"
#include "internal/platform/http/router.h"

namespace nabix::admin {

// The machine translation of the translate route: the request's cancel
// context, the source and the target language as sent.
using TranslateFunc = std::function<Result<ai::TranslationResult>(
    const ctx::Context& cancel, const content::TranslationSource& source,
    const std::string& target_lang)>;

struct PostServices {
  // The one content service; must outlive the serving of the routes.
  content::Service& content;
  // True when the theme routes answer POST /posts/preview-html (with a
  // theme manager); then this controller leaves it out.
  bool theme_answers_preview = false;
  // The AI engine; null, or not IsEnabled() at the time of a request:
  // translations are marked copies. Must outlive the serving of the routes.
  ai::Engine* ai = nullptr;
  // Replaces ai::Translator{ai}.TranslatePostContent on the AI path; for
  // tests. Empty in the server.
  TranslateFunc translate;
};

// Registers the routes above on `admin` (the "/api/admin" group).
void RegisterPostRoutes(http::Routes& admin, const PostServices& services);

// The exact text of the member `key` of the JSON object `body` (the last
// one when the key is given twice, keys compared after decoding their
// escapes); nullopt when `body` is not an object or has no such member.
// For storing content_json byte for byte as sent: call it only on a body
// that parsed.
std::optional<std::string_view> RawJSONMember(std::string_view body, std::string_view key);

}  // namespace nabix::admin
