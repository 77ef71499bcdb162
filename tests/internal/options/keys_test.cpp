// The one list of option keys that hold secrets, and its two rules.
#include "internal/options/keys.h"

#include <gtest/gtest.h>

namespace nabix::options {
namespace {

TEST(SecretKeys, CredentialsAreHiddenCloudKeysMasked) {
  struct Case {
    const char* key;
    bool credential;
    bool secret;
  } cases[] = {
      {"site_ai_config", true, true},
      {"cloud_site_token", true, true},
      {"cloud_base_url", false, true},
      {"cloud_site_id", false, true},
      {"cloud_", false, true},
      {"cloud", false, false},
      {"site_title", false, false},
      {"Cloud_site_token", false, false},
      {"site_ai_config_x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCredentialKey(c.key), c.credential) << c.key;
    EXPECT_EQ(IsSecretKey(c.key), c.secret) << c.key;
  }
}

}  // namespace
}  // namespace nabix::options
