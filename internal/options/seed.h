// Start-up seeding: the default options and the first administrator. Both
// run once at start-up, after the store is built and before any request.
#pragma once

#include <string_view>

#include "internal/database/db.h"
#include "internal/options/store.h"
#include "internal/platform/errors/errors.h"

namespace nabix::options {

// The value written to `site_description` when it is missing.
inline constexpr std::string_view kDefaultSiteDescription =
    "A high-performance, lightweight content management system built on SQLite.";

// The value written to `default_language` when it is missing and the
// configuration names no language of its own.
inline constexpr std::string_view kDefaultSiteLanguage = "zh-CN";

// Folds the deprecated `site_name` into `site_title`, then writes each of
// site_title, site_description, active_theme, default_language and
// site_ai_config that does not exist (autoload on). An existing option is
// never changed. Failures are logged as warnings and seeding goes on.
//
// `configured_lang` is the configuration's default language: a new site takes
// it as its `default_language`, unless it is empty or the built-in "zh", for
// which the site gets kDefaultSiteLanguage. `gemini_api_key` is the
// installation's Gemini key, which a new site_ai_config gives its Gemini
// profiles (models::DefaultAIConfig); it is never logged.
void SeedDefaultOptions(Store& store, std::string_view configured_lang = {},
                        std::string_view gemini_api_key = {});

// Creates the first administrator when the users table is empty: user name
// `admin_user` with white space trimmed, password `admin_password` (bcrypt,
// cost 10), e-mail "<name>@localhost", role "admin", active, two-factor off.
// A missing name or a password shorter than 8 bytes logs the first-run hint
// and creates nobody. Errors, which stop start-up (the caller logs "Fatal: "
// and the message): "failed to hash admin password: %w" (longer than 72
// bytes, or a NUL byte) and "failed to create initial admin user: %w".
Error SeedFirstAdmin(db::DB& db, std::string_view admin_user, std::string_view admin_password);

// The same with NABIX_ADMIN_USER and NABIX_ADMIN_PASSWORD from the
// environment.
Error SeedFirstAdminFromEnv(db::DB& db);

}  // namespace nabix::options
