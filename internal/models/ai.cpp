/*
 * Holds the AI provider settings: the built-in default configuration, its JSON form, and the
 * readers that turn JSON text back into it. The parse functions hand their parsed value to
 * ReadConfig or ReadProfile, which fill a default-built struct key by key through small typed
 * readers that all look keys up with Member. An absent or null key keeps the struct's default, and
 * the first value of a wrong type ends the read with an error. ParseAIConfigRequest is the strict
 * entry: it also refuses unknown keys and reports where an API key was sent. No state is shared
 * between calls.
 */
#include "internal/models/ai.h"

#include <cmath>
#include <limits>

#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"

namespace nabix::models {

// "gemini" is matched as written, before lower-casing, while the other names match in any case:
// "DeepSeek" gets the DeepSeek URL, "Gemini" the OpenAI one. An unknown or empty provider also
// gets the OpenAI URL.
std::string_view DefaultBaseURL(std::string_view provider) {
  if (provider == "gemini") return kGeminiBaseURL;
  const std::string lower = text::ToLower(provider);
  if (lower == "ollama") return kOllamaBaseURL;
  if (lower == "deepseek") return kDeepSeekBaseURL;
  return kOpenAIBaseURL;
}

// Copies only the connection settings. active_id is not touched, so a caller that switches
// profiles has to set it as well.
void CopyProfileToTop(const AIProfile& p, AIConfig& c) {
  c.provider = p.provider;
  c.base_url = p.base_url;
  c.api_key = p.api_key;
  c.default_model = p.default_model;
  c.temperature = p.temperature;
  c.timeout_sec = p.timeout_sec;
}

AIConfig DefaultAIConfig(std::string_view gemini_api_key) {
  struct Row {
    const char* id;
    const char* name;
    const char* provider;
    std::string_view base_url;
    const char* model;
    bool recommended;
    const char* quota;
  };
  static const Row kProfiles[] = {
      {"gemini-38-flash", "Gemini 3.8 Flash", "gemini", kGeminiBaseURL, "gemini-3.8-flash", false,
       "5 RPM / 20 RPD"},
      {"gemini-36-flash", "Gemini 3.6 Flash", "gemini", kGeminiBaseURL, "gemini-3.6-flash", false,
       "5 RPM / 20 RPD"},
      {"gemini-31-flash-lite", "Gemini 3.1 Flash Lite (推荐)", "gemini", kGeminiBaseURL,
       "gemini-3.1-flash-lite", true, "15 RPM / 500 RPD (推荐使用)"},
      {"gemini-35-flash-lite", "Gemini 3.5 Flash Lite (推荐)", "gemini", kGeminiBaseURL,
       "gemini-3.5-flash-lite", true, "15 RPM / 500 RPD (推荐使用)"},
      {"gemini-4-hydrogen", "Gemini 4 Hydrogen", "gemini", kGeminiBaseURL, "gemini-4-hydrogen",
       false, "次世代文本生成模型"},
      {"deepseek-chat", "DeepSeek 官方 API", "deepseek", kDeepSeekBaseURL, "deepseek-chat", false,
       "按量计费"},
      {"openai-gpt4o", "OpenAI 官方 API", "openai", kOpenAIBaseURL, "gpt-4o-mini", false,
       "按量计费"},
  };
  AIConfig c;
  for (const Row& r : kProfiles) {
    AIProfile p;
    p.id = r.id;
    p.name = r.name;
    p.provider = r.provider;
    p.base_url = std::string(r.base_url);
    // Only the Gemini rows receive the given key; the DeepSeek and OpenAI profiles keep the
    // default api_key of AIProfile.
    if (p.provider == "gemini") p.api_key = std::string(gemini_api_key);
    p.default_model = r.model;
    p.temperature = 0.7;
    p.timeout_sec = 60;
    p.is_recommended = r.recommended;
    p.quota_desc = r.quota;
    c.profiles.push_back(std::move(p));
  }
  // Picked by position: index 2 is the "gemini-31-flash-lite" row, so inserting or reordering rows
  // above it changes the default model. The reference points into c.profiles and stays valid only
  // while nothing is added to that vector.
  const AIProfile& active = c.profiles[2];
  c.enabled = true;
  CopyProfileToTop(active, c);
  c.active_id = active.id;
  c.pool_enabled = false;
  return c;
}

nlohmann::ordered_json ToJSON(const AIImage& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["mime_type"] = v.mime_type;
  o["data"] = v.data;
  return o;
}

// The API key is written out in full, so a caller that must not reveal it has to blank it first.
// The last three keys are left out when false or empty.
nlohmann::ordered_json ToJSON(const AIProfile& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = v.id;
  o["name"] = v.name;
  o["provider"] = v.provider;
  o["base_url"] = v.base_url;
  o["api_key"] = v.api_key;
  o["default_model"] = v.default_model;
  o["temperature"] = v.temperature;
  o["timeout_sec"] = v.timeout_sec;
  if (v.is_recommended) o["is_recommended"] = true;
  if (!v.quota_desc.empty()) o["quota_desc"] = v.quota_desc;
  if (v.in_pool) o["in_pool"] = true;
  return o;
}

// The top-level connection fields are written as they stand, without comparing them with the
// profile active_id names.
nlohmann::ordered_json ToJSON(const AIConfig& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["enabled"] = v.enabled;
  o["provider"] = v.provider;
  o["base_url"] = v.base_url;
  o["api_key"] = v.api_key;
  o["default_model"] = v.default_model;
  o["temperature"] = v.temperature;
  o["timeout_sec"] = v.timeout_sec;
  o["active_id"] = v.active_id;
  if (v.pool_enabled) o["pool_enabled"] = true;
  nlohmann::ordered_json profiles = nlohmann::ordered_json::array();
  for (const AIProfile& p : v.profiles) profiles.push_back(ToJSON(p));
  // A nil list is written as null, as the stored form of older versions.
  o["profiles"] = v.profiles.empty() ? nlohmann::ordered_json(nullptr) : std::move(profiles);
  return o;
}

namespace {

// Finds a member by exact key, else by case-insensitive key.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  // The exact key wins over any other spelling. Without it, the first match in the object's key
  // order is taken: with both "API_KEY" and "Api_Key" present that is "API_KEY", as the keys are
  // sorted by byte. The pointer returned belongs to obj and must not outlive it.
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (text::EqualFold(m.key(), key)) return &*m;
  }
  return nullptr;
}

Error TypeError(std::string_view field, std::string_view want) {
  return errors::Errorf("json: cannot unmarshal into field {} of type {}", field, want);
}

// Success does not mean a value was found: an absent or null key returns no error and leaves `out`
// as it was. A wrong type leaves it unchanged too.
Error ReadString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(key, "string");
  out = v->get<std::string>();
  return {};
}

Error ReadBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(key, "bool");
  out = v->get<bool>();
  return {};
}

Error ReadFloat(const nlohmann::json& obj, std::string_view key, double& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  // Integers pass as well, so a temperature of 1 is read as 1.0.
  if (!v->is_number()) return TypeError(key, "float64");
  out = v->get<double>();
  return {};
}

Error ReadInt(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    // Unsigned values count as integers too, and one above 2^63-1 would wrap when read as int64:
    // 9223372036854775808 would turn negative. It is refused instead.
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return TypeError(key, "int");
    }
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_float()) {
    // The bound 9.2e18 lies just below 2^63 (about 9.223e18), so the cast cannot overflow;
    // infinity fails it, and NaN already fails the comparison with itself.
    const double d = v->get<double>();
    // 1e2 is an integer in JSON terms; 1.5 is not.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return TypeError(key, "int");
}

// Stops at the first bad field, leaving `p` partly filled, so callers drop it on error.
Error ReadProfile(const nlohmann::json& v, AIProfile& p) {
  if (!v.is_object()) return TypeError("profiles", "AIProfile");
  Error err;
  if ((err = ReadString(v, "id", p.id))) return err;
  if ((err = ReadString(v, "name", p.name))) return err;
  if ((err = ReadString(v, "provider", p.provider))) return err;
  if ((err = ReadString(v, "base_url", p.base_url))) return err;
  if ((err = ReadString(v, "api_key", p.api_key))) return err;
  if ((err = ReadString(v, "default_model", p.default_model))) return err;
  if ((err = ReadFloat(v, "temperature", p.temperature))) return err;
  if ((err = ReadInt(v, "timeout_sec", p.timeout_sec))) return err;
  if ((err = ReadBool(v, "is_recommended", p.is_recommended))) return err;
  if ((err = ReadString(v, "quota_desc", p.quota_desc))) return err;
  if ((err = ReadBool(v, "in_pool", p.in_pool))) return err;
  return {};
}

Result<AIConfig> ReadConfig(const nlohmann::json& v) {
  AIConfig c;
  if (v.is_null()) return c;
  if (!v.is_object()) return TypeError("", "AIConfig");
  Error err;
  if ((err = ReadBool(v, "enabled", c.enabled))) return err;
  if ((err = ReadString(v, "provider", c.provider))) return err;
  if ((err = ReadString(v, "base_url", c.base_url))) return err;
  if ((err = ReadString(v, "api_key", c.api_key))) return err;
  if ((err = ReadString(v, "default_model", c.default_model))) return err;
  if ((err = ReadFloat(v, "temperature", c.temperature))) return err;
  if ((err = ReadInt(v, "timeout_sec", c.timeout_sec))) return err;
  if ((err = ReadString(v, "active_id", c.active_id))) return err;
  if ((err = ReadBool(v, "pool_enabled", c.pool_enabled))) return err;
  // An absent or null list leaves the profiles empty, which is also how ToJSON writes an empty
  // list.
  if (const nlohmann::json* list = Member(v, "profiles"); list && !list->is_null()) {
    if (!list->is_array()) return TypeError("profiles", "[]AIProfile");
    for (const auto& item : *list) {
      AIProfile p;
      // A null item is still added, as a default profile, so that positions match those in the
      // JSON list.
      if (!item.is_null() && (err = ReadProfile(item, p))) return err;
      c.profiles.push_back(std::move(p));
    }
  }
  return c;
}

// The JSON keys the readers above take, for the requests that refuse any
// other.
constexpr std::string_view kConfigKeys[] = {
    "enabled",     "provider",    "base_url",  "api_key",      "default_model",
    "temperature", "timeout_sec", "active_id", "pool_enabled", "profiles"};
// A key newly read in ReadProfile must be added here too, or ParseAIConfigRequest refuses requests
// that carry it.
constexpr std::string_view kProfileKeys[] = {
    "id",          "name",        "provider",       "base_url",   "api_key", "default_model",
    "temperature", "timeout_sec", "is_recommended", "quota_desc", "in_pool"};

// Compares without regard to case, as Member does, so a spelling the readers would accept, such as
// "Base_URL", is not refused here.
template <size_t N>
Error UnknownMember(const nlohmann::json& obj, const std::string_view (&keys)[N]) {
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    bool known = false;
    for (std::string_view key : keys) known = known || text::EqualFold(m.key(), key);
    if (!known) return errors::Errorf("json: unknown field {}", json::Quote(m.key()));
  }
  return {};
}

// An empty string counts as carried, a null does not; this separates a key deliberately sent empty
// from one left out.
bool Carries(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Member(obj, key);
  return v != nullptr && !v->is_null();
}

}  // namespace

// `sent` is cleared first and filled along the way, so it can be incomplete after an error; use it
// only when the result is ok.
Result<AIConfig> ParseAIConfigRequest(std::string_view text, AIConfigKeysSent& sent) {
  sent = {};
  if (!text::ValidUTF8(text)) return errors::New("invalid JSON: the text is not valid UTF-8");
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  // Runs before the key checks, so type errors are reported ahead of unknown keys, and whatever
  // passes it and is not null is known to be an object.
  Result<AIConfig> config = ReadConfig(*parsed);
  if (!config.ok() || parsed->is_null()) return config;
  if (Error err = UnknownMember(*parsed, kConfigKeys)) return err;
  sent.top = Carries(*parsed, "api_key");
  if (const nlohmann::json* list = Member(*parsed, "profiles"); list && list->is_array()) {
    for (const nlohmann::json& item : *list) {
      if (item.is_object()) {
        if (Error err = UnknownMember(item, kProfileKeys)) return err;
      }
      // One flag per list item, null items included, keeps sent.profiles aligned with
      // config.profiles: [{"api_key":""}, null, {"id":"a"}] gives true, false, false.
      sent.profiles.push_back(item.is_object() && Carries(item, "api_key"));
    }
  }
  return config;
}

// The lenient counterpart of ParseAIConfigRequest: unknown keys are ignored and the text gets no
// separate UTF-8 check.
Result<AIConfig> ParseAIConfig(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  return ReadConfig(*parsed);
}

Result<AIProfile> ParseAIProfile(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  AIProfile p;
  if (parsed->is_null()) return p;
  // Checked here although ReadProfile checks it too, because that one would blame a field
  // "profiles" this text does not have.
  if (!parsed->is_object()) return TypeError("", "AIProfile");
  if (Error err = ReadProfile(*parsed, p)) return err;
  return p;
}

// Only the shape is checked; neither the MIME type nor the data is validated. A null list gives no
// images, a null item an image with default fields, and one bad item fails the whole list.
Result<std::vector<AIImage>> ParseAIImages(const nlohmann::json& list) {
  std::vector<AIImage> images;
  if (list.is_null()) return images;
  if (!list.is_array()) return TypeError("images", "[]AIImage");
  for (const nlohmann::json& item : list) {
    AIImage image;
    if (!item.is_null()) {
      if (!item.is_object()) return TypeError("images", "AIImage");
      if (Error err = ReadString(item, "mime_type", image.mime_type)) return err;
      if (Error err = ReadString(item, "data", image.data)) return err;
    }
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace nabix::models
