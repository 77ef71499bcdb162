// The AI configuration, stored as JSON in option `site_ai_config`, and the
// image record of multimodal calls. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/errors/errors.h"

namespace nabix::models {

// Public API base addresses of the providers the default profiles name.
inline constexpr std::string_view kGeminiBaseURL =
    "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kDeepSeekBaseURL = "https://api.deepseek.com/v1";
inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kOllamaBaseURL = "http://localhost:11434/v1";

// The base URL the adapters call a node at when its own is empty: exactly
// "gemini" kGeminiBaseURL; "ollama" and "deepseek" (any letter case) their
// own; any other provider kOpenAIBaseURL.
std::string_view DefaultBaseURL(std::string_view provider);

// One reference image: its MIME type and its bytes in base64.
struct AIImage {
  std::string mime_type;
  std::string data;
};

struct AIProfile {
  std::string id;
  std::string name;
  std::string provider;
  std::string base_url;
  std::string api_key;
  std::string default_model;
  double temperature = 0;
  int64_t timeout_sec = 0;
  bool is_recommended = false;  // JSON key left out when false
  std::string quota_desc;       // JSON key left out when empty
  bool in_pool = false;         // JSON key left out when false
};

struct AIConfig {
  bool enabled = false;
  std::string provider;
  std::string base_url;
  std::string api_key;
  std::string default_model;
  double temperature = 0;
  int64_t timeout_sec = 0;
  std::string active_id;
  bool pool_enabled = false;  // JSON key left out when false
  std::vector<AIProfile> profiles;
};

// The profile's provider, base URL, key, model, temperature and time-out
// become the top level's.
void CopyProfileToTop(const AIProfile& p, AIConfig& c);

// A fresh default configuration: enabled, seven profiles, the top level
// mirroring "gemini-31-flash-lite". No API key is built in: the five Gemini
// profiles, and so the top level, carry `gemini_api_key` (the
// installation's; empty: none), the others none.
AIConfig DefaultAIConfig(std::string_view gemini_api_key = {});

// JSON forms, keys in field order; write them with json::MarshalOrdered.
nlohmann::ordered_json ToJSON(const AIImage& v);
nlohmann::ordered_json ToJSON(const AIProfile& v);
nlohmann::ordered_json ToJSON(const AIConfig& v);

// Reads a configuration from JSON text the way the stored option is read:
// keys matched exactly or, failing that, ignoring case; unknown keys and
// nulls skipped; missing keys left at the zero value. A value of the wrong
// type (a text for `enabled`, 1.5 for `timeout_sec`) or text that is not
// JSON fails.
Result<AIConfig> ParseAIConfig(std::string_view text);
// Which `api_key` members a client's configuration carried (present and not
// null): the top level's, and each profile's in the list's order.
struct AIConfigKeysSent {
  bool top = false;
  std::vector<bool> profiles;
};

// Reads a configuration a client sent: as ParseAIConfig, and refused besides
// when the text is not valid UTF-8 or an object holds a member that names
// none of its fields (names compared as ParseAIConfig compares them), since
// such a body was meant for something else. `sent` tells which keys it
// carried.
Result<AIConfig> ParseAIConfigRequest(std::string_view text, AIConfigKeysSent& sent);

// The same for one profile (a top-level null gives an empty one).
Result<AIProfile> ParseAIProfile(std::string_view text);
// Reference images of a request body, read the same way: null gives none;
// anything but a list of objects (or nulls) with text fields fails.
Result<std::vector<AIImage>> ParseAIImages(const nlohmann::json& list);

}  // namespace nabix::models
