// Pieces shared by the engine's source files and their tests; not part of
// the package's API. Includes the full JSON header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/engine.h"
#include "internal/models/models.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/json/json.h"

namespace nabix::ai {

inline constexpr std::string_view kDisabledMessage =
    "AI service is disabled or API key is not configured";
// Gemini nodes are recognised by this domain in their base URL.
inline constexpr std::string_view kGoogleAPIDomain = "googleapis.com";
inline constexpr std::string_view kGeminiDefaultModel = "gemini-3.1-flash-lite";
// A provider stream closed cleanly before its end marker ("[DONE]", or a
// finish reason where the service gives one).
inline constexpr std::string_view kStreamCutShort =
    "the stream closed before the answer was complete (no [DONE] and no finish reason)";
// Texts of a usage row longer than this are cut.
inline constexpr size_t kMaxLoggedText = 32768;

struct Exchange;

// One model call on its way through the engine: what the caller gave, and
// what the attempt that ends it produced.
struct Engine::Attempt {
  std::string caller;
  std::string system_prompt;
  std::string user_prompt;
  std::vector<models::AIImage> images;
  ChunkFunc on_chunk;  // streams only
  std::string secret;  // the key or token in use, masked in errors and rows

  std::string text;    // chat: the answer; stream: what was delivered
  json::Value object;  // JSON calls: the answer
  TokenUsage usage;
  Error error;

  // The usage row of a call that reads its answer whole: the images and
  // prompts, timed from `start` until the answer's headers arrived or, when
  // none did, until now.
  models::AIUsageLog CallRow(const Exchange& ex, std::chrono::steady_clock::time_point start) const;

  void ClearOutcome() {
    text.clear();
    object = json::Value();
    usage = TokenUsage{};
    error = Error();
  }
};

// `text` with every occurrence of `secret` replaced by "****" (secrets
// shorter than 4 bytes are left alone: they would mask ordinary text).
std::string MaskSecret(std::string text, std::string_view secret);
// `err` with `secret` masked in its message; the same error when it does
// not hold the secret.
Error MaskSecret(const Error& err, std::string_view secret);

// `text` with every trailing "/" removed.
std::string TrimTrailingSlashes(std::string_view text);

// The URL an OpenAI-compatible node's requests are posted to.
std::string EndpointForConfig(const models::AIConfig& node);

// `text` cut to `limit` bytes plus "\n...[truncated]" when longer; the cut
// backs off to the start of a UTF-8 character it would split.
std::string TruncateForLog(std::string_view text, size_t limit = kMaxLoggedText);

// A 2xx status.
inline bool IsSuccessStatus(int status) { return status >= 200 && status < 300; }

// Milliseconds on the steady clock since `start`.
int64_t MillisSince(std::chrono::steady_clock::time_point start);

// `text` parsed as a JSON object; the error says why not, without the
// "invalid JSON: " prefix of json::Parse.
Result<json::Value> ParseObject(std::string_view text);

// Reads a body as lines ending at LF, across the pieces it arrives in.
class LineReader {
 public:
  // `max_line`: a longer line fails the reader (too_long()); 0: no limit.
  explicit LineReader(size_t max_line = 0) : max_line_(max_line) {}

  // Hands each complete line (without its LF) to `on_line`; false when
  // `on_line` returned false or a line was too long.
  bool Feed(std::string_view data, const std::function<bool(std::string_view line)>& on_line);
  // What came after the last LF.
  const std::string& rest() const { return pending_; }
  bool too_long() const { return too_long_; }

 private:
  size_t max_line_;
  std::string pending_;
  bool too_long_ = false;
};

// The line function of a server-sent event stream, for LineReader::Feed.
// Each line is trimmed; one not starting with `prefix` is skipped (blank
// lines and ":" comments with it). The payload after the prefix (trimmed
// when `trim_payload`) sets `done` and stops the stream when "[DONE]", goes
// to `on_event` when it is a JSON object (false stops), and is skipped
// otherwise. `done` must outlive the function.
std::function<bool(std::string_view line)> EventLines(
    std::string_view prefix, bool trim_payload, bool& done,
    std::function<bool(const json::Value& event)> on_event);

// One HTTP exchange of an adapter.
struct Exchange {
  bool responded = false;  // the final status and headers arrived
  int status = 0;
  std::string body;       // the body, when no data function was given
  int64_t header_ms = 0;  // from `start` until the headers arrived
  Error error;            // the client's error: transport, or reading the body
};
// Sends `request`; body pieces go to `on_data` when given (it may read
// `exchange.status`, already set), else into `body`.
Exchange Send(const httpclient::Client& client, const ctx::Context& ctx,
              const httpclient::Request& request, std::chrono::steady_clock::time_point start,
              const std::function<bool(Exchange& exchange, std::string_view piece)>& on_data = {});

// The data function of a provider stream: the body of a 2xx answer goes
// line by line through `lines` to `on_line`, any other into `error_body`.
// `lines` and `error_body` must outlive the exchange.
std::function<bool(Exchange& exchange, std::string_view piece)> EventBody(
    LineReader& lines, std::function<bool(std::string_view line)> on_line, std::string& error_body);

// A 2xx reply body read as an object, for the usage row `record` and the
// caller. Fails, with `record.error_msg` set, when it is not an object
// (`record.response_text` then keeps the body: "failed to parse <service>
// response: …") or, with `error_member`, when its "error" object has a
// non-empty "message" (that message).
Result<json::Value> ReadReplyObject(const std::string& body, std::string_view service,
                                    bool error_member, models::AIUsageLog& record);

// Helpers that read a member of a parsed reply when it has the expected
// type, else give the zero value.
const json::Value* Member(const json::Value& v, std::string_view key);
std::string StringMember(const json::Value& v, std::string_view key);
int64_t IntMember(const json::Value& v, std::string_view key);

}  // namespace nabix::ai
