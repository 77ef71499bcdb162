// The AI engine (namespace nabix::ai): the one place through which the
// server talks to language models.
//
// Every call is routed afresh:
//   1. through the cloud AI gateway (gateway_client.cpp) when the engine has
//      a database and the site is bound (option `cloud_site_token` set) or
//      the top-level `api_key` is blank: `enabled` is not looked at, the
//      returned usage is zero, and only streams leave a usage row;
//   2. else, when the configuration is enabled and yields provider nodes
//      (pool.h), the nodes are tried in rotation order until one answers;
//      a failed node is put into cooldown by its error text and the next is
//      tried. A stream that already handed a chunk to the caller is not
//      retried elsewhere, so the caller never gets text from two nodes.
//      Otherwise "AI service is disabled or API key is not configured".
//
// Between attempts the caller's context is looked at: once it is cancelled
// or past its deadline the call ends with that error, and a failure caused
// by it puts no node into cooldown (a node's own `timeout_sec` deadline
// still does). Each node call runs under a deadline of its `timeout_sec`
// when above 0, reading of a stream included; a time-out too long for the
// clock gives a deadline at the clock's end, never one already passed.
//
// A stream is whole only once its provider says it is: "[DONE]", or a
// finish reason on the services that give one (OpenAI-compatible, Gemini;
// the gateway's events carry none). One that closes cleanly before is a
// failed attempt, with the text it delivered and a message that says so.
//
// Nodes whose provider is exactly "gemini", or whose base URL lies under
// Google's API domain, are served by the Gemini adapter (gemini.cpp); all
// others by the OpenAI-compatible adapter (openai.cpp). Every attempt that
// reaches a provider leaves one row in `ai_usage_logs` (usage.cpp; of a
// Gemini call retried on another model, only the last attempt), written by
// the engine's own background worker. The engine puts no API key or site
// token into a row, a log line or an error text; one that a provider echoes
// back is masked as "****".
//
// Thread-safety: every public member may be called from any thread at
// once. The configuration and the HTTP client are guarded by `mu_`; the
// cooldown table by `cooldown_mu_`; the two are never held together and no
// lock is held during network I/O. A call works on a copy of the
// configuration taken at its start, and on the client it copied then, so an
// UpdateConfig meanwhile affects only later calls.
//
// Lifetime: the database, when given, must outlive the engine or at least
// its Shutdown, which drains the usage rows; call Shutdown before closing
// the database. The destructor shuts down with a deadline of now.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/ai.h"
#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/json/value_fwd.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::db {
class DB;
}
namespace nabix::httpclient {
class Client;
}
namespace nabix::executor {
class Executor;
}
namespace nabix::models {
struct AIUsageLog;
}

namespace nabix::ai {

// Token usage of one model call. JSON: prompt_tokens, completion_tokens,
// total_tokens, and model (left out when empty).
struct TokenUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  std::string model;
};
json::OrderedValue ToJSON(const TokenUsage& usage);

// A result with the usage of the attempt that produced it; on failure
// `error` is set and `usage` is the last attempt's.
template <typename T>
struct WithUsage {
  T value{};
  TokenUsage usage;
  Error error;
};
struct StreamOutcome {
  TokenUsage usage;
  Error error;
};

// A model's reply cut down to the JSON object in it: trimmed; a fenced code
// block loses its fence line and closing fence; then the text from the first
// "{" to the last "}" when both exist in that order; trimmed again. An array
// or a text without braces comes back only trimmed.
std::string CleanJSONMarkdown(std::string_view reply);

// The base URL a node's requests, and so its key, go to: `base_url` trimmed
// and without trailing "/", or when that is empty the provider's default
// (models::DefaultBaseURL). Both adapters call under it.
std::string NodeBaseURL(std::string_view provider, std::string_view base_url);

// Whether a key kept for a node of (provider_a, base_a) would go to the same
// place sent for a node of (provider_b, base_b): their NodeBaseURL are equal,
// scheme and host compared ignoring case. A provider's name counts only
// through its default base URL: "deepseek" and "openai" at one base URL are
// the same place, "openai" with an empty base URL and with
// "https://api.openai.com/v1/" too.
bool SameNodeBaseURL(std::string_view provider_a, std::string_view base_a,
                     std::string_view provider_b, std::string_view base_b);

// Receives each non-empty piece of generated text, in order, on the calling
// thread; an error stops the stream and is returned unchanged.
using ChunkFunc = std::function<Error(std::string_view chunk)>;

struct EngineOptions {
  // The clock of the cooldown table; the steady clock when empty. Tests
  // advance a fake one.
  std::function<ctx::Clock::time_point()> now;
  // The check a gateway base URL must pass; version::ValidateReleaseURL
  // when empty.
  std::function<Error(std::string_view url)> validate_gateway_url;
  // The cloud centre's host: with option cloud_base_url empty the gateway is
  // "https://<official_host>". version::OfficialServiceHost() when empty.
  std::string official_host;
  // For gateway calls only: a PEM file of certificate authorities trusted
  // besides the system's, and https only, redirects included. Provider
  // calls use neither.
  std::string gateway_ca_file;
  bool gateway_https_only = false;
  // Usage rows waiting for the database writer; a row beyond is dropped.
  size_t usage_queue_capacity = 1024;
  // The installation's Gemini API key, which the default configuration
  // (DefaultConfig) gives its Gemini profiles; empty: none. Never logged.
  std::string gemini_api_key;
  // The least overall time-out of the HTTP client, whose limit is the larger
  // of `timeout_sec` and this. Tests shorten it to see a long stream cut.
  timefmt::Duration client_timeout_floor = std::chrono::seconds(60);
};

class Engine {
 public:
  // NewEngine: starts from DefaultConfig() and, when `database` holds a
  // parsable option `site_ai_config`, takes that (a stored configuration
  // without profiles gets the default profiles; see engine.cpp). Never
  // fails. `database` may be null: such an engine never uses the gateway
  // and records nothing.
  explicit Engine(db::DB* database, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A copy of the current configuration.
  models::AIConfig GetConfig() const;
  // A new configuration: models::DefaultAIConfig with the installation's
  // Gemini key (EngineOptions::gemini_api_key).
  models::AIConfig DefaultConfig() const;
  // Replaces the configuration in memory (nothing is saved) and sets the
  // client's overall time-out to max(timeout_sec, client_timeout_floor);
  // cooldowns stay.
  void UpdateConfig(models::AIConfig config);
  // Whether a call can be answered now: in gateway mode, whether the
  // gateway credentials load; else `enabled` and at least one node.
  bool IsEnabled() const;

  // The eight model operations. JSON results are objects.
  Result<std::string> Chat(const ctx::Context& ctx, std::string_view caller,
                           std::string_view system_prompt, std::string_view user_prompt);
  WithUsage<std::string> ChatWithUsage(const ctx::Context& ctx, std::string_view caller,
                                       std::string_view system_prompt,
                                       std::string_view user_prompt);
  Result<json::Value> GenerateJSON(const ctx::Context& ctx, std::string_view caller,
                                   std::string_view system_prompt, std::string_view user_prompt);
  Result<json::Value> GenerateMultimodalJSON(const ctx::Context& ctx, std::string_view caller,
                                             std::string_view system_prompt,
                                             std::string_view user_prompt,
                                             const std::vector<models::AIImage>& images);
  WithUsage<json::Value> GenerateMultimodalJSONWithUsage(
      const ctx::Context& ctx, std::string_view caller, std::string_view system_prompt,
      std::string_view user_prompt, const std::vector<models::AIImage>& images);
  Error StreamChat(const ctx::Context& ctx, std::string_view caller, std::string_view system_prompt,
                   std::string_view user_prompt, const ChunkFunc& on_chunk);
  Error StreamMultimodalChat(const ctx::Context& ctx, std::string_view caller,
                             std::string_view system_prompt, std::string_view user_prompt,
                             const std::vector<models::AIImage>& images, const ChunkFunc& on_chunk);
  StreamOutcome StreamMultimodalChatWithUsage(const ctx::Context& ctx, std::string_view caller,
                                              std::string_view system_prompt,
                                              std::string_view user_prompt,
                                              const std::vector<models::AIImage>& images,
                                              const ChunkFunc& on_chunk);

  // ---- Cooldowns (pool.cpp) ----
  // The nodes of `config` in the order a call tries them: rotated by a
  // cursor shared by all calls (when there are two or more), cooling nodes
  // moved to the end.
  std::vector<models::AIConfig> SelectPoolCandidates(const models::AIConfig& config);
  bool IsNodeCooling(const std::string& node_key);
  // Cools a node by its error text: 300 s for "401", "403", "invalid api
  // key"; 60 s for "429", "rate limit", "quota"; 30 s for "500", "502",
  // "503", "504", "timeout"; else 15 s. No error: nothing.
  void MarkNodeCooldown(const std::string& node_key, const Error& err);
  // Cools a model name (Gemini fallback) and logs it.
  void MarkModelCooldown(const std::string& model, timefmt::Duration duration);
  bool IsModelInCooldown(const std::string& key) const;
  // Every running cooldown, key to whole seconds left (truncated).
  std::map<std::string, int64_t> GetCooldownModels() const;
  // Per profile id, the longest cooldown of its nodes in whole seconds
  // (at least 1); profiles without one are left out.
  std::map<std::string, int64_t> GetProfileCooldowns() const;
  // Both blank: empties the table. A key: removes it. A profile id: removes
  // its node keys and its model name.
  void ClearCooldown(std::string_view profile_id, std::string_view key);

  // The Gemini model to call in place of `model`, following the fallback
  // chain past cooling models.
  std::string GetEffectiveModel(const std::string& model) const;

  // Stops taking usage rows and writes those queued until `deadline`;
  // returns the executor's time-out error when rows were dropped. Later
  // calls return at once.
  Error Shutdown(ctx::Clock::time_point deadline);

 private:
  enum class Family { kChat, kJSON, kStream };
  struct Attempt;  // one node call's inputs and outputs (engine.cpp)

 public:
  // The binding the gateway client reads (gateway_client.cpp).
  struct GatewayCredentials {
    std::string base_url;
    std::string token;
    std::string site_id;
  };
  struct GatewayCall {
    std::string_view caller;
    std::string_view system_prompt;
    std::string_view user_prompt;
    bool json = false;
    bool stream = false;
    const std::vector<models::AIImage>* images = nullptr;  // null: sent as JSON null
  };

 private:
  // The stored JSON text of option `key`; empty when there is no database
  // or the row is missing or unreadable.
  std::string ReadOption(std::string_view key) const;
  void LoadConfigFromDB();
  void ApplyConfig(models::AIConfig config);
  std::shared_ptr<const httpclient::Client> CurrentClient() const;
  std::shared_ptr<const httpclient::Client> CurrentGatewayClient() const;
  ctx::Clock::time_point Now() const;

  // The failover loop shared by the three families.
  void RunWithFailover(const ctx::Context& ctx, Family family, Attempt& attempt);
  void CallNode(const ctx::Context& ctx, Family family, const models::AIConfig& node,
                Attempt& attempt);

  // The adapters. A call in JSON mode leaves the answer's object in
  // `a.object`; a reply that holds none fails the attempt, and its usage row
  // records the failure.
  // openai.cpp
  void OpenAICall(const ctx::Context& ctx, const models::AIConfig& node, bool json_mode,
                  Attempt& a);
  void OpenAIStream(const ctx::Context& ctx, const models::AIConfig& node, Attempt& a);
  // gemini.cpp
  void GeminiCall(const ctx::Context& ctx, const models::AIConfig& node, bool json_mode,
                  Attempt& a);
  void GeminiStream(const ctx::Context& ctx, const models::AIConfig& node, Attempt& a);
  // gateway_client.cpp
  bool UseCloudGateway() const;
  std::string ReadOptionString(std::string_view key) const;
  Result<GatewayCredentials> LoadGatewayCredentials() const;
  // One chat or JSON request; the reply's `data` object.
  Result<json::Value> GatewayExchange(const ctx::Context& ctx, const GatewayCall& call);
  void GatewayChat(const ctx::Context& ctx, Attempt& a);
  void GatewayJSON(const ctx::Context& ctx, Attempt& a);
  void GatewayStream(const ctx::Context& ctx, Attempt& a);
  // usage.cpp
  // Writes the row of one attempt: `record` with the attempt's caller and
  // the given provider, model and mode; the attempt's secret is masked in it
  // and its texts cut for the log.
  void RecordInteraction(const Attempt& attempt, std::string_view provider, std::string_view model,
                         std::string_view mode, models::AIUsageLog record);

  db::DB* const db_;
  const EngineOptions options_;

  mutable std::shared_mutex mu_;  // guards config_, client_ and gateway_client_
  models::AIConfig config_;
  std::shared_ptr<const httpclient::Client> client_;
  std::shared_ptr<const httpclient::Client> gateway_client_;

  mutable std::shared_mutex cooldown_mu_;  // guards cooldowns_
  std::map<std::string, ctx::Clock::time_point> cooldowns_;

  // Start of the pool rotation; changed only by atomic add, no lock.
  std::atomic<uint64_t> pool_cursor_{0};

  // Writes usage rows; one worker. Thread-safe itself.
  std::unique_ptr<executor::Executor> usage_writer_;
};

}  // namespace nabix::ai
