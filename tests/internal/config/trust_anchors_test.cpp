/*
 * Checks how BuildTrustAnchors merges the configured update settings into the trust anchors of the
 * build. Extra keys are added beside the built-in ones, a configured host takes the place of the
 * built-in one, and bad input gives an error. The merged anchors are then handed to the signature
 * and release URL checks, to show that the settings take effect there.
 */
#include "internal/config/trust_anchors.h"

#include <gtest/gtest.h>

#include "tests/support/expect_ok.h"

namespace nabix::config {
namespace {

// 44 base64 characters with one "=" at the end stand for 32 bytes, the length of an Ed25519 public
// key.
constexpr const char* kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// The blanks and the newline around this key must be trimmed before it is decoded and stored.
constexpr const char* kKeyB = "  AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n";

// A build with both key slots and a host of its own.
version::TrustAnchors Build() {
  // The built-in values pass through unchecked: "K1" is too short for a key and "k2" is an empty
  // slot, yet both are kept.
  return {.dev_build = false, .official_host = "built.example", .keys = {{"k1", "K1"}, {"k2", ""}}};
}

TEST(BuildTrustAnchors, AddsExtraKeysAndKeepsTheBuiltInOnes) {
  // Key ids are trimmed too, so " t1 " is stored as "t1". "k1" collides with a built-in id.
  UpdatesConfig updates{.official_host = "built.example",
                        .extra_signing_keys = {{" t1 ", kKeyA}, {"t2", kKeyB}, {"k1", kKeyA}}};
  Result<InstallationTrust> trust = BuildTrustAnchors(updates, Build());
  ASSERT_OK(trust);
  EXPECT_EQ(trust->anchors.keys, (std::map<std::string, std::string>{
                                     {"k1", "K1"},
                                     {"k2", ""},
                                     {"t1", kKeyA},
                                     {"t2", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="}}));
  EXPECT_EQ(trust->added_key_ids, (std::vector<std::string>{"t1", "t2"}));
  // A collision is reported, not refused: the build's "K1" stays, so the configuration cannot
  // replace a built-in key.
  EXPECT_EQ(trust->ignored_key_ids, std::vector<std::string>{"k1"});
  EXPECT_FALSE(trust->anchors.dev_build);

  // An added key verifies a signature as a built-in one would: the anchors
  // reach the signature check (here up to the signature's own decoding).
  Error err = version::VerifyManifestSignature("t1", "{}", "!!", {}, trust->anchors);
  EXPECT_NE(err.message().find("invalid signature encoding"), std::string::npos) << err.message();
  // An unknown id fails at the key lookup, before the signature is looked at.
  EXPECT_EQ(version::VerifyManifestSignature("t3", "{}", "", {}, trust->anchors).message(),
            "unknown signing key_id \"t3\"");
}

TEST(BuildTrustAnchors, OfficialHostIsNormalisedAndChecked) {
  struct Case {
    const char* written;
    const char* host;  // nullptr: refused
  } cases[] = {
      {"Releases.Example.ORG", "releases.example.org"},
      {" localhost:8443 ", "localhost"},
      {"[::1]:443", "::1"},
      {"", ""},
      {"https://evil.example", nullptr},
      {"host/path", nullptr},
      {"user@host", nullptr},
      {"two words", nullptr},
  };
  for (const Case& c : cases) {
    // The result is trimmed and lower-cased, and loses its port and brackets: "[::1]:443" gives
    // "::1". An empty setting gives an empty host, not "built.example".
    Result<InstallationTrust> trust = BuildTrustAnchors({.official_host = c.written}, Build());
    if (c.host == nullptr) {
      ASSERT_FALSE(trust.ok()) << c.written;
      // Position 0 means the message starts with this text; the detail after it is left open.
      EXPECT_EQ(trust.error().message().find("updates.official_host must be a host name: "), 0u)
          << trust.error().message();
      continue;
    }
    ASSERT_OK(trust);
    EXPECT_EQ(trust->anchors.official_host, c.host) << c.written;
  }

  // The override decides what the release URL rule admits.
  Result<InstallationTrust> local = BuildTrustAnchors({.official_host = "LocalHost"}, Build());
  ASSERT_OK(local);
  // An Error tests true when it holds a failure, so false means the URL is accepted. The port does
  // not matter.
  EXPECT_FALSE(version::ValidateReleaseURL("https://localhost:9443/api", local->anchors));
  // The override replaces the build's host instead of adding to it.
  EXPECT_EQ(version::ValidateReleaseURL("https://built.example/", local->anchors).message(),
            "untrusted release host \"built.example\": only localhost is allowed");
  EXPECT_EQ(version::ValidateReleaseURL("http://localhost:9443", local->anchors).message(),
            "release URL must use HTTPS");
}

TEST(BuildTrustAnchors, ABadExtraKeyStopsWithItsId) {
  struct Case {
    // The map sees " t1" and "t1" as different keys. They become the same id only once trimmed,
    // which is why duplicates need a check of their own.
    std::map<std::string, std::string> keys;
    const char* message;
  } cases[] = {
      {{{"t1", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw=="}},
       "updates.extra_signing_keys: key \"t1\": invalid Ed25519 public key length: 31"},
      {{{"t1", "not base64"}}, "updates.extra_signing_keys: key \"t1\": illegal base64"},
      {{{"  ", kKeyA}}, "updates.extra_signing_keys: a key id is empty"},
      {{{"t1", kKeyA}, {" t1", kKeyA}}, "updates.extra_signing_keys: key id \"t1\" is given twice"},
  };
  for (const Case& c : cases) {
    Result<InstallationTrust> trust = BuildTrustAnchors({.extra_signing_keys = c.keys}, Build());
    ASSERT_FALSE(trust.ok()) << c.message;
    EXPECT_EQ(trust.error().message().find(c.message), 0u) << trust.error().message();
  }
}

}  // namespace
}  // namespace nabix::config
