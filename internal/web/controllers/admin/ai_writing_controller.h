// The post editor's writing assistant: the model's text streamed back as
// server-sent events while it is generated. Namespace nabix::admin (folder
// internal/web/controllers/admin).
//
// On the "/api/admin" group (bearer and read-only guards; no role guard):
//   POST /ai/writing/stream {action, lang, context_text, custom_prompt, images}
//
// Refusals are ordinary 400 {code, message} replies, in this order: the
// engine is not enabled; the body is not a request ("Invalid request
// parameters: <reason>"); nothing to work on (context and instruction blank,
// no images). Otherwise the answer is 200 text/event-stream, its head sent
// before the model is called, then one "data: {"text":…}\n\n" event per
// chunk, at most one "data: {"error":…}\n\n" event, and always
// "data: [DONE]\n\n" last. Events are one line each (the project's JSON
// writer escapes line breaks).
//
// The model call runs on the request's cancel context, so a client that
// leaves ends the upstream request; a write that fails also ends it. The
// route runs on the request workers: it waits on the model for as long as
// the engine's time-outs allow.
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

// The system prompt and the user prompt of a request. `lang`,
// `custom_prompt` and `context_text` are trimmed; `action` counts exactly as
// sent (case and spaces included), and an unknown one gets the general task.
std::pair<std::string, std::string> BuildPrompt(const AIWritingRequest& request);

struct AIWritingServices {
  // Must outlive the serving of the route.
  ai::Engine& engine;
};

// Registers the route above on `admin`.
void RegisterAIWritingRoutes(http::Routes& admin, const AIWritingServices& services);

}  // namespace nabix::admin
