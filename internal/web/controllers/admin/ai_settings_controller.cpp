/*
 * Shows, merges, tests and stores the AI configuration, masking API keys before a configuration
 * goes out and resolving a masked or left-out key that comes back to the stored one. A write holds
 * one mutex while it reads the engine's configuration, prepares the new one, saves it to the
 * database and hands it to the engine, so a failed save leaves the engine as it was. The
 * connection test runs on a temporary engine and stores nothing. Cooldowns are read from and
 * cleared in the shared engine, whose configuration is the one in force.
 */
#include "internal/web/controllers/admin/ai_settings_controller.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/ai/engine.h"
#include "internal/database/db.h"
#include "internal/options/keys.h"
#include "internal/options/store.h"
#include "internal/platform/http/bind.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/reply.h"

namespace nabix::admin {

namespace {

using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;

// A key containing this mark is taken as a display form and not as a key. MaskAPIKey has to keep
// writing it, or its output would come back from a client and be saved as a new key.
constexpr std::string_view kMaskMark = "****";

bool IsMasked(std::string_view key) { return key.find(kMaskMark) != std::string_view::npos; }

// An entry's stored key and where it goes.
struct StoredKey {
  // These are views into the stored configuration, which must outlive this value and stay
  // unchanged while it is in use.
  std::string_view provider;
  std::string_view base_url;
  std::string_view api_key;
};

// The stored profile with id `profile_id` whose key a masked or left-out
// one stands for: the first with that id whose key is not masked.
std::optional<StoredKey> StoredProfileKey(const models::AIConfig& stored,
                                          std::string_view profile_id) {
  for (const models::AIProfile& p : stored.profiles) {
    if (p.id == profile_id && !IsMasked(p.api_key)) {
      return StoredKey{p.provider, p.base_url, p.api_key};
    }
  }
  return std::nullopt;
}

// The key an entry at (provider, base_url) is saved with: `key` when sent
// in clear (`sent`, not masked); else the stored key when it would go to the
// same place; else, for a left-out key with no stored key to keep, empty.
// Nothing when the key must be entered again: a masked one that stands for
// no stored key, or one whose stored key would go elsewhere.
std::optional<std::string> KeyToSave(std::string key, bool sent,
                                     const std::optional<StoredKey>& stored,
                                     std::string_view provider, std::string_view base_url) {
  const bool masked = sent && IsMasked(key);
  // An empty key that was sent counts as sent in clear: it is returned as it is, and so removes
  // the stored key. Leaving the key out is the way to keep it.
  if (sent && !masked) return key;
  const bool kept =
      stored && !IsMasked(stored->api_key) && !text::TrimSpace(stored->api_key).empty();
  // A stored key is tied to its provider and base URL. Without this test, changing the address
  // alone would send the existing key to the new place.
  if (kept && ai::SameNodeBaseURL(stored->provider, stored->base_url, provider, base_url)) {
    return std::string(stored->api_key);
  }
  // A left-out key that has a stored one gets this far only when the destination changed. It is
  // then refused below, not silently emptied.
  if (!masked && !kept) return std::string();
  return std::nullopt;
}

// The first id two profiles share.
std::optional<std::string> RepeatedProfileID(const std::vector<models::AIProfile>& profiles) {
  std::set<std::string_view> seen;
  for (const models::AIProfile& p : profiles) {
    // The insertion reports false when the id is already in the set. Two profiles without an id
    // share the empty one and so count as repeated.
    if (!seen.insert(p.id).second) return p.id;
  }
  return std::nullopt;
}

// A time-out below 0 is 60 s; one above kMaxTimeoutSec is kMaxTimeoutSec.
int64_t ClampedTimeout(int64_t seconds) {
  // Zero is not replaced: -5 gives 60, while 0 stays 0.
  if (seconds < 0) return 60;
  return std::min(seconds, kMaxTimeoutSec);
}

OrderedJSON SecondsJSON(const std::map<std::string, int64_t>& seconds) {
  // Starting from an explicit object makes an empty map appear as {} and not as null.
  OrderedJSON o = OrderedJSON::object();
  for (const auto& [key, n] : seconds) o[key] = n;
  return o;
}

// The configuration as GET shows it before masking: one without profiles is
// completed, from `engine`'s defaults when it names no provider and no key
// (nothing of this is stored).
models::AIConfig SettingsView(models::AIConfig c, const ai::Engine& engine) {
  if (!c.profiles.empty()) return c;
  // Top-level settings without profiles are shown as one profile with a fixed id. UpdateSettings
  // merges against this same view, so when a client sends that profile back with its masked key,
  // StoredProfileKey finds the real key under "default-profile".
  if (!c.provider.empty() || !c.api_key.empty()) {
    c.active_id = "default-profile";
    c.profiles.push_back({.id = "default-profile",
                          .name = fmt::format("Default ({})", c.provider),
                          .provider = c.provider,
                          .base_url = c.base_url,
                          .api_key = c.api_key,
                          .default_model = c.default_model,
                          .temperature = c.temperature,
                          .timeout_sec = c.timeout_sec});
    return c;
  }
  models::AIConfig defaults = engine.DefaultConfig();
  // Only the profiles and the active id come from the defaults; the other top-level fields stay as
  // the engine reported them.
  c.profiles = std::move(defaults.profiles);
  c.active_id = std::move(defaults.active_id);
  return c;
}

// A parse error without the input it quotes: nlohmann's "; last read: '…'"
// may hold part of a key.
Error WithoutEcho(const Error& err) {
  const std::string& message = err.message();
  // For example, "syntax error; last read: 'abc'" is cut to "syntax error", while a message
  // without the marker is returned whole.
  const size_t cut = message.find("; last read:");
  if (cut == std::string::npos) return err;
  return errors::New(message.substr(0, cut));
}

class Controller {
 public:
  explicit Controller(const AISettingsServices& s) : s_(s) {}

  void GetSettings(http::Context& ctx) {
    // The view is completed first, so that the profiles it adds are masked together with the rest.
    models::AIConfig view = MaskConfig(SettingsView(s_.engine.GetConfig(), s_.engine));
    reply::Envelope(ctx, 200, 0,
                    {{"message", "success"},
                     {"data", models::ToJSON(view)},
                     {"cooldowns", SecondsJSON(s_.engine.GetCooldownModels())},
                     {"profile_cooldowns", SecondsJSON(s_.engine.GetProfileCooldowns())},
                     // Whether a call can be made now, as the writing
                     // assistant and the audit judge it.
                     {"ai_enabled", s_.engine.IsEnabled()}});
  }

  void UpdateSettings(http::Context& ctx) {
    Result<std::string> text = ctx.body();
    // Records which keys the request carried, because the parsed configuration holds plain strings
    // and cannot tell a left-out key from an empty one.
    models::AIConfigKeysSent sent;
    Result<models::AIConfig> body = text.ok() ? models::ParseAIConfigRequest(*text, sent)
                                              : Result<models::AIConfig>(text.error());
    if (!body.ok()) {
      reply::MessageWithError(ctx, 400, "Invalid request body", WithoutEcho(body.error()));
      return;
    }
    std::lock_guard lock(write_mu_);
    auto merged =
        MergeAISettings(std::move(*body), sent, SettingsView(s_.engine.GetConfig(), s_.engine));
    if (const auto* refused = std::get_if<AISettingsRefusal>(&merged)) {
      reply::MessageWithError(ctx, 400, refused->message, errors::New(refused->entry));
      return;
    }
    models::AIConfig config = std::move(std::get<models::AIConfig>(merged));
    if (Error err = SaveConfigToDB(config)) {
      reply::MessageWithError(ctx, 500, "Failed to save AI config to database", err);
      return;
    }
    s_.engine.UpdateConfig(config);
    // Masking comes after the save and the engine's update. Done earlier, it would put the masked
    // text in place of the real keys in both.
    reply::OKMessage(ctx, "AI configuration updated successfully",
                     models::ToJSON(MaskConfig(std::move(config))));
  }

  void SelectProfile(http::Context& ctx) {
    std::string id;
    Result<nlohmann::json> body = ctx.bind_json();
    Error err = body.ok() ? http::JsonFields(*body).get("id", id).error() : body.error();
    // Trimming serves only to detect a blank id; the search below compares the id exactly as sent.
    if (err || text::TrimSpace(id).empty()) {
      reply::Message(ctx, 400, "Profile ID is required");
      return;
    }
    std::lock_guard lock(write_mu_);
    models::AIConfig config = s_.engine.GetConfig();
    const models::AIProfile* chosen = nullptr;
    for (const models::AIProfile& p : config.profiles) {
      if (p.id == id) {
        chosen = &p;
        break;
      }
    }
    if (chosen == nullptr) {
      reply::Message(ctx, 404, fmt::format("AI Profile with ID '{}' not found", id));
      return;
    }
    // Copied now because `chosen` points into `config`, which the reply moves from. Reading the
    // name through the pointer there could find an emptied profile.
    const std::string name = chosen->name;
    config.active_id = chosen->id;
    models::CopyProfileToTop(*chosen, config);
    if (Error save = SaveConfigToDB(config)) {
      reply::MessageWithError(ctx, 500, "Failed to persist active profile", save);
      return;
    }
    s_.engine.UpdateConfig(config);
    reply::OKMessage(ctx, fmt::format("Switched active AI API to: {}", name),
                     models::ToJSON(MaskConfig(std::move(config))));
  }

  void TestConnection(http::Context& ctx) {
    Result<std::string> text = ctx.body();
    // A body that cannot be read or parsed leaves this profile empty. With no provider named, the
    // test then uses the engine's current configuration.
    models::AIProfile body;
    if (text.ok()) {
      if (Result<models::AIProfile> parsed = models::ParseAIProfile(*text); parsed.ok()) {
        body = std::move(*parsed);
      }
    }
    models::AIConfig config = s_.engine.GetConfig();
    if (!body.provider.empty()) {
      // A masked key it cannot replace is tested as none.
      const models::AIConfig stored = SettingsView(config, s_.engine);
      // The key counts as sent even when it is empty, so an empty field is tested as no key and is
      // not filled from the stored profile. A masked key is replaced only when provider and
      // address still match.
      std::string key = KeyToSave(body.api_key, true, StoredProfileKey(stored, body.id),
                                  body.provider, body.base_url)
                            .value_or("");
      config.provider = body.provider;
      config.base_url = body.base_url;
      config.default_model = body.default_model;
      config.timeout_sec = body.timeout_sec;
      config.temperature = body.temperature;
      config.api_key = std::move(key);
    }
    if (text::TrimSpace(config.api_key).empty()) {
      reply::Message(ctx, 400, "API Key is required to test connectivity");
      return;
    }
    // Its own engine: no database, so no gateway, no usage row, and the
    // shared engine's pool position and cooldowns stay as they are.
    ai::Engine tester(nullptr);
    tester.UpdateConfig(config);
    // The time limit hangs on a background context, so the call is not tied to the lifetime of the
    // request's own context.
    auto [call_ctx, cancel] = ctx::WithTimeout(ctx::Background(), s_.test_timeout);
    const ctx::Clock::time_point start = ctx::Clock::now();
    ai::WithUsage<std::string> answer =
        tester.ChatWithUsage(call_ctx, "admin:test", "You are a helpful assistant.",
                             "Respond with 'AI service connected successfully!' to confirm "
                             "connectivity.");
    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx::Clock::now() - start);
    cancel();
    if (answer.error) {
      reply::MessageWithError(ctx, 400, "AI connection test failed", answer.error);
      return;
    }
    reply::OKMessage(ctx, "AI connection test succeeded",
                     {{"reply", std::move(answer.value)},
                      {"model", config.default_model},
                      {"provider", config.provider},
                      {"latency_ms", latency.count()}});
  }

  void RecoverCooldown(http::Context& ctx) {
    std::string profile_id, model;
    Result<nlohmann::json> body = ctx.bind_json();
    if (!body.ok() ||
        http::JsonFields(*body).get("profile_id", profile_id).get("model", model).error()) {
      // Reading may fail after the first field was filled, as when profile_id is a string but
      // model is a number. Emptying both keeps ClearCooldown from acting on half a request.
      profile_id.clear();
      model.clear();
    }
    s_.engine.ClearCooldown(profile_id, model);
    reply::Envelope(ctx, 200, 0,
                    {{"message", "Cooldown status recovered"},
                     {"cooldowns", SecondsJSON(s_.engine.GetCooldownModels())},
                     {"profile_cooldowns", SecondsJSON(s_.engine.GetProfileCooldowns())}});
  }

  void GetProfiles(http::Context& ctx) {
    const models::AIConfig config = s_.engine.GetConfig();
    // Each item is built from named fields, with neither the key nor the base URL among them, so
    // this reply needs no masking. A field added here goes out as it is.
    OrderedJSON profiles = OrderedJSON::array();
    for (const models::AIProfile& p : config.profiles) {
      profiles.push_back({{"id", p.id},
                          {"name", p.name},
                          {"provider", p.provider},
                          {"default_model", p.default_model},
                          {"quota_desc", p.quota_desc},
                          {"is_recommended", p.is_recommended},
                          {"is_active", p.id == config.active_id}});
    }
    reply::OKMessage(ctx, "success",
                     {{"active_id", config.active_id}, {"profiles", std::move(profiles)}});
  }

 private:
  // Writes the row; the options store's cache is refreshed after the commit
  // (a direct write bypasses it).
  Error SaveConfigToDB(const models::AIConfig& config) {
    // The row holds the full keys, so callers must pass the unmasked configuration; a masked one
    // would overwrite the stored keys.
    Result<std::string> encoded = json::MarshalOrderedStrict(models::ToJSON(config));
    if (!encoded.ok()) return errors::Wrap("failed to serialize AI config: %w", encoded.error());
    // On an existing row only the value is replaced. The autoload flag 1 applies to a newly
    // inserted row, and an existing flag is kept.
    auto written = s_.db.WriteDB().Exec(
        "INSERT INTO options(key, value_json, autoload) VALUES(?, ?, 1) "
        "ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json",
        std::string(options::kSiteAIConfig), *encoded);
    if (!written.ok()) return written.error();
    // The row is written; a cache that fails to re-read catches up at its
    // next refresh.
    if (s_.options != nullptr) (void)s_.options->Refresh(options::kSiteAIConfig);
    return {};
  }

  const AISettingsServices s_;
  // Held by the writing handlers from reading the engine's configuration to
  // applying the new one, so row and engine end with the same configuration.
  std::mutex write_mu_;
};

}  // namespace

std::string MaskAPIKey(std::string_view key) {
  const std::string trimmed = text::TrimSpace(key);
  // A blank key stays empty and gets no mark, so a client can tell an unset key from a hidden one.
  if (trimmed.empty()) return "";
  // The length is in bytes. Nine bytes are the shortest key shown in part: "abcdefghi" becomes
  // "abc****fghi", which hides two. At eight, the three leading and four trailing bytes would
  // reveal all but one, so shorter keys get a fixed text that also contains the mark.
  if (trimmed.size() > 8) {
    return trimmed.substr(0, 3) + std::string(kMaskMark) + trimmed.substr(trimmed.size() - 4);
  }
  return "sk-****";
}

// Works on its own copy, so the caller's configuration keeps its real keys unless it is moved in.
models::AIConfig MaskConfig(models::AIConfig config) {
  config.api_key = MaskAPIKey(config.api_key);
  for (models::AIProfile& p : config.profiles) p.api_key = MaskAPIKey(p.api_key);
  return config;
}

std::variant<models::AIConfig, AISettingsRefusal> MergeAISettings(
    models::AIConfig c, const models::AIConfigKeysSent& sent, const models::AIConfig& stored) {
  // Both the search for the active profile and StoredProfileKey stop at the first matching id, so
  // a repeated id would make it unclear which profile or key is meant.
  if (std::optional<std::string> id = RepeatedProfileID(c.profiles)) {
    return AISettingsRefusal{kRepeatedProfileID, std::move(*id)};
  }
  // The top-level key is resolved here only when there are no profiles; otherwise the loop below
  // resolves each profile's own key.
  if (c.profiles.empty()) {
    std::optional<std::string> key = KeyToSave(
        std::move(c.api_key), sent.top, StoredKey{stored.provider, stored.base_url, stored.api_key},
        c.provider, c.base_url);
    if (!key) return AISettingsRefusal{kKeyMustBeEnteredAgain, std::string(kTopLevelEntry)};
    c.api_key = std::move(*key);
  }
  for (models::AIProfile& p : c.profiles) p.timeout_sec = ClampedTimeout(p.timeout_sec);
  models::AIProfile* active = nullptr;
  if (!c.active_id.empty()) {
    for (models::AIProfile& p : c.profiles) {
      if (p.id == c.active_id) {
        active = &p;
        break;
      }
    }
  }
  // Top-level edits go into the active profile before that profile is copied back to the top, or
  // the copy could undo them. Zero and empty mean not given: with 0.7 in the profile, a top-level
  // 0.3 replaces it and a top-level 0 leaves it.
  if (active != nullptr) {
    if (c.temperature > 0 && c.temperature != active->temperature) {
      active->temperature = c.temperature;
    }
    if (!c.default_model.empty() && c.default_model != active->default_model) {
      active->default_model = c.default_model;
    }
    if (!c.base_url.empty() && c.base_url != active->base_url) active->base_url = c.base_url;
    if (!c.provider.empty() && c.provider != active->provider) active->provider = c.provider;
  }
  // Keys are resolved after the top-level edits because those may change the active profile's
  // provider or base URL. Resolved earlier, a stored key would be checked against the old address
  // and then saved with the new one.
  for (size_t i = 0; i < c.profiles.size(); ++i) {
    models::AIProfile& p = c.profiles[i];
    // The list of flags may be shorter than the list of profiles; a profile past its end counts as
    // having sent no key.
    const bool key_sent = i < sent.profiles.size() && sent.profiles[i];
    std::optional<std::string> key = KeyToSave(
        std::move(p.api_key), key_sent, StoredProfileKey(stored, p.id), p.provider, p.base_url);
    if (!key) return AISettingsRefusal{kKeyMustBeEnteredAgain, p.name.empty() ? p.id : p.name};
    p.api_key = std::move(*key);
  }
  if (active != nullptr) {
    // Comes after the key loop, so the profile handed over already holds its resolved key and not
    // a masked one.
    models::CopyProfileToTop(*active, c);
  } else if (!c.profiles.empty()) {
    // Reached when the active id is empty or matches no profile: the first profile becomes the
    // active one.
    c.active_id = c.profiles.front().id;
    models::CopyProfileToTop(c.profiles.front(), c);
  }
  // The default address depends on the provider, so it is filled in only once the provider is
  // final.
  if (c.base_url.empty()) c.base_url = std::string(models::DefaultBaseURL(c.provider));
  // Applied again for the top level, since a configuration without profiles never went through the
  // loop above.
  c.timeout_sec = ClampedTimeout(c.timeout_sec);
  // Both ends of the range are accepted: 0 and 2 stay, while -1 and 2.1 become 0.7.
  if (c.temperature < 0 || c.temperature > 2) c.temperature = 0.7;
  return c;
}

void RegisterAISettingsRoutes(http::Routes& admin, const AISettingsServices& services) {
  // All routes share this one controller and therefore one write mutex, which keeps an update and
  // a profile switch from interleaving. With a controller per route each would lock its own mutex,
  // and one write could overwrite the other.
  auto c = std::make_shared<Controller>(services);
  const http::Middleware admin_only = middlewares::RequireRole({"admin"});
  admin.get("/settings/ai", [c](http::Context& ctx) { c->GetSettings(ctx); });
  admin.put("/settings/ai", {admin_only}, [c](http::Context& ctx) { c->UpdateSettings(ctx); });
  admin.post("/settings/ai/select", {admin_only},
             [c](http::Context& ctx) { c->SelectProfile(ctx); });
  admin.post("/settings/ai/test", {admin_only},
             [c](http::Context& ctx) { c->TestConnection(ctx); });
  admin.post("/settings/ai/cooldown/recover", [c](http::Context& ctx) { c->RecoverCooldown(ctx); });
  admin.get("/ai/profiles", [c](http::Context& ctx) { c->GetProfiles(ctx); });
}

}  // namespace nabix::admin
