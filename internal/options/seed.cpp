/*
 * Fills a fresh database with starting options and a first administrator, leaving existing values
 * alone. SeedDefaultOptions logs a failed default and carries on, while SeedFirstAdmin returns
 * hashing and insert errors to its caller. SeedFirstAdminFromEnv only supplies the latter's
 * arguments from the environment.
 */
#include "internal/options/seed.h"

#include <cstdlib>
#include <string>

#include "internal/database/mapper.h"
#include "internal/models/ai.h"
#include "internal/models/models.h"
#include "internal/options/keys.h"
#include "internal/platform/crypto/bcrypt.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"

namespace nabix::options {

void SeedDefaultOptions(Store& store, std::string_view configured_lang,
                        std::string_view gemini_api_key) {
  // Has to run before the defaults below: once "site_title" held its default, the old name would
  // no longer be carried over. A title already present wins over it.
  if (auto legacy = store.Get("site_name"); legacy && !legacy->empty()) {
    if (!store.Get("site_title")) {
      auto name = json::Parse(*legacy);
      if (name.ok() && name->is_string() && !name->get<std::string>().empty()) {
        (void)store.Set("site_title", *name, true);
      }
    }
    (void)store.Delete("site_name");
    log::Print("[Migration] Deprecated 'site_name' removed and unified into 'site_title'.");
  }

  std::string lang = text::TrimSpace(configured_lang);
  // Blank and the short form "zh" both become the default language; another value such as "en" is
  // kept, trimmed.
  if (lang.empty() || lang == "zh") lang = kDefaultSiteLanguage;
  const std::pair<const char*, std::string_view> defaults[] = {
      {"site_title", "orvane"},
      {"site_description", kDefaultSiteDescription},
      {"active_theme", "default"},
      {"default_language", lang},
  };
  for (const auto& [key, value] : defaults) {
    // Tests presence, not content, so an option someone set to an empty string is not refilled.
    if (store.Get(key)) continue;
    if (Error err = store.Set(key, nlohmann::json(std::string(value)), true); err) {
      log::Printf("Warning: failed to seed option {}: {}\n", key, err);
    }
  }

  // The given API key only enters a newly created configuration; once the option exists, a
  // different key passed here has no effect.
  if (!store.Get(kSiteAIConfig)) {
    if (Error err = store.SetOrdered(kSiteAIConfig,
                                     models::ToJSON(models::DefaultAIConfig(gemini_api_key)), true);
        err) {
      log::Printf("Warning: failed to seed option {}: {}\n", kSiteAIConfig, err);
    } else {
      log::Print("[Database] Seeded initial AI API configuration into options table.");
    }
  }
}

Error SeedFirstAdmin(db::DB& db, std::string_view admin_user, std::string_view admin_password) {
  auto count = db::From<models::User>(db.ReadDB()).Count();
  if (count.ok() && *count > 0) return {};

  const std::string name = text::TrimSpace(admin_user);
  // The name is trimmed but the password is taken as it stands, and its length is counted in
  // bytes. Falling short is no error: the function returns success with no user created.
  if (name.empty() || admin_password.size() < 8) {
    log::Print("[Database] No admin user found. Please complete first-run setup at /admin/login");
    return {};
  }
  auto hash = crypto::HashPassword(admin_password, crypto::kBcryptDefaultCost);
  if (!hash.ok()) return errors::Wrap("failed to hash admin password: %w", hash.error());

  models::User admin;
  admin.username = name;
  admin.display_name = name;
  admin.password_hash = std::move(hash).value();
  admin.email = name + "@localhost";
  // Must be set explicitly, since an empty role is stored as "editor".
  admin.role = "admin";
  admin.active = true;
  admin.totp_enabled = false;
  if (Error err = db::Create(db.WriteDB(), admin); err) {
    return errors::Wrap("failed to create initial admin user: %w", err);
  }
  log::Printf("[Database] Seeded initial admin user '{}' from environment variables.\n", name);
  return {};
}

Error SeedFirstAdminFromEnv(db::DB& db) {
  const char* user = std::getenv("NABIX_ADMIN_USER");
  const char* password = std::getenv("NABIX_ADMIN_PASSWORD");
  // getenv gives null for an unset variable, and a string_view must not be built from null; the
  // empty string leads to the first-run message instead.
  return SeedFirstAdmin(db, user ? user : "", password ? password : "");
}

}  // namespace nabix::options
