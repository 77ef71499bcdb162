/*
 * Answers chat, JSON and streaming requests to language models. Each operation packs its arguments
 * into an Attempt and sends it either to the cloud gateway or through RunWithFailover, which tries
 * the pool's nodes in turn, with CallNode choosing the Gemini or the OpenAI form of the call. The
 * configuration and the two HTTP clients are shared between threads under mu_, and ApplyConfig
 * replaces all three together. The helpers at the end send a request, cut a streamed body into
 * lines and events, read JSON replies leniently and keep API keys out of error texts.
 */
#include "internal/ai/engine.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "internal/ai/internal.h"
#include "internal/ai/pool.h"
#include "internal/database/db.h"
#include "internal/options/keys.h"
#include "internal/platform/executor/executor.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/text/text.h"

namespace nabix::ai {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 15s;

// The client is shared and const, so a call that took it before a configuration change keeps it
// alive until that call ends.
std::shared_ptr<const httpclient::Client> MakeClient(timefmt::Duration overall) {
  return std::make_shared<const httpclient::Client>(
      httpclient::Options{.timeout = overall, .connect_timeout = kConnectTimeout});
}

std::shared_ptr<const httpclient::Client> MakeGatewayClient(timefmt::Duration overall,
                                                            const EngineOptions& options) {
  return std::make_shared<const httpclient::Client>(
      httpclient::Options{.timeout = overall,
                          .connect_timeout = kConnectTimeout,
                          .https_only = options.gateway_https_only,
                          .ca_file = options.gateway_ca_file});
}

// The address counts as well as the provider name: a node under another provider whose base URL
// contains the Google API domain is still called the Gemini way.
bool IsGeminiNode(const models::AIConfig& node) {
  return node.provider == "gemini" || node.base_url.find(kGoogleAPIDomain) != std::string::npos;
}

}  // namespace

// The model is left out when it is empty, so a reader of the JSON must not expect the member.
json::OrderedValue ToJSON(const TokenUsage& usage) {
  json::OrderedValue v;
  v["prompt_tokens"] = usage.prompt_tokens;
  v["completion_tokens"] = usage.completion_tokens;
  v["total_tokens"] = usage.total_tokens;
  if (!usage.model.empty()) v["model"] = usage.model;
  return v;
}

// Spaces go before slashes, since a trailing space would hide the slash before it. A blank base,
// or one made of slashes alone, falls back to the provider's default.
std::string NodeBaseURL(std::string_view provider, std::string_view base_url) {
  std::string base = TrimTrailingSlashes(text::TrimSpace(base_url));
  return base.empty() ? std::string(models::DefaultBaseURL(provider)) : base;
}

// Both sides pass through NodeBaseURL first, so a blank base equals the provider's default written
// out, and a trailing slash makes no difference.
bool SameNodeBaseURL(std::string_view provider_a, std::string_view base_a,
                     std::string_view provider_b, std::string_view base_b) {
  // Scheme and host name one place in any letter case; the rest of the URL
  // is compared as written. ParseURL lower-cases the scheme.
  auto comparable = [](std::string url) {
    Result<text::URL> parsed = text::ParseURL(url);
    // A base that does not parse is compared as plain text rather than refused.
    if (!parsed.ok()) return url;
    parsed->host = text::ToLower(parsed->host);
    return parsed->String();
  };
  return comparable(NodeBaseURL(provider_a, base_a)) == comparable(NodeBaseURL(provider_b, base_b));
}

// Cuts the JSON object out of a model's reply, which may come inside a Markdown fence or between
// sentences: 'Sure: {"a":1} Done.' gives '{"a":1}'. Nothing is parsed here, and a reply without
// braces comes back merely trimmed.
std::string CleanJSONMarkdown(std::string_view reply) {
  std::string s = text::TrimSpace(reply);
  if (s.starts_with("```")) {
    if (size_t nl = s.find('\n'); nl != std::string::npos) {
      // Drops the whole opening line, so a language tag such as "json" after the fence goes with
      // it. The closing fence can be looked for at the very end because the reply was trimmed
      // above.
      s.erase(0, nl + 1);
      if (s.ends_with("```")) s.erase(s.size() - 3);
      s = text::TrimSpace(s);
    }
  }
  size_t first = s.find('{');
  size_t last = s.rfind('}');
  // With the braces in the wrong order, as in "} {", the length below would wrap around, so such
  // text is left as it is.
  if (first != std::string::npos && last != std::string::npos && first < last) {
    s = s.substr(first, last - first + 1);
  }
  return text::TrimSpace(s);
}

// Starts from the default configuration, which LoadConfigFromDB then replaces if a usable one is
// stored. Members are initialised in the order the class declares them, so options_ has to be
// declared before config_ and gateway_client_, which read it.
Engine::Engine(db::DB* database, EngineOptions options)
    : db_(database),
      options_(std::move(options)),
      config_(models::DefaultAIConfig(options_.gemini_api_key)),
      client_(MakeClient(timefmt::Duration(0))),
      gateway_client_(MakeGatewayClient(timefmt::Duration(0), options_)) {
  // Without a database there is nowhere to write usage rows, so no writer exists and Shutdown has
  // nothing to do. With one, a single worker takes the rows, and a configured queue capacity of 0
  // is raised to 1.
  if (db_ != nullptr) {
    usage_writer_ = std::make_unique<executor::Executor>(
        executor::Options{.log_prefix = "[AI:Audit]",
                          .workers = 1,
                          .queue_capacity = std::max<size_t>(1, options_.usage_queue_capacity),
                          .thread_name = "ai-usage"});
  }
  LoadConfigFromDB();
}

// Passes a deadline that is already due. An owner that wants to give queued rows time calls
// Shutdown with a later deadline first, as the server's stop does with 2 s.
Engine::~Engine() { (void)Shutdown(ctx::Clock::now()); }

Error Engine::Shutdown(ctx::Clock::time_point deadline) {
  if (!usage_writer_) return {};
  return usage_writer_->Shutdown(deadline);
}

// The options may supply a clock of their own, which then replaces the real one.
ctx::Clock::time_point Engine::Now() const {
  return options_.now ? options_.now() : ctx::Clock::now();
}

void Engine::LoadConfigFromDB() {
  // A missing, empty or unreadable row keeps the defaults, silently.
  const std::string stored = ReadOption(options::kSiteAIConfig);
  if (stored.empty()) return;
  auto parsed = models::ParseAIConfig(stored);
  if (!parsed.ok()) return;
  models::AIConfig config = std::move(*parsed);
  // A stored configuration without profiles gets the default ones. If it has a key of its own, its
  // key, model and base URL move into the first default profile of the same provider, and that
  // profile becomes the active one. Without a key or a matching provider, the defaults' active
  // profile stays.
  if (config.profiles.empty()) {
    models::AIConfig defaults = DefaultConfig();
    config.profiles = std::move(defaults.profiles);
    config.active_id = defaults.active_id;
    if (!config.api_key.empty()) {
      for (auto& profile : config.profiles) {
        if (profile.provider != config.provider) continue;
        profile.api_key = config.api_key;
        profile.default_model = config.default_model;
        profile.base_url = config.base_url;
        config.active_id = profile.id;
        break;
      }
    }
  }
  ApplyConfig(std::move(config));
}

// A failed query, a missing row and an empty value all give "", so callers cannot tell them apart.
std::string Engine::ReadOption(std::string_view key) const {
  if (db_ == nullptr) return "";
  auto rows =
      db_->ReadDB().Query("SELECT value_json FROM options WHERE key = ? LIMIT 1", std::string(key));
  if (!rows.ok() || rows->empty() || (*rows)[0].size() == 0) return "";
  return (*rows)[0][0].AsText();
}

// The clients' overall timeout is the larger of the configured one and the floor: 30 s configured
// with a floor of 120 s gives 120 s. A node's own shorter timeout still applies, through the
// context CallNode makes.
void Engine::ApplyConfig(models::AIConfig config) {
  const timefmt::Duration overall = std::max<timefmt::Duration>(
      ctx::SecondsSaturated(config.timeout_sec), options_.client_timeout_floor);
  // Both clients are built before the lock is taken, so readers wait just for the three moves.
  auto client = MakeClient(overall);
  auto gateway_client = MakeGatewayClient(overall, options_);
  std::unique_lock lock(mu_);
  config_ = std::move(config);
  client_ = std::move(client);
  gateway_client_ = std::move(gateway_client);
}

// Changes the running engine alone; storing the configuration is up to the caller.
void Engine::UpdateConfig(models::AIConfig config) { ApplyConfig(std::move(config)); }

models::AIConfig Engine::DefaultConfig() const {
  return models::DefaultAIConfig(options_.gemini_api_key);
}

// Returns a copy, so a call works on one snapshot however often the configuration changes
// meanwhile. Each getter locks for itself: two getters called around an update can return values
// from before and after it.
models::AIConfig Engine::GetConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

std::shared_ptr<const httpclient::Client> Engine::CurrentClient() const {
  std::shared_lock lock(mu_);
  return client_;
}

std::shared_ptr<const httpclient::Client> Engine::CurrentGatewayClient() const {
  std::shared_lock lock(mu_);
  return gateway_client_;
}

// With the gateway in use, readable credentials are enough and the configuration's own switch is
// not asked. Otherwise the switch must be on and at least one node must be a candidate.
bool Engine::IsEnabled() const {
  if (UseCloudGateway()) return LoadGatewayCredentials().ok();
  const models::AIConfig config = GetConfig();
  return config.enabled && !BuildPoolCandidates(config).empty();
}

// Tries the nodes in the order SelectPoolCandidates gives them and stops at the first success.
// Each failure that counts against a node puts it on cooldown and moves on: with three nodes of
// which two fail, both are cooled and the third one's answer is returned. When all fail, the
// attempt keeps the last node's error.
void Engine::RunWithFailover(const ctx::Context& ctx, Family family, Attempt& attempt) {
  const models::AIConfig config = GetConfig();
  if (!config.enabled) {
    attempt.error = errors::New(std::string(kDisabledMessage));
    return;
  }
  const std::vector<models::AIConfig> nodes = SelectPoolCandidates(config);
  if (nodes.empty()) {
    attempt.error = errors::New(std::string(kDisabledMessage));
    return;
  }
  // Copied before on_chunk is replaced, or the wrapper would call itself. The wrapper refers to
  // this function's locals, so attempt.on_chunk must not be called after the return.
  const ChunkFunc caller_chunk = attempt.on_chunk;
  bool delivered = false;
  if (family == Family::kStream) {
    attempt.on_chunk = [&](std::string_view chunk) -> Error {
      // Set before the caller sees the chunk, so a chunk its callback rejects counts as delivered
      // too. Empty chunks do not count and leave the next node open.
      if (!chunk.empty()) delivered = true;
      return caller_chunk ? caller_chunk(chunk) : Error();
    };
  }
  TokenUsage last_usage;
  for (const models::AIConfig& node : nodes) {
    // The caller gave up: trying further nodes would only cool healthy ones.
    if (Error done = ctx.Err()) {
      // The failed node's text and error are dropped, but the tokens it used are still reported
      // along with the caller's own error.
      attempt.ClearOutcome();
      attempt.usage = last_usage;
      attempt.error = done;
      return;
    }
    attempt.ClearOutcome();
    delivered = false;
    CallNode(ctx, family, node, attempt);
    if (!attempt.error) return;
    last_usage = attempt.usage;
    // Text already reached the caller: another node would repeat it.
    if (family == Family::kStream && delivered) return;
    // A failure the caller's own end caused says nothing about the node.
    if (ctx.Err()) return;
    MarkNodeCooldown(PoolNodeKey(node), attempt.error);
  }
}

// Makes one call to one node, in the form the node understands, and leaves the result in the
// attempt. The error is masked before RunWithFailover sees it, so the cooldown record and the
// caller get the masked text.
void Engine::CallNode(const ctx::Context& ctx, Family family, const models::AIConfig& node,
                      Attempt& attempt) {
  // The node's deadline lives in a context derived from the caller's. When it runs out, ctx itself
  // has not ended, which is how RunWithFailover tells a slow node, worth cooling, from a caller
  // that gave up.
  ctx::Context node_ctx = ctx;
  ctx::CancelFunc cancel;
  // A timeout of zero or less sets no deadline for the node; the caller's context and the client's
  // timeout still hold.
  if (node.timeout_sec > 0) {
    std::tie(node_ctx, cancel) = ctx::WithTimeout(ctx, ctx::SecondsSaturated(node.timeout_sec));
  }
  const bool gemini = IsGeminiNode(node);
  attempt.secret = node.api_key;
  switch (family) {
    case Family::kChat:
      if (gemini) {
        GeminiCall(node_ctx, node, false, attempt);
      } else {
        OpenAICall(node_ctx, node, false, attempt);
      }
      break;
    case Family::kJSON:
      if (gemini) {
        GeminiCall(node_ctx, node, true, attempt);
      } else {
        OpenAICall(node_ctx, node, true, attempt);
      }
      break;
    case Family::kStream:
      if (gemini) {
        GeminiStream(node_ctx, node, attempt);
      } else {
        OpenAIStream(node_ctx, node, attempt);
      }
      break;
  }
  // Releases the deadline as soon as the call is over. The function is empty when no deadline was
  // set.
  if (cancel) cancel();
  attempt.error = MaskSecret(attempt.error, attempt.secret);
}

// ---- The eight operations ----

Result<std::string> Engine::Chat(const ctx::Context& ctx, std::string_view caller,
                                 std::string_view system_prompt, std::string_view user_prompt) {
  auto r = ChatWithUsage(ctx, caller, system_prompt, user_prompt);
  if (r.error) return r.error;
  return std::move(r.value);
}

// The gateway path bypasses the pool and reports empty usage. On an error the text is dropped, so
// partial output does not pass for an answer, while the pool's usage is still returned.
WithUsage<std::string> Engine::ChatWithUsage(const ctx::Context& ctx, std::string_view caller,
                                             std::string_view system_prompt,
                                             std::string_view user_prompt) {
  Attempt a{.caller = std::string(caller),
            .system_prompt = std::string(system_prompt),
            .user_prompt = std::string(user_prompt)};
  if (UseCloudGateway()) {
    GatewayChat(ctx, a);
    return {a.error ? std::string() : std::move(a.text), TokenUsage{}, a.error};
  }
  RunWithFailover(ctx, Family::kChat, a);
  return {a.error ? std::string() : std::move(a.text), std::move(a.usage), a.error};
}

Result<json::Value> Engine::GenerateJSON(const ctx::Context& ctx, std::string_view caller,
                                         std::string_view system_prompt,
                                         std::string_view user_prompt) {
  // The plain form is the multimodal one with no images, so both follow the same path.
  return GenerateMultimodalJSON(ctx, caller, system_prompt, user_prompt, {});
}

Result<json::Value> Engine::GenerateMultimodalJSON(const ctx::Context& ctx, std::string_view caller,
                                                   std::string_view system_prompt,
                                                   std::string_view user_prompt,
                                                   const std::vector<models::AIImage>& images) {
  auto r = GenerateMultimodalJSONWithUsage(ctx, caller, system_prompt, user_prompt, images);
  if (r.error) return r.error;
  return std::move(r.value);
}

// Works as ChatWithUsage does, but the result is the parsed object; on an error the value is a
// null JSON value.
WithUsage<json::Value> Engine::GenerateMultimodalJSONWithUsage(
    const ctx::Context& ctx, std::string_view caller, std::string_view system_prompt,
    std::string_view user_prompt, const std::vector<models::AIImage>& images) {
  Attempt a{.caller = std::string(caller),
            .system_prompt = std::string(system_prompt),
            .user_prompt = std::string(user_prompt),
            .images = images};
  if (UseCloudGateway()) {
    GatewayJSON(ctx, a);
    return {a.error ? json::Value() : std::move(a.object), TokenUsage{}, a.error};
  }
  RunWithFailover(ctx, Family::kJSON, a);
  return {a.error ? json::Value() : std::move(a.object), std::move(a.usage), a.error};
}

Error Engine::StreamChat(const ctx::Context& ctx, std::string_view caller,
                         std::string_view system_prompt, std::string_view user_prompt,
                         const ChunkFunc& on_chunk) {
  return StreamMultimodalChatWithUsage(ctx, caller, system_prompt, user_prompt, {}, on_chunk).error;
}

Error Engine::StreamMultimodalChat(const ctx::Context& ctx, std::string_view caller,
                                   std::string_view system_prompt, std::string_view user_prompt,
                                   const std::vector<models::AIImage>& images,
                                   const ChunkFunc& on_chunk) {
  return StreamMultimodalChatWithUsage(ctx, caller, system_prompt, user_prompt, images, on_chunk)
      .error;
}

StreamOutcome Engine::StreamMultimodalChatWithUsage(const ctx::Context& ctx,
                                                    std::string_view caller,
                                                    std::string_view system_prompt,
                                                    std::string_view user_prompt,
                                                    const std::vector<models::AIImage>& images,
                                                    const ChunkFunc& on_chunk) {
  // The text reaches the caller through on_chunk alone; what is returned holds just the usage and
  // the error. A stream that fails midway therefore returns an error after chunks were already
  // delivered.
  Attempt a{.caller = std::string(caller),
            .system_prompt = std::string(system_prompt),
            .user_prompt = std::string(user_prompt),
            .images = images,
            .on_chunk = on_chunk};
  if (UseCloudGateway()) {
    GatewayStream(ctx, a);
    return {TokenUsage{}, a.error};
  }
  RunWithFailover(ctx, Family::kStream, a);
  return {std::move(a.usage), a.error};
}

// ---- Shared helpers ----

models::AIUsageLog Engine::Attempt::CallRow(const Exchange& ex,
                                            std::chrono::steady_clock::time_point start) const {
  // The duration runs to the response headers once a response has begun, so the time spent reading
  // a long stream is not in it. Without a response it is the time since the start.
  return {.image_count = static_cast<int64_t>(images.size()),
          .duration_ms = ex.responded ? ex.header_ms : MillisSince(start),
          .system_prompt = system_prompt,
          .user_prompt = user_prompt};
}

// Replaces each occurrence with four asterisks: with the secret "abcdef", "key=abcdef" becomes
// "key=****". Secrets shorter than 4 bytes are left alone, since they would match ordinary text.
// The search resumes after the 4 bytes just written, so it ends even if the secret itself is
// "****".
std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.size() < 4) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4)) {
    text.replace(at, secret.size(), "****");
  }
  return text;
}

// An error that does not quote the secret is returned untouched. Otherwise a new one is built that
// keeps the kind and the masked message, and nothing else of the original.
Error MaskSecret(const Error& err, std::string_view secret) {
  if (!err || secret.size() < 4 || err.message().find(secret) == std::string::npos) return err;
  return errors::WithKind(err.kind(), errors::New(MaskSecret(err.message(), secret)));
}

std::string TrimTrailingSlashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// The limit counts bytes, and the marker is added on top of it. With a limit of 5, "abcdéf" is cut
// to "abcd", because é takes bytes 4 and 5 and is not split.
std::string TruncateForLog(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // A continuation byte at the cut means the cut splits a character: back
  // off to its first byte (at most three steps, also for broken input).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  // Still inside a run of continuation bytes after three steps, the text is not valid UTF-8, so
  // the cut goes back to the plain limit.
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = limit;
  std::string out(text.substr(0, cut));
  out += "\n...[truncated]";
  return out;
}

// Uses the steady clock, so a change of the system time cannot distort a duration. Fractions are
// dropped: 1.9 ms gives 1.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Valid JSON that is not an object, such as an array, is an error as well, so callers can look up
// members at once.
Result<json::Value> ParseObject(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) {
    std::string message = parsed.error().message();
    constexpr std::string_view kPrefix = "invalid JSON: ";
    if (message.starts_with(kPrefix)) message.erase(0, kPrefix.size());
    return errors::New(std::move(message));
  }
  if (!parsed->is_object()) {
    return errors::Errorf("cannot unmarshal {} into an object", parsed->type_name());
  }
  return std::move(*parsed);
}

// Rebuilds lines from pieces that may break anywhere: "da" and then "ta: 1\nda" deliver "data: 1"
// and keep "da" for the next call. False means stop, either because on_line asked for it or
// because a line was too long, which too_long_ tells. A last line without a newline stays in
// pending_.
bool LineReader::Feed(std::string_view data,
                      const std::function<bool(std::string_view line)>& on_line) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(data);
      // Checked on unfinished lines too, so a peer that sends no newline cannot grow the buffer
      // without end. A line must be shorter than the limit: with 10, nine bytes pass and ten do
      // not. A limit of 0 turns the check off.
      if (max_line_ > 0 && pending_.size() >= max_line_) {
        too_long_ = true;
        return false;
      }
      return true;
    }
    pending_.append(data.substr(0, nl));
    data.remove_prefix(nl + 1);
    if (max_line_ > 0 && pending_.size() >= max_line_) {
      too_long_ = true;
      return false;
    }
    std::string line = std::move(pending_);
    // A moved-from string has unspecified contents, so it is cleared before the next line is
    // collected.
    pending_.clear();
    if (!on_line(line)) return false;
  }
  return true;
}

// Makes the line handler for LineReader::Feed. Lines without the prefix and payloads that are not
// JSON objects are skipped, and the stream goes on. The handler keeps a reference to done, which
// must outlive it.
std::function<bool(std::string_view line)> EventLines(
    std::string_view prefix, bool trim_payload, bool& done,
    std::function<bool(const json::Value& event)> on_event) {
  return [prefix = std::string(prefix), trim_payload, &done,
          on_event = std::move(on_event)](std::string_view raw) {
    const std::string line = text::TrimSpace(raw);
    if (!line.starts_with(prefix)) return true;
    std::string payload = line.substr(prefix.size());
    // Matters when the prefix has no trailing space: after "data:", the payload " [DONE]" is
    // recognised only once trimmed.
    if (trim_payload) payload = text::TrimSpace(payload);
    if (payload == "[DONE]") {
      // Returning false also happens when on_event stops the stream, so this flag is what marks a
      // regular end.
      done = true;
      return false;
    }
    auto event = json::Parse(payload);
    if (!event.ok() || !event->is_object()) return true;
    return on_event(*event);
  };
}

// Makes the on_data handler for Send. The body of an unsuccessful response is collected whole for
// the error report instead of being read as events. The lines and error_body are held by reference
// and must outlive the request.
std::function<bool(Exchange& exchange, std::string_view piece)> EventBody(
    LineReader& lines, std::function<bool(std::string_view line)> on_line,
    std::string& error_body) {
  return [&lines, on_line = std::move(on_line), &error_body](Exchange& exchange,
                                                             std::string_view piece) {
    if (!IsSuccessStatus(exchange.status)) {
      error_body.append(piece);
      return true;
    }
    return lines.Feed(piece, on_line);
  };
}

Result<json::Value> ReadReplyObject(const std::string& body, std::string_view service,
                                    bool error_member, models::AIUsageLog& record) {
  auto reply = ParseObject(body);
  if (!reply.ok()) {
    // The raw body goes into the usage record, so a reply that could not be parsed can still be
    // examined there.
    record.response_text = body;
    record.error_msg = reply.error().message();
    return errors::Wrapf(reply.error(), "failed to parse {} response: %w", service);
  }
  // A reply can parse well and still report a failure. It counts as one when "error" is an object
  // with a non-empty string "message"; any other form is passed on to the caller as a normal
  // reply.
  if (const json::Value* err = error_member ? Member(*reply, "error") : nullptr) {
    if (std::string message = StringMember(*err, "message"); !message.empty()) {
      record.error_msg = message;
      return errors::New(std::move(message));
    }
  }
  return reply;
}

// Without on_data the body is gathered in the exchange; with it each piece goes to the handler and
// ex.body stays empty. The status is recorded, not judged, so callers check it besides ex.error,
// and it means something once responded is set.
Exchange Send(const httpclient::Client& client, const ctx::Context& ctx,
              const httpclient::Request& request, std::chrono::steady_clock::time_point start,
              const std::function<bool(Exchange& exchange, std::string_view piece)>& on_data) {
  Exchange ex;
  httpclient::StreamHandlers handlers;
  handlers.on_response = [&](const httpclient::Response& response) {
    ex.responded = true;
    ex.status = response.status;
    ex.header_ms = MillisSince(start);
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    if (on_data) return on_data(ex, piece);
    ex.body.append(piece);
    return true;
  };
  auto result = client.Stream(ctx, request, handlers);
  if (!result.ok()) ex.error = result.error();
  return ex;
}

// A value that is not an object, a missing key and an explicit null all give nullptr. The pointer
// leads into v and is good only while v lives unchanged.
const json::Value* Member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string StringMember(const json::Value& v, std::string_view key) {
  const json::Value* m = Member(v, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

int64_t IntMember(const json::Value& v, std::string_view key) {
  const json::Value* m = Member(v, key);
  if (m == nullptr || !m->is_number()) return 0;
  if (m->is_number_float()) return static_cast<int64_t>(m->get<double>());
  return m->get<int64_t>();
}

}  // namespace nabix::ai
