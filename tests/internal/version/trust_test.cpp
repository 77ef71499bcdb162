/*
 * Pins the rules that decide whether a release is accepted: where it may come from, which bytes of
 * its manifest are signed, which key may sign them and which version is newer.
 * CanonicalManifestBytes ties these together: it drops the signature and settles the key_id, and
 * both the test signer and VerifyManifestSignature work on the string it returns. The tests hand
 * in their own TrustAnchors, so the outcome rests on the hosts and keys written here. Most are
 * tables of inputs with the exact message expected, which makes the error texts part of the
 * contract.
 */
#include "internal/version/trust.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "internal/platform/json/json.h"
#include "tests/support/ed25519_signer.h"

namespace nabix::version {
namespace {

using testsupport::Base64;
using Signer = testsupport::Ed25519Signer;

TEST(ReleaseURL, ProductionAndDevelopmentRules) {
  const TrustAnchors prod{.dev_build = false, .official_host = "updates.example.org"};
  const TrustAnchors dev{.dev_build = true, .official_host = "updates.example.org"};
  struct Case {
    const TrustAnchors* anchors;
    const char* url;
    const char* want;  // "" passes
  } cases[] = {
      {&prod, "http://localhost:8080/feed", "release URL must use HTTPS"},
      {&prod, "https://localhost:8080/feed",
       "untrusted release host \"localhost\": only updates.example.org is allowed"},
      {&prod, "https://updates.example.org:8443/api/releases/latest", ""},
      {&prod, "  https://UPDATES.example.org  ", ""},
      {&prod, "ftp://updates.example.org/", "release URL must use HTTPS"},
      {&prod, "not a url", "invalid release URL"},
      {&prod, "https://updates.example.org.evil.test/",
       "untrusted release host \"updates.example.org.evil.test\": only updates.example.org is "
       "allowed"},
      {&prod, "https://updates.example.org@evil.test/",
       "untrusted release host \"evil.test\": only updates.example.org is allowed"},
      {&dev, "http://127.0.0.1:9000", ""},
      {&dev, "https://[::1]/x", ""},
      {&dev, "ftp://localhost/", "unsupported URL scheme"},
      {&dev, "http://updates.example.org/", "release URL must use HTTPS"},
  };
  for (const auto& c : cases) {
    // An Error is true when it holds a failure, so a pass is turned into "" and both outcomes go
    // through one comparison.
    Error err = ValidateReleaseURL(c.url, *c.anchors);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.url;
  }
  // A build without an official host trusts no production address.
  EXPECT_TRUE(ValidateReleaseURL("https://anything.example/", TrustAnchors{}));
}

TEST(CanonicalManifest, SortedCompactGoForm) {
  // The signature goes, keys are sorted at both levels, the array keeps its order, 2.50 shrinks to
  // 2.5 and the key_id argument is added.
  auto got = CanonicalManifestBytes(
      R"({"version":"1.0.0","signature":"x","b":[2,1],"a":{"z":1,"y":2.50}})", "k1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, R"({"a":{"y":2.5,"z":1},"b":[2,1],"key_id":"k1","version":"1.0.0"})");

  auto escaped =
      CanonicalManifestBytes(R"({"n":"<b>","x":3.0,"e":1e21,"s":1e-7,"key_id":"old"})", "  ");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(*escaped, R"({"e":1e+21,"key_id":"old","n":"\u003cb\u003e","s":1e-7,"x":3})");

  // rfind with position 0 tests for a prefix, which leaves the parser's own detail after it free.
  EXPECT_EQ(CanonicalManifestBytes("{", "k1").error().message().rfind("invalid manifest JSON: ", 0),
            0u);
}

TEST(CanonicalManifest, AParsedValueGivesTheBytesOfItsText) {
  const char* text = R"({"version":"1.0.0","signature":"x","b":[2,1],"a":{"z":1,"y":2.50},)"
                     R"("big":12345678901234567890,"neg":-3})";
  // Parsed exactly, its integers still come out as the text form writes them.
  auto exact = json::Parse(text, json::Numbers::kExact);
  ASSERT_TRUE(exact.ok());
  auto from_value = CanonicalManifestBytes(*exact, "k1");
  ASSERT_TRUE(from_value.ok()) << from_value.error().message();
  EXPECT_EQ(*from_value, *CanonicalManifestBytes(text, "k1"));
  // The comparison above would also hold if both forms were wrong in the same way, so the bytes
  // are spelled out too. The big integer shows double rounding: 12345678901234567890 keeps 17
  // digits and ends in 000.
  EXPECT_EQ(*from_value,
            R"({"a":{"y":2.5,"z":1},"b":[2,1],"big":12345678901234567000,"key_id":"k1",)"
            R"("neg":-3,"version":"1.0.0"})");
  // The value itself is left as it was.
  EXPECT_TRUE(exact->contains("signature"));

  EXPECT_EQ(CanonicalManifestBytes(nlohmann::json::array(), "k1").error().message(),
            "invalid manifest JSON: the manifest is not a JSON object");
}

TEST(ManifestSignature, ChecksRunInOrder) {
  Signer signer;
  const std::string bytes = *CanonicalManifestBytes(R"({"version":"1.2.0"})", "k1");
  // "bad!" is not base64. It may sit beside k1 without harm, because a key is decoded only when
  // its id is asked for.
  TrustAnchors anchors{.keys = {{"k1", Base64(signer.PublicRaw())}, {"k2", "bad!"}}};
  const std::string good = signer.Sign(bytes);

  EXPECT_FALSE(VerifyManifestSignature("k1", bytes, good, {}, anchors));
  // The DER form of the same key: a 12-byte prefix and the 32 key bytes.
  const std::string der_prefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  // The stored key is now 44 bytes instead of 32, and the same signature must still verify. The
  // blanks around k1 are trimmed before the lookup.
  anchors.keys["k1"] = Base64(der_prefix + signer.PublicRaw());
  EXPECT_FALSE(VerifyManifestSignature(" k1 ", bytes, good, {}, anchors));

  // Some rows break two rules at once to fix the order: the revoked k1 also carries a signature
  // that is not base64, and the revocation is what gets reported.
  struct Case {
    const char* key_id;
    std::string signature;
    std::vector<std::string> revoked;
    std::string want_prefix;
  } cases[] = {
      {"", good, {}, "missing key_id in release manifest"},
      {"k1", "not base64", {" k1 "}, "signing key \"k1\" has been revoked"},
      {"k3", good, {}, "unknown signing key_id \"k3\""},
      {"k2", good, {}, "invalid built-in public key \"k2\": illegal base64 data"},
      {"k1", "@@@@", {}, "invalid signature encoding: illegal base64 data at input byte 0"},
      {"k1", signer.Sign(bytes + " "), {}, "release manifest signature verification failed"},
      {"k1", Base64("short"), {}, "release manifest signature verification failed"},
  };
  for (const auto& c : cases) {
    Error err = VerifyManifestSignature(c.key_id, bytes, c.signature, c.revoked, anchors);
    // Stops here when a bad input was accepted, since there would be no message to compare.
    ASSERT_TRUE(err) << c.want_prefix;
    EXPECT_EQ(err.message().substr(0, c.want_prefix.size()), c.want_prefix);
  }
  // A build without keys fails closed.
  EXPECT_TRUE(VerifyManifestSignature("k1", bytes, good, {}, TrustAnchors{.keys = {{"k1", ""}}}));
}

TEST(PublicKey, LengthsAndBase64) {
  const std::string raw(32, '\x07');
  EXPECT_EQ(*DecodeEd25519PublicKey(Base64(raw)), raw);
  // 12 + 32 = 44 bytes decode to the last 32; 31 bytes fit neither length.
  EXPECT_EQ(*DecodeEd25519PublicKey(Base64(std::string(12, 'p') + raw)), raw);
  EXPECT_EQ(DecodeEd25519PublicKey(Base64(std::string(31, 'a'))).error().message(),
            "invalid Ed25519 public key length: 31");
  // Line breaks inside the text are skipped.
  EXPECT_EQ(*DecodeStdBase64("aGVs\r\nbG8="), "hello");
  EXPECT_FALSE(DecodeStdBase64("aGVsbG8").ok());   // padding required
  EXPECT_FALSE(DecodeStdBase64("aG=sbG8=").ok());  // padding only at the end
}

// Parts compare as numbers, so 10 beats 9, and a missing or unreadable part counts as 0. A
// pre-release suffix is ignored: "1.-2.3" equals "1.0.0", so the 3 after the dash has no say.
TEST(Semver, Comparisons) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"v1.2.10", "1.2.9", 1}, {"1.2", "1.2.0", 0}, {"1.2.3-beta", "1.2.3", 0},
      {"V2", "v1.9.9", 1},     {"x.1", "0.1", 0},   {"1.0.0", "1.0.1", -1},
      {"1.-2.3", "1.0.0", 0},  {"vV1.0", "1.0", 0}, {"1.2.3+build", "1.2.4", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareSemver(c.a, c.b), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace nabix::version
