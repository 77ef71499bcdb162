// The OpenAI-compatible adapter: chat completions over HTTP for OpenAI,
// DeepSeek, a local Ollama and any service speaking the same protocol.
#include <fmt/format.h>

#include "internal/ai/engine.h"
#include "internal/ai/internal.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/text/text.h"

namespace nabix::ai {
namespace {

using Ordered = json::OrderedValue;

// Stands in for a node whose default_model is empty.
constexpr std::string_view kDefaultModel = "gpt-4o-mini";

std::string ModelOf(const models::AIConfig& node) {
  return node.default_model.empty() ? std::string(kDefaultModel) : node.default_model;
}

// `content` is either a plain string or a list of parts, as UserContent returns it; both go into
// the message unchanged.
Ordered Message(std::string_view role, Ordered content) {
  Ordered m;
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

// A chat body: the model, then the system message when `system` is not
// empty and the user message.
Ordered MessagesBody(const std::string& model, const std::string& system, Ordered user) {
  Ordered body;
  body["model"] = model;
  body["messages"] = Ordered::array();
  if (!system.empty()) body["messages"].push_back(Message("system", system));
  body["messages"].push_back(Message("user", std::move(user)));
  return body;
}

// The user content: the prompt, or with images the list of a text part and
// one image part per image with data.
Ordered UserContent(const std::string& prompt, const std::vector<models::AIImage>& images) {
  // Without images the content is a plain string, not a list with one part, which also suits
  // services that know the text form alone.
  if (images.empty()) return prompt;
  Ordered parts = Ordered::array();
  Ordered text_part;
  text_part["type"] = "text";
  text_part["text"] = prompt;
  parts.push_back(std::move(text_part));
  for (const auto& image : images) {
    // Blank images are skipped; if all of them are blank, the result is still a list, holding just
    // the text part.
    if (text::TrimSpace(image.data).empty()) continue;
    std::string mime = text::TrimSpace(image.mime_type);
    if (mime.empty()) mime = "image/png";
    Ordered part;
    part["type"] = "image_url";
    // With the MIME type empty and the data "iVBO" the URL becomes "data:image/png;base64,iVBO".
    part["image_url"]["url"] = "data:" + mime + ";base64," + image.data;
    parts.push_back(std::move(part));
  }
  return parts;
}

// Shared by the plain and the streamed call; `stream` adds only the Accept header, while the body
// must already ask for streaming itself.
Result<httpclient::Request> BuildRequest(const models::AIConfig& node, std::string body,
                                         bool stream) {
  auto request = httpclient::NewRequest("POST", EndpointForConfig(node), std::move(body));
  if (!request.ok()) return request.error();
  request->headers.push_back({"Content-Type", "application/json"});
  request->headers.push_back({"Authorization", "Bearer " + node.api_key});
  if (stream) request->headers.push_back({"Accept", "text/event-stream"});
  return request;
}

// The first choice's message content, and whether there was a choice.
bool FirstChoiceContent(const json::Value& reply, std::string& content) {
  const json::Value* choices = Member(reply, "choices");
  // False means that there was no choice at all. A choice without a message or with non-string
  // content gives true and an empty `content`, so callers can tell the two apart.
  if (choices == nullptr || !choices->is_array() || choices->empty()) return false;
  const json::Value* message = Member((*choices)[0], "message");
  content = message != nullptr ? StringMember(*message, "content") : std::string();
  return true;
}

TokenUsage UsageOf(const json::Value& reply, const std::string& model) {
  TokenUsage usage{.model = model};
  if (const json::Value* u = Member(reply, "usage")) {
    usage.prompt_tokens = IntMember(*u, "prompt_tokens");
    usage.completion_tokens = IntMember(*u, "completion_tokens");
  }
  // Summed here, not read from the reply, so the total always matches its two parts. A reply
  // without "usage" gives zeros.
  usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
  return usage;
}

}  // namespace

std::string EndpointForConfig(const models::AIConfig& node) {
  std::string base = NodeBaseURL(node.provider, node.base_url);
  // A base ending in "/v1" becomes "/v1/chat/completions"; one that already ends in the full path
  // is kept, so a node may store either form.
  if (!base.ends_with("/chat/completions")) base += "/chat/completions";
  return base;
}

// Sends one request to one model, with no loop and no step-down as in the Gemini adapter. Results
// go into `a`: a chat call sets a.text, a JSON call a.object. Failures before sending leave no
// usage row; from the exchange on, each way out records exactly one.
void Engine::OpenAICall(const ctx::Context& ctx, const models::AIConfig& node, bool json_mode,
                        Attempt& a) {
  const std::string model = ModelOf(node);
  // Chat calls carry no images.
  const std::string mode = !json_mode ? "chat" : a.images.empty() ? "json" : "multimodal_json";
  a.usage = TokenUsage{.model = model};
  // A JSON call always sends a system message, naming the format.
  std::string system = a.system_prompt;
  // OpenAI's json_object format refuses a request whose messages do not mention JSON, so the word
  // must be there. The search is case-sensitive: a prompt that says "json" still gets the
  // sentence, and an empty prompt becomes just that sentence.
  if (json_mode && system.find("JSON") == std::string::npos) {
    system += "\nYou must output valid JSON format.";
  }
  // Reference images go along in the stream's image-part form, so they
  // inform the answer; a text-only model refuses them and the pool fails
  // over.
  Ordered body = MessagesBody(model, system, UserContent(a.user_prompt, a.images));
  // 0 counts as "not set" and is left out, so the service's default applies; the stream below
  // sends the value in any case.
  if (node.temperature != 0) body["temperature"] = node.temperature;
  if (json_mode) body["response_format"]["type"] = "json_object";
  auto encoded = json::MarshalOrderedStrict(body);
  if (!encoded.ok()) {
    a.error = errors::Wrap(
        json_mode ? "failed to marshal AI JSON request: %w" : "failed to marshal AI request: %w",
        encoded.error());
    return;
  }
  // The body can be moved because there is no second attempt that would need it.
  auto request = BuildRequest(node, std::move(*encoded), false);
  if (!request.ok()) {
    a.error = errors::Wrap("failed to create http request: %w", request.error());
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  Exchange ex = Send(*CurrentClient(), ctx, *request, start);
  models::AIUsageLog rec = a.CallRow(ex, start);
  // Consumes `rec`, so each use must end the call. The row gets the short text, the caller the
  // error that names the failed step.
  auto fail = [&](std::string recorded, Error returned) {
    rec.error_msg = std::move(recorded);
    RecordInteraction(a, node.provider, model, mode, std::move(rec));
    a.error = std::move(returned);
  };
  // Without headers the request itself failed; an error after them, tested next, means that the
  // body could not be read to its end.
  if (ex.error && !ex.responded) {
    return fail(
        ex.error.message(),
        errors::Wrap(json_mode ? "AI JSON request failed: %w" : "AI request failed: %w", ex.error));
  }
  if (ex.error) {
    return fail(ex.error.message(), errors::Wrap("failed to read AI response body: %w", ex.error));
  }
  if (!IsSuccessStatus(ex.status)) {
    std::string message = fmt::format("AI API error (HTTP {}): {}", ex.status, ex.body);
    return fail(message, errors::New(message));
  }
  // JSON calls take the choices even beside an "error" object.
  auto reply = ReadReplyObject(ex.body, "AI", !json_mode, rec);
  // ReadReplyObject left its message in `rec`; it is taken out first because `fail` assigns that
  // field again.
  if (!reply.ok()) return fail(std::move(rec.error_msg), reply.error());
  std::string content;
  // Comes before the token counts are read, so the row of a reply without choices has zero tokens.
  if (!FirstChoiceContent(*reply, content)) {
    return fail("empty response choices", errors::New("empty response choices from AI provider"));
  }
  a.usage = UsageOf(*reply, model);
  rec.prompt_tokens = a.usage.prompt_tokens;
  rec.completion_tokens = a.usage.completion_tokens;
  // The tokens and the raw text go into the row before the JSON is parsed, so a reply that fails
  // to parse is still logged with both.
  rec.response_text = content;
  if (!json_mode) {
    rec.success = true;
    RecordInteraction(a, node.provider, model, mode, std::move(rec));
    // Moved last: the row has its own copy of the text.
    a.text = std::move(content);
    return;
  }
  // The cleaned text must be a JSON object; another JSON value, such as an array, fails the call
  // like broken JSON does.
  auto object = ParseObject(CleanJSONMarkdown(content));
  if (!object.ok()) {
    return fail("invalid JSON: " + object.error().message(),
                errors::Wrapf(object.error(),
                              "failed to unmarshal cleaned JSON from AI: %w (raw: {})", content));
  }
  rec.success = true;
  RecordInteraction(a, node.provider, model, mode, std::move(rec));
  a.object = std::move(*object);
}

void Engine::OpenAIStream(const ctx::Context& ctx, const models::AIConfig& node, Attempt& a) {
  const std::string model = ModelOf(node);
  a.usage = TokenUsage{.model = model};
  Ordered body = MessagesBody(model, a.system_prompt, UserContent(a.user_prompt, a.images));
  body["temperature"] = node.temperature;
  body["stream"] = true;
  // Asks for the token counts, which OpenAI sends in an extra last event with an empty "choices"
  // list.
  body["stream_options"]["include_usage"] = true;
  auto encoded = json::MarshalOrderedStrict(body);
  if (!encoded.ok()) {
    a.error = errors::Wrap("failed to marshal streaming AI request: %w", encoded.error());
    return;
  }
  auto request = BuildRequest(node, std::move(*encoded), true);
  if (!request.ok()) {
    a.error = errors::Wrap("failed to create http stream request: %w", request.error());
    return;
  }

  const auto start = std::chrono::steady_clock::now();
  LineReader lines;
  std::string error_body;
  std::string collected;
  // `chunks` counts the non-empty text pieces and serves as the completion count when the service
  // reports none.
  int64_t prompt_tokens = 0, reported_completion = 0, chunks = 0;
  Error chunk_error;
  bool done = false;
  bool finished = false;  // an event gave a finish reason
  auto on_line = EventLines("data: ", false, done, [&](const json::Value& event) {
    // Read before the choices: the event that carries the usage may have none, and the return
    // below would skip its counts.
    if (const json::Value* u = Member(event, "usage")) {
      // A later positive count replaces the earlier one, and a zero or missing count changes
      // nothing.
      if (int64_t p = IntMember(*u, "prompt_tokens"); p > 0) prompt_tokens = p;
      if (int64_t c = IntMember(*u, "completion_tokens"); c > 0) reported_completion = c;
    }
    const json::Value* choices = Member(event, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return true;
    // Noted without stopping, because the usage event follows the one with the finish reason.
    if (!StringMember((*choices)[0], "finish_reason").empty()) finished = true;
    const json::Value* delta = Member((*choices)[0], "delta");
    const std::string content = delta != nullptr ? StringMember(*delta, "content") : "";
    if (content.empty()) return true;
    // Collected and counted before the callback runs, so a piece whose delivery fails is still
    // part of the logged text.
    collected += content;
    ++chunks;
    if (a.on_chunk) chunk_error = a.on_chunk(content);
    return !chunk_error;
  });
  Exchange ex = Send(*CurrentClient(), ctx, *request, start, EventBody(lines, on_line, error_body));
  // Built on demand from the counters. With 42 pieces and no reported usage it gives 0 prompt, 42
  // completion and 42 total tokens; a reported completion of 57 would replace the 42.
  auto usage_so_far = [&] {
    TokenUsage u{.prompt_tokens = prompt_tokens,
                 .completion_tokens = reported_completion > 0 ? reported_completion : chunks,
                 .model = model};
    u.total_tokens = u.prompt_tokens + u.completion_tokens;
    return u;
  };
  // `with_progress` is false when no 2xx body was read: the row then shows zero tokens and an
  // empty text.
  auto record = [&](bool success, std::string error_msg, bool with_progress) {
    TokenUsage u = with_progress ? usage_so_far() : TokenUsage{};
    RecordInteraction(a, node.provider, model, "stream",
                      {.image_count = static_cast<int64_t>(a.images.size()),
                       .prompt_tokens = u.prompt_tokens,
                       .completion_tokens = u.completion_tokens,
                       .duration_ms = MillisSince(start),
                       .success = success,
                       .error_msg = std::move(error_msg),
                       .system_prompt = a.system_prompt,
                       .user_prompt = a.user_prompt,
                       .response_text = with_progress ? collected : std::string()});
  };
  // On this path and the HTTP error below, a.usage stays as set at the start: the model with zero
  // tokens.
  if (ex.error && !ex.responded) {
    record(false, ex.error.message(), false);
    a.error = errors::Wrap("AI stream request failed: %w", ex.error);
    return;
  }
  if (!IsSuccessStatus(ex.status)) {
    std::string message = fmt::format("AI stream error (HTTP {}): {}", ex.status, error_body);
    record(false, message, false);
    a.error = errors::New(std::move(message));
    return;
  }
  a.text = collected;
  // Comes before the transport check, so a stream ended by the callback returns the callback's
  // error as it is.
  if (chunk_error) {
    record(false, chunk_error.message(), true);
    a.usage = usage_so_far();
    a.error = chunk_error;
    return;
  }
  // An error after "[DONE]" is ignored, since the whole answer is there; a finish reason alone
  // does not have that effect.
  if (ex.error && !done) {
    record(false, ex.error.message(), true);
    a.usage = usage_so_far();
    a.error = errors::Wrap("error reading SSE stream: %w", ex.error);
    return;
  }
  if (!done && !finished) {
    // A clean close cut the answer short: what came is not the answer.
    Error err = errors::New(std::string(kStreamCutShort));
    record(false, err.message(), true);
    a.usage = usage_so_far();
    a.error = errors::Wrap("error reading SSE stream: %w", err);
    return;
  }
  record(true, "", true);
  a.usage = usage_so_far();
}

}  // namespace nabix::ai
