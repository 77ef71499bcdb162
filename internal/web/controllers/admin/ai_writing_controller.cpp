/*
 * Turns an editor's request into a system prompt and a user prompt and relays the model's text to
 * the client chunk by chunk. Everything that can refuse a request runs first, because once the
 * event stream is open the status stays 200 and a failure can only be told as an event. The body
 * is read into a request, the prompts are built from it, and the engine then calls back for each
 * piece of text, which is written and flushed at once. No state is kept between requests; only the
 * engine is shared.
 */
#include "internal/web/controllers/admin/ai_writing_controller.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/ai/engine.h"
#include "internal/platform/http/bind.h"
#include "internal/platform/http/context.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/web/reply.h"

namespace nabix::admin {
namespace {

namespace reply = web::reply;

constexpr std::string_view kCallerTag = "core:writing";

constexpr std::string_view kDisabledMessage =
    "AI service is disabled or API Key is not configured. Please enable it in Admin Settings "
    "first.";
constexpr std::string_view kNothingToDoMessage =
    "Please provide custom_prompt, context_text, or reference images";

constexpr std::string_view kPreambleRole =
    "You are an elite AI writing assistant and professional editor.\n";
constexpr std::string_view kRules =
    "CRITICAL RULES:\n"
    "1. Output ONLY the generated or revised text itself.\n"
    "2. NEVER include introductory filler, greetings, confirmations, conversational remarks or "
    "metadata (such as \"好的，这是为您生成的内容：\", \"Sure, here is the text:\" or \"Here's "
    "the revised version:\"), and never wrap the output in markdown code fences.\n"
    "3. Keep a high stylistic, grammatical and rhetorical quality, and use structured markdown "
    "(headings, bullet points, quotes) where it suits the content.\n"
    "4. Strictly follow the user's specific writing requirements and topic guidance.";

constexpr std::string_view kGeneralTask =
    "Generate high-quality content strictly following the user's instructions and context.";

// One row of the task table: `action` is compared with the request's action, and `task` is the
// sentence put after "Task: " in the system prompt.
struct ActionTask {
  std::string_view action;
  std::string_view task;
};
// "custom" has no row because its task carries the user's own instruction; TaskOf answers it
// before the table is searched, so a row added under that name would never be reached.
constexpr ActionTask kActionTasks[] = {
    {"expand",
     "Expand and elaborate on the text, adding vivid details, supportive arguments, and depth "
     "based on the user's requirements."},
    {"polish",
     "Polish and refine the text, improving clarity, flow, and elegance according to the user's "
     "requirements while preserving core meaning."},
    {"article",
     "Write a comprehensive, professional, well-structured section or article based on the "
     "user's prompt and topic."},
    {"continue",
     "Continue writing seamlessly, picking up directly from the context while strictly "
     "incorporating the user's specific writing requirements."},
    {"summarize",
     "Summarize the key points of the text concisely and accurately, highlighting the core "
     "takeaways requested by the user."},
    {"rewrite_all",
     "Rewrite the entire article from start to finish based on the provided context and the "
     "user's specific requirements, delivering a complete, well-organized, comprehensive "
     "full-length article."},
};

// For "custom" with the instruction "make it shorter" the task ends in "carefully: make it
// shorter", so the instruction stands in the system prompt as well as in the user prompt. An empty
// action matches no row and gets the general task.
std::string TaskOf(const std::string& action, const std::string& instruction) {
  if (action == "custom") {
    if (instruction.empty()) return "Follow the user's specific instruction carefully.";
    return "Follow the user's specific instruction carefully: " + instruction;
  }
  for (const ActionTask& entry : kActionTasks) {
    if (entry.action == action) return std::string(entry.task);
  }
  return std::string(kGeneralTask);
}

// The body as a request; the reader's error text when it is not one.
Result<AIWritingRequest> ReadRequest(http::Context& ctx) {
  auto body = ctx.bind_json();
  if (!body.ok()) return body.error();
  AIWritingRequest request;
  http::JsonFields fields(*body);
  fields.get("action", request.action)
      .get("lang", request.lang)
      .get("context_text", request.context_text)
      .get("custom_prompt", request.custom_prompt);
  // One check covers the four chained reads above.
  if (Error err = fields.error()) return err;
  // Images are optional: without the member the list stays empty, while a list that does not parse
  // refuses the whole request.
  if (const nlohmann::json* images = fields.find("images")) {
    auto parsed = models::ParseAIImages(*images);
    if (!parsed.ok()) return parsed.error();
    request.images = std::move(*parsed);
  }
  return request;
}

// The empty line ends the event: {"text":"Hi"} goes out as `data: {"text":"Hi"}` followed by a
// blank line.
std::string Event(const nlohmann::json& payload) {
  return "data: " + json::Marshal(payload) + "\n\n";
}

void StreamHandler(ai::Engine& engine, http::Context& ctx) {
  if (!engine.IsEnabled()) return reply::Message(ctx, 400, kDisabledMessage);
  auto request = ReadRequest(ctx);
  if (!request.ok()) {
    return reply::Message(ctx, 400, "Invalid request parameters: " + request.error().message());
  }
  // Trims as BuildPrompt does, so text that passes here also yields a section of the user prompt.
  // Images alone are enough.
  if (text::TrimSpace(request->context_text).empty() &&
      text::TrimSpace(request->custom_prompt).empty() && request->images.empty()) {
    return reply::Message(ctx, 400, kNothingToDoMessage);
  }
  const auto [system_prompt, user_prompt] = BuildPrompt(*request);

  // Status and headers have to be set before the stream opens, since the head is sent then.
  ctx.set_status(200);
  ctx.set_header("Content-Type", "text/event-stream");
  ctx.set_header("Cache-Control", "no-cache");
  ctx.set_header("Connection", "keep-alive");
  // Asks a proxy such as nginx not to buffer the reply, which would hold the chunks back.
  ctx.set_header("X-Accel-Buffering", "no");
  // The editor sees the stream open before the model answers.
  if (ctx.stream() || !ctx.flush()) return;

  ai::StreamOutcome outcome = engine.StreamMultimodalChatWithUsage(
      ctx.cancel_context(), kCallerTag, system_prompt, user_prompt, request->images,
      [&ctx](std::string_view chunk) -> Error {
        if (!ctx.write_chunk(Event({{"text", chunk}}))) return http::ErrClientGone;
        if (!ctx.flush()) return http::ErrClientGone;
        return Error();
      });
  // Text already sent stays with the client, so the error follows it as an event of its own. The
  // results of these last writes are ignored, as nothing remains to be stopped.
  if (outcome.error) {
    ctx.write_chunk(Event({{"error", outcome.error.message()}}));
    ctx.flush();
  }
  ctx.write_chunk("data: [DONE]\n\n");
  ctx.flush();
}

}  // namespace

std::pair<std::string, std::string> BuildPrompt(const AIWritingRequest& request) {
  std::string lang = text::TrimSpace(request.lang);
  // A blank language gives the line "Target Language: zh-CN."
  if (lang.empty()) lang = "zh-CN";
  const std::string instruction = text::TrimSpace(request.custom_prompt);
  const std::string context = text::TrimSpace(request.context_text);

  std::string system_prompt(kPreambleRole);
  system_prompt += "Target Language: " + lang + ".\n\n";
  system_prompt += kRules;
  system_prompt += "\n\nTask: " + TaskOf(request.action, instruction);

  std::string user_prompt;
  if (!instruction.empty()) user_prompt += "【用户具体写作需求 / 指令】:\n" + instruction + "\n\n";
  if (!context.empty()) user_prompt += "【现有文章上下文 / 参考内容】:\n" + context + "\n\n";
  if (!instruction.empty() && !context.empty()) {
    user_prompt += "请结合上述上下文，严格遵循用户的具体写作需求进行创作输出：";
  } else if (!instruction.empty()) {
    user_prompt += "请严格按照用户的上述写作需求进行创作输出：";
  } else {
    // Reached when there is no instruction; the action is inserted as sent, so "polish" gives
    // "进行polish创作输出：".
    user_prompt += "请根据上述上下文进行" + request.action + "创作输出：";
  }
  return {std::move(system_prompt), std::move(user_prompt)};
}

void RegisterAIWritingRoutes(http::Routes& admin, const AIWritingServices& services) {
  // The handler outlives this call, so it keeps a pointer to the engine and not a reference to
  // `services`, which may be a temporary.
  ai::Engine* engine = &services.engine;
  admin.post("/ai/writing/stream", [engine](http::Context& ctx) { StreamHandler(*engine, ctx); });
}

}  // namespace nabix::admin
