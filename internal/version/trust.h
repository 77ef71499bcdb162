// Release trust: what decides whether the server may fetch from an address
// and trust a signed release manifest.
//
//   - ValidateReleaseURL: in a development build (IsDevBuild) loopback
//     addresses ("localhost", "127.0.0.1", "::1") pass with http or https;
//     otherwise only https on the official service host passes. The release
//     feed, packages, the cloud centre and its AI gateway all pass it first.
//   - CanonicalManifestBytes: the bytes a manifest's signature covers (the
//     manifest without "signature", with "key_id" set, written as compact
//     JSON with sorted keys, numbers as doubles).
//   - VerifyManifestSignature: pure Ed25519 over those bytes with one of the
//     two built-in public keys ("k1", "k2"), after the revocation check.
//   - CompareSemver: "v1.2.10" against "1.2.9" and the like.
//
// The official host and the two public keys are fixed when the executable
// is built (CMake NABIX_OFFICIAL_HOST, NABIX_RELEASE_KEY_K1/K2): a trust
// anchor that could be changed at run time would weaken the check. They are
// public keys, not secrets. A build without them refuses every production
// address and every signature.
//
// The overloads taking TrustAnchors exist for tests and tools that check
// against other anchors; the server uses the built-in ones. All functions
// are pure and thread-safe.
#pragma once

#include <concepts>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/platform/errors/errors.h"

namespace nabix::version {

struct TrustAnchors {
  bool dev_build = false;
  std::string official_host;                // lower case, no port
  std::map<std::string, std::string> keys;  // key id -> base64 public key
};

// The anchors of this build: IsDevBuild(), the official host and the keys.
const TrustAnchors& BuiltInTrustAnchors();

// The official service host of this build ("" when the build set none).
std::string_view OfficialServiceHost();

// nothing when `address` may be fetched from; else "invalid release URL",
// "unsupported URL scheme", "release URL must use HTTPS" or
// "untrusted release host \"h\": only <official> is allowed".
Error ValidateReleaseURL(std::string_view address);
Error ValidateReleaseURL(std::string_view address, const TrustAnchors& anchors);

// The 32 key bytes of a standard-base64 Ed25519 public key: 32 raw bytes,
// or the 44-byte encoded public-key structure whose last 32 bytes are the
// key. Else the base64 error or "invalid Ed25519 public key length: N".
Result<std::string> DecodeEd25519PublicKey(std::string_view text);

// Standard base64 with padding; CR and LF are skipped. Fails with
// "illegal base64 data at input byte N".
Result<std::string> DecodeStdBase64(std::string_view text);

// The canonical bytes of `manifest` (a JSON object) with `key_id` (trimmed;
// left out when blank). "invalid manifest JSON: %w" when it does not parse.
Result<std::string> CanonicalManifestBytes(std::string_view manifest, std::string_view key_id);
// The same for a manifest already parsed, so that a caller acts on the very
// value whose bytes were verified, never on a second parse of the text.
// Integers are taken as doubles, as the text form reads every number; "invalid
// manifest JSON: the manifest is not a JSON object" for any other value. (A
// template only so that a text argument never converts to a JSON value.)
namespace detail {
Result<std::string> CanonicalManifestValueBytes(const nlohmann::json& manifest,
                                                std::string_view key_id);
}  // namespace detail
template <typename Json>
requires std::same_as<Json, nlohmann::json> Result<std::string> CanonicalManifestBytes(
    const Json& manifest, std::string_view key_id) {
  return detail::CanonicalManifestValueBytes(manifest, key_id);
}

// Checks, in this order: key id present ("missing key_id in release
// manifest"), not revoked ("signing key \"k1\" has been revoked"), known
// ("unknown signing key_id \"k3\""), its built-in key decodable ("invalid
// built-in public key \"k1\": %w"), the signature standard base64 ("invalid
// signature encoding: %w"), and last the Ed25519 verification ("release
// manifest signature verification failed").
Error VerifyManifestSignature(std::string_view key_id, std::string_view canonical_bytes,
                              std::string_view signature,
                              const std::vector<std::string>& revoked_ids);
Error VerifyManifestSignature(std::string_view key_id, std::string_view canonical_bytes,
                              std::string_view signature,
                              const std::vector<std::string>& revoked_ids,
                              const TrustAnchors& anchors);

// -1, 0 or 1 as a is lower than, equal to or higher than b, comparing
// major, minor and patch. One leading "v" then one "V" is dropped, the text
// is cut at the first "-" or "+", and a piece that is not a number (or is
// negative) counts 0: "1.2" equals "1.2.0", "1.2.3-beta" equals "1.2.3".
int CompareSemver(std::string_view a, std::string_view b);

}  // namespace nabix::version
