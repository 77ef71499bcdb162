// Option keys that hold secrets, listed once for every reader that must
// keep them from view: the options endpoints, the webhook copy of
// "options.updated" and the theme's site values.
//
// Two levels, both derived from the one list below:
//   - Credential keys (site_ai_config: the AI configuration with its provider
//     keys; cloud_site_token: the site's token at the cloud centre) hold a
//     credential themselves. They are never listed by the options endpoint,
//     never sent to a webhook and never shown to a theme.
//   - Secret keys are the credential keys and every key of the cloud binding
//     (the "cloud_" prefix: cloud_site_id, cloud_base_url, cloud_bound_email,
//     ...). Only an administrator may write them through the options
//     endpoint, and the "options.updated" event carries their values as
//     "****".
// So cloud_base_url is listed (it is no credential) but masked in events and
// closed to other roles, while cloud_site_token is neither listed nor sent.
//
// Pure functions over constants; safe from any thread.
#pragma once

#include <string_view>

namespace nabix::options {

// The credential keys by name, for their readers.
inline constexpr std::string_view kSiteAIConfig = "site_ai_config";
inline constexpr std::string_view kCloudSiteToken = "cloud_site_token";

// The other keys of the cloud binding, by name, for their readers.
inline constexpr std::string_view kCloudSiteID = "cloud_site_id";
inline constexpr std::string_view kCloudBaseURL = "cloud_base_url";
inline constexpr std::string_view kCloudBoundEmail = "cloud_bound_email";

// The keys whose values are credentials.
inline constexpr std::string_view kCredentialKeys[] = {kSiteAIConfig, kCloudSiteToken};

// Every key of the cloud binding begins with this.
inline constexpr std::string_view kCloudKeyPrefix = "cloud_";

// The beginnings that make a key secret.
inline constexpr std::string_view kSecretKeyPrefixes[] = {kCloudKeyPrefix};

// What a secret key's value is replaced with where it is shown.
inline constexpr std::string_view kMaskedValue = "****";

// True for a key of kCredentialKeys.
constexpr bool IsCredentialKey(std::string_view key) {
  for (std::string_view k : kCredentialKeys) {
    if (k == key) return true;
  }
  return false;
}

// True for a credential key and for any key beginning with one of
// kSecretKeyPrefixes.
constexpr bool IsSecretKey(std::string_view key) {
  if (IsCredentialKey(key)) return true;
  for (std::string_view prefix : kSecretKeyPrefixes) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

static_assert(IsSecretKey(kCloudSiteToken) && IsSecretKey(kCloudSiteID) &&
              IsSecretKey(kCloudBaseURL) && IsSecretKey(kCloudBoundEmail));

}  // namespace nabix::options
