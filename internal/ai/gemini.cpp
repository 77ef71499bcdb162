// The Gemini adapter: generateContent and streamGenerateContent with the
// node's key in "X-goog-api-key", the fallback chain of the known models
// (3.8/3.6-flash -> 3.1-flash-lite -> 3.5-flash-lite) and their cooldowns.
// Only the attempt that ends a call is recorded.
#include <fmt/format.h>

#include "internal/ai/engine.h"
#include "internal/ai/internal.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/text/text.h"

namespace nabix::ai {
namespace {

using namespace std::chrono_literals;
using Ordered = json::OrderedValue;

constexpr std::string_view kProvider = "gemini";
// Given to the stream's LineReader: 64 * 1024 = 65536 bytes, so a line that never ends cannot make
// the pending buffer grow without bound.
constexpr size_t kMaxStreamLine = 64 * 1024;
// Counts requests, not fallbacks: the first model gets one request and at most two more follow.
// That is enough to walk from a flash model to the lite one and on to "gemini-3.5-flash-lite".
constexpr int kMaxAttempts = 3;

// IsFlash and IsLite compare the whole name, so a model outside these three,
// "gemini-3.5-flash-lite" included, has no next step and its first failure ends the call.
bool IsFlash(const std::string& m) { return m == "gemini-3.8-flash" || m == "gemini-3.6-flash"; }
bool IsLite(const std::string& m) { return m == "gemini-3.1-flash-lite"; }

// The model after `model` in the fallback chain; only for a flash or the
// lite model.
std::string NextModel(const Engine& engine, const std::string& model) {
  return IsFlash(model) ? engine.GetEffectiveModel(std::string(kGeminiDefaultModel))
                        : engine.GetEffectiveModel("gemini-3.5-flash-lite");
}

// An empty text gives the empty object {}, not a part with "text": "". Starting from
// Ordered::object() keeps it an object even when no member is added.
Ordered TextPart(const std::string& text) {
  Ordered part = Ordered::object();
  if (!text.empty()) part["text"] = text;
  return part;
}

Ordered ImagePart(const std::string& mime, const std::string& data) {
  Ordered part;
  part["inline_data"]["mime_type"] = mime;
  part["inline_data"]["data"] = data;
  return part;
}

// Non-streaming form: images first, a data URL cut to its bare base64, the
// MIME type as given; then the text.
Ordered CallParts(const std::string& prompt, const std::vector<models::AIImage>& images) {
  Ordered parts = Ordered::array();
  for (const auto& image : images) {
    std::string data = text::TrimSpace(image.data);
    // A data URL such as "data:image/png;base64,iVBO" becomes "iVBO". Bare base64 has no comma in
    // its alphabet, so it passes through whole.
    if (size_t comma = data.find(','); comma != std::string::npos) {
      data = text::TrimSpace(std::string_view(data).substr(comma + 1));
    }
    // Tested after the cut, so a data URL with nothing behind its comma is dropped as well and no
    // image part goes out without data.
    if (data.empty()) continue;
    parts.push_back(ImagePart(image.mime_type.empty() ? "image/png" : image.mime_type, data));
  }
  parts.push_back(TextPart(prompt));
  return parts;
}

// Streaming form: the text first, then the images with their data as given
// and the MIME type trimmed.
Ordered StreamParts(const std::string& prompt, const std::vector<models::AIImage>& images) {
  Ordered parts = Ordered::array();
  parts.push_back(TextPart(prompt));
  for (const auto& image : images) {
    // Trimming serves this test alone; the untrimmed data is what gets sent.
    if (text::TrimSpace(image.data).empty()) continue;
    std::string mime = text::TrimSpace(image.mime_type);
    parts.push_back(ImagePart(mime.empty() ? "image/png" : mime, image.data));
  }
  return parts;
}

// Builds one user turn from `parts`, which the caller has already put in order. The model is not
// part of the body but of the URL, which is what lets a retry on another model reuse the encoded
// body.
Ordered RequestBody(const std::string& system_prompt, Ordered parts, double temperature,
                    bool json_mode) {
  Ordered body;
  Ordered content;
  content["role"] = "user";
  content["parts"] = std::move(parts);
  body["contents"] = Ordered::array({std::move(content)});
  // Without a system prompt the member is left out altogether, so no empty instruction is sent.
  if (!system_prompt.empty()) {
    body["systemInstruction"]["parts"] = Ordered::array({TextPart(system_prompt)});
  }
  Ordered generation = Ordered::object();
  // 0 stands for "not set": the member is omitted and the service applies its own default. A node
  // therefore cannot ask for a temperature of exactly 0 through this adapter.
  if (temperature != 0) generation["temperature"] = temperature;
  if (json_mode) generation["responseMimeType"] = "application/json";
  // Present even when neither setting applies; it is then the empty object.
  body["generationConfig"] = std::move(generation);
  return body;
}

// A node without a base URL is a Gemini one by its provider "gemini", whose
// default is Gemini's.
std::string BaseOf(const models::AIConfig& node) {
  return NodeBaseURL(node.provider, node.base_url);
}

// The key goes into a header, so the URL holds just the base, the model and the method. Errors of
// NewRequest are passed on for the caller to wrap.
Result<httpclient::Request> BuildRequest(const std::string& url, const models::AIConfig& node,
                                         std::string body) {
  auto request = httpclient::NewRequest("POST", url, std::move(body));
  if (!request.ok()) return request.error();
  request->headers.push_back({"Content-Type", "application/json"});
  request->headers.push_back({"X-goog-api-key", node.api_key});
  return request;
}

// Whether the first candidate of a reply says why the answer ended.
bool HasFinishReason(const json::Value& reply) {
  const json::Value* candidates = Member(reply, "candidates");
  // The tests run from left to right and guard the [0] below: the member exists, is an array, and
  // has an element.
  if (candidates == nullptr || !candidates->is_array() || candidates->empty()) return false;
  return !StringMember((*candidates)[0], "finishReason").empty();
}

// The parts of the first candidate.
const json::Value* FirstParts(const json::Value& reply) {
  // The result points into `reply` and is valid only as long as that value lives. Null means a
  // level is missing or has the wrong type; an empty parts array is returned as it is, so a caller
  // that needs a part must test for that too.
  const json::Value* candidates = Member(reply, "candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->empty()) return nullptr;
  const json::Value* content = Member((*candidates)[0], "content");
  if (content == nullptr) return nullptr;
  const json::Value* parts = Member(*content, "parts");
  return parts != nullptr && parts->is_array() ? parts : nullptr;
}

// After an answer with `status`: a 429 cools `model`; a 429 or 503 before
// the last attempt moves a flash or the lite model down the chain (true:
// try again with `model`).
bool StepDownAfterStatus(Engine& engine, int status, bool last, std::string& model) {
  // Placed before the early return, so a 429 cools the model even on the last attempt and even
  // when the model has no next step. A 503 moves down without a cooldown.
  if (status == 429) engine.MarkModelCooldown(model, 30min);
  // When this returns false, `model` is unchanged, so the caller's usage row still names the model
  // that answered.
  if (last || (status != 429 && status != 503) || !(IsFlash(model) || IsLite(model))) return false;
  model = NextModel(engine, model);
  return true;
}

}  // namespace

// Everything the call produces goes into `a`: text, object and usage, or error. Each pass of the
// loop sends one request and either steps down to another model or ends the call. Failures before
// sending (encoding, building the request) set a.error without a usage row; from the exchange on,
// an ending call writes one row, through `fail` or on success.
void Engine::GeminiCall(const ctx::Context& ctx, const models::AIConfig& node, bool json_mode,
                        Attempt& a) {
  // Images decide first: with any image the mode is "multimodal_json", whatever json_mode says.
  const std::string mode = !a.images.empty() ? "multimodal_json" : json_mode ? "json" : "chat";
  std::string model = GetEffectiveModel(node.default_model);
  if (model.empty()) model = kGeminiDefaultModel;
  // Encoded once, before the loop. Each attempt copies it into its request, so it must not be
  // moved from there.
  auto encoded = json::MarshalOrderedStrict(RequestBody(
      a.system_prompt, CallParts(a.user_prompt, a.images), node.temperature, json_mode));
  if (!encoded.ok()) {
    a.error = errors::Wrap("failed to marshal Gemini request: %w", encoded.error());
    return;
  }
  // No condition is needed: the two `continue` paths both refuse when `last` is set, so the third
  // pass always returns.
  for (int attempt = 1;; ++attempt) {
    // Reset on each pass, so a failed call reports the model tried last with zero tokens.
    a.usage = TokenUsage{.model = model};
    auto request = BuildRequest(fmt::format("{}/models/{}:generateContent", BaseOf(node), model),
                                node, *encoded);
    if (!request.ok()) {
      a.error = errors::Wrap("failed to create http request: %w", request.error());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    Exchange ex = Send(*CurrentClient(), ctx, *request, start);
    const bool last = attempt >= kMaxAttempts;
    models::AIUsageLog rec = a.CallRow(ex, start);
    // Moves `rec` away, so it may run once per attempt and each use returns at once. `recorded`
    // goes to the usage row and `returned` to the caller; the two texts often differ, the second
    // naming the step that failed.
    auto fail = [&](std::string recorded, Error returned) {
      rec.error_msg = std::move(recorded);
      RecordInteraction(a, kProvider, model, mode, std::move(rec));
      a.error = std::move(returned);
    };
    // No headers came, so the model gave no answer and another one may be tried. An error after
    // the headers falls to the next test, which ends the call without a retry.
    if (ex.error && !ex.responded) {
      // A caller that gave up gets no retry on another model.
      if (!last && !ctx.Done() && (IsFlash(model) || IsLite(model))) {
        // A transport failure cools a flash model for 10 minutes, against 30 for a 429. The lite
        // model moves on without a cooldown. The mark must come before `model` is overwritten, or
        // the wrong model would be cooled.
        if (IsFlash(model)) MarkModelCooldown(model, 10min);
        model = NextModel(*this, model);
        continue;
      }
      return fail(ex.error.message(), errors::Wrap("Gemini request failed: %w", ex.error));
    }
    if (ex.error) {
      return fail(ex.error.message(),
                  errors::Wrap("failed to read Gemini response body: %w", ex.error));
    }
    if (IsSuccessStatus(ex.status)) {
      auto reply = ReadReplyObject(ex.body, "Gemini", true, rec);
      // ReadReplyObject has already put its message into `rec`; it is moved out here because
      // `fail` writes that same field.
      if (!reply.ok()) return fail(std::move(rec.error_msg), reply.error());
      const json::Value* parts = FirstParts(*reply);
      if (parts == nullptr || parts->empty()) {
        return fail("empty candidate parts", errors::New("empty response parts from Gemini"));
      }
      const std::string text = StringMember((*parts)[0], "text");
      if (const json::Value* meta = Member(*reply, "usageMetadata")) {
        a.usage.prompt_tokens = IntMember(*meta, "promptTokenCount");
        // Thinking tokens count as completion. With promptTokenCount 120, candidatesTokenCount 30
        // and thoughtsTokenCount 50 the completion is 80 and the total 200. Missing counts read as
        // 0.
        a.usage.completion_tokens =
            IntMember(*meta, "candidatesTokenCount") + IntMember(*meta, "thoughtsTokenCount");
      }
      a.usage.total_tokens = a.usage.prompt_tokens + a.usage.completion_tokens;
      rec.prompt_tokens = a.usage.prompt_tokens;
      rec.completion_tokens = a.usage.completion_tokens;
      rec.response_text = text;
      // Set for JSON calls too, so a text that fails to parse below is still in a.text.
      a.text = text;
      if (json_mode) {
        // The answer is the object; a text that holds none fails the call,
        // and its row says so (with the tokens spent and the raw text).
        auto object = ParseObject(CleanJSONMarkdown(text));
        if (!object.ok()) {
          return fail("invalid JSON: " + object.error().message(),
                      errors::Wrapf(object.error(),
                                    "failed to unmarshal JSON from Gemini: %w (raw: {})", text));
        }
        a.object = std::move(*object);
      }
      rec.success = true;
      RecordInteraction(a, kProvider, model, mode, std::move(rec));
      return;
    }
    // A true result has already replaced `model`; the next pass builds its URL from the new name.
    if (StepDownAfterStatus(*this, ex.status, last, model)) continue;
    std::string message = fmt::format("Gemini API error (HTTP {}): {}", ex.status, ex.body);
    return fail(message, errors::New(message));
  }
}

// Runs like GeminiCall, but the answer arrives during Send: each body piece passes through `lines`
// and `on_line`, which forwards text to a.on_chunk and gathers output, tokens and end marks. The
// checks after Send then decide how the stream ended, and their order matters. On a failure after
// a 2xx status, a.text and a.usage keep what had arrived.
void Engine::GeminiStream(const ctx::Context& ctx, const models::AIConfig& node, Attempt& a) {
  std::string model = GetEffectiveModel(node.default_model);
  if (model.empty()) model = kGeminiDefaultModel;
  auto encoded = json::MarshalOrderedStrict(
      RequestBody(a.system_prompt, StreamParts(a.user_prompt, a.images), node.temperature, false));
  if (!encoded.ok()) {
    a.error = errors::Wrap("failed to marshal Gemini request: %w", encoded.error());
    return;
  }
  for (int attempt = 1;; ++attempt) {
    a.usage = TokenUsage{.model = model};
    auto request =
        BuildRequest(fmt::format("{}/models/{}:streamGenerateContent?alt=sse", BaseOf(node), model),
                     node, *encoded);
    if (!request.ok()) {
      a.error = errors::Wrap("failed to create http request: %w", request.error());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool last = attempt >= kMaxAttempts;
    // This state is declared inside the loop so that each attempt starts empty. The lambdas below
    // hold references to it and must not outlive the pass.
    LineReader lines(kMaxStreamLine);
    std::string error_body;
    std::string output;
    int64_t prompt_tokens = 0, completion_tokens = 0;
    Error chunk_error;
    bool done = false;
    bool finished = false;  // an event gave a finish reason
    auto on_line = EventLines("data:", true, done, [&](const json::Value& event) {
      // Reading goes on after a finish reason, so the text and token counts of this and later
      // events are still taken.
      if (HasFinishReason(event)) finished = true;
      if (const json::Value* meta = Member(event, "usageMetadata")) {
        const int64_t candidates = IntMember(*meta, "candidatesTokenCount");
        const int64_t thoughts = IntMember(*meta, "thoughtsTokenCount");
        // Counts replace earlier ones instead of adding up: events with 10 and then 25 candidate
        // tokens plus 5 thinking tokens give 30, not 40. An event without positive counts leaves
        // the earlier ones in place.
        if (candidates > 0 || thoughts > 0) completion_tokens = candidates + thoughts;
        if (int64_t p = IntMember(*meta, "promptTokenCount"); p > 0) prompt_tokens = p;
      }
      const json::Value* parts = FirstParts(event);
      if (parts == nullptr) return true;
      for (const auto& part : *parts) {
        const std::string piece = StringMember(part, "text");
        if (piece.empty()) continue;
        // Appended before delivery, so `output` also holds the piece whose callback failed.
        output += piece;
        if (a.on_chunk) chunk_error = a.on_chunk(piece);
        // False stops the stream; the error itself is kept outside the lambda for the checks after
        // Send.
        if (chunk_error) return false;
      }
      return true;
    });
    Exchange ex =
        Send(*CurrentClient(), ctx, *request, start, EventBody(lines, on_line, error_body));
    // `with_progress` is false while no 2xx body was read; the row then has zero tokens and no
    // text.
    auto record = [&](bool success, std::string error_msg, bool with_progress) {
      RecordInteraction(a, kProvider, model, "stream",
                        {.image_count = static_cast<int64_t>(a.images.size()),
                         .prompt_tokens = with_progress ? prompt_tokens : 0,
                         .completion_tokens = with_progress ? completion_tokens : 0,
                         .duration_ms = MillisSince(start),
                         .success = success,
                         .error_msg = std::move(error_msg),
                         .system_prompt = a.system_prompt,
                         .user_prompt = a.user_prompt,
                         .response_text = with_progress ? output : std::string()});
    };
    auto set_usage = [&] {
      a.usage = TokenUsage{.prompt_tokens = prompt_tokens,
                           .completion_tokens = completion_tokens,
                           .total_tokens = prompt_tokens + completion_tokens,
                           .model = model};
    };
    // Both step-downs happen before any 2xx body is read, so a caller never receives pieces from
    // two models in one stream.
    if (ex.error && !ex.responded) {
      // Only a flash model steps down here: a stream on the lite model fails.
      if (!last && !ctx.Done() && IsFlash(model)) {
        MarkModelCooldown(model, 10min);
        model = NextModel(*this, model);
        continue;
      }
      record(false, ex.error.message(), false);
      a.error = errors::Wrap("Gemini stream request failed: %w", ex.error);
      return;
    }
    if (!IsSuccessStatus(ex.status)) {
      // By status the lite model does step down, unlike on the transport failure above.
      if (StepDownAfterStatus(*this, ex.status, last, model)) continue;
      std::string message = fmt::format("Gemini Stream error (HTTP {}): {}", ex.status, error_body);
      record(false, message, false);
      a.error = errors::New(std::move(message));
      return;
    }
    // A last line without a line break still counts.
    if (!ex.error && !done && !chunk_error && !lines.too_long() && !lines.rest().empty()) {
      // The tail is, for example, a final "data: {...}" without LF. It must run before the results
      // are copied to `a`, since it can still add text, tokens, an end mark or a callback error.
      const std::string tail = lines.rest();
      on_line(tail);
    }
    a.text = output;
    set_usage();
    // Tested ahead of the transport error, so a stream stopped by the callback reports the
    // callback's own error, unwrapped.
    if (chunk_error) {
      record(false, chunk_error.message(), true);
      a.error = chunk_error;
      return;
    }
    if (lines.too_long()) {
      Error err = errors::Errorf("stream line longer than {} bytes", kMaxStreamLine - 1);
      record(false, err.message(), true);
      a.error = errors::Wrap("reading stream failed: %w", err);
      return;
    }
    // After "[DONE]" the answer is complete, so a late transport error is ignored. A finish reason
    // alone does not excuse one.
    if (ex.error && !done) {
      record(false, ex.error.message(), true);
      a.error = errors::Wrap("reading stream failed: %w", ex.error);
      return;
    }
    if (!done && !finished) {
      // A clean close cut the answer short: what came is not the answer.
      Error err = errors::New(std::string(kStreamCutShort));
      record(false, err.message(), true);
      a.error = errors::Wrap("reading stream failed: %w", err);
      return;
    }
    record(true, "", true);
    return;
  }
}

}  // namespace nabix::ai
