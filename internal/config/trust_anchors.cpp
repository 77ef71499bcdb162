/*
 * Applies the `updates` section of the configuration to a copy of the built-in trust anchors. The
 * official host is settled first, then the extra keys one by one; the first value refused ends the
 * build with an error, so a half-applied result is never returned.
 */
#include "internal/config/trust_anchors.h"

#include <fmt/format.h>

#include "internal/platform/text/text.h"

namespace nabix::config {
namespace {

// The host name of `written`: lower case, without port or brackets.
Result<std::string> NormalisedHost(std::string_view written) {
  const std::string host = text::TrimSpace(written);
  if (host.empty()) return std::string();
  auto refused = [&] {
    return errors::Errorf("updates.official_host must be a host name: {}", text::Quote(host));
  };
  // Tested before parsing because the parser would split these off and still find a host:
  // "example.com/x" would pass as "example.com".
  if (host.find_first_of("/\\@?# \t") != std::string::npos) return refused();
  Result<text::URL> url = text::ParseURL("https://" + host);
  if (!url.ok() || url->hostname().empty()) return refused();
  return text::ToLower(url->hostname());
}

}  // namespace

Result<InstallationTrust> BuildTrustAnchors(const UpdatesConfig& updates,
                                            const version::TrustAnchors& built_in) {
  InstallationTrust trust{.anchors = built_in};
  Result<std::string> host = NormalisedHost(updates.official_host);
  if (!host.ok()) return host.error();
  trust.anchors.official_host = std::move(*host);

  for (const auto& [written_id, written_key] : updates.extra_signing_keys) {
    const std::string id = text::TrimSpace(written_id);
    if (id.empty()) return errors::New("updates.extra_signing_keys: a key id is empty");
    // Looks in `built_in`, not in the growing copy, so an id added earlier in this loop is not
    // mistaken for a built-in one.
    if (built_in.keys.contains(id)) {
      trust.ignored_key_ids.push_back(id);
      continue;
    }
    const std::string key = text::TrimSpace(written_key);
    if (Result<std::string> decoded = version::DecodeEd25519PublicKey(key); !decoded.ok()) {
      return errors::Wrapf(decoded.error(), "updates.extra_signing_keys: key {}: %w",
                           text::Quote(id));
    }
    // The map's ids are unique as written, but "k9" and " k9" become the same id once trimmed.
    if (!trust.anchors.keys.emplace(id, key).second) {
      return errors::Errorf("updates.extra_signing_keys: key id {} is given twice",
                            text::Quote(id));
    }
    trust.added_key_ids.push_back(id);
  }
  return trust;
}

}  // namespace nabix::config
