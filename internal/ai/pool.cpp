/*
 * Turns a configuration into provider nodes and keeps the table of nodes and models that are
 * resting after an error. SelectPoolCandidates builds the nodes, rotates them with a shared cursor
 * and puts the cooling ones last; MarkNodeCooldown writes the end times this order depends on,
 * MarkModelCooldown those that GetEffectiveModel looks up by model name. Both kinds of entry share
 * one map, cooldowns_, guarded by cooldown_mu_: lookups take it shared, changes exclusively. Node
 * keys must be made from nodes already split to one API key, or marking, listing and clearing
 * would address different entries.
 */
#include "internal/ai/pool.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>

#include "internal/ai/engine.h"
#include "internal/ai/internal.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"

namespace nabix::ai {
namespace {

bool IsBlank(std::string_view s) { return text::TrimSpace(s).empty(); }

std::string KeyHash(std::string_view api_key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(api_key.data(), api_key.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 6 && i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

struct CooldownRule {
  std::vector<std::string_view> words;
  std::chrono::seconds duration;
};

std::chrono::seconds CooldownFor(const Error& err) {
  // Rules are tried from top to bottom and the first with a word anywhere in the message wins:
  // "429 timeout" gives 60 seconds, not 30. The words must be lower case, because the message is
  // lower-cased before the search.
  static const std::vector<CooldownRule> kRules = {
      {{"401", "403", "invalid api key"}, std::chrono::seconds(300)},
      {{"429", "rate limit", "quota"}, std::chrono::seconds(60)},
      {{"500", "502", "503", "504", "timeout"}, std::chrono::seconds(30)},
  };
  const std::string lowered = text::ToLower(err.message());
  for (const auto& rule : kRules) {
    for (std::string_view word : rule.words) {
      if (lowered.find(word) != std::string::npos) return rule.duration;
    }
  }
  return std::chrono::seconds(15);
}

// Rounds toward zero: 1.9 s gives 1, and 0.4 s gives 0.
int64_t WholeSeconds(ctx::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The nodes of one profile as the cooldown listing and clearing see it.
std::vector<std::string> ProfileNodeKeys(const models::AIProfile& profile) {
  // These are the fields that ExpandConfigKeys and PoolNodeKey read. A field added to the node key
  // must be copied here too, or listing and clearing would miss the entries.
  models::AIConfig config;
  config.provider = profile.provider;
  config.base_url = profile.base_url;
  config.api_key = profile.api_key;
  config.default_model = profile.default_model;
  std::vector<std::string> keys;
  for (const auto& node : ExpandConfigKeys(config)) keys.push_back(PoolNodeKey(node));
  return keys;
}

}  // namespace

std::vector<std::string> SplitAPIKeys(std::string_view api_key) {
  std::string normalized;
  normalized.reserve(api_key.size());
  for (size_t i = 0; i < api_key.size(); ++i) {
    if (api_key[i] == '\r' && i + 1 < api_key.size() && api_key[i + 1] == '\n') continue;
    normalized += api_key[i] == ',' ? '\n' : api_key[i];
  }
  std::vector<std::string> keys;
  size_t start = 0;
  // The bound is inclusive, so an empty last piece is visited and dropped. "a,b" becomes "a\nb"
  // (size 3): start 0 gives "a", start 2 gives "b" with end 3, and start 4 ends the loop.
  while (start <= normalized.size()) {
    size_t end = normalized.find('\n', start);
    if (end == std::string::npos) end = normalized.size();
    std::string piece = text::TrimSpace(std::string_view(normalized).substr(start, end - start));
    if (!piece.empty()) keys.push_back(std::move(piece));
    start = end + 1;
  }
  return keys;
}

std::vector<models::AIConfig> ExpandConfigKeys(const models::AIConfig& config) {
  const std::vector<std::string> keys = SplitAPIKeys(config.api_key);
  if (keys.empty()) return {config};
  std::vector<models::AIConfig> nodes;
  nodes.reserve(keys.size());
  for (const auto& key : keys) {
    nodes.push_back(config);
    nodes.back().api_key = key;
  }
  return nodes;
}

std::vector<models::AIConfig> BuildPoolCandidates(const models::AIConfig& config) {
  std::vector<models::AIConfig> nodes;
  if (config.pool_enabled) {
    for (const auto& profile : config.profiles) {
      if (!profile.in_pool || IsBlank(profile.api_key)) continue;
      models::AIConfig node;
      node.enabled = config.enabled;
      node.provider = profile.provider;
      node.base_url = profile.base_url;
      node.api_key = profile.api_key;
      node.default_model = profile.default_model;
      // A temperature of 0 counts as unset, so a profile can't ask for 0 while the top level has
      // another value.
      node.temperature = profile.temperature != 0 ? profile.temperature : config.temperature;
      node.timeout_sec = profile.timeout_sec > 0 ? profile.timeout_sec : config.timeout_sec;
      for (auto& expanded : ExpandConfigKeys(node)) nodes.push_back(std::move(expanded));
    }
  }
  // Reached with the pool off, and also with the pool on when no profile qualified.
  if (nodes.empty() && !IsBlank(config.api_key)) nodes = ExpandConfigKeys(config);
  return nodes;
}

std::string PoolNodeKey(const models::AIConfig& node) {
  std::string key = text::ToLower(text::TrimSpace(node.provider));
  key += '|';
  key += TrimTrailingSlashes(text::TrimSpace(node.base_url));
  key += '|';
  key += text::TrimSpace(node.default_model);
  key += '|';
  // The key is hashed untrimmed, so " k" and "k" are different nodes; ExpandConfigKeys trims
  // before nodes get here.
  key += KeyHash(node.api_key);
  return key;
}

std::vector<models::AIConfig> Engine::SelectPoolCandidates(const models::AIConfig& config) {
  std::vector<models::AIConfig> candidates = BuildPoolCandidates(config);
  const size_t n = candidates.size();
  if (n < 2) return candidates;
  const uint64_t start = pool_cursor_.fetch_add(1);
  std::vector<models::AIConfig> ready, cooling;
  for (size_t i = 0; i < n; ++i) {
    // The remainder is taken before adding i, so the sum can't overflow however far the cursor has
    // run. With 3 nodes and start 4 the order is 1, 2, 0; if node 2 is cooling the result is 1, 0,
    // 2. Each index comes up once, so moving the node out is fine.
    models::AIConfig& node = candidates[(start % n + i) % n];
    (IsNodeCooling(PoolNodeKey(node)) ? cooling : ready).push_back(std::move(node));
  }
  // Cooling nodes are kept as a last resort: when every node is cooling, the caller still gets the
  // full list.
  for (auto& node : cooling) ready.push_back(std::move(node));
  return ready;
}

bool Engine::IsNodeCooling(const std::string& node_key) {
  {
    std::shared_lock lock(cooldown_mu_);
    auto it = cooldowns_.find(node_key);
    if (it == cooldowns_.end()) return false;
    if (Now() < it->second) return true;
  }
  // A shared lock can't be upgraded, so it is released first. Another thread may change the map in
  // between, which is why the entry is looked up again and its end checked again before erasing.
  std::unique_lock lock(cooldown_mu_);
  auto it = cooldowns_.find(node_key);
  // Renewed meanwhile: the new end stays.
  if (it != cooldowns_.end() && !(Now() < it->second)) cooldowns_.erase(it);
  return false;
}

void Engine::MarkNodeCooldown(const std::string& node_key, const Error& err) {
  if (!err) return;
  const auto duration = CooldownFor(err);
  std::unique_lock lock(cooldown_mu_);
  // A new error replaces the end, even with an earlier one: a 401 at second 0 sets 300, a 503 at
  // second 10 then sets 40.
  cooldowns_[node_key] = ctx::AddSaturated(Now(), duration);
}

void Engine::MarkModelCooldown(const std::string& model, timefmt::Duration duration) {
  {
    // The inner scope releases the lock before the log call, so logging doesn't hold up other
    // users of the table.
    std::unique_lock lock(cooldown_mu_);
    cooldowns_[model] =
        ctx::AddSaturated(Now(), std::chrono::duration_cast<ctx::Clock::duration>(duration));
  }
  log::Printf(
      "[AI Engine] 熔断器生效: 模型 '{}' 配额耗尽或过载，进入冷却期 {}。"
      "在此期间请求将自动直连推荐高配额模型，杜绝无效 RPD 浪费。",
      model, timefmt::FormatDuration(duration));
}

// Leaves expired entries in place, as a shared lock doesn't allow erasing. The end itself no
// longer counts as cooling.
bool Engine::IsModelInCooldown(const std::string& key) const {
  std::shared_lock lock(cooldown_mu_);
  auto it = cooldowns_.find(key);
  return it != cooldowns_.end() && Now() < it->second;
}

std::map<std::string, int64_t> Engine::GetCooldownModels() const {
  std::map<std::string, int64_t> out;
  std::shared_lock lock(cooldown_mu_);
  const auto now = Now();
  for (const auto& [key, end] : cooldowns_) {
    // An entry with less than a second left is listed with 0.
    if (end > now) out[key] = WholeSeconds(end - now);
  }
  return out;
}

std::map<std::string, int64_t> Engine::GetProfileCooldowns() const {
  const models::AIConfig config = GetConfig();
  std::map<std::string, int64_t> out;
  if (config.profiles.empty()) return out;
  std::shared_lock lock(cooldown_mu_);
  if (cooldowns_.empty()) return out;
  const auto now = Now();
  for (const auto& profile : config.profiles) {
    int64_t longest = 0;
    for (const auto& key : ProfileNodeKeys(profile)) {
      auto it = cooldowns_.find(key);
      if (it == cooldowns_.end() || !(it->second > now)) continue;
      // Raised to at least 1, or a node with 0.4 s left would count as 0 and its profile would be
      // missing below. The longest rest among the profile's keys is reported: 12 and 45 give 45,
      // even if a third key is ready.
      longest = std::max(longest, std::max<int64_t>(WholeSeconds(it->second - now), 1));
    }
    if (longest > 0) out[profile.id] = longest;
  }
  return out;
}

void Engine::ClearCooldown(std::string_view profile_id, std::string_view key) {
  const models::AIConfig config = GetConfig();
  std::unique_lock lock(cooldown_mu_);
  const std::string id = text::TrimSpace(profile_id);
  const std::string entry = text::TrimSpace(key);
  // Two blank arguments mean the whole table, node and model entries alike.
  if (id.empty() && entry.empty()) {
    cooldowns_.clear();
    return;
  }
  if (!entry.empty()) cooldowns_.erase(entry);
  if (id.empty()) return;
  for (const auto& profile : config.profiles) {
    if (profile.id != id) continue;
    for (const auto& node_key : ProfileNodeKeys(profile)) cooldowns_.erase(node_key);
    // MarkModelCooldown files its entries under the bare model name, which the node keys above
    // don't cover.
    if (!profile.default_model.empty()) cooldowns_.erase(profile.default_model);
    break;
  }
}

// Makes one substitution and doesn't check the last choice: "gemini-3.5-flash-lite" is returned
// even if it is cooling too. A cooling model without a substitute here comes back unchanged.
std::string Engine::GetEffectiveModel(const std::string& model) const {
  if (!IsModelInCooldown(model)) return model;
  if (model == "gemini-3.8-flash" || model == "gemini-3.6-flash") {
    return IsModelInCooldown("gemini-3.1-flash-lite") ? "gemini-3.5-flash-lite"
                                                      : "gemini-3.1-flash-lite";
  }
  if (model == "gemini-3.1-flash-lite") return "gemini-3.5-flash-lite";
  return model;
}

}  // namespace nabix::ai
