// The cloud AI gateway client: calls of a site bound to the cloud centre,
// or of one without an API key of its own, go to the gateway. The binding
// options are read afresh on every call; the site token is sent only to a
// base URL that passes the release-URL rule and appears in no log line, no
// error text and no usage row.
#include <fmt/format.h>

#include <mutex>

#include "internal/ai/engine.h"
#include "internal/ai/internal.h"
#include "internal/database/db.h"
#include "internal/options/keys.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/text/text.h"
#include "internal/version/trust.h"

namespace nabix::ai {
namespace {

using Ordered = json::OrderedValue;

// In bytes. It bounds both how much of an error reply is collected and how much of it is parsed.
constexpr size_t kMaxErrorBody = 65536;
constexpr std::string_view kProvider = "cloud_gateway";

// Prefers the gateway's own `message`; a body that is not JSON, has no such text, or no longer
// parses once cut at the limit gives the generic text, so an HTML page sent with 502 becomes
// "Cloud AI Gateway returned an error (HTTP 502)". The message is foreign text and may echo the
// token, so callers mask the result.
Error ErrorForStatus(int status, std::string_view body) {
  auto reply = json::Parse(body.substr(0, std::min(body.size(), kMaxErrorBody)));
  if (reply.ok()) {
    if (std::string message = StringMember(*reply, "message"); !message.empty()) {
      return errors::New(std::move(message));
    }
  }
  return errors::Errorf("Cloud AI Gateway returned an error (HTTP {})", status);
}

// An empty list becomes JSON null, not [], so a call with no images looks the same on the wire
// whether it passed an empty list or none.
Ordered ImagesJSON(const std::vector<models::AIImage>& images) {
  if (images.empty()) return nullptr;
  Ordered list = Ordered::array();
  for (const auto& image : images) list.push_back(models::ToJSON(image));
  return list;
}

}  // namespace

// Accepts an option stored as a JSON string or as bare text: "\"abc\"" and "abc" both give abc. A
// missing option gives "", which callers treat as not set.
std::string Engine::ReadOptionString(std::string_view key) const {
  const std::string stored = ReadOption(key);
  if (stored.empty()) return "";
  if (auto parsed = json::Parse(stored); parsed.ok() && parsed->is_string()) {
    return text::TrimSpace(parsed->get<std::string>());
  }
  // Reached when the text is no JSON string, such as a bare word or a number; stray quotes at
  // either end are dropped.
  std::string_view plain = stored;
  while (plain.starts_with('"')) plain.remove_prefix(1);
  while (plain.ends_with('"')) plain.remove_suffix(1);
  return text::TrimSpace(plain);
}

// A token alone selects the gateway, even without a site id; LoadGatewayCredentials then reports
// the site as unbound instead of the call falling back to the provider nodes. The option is read
// before `mu_` is taken, so that read does not hold up UpdateConfig.
bool Engine::UseCloudGateway() const {
  if (db_ == nullptr) return false;
  if (!ReadOptionString(options::kCloudSiteToken).empty()) return true;
  std::shared_lock lock(mu_);
  return text::TrimSpace(config_.api_key).empty();
}

Result<Engine::GatewayCredentials> Engine::LoadGatewayCredentials() const {
  GatewayCredentials creds;
  creds.token = ReadOptionString(options::kCloudSiteToken);
  creds.site_id = ReadOptionString(options::kCloudSiteID);
  if (creds.token.empty() || creds.site_id.empty()) {
    return errors::New(
        "This site is not bound to Orvane Cloud yet. Please go to Settings -> AI Config to "
        "authorize and bind.");
  }
  creds.base_url = ReadOptionString(options::kCloudBaseURL);
  if (creds.base_url.empty()) {
    creds.base_url =
        "https://" + (options_.official_host.empty() ? std::string(version::OfficialServiceHost())
                                                     : options_.official_host);
  }
  // Trimmed before the check, so the string that is validated is the very one the request path is
  // appended to, and the path's leading "/" is not doubled.
  creds.base_url = TrimTrailingSlashes(creds.base_url);
  // Must stay ahead of the return: callers put the token into a header as soon as they hold
  // credentials, so a refused URL has to yield none.
  Error refused = options_.validate_gateway_url ? options_.validate_gateway_url(creds.base_url)
                                                : version::ValidateReleaseURL(creds.base_url);
  if (refused) return refused;
  return creds;
}

namespace {

// The one request shape of the gateway: chat, JSON and stream differ only
// in the format, the stream flag and the images.
Result<httpclient::Request> GatewayRequest(const std::string& base_url, const std::string& token,
                                           const std::string& site_id,
                                           const Engine::GatewayCall& call) {
  Ordered body;
  body["caller"] = call.caller;
  body["system_prompt"] = call.system_prompt;
  body["user_prompt"] = call.user_prompt;
  body["response_format"] = call.json ? "json" : "text";
  body["stream"] = call.stream;
  // A null pointer and an empty list both end as null; the key itself is present in every request.
  body["images"] = call.images != nullptr ? ImagesJSON(*call.images) : Ordered(nullptr);
  auto encoded = json::MarshalOrderedStrict(body);
  if (!encoded.ok()) return encoded.error();
  auto request =
      httpclient::NewRequest("POST", base_url + "/api/gateway/ai/chat", std::move(*encoded));
  if (!request.ok()) return request.error();
  request->headers.push_back({"Content-Type", "application/json"});
  request->headers.push_back({"Authorization", "Bearer " + token});
  request->headers.push_back({"X-Site-ID", site_id});
  if (call.stream) request->headers.push_back({"Accept", "text/event-stream"});
  return request;
}

}  // namespace

// Fails in stages: credentials, request building, transport, HTTP status, reply parsing, then the
// reply's own `code`. A reply without `data` counts as an empty object, not as an error.
Result<json::Value> Engine::GatewayExchange(const ctx::Context& ctx, const GatewayCall& call) {
  auto creds = LoadGatewayCredentials();
  if (!creds.ok()) return creds.error();
  auto request = GatewayRequest(creds->base_url, creds->token, creds->site_id, call);
  if (!request.ok()) return request.error();
  // No node deadline: the caller's context and the client's overall time-out.
  // An error body is read only as far as its message may lie.
  Exchange ex = Send(*CurrentGatewayClient(), ctx, *request, std::chrono::steady_clock::now(),
                     [](Exchange& exchange, std::string_view piece) {
                       exchange.body.append(piece);
                       // The size is tested after appending, so the body may exceed the limit by
                       // part of one piece. Replies below 400 are not capped here.
                       return exchange.status < 400 || exchange.body.size() < kMaxErrorBody;
                     });
  if (ex.error) return ex.error;
  if (ex.status >= 400) return MaskSecret(ErrorForStatus(ex.status, ex.body), creds->token);
  auto reply = json::Parse(ex.body);
  if (!reply.ok()) return reply.error();
  // A failure can also arrive under a successful HTTP status, with a non-zero `code`; its message
  // is masked like that of an error status.
  if (IntMember(*reply, "code") != 0) {
    return errors::New(MaskSecret(StringMember(*reply, "message"), creds->token));
  }
  const json::Value* data = Member(*reply, "data");
  return data != nullptr ? *data : json::Value::object();
}

void Engine::GatewayChat(const ctx::Context& ctx, Attempt& a) {
  auto data = GatewayExchange(
      ctx, {.caller = a.caller, .system_prompt = a.system_prompt, .user_prompt = a.user_prompt});
  if (!data.ok()) {
    a.error = data.error();
    return;
  }
  a.text = StringMember(*data, "content");
}

void Engine::GatewayJSON(const ctx::Context& ctx, Attempt& a) {
  auto data = GatewayExchange(ctx, {.caller = a.caller,
                                    .system_prompt = a.system_prompt,
                                    .user_prompt = a.user_prompt,
                                    .json = true,
                                    .images = &a.images});
  if (!data.ok()) {
    a.error = data.error();
    return;
  }
  const json::Value* result = Member(*data, "result");
  // A missing `result`, or one that is an array or a plain value, becomes {}, so `a.object` is an
  // object whenever no error is set.
  a.object = result != nullptr && result->is_object() ? *result : json::Value::object();
}

// Every path out passes through `fail` or the final `record`, which leaves exactly one usage row
// per call, including calls that stop before anything is sent. A new early return must do the
// same.
void Engine::GatewayStream(const ctx::Context& ctx, Attempt& a) {
  const auto start = std::chrono::steady_clock::now();
  TokenUsage usage;
  std::string output;
  // Captures by reference: the row shows usage and text as they stand when it is called, so a
  // broken stream is logged with the part that did arrive.
  auto record = [&](bool success, const Error& err) {
    RecordInteraction(a, kProvider, usage.model, "stream",
                      {.image_count = static_cast<int64_t>(a.images.size()),
                       .prompt_tokens = usage.prompt_tokens,
                       .completion_tokens = usage.completion_tokens,
                       .duration_ms = MillisSince(start),
                       .success = success,
                       .error_msg = err ? err.message() : std::string(),
                       .system_prompt = a.system_prompt,
                       .user_prompt = a.user_prompt,
                       .response_text = output});
  };
  // Masks first, because the same error goes both to the row and to the caller.
  auto fail = [&](Error err) {
    err = MaskSecret(err, a.secret);
    record(false, err);
    a.error = std::move(err);
  };
  auto creds = LoadGatewayCredentials();
  if (!creds.ok()) return fail(creds.error());
  // Set before the request is built, so that every later failure and the row itself are masked
  // with this token.
  a.secret = creds->token;
  auto request = GatewayRequest(creds->base_url, creds->token, creds->site_id,
                                {.caller = a.caller,
                                 .system_prompt = a.system_prompt,
                                 .user_prompt = a.user_prompt,
                                 .stream = true,
                                 .images = &a.images});
  if (!request.ok()) return fail(request.error());

  LineReader lines;
  std::string error_body;
  Error stream_error;
  bool done = false;
  auto on_line = EventLines("data: ", false, done, [&](const json::Value& event) {
    // Read ahead of the error check, so usage sent along with an error still reaches the row. A
    // later usage object replaces the earlier one whole; nothing is summed.
    if (const json::Value* u = Member(event, "usage"); u != nullptr && u->is_object()) {
      usage = TokenUsage{.prompt_tokens = IntMember(*u, "prompt_tokens"),
                         .completion_tokens = IntMember(*u, "completion_tokens"),
                         .total_tokens = IntMember(*u, "total_tokens"),
                         .model = StringMember(*u, "model")};
    }
    if (std::string message = StringMember(event, "error"); !message.empty()) {
      stream_error = errors::New(std::move(message));
      return false;
    }
    if (std::string chunk = StringMember(event, "chunk"); !chunk.empty()) {
      // Appended before the callback runs, so the row also holds a chunk the caller refused.
      output += chunk;
      if (a.on_chunk) stream_error = a.on_chunk(chunk);
      if (stream_error) return false;
    }
    return true;
  });
  Exchange ex = Send(*CurrentGatewayClient(), ctx, *request, start,
                     [&](Exchange& exchange, std::string_view piece) {
                       if (exchange.status >= 400) {
                         // Bounded as in GatewayExchange: 60000 bytes followed by a piece of 10000
                         // keeps 70000 and stops; ErrorForStatus then parses the first 65536.
                         if (error_body.size() < kMaxErrorBody) error_body.append(piece);
                         return error_body.size() < kMaxErrorBody;
                       }
                       return lines.Feed(piece, on_line);
                     });
  // The order of these checks picks the error reported. A status of 400 or more outranks a
  // connection lost while its body was read, and an error from an event or the callback outranks
  // the transport's. A transport error after "[DONE]" is ignored, since the answer is already
  // whole.
  if (ex.error && !ex.responded) return fail(ex.error);
  if (ex.status >= 400) return fail(ErrorForStatus(ex.status, error_body));
  if (stream_error) return fail(stream_error);
  if (ex.error && !done) return fail(ex.error);
  // Its events carry no finish reason: only "[DONE]" says the answer is whole.
  if (!done) {
    return fail(
        errors::New("the gateway stream closed before the answer was complete (no [DONE])"));
  }
  record(true, Error());
}

}  // namespace nabix::ai
