// The AI settings administration: the AI configuration with masked keys, the
// active profile, the cooldowns and the connection test. Namespace
// nabix::admin (folder internal/web/controllers/admin).
//
// On the "/api/admin" group (bearer and read-only guards); the three routes
// marked "admin" also answer other roles 403 "Permission denied", since a
// profile pointed at another host would receive the stored key:
//   GET  /settings/ai                    "success", data the masked
//                                        configuration, cooldowns,
//                                        profile_cooldowns, ai_enabled
//                                        (Engine::IsEnabled)
//   PUT  /settings/ai             admin  "AI configuration updated
//                                        successfully", data masked
//   POST /settings/ai/select      admin  "Switched active AI API to: <name>"
//   POST /settings/ai/test        admin  "AI connection test succeeded", data
//                                        {reply, model, provider, latency_ms}
//   POST /settings/ai/cooldown/recover   "Cooldown status recovered",
//                                        cooldowns, profile_cooldowns
//   GET  /ai/profiles                    "success", data {active_id,
//                                        profiles}
//
// Keys never leave in clear: every configuration in a reply is masked
// (MaskConfig), and no reply or error text written here holds a key. A
// masked key sent back, and a key left out of a PUT body (or null), stand
// for the stored key of the same entry: the top level for the top level, a
// profile for the stored profile with its id, never another one. That key
// is taken only where it would go to the same place (ai::SameNodeBaseURL:
// the base URL, an empty one the provider's default, compared with the host
// in any letter case; the provider's name does not count). Where it would
// go elsewhere the PUT answers 400 kKeyMustBeEnteredAgain with the entry's
// name in `error` and changes nothing; so does a masked key that stands for
// no stored key, so a masked text is never saved as a key. A left-out key of
// an entry with no stored key stays empty; an empty key sent in clear clears
// the stored one. The connection test takes a masked key on the same terms
// and refuses one it cannot replace as a missing key.
//
// A PUT body that does not read as a configuration (not JSON, not UTF-8, a
// value of the wrong type, a member that is no field) answers 400 and
// changes nothing; so does one whose profiles share an id (400
// kRepeatedProfileID, the id in `error`), since a profile's key is found by
// its id.
//
// A save writes the option row `site_ai_config` (one upsert, autoload on a
// new row), refreshes the options store's cache of it, and then hands the
// configuration to the engine. A change made to the row by other means
// reaches the engine only at the next start.
//
// Thread safety: the writing handlers (PUT, select) hold one mutex of the
// registered routes from reading the engine's configuration to applying the
// new one, so the engine keeps the configuration whose row was written last.
// The connection test runs on an engine of its own, without a database: it
// records no usage row and touches no cooldown of the shared engine.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "internal/models/ai.h"
#include "internal/platform/context/context.h"
#include "internal/platform/http/router.h"

namespace nabix::db {
class DB;
}
namespace nabix::ai {
class Engine;
}
namespace nabix::options {
class Store;
}

namespace nabix::admin {

// How long the connection test waits for the provider.
inline constexpr ctx::Clock::duration kConnectionTestTimeout = std::chrono::seconds(25);

// The longest `timeout_sec` a save keeps (an hour); a longer one is stored
// as this.
inline constexpr int64_t kMaxTimeoutSec = 3600;

// What the routes use; every service must outlive the serving of the routes.
struct AISettingsServices {
  db::DB& db;
  ai::Engine& engine;
  options::Store* options = nullptr;  // null: no cache to refresh after a save
  ctx::Clock::duration test_timeout = kConnectionTestTimeout;
};

// Registers the routes above on `admin` (the "/api/admin" group).
void RegisterAISettingsRoutes(http::Routes& admin, const AISettingsServices& services);

// The key as replies show it: trimmed; empty stays empty; longer than 8
// bytes its first 3 bytes, "****" and its last 4; else "sk-****".
std::string MaskAPIKey(std::string_view key);

// `config` with the top-level key and every profile's key masked.
models::AIConfig MaskConfig(models::AIConfig config);

// The reply messages of a PUT body MergeAISettings refuses (400), with the
// entry it names in the reply's `error`.
inline constexpr std::string_view kKeyMustBeEnteredAgain =
    "API key must be entered again for the changed endpoint";
inline constexpr std::string_view kRepeatedProfileID = "Profile IDs must be unique";
// The entry named for the top level (a profile is named by its `name`, or
// its id when that is empty; a repeated id by the id).
inline constexpr std::string_view kTopLevelEntry = "top level";

struct AISettingsRefusal {
  std::string_view message;  // kKeyMustBeEnteredAgain or kRepeatedProfileID
  std::string entry;
};

// The configuration PUT /settings/ai saves for the body `body`, which
// carried the keys `sent`, given the configuration `stored` as GET shows it
// before masking (a stored one without profiles completed), or why nothing
// may be saved:
//   1. two profiles with one id: kRepeatedProfileID;
//   2. without profiles, a masked or left-out top-level key takes the
//      stored top-level key (with profiles the active one's key replaces
//      it, step 6);
//   3. a profile's `timeout_sec` below 0 becomes 60, one above
//      kMaxTimeoutSec kMaxTimeoutSec;
//   4. the active profile (the first whose id is a non-empty `active_id`)
//      takes the top level's positive temperature, and its non-empty model,
//      base URL and provider, where they differ;
//   5. a masked or left-out profile key takes the key of the first stored
//      profile with its id whose key is not masked;
//   6. the top level takes the active profile's provider, base URL, key,
//      model, temperature and time-out; with no active profile the first
//      profile becomes active; without profiles the top level stays;
//   7. the top level is clamped: an empty base URL becomes
//      models::DefaultBaseURL(provider), a time-out below 0 60 and one
//      above kMaxTimeoutSec kMaxTimeoutSec, a temperature outside [0, 2] 0.7.
// Steps 2 and 5 take a stored key only where it would go to the same place
// (see the file comment), else refuse with kKeyMustBeEnteredAgain; step 5
// follows step 4 so that the place compared is the one the profile is saved
// with.
std::variant<models::AIConfig, AISettingsRefusal> MergeAISettings(
    models::AIConfig body, const models::AIConfigKeysSent& sent, const models::AIConfig& stored);

}  // namespace nabix::admin
